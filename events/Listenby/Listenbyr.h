// Listenbyr: the subscriber of VBHeraldine. Each event shows its arguments in a message box (OK only, no
// icon, the component's title) and returns when the user has closed it.
#pragma once

#include "Listenby.h"
#include "forms/app.h"
#include "forms/component.h"

class Listenbyr : public trellis::forms::BasicClass<Listenbyr, _Listenbyr, _VBHeraldine> {
public:
    HRESULT StockPriceChanged(BSTR Symbol, double Price) override {
        return procedure(IID__VBHeraldine, [&] { VBHeraldine_StockPriceChanged(text(Symbol), Price); });
    }
    HRESULT BondPriceChanged(BSTR cusip, double Price) override {
        return procedure(IID__VBHeraldine, [&] { VBHeraldine_BondPriceChanged(text(cusip), Price); });
    }

private:
    static trellis::forms::String text(BSTR b) {
        return b ? trellis::forms::String(std::u16string(b, SysStringLen(b))) : trellis::forms::String();
    }
    void VBHeraldine_StockPriceChanged(const trellis::forms::String& Symbol, double Price);
    void VBHeraldine_BondPriceChanged(const trellis::forms::String& cusip, double Price);
};
