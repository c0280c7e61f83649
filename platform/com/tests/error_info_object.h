// An object that fails its calls with error information, as a component that raises does: what the error
// information tests call within a process and in a server program.
#pragma once

#include <string>

#include "base/object.h"
#include "base/oleauto.h"

namespace trellis::testing {

// The members (DISPIDs), arguments last first as IDispatch passes them.
enum RaiserMember : DISPID {
    kRaise = 1,        // (hr, description): sets the error object below, returns hr
    kFailQuietly,      // (hr): returns hr and sets nothing
    kSucceedLeaving,   // (description): sets an error object and returns S_OK
};

inline constexpr DWORD kRaiserHelpContext = 77;

// The error object kRaise sets: source "Raiser", help file "raiser.hlp", GUID IID_IDispatch.
inline HRESULT raise(HRESULT hr, const OLECHAR* description) {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) return E_UNEXPECTED;
    create->SetGUID(IID_IDispatch);
    create->SetSource(const_cast<OLECHAR*>(u"Raiser"));
    create->SetDescription(const_cast<OLECHAR*>(description));
    create->SetHelpFile(const_cast<OLECHAR*>(u"raiser.hlp"));
    create->SetHelpContext(kRaiserHelpContext);
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    return hr;
}

class Raiser final : public Object<IDispatch, ISupportErrorInfo> {
public:
    // supports: what ISupportErrorInfo answers for IDispatch.
    explicit Raiser(bool supports = true) : supports_(supports) {}

    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
        *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        auto arg = [&](UINT i) -> VARIANT& { return p->rgvarg[p->cArgs - 1 - i]; };
        switch (id) {
            case kRaise: return raise(HRESULT(arg(0).lVal), arg(1).bstrVal);
            case kFailQuietly: return HRESULT(arg(0).lVal);
            case kSucceedLeaving: raise(S_OK, arg(0).bstrVal); return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return supports_ && IsEqualIID(riid, IID_IDispatch) ? S_OK : S_FALSE;
    }

private:
    const bool supports_;
};

}  // namespace trellis::testing
