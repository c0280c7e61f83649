// Error information: the calling thread's current error object, and the platform's error object.
#include <string>

#include "base/object.h"
#include "base/oleauto.h"

namespace {

using trellis::ComPtr;

class ErrorObject final : public trellis::Object<ICreateErrorInfo, IErrorInfo> {
public:
    // ICreateErrorInfo
    HRESULT SetGUID(REFGUID rguid) override {
        guid_ = rguid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR szSource) override { return assign(source_, szSource); }
    HRESULT SetDescription(LPOLESTR szDescription) override { return assign(description_, szDescription); }
    HRESULT SetHelpFile(LPOLESTR szHelpFile) override { return assign(helpFile_, szHelpFile); }
    HRESULT SetHelpContext(DWORD dwHelpContext) override {
        helpContext_ = dwHelpContext;
        return S_OK;
    }

    // IErrorInfo
    HRESULT GetGUID(GUID* pGUID) override {
        if (!pGUID) return E_INVALIDARG;
        *pGUID = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* p) override { return give(source_, p); }
    HRESULT GetDescription(BSTR* p) override { return give(description_, p); }
    HRESULT GetHelpFile(BSTR* p) override { return give(helpFile_, p); }
    HRESULT GetHelpContext(DWORD* p) override {
        if (!p) return E_INVALIDARG;
        *p = helpContext_;
        return S_OK;
    }

private:
    ~ErrorObject() override {
        SysFreeString(source_);
        SysFreeString(description_);
        SysFreeString(helpFile_);
    }
    static HRESULT assign(BSTR& field, LPOLESTR text) {
        BSTR copy = nullptr;
        if (text && !(copy = SysAllocString(text))) return E_OUTOFMEMORY;
        SysFreeString(field);
        field = copy;
        return S_OK;
    }
    // A copy of the field (a null BSTR when never set); the caller frees it.
    static HRESULT give(BSTR field, BSTR* out) {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (field && !(*out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(field), SysStringByteLen(field))))
            return E_OUTOFMEMORY;
        return S_OK;
    }

    GUID guid_ = GUID_NULL;
    BSTR source_ = nullptr;
    BSTR description_ = nullptr;
    BSTR helpFile_ = nullptr;
    DWORD helpContext_ = 0;
};

// The current error object of this thread; released when the thread ends (so a module must not be unloaded
// while a thread still holds an error object it created; CoUninitialize clears it with SetErrorInfo(0, nullptr)).
thread_local ComPtr<IErrorInfo> currentError;

}  // namespace

extern "C" {

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved != 0) return E_INVALIDARG;
    ComPtr<IErrorInfo> previous = std::move(currentError);
    currentError = perrinfo;  // AddRef
    previous.reset();         // released after the new one is in place (its release may set error info)
    return S_OK;
}

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = nullptr;
    if (dwReserved != 0) return E_INVALIDARG;
    if (!currentError) return S_FALSE;
    *pperrinfo = currentError.detach();
    return S_OK;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = trellis::makeObject<ErrorObject>();
    return S_OK;
}

}  // extern "C"
