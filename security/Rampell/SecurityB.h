// SecurityB: reports the chain of callers of the call it serves.
#pragma once

#include "Rampell.h"
#include "forms/component.h"

class SecurityB : public trellis::forms::BasicClass<SecurityB, _SecurityB> {
public:
    HRESULT WhoCalledMe(BSTR* result) override;
};
