/*
 * Converts log records between VARIANT arrays and the bytes kept in the log. Both encoders first
 * build an array of their own, held by Owned so that an early return frees it, and pass it to
 * encode. encodeRecord checks each copied element with checkValue, and decodeRecord applies the
 * same rules to what it reads, so nesting limits and permitted types agree in both directions.
 */
#include "complus/crm/record.h"

#include <cstring>

#include "Crm.h"
#include "com/wire.h"

namespace trellis::complus::crm {

namespace {

// The record's own elements are at depth 1, so elements down to depth 8 pass and one at depth 9 is
// refused.
constexpr int kMaxDepth = 8;

// The whole vt is compared, so a type carrying the VT_ARRAY or VT_BYREF bit matches no case and
// yields false.
bool plainScalar(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8: case VT_UI8:
        case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BOOL:
        case VT_ERROR: case VT_BSTR:
            return true;
        default:
            return false;
    }
}

HRESULT checkValue(const VARIANT& v, int depth);

// A null array passes as empty. Otherwise the array's own element type must equal the one its
// VARIANT declares, since the cast to VARIANT cells relies on it. Only VARIANT elements need a
// look at each cell.
HRESULT checkArray(SAFEARRAY* psa, VARTYPE declared, int depth) {
    if (!psa) return S_OK;
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(psa, &vt)) || vt != declared) return E_INVALIDARG;
    if (plainScalar(vt)) return S_OK;
    if (vt != VT_VARIANT) return E_INVALIDARG;
    size_t count = 1;
    // Cells of all dimensions lie in one block, so a 2 by 3 array is walked as 6 cells; a
    // dimension of 0 leaves none.
    for (USHORT d = 0; d < psa->cDims; ++d) count *= psa->rgsabound[d].cElements;
    if (count && !psa->pvData) return E_INVALIDARG;
    const auto* cells = static_cast<const VARIANT*>(psa->pvData);
    for (size_t i = 0; i < count; ++i)
        if (HRESULT hr = checkValue(cells[i], depth + 1); FAILED(hr)) return hr;
    return S_OK;
}

// What a record may hold: plain values and arrays of them, nothing that points outside the record.
HRESULT checkValue(const VARIANT& v, int depth) {
    if (depth > kMaxDepth) return E_INVALIDARG;
    if (v.vt == VT_EMPTY || v.vt == VT_NULL || plainScalar(v.vt)) return S_OK;
    // The mask strips the array flag, so VT_ARRAY | VT_BSTR is checked as an array of VT_BSTR.
    if ((v.vt & VT_ARRAY) && !(v.vt & VT_BYREF)) return checkArray(v.parray, v.vt & VT_TYPEMASK, depth);
    return E_INVALIDARG;
}

struct Owned {
    VARIANT v;
    Owned() { VariantInit(&v); }
    ~Owned() { VariantClear(&v); }
};

Result<std::vector<uint8_t>> encode(const VARIANT& record) {
    com::WireWriter writer;
    if (HRESULT hr = writer.variant(record); FAILED(hr)) return Error{hr};
    return writer.bytes();
}

}  // namespace

