// Postwellform: makes one queued call of Postwell's FirstQueue per click, through the recorder that the
// queue moniker gives at load.
#include "Postwell.h"
#include "complus/comadmin_errors.h"
#include "forms/forms.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

const FormSpec kPostwellFrm = {
    .name = "PostwellFrm",
    .caption = "Quarrendon, Postwell App",
    .rect = {0, 0, 3840, 2355},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Command1", .kind = ControlKind::CommandButton, .caption = "Command1",
             .rect = {1200, 720, 1215, 495}},
        },
};

// Binds to the queued class once, at load, and reuses that one recorder for every click.
class PostwellForm : public Form {
public:
    PostwellForm() : Form(kPostwellFrm) {
        on(Event::Load, [this] { Form_Load(); });
        on("Command1", Event::Click, [this] { Command1_Click(); });
    }

private:
    void Form_Load() {
        try {
            // The "queue:" moniker wraps "new:", so the object returned records calls instead of
            // running the component. Set asks it for _FirstQueue, which lets the click handler
            // call it like the real class.
            recorder_ = Set<_FirstQueue>(GetObject(String("queue:/new:Postwell.FirstQueue"), "").object());
        } catch (const RuntimeError& e) {
            // The constant is cast to a signed 32-bit value to match the error number it is
            // compared with.
            if (e.number() == int32_t(COMQC_E_APPLICATION_NOT_QUEUED)) {
                MsgBox("Either the Postwell component has not been configured as a queued component, or" + vbCrLf +
                       "the COM+ Application it resides in has not been Queue Enabled. " + vbCrLf +
                       "Either mark manually rectify this, or run the Ortavel10 program.");
            } else {
                MsgBox(Hex(Variant(e.number())) + ": " + e.description());
            }
            // Either failure ends the program, since without a recorder the button would have
            // nothing to call.
            End();
        }
    }

    // Passes the fixed number 4. A failed call is raised by check() and is not caught in this
    // handler.
    void Command1_Click() { check(Use(recorder_)->DisplayNumber(4), recorder_.get(), IID__FirstQueue); }

    ComPtr<_FirstQueue> recorder_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<PostwellForm>(argc, argv); }
