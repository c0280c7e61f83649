// ContextB: keeps a VBGUID of its own, made when the object is, and hands on its answer: the identifier
// of the context that this object runs in.
#pragma once

#include "Ambitag.h"
#include "Birchon.h"
#include "forms/component.h"
#include "forms/objects.h"

class ContextB : public trellis::forms::BasicClass<ContextB, _ContextB> {
public:
    HRESULT GetContextGuid(BSTR* result) override;

protected:
    void Class_Initialize() override;

private:
    trellis::ComPtr<IVBGUID> guid_;
};
