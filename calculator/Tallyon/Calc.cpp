// CCalc's operations.
#include "Calc.h"

STDMETHODIMP CCalc::InterfaceSupportsErrorInfo(REFIID riid) {
    static const IID* arr[] = {&IID_ICalc, &IID_IFinancial};
    for (const IID* iid : arr) {
        if (InlineIsEqualGUID(*iid, riid)) return S_OK;
    }
    return S_FALSE;
}

// 32-bit two's-complement arithmetic: a result outside int's range wraps around (computed unsigned,
// since signed overflow is undefined in C++).
STDMETHODIMP CCalc::Add(int32_t x, int32_t y, int32_t* r) {
    *r = static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
    return S_OK;
}

STDMETHODIMP CCalc::Subtract(int32_t x, int32_t y, int32_t* r) {
    *r = static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
    return S_OK;
}

STDMETHODIMP CCalc::MortgagePayment(float /*amount*/, float /*percent*/, int32_t /*period*/, float* payment) {
    *payment = 500.0f;
    return S_OK;
}

STDMETHODIMP CCalc::GetPrimeRate(float* rate) {
    *rate = 600.0f;
    return S_OK;
}
