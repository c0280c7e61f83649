// A dialog program for the run time's own tests: every control kind and event, boxes with answers,
// caught and uncaught errors, End, and changes made from another thread.
#include <thread>

#include "forms/forms.h"

using namespace trellis::forms;

namespace {

// Opt1 and Opt2 sit in Frame1 while Opt3 and Opt4 sit on the form itself, which gives two parents
// with option buttons under each. The two entries named Arr differ by index, 0 and 1, and share
// one name for their handlers.
const FormSpec kSpec = {
    .name = "TestForm",
    .caption = "Forms test",
    .rect = {60, 345, 6000, 4000},
    .controls =
        {
            {.name = "Frame1", .kind = ControlKind::Frame, .caption = "Choices", .rect = {0, 0, 3000, 1500}},
            {.name = "Opt1", .kind = ControlKind::OptionButton, .caption = "One", .rect = {120, 240, 1500, 255},
             .parent = "Frame1", .value = 1},
            {.name = "Opt2", .kind = ControlKind::OptionButton, .caption = "Two", .rect = {120, 600, 1500, 255},
             .parent = "Frame1"},
            {.name = "Opt3", .kind = ControlKind::OptionButton, .caption = "Three", .rect = {3120, 240, 1500, 255}},
            {.name = "Opt4", .kind = ControlKind::OptionButton, .caption = "Four", .rect = {3120, 600, 1500, 255}},
            {.name = "Check1", .kind = ControlKind::CheckBox, .caption = "Check", .rect = {3120, 960, 1500, 255}},
            {.name = "Text1", .kind = ControlKind::TextBox, .text = "start", .rect = {120, 1600, 2000, 300}},
            {.name = "Locked1", .kind = ControlKind::TextBox, .text = "fixed", .rect = {2200, 1600, 2000, 300},
             .locked = true},
            {.name = "Password1", .kind = ControlKind::TextBox, .rect = {4300, 1600, 1500, 300},
             .passwordChar = "*"},
            {.name = "Combo1", .kind = ControlKind::ComboBox, .text = "On", .rect = {120, 2000, 1500, 315},
             .items = {"On", "Off"}},
            {.name = "HScroll1", .kind = ControlKind::HScrollBar, .rect = {120, 2400, 3000, 255}, .value = 1,
             .min = 1, .max = 60},
            {.name = "Label1", .kind = ControlKind::Label, .caption = "", .rect = {120, 2700, 3000, 255}},
            {.name = "Label2", .kind = ControlKind::Label, .caption = "", .rect = {120, 3000, 3000, 255}},
            {.name = "Arr", .kind = ControlKind::TextBox, .text = "a0", .rect = {3200, 2000, 1000, 300}, .index = 0},
            {.name = "Arr", .kind = ControlKind::TextBox, .text = "a1", .rect = {3200, 2400, 1000, 300}, .index = 1},
            {.name = "AskBtn", .kind = ControlKind::CommandButton, .caption = "Ask", .rect = {4400, 100, 1200, 400}},
            {.name = "ErrBtn", .kind = ControlKind::CommandButton, .caption = "Err", .rect = {4400, 600, 1200, 400}},
            {.name = "CatchBtn", .kind = ControlKind::CommandButton, .caption = "Catch", .rect = {4400, 1100, 1200, 400}},
            {.name = "EndBtn", .kind = ControlKind::CommandButton, .caption = "End", .rect = {4400, 1600, 1200, 400}},
            {.name = "ThreadBtn", .kind = ControlKind::CommandButton, .caption = "Thread", .rect = {4400, 2100, 1200, 400}},
            {.name = "BoxThreadBtn", .kind = ControlKind::CommandButton, .caption = "Box", .rect = {4400, 3100, 1200, 400}},
            {.name = "OffBtn", .kind = ControlKind::CommandButton, .caption = "Off", .rect = {4400, 2600, 1200, 400},
             .enabled = false},
        },
};

// Handlers make each event visible from outside: they write to Label1 or Label2, or show a box.
// The strings and the choice of label are therefore what an observer of the program has to match,
// and changing them changes the program's visible results.
class TestForm : public Form {
public:
    // The constructor registers handlers by control name, and those names must match the ones in
    // kSpec. The handlers run later, once events arrive.
    explicit TestForm(int argc) : Form(kSpec) {
        // argc is captured by value because the handler can run after the constructor's parameter
        // is gone.
        on(Event::Load, [this, argc] {
            // The program's own name is not counted, so argc 3 reports 2 arguments. The label is
            // set after the box returns, so its text also shows that Load went on after the
            // answer.
            MsgBox("loaded with " + CStr(argc - 1) + " arguments");
            ctl("Label2").setCaption("in Load");
        });
        on(Event::Unload, [] { MsgBox("unloading"); });
        on("Opt1", Event::Click, [this] { ctl("Label1").setCaption("Opt1 chosen"); });
        on("Opt2", Event::Click, [this] { ctl("Label1").setCaption("Opt2 chosen"); });
        on("Check1", Event::Click, [this] { ctl("Label1").setCaption("check " + CStr(ctl("Check1").value())); });
        on("Text1", Event::Change, [this] { ctl("Label2").setCaption("text " + ctl("Text1").text()); });
        on("Combo1", Event::Click, [this] { ctl("Label1").setCaption("combo " + ctl("Combo1").text()); });
        // Scroll reports to Label1 and Change to Label2, so the two events of one scroll bar can
        // be told apart even when both occur in a single move.
        on("HScroll1", Event::Scroll, [this] { ctl("Label1").setCaption("scroll " + CStr(ctl("HScroll1").value())); });
        on("HScroll1", Event::Change, [this] { ctl("Label2").setCaption("change " + CStr(ctl("HScroll1").value())); });
        // One handler serves both Arr boxes; the index in the event's arguments says which of them
        // changed, giving "Arr(0)" or "Arr(1)".
        on("Arr", Event::Change, [this](EventArgs& e) { ctl("Label1").setCaption("Arr(" + CStr(e.index) + ")"); });
        on("AskBtn", Event::Click, [] {
            int32_t a = MsgBox("Continue?", vbYesNo + vbQuestion, "Question");
            // Any answer other than vbYes counts as "no".
            MsgBox(a == vbYes ? "yes" : "no");
        });
        on("ErrBtn", Event::Click, [] {
            // The value is far above 32767, the top of an Integer, so the conversion raises and
            // the box around it is not reached.
            Variant big = 2147483647;
            MsgBox(CStr(CInt(big)));  // error 6, not caught
        });
        on("CatchBtn", Event::Click, [] {
            try {
                // The same kind of error as a program would meet by itself, but raised on purpose
                // and caught, so the handler finishes normally and shows number and description.
                Err.Raise(13);
            } catch (const RuntimeError& e) {
                MsgBox("caught " + CStr(e.number()) + ": " + e.description());
            }
        });
        on("EndBtn", Event::Click, [] {
            // The box comes first, since End stops the program and nothing placed after it could
            // report.
            MsgBox("ending");
            End();
        });
        on("ThreadBtn", Event::Click, [this] {
            // The handler returns at once and does not wait for the change. The thread uses the
            // form through this, so the form has to outlive it.
            std::thread([this] { ctl("Text1").setText("from a thread"); }).detach();
        });
        // OffBtn is disabled in kSpec, so this box would appear only if a click got through to a
        // disabled button.
        on("OffBtn", Event::Click, [] { MsgBox("never"); });
        on("BoxThreadBtn", Event::Click, [] {
            // A box from another thread (as a component's would be) holds that thread until answered.
            int32_t answer = 0;
            // Joining keeps answer alive while the worker writes to it and makes the value
            // readable afterwards. It also blocks this handler, so the worker's box must be
            // answerable while this thread waits.
            std::thread([&answer] { answer = MsgBox("from a worker", vbOKCancel); }).join();
            MsgBox("worker got " + CStr(answer));
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Comes before runForm so that the run time has the arguments before a form exists.
    startProgram(argc, argv);
    // The form is handed over as a factory, so it is built inside runForm rather than before it.
    return runForm([argc] { return std::make_unique<TestForm>(argc); });
}
