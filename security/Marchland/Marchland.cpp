// Marchland: calls SecurityA, which calls SecurityB across an application boundary, and shows the chain
// of callers that SecurityB reports.
#include "Bastion.h"
#include "forms/forms.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

// The name Command1 ties the button to its click handler in the constructor; the two have to
// change together.
const FormSpec kSecurityClient = {
    .name = "SecurityClient",
    .caption = "Quarrendon, Chapter 12 -- Security Boundary Client",
    .rect = {0, 0, 4680, 3450},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Label1", .kind = ControlKind::Label,
             .caption = "This application demonstrates how security context information crosses boundaries when one "
                        "component calls another, running in a different COM+ Application under a different user "
                        "identity.  In order for this demonstration to work, the SecurityA and Security B components "
                        "must be configured in the COM+ Catalog  (under Applications running under a different "
                        "identity then the current user).  Either do this manually, or run the Ortavel12 program.",
             .rect = {120, 120, 4455, 2055}, .font = Font{.bold = true}},
            {.name = "Command1", .kind = ControlKind::CommandButton, .caption = "Security Boundary Demo",
             .rect = {120, 2520, 4455, 735}},
        },
};

// Keeps one SecurityA from Load onwards and calls it again for each click.
class SecurityClient : public Form {
public:
    SecurityClient() : Form(kSecurityClient) {
        on(Event::Load, [this] { Form_Load(); });
        on("Command1", Event::Click, [this] { Command1_Click(); });
    }

private:
    // Runs outside the try block of Command1_Click, so a failure to create SecurityA does not get
    // that handler's message about the catalog.
    void Form_Load() { a_ = New<_SecurityA>(CLSID_SecurityA); }

    // Shows either the chain or the error. The chain is built by SecurityB and passes through
    // SecurityA's CallComponentB unchanged.
    void Command1_Click() {
        try {
            BSTR text = nullptr;
            // Has to come before text is read: a failed call jumps to the handler below, with text
            // left unused.
            check(a_->CallComponentB(&text), a_.get(), IID__SecurityA);
            // Copies by the BSTR's own length, not up to a zero character; SysStringLen gives 0
            // for a null BSTR, which becomes an empty text.
            String shown(std::u16string(text, SysStringLen(text)));
            // The caller owns a returned BSTR. It can go before the message box because shown
            // holds its own copy.
            SysFreeString(text);
            MsgBox(shown);
        } catch (const RuntimeError& e) {
            MsgBox("Error running ComponentA: " + Hex(e.number()) + ":" + e.description() + vbCrLf +
                   "Make sure the SecurityA and SecurityB components are properly configured in the COM+ Catalog. " +
                   vbCrLf + "Either configure them manually or run the Ortavel12 program.");
        }
    }

    ComPtr<_SecurityA> a_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<SecurityClient>(argc, argv); }
