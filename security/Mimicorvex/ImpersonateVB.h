// ImpersonateVB: tries to open a file under the identity the component runs under, then again after
// impersonating its caller, and reports both attempts.
#pragma once

#include "Mimicoral.h"
#include "forms/component.h"

class ImpersonateVB : public trellis::forms::BasicClass<ImpersonateVB, _ImpersonateVB> {
public:
    HRESULT Impersonate(BSTR* protectedfilename, BSTR* result) override;

private:
    trellis::forms::String ImpersonateVB_Impersonate(const trellis::forms::String& protectedfilename);
    bool TryOpenFile(const trellis::forms::String& path);
};
