// The catalog's vocabulary: its collections, their properties (type, default, whether they may be
// written) and the checks of one property value. docs/catalog.md shows the same tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/oleauto.h"
#include "base/result.h"

namespace trellis::complus {

// One property value as the catalog keeps it: text (VT_BSTR), a 32-bit integer (VT_I4) or a Boolean
// (VT_BOOL, number -1 or 0).
struct Value {
    VARTYPE vt = VT_EMPTY;
    int32_t number = 0;
    std::u16string text;

    static Value ofText(std::u16string t) { return Value{VT_BSTR, 0, std::move(t)}; }
    static Value ofLong(int32_t n) { return Value{VT_I4, n, {}}; }
    static Value ofBool(bool b) { return Value{VT_BOOL, b ? -1 : 0, {}}; }
    bool isTrue() const { return vt == VT_BOOL && number != 0; }
    // A new VARIANT holding the value (the caller clears it).
    void toVariant(VARIANT* out) const {
        VariantInit(out);
        out->vt = vt;
        switch (vt) {
        case VT_BSTR: out->bstrVal = SysAllocStringLen(text.data(), UINT(text.size())); break;
        case VT_BOOL: out->boolVal = number ? VARIANT_TRUE : VARIANT_FALSE; break;
        case VT_I4: out->lVal = number; break;
        default: out->vt = VT_EMPTY; break;
        }
    }
    friend bool operator==(const Value&, const Value&) = default;
};

enum PropertyFlags : uint32_t {
    kReadOnly = 1,    // set by the catalog (at Add or installation), never by a client
    kWriteOnly = 2,   // a secret: written, never read back
    kGuidText = 4,    // text holding an identifier in braces (kept in upper case)
    kEmptyOk = 8,     // with kGuidText: the empty text is allowed too
};

struct PropertyDef {
    const char* name;
    VARTYPE vt;  // VT_BSTR, VT_I4 or VT_BOOL
    const char16_t* defaultText;
    int32_t defaultNumber;  // VT_I4, VT_BOOL (-1 True)
    uint32_t flags;
    int32_t min = INT32_MIN, max = INT32_MAX;  // VT_I4 range

    Value defaultValue() const;
};

struct CollectionDef {
    const char* name;
    const char* parent;        // the collection whose objects hold this one; nullptr at the top
    const char* keyProperty;   // what ICatalogObject::Key reads
    const char* nameProperty;  // what ICatalogObject::Name reads (first choice)
    bool generatedKey;         // Add gives the object a new identifier as its key
    bool addEnabled;
    bool removeEnabled;
    std::span<const PropertyDef> properties;
};

// By name, exactly as the system spells it ("Applications", "InterfacesForComponent"); nullptr if none.
const CollectionDef* findCollection(std::u16string_view name);
const CollectionDef* findCollection(std::string_view name);
// Property names compare without regard to ASCII case; the definition carries the catalog's spelling.
const PropertyDef* findProperty(const CollectionDef& c, std::string_view name);
const PropertyDef* findProperty(const CollectionDef& c, std::u16string_view name);
// May `child` be reached from an object of `parent` (GetCollection(child, key))?
bool isChildOf(const CollectionDef& child, const CollectionDef& parent);

// The value converted to the property's type with its checks: DISP_E_TYPEMISMATCH when it does not
// convert, COMADMIN_E_PROPERTY_OVERFLOW outside the property's range, COMADMIN_E_OBJECTINVALID for a
// malformed identifier.
Result<Value> coerce(const PropertyDef& p, const VARIANT& v);

// The normal form of a key text for comparisons and storage (identifiers in upper case with braces).
std::u16string normalKey(const CollectionDef& c, std::u16string_view key);

}  // namespace trellis::complus
