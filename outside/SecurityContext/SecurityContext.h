// SecurityContext: lists the items of the security call context of the call it serves, and accepts or
// refuses a trade by the caller's roles and the trade's price.
#pragma once

#include "VBSecurityContext.h"
#include "forms/component.h"

class SecurityContext : public trellis::forms::BasicClass<SecurityContext, _SecurityContext> {
public:
    HRESULT securityinfo() override;
    HRESULT EnterTrade(BSTR* cusip, int32_t* qty, double* price) override;

private:
    void EnterTrade(double price);

    trellis::forms::String text_;  // the report, rebuilt by every securityinfo
    int32_t count_ = 0;
};
