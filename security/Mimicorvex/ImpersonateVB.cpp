/*
 * Tries the same file twice, before and after taking on the caller's identity, and returns one
 * text that tells how each attempt went. Impersonate turns the BSTR into a String and back,
 * ImpersonateVB_Impersonate sets the order of the steps, and TryOpenFile turns an open error into
 * false, so a refused file is a line of the report and not a failed call.
 */
#include "ImpersonateVB.h"

#include "com/call_security.h"
#include "forms/files.h"

using namespace trellis::forms;

HRESULT ImpersonateVB::Impersonate(BSTR* protectedfilename, BSTR* result) {
    if (!protectedfilename || !result) return E_POINTER;
    BSTR in = *protectedfilename;
    String path = in ? String(std::u16string(in, SysStringLen(in))) : String();
    BSTR out = nullptr;
    HRESULT hr = procedure(IID__ImpersonateVB, &out, [&] { return ImpersonateVB_Impersonate(path).toBstr(); });
    // The caller's result is written only on success and keeps its old value otherwise.
    if (SUCCEEDED(hr)) *result = out;
    return hr;
}

String ImpersonateVB::ImpersonateVB_Impersonate(const String& protectedfilename) {
    String text = "Trying to open file under component identity: " + vbCrLf;
    text = text + (TryOpenFile(protectedfilename) ? "Opened: " : "Could not open: ") + protectedfilename + vbCrLf +
           vbCrLf;
    text = text + "Impersonating client" + vbCrLf + vbCrLf;
    CoImpersonateClient();  // not examined: a failure leaves the next attempt under our own identity
    text = text + "Trying to open file under inhertied identity: " + vbCrLf;
    text = text + (TryOpenFile(protectedfilename) ? "Opened: " : "Could not open: ") + protectedfilename;
    // Goes back to the component's identity once the second attempt is over.
    CoRevertToSelf();
    return text;
}

bool ImpersonateVB::TryOpenFile(const String& path) {
    try {
        // File number 2 is closed at once, which leaves it free for the second attempt.
        Open(path, OpenMode::Binary, 2);
        Close(2);
        return true;
    } catch (const RuntimeError&) {
        return false;
    }
}
