// IDispatch of the administration objects from the library's own type library (libtrellis_complus.tlb
// beside libtrellis_complus.so), and the error information their operations leave on failure.
#pragma once

#include <string>

#include "automation/dispatch.h"
#include "base/object.h"

namespace trellis::complus {

// The dispatch-side type information of one of the library's interfaces; null when it cannot be loaded.
ITypeInfo* typeInfoOf(REFIID iid);

// Leaves error information (source "COMAdmin", the description, or the system's text for hr) on the
// thread and returns hr.
HRESULT failWith(HRESULT hr, REFIID iid, const std::u16string& description = {});
// The system's text for an administration result code ("" for codes it does not describe).
std::u16string describe(HRESULT hr);

namespace dispatch {
HRESULT typeInfoCount(UINT* n);
HRESULT typeInfo(REFIID iid, UINT index, ITypeInfo** out);
HRESULT idsOfNames(REFIID iid, REFIID riid, LPOLESTR* names, UINT count, DISPID* ids);
HRESULT invoke(void* self, REFIID iid, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excep, UINT* argErr);
}  // namespace dispatch

}  // namespace trellis::complus

// IDispatch's four operations for a class whose dual interface is I, and ISupportErrorInfo for it.
#define TRELLIS_COMPLUS_DISPATCH(I)                                                                         \
    HRESULT GetTypeInfoCount(UINT* n) override { return ::trellis::complus::dispatch::typeInfoCount(n); }   \
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** out) override {                                       \
        return ::trellis::complus::dispatch::typeInfo(IID_##I, index, out);                                 \
    }                                                                                                       \
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {           \
        return ::trellis::complus::dispatch::idsOfNames(IID_##I, riid, names, count, ids);                  \
    }                                                                                                       \
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,           \
                   EXCEPINFO* excep, UINT* argErr) override {                                               \
        return ::trellis::complus::dispatch::invoke(static_cast<I*>(this), IID_##I, id, riid, flags, params, \
                                                    result, excep, argErr);                                 \
    }                                                                                                       \
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return IsEqualIID(riid, IID_##I) ? S_OK : S_FALSE; }
