// SAFEARRAY: a descriptor (with a 16-byte hidden prefix holding the element VARTYPE just before it) and
// one block of element data. As on the original platform, rgsabound is stored last dimension first and
// the first dimension varies fastest in memory; rgIndices[0] is the index of the first dimension.
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/oleauto.h"
#include "base/vartype_size.h"

namespace {

// A multiple of 16 keeps the descriptor as well aligned as the block from calloc. Callers hold a
// pointer past the prefix, so the block must be freed through prefixOf.
constexpr size_t kPrefix = 16;
constexpr ULONG kMaxLocks = 0xFFFF;
// Flags that say what a cell holds. SafeArrayCopyData compares these alone, so two arrays may
// differ in allocation flags or in having a stored VARTYPE.
constexpr USHORT kTypeFeatures = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT | FADF_RECORD | FADF_HAVEIID;

ULONG elementSize(VARTYPE vt) { return ULONG(trellis::arrayElementSize(vt)); }

USHORT typeFeatures(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR:
        return FADF_BSTR;
    case VT_UNKNOWN:
        return FADF_UNKNOWN;
    case VT_DISPATCH:
        return FADF_DISPATCH;
    case VT_VARIANT:
        return FADF_VARIANT;
    default:
        return 0;
    }
}

char* prefixOf(SAFEARRAY* psa) { return reinterpret_cast<char*>(psa) - kPrefix; }

// Fills the last four bytes of the prefix, offsets 12 to 15 of the block. The value counts only
// while FADF_HAVEVARTYPE is set.
void storeVartype(SAFEARRAY* psa, VARTYPE vt) {
    DWORD v = vt;
    std::memcpy(reinterpret_cast<char*>(psa) - sizeof(DWORD), &v, sizeof v);
}

VARTYPE storedVartype(SAFEARRAY* psa) {
    DWORD v;
    std::memcpy(&v, reinterpret_cast<char*>(psa) - sizeof(DWORD), sizeof v);
    return VARTYPE(v);
}

// SAFEARRAY already includes one bound, so 3 dimensions add two more. cDims must be at least 1, or
// the unsigned subtraction wraps.
size_t descriptorSize(UINT cDims) { return sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND); }

SAFEARRAY* newDescriptor(UINT cDims) {
    if (cDims == 0 || cDims > 0xFFFF) return nullptr;
    void* block = std::calloc(1, kPrefix + descriptorSize(cDims));
    if (!block) return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(static_cast<char*>(block) + kPrefix);
    psa->cDims = USHORT(cDims);
    return psa;
}

// Number of elements, or false on overflow.
bool elementCount(const SAFEARRAY* psa, size_t* count) {
    size_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        size_t c = psa->rgsabound[i].cElements;
        // Tests before multiplying. A dimension of 0 elements skips the test, which would divide
        // by zero, and makes the product 0.
        if (c != 0 && n > SIZE_MAX / c) return false;
        n *= c;
    }
    *count = n;
    return true;
}

// Reports an overflow as 0 elements, because the checked overload leaves n alone when it fails.
size_t elementCount(const SAFEARRAY* psa) {
    size_t n = 0;
    elementCount(psa, &n);
    return n;
}

// Releases what elements [from, to) own, leaving them zero.
void clearElements(SAFEARRAY* psa, size_t from, size_t to) {
    if (!psa->pvData) return;
    char* base = static_cast<char*>(psa->pvData);
    for (size_t i = from; i < to; ++i) {
        void* cell = base + i * psa->cbElements;
        if (psa->fFeatures & FADF_BSTR) {
            SysFreeString(*static_cast<BSTR*>(cell));
        } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            if (auto* p = *static_cast<IUnknown**>(cell)) p->Release();
        } else if (psa->fFeatures & FADF_VARIANT) {
            VariantClear(static_cast<VARIANT*>(cell));
        }
    }
    // Leaves null pointers and VT_EMPTY variants, so clearing the same range again finds nothing
    // to release.
    std::memset(base + from * psa->cbElements, 0, (to - from) * psa->cbElements);
}

