/*
 * Converts the received variant to text and shows it in a box.
 */
#include "CallBackObj.h"

#include "forms/forms.h"

using namespace trellis::forms;

void CallBackObj::CallBackMethod_(const Variant& Message) {
    MsgBox("Recieved Callback from server: " + CStr(Message));
}
