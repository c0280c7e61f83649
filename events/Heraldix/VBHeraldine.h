// VBHeraldine: the automation event class. Its methods only define the calls publishers make: each
// returns at once (installed as an event class, the event system answers for the class instead).
#pragma once

#include "Heraldix.h"
#include "forms/component.h"

class VBHeraldine : public trellis::forms::BasicClass<VBHeraldine, _VBHeraldine> {
public:
    HRESULT StockPriceChanged(BSTR, double) override {
        return procedure(IID__VBHeraldine, [] {});
    }
    HRESULT BondPriceChanged(BSTR, double) override {
        return procedure(IID__VBHeraldine, [] {});
    }
};
