/*
 * Shows the message, then forwards it to the callback object as a VARIANT; run-time errors on the
 * way end in a box.
 */
#include "ServerCallback.h"

#include "forms/forms.h"

using namespace trellis::forms;

void ServerCallback::ServerMethod_(_CallBackObj* CallBackObject, const Variant& Message) {
    try {
        MsgBox("Server recieved the following message: " + CStr(Message) + vbCrLf +
               "Sending message to Callback object.");
        Use(CallBackObject);
        VARIANT m;
        Message.toVARIANT(&m);
        HRESULT hr = CallBackObject->CallBackMethod(m);
        // Clearing comes before check, because check raises on a failed hr and would jump past it.
        VariantClear(&m);
        check(hr, CallBackObject, IID__CallBackObj);
    } catch (const RuntimeError& e) {
        MsgBox(e.description() + " - " + Hex(Variant(e.number())));
    }
}
