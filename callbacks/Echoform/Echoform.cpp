// Echoform: binds a queue moniker for the callback object and one for the server, and on each click makes
// one queued server call that carries the callback's recorder and a message with the time.
#include "callback.h"
#include "complus/comadmin_errors.h"
#include "forms/clock.h"
#include "forms/forms.h"
#include "server.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

const FormSpec kCallbackFrm = {
    .name = "CallbackFrm",
    .caption = "Quarrendon, Echoform",
    .rect = {0, 0, 4290, 3210},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Callback", .kind = ControlKind::CommandButton,
             .caption = "Pass Queued Callback object to Queued Server", .rect = {360, 960, 3375, 735}},
        },
};

// Form_Load fills both pointers once, and each click then reuses them. A queue moniker yields a
// recorder, not the live object, so the calls made through these pointers are queued for later
// playback.
class EchoForm : public Form {
public:
    EchoForm() : Form(kCallbackFrm) {
        on(Event::Load, [this] { Form_Load(); });
        on("Callback", Event::Click, [this] { Callback_Click(); });
    }

private:
    void Form_Load() {
        try {
            // The callback is bound first; if either binding raises an error, the catch below
            // handles it, so the form goes on only with both pointers set.
            callback_ = Set<_CallBackObj>(GetObject(String("queue:/new:Callback.CallBackObj"), "").object());
            server_ = Set<_ServerCallback>(GetObject(String("queue:/new:Server.ServerCallBack"), "").object());
        } catch (const RuntimeError& e) {
            // Error numbers are signed 32-bit values, so the unsigned-looking HRESULT constant is
            // cast before the comparison.
            if (e.number() == int32_t(COMQC_E_APPLICATION_NOT_QUEUED)) {
                MsgBox("Either the CallBack or Server components have not been configured as a queued components, "
                       "or" + vbCrLf + "the COM+ Application they reside in have not been Queue Enabled. " + vbCrLf +
                       "Either mark manually rectify this, or run the Ortavel10 program.");
            } else {
                MsgBox(Hex(Variant(e.number())) + ": " + e.description());
            }
            End();
        }
    }

    void Callback_Click() {
        Variant message = "This is a message for the server, Time: " + CStr(Variant(Timer()));
        VARIANT m;
        message.toVARIANT(&m);
        // The callback's recorder travels as an argument, which lets the server's later call to it
        // be queued as well. Success here means the call was recorded, not that the server has
        // run.
        HRESULT hr = Use(server_)->ServerMethod(Use(callback_).get(), m);
        // The caller owns the VARIANT. It is cleared before check, which raises an error on a
        // failed hr and would otherwise skip the cleanup.
        VariantClear(&m);
        check(hr, server_.get(), IID__ServerCallback);
    }

    ComPtr<_CallBackObj> callback_;
    ComPtr<_ServerCallback> server_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<EchoForm>(argc, argv); }
