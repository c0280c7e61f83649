// The calls the catalog tools make on the COM+ administration objects, each as an early-bound call of the
// run time makes it: a failure raises the run-time error of its HRESULT and error information, which the
// tool's handler either catches or leaves to the run time's own report.
#pragma once

#include <vector>

#include "complus/comadmin.h"
#include "forms/forms.h"

namespace catalogtools {

using trellis::ComPtr;
using trellis::forms::check;
using trellis::forms::RuntimeError;
using trellis::forms::String;
using trellis::forms::Variant;

// An argument of a call: a BSTR that lives for the call.
class BstrArg {
public:
    explicit BstrArg(const String& s) : b_(s.toBstr()) {}
    ~BstrArg() { SysFreeString(b_); }
    BstrArg(const BstrArg&) = delete;
    BstrArg& operator=(const BstrArg&) = delete;
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

// A VARIANT result or argument that clears itself.
struct VariantArg {
    VARIANT v;
    VariantArg() { VariantInit(&v); }
    explicit VariantArg(const Variant& value) {
        VariantInit(&v);
        value.toVARIANT(&v);
    }
    ~VariantArg() { VariantClear(&v); }
    VariantArg(const VariantArg&) = delete;
    VariantArg& operator=(const VariantArg&) = delete;
    Variant value() const { return Variant::fromVARIANT(v); }
};

inline ComPtr<ICOMAdminCatalog> newCatalog() {
    return trellis::forms::New<ICOMAdminCatalog>(CLSID_COMAdminCatalog);
}

inline ComPtr<ICatalogCollection> asCollection(const ComPtr<IDispatch>& d) {
    return trellis::forms::Set<ICatalogCollection>(d);
}

inline ComPtr<ICatalogCollection> getCollection(ICOMAdminCatalog* catalog, const String& name) {
    ComPtr<IDispatch> d;
    check(catalog->GetCollection(BstrArg(name), d.put()), catalog, IID_ICOMAdminCatalog);
    return asCollection(d);
}

// A related collection: name of the collection, key of one of the parent collection's objects.
inline ComPtr<ICatalogCollection> getCollection(ICatalogCollection* parent, const String& name, const Variant& key) {
    ComPtr<IDispatch> d;
    VariantArg k(key);
    check(parent->GetCollection(BstrArg(name), k.v, d.put()), parent, IID_ICatalogCollection);
    return asCollection(d);
}

inline void populate(ICatalogCollection* c) { check(c->Populate(), c, IID_ICatalogCollection); }

inline int32_t saveChanges(ICatalogCollection* c) {
    int32_t changed = 0;
    check(c->SaveChanges(&changed), c, IID_ICatalogCollection);
    return changed;
}

inline ComPtr<ICatalogObject> add(ICatalogCollection* c) {
    ComPtr<IDispatch> d;
    check(c->Add(d.put()), c, IID_ICatalogCollection);
    return trellis::forms::Set<ICatalogObject>(d);
}

// For Each item In collection: its objects in catalog order, through its enumerator.
inline std::vector<ComPtr<ICatalogObject>> items(ICatalogCollection* c) {
    ComPtr<IUnknown> unknown;
    check(c->get__NewEnum(unknown.put()), c, IID_ICatalogCollection);
    ComPtr<IEnumVARIANT> e = trellis::forms::Set<IEnumVARIANT>(unknown);
    std::vector<ComPtr<ICatalogObject>> out;
    for (;;) {
        VariantArg item;
        ULONG fetched = 0;
        HRESULT hr = check(e->Next(1, &item.v, &fetched));
        if (hr != S_OK || fetched == 0) break;
        out.push_back(trellis::forms::Set<ICatalogObject>(item.value().object()));
    }
    return out;
}

inline Variant value(ICatalogObject* o, const String& property) {
    VariantArg v;
    check(o->get_Value(BstrArg(property), &v.v), o, IID_ICatalogObject);
    return v.value();
}

inline void setValue(ICatalogObject* o, const String& property, const Variant& v) {
    VariantArg arg(v);
    check(o->put_Value(BstrArg(property), arg.v), o, IID_ICatalogObject);
}

inline Variant objectKey(ICatalogObject* o) {
    VariantArg v;
    check(o->get_Key(&v.v), o, IID_ICatalogObject);
    return v.value();
}

inline Variant objectName(ICatalogObject* o) {
    VariantArg v;
    check(o->get_Name(&v.v), o, IID_ICatalogObject);
    return v.value();
}

}  // namespace catalogtools
