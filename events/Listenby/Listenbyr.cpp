/*
 * Joins each event's arguments into one text and shows it in a message box; the price becomes text
 * through Variant, and no state is kept.
 */
#include "Listenbyr.h"

using namespace trellis::forms;

void Listenbyr::VBHeraldine_StockPriceChanged(const String& Symbol, double Price) {
    MsgBox(String("VBHeraldine: StockPriceChanged method fired.  Symbol: ") + Symbol + ", Price: " +
           Variant(Price).toString());
}

void Listenbyr::VBHeraldine_BondPriceChanged(const String& cusip, double Price) {
    MsgBox(String("VBHeraldine: BondPriceChanged method fired.  cusip: ") + cusip + ", Price: " +
           Variant(Price).toString());
}
