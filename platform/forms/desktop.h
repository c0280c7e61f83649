// Desktops: where the forms of a process appear and its message boxes are answered.
//   headless  no display: the form runs as data, driven by a script (docs/forms.md), and every window,
//             control change and message box goes to the desktop journal;
//   qt        real windows (Qt 6 Widgets, libtrellis_forms_qt.so, loaded only when chosen).
// A dialog program is told its desktop by the options --desktop= and --script=, which the run time takes
// off the command line; otherwise the machine's setting file desktop.conf decides, else a display does
// (DISPLAY or WAYLAND_DISPLAY set and the Qt desktop loads: qt; otherwise headless).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "forms/form.h"
#include "forms/string.h"

namespace trellis::forms {

struct BoxRequest {
    String title;
    String text;
    int32_t style = 0;  // VbMsgBoxStyle: buttons | icon | default button
};

class TRELLIS_EXPORT Desktop {
public:
    virtual ~Desktop() = default;
    virtual const char* name() const = 0;

    // The window of a loaded form appears / goes; the form's caption or a control changed. Called on the
    // window thread.
    virtual void formShown(Form& form) = 0;
    virtual void formClosed(Form& form) = 0;
    virtual void formChanged(Form& form) = 0;
    virtual void controlChanged(Control& control, Property property) = 0;

    // A modal message box, from any thread; returns the VbMsgBoxResult and says who answered
    // ("user", "script", "machine", "default").
    virtual int32_t messageBox(const BoxRequest& box, std::string& answeredBy) = 0;

    // Runs the window thread's loop until the program's last form is closed or quit() is called;
    // returns the exit code.
    virtual int run() = 0;
    virtual void quit(int exitCode) = 0;
    // DoEvents: lets pending events of the window thread run.
    virtual void doEvents() = 0;
    // A task was posted for the window thread.
    virtual void wake() = 0;
};

// The process's desktop, chosen at the first use when startProgram did not choose it.
Desktop& desktop();

// The buttons of a box style as the journal names them ("OK", "OKCancel", "YesNo", ...), and answers.
std::string boxButtonsName(int32_t style);
std::string boxAnswerName(int32_t answer);
// "OK" -> vbOK, ... (any letter case); 0 when the text names no answer.
int32_t boxAnswerFromName(std::string_view name);
// The answer a box gets when nobody gives one: OK, or the default button of a box without OK.
int32_t defaultBoxAnswer(int32_t style);

// The window thread's queue of posted tasks (what other threads hand to it).
void postTask(std::function<void()> task);
// Runs the tasks posted so far; true when there were any.
bool runPostedTasks();
// Waits until a task is posted or `ms` milliseconds pass.
void waitForTasks(int ms);

// DoEvents hook: other parts of the platform (the apartment's message queue) add what a turn of the
// window thread's loop must also do.
void addDoEventsHook(std::function<void()> hook);
void runDoEventsHooks();

}  // namespace trellis::forms
