// Dispatch by type information: the system's helpers over ITypeInfo::GetIDsOfNames and ITypeInfo::Invoke,
// and the standard dispatch object.
#pragma once

#include "automation/typelib.h"

extern "C" {
// ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid).
TRELLIS_EXPORT HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid);
// ptinfo->Invoke(_this, ...): calls the member of the object `_this` (a pointer to the interface that ptinfo
// describes) through its vtable, converting the arguments to the parameter types.
TRELLIS_EXPORT HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags,
                                  DISPPARAMS* pparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr);
// An IDispatch over pvThis (an interface pointer described by ptinfo), aggregated by punkOuter (which must
// not be null; QueryInterface of the IDispatch goes to it). *ppunkStdDisp is the inner IUnknown.
TRELLIS_EXPORT HRESULT CreateStdDispatch(IUnknown* punkOuter, void* pvThis, ITypeInfo* ptinfo,
                                         IUnknown** ppunkStdDisp);
}
