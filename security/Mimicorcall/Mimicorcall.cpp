// Mimicorcall: asks for a protected file and shows what ImpersonateVB reports of its two attempts to open it.
#include "Mimicoral.h"
#include "forms/forms.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

const Font kBold = {.bold = true};

// Command1 and Text2 are looked up by these names in the form's code, so a rename has to be made
// there too.
const FormSpec kVBMimicrocall = {
    .name = "VBMimicrocall",
    .caption = "Quarrendon, Chapter 12 -- Mimicoral Client",
    .rect = {0, 0, 6600, 5250},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Label3", .kind = ControlKind::Label,
             .caption = "This application demonstrates a Visual Basic component that impersonates its caller using "
                        "the Mimicorvex API (see the component source for details).    In order for this "
                        "demonstration to work, the Mimicoral component must be configured in the COM+ Catalog, "
                        "installed in a COM+ Application running under a specified user account (preferably "
                        "different from the user currently logged in). Either do this manually, or run the "
                        "Ortavel12 program. ",
             .rect = {120, 120, 6135, 1455}, .font = kBold},
            {.name = "Label1", .kind = ControlKind::Label,
             .caption = "The 'protected file' you specify must be an existing file on the system, with Security "
                        "applied such that EITHER the identity the Mimicoral component runs under, or the currently "
                        "logged in user, has read permission .   The component will try to read the file, first "
                        "using its own identity (the identity it runs under), and then the current user identity by "
                        "calling Mimicorvex. ",
             .rect = {120, 1800, 6015, 1335}, .font = kBold},
            {.name = "Label2", .kind = ControlKind::Label, .caption = "Protected file:",
             .rect = {1200, 3720, 1335, 255}, .font = kBold},
            {.name = "Text2", .kind = ControlKind::TextBox, .rect = {2760, 3720, 2775, 285}},
            {.name = "Command1", .kind = ControlKind::CommandButton, .caption = "Run Impersonate Client",
             .rect = {1200, 4200, 4335, 735}},
        },
};

// Passes one path to the component and shows the report that comes back. The form opens no file
// itself, so both attempts happen in the component, first under its own identity and then under
// this user's.
class VBMimicrocall : public Form {
public:
    VBMimicrocall() : Form(kVBMimicrocall) {
        on(Event::Load, [this] { Form_Load(); });
        on("Command1", Event::Click, [this] { Command1_Click(); });
    }

private:
    // The object is made once and serves every click, so a component that cannot be created fails
    // at Load and not at the first click.
    void Form_Load() { impersonate_ = New<_ImpersonateVB>(CLSID_ImpersonateVB); }

    // No error handling: an error of the call is the run time's, which ends the program.
    void Command1_Click() {
        // Trim serves only the test for a blank entry. The path is sent as typed, so " a.txt"
        // keeps its leading space.
        if (Trim(ctl("Text2").text()).empty()) {
            MsgBox("Please specify a file to test.");
            return;
        }
        BSTR path = ctl("Text2").text().toBstr();
        BSTR result = nullptr;
        // The operation takes the path by address, so the BSTR needs a variable of its own.
        // ImpersonateVB sets result only on success; after a failure it is still null.
        HRESULT hr = impersonate_->Impersonate(&path, &result);
        // Freed before the check, because a failed check leaves the method at once and the string
        // would be lost.
        SysFreeString(path);
        // Keeps a failed call from reaching the message box. A file that could not be opened is no
        // failure: the component says so in its text and the call succeeds.
        check(hr, impersonate_.get(), IID__ImpersonateVB);
        // Takes its own copy by the BSTR's length, so that the returned string can be freed before
        // the box is shown.
        String text(std::u16string(result, SysStringLen(result)));
        SysFreeString(result);
        MsgBox(text);
    }

    ComPtr<_ImpersonateVB> impersonate_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<VBMimicrocall>(argc, argv); }
