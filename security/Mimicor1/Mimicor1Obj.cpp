// CMimicor1's operation.
#include "Mimicor1Obj.h"

#include "Mimicor2.h"
#include "com/call_security.h"

// The result becomes the last argument of CoSetProxyBlanket in CallMimicor2.
DWORD CloakingCapabilities(int32_t cloaking) {
    if (cloaking == 0) return EOAC_NONE;
    if (cloaking == 1) return EOAC_STATIC_CLOAKING;
    return EOAC_DYNAMIC_CLOAKING;
}

STDMETHODIMP CMimicor1::InterfaceSupportsErrorInfo(REFIID riid) {
    static const IID* arr[] = {&IID_IMimicor1};
    for (const IID* iid : arr) {
        if (InlineIsEqualGUID(*iid, riid)) return S_OK;
    }
    return S_FALSE;
}

STDMETHODIMP CMimicor1::CallMimicor2(BSTR protectedfile, BSTR logfile, int32_t cloaking) {
    // Has to precede CoSetProxyBlanket and the call: static cloaking takes the thread's identity
    // when the blanket is set, dynamic cloaking at each call. Without impersonation both would
    // present the component's own identity.
    HRESULT hr = CoImpersonateClient();
    if (FAILED(hr)) return hr;
    CoInitialize(nullptr);

    IMimicor2* mimicor2 = nullptr;
    hr = CoCreateInstance(CLSID_Mimicor2, nullptr, CLSCTX_ALL, IID_IMimicor2, reinterpret_cast<void**>(&mimicor2));
    if (FAILED(hr)) return hr;

    DWORD capabilities = CloakingCapabilities(cloaking);
    DWORD authnSvc = 0, authzSvc = 0, authnLevel = 0, impLevel = 0, reported = 0;
    OLECHAR* principal = nullptr;
    RPC_AUTH_IDENTITY_HANDLE identity = nullptr;
    // Reads the proxy's present settings so that they can be written back as they are, with only
    // the capabilities replaced; the capabilities read into reported are not used.
    hr = CoQueryProxyBlanket(mimicor2, &authnSvc, &authzSvc, &principal, &authnLevel, &impLevel, &identity,
                             &reported);
    if (FAILED(hr)) {
        mimicor2->Release();
        return hr;
    }
    hr = CoSetProxyBlanket(mimicor2, authnSvc, authzSvc, principal, authnLevel, impLevel, identity, capabilities);
    if (FAILED(hr)) {
        mimicor2->Release();
        CoTaskMemFree(principal);
        return hr;
    }

    // A failure inside Mimicor2, such as a log file that cannot be created, is passed back to the
    // caller as this method's own result.
    hr = mimicor2->Mimicorcall(protectedfile, logfile);
    mimicor2->Release();
    // CoQueryProxyBlanket allocates the principal name, and its caller has to free it.
    CoTaskMemFree(principal);
    // No revert: the impersonation ends when the call returns.
    return hr;
}