Result<std::vector<uint8_t>> encodeRecord(const VARIANT* record) {
    if (!record) return Error{E_POINTER};
    // Only one such reference is followed; a second one inside it fails the type test below with
    // E_INVALIDARG.
    if (record->vt == (VT_BYREF | VT_VARIANT)) {
        record = record->pvarVal;
        if (!record) return Error{E_POINTER};
    }
    SAFEARRAY* psa = nullptr;
    if (record->vt == (VT_ARRAY | VT_VARIANT)) {
        psa = record->parray;
    } else if (record->vt == (VT_BYREF | VT_ARRAY | VT_VARIANT)) {
        if (!record->pparray) return Error{E_POINTER};
        psa = *record->pparray;
    } else {
        return Error{E_INVALIDARG};
    }
    // The copy loop uses one bound and indexes the data as VARIANTs, so the dimension count and
    // element size must be settled first.
    if (!psa || psa->cDims != 1 || psa->cbElements != sizeof(VARIANT)) return Error{E_INVALIDARG};
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(psa, &vt)) || vt != VT_VARIANT) return Error{E_INVALIDARG};
    const SAFEARRAYBOUND bound = psa->rgsabound[0];
    if (bound.cElements && !psa->pvData) return Error{E_INVALIDARG};

    // A copy with every element's references followed, so that what is kept is the values themselves.
    Owned copy;
    copy.v.vt = VT_ARRAY | VT_VARIANT;
    // The lower bound is kept: an array indexed 1 to 3 is stored as 1 to 3.
    copy.v.parray = SafeArrayCreateVector(VT_VARIANT, bound.lLbound, bound.cElements);
    if (!copy.v.parray) return Error{E_OUTOFMEMORY};
    const auto* from = static_cast<const VARIANT*>(psa->pvData);
    auto* to = static_cast<VARIANT*>(copy.v.parray->pvData);
    for (ULONG i = 0; i < bound.cElements; ++i) {
        if (from[i].vt & VT_BYREF && !from[i].byref) return Error{E_INVALIDARG};
        if (FAILED(VariantCopyInd(&to[i], &from[i]))) return Error{E_INVALIDARG};
        // The check looks at the copy, where references are already resolved; on the source it
        // would refuse every VT_BYREF element.
        if (HRESULT hr = checkValue(to[i], 1); FAILED(hr)) return Error{hr};
    }
    return encode(copy.v);
}

Result<std::vector<uint8_t>> encodeBlobs(const tagBLOB* blobs, uint32_t count) {
    // Tested before the pointer, so a null pointer with count 0 gives E_INVALIDARG, not E_POINTER.
    if (count == 0) return Error{E_INVALIDARG};
    if (!blobs) return Error{E_POINTER};
    Owned record;
    record.v.vt = VT_ARRAY | VT_VARIANT;
    record.v.parray = SafeArrayCreateVector(VT_VARIANT, 0, count);
    if (!record.v.parray) return Error{E_OUTOFMEMORY};
    auto* cells = static_cast<VARIANT*>(record.v.parray->pvData);
    for (uint32_t i = 0; i < count; ++i) {
        const tagBLOB& blob = blobs[i];
        // An empty blob may have a null pointer and becomes an empty byte array.
        if (blob.cbSize && !blob.pBlobData) return Error{E_POINTER};
        SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, blob.cbSize);
        if (!bytes) return Error{E_OUTOFMEMORY};
        if (blob.cbSize) std::memcpy(bytes->pvData, blob.pBlobData, blob.cbSize);
        // From here the record owns the byte array; no return lies between its successful creation
        // and this point, so it cannot leak.
        cells[i].vt = VT_ARRAY | VT_UI1;
        cells[i].parray = bytes;
    }
    return encode(record.v);
}

HRESULT decodeRecord(const std::vector<uint8_t>& bytes, VARIANT* out) {
    // VariantInit frees nothing, so out must not own a value on entry. After a failure it is
    // VT_EMPTY.
    VariantInit(out);
    com::WireReader reader(bytes.data(), bytes.size());
    Owned decoded;
    if (HRESULT hr = reader.variant(&decoded.v); FAILED(hr)) return hr;
    if (!reader.atEnd() || decoded.v.vt != (VT_ARRAY | VT_VARIANT) || !decoded.v.parray ||
        decoded.v.parray->cDims != 1 || FAILED(checkArray(decoded.v.parray, VT_VARIANT, 0)))
        return RPC_E_INVALID_DATA;
    *out = decoded.v;
    // Both VARIANTs now refer to the same array. Marking this one empty hands ownership to the
    // caller; otherwise the destructor would free what out points to.
    decoded.v.vt = VT_EMPTY;
    return S_OK;
}

}  // namespace trellis::complus::crm
