// Ambiscopeform: creates one Ambiscope and calls three of its operations from buttons. The context and
// transaction reports need Ambiscope configured in COM+; without that the program says how to do it.
#include "Ambiscope.h"
#include "forms/forms.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

const Font kBold = {.bold = true};

const FormSpec kContextApp = {
    .name = "ContextApp",
    .caption = "Quarrendon, Ambiscope Application",
    .rect = {0, 0, 4455, 4305},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Label1", .kind = ControlKind::Label,
             .caption = "Select the method of the Ambiscope component that you wish to execute:",
             .rect = {120, 240, 3735, 495}, .font = kBold, .alignment = Alignment::Center},
            {.name = "ApartmentInfoBtn", .kind = ControlKind::CommandButton, .caption = "ApartmentInformation()",
             .rect = {1200, 840, 2055, 495}},
            {.name = "ContextInfoBtn", .kind = ControlKind::CommandButton, .caption = "ContextInformation()",
             .rect = {1200, 1320, 2055, 495}},
            {.name = "TransactionInfoBtn", .kind = ControlKind::CommandButton, .caption = "TransactionInformaion()",
             .rect = {1200, 1800, 2055, 495}},
            {.name = "Line1", .kind = ControlKind::Line, .rect = {0, 2400, 4320, 0}},
            {.name = "Label2", .kind = ControlKind::Label,
             .caption = "Note that both the ContextInformation() and TransactionInformation() methods require that the "
                        "Ambiscope component be configured. If it is not currently configured in the COM+ Catalog, run "
                        "the Ortavel7 sample program to configure it, or configure it manually.",
             .rect = {120, 2640, 4215, 1455}, .font = kBold, .alignment = Alignment::Center},
        },
};

// The object has no COM+ context: it is not installed in a COM+ application.
constexpr int32_t kNoContext = int32_t(0x8004E004);

// Holds one Ambiscope for the life of the form, so the three buttons question the same object. The
// reports appear in boxes shown by that object; this form adds a box only when a call fails.
class ContextApp : public Form {
public:
    ContextApp() : Form(kContextApp) {
        on(Event::Load, [this] { Form_Load(); });
        on("ApartmentInfoBtn", Event::Click, [this] { ApartmentInfoBtn_Click(); });
        on("ContextInfoBtn", Event::Click, [this] { ContextInfoBtn_Click(); });
        on("TransactionInfoBtn", Event::Click, [this] { TransactionInfoBtn_Click(); });
    }

private:
    // The object is created before any button can be pressed, and the handlers rely on it.
    void Form_Load() {
        ctxObj_ = New<IAmbiscope>(CLSID_Ambiscope);
        // ChDir sets the current directory of a drive without switching to that drive, so ChDrive
        // is needed as well when the program was started from another one.
        ChDrive(App.Path());
        ChDir(App.Path());
    }

    // Has no handler of its own, unlike the other two: this report comes from marshaling the
    // object's own interface and needs no COM+ context, so the advice about configuring the
    // component would not apply.
    void ApartmentInfoBtn_Click() { check(Use(ctxObj_)->ApartmentInformation(), ctxObj_.get(), IID_IAmbiscope); }

    // Without a context the user sees two boxes: the object first shows its own failure text and
    // then returns the HRESULT, which arrives here as a run-time error and leads to the advice in
    // report.
    void ContextInfoBtn_Click() {
        try {
            check(Use(ctxObj_)->ContextInformation(), ctxObj_.get(), IID_IAmbiscope);
        } catch (const RuntimeError& e) {
            report(e, "ContextInformation()");
        }
    }

    // Running outside a transaction is not an error here: the object says so in its own box and
    // returns S_OK, so the handler is not entered.
    void TransactionInfoBtn_Click() {
        try {
            check(Use(ctxObj_)->TransactionInformation(), ctxObj_.get(), IID_IAmbiscope);
        } catch (const RuntimeError& e) {
            report(e, "TransactionInformation()");
        }
    }

    static void report(const RuntimeError& e, const String& operation) {
        // Error numbers are signed, so 0x8004E004 is compared as -2147164156; the constant is cast
        // to int32_t for that reason.
        if (e.number() == kNoContext) {
            MsgBox("The Ambiscope component has not been configured. " + vbCrLf +
                   "Run the Ortavel7 sample program to configure it, or configure it manually.");
        } else {
            // Hex turns the signed number back into the familiar form: E_FAIL, for instance, reads
            // 80004005.
            MsgBox("Error executing " + operation + " : " + Hex(e.number()) + ": " + e.description());
        }
    }

    ComPtr<IAmbiscope> ctxObj_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<ContextApp>(argc, argv); }
