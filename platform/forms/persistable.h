// Persistable Basic classes: a class whose state is saved as named values of a property bag. The run time
// gives its objects IPersistStream, IPersistStreamInit and IPersistPropertyBag and turns every save into
// the class's WriteProperties event and every load into its ReadProperties event (after Initialize):
//
//     class Keeper : public PersistableClass<Keeper, _Keeper> {
//         void Class_WriteProperties(PropertyBag& bag) override { bag.WriteProperty("Count", count_); }
//         void Class_ReadProperties(PropertyBag& bag) override { count_ = bag.ReadProperty("Count"); }
//         Variant count_;
//     };
//
// Saved into a stream, the bag's entries go in the run time's own form (docs/forms.md, "Persistable
// classes"); only this run time reads it back, and it checks every length and type while it does.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "com/persist.h"
#include "forms/component.h"
#include "forms/variant.h"

namespace trellis::forms {

// The PropertyBag object of ReadProperties and WriteProperties: either the run time's own (held in
// memory, in the order written) or one over a container's IPropertyBag.
class TRELLIS_EXPORT PropertyBag {
public:
    PropertyBag() = default;
    PropertyBag(IPropertyBag* bag, IErrorLog* log) : bag_(bag), log_(log) {}

    // ReadProperty(name, [default]): the entry's value; an entry the bag lacks gives the default, Empty
    // when none is given. A bag that fails otherwise raises its error.
    Variant ReadProperty(const String& name, const Variant& defaultValue = Variant()) const;
    // WriteProperty(name, value): the entry, replacing one of the same name (names ignore letter case).
    // An object is error 13; a container's bag that refuses raises its error.
    void WriteProperty(const String& name, const Variant& value);

    // The run time's own bag: its entries in the order first written.
    const std::vector<std::pair<String, Variant>>& entries() const { return entries_; }

    // The stream form of the entries, and back. decode fails with E_FAIL for a form cut short or holding
    // what encode never writes.
    std::vector<uint8_t> encode() const;
    static HRESULT decode(IStream* stream, PropertyBag& out);

private:
    IPropertyBag* bag_ = nullptr;
    IErrorLog* log_ = nullptr;
    std::vector<std::pair<String, Variant>> entries_;
    // Where each name (folded to lower case) first stands in entries_: a bag of thousands of entries is
    // written and read without a walk per entry.
    std::unordered_map<std::u16string, size_t> index_;

    void append(String name, Variant value);
};

namespace detail {
TRELLIS_EXPORT HRESULT writeStream(IStream* stream, const std::vector<uint8_t>& bytes);
}

// A persistable Basic class: as BasicClass, plus the three persistence interfaces (and IPersist).
template <class T, class Default, class... Implemented>
class PersistableClass : public BasicClass<T, Default, Implemented...>,
                         public IPersistStream,
                         public IPersistStreamInit,
                         public IPersistPropertyBag {
    using Base = BasicClass<T, Default, Implemented...>;

public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IPersist || riid == IID_IPersistStream) {
            *ppv = static_cast<IPersistStream*>(this);
        } else if (riid == IID_IPersistStreamInit) {
            *ppv = static_cast<IPersistStreamInit*>(this);
        } else if (riid == IID_IPersistPropertyBag) {
            *ppv = static_cast<IPersistPropertyBag*>(this);
        } else {
            return Base::QueryInterface(riid, ppv);
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return Base::AddRef(); }
    ULONG Release() override { return Base::Release(); }

    // IPersist
    HRESULT GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = this->classInfo().clsid;
        return S_OK;
    }
    // IPersistStream and IPersistStreamInit
    HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
    HRESULT Load(IStream* stream) override {
        if (!stream) return E_POINTER;
        PropertyBag bag;
        HRESULT hr = PropertyBag::decode(stream, bag);
        if (FAILED(hr)) return hr;
        return readProperties(bag);
    }
    HRESULT Save(IStream* stream, BOOL clearDirty) override {
        if (!stream) return E_POINTER;
        PropertyBag bag;
        HRESULT hr = writeProperties(bag);
        if (FAILED(hr)) return hr;
        hr = detail::writeStream(stream, bag.encode());
        if (SUCCEEDED(hr) && clearDirty) dirty_ = false;
        return hr;
    }
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
        if (!size) return E_POINTER;
        PropertyBag bag;
        HRESULT hr = writeProperties(bag);
        if (FAILED(hr)) return hr;
        size->QuadPart = bag.encode().size();
        return S_OK;
    }
    // IPersistStreamInit and IPersistPropertyBag
    HRESULT InitNew() override {
        return this->procedure(IID_IPersistStreamInit, [&] {
            Class_InitProperties();
            dirty_ = false;
        });
    }
    // IPersistPropertyBag
    HRESULT Load(IPropertyBag* bag, IErrorLog* log) override {
        if (!bag) return E_POINTER;
        PropertyBag wrapped(bag, log);
        return readProperties(wrapped);
    }
    HRESULT Save(IPropertyBag* bag, BOOL clearDirty, BOOL /*saveAll*/) override {
        if (!bag) return E_POINTER;
        PropertyBag wrapped(bag, nullptr);
        HRESULT hr = writeProperties(wrapped);
        if (SUCCEEDED(hr) && clearDirty) dirty_ = false;
        return hr;
    }

protected:
    // The class's events: InitProperties (a new object without saved state), ReadProperties and
    // WriteProperties. An error leaving one fails the load or save with its HRESULT.
    virtual void Class_InitProperties() {}
    virtual void Class_ReadProperties(PropertyBag& /*bag*/) {}
    virtual void Class_WriteProperties(PropertyBag& /*bag*/) {}
    // PropertyChanged: the object's state differs from what was saved (IsDirty answers S_OK).
    void PropertyChanged() { dirty_ = true; }

private:
    HRESULT readProperties(PropertyBag& bag) {
        HRESULT hr = this->procedure(IID_IPersistStream, [&] { Class_ReadProperties(bag); });
        if (SUCCEEDED(hr)) dirty_ = false;
        return hr;
    }
    HRESULT writeProperties(PropertyBag& bag) {
        return this->procedure(IID_IPersistStream, [&] { Class_WriteProperties(bag); });
    }

    bool dirty_ = false;
};

}  // namespace trellis::forms
