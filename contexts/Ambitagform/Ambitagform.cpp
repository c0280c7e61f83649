// Ambitagform: creates one ContextA and runs its comparison of two context identifiers from a button.
#include "Alderon.h"
#include "forms/forms.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

const FormSpec kVBGuidFrm = {
    .name = "VBGuidFrm",
    .caption = "Quarrendon, Chapter 7 -- Ambitagform",
    .rect = {0, 0, 3675, 2115},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Command1", .kind = ControlKind::CommandButton, .caption = "Click here for the VBGuid Context Demo",
             .rect = {240, 240, 3135, 495}},
            {.name = "Label1", .kind = ControlKind::Label,
             .caption = "As this demonstration is designed, Alderon must be configured for this demo to work.  Try "
                        "running the demo with Birchon unconfigured, and then configured and note the difference. ",
             .rect = {120, 960, 3255, 975}},
        },
};

class VBGuidFrm : public Form {
public:
    VBGuidFrm() : Form(kVBGuidFrm) {
        on(Event::Load, [this] { objA_ = New<_ContextA>(CLSID_ContextA); });
        // The component shows its own boxes, also for its failures.
        on("Command1", Event::Click, [this] { check(Use(objA_)->ContextDemo(), objA_.get(), IID__ContextA); });
    }

private:
    ComPtr<_ContextA> objA_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<VBGuidFrm>(argc, argv); }
