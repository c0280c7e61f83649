// CppSubScribe: the subscriber of TradeTicker. Each event shows its arguments in a message box (OK only,
// no icon, the component's title) and returns when the user has closed it.
#pragma once

#include "Listenvo.h"
#include "forms/app.h"
#include "forms/component.h"

// The events of two interfaces arrive here, and each public method is only an entry point: it runs
// the private handler of the same event inside procedure, with the IID of the interface that
// declares the event. A new event needs both parts and the matching IID.
class CppSubScribe : public trellis::forms::BasicClass<CppSubScribe, _CppSubScribe, ITradeMatch, ITradeTicker> {
public:
    HRESULT SellerFound(BSTR security, BSTR TraderID, double AskPrice) override {
        // The BSTR conversions stand inside the lambda, so they too run under procedure.
        return procedure(IID_ITradeMatch, [&] { ITradeMatch_SellerFound(text(security), text(TraderID), AskPrice); });
    }
    HRESULT BuyerFound(BSTR security, BSTR TraderID, double BidPrice) override {
        return procedure(IID_ITradeMatch, [&] { ITradeMatch_BuyerFound(text(security), text(TraderID), BidPrice); });
    }
    HRESULT BondPriceChanged(BSTR cusip, double price) override {
        return procedure(IID_ITradeTicker, [&] { ITradeTicker_BondPriceChanged(text(cusip), price); });
    }
    HRESULT StockPriceChanged(BSTR Symbol, double price) override {
        return procedure(IID_ITradeTicker, [&] { ITradeTicker_StockPriceChanged(text(Symbol), price); });
    }

private:
    // COM treats a null BSTR as an empty string, so null gives an empty String. The length comes
    // from SysStringLen, which keeps embedded null characters.
    static trellis::forms::String text(BSTR b) {
        return b ? trellis::forms::String(std::u16string(b, SysStringLen(b))) : trellis::forms::String();
    }
    void ITradeMatch_SellerFound(const trellis::forms::String& security, const trellis::forms::String& TraderID,
                                 double AskPrice);
    void ITradeMatch_BuyerFound(const trellis::forms::String& security, const trellis::forms::String& TraderID,
                                double BidPrice);
    void ITradeTicker_BondPriceChanged(const trellis::forms::String& cusip, double price);
    void ITradeTicker_StockPriceChanged(const trellis::forms::String& Symbol, double price);
};
