// CBasicCalc: the basic calculator class of Sumbase, on the server class library. Aggregatable (the
// class-object support's default), so Sumvault's AdvCalc can hold it as its inner object.
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Sumbase.h"
#include "resource.h"

class ATL_NO_VTABLE CBasicCalc : public IDispatchImpl<IBasicCalc, &IID_IBasicCalc, &LIBID_SUMBASELib>,
                                 public CComObjectRootEx<CComSingleThreadModel>,
                                 public CComCoClass<CBasicCalc, &CLSID_BasicCalc> {
public:
    CBasicCalc() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_BASICCALC)

    BEGIN_COM_MAP(CBasicCalc)
    COM_INTERFACE_ENTRY(IBasicCalc)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    // IBasicCalc
    STDMETHOD(Add)(int32_t x, int32_t y, int32_t* result);
    STDMETHOD(Subtract)(int32_t x, int32_t y, int32_t* result);
};
