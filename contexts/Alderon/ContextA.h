// ContextA: keeps its own VBGUID and its own ContextB, made when the object is, and shows the two context
// identifiers that they report one above the other.
#pragma once

#include "Alderon.h"
#include "Ambitag.h"
#include "Birchon.h"
#include "forms/component.h"
#include "forms/objects.h"

class ContextA : public trellis::forms::BasicClass<ContextA, _ContextA> {
public:
    HRESULT ContextDemo() override;

protected:
    void Class_Initialize() override;

private:
    trellis::ComPtr<IVBGUID> guid_;
    trellis::ComPtr<_ContextB> other_;
};
