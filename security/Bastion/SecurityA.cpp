/*
 * Returns caller-chain text as a BSTR, either for the call being served or, through b_, as
 * SecurityB sees it; Class_Initialize has to set b_ before CallComponentB uses it.
 */
#include "SecurityA.h"

#include "caller_chain.h"
#include "forms/objects.h"

using namespace trellis::forms;

void SecurityA::Class_Initialize() { b_ = New<_SecurityB>(CLSID_SecurityB); }

HRESULT SecurityA::WhoCalledMe(BSTR* result) {
    return procedure(IID__SecurityA, result, [] { return security_topic::WhoCalledMeText().toBstr(); });
}

HRESULT SecurityA::CallComponentB(BSTR* result) {
    return procedure(IID__SecurityA, result, [this] {
        BSTR text = nullptr;
        // Raises SecurityB's failure here, so text is returned only after a successful call.
        check(b_->WhoCalledMe(&text), b_.get(), IID__SecurityB);
        return text;
    });
}
