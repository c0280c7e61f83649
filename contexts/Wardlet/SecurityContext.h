// SecurityContext: lists the items of the security call context of the call it serves, and accepts or
// refuses a trade by the caller's roles and the trade's price.
#pragma once

#include "Wardlet.h"
#include "forms/component.h"
#include "forms/objects.h"

class SecurityContext : public trellis::forms::BasicClass<SecurityContext, _SecurityContext> {
public:
    HRESULT securityinfo() override;
    HRESULT EnterTrade(BSTR* cusip, int16_t* qty, double* price) override;

private:
    void EnterTradeBody(double price);

    trellis::forms::String strInfo_;  // the report, rebuilt by every securityinfo
    int32_t counter_ = 0;             // the item counter, from 0 at every securityinfo
};
