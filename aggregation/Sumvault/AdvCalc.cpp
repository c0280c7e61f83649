// CAdvCalc: the inner object's life and Multiply.
#include "AdvCalc.h"

// Creates the inner BasicCalc at once; its failure (Sumbase not registered) fails the creation of AdvCalc.
HRESULT CAdvCalc::FinalConstruct() {
    return CoCreateInstance(CLSID_BasicCalc, GetControllingUnknown(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(&m_pUnkBasicCalc));
}

// The last reference to the aggregate is gone: the inner object goes with it.
void CAdvCalc::FinalRelease() { m_pUnkBasicCalc.Release(); }

// 32-bit two's-complement arithmetic, computed unsigned: a product outside the range wraps around.
STDMETHODIMP CAdvCalc::Multiply(int32_t x, int32_t y, int32_t* result) {
    if (!result) return E_POINTER;
    *result = static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(y));
    return S_OK;
}
