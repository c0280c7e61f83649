// DispGetIDsOfNames, DispInvoke and the standard dispatch object.
#include "automation/dispatch.h"

#include <atomic>


namespace {

// IDispatch over an interface pointer and its type information. The IDispatch side's IUnknown methods go
// to the outer object; the object's own count is held by its inner IUnknown (what CreateStdDispatch returns).
class StdDispatch final : public IDispatch {
public:
    // Only the type information is kept alive by a reference. The outer object and the instance
    // are stored as plain pointers, so both must outlive this object.
    StdDispatch(IUnknown* outer, void* instance, ITypeInfo* info) : outer_(outer), instance_(instance), info_(info) {
        info_->AddRef();
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override { return outer_->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return outer_->AddRef(); }
    ULONG Release() override { return outer_->Release(); }

    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        // One type info is reported, so 0 is the only valid index; for any other index the caller
        // gets an error and a null pointer.
        if (iTInfo != 0) return DISP_E_BADINDEX;
        info_->AddRef();
        *pp = info_;
        return S_OK;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return info_->GetIDsOfNames(names, count, ids);
    }
    // The interface id and locale are ignored. The call goes through the vtable of instance_, so
    // that pointer must be of the interface that info_ describes.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT* argErr) override {
        return info_->Invoke(instance_, id, flags, params, result, excep, argErr);
    }

    // Holds the lifetime of the whole object: its count starts at 1 for the creator, and it
    // answers for IUnknown and IDispatch alone.
    struct Inner final : IUnknown {
        StdDispatch* self;
        std::atomic<ULONG> count{1};
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            *ppv = nullptr;
            if (IsEqualIID(riid, IID_IUnknown)) *ppv = static_cast<IUnknown*>(this);
            else if (IsEqualIID(riid, IID_IDispatch)) *ppv = static_cast<IDispatch*>(self);
            else return E_NOINTERFACE;
            // The reference lands on whichever side was returned: IUnknown raises this count,
            // while IDispatch raises the outer object's.
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }
        ULONG AddRef() override { return count.fetch_add(1) + 1; }
        ULONG Release() override {
            ULONG left = count.fetch_sub(1) - 1;
            // Deleting self destroys this member too, so the count is returned from a local and no
            // field is read afterwards.
            if (left == 0) delete self;
            return left;
        }
    } inner;

    ~StdDispatch() { info_->Release(); }

private:
    IUnknown* outer_;
    void* instance_;
    ITypeInfo* info_;
};

}  // namespace

extern "C" HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

extern "C" HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                              VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}

extern "C" HRESULT CreateStdDispatch(IUnknown* punkOuter, void* pvThis, ITypeInfo* ptinfo, IUnknown** ppunkStdDisp) {
    if (!ppunkStdDisp) return E_INVALIDARG;
    *ppunkStdDisp = nullptr;
    if (!pvThis || !ptinfo) return E_INVALIDARG;
    auto* d = new StdDispatch(punkOuter, pvThis, ptinfo);
    // Must be set before the inner pointer is handed out, since its QueryInterface and final
    // Release both use it.
    d->inner.self = d;
    if (!punkOuter) {
        // Not aggregated: the IDispatch side's IUnknown is the object's own.
        delete d;
        return E_INVALIDARG;
    }
    *ppunkStdDisp = &d->inner;
    // The caller owns the initial count of 1 and ends the object by releasing it.
    return S_OK;
}
