// CTradeTicker's operations: none has behaviour of its own.
#include "TradeTicker.h"

STDMETHODIMP CTradeTicker::InterfaceSupportsErrorInfo(REFIID riid) {
    // S_OK says that the object supports error information for the interface asked about, so an
    // event interface added to the class needs an entry here; other identifiers get S_FALSE.
    static const IID* arr[] = {&IID_ITradeTicker, &IID_ITradeMatch};
    for (const IID* iid : arr) {
        if (InlineIsEqualGUID(*iid, riid)) return S_OK;
    }
    return S_FALSE;
}

STDMETHODIMP CTradeTicker::BondPriceChanged(BSTR, double) { return S_OK; }
STDMETHODIMP CTradeTicker::StockPriceChanged(BSTR, double) { return S_OK; }
STDMETHODIMP CTradeTicker::SellerFound(BSTR, BSTR, double) { return S_OK; }
STDMETHODIMP CTradeTicker::BuyerFound(BSTR, BSTR, double) { return S_OK; }
