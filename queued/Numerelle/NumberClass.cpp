// CNumberClass's operations.
#include "NumberClass.h"

STDMETHODIMP CNumberClass::InterfaceSupportsErrorInfo(REFIID riid) {
    static const IID* arr[] = {&IID_INumberClass};
    for (const IID* iid : arr) {
        if (InlineIsEqualGUID(*iid, riid)) return S_OK;
    }
    return S_FALSE;
}

STDMETHODIMP CNumberClass::AddNumber(double Num) {
    // A loaded stream may carry any count: only a count that names a free slot takes a number.
    if (m_Count < 0 || m_Count >= kCapacity) return E_OUTOFMEMORY;
    m_Numbers[m_Count] = static_cast<float>(Num);
    m_Count++;
    // The running sum is kept in single precision between calls.
    m_Sum = static_cast<float>(static_cast<double>(m_Sum) + Num);
    return S_OK;
}

STDMETHODIMP CNumberClass::Average(double* Average) {
    // 0 / 0 is a quiet not-a-number for an empty object; no trap is raised.
    *Average = static_cast<double>(m_Sum) / static_cast<double>(m_Count);
    return S_OK;
}

STDMETHODIMP CNumberClass::Sum(double* Sum) {
    *Sum = static_cast<double>(m_Sum);
    return S_OK;
}

STDMETHODIMP CNumberClass::GetClassID(CLSID* pClassID) {
    *pClassID = CLSID_NumberClass;
    return S_OK;
}

// The object keeps no dirty state: a caller that asks always saves.
STDMETHODIMP CNumberClass::IsDirty() { return S_OK; }

// Each field is read straight into place, 4 bytes per request; only the byte count the stream reports
// decides.
STDMETHODIMP CNumberClass::Load(IStream* pStm) {
    ULONG read = 0;
    for (float& slot : m_Numbers) {
        read = 0;
        pStm->Read(&slot, 4, &read);
        if (read < 4) return E_FAIL;
    }
    read = 0;
    pStm->Read(&m_Count, 4, &read);
    if (read < 4) return E_FAIL;
    read = 0;
    pStm->Read(&m_Sum, 4, &read);
    if (read < 4) return E_FAIL;
    return S_OK;
}

STDMETHODIMP CNumberClass::Save(IStream* pStm, BOOL /*fClearDirty*/) {
    ULONG written = 0;
    for (const float& slot : m_Numbers) {
        written = 0;
        pStm->Write(&slot, 4, &written);
        if (written < 4) return STG_E_CANTSAVE;
    }
    written = 0;
    pStm->Write(&m_Count, 4, &written);
    if (written < 4) return STG_E_CANTSAVE;
    written = 0;
    pStm->Write(&m_Sum, 4, &written);
    if (written < 4) return STG_E_CANTSAVE;
    return S_OK;
}

STDMETHODIMP CNumberClass::GetSizeMax(ULARGE_INTEGER* pcbSize) {
    pcbSize->QuadPart = kStreamSize;
    return S_OK;
}
