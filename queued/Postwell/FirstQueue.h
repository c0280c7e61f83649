// FirstQueue: the simple queued class. Its one operation shows the number it is given and returns when the
// box is closed.
#pragma once

#include "Postwell.h"
#include "forms/component.h"

class FirstQueue : public trellis::forms::BasicClass<FirstQueue, _FirstQueue> {
public:
    HRESULT DisplayNumber(int16_t Number) override {
        return procedure(IID__FirstQueue, [&] { DisplayNumber_(Number); });
    }

private:
    void DisplayNumber_(int16_t Number);
};