// Copies one element from src into the (zero or uninitialised) cell dst, with ownership.
HRESULT copyElement(USHORT features, ULONG size, void* dst, const void* src) {
    // dst is overwritten without releasing what it holds, so an occupied cell has to go through
    // clearElements first.
    if (features & FADF_BSTR) {
        BSTR s = *static_cast<const BSTR*>(src);
        BSTR copy = nullptr;
        if (s && !(copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s))))
            return E_OUTOFMEMORY;
        *static_cast<BSTR*>(dst) = copy;
    } else if (features & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* p = *static_cast<IUnknown* const*>(src);
        if (p) p->AddRef();
        *static_cast<IUnknown**>(dst) = p;
    } else if (features & FADF_VARIANT) {
        auto* d = static_cast<VARIANT*>(dst);
        // VariantCopy releases what its destination holds, so uninitialised memory must be made
        // empty before it.
        VariantInit(d);
        return VariantCopy(d, static_cast<const VARIANT*>(src));
    } else {
        std::memcpy(dst, src, size);
    }
    return S_OK;
}

// Offset (in elements) of the cell at rgIndices, or DISP_E_BADINDEX.
HRESULT cellIndex(SAFEARRAY* psa, const LONG* rgIndices, size_t* index) {
    // stride is the distance in cells between neighbours of the current dimension. With a first
    // dimension of 2 elements from 0 and a second of 3 from 1, rgIndices {1, 3} gives 1 * 1, then
    // 2 * 2 with stride 2: cell 5, the last of 6.
    size_t cell = 0, stride = 1;
    for (USHORT dim = 0; dim < psa->cDims; ++dim) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - dim];
        // Uses 64 bits because an index minus a negative lower bound can exceed a LONG.
        int64_t i = int64_t(rgIndices[dim]) - int64_t(b.lLbound);
        if (i < 0 || i >= int64_t(b.cElements)) return DISP_E_BADINDEX;
        cell += size_t(i) * stride;
        stride *= b.cElements;
    }
    *index = cell;
    return S_OK;
}

}  // namespace

extern "C" {

// Leaves cbElements and fFeatures zero; cbElements has to be set before SafeArrayAllocData, which
// rejects a zero element size.
HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
    if (!(*ppsaOut = newDescriptor(cDims))) return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
    ULONG size = elementSize(vt);
    // Size 0 stands for a type that cannot be an element. On this return *ppsaOut has not been
    // touched.
    if (!size) return DISP_E_BADVARTYPE;
    HRESULT hr = SafeArrayAllocDescriptor(cDims, ppsaOut);
    if (FAILED(hr)) return hr;
    (*ppsaOut)->cbElements = size;
    (*ppsaOut)->fFeatures = USHORT(typeFeatures(vt) | FADF_HAVEVARTYPE);
    storeVartype(*ppsaOut, vt);
    return S_OK;
}

HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
    if (!psa || psa->cbElements == 0) return E_INVALIDARG;
    size_t n;
    if (!elementCount(psa, &n) || (n && n > SIZE_MAX / psa->cbElements)) return E_OUTOFMEMORY;
    // Asks for at least one cell, since calloc of 0 elements may return null and an empty array
    // would look like lack of memory. Zeroed cells read as null pointers or VT_EMPTY, so they can
    // be cleared at once.
    void* data = std::calloc(n ? n : 1, psa->cbElements);
    if (!data) return E_OUTOFMEMORY;
    // The old block goes only once the new one exists, so a failed allocation leaves the array as
    // it was.
    std::free(psa->pvData);
    psa->pvData = data;
    return S_OK;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (!rgsabound || cDims == 0) return nullptr;
    SAFEARRAY* psa = nullptr;
    if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa))) return nullptr;
    for (UINT i = 0; i < cDims; ++i) psa->rgsabound[i] = rgsabound[cDims - 1 - i];
    if (FAILED(SafeArrayAllocData(psa))) {
        SafeArrayDestroyDescriptor(psa);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    clearElements(psa, 0, elementCount(psa));
    // The cells have been released whatever the allocation flags. Data marked AUTO, STATIC or
    // EMBEDDED was not allocated on its own here, so it stays attached with zeroed cells.
    if (!(psa->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED))) {
        std::free(psa->pvData);
        psa->pvData = nullptr;
    }
    return S_OK;
}

HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    std::free(prefixOf(psa));
    return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    // Null counts as success here, while SafeArrayDestroyData and SafeArrayDestroyDescriptor
    // reject it.
    if (!psa) return S_OK;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    HRESULT hr = SafeArrayDestroyData(psa);
    if (FAILED(hr)) return hr;
    return SafeArrayDestroyDescriptor(psa);
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    // The stored type comes first because a VT_I4 array, for one, has no type flag to go by. The
    // flags serve descriptors made without a VARTYPE.
    if (psa->fFeatures & FADF_HAVEVARTYPE) {
        *pvt = storedVartype(psa);
    } else if (psa->fFeatures & FADF_BSTR) {
        *pvt = VT_BSTR;
    } else if (psa->fFeatures & FADF_UNKNOWN) {
        *pvt = VT_UNKNOWN;
    } else if (psa->fFeatures & FADF_DISPATCH) {
        *pvt = VT_DISPATCH;
    } else if (psa->fFeatures & FADF_VARIANT) {
        *pvt = VT_VARIANT;
    } else if (psa->fFeatures & FADF_RECORD) {
        *pvt = VT_RECORD;
    } else {
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    // nDim counts from 1: in a two-dimensional array nDim 1 reads rgsabound[1] and nDim 2 reads
    // rgsabound[0].
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    // 3 elements from 1 give the upper bound 3. An empty dimension gets one less than its lower
    // bound: 0 elements from 1 give 0.
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = LONG(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks >= kMaxLocks) return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    // The lock stays held after a successful return, so SafeArrayUnaccessData must follow; until
    // then destroying and resizing are refused.
    HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// Gives the address of the cell itself and takes no lock, so the pointer lasts only until the data
// is resized or destroyed. Hold a lock while keeping it.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
    if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
    size_t index;
    HRESULT hr = cellIndex(psa, rgIndices, &index);
    if (FAILED(hr)) return hr;
    *ppvData = static_cast<char*>(psa->pvData) + index * psa->cbElements;
    return S_OK;
}

// The caller owns what arrives in pv: a BSTR to free, a reference to release or a VARIANT to
// clear. Earlier content of pv is overwritten without release.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices || !pv) return E_INVALIDARG;
    size_t index;
    HRESULT hr = cellIndex(psa, rgIndices, &index);
    if (FAILED(hr)) return hr;
    if (!psa->pvData) return E_UNEXPECTED;
    SafeArrayLock(psa);
    hr = copyElement(psa->fFeatures, psa->cbElements, pv, static_cast<char*>(psa->pvData) + index * psa->cbElements);
    SafeArrayUnlock(psa);
    return hr;
}

// pv points at the value, except for BSTR, IUnknown and IDispatch arrays, where pv is the value itself.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices) return E_INVALIDARG;
    size_t index;
    HRESULT hr = cellIndex(psa, rgIndices, &index);
    if (FAILED(hr)) return hr;
    if (!psa->pvData) return E_UNEXPECTED;
    void* cell = static_cast<char*>(psa->pvData) + index * psa->cbElements;
    SafeArrayLock(psa);
    if (psa->fFeatures & FADF_BSTR) {
        BSTR s = static_cast<BSTR>(pv);
        BSTR copy = nullptr;
        // The copy is made before the old string is freed, so running out of memory leaves the
        // cell unchanged, and a cell's own string can be put back into it.
        if (s && !(copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s)))) {
            hr = E_OUTOFMEMORY;
        } else {
            SysFreeString(*static_cast<BSTR*>(cell));
            *static_cast<BSTR*>(cell) = copy;
        }
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        auto* p = static_cast<IUnknown*>(pv);
        // AddRef comes before Release: if p is already in the cell and that is its last reference,
        // the other order would destroy it.
        if (p) p->AddRef();
        IUnknown* old = *static_cast<IUnknown**>(cell);
        *static_cast<IUnknown**>(cell) = p;
        if (old) old->Release();
    } else if (!pv) {
        hr = E_INVALIDARG;
    } else if (psa->fFeatures & FADF_VARIANT) {
        hr = VariantCopy(static_cast<VARIANT*>(cell), static_cast<const VARIANT*>(pv));
    } else {
        std::memcpy(cell, pv, psa->cbElements);
    }
    SafeArrayUnlock(psa);
    return hr;
}

HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) {
    if (!psaSource || !psaTarget) return E_INVALIDARG;
    if (psaSource->cDims != psaTarget->cDims || psaSource->cbElements != psaTarget->cbElements ||
        (psaSource->fFeatures & kTypeFeatures) != (psaTarget->fFeatures & kTypeFeatures))
        return E_INVALIDARG;
    // Only the element counts must match; lower bounds may differ, since cells are copied by
    // position.
    for (USHORT i = 0; i < psaSource->cDims; ++i)
        if (psaSource->rgsabound[i].cElements != psaTarget->rgsabound[i].cElements) return E_INVALIDARG;
    if (psaTarget->cLocks) return DISP_E_ARRAYISLOCKED;
    size_t n = elementCount(psaSource);
    if (n && (!psaSource->pvData || !psaTarget->pvData)) return E_INVALIDARG;
    // copyElement does not release what it overwrites, so the target is emptied first. Its old
    // content is gone even if copying then fails.
    clearElements(psaTarget, 0, n);
    auto* src = static_cast<const char*>(psaSource->pvData);
    auto* dst = static_cast<char*>(psaTarget->pvData);
    for (size_t i = 0; i < n; ++i) {
        HRESULT hr = copyElement(psaSource->fFeatures, psaSource->cbElements, dst + i * psaSource->cbElements,
                                 src + i * psaSource->cbElements);
        if (FAILED(hr)) {
            clearElements(psaTarget, 0, i);
            return hr;
        }
    }
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa) return S_OK;
    SAFEARRAY* copy = newDescriptor(psa->cDims);
    if (!copy) return E_OUTOFMEMORY;
    // Carries the hidden prefix over whole, so FADF_HAVEVARTYPE among the copied flags stays true.
    // cLocks is not copied: the new array starts unlocked.
    std::memcpy(prefixOf(copy), prefixOf(psa), kPrefix);
    // The copy's data comes from calloc, so the flags that would keep SafeArrayDestroyData from
    // freeing it are removed.
    copy->fFeatures = USHORT(psa->fFeatures & ~(FADF_AUTO | FADF_STATIC | FADF_EMBEDDED));
    copy->cbElements = psa->cbElements;
    std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
    if (psa->pvData) {
        HRESULT hr = SafeArrayAllocData(copy);
        if (SUCCEEDED(hr)) hr = SafeArrayCopyData(psa, copy);
        if (FAILED(hr)) {
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

// Changes the bounds of the last dimension (the most significant one: elements are added or removed at the end).
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
    if (!psa || !psaboundNew) return E_INVALIDARG;
    // Resizing may move the block, which would strand pointers handed out under a lock.
    if (psa->cLocks || (psa->fFeatures & FADF_FIXEDSIZE)) return DISP_E_ARRAYISLOCKED;
    size_t inner = 1;  // elements per index of the last dimension
    for (USHORT i = 1; i < psa->cDims; ++i) {
        size_t c = psa->rgsabound[i].cElements;
        if (c && inner > SIZE_MAX / c) return E_OUTOFMEMORY;
        inner *= c;
    }
    // A 2 by 3 array has inner 2 and 6 cells; raising the last dimension to 5 makes 10. That
    // dimension has the largest stride, so cells 0 to 5 keep their indices and only 6 to 9 are
    // new.
    size_t oldCount = inner * psa->rgsabound[0].cElements;
    if (psaboundNew->cElements && inner > SIZE_MAX / psaboundNew->cElements) return E_OUTOFMEMORY;
    size_t newCount = inner * psaboundNew->cElements;
    if (newCount && newCount > SIZE_MAX / psa->cbElements) return E_OUTOFMEMORY;
    // realloc knows nothing of ownership, so strings and references in the cut-off cells are
    // released before their memory goes.
    if (newCount < oldCount) clearElements(psa, newCount, oldCount);
    if (newCount != oldCount || !psa->pvData) {
        // At least one cell is kept, since realloc to 0 bytes may free the block and return null.
        void* data = std::realloc(psa->pvData, (newCount ? newCount : 1) * psa->cbElements);
        if (!data) return E_OUTOFMEMORY;
        if (newCount > oldCount)
            std::memset(static_cast<char*>(data) + oldCount * psa->cbElements, 0, (newCount - oldCount) * psa->cbElements);
        psa->pvData = data;
    }
    // Set last, so a failed realloc leaves the bounds matching the old block. The lower bound may
    // change too, even when the count stays the same.
    psa->rgsabound[0] = *psaboundNew;
    return S_OK;
}

}  // extern "C"
