// CAdvCalc: the advanced calculator class of Sumvault, on the server class library. It multiplies through
// its own IAdvCalc and exposes the IBasicCalc of an aggregated Sumbase BasicCalc as its own.
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Sumbase.h"
#include "Sumvault.h"
#include "resource.h"

// IAdvCalc is not dual; the dispatch part only adds the table's slots 4 to 7, which no map entry hands out.
class ATL_NO_VTABLE CAdvCalc : public IDispatchImpl<IAdvCalc, &IID_IAdvCalc, &LIBID_SUMVAULTLib>,
                               public CComObjectRootEx<CComSingleThreadModel>,
                               public CComCoClass<CAdvCalc, &CLSID_AdvCalc> {
public:
    CAdvCalc() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_ADVCALC)
    // The inner object is created with our controlling IUnknown as its outer object; it may ask that
    // IUnknown for interfaces (and so count on us) before FinalConstruct returns.
    DECLARE_PROTECT_FINAL_CONSTRUCT()
    DECLARE_GET_CONTROLLING_UNKNOWN()

    BEGIN_COM_MAP(CAdvCalc)
    COM_INTERFACE_ENTRY(IAdvCalc)
    COM_INTERFACE_ENTRY(IUnknown)
    COM_INTERFACE_ENTRY_AUTOAGGREGATE(IID_IBasicCalc, m_pUnkBasicCalc.p, CLSID_BasicCalc)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // IAdvCalc
    STDMETHOD(Multiply)(int32_t x, int32_t y, int32_t* result);

    // The inner BasicCalc's own IUnknown.
    CComPtr<IUnknown> m_pUnkBasicCalc;
};
