// Haltmere: asks COM+ to shut down the application named (or identified) in its text box.
#include "common/admin_calls.h"
#include "forms/forms.h"

using namespace trellis::forms;
using namespace catalogtools;

namespace {

const FormSpec kShutDown = {
    .name = "ShutDown",
    .caption = "Quarrendon, ShutDown Application",
    .rect = {60, 345, 5415, 2910},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Frame1", .kind = ControlKind::Frame, .rect = {0, 0, 5295, 2505}},
            {.name = "Label2", .kind = ControlKind::Label, .caption = "Application to ShutDown:",
             .rect = {240, 360, 2295, 255}, .parent = "Frame1"},
            {.name = "Text1", .kind = ControlKind::TextBox, .rect = {2640, 300, 2415, 315}, .parent = "Frame1"},
            {.name = "IFincBtn", .kind = ControlKind::CommandButton, .caption = "Shutdown Application",
             .rect = {1560, 840, 2175, 495}, .parent = "Frame1"},
            {.name = "Label1", .kind = ControlKind::Label,
             .caption = "A simple VB application that shuts down a Com+ application, if it is running. ",
             .rect = {240, 1560, 4815, 615}, .parent = "Frame1", .alignment = Alignment::Center},
        },
};

// One catalog object, made when the form loads, serves every click. The click handler keeps no
// other state, so the shutdown can be requested again, for the same or another application, after
// either outcome.
class ShutDownForm : public Form {
public:
    ShutDownForm() : Form(kShutDown) {
        on(Event::Load, [this] { Form_Load(); });
        on("IFincBtn", Event::Click, [this] { IFincBtn_Click(); });
    }

private:
    void Form_Load() {
        catalog_ = newCatalog();
        ctl("Text1").setText("Quarendale Chapter6");
    }

    // The box's text is passed on without a test for emptiness. An invalid-call error from the
    // request is what leads to the "must specify" box, so that branch is the handler's only input
    // check.
    void IFincBtn_Click() {
        try {
            // check raises a RuntimeError for a failed HRESULT, so the success box below is
            // skipped and the catch picks the text. The BstrArg temporary lives until the end of
            // the full statement, and so through the call.
            check(Use(catalog_)->ShutdownApplication(BstrArg(ctl("Text1").text())), catalog_.get(),
                  IID_ICOMAdminCatalog);
            MsgBox("Application Shutdown initiated.");
        } catch (const RuntimeError& e) {
            // The fixed texts go by the error number alone.
            if (e.number() == int32_t(COMADMIN_E_OBJECT_DOES_NOT_EXIST))
                MsgBox("The specified COM+ Application could not be found.");
            else if (e.number() == vbErrInvalidCall)
                MsgBox("You must specify an application to ShutDown.");
            else
                MsgBox("Error " + Hex(e.number()) + ": " + e.description());
        }
    }

    // Filled by Form_Load, which must have run before the first click.
    ComPtr<ICOMAdminCatalog> catalog_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<ShutDownForm>(argc, argv); }
