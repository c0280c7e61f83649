/*
 * Hands the text of WhoCalledMeText to the caller as a BSTR.
 */
#include "SecurityB.h"

#include "caller_chain.h"

HRESULT SecurityB::WhoCalledMe(BSTR* result) {
    return procedure(IID__SecurityB, result, [] { return security_topic::WhoCalledMeText().toBstr(); });
}
