// CallBackObj: the queued callback object. Its one operation shows the message it receives and returns
// when the box is closed.
#pragma once

#include "callback.h"
#include "forms/component.h"
#include "forms/variant.h"

class CallBackObj : public trellis::forms::BasicClass<CallBackObj, _CallBackObj> {
public:
    HRESULT CallBackMethod(VARIANT Message) override {
        return procedure(IID__CallBackObj, [&] { CallBackMethod_(trellis::forms::Variant::fromVARIANT(Message)); });
    }

private:
    void CallBackMethod_(const trellis::forms::Variant& Message);
};
