// Shroudcall: calls Mimicor1 with a log file, a protected file and the cloaking check box, and tells the
// user to read the log that Mimicor2 wrote.
#include "Mimicor1.h"
#include "forms/forms.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

const Font kBold = {.bold = true};

// Text1 holds the log file and Text2 the protected file; the click handler reads both boxes and
// the check box by these names.
const FormSpec kShroudcallFrm = {
    .name = "ShroudcallFrm",
    .caption = "Quarrendon, Chapter 12 -- Mimicoral Client",
    .rect = {0, 0, 6510, 4005},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Label3", .kind = ControlKind::Label,
             .caption = "This Application is meant to demonstrate the properties of cloaking.  It calls the Mimicor1 "
                        "component, which in turn creates Mimicor2.  Mimicor2 attempts to access a file you specify "
                        "(the protected file), using first its identity, and then by inheriting the identity of its "
                        "caller (Mimicor1). The identity Mimicor2 receieves is depends if cloaking is enabled (see Ch "
                        "12 for details).  Mimicor2 records its progress to the log file that you specify.",
             .rect = {120, 120, 6135, 1455}, .font = kBold},
            {.name = "Label4", .kind = ControlKind::Label, .caption = "Log File:", .rect = {1200, 2040, 1335, 255},
             .font = kBold},
            {.name = "Text1", .kind = ControlKind::TextBox, .rect = {2760, 2040, 2775, 285}},
            {.name = "Label2", .kind = ControlKind::Label, .caption = "Protected File:",
             .rect = {1200, 2400, 1335, 255}, .font = kBold},
            {.name = "Text2", .kind = ControlKind::TextBox, .rect = {2760, 2400, 2775, 285}},
            {.name = "Cloaking", .kind = ControlKind::CheckBox, .caption = "Enable Cloaking",
             .rect = {1200, 2760, 2175, 255}},
            {.name = "Command1", .kind = ControlKind::CommandButton, .caption = "Run Impersonate Client",
             .rect = {1200, 3120, 4335, 735}},
        },
};

// Starts a chain of two components and sees only the final HRESULT. What Mimicor2 found out is in
// the log file, not in anything returned to this form.
class ShroudcallFrm : public Form {
public:
    ShroudcallFrm() : Form(kShroudcallFrm) {
        on(Event::Load, [this] { Form_Load(); });
        on("Command1", Event::Click, [this] { Command1_Click(); });
    }

private:
    // Makes only Mimicor1; Mimicor1 itself creates a new Mimicor2 for each call. An error here is
    // outside the try block of Command1_Click.
    void Form_Load() { mimicor1_ = New<IMimicor1>(CLSID_Mimicor1); }

    void Command1_Click() {
        try {
            // The trimmed texts are the ones sent, so blanks around a path are dropped and a box
            // of blanks counts as empty.
            String logFile = Trim(ctl("Text1").text());
            String protectedFile = Trim(ctl("Text2").text());
            if (logFile.empty() || protectedFile.empty()) {
                MsgBox("Please specify a log file and a protection file.");
                return;
            }
            BSTR p = protectedFile.toBstr();
            BSTR l = logFile.toBstr();
            // The protected file goes first and the log second. Both are BSTRs, so a swap would
            // compile, and Mimicor2 would then create its log over the protected file. A clear box
            // (0) selects no cloaking in CloakingCapabilities, a checked one (1) static cloaking.
            HRESULT hr = mimicor1_->CallMimicor2(p, l, ctl("Cloaking").value().toLong());
            // Both strings are freed before the check, which on failure jumps straight to the
            // handler.
            SysFreeString(p);
            SysFreeString(l);
            check(hr, mimicor1_.get(), IID_IMimicor1);
            // Appears even when the protected file could not be opened, since Mimicor2 logs that
            // and still returns S_OK.
            MsgBox("Cloaking components have been run. Examine the log file for results.");
        } catch (const RuntimeError& e) {
            // Reached also for reasons other than the catalog: Mimicor2 refuses a path of 200 or
            // more UTF-8 bytes with E_INVALIDARG, while one of 199 still fits, and Mimicor1 passes
            // that result on.
            MsgBox("Error running ComponentA: " + Hex(e.number()) + ":" + e.description() + vbCrLf +
                   "Make sure the Mimicor1 and Mimicor2 components are properly configured in the COM+ Catalog. " +
                   vbCrLf + "Either configure them manually or run the Ortavel12 program.");
        }
    }

    ComPtr<IMimicor1> mimicor1_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<ShroudcallFrm>(argc, argv); }
