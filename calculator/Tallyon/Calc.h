// CCalc: the calculator class of Tallyon, on the server class library.
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Tallyon.h"
#include "resource.h"

// ICalc and IFinancial each bring their own IDispatch base, so a plain cast to IDispatch would be
// ambiguous; the map's COM_INTERFACE_ENTRY2 settles it by answering IDispatch through ICalc.
// Late-bound callers therefore reach Add and Subtract by default, not the IFinancial operations.
class ATL_NO_VTABLE CCalc : public IDispatchImpl<ICalc, &IID_ICalc, &LIBID_TALLYONLib>,
                            public IDispatchImpl<IFinancial, &IID_IFinancial, &LIBID_TALLYONLib>,
                            public ISupportErrorInfo,
                            public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CCalc, &CLSID_Calc> {
public:
    // ATL_NO_VTABLE leaves the vtable pointers unset while this runs, so no virtual method may be
    // called from here.
    CCalc() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_CALC)

    BEGIN_COM_MAP(CCalc)
    COM_INTERFACE_ENTRY2(IDispatch, ICalc)
    COM_INTERFACE_ENTRY(ICalc)
    COM_INTERFACE_ENTRY(IFinancial)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid);

    // ICalc
    STDMETHOD(Add)(int32_t x, int32_t y, int32_t* r);
    STDMETHOD(Subtract)(int32_t x, int32_t y, int32_t* r);

    // IFinancial
    STDMETHOD(MortgagePayment)(float amount, float percent, int32_t period, float* payment);
    STDMETHOD(GetPrimeRate)(float* rate);
};
