// CTradeTicker: the event class of Heraldine. Its methods only define the calls publishers make: each
// returns S_OK at once (installed as an event class, the event system answers for the class instead).
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Heraldine.h"
#include "resource.h"

class ATL_NO_VTABLE CTradeTicker : public IDispatchImpl<ITradeTicker, &IID_ITradeTicker, &LIBID_HERALDINELib>,
                                   public IDispatchImpl<ITradeMatch, &IID_ITradeMatch, &LIBID_HERALDINELib>,
                                   public ISupportErrorInfo,
                                   public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CTradeTicker, &CLSID_TradeTicker> {
public:
    CTradeTicker() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_TRADETICKER)

    BEGIN_COM_MAP(CTradeTicker)
    COM_INTERFACE_ENTRY2(IDispatch, ITradeTicker)
    COM_INTERFACE_ENTRY(ITradeTicker)
    COM_INTERFACE_ENTRY(ITradeMatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid);

    // ITradeTicker
    STDMETHOD(BondPriceChanged)(BSTR cusip, double price);
    STDMETHOD(StockPriceChanged)(BSTR Symbol, double price);

    // ITradeMatch
    STDMETHOD(SellerFound)(BSTR security, BSTR TraderID, double AskPrice);
    STDMETHOD(BuyerFound)(BSTR security, BSTR TraderID, double BidPrice);
};
