/*
 * Turns each of the four events into one line of text and shows it in a message box. The methods
 * keep no state between calls, so the events may come in any order, and each text starts with the
 * event's name so that the boxes can be told apart.
 */
#include "CppSubScribe.h"

using namespace trellis::forms;

void CppSubScribe::ITradeMatch_SellerFound(const String& security, const String& TraderID, double AskPrice) {
    MsgBox(String("C++ Subscription: SellerFound. Security: ") + security + ", TraderID: " + TraderID +
           ", AskPrice: " + Variant(AskPrice).toString());
}

void CppSubScribe::ITradeMatch_BuyerFound(const String& security, const String& TraderID, double BidPrice) {
    MsgBox(String("C++ Subscription: BuyerFound. Security: ") + security + ", TraderID: " + TraderID +
           ", BidPrice: " + Variant(BidPrice).toString());
}

void CppSubScribe::ITradeTicker_BondPriceChanged(const String& cusip, double price) {
    MsgBox(String("C++ Subscription: BondPriceChanged. cusip: ") + cusip + ", price: " + Variant(price).toString());
}

void CppSubScribe::ITradeTicker_StockPriceChanged(const String& Symbol, double price) {
    MsgBox(String("C++ Subscription: StockPriceChanged. Symbol: ") + Symbol + ", price: " + Variant(price).toString());
}
