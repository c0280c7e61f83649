/*
 * Wraps objects as variants and walks lists of variants for For Each. variantItems turns a vector
 * into a shared, constant list that clears its variants when the last holder lets go, and
 * newVariantEnum starts an enumerator at its beginning. Clones share the list but keep their own
 * position, each guarded by its own mutex.
 */
#include "complus/variant_enum.h"

#include <algorithm>
#include <mutex>

#include "COMAdmin.h"  // IEnumVARIANT
#include "base/object.h"

namespace trellis::complus {

namespace {

class VariantEnum final : public Object<IEnumVARIANT> {
public:
    VariantEnum(VariantItems items, size_t at) : items_(std::move(items)), at_(at) {}

    HRESULT Next(ULONG requested, VARIANT* out, ULONG* fetched) override {
        // A null fetched is accepted only for exactly one item, where S_OK or S_FALSE already
        // tells whether it was delivered.
        if ((!out && requested) || (!fetched && requested != 1)) return E_POINTER;
        std::lock_guard lock(mutex_);
        ULONG n = 0;
        for (; n < requested && at_ < items_->size(); ++n, ++at_) {
            // VariantCopy clears its target first, so the caller's uninitialized memory must be
            // made empty before it. With 5 items, position 3 and 4 requested, two are copied and
            // S_FALSE is returned.
            VariantInit(&out[n]);
            VariantCopy(&out[n], &(*items_)[at_]);
        }
        if (fetched) *fetched = n;
        return n == requested ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        std::lock_guard lock(mutex_);
        size_t left = items_->size() - at_;
        at_ += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        std::lock_guard lock(mutex_);
        at_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumVARIANT** out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        *out = makeObject<VariantEnum>(items_, at_);
        return S_OK;
    }

private:
    const VariantItems items_;
    std::mutex mutex_;
    size_t at_;
};

}  // namespace

VariantItems variantItems(std::vector<VARIANT> items) {
    return VariantItems(new std::vector<VARIANT>(std::move(items)), [](const std::vector<VARIANT>* v) {
        for (const VARIANT& x : *v) VariantClear(const_cast<VARIANT*>(&x));
        delete v;
    });
}

VARIANT objectVariant(IUnknown* object) {
    VARIANT v;
    VariantInit(&v);
    if (!object) return v;
    IDispatch* d = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))) && d) {
        v.vt = VT_DISPATCH;
        // QueryInterface has already added the reference that the variant keeps; the other branch
        // must add one itself.
        v.pdispVal = d;
    } else {
        object->AddRef();
        v.vt = VT_UNKNOWN;
        v.punkVal = object;
    }
    return v;
}

HRESULT newVariantEnum(VariantItems items, IUnknown** out) {
    if (!out) return E_POINTER;
    *out = static_cast<IEnumVARIANT*>(makeObject<VariantEnum>(std::move(items), 0));
    return S_OK;
}

}  // namespace trellis::complus
