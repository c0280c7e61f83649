// ICatalogObject: one object of a collection. Writes stay pending in the object until its collection's
// SaveChanges checks and stores them.
#include "admin_objects.h"

#include "base/text.h"
#include "complus/comadmin_errors.h"

namespace trellis::complus {

namespace {

// What Value("Password") reads: never the secret.
constexpr const char16_t* kHiddenSecret = u"********";

std::u16string_view textOf(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }

}  // namespace

ObjectState::~ObjectState() {
    for (Pending& p : pending) VariantClear(&p.value);
}

Value ObjectState::current(const PropertyDef& p) const {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        if (!equalsNoCase(std::string_view(it->name), std::string_view(p.name))) continue;
        auto v = coerce(p, it->value);
        if (v) return *v;
        break;
    }
    if (auto it = values.find(p.name); it != values.end()) return it->second;
    return p.defaultValue();
}

std::u16string ObjectState::currentKey() const {
    const PropertyDef* p = findProperty(*def, std::string_view(def->keyProperty));
    return p ? normalKey(*def, current(*p).text) : std::u16string();
}

std::u16string ObjectState::currentName() const {
    const PropertyDef* p = findProperty(*def, std::string_view(def->nameProperty));
    std::u16string name = p ? current(*p).text : std::u16string();
    // A component without a ProgID is named by its class identifier.
    if (name.empty()) return currentKey();
    return name;
}

HRESULT CatalogObject::get_Value(BSTR name, VARIANT* out) {
    if (!out) return E_POINTER;
    VariantInit(out);
    const PropertyDef* p = findProperty(*state_->def, textOf(name));
    if (!p) return failWith(E_INVALIDARG, IID_ICatalogObject, u"The catalog has no property of that name");
    std::lock_guard lock(state_->mutex);
    if (p->flags & kWriteOnly) {
        // A secret reads as stars once one is set, never as itself.
        bool set = !state_->current(*p).text.empty();
        Value::ofText(set ? kHiddenSecret : u"").toVariant(out);
        return S_OK;
    }
    // A pending value that does not convert reads back as it was given (SaveChanges will refuse it).
    for (auto it = state_->pending.rbegin(); it != state_->pending.rend(); ++it) {
        if (!equalsNoCase(std::string_view(it->name), std::string_view(p->name))) continue;
        if (!coerce(*p, it->value)) return VariantCopy(out, &it->value);
        break;
    }
    state_->current(*p).toVariant(out);
    return S_OK;
}

HRESULT CatalogObject::put_Value(BSTR name, VARIANT value) {
    if (textOf(name).empty()) return failWith(E_INVALIDARG, IID_ICatalogObject);
    // Checked at SaveChanges, with the other changes of the collection (unknown and read-only
    // properties included), so that a save reports every error of every object at once.
    Pending p{toUtf8(textOf(name)), {}};
    VariantInit(&p.value);
    HRESULT hr = VariantCopyInd(&p.value, &value);
    if (FAILED(hr)) return failWith(hr, IID_ICatalogObject);
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(p);
    return S_OK;
}

HRESULT CatalogObject::get_Key(VARIANT* out) {
    if (!out) return E_POINTER;
    std::lock_guard lock(state_->mutex);
    Value::ofText(state_->currentKey()).toVariant(out);
    return S_OK;
}

HRESULT CatalogObject::get_Name(VARIANT* out) {
    if (!out) return E_POINTER;
    std::lock_guard lock(state_->mutex);
    Value::ofText(state_->currentName()).toVariant(out);
    return S_OK;
}

HRESULT CatalogObject::IsPropertyReadOnly(BSTR name, VARIANT_BOOL* out) {
    if (!out) return E_POINTER;
    const PropertyDef* p = findProperty(*state_->def, textOf(name));
    if (!p) return failWith(E_INVALIDARG, IID_ICatalogObject, u"The catalog has no property of that name");
    *out = (p->flags & kReadOnly) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CatalogObject::IsPropertyWriteOnly(BSTR name, VARIANT_BOOL* out) {
    if (!out) return E_POINTER;
    const PropertyDef* p = findProperty(*state_->def, textOf(name));
    if (!p) return failWith(E_INVALIDARG, IID_ICatalogObject, u"The catalog has no property of that name");
    *out = (p->flags & kWriteOnly) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CatalogObject::get_Valid(VARIANT_BOOL* out) {
    if (!out) return E_POINTER;
    std::lock_guard lock(state_->mutex);
    bool valid = true;
    for (const Pending& pend : state_->pending) {
        const PropertyDef* p = findProperty(*state_->def, std::string_view(pend.name));
        if (!p || !coerce(*p, pend.value)) valid = false;
    }
    *out = valid ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

}  // namespace trellis::complus
