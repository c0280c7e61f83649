// CBasicCalc's operations.
#include "BasicCalc.h"

// 32-bit two's-complement arithmetic: a result outside the range wraps around (computed unsigned, since
// signed overflow is undefined in C++).
STDMETHODIMP CBasicCalc::Add(int32_t x, int32_t y, int32_t* result) {
    if (!result) return E_POINTER;
    *result = static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
    return S_OK;
}

STDMETHODIMP CBasicCalc::Subtract(int32_t x, int32_t y, int32_t* result) {
    if (!result) return E_POINTER;
    *result = static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
    return S_OK;
}
