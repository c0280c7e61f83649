// Wardletform: creates one SecurityContext and has it list its call's security context from a button.
#include "Wardlet.h"
#include "forms/forms.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

const FormSpec kWardletFrm = {
    .name = "WardletFrm",
    .caption = "Quarrendon, Wardletform",
    .rect = {0, 0, 4080, 2010},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Command1", .kind = ControlKind::CommandButton, .caption = "SecurityCallContext Demo",
             .rect = {840, 240, 2295, 735}},
            {.name = "Label2", .kind = ControlKind::Label,
             .caption = "This application runs the Wardlet component which iterates through the properties avaliable "
                        "in the ISecurityCallContext interface. ",
             .rect = {240, 1200, 3615, 615}},
        },
};

class WardletFrm : public Form {
public:
    WardletFrm() : Form(kWardletFrm) {
        on(Event::Load, [this] { obj_ = New<_SecurityContext>(CLSID_SecurityContext); });
        // The component shows its own boxes, also for its failures.
        on("Command1", Event::Click, [this] { check(Use(obj_)->securityinfo(), obj_.get(), IID__SecurityContext); });
    }

private:
    ComPtr<_SecurityContext> obj_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<WardletFrm>(argc, argv); }
