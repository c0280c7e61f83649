/*
 * Lets a user see whether two objects share a COM+ context, which they do when the two GUIDs shown
 * are equal. Class_Initialize creates both helpers before ContextDemo asks each for its GUID, and
 * a run-time error from either request ends in a message box instead of reaching the caller.
 */
#include "ContextA.h"

using namespace trellis::forms;

namespace {

// The BSTR a call returned, taken over.
String take(BSTR b) {
    // A null BSTR becomes an empty string. The length comes from the BSTR itself, and the copy
    // must be made before the free.
    String s = b ? String(std::u16string(b, SysStringLen(b))) : String();
    SysFreeString(b);
    return s;
}

}  // namespace

void ContextA::Class_Initialize() {
    guid_ = New<IVBGUID>(CLSID_VBGUID);
    other_ = New<_ContextB>(CLSID_ContextB);
}

HRESULT ContextA::ContextDemo() {
    return procedure(IID__ContextA, [&] {
        try {
            BSTR a = nullptr;
            check(Use(guid_)->ContextGuid(&a), guid_.get(), IID_IVBGUID);
            String A = take(a);
            BSTR b = nullptr;
            check(Use(other_)->GetContextGuid(&b), other_.get(), IID__ContextB);
            String B = take(b);
            MsgBox("Comparison of Object Contexts: " + vbCrLf + vbCrLf + "Context GUID of Object A: " + A + vbCrLf +
                   "Context GUID of Object B: " + B + vbCrLf);
        } catch (const RuntimeError&) {
            MsgBox("Alderon: Problem in ContextDemo()." + vbCrLf + "Make sure Alderon is configured in the Catalog. " +
                   vbCrLf + "(See the Ortavel7 program for automatic configuration).");
        }
    });
}
