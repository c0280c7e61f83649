// Small COM objects for the base tests.
#pragma once

#include "base/object.h"
#include "base/oleauto.h"

namespace basetest {

inline ULONG refCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

// An IDispatch whose DISPID_VALUE property returns a copy of `value`; counts its destruction.
class ValueObject final : public trellis::Object<IDispatch> {
public:
    explicit ValueObject(int* destroyed = nullptr) : destroyed_(destroyed) { VariantInit(&value); }
    VARIANT value;

    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
        if (!result) return E_INVALIDARG;
        if (value.vt == VT_EMPTY) return DISP_E_MEMBERNOTFOUND;
        return VariantCopy(result, &value);
    }

private:
    ~ValueObject() override {
        VariantClear(&value);
        if (destroyed_) ++*destroyed_;
    }
    int* destroyed_;
};

// An object with IUnknown only (through IClassFactory, unimplemented): no IDispatch.
class PlainObject final : public trellis::Object<IClassFactory> {
public:
    explicit PlainObject(int* destroyed = nullptr) : destroyed_(destroyed) {}
    HRESULT CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    ~PlainObject() override {
        if (destroyed_) ++*destroyed_;
    }
    int* destroyed_;
};

}  // namespace basetest
