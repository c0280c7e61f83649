// The headless desktop: forms without a display, driven by a script of steps, one per line:
//   set <control> <text>        types the text into a text box or combo box (Change); \n \r \t \\ escapes
//   choose <option>             chooses an option button (Click)
//   check <checkbox> <0|1|2>    sets a check box (Click)
//   scroll <scrollbar> <value> [click]
//                               drags the thumb to the value (Scroll, then Change); with "click", moves it
//                               by the arrows or the track instead (Change only)
//   select <combo|list> <index|item text>   picks an item (Click)
//   click <control>             clicks a button (Click), an option button (choose) or a check box (toggle)
//   answer <OK|Cancel|Yes|No|Abort|Retry|Ignore>
//                               answers the next message box of this process (unanswered boxes get OK, or
//                               the default button of a box without OK)
//   answer-machine <answer>     answers the next box of any process of the machine that has no script
//                               answer of its own (desktop.answers in the machine directory)
//   wait box <text>             waits until a box whose text contains the text has been shown by any
//                               process of the machine since the script started (within the time-out)
//   wait text <control> <text>  waits until the control's text contains the text
//   pause <ms>                  lets the window thread's events run for that long
//   grab <file.png>             saves a picture of the window (qt desktop only) and journals the pixel
//                               rectangle of every control (kind "grab")
//   timeout <seconds>           the bound of later waits (default 30)
//   close                       closes the window (Unload)
//   # ...                       a comment; blank lines are skipped
// Controls are named as the form names them, "Text1(2)" for an element of a control array. The script
// runs after Load; when it ends the window is closed. A step that names no control of the window, or a
// wait that times out, ends the program with exit code 2 and a line on standard error.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "forms/form.h"

#include "forms/desktop.h"

namespace trellis::forms {

// The script engine and the scripted answering of boxes, shared by the desktops. A desktop that derives
// from it runs the script (runScript) once its window is open and lets events run in pumpFor.
class TRELLIS_EXPORT ScriptedDesktop : public Desktop {
public:
    explicit ScriptedDesktop(const std::string& scriptPath);
    bool hasScript() const { return !scriptPath_.empty(); }
    // The answer of the next box when the script (or the machine's answers file) gives one, else 0.
    int32_t scriptedAnswer(std::string& answeredBy);

protected:
    // Runs every step; returns when the script is done, the program ends or a step fails (exit code 2).
    void runScript();
    // Lets the window thread's events run for about `ms` milliseconds.
    virtual void pumpFor(int ms) = 0;
    // Saves a picture of the window (qt); the headless desktop has none to save.
    virtual bool grab(Form& form, const std::string& path) { return false; }
    virtual bool quitting() const = 0;
    std::vector<Form*> forms_;

private:
    void step(const std::string& line, size_t number);
    std::string journaled(const std::string& step) const;
    Control& control(const std::string& name, size_t number);
    [[noreturn]] void fail(size_t number, const std::string& message);

    std::vector<std::string> script_;
    std::string scriptPath_;
    std::mutex answersMutex_;  // boxes may come from any thread
    std::deque<int32_t> answers_;
    size_t journalStart_ = 0;
    double timeoutSeconds_ = 30;
};

class TRELLIS_EXPORT HeadlessDesktop : public ScriptedDesktop {
public:
    explicit HeadlessDesktop(const std::string& scriptPath) : ScriptedDesktop(scriptPath) {}
    const char* name() const override { return "headless"; }
    void formShown(Form& form) override { forms_.push_back(&form); }
    void formClosed(Form& form) override { std::erase(forms_, &form); }
    void formChanged(Form&) override {}
    void controlChanged(Control&, Property) override {}
    int32_t messageBox(const BoxRequest& box, std::string& answeredBy) override;
    int run() override;
    void quit(int exitCode) override;
    void doEvents() override;
    void wake() override {}

protected:
    void pumpFor(int ms) override;
    bool quitting() const override { return quitting_; }

private:
    bool quitting_ = false;
    int exitCode_ = 0;
};

// Takes the next answer of the machine's desktop.answers file (shared by every process), or 0.
int32_t takeMachineAnswer();
// Appends an answer to the machine's desktop.answers file.
void addMachineAnswer(int32_t answer);

}  // namespace trellis::forms
