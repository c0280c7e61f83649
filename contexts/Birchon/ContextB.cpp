/*
 * Answers GetContextGuid by passing it on to the VBGUID made in Class_Initialize; a run-time error
 * in that call stops at a message box, and the result is then an empty string.
 */
#include "ContextB.h"

using namespace trellis::forms;

void ContextB::Class_Initialize() { guid_ = New<IVBGUID>(CLSID_VBGUID); }

HRESULT ContextB::GetContextGuid(BSTR* result) {
    return procedure(IID__ContextB, result, [&]() -> BSTR {
        try {
            BSTR text = nullptr;
            check(Use(guid_)->ContextGuid(&text), guid_.get(), IID_IVBGUID);
            return text;
        } catch (const RuntimeError&) {
            MsgBox("Birchon: Problem in GetContextGuid." + vbCrLf + "Make sure Alderon is configured in the Catalog. " +
                   vbCrLf + "(See the Ortavel7 program for Chapter for automatic configuration).");
            return String().toBstr();
        }
    });
}
