// Tarryholde: the queued receiver. Each operation takes one accumulator (a restored copy when the call was
// queued) and shows its average and its sum in two message boxes.
#pragma once

#include "Tarryhold.h"
#include "forms/component.h"

class Tarryholde : public trellis::forms::BasicClass<Tarryholde, _Tarryholde> {
public:
    HRESULT GetInfoVB(_VBPersistantClass* p) override {
        return procedure(IID__Tarryholde, [&] { GetInfoVB_(p); });
    }
    HRESULT GetInfoCplus(INumberClass* p) override {
        return procedure(IID__Tarryholde, [&] { GetInfoCplus_(p); });
    }

private:
    void GetInfoVB_(_VBPersistantClass* p);
    void GetInfoCplus_(INumberClass* p);
};
