// SecurityA: reports the chain of callers of the call it serves, or the chain that its own SecurityB
// (made when the object is) sees when SecurityA calls it.
#pragma once

#include "Bastion.h"
#include "Rampell.h"
#include "forms/component.h"

class SecurityA : public trellis::forms::BasicClass<SecurityA, _SecurityA> {
public:
    HRESULT WhoCalledMe(BSTR* result) override;
    HRESULT CallComponentB(BSTR* result) override;

protected:
    void Class_Initialize() override;

private:
    trellis::ComPtr<_SecurityB> b_;
};
