/*
 * Holds the catalog's collections and properties as constant tables, and answers lookups and value
 * checks from them. kCollections ties each collection to its parent, its key and name properties
 * and its property table. A client's value usually passes through findCollection, findProperty and
 * coerce, which yields a Value in the property's own type; normalKey brings keys to the same form
 * that coerce gives identifiers. The find functions return pointers into the tables, so they stay
 * valid and are not freed. Nothing here changes at run time, so the functions can be called in any
 * order.
 */
#include "complus/schema.h"

#include <cstring>

#include "base/guid.h"
#include "base/text.h"
#include "complus/comadmin_errors.h"

namespace trellis::complus {

namespace {

constexpr uint32_t RO = kReadOnly;
constexpr uint32_t GUIDTEXT = kGuidText;
// An identifier or the empty text; RO | GUIDTEXT is used for identifiers that the catalog sets
// itself.
constexpr uint32_t GUIDOPT = kGuidText | kEmptyOk;

// Defaults are those of a new object of the catalog the programs were written for.
constexpr PropertyDef kApplications[] = {
    {"ID", VT_BSTR, u"", 0, RO | GUIDTEXT},
    {"Name", VT_BSTR, u"New Application", 0, 0},
    {"Description", VT_BSTR, u"", 0, 0},
    {"Activation", VT_I4, nullptr, 1, 0, 0, 1},  // 0 library (in the caller's process), 1 server
    {"ShutdownAfter", VT_I4, nullptr, 3, 0, 0, 1440},  // minutes idle
    {"RunForever", VT_BOOL, nullptr, 0, 0},
    {"Identity", VT_BSTR, u"Interactive User", 0, 0},
    {"Password", VT_BSTR, u"", 0, kWriteOnly},
    {"ApplicationAccessChecksEnabled", VT_BOOL, nullptr, 0, 0},
    {"AccessChecksLevel", VT_I4, nullptr, 1, 0, 0, 1},  // 0 process only, 1 process and component
    {"Authentication", VT_I4, nullptr, 4, 0, 0, 6},     // 0 default .. 6 packet privacy
    {"AuthenticationCapability", VT_I4, nullptr, 2, 0, 0, 0x7FFF},
    {"ImpersonationLevel", VT_I4, nullptr, 3, 0, 1, 4},  // 1 anonymous .. 4 delegate
    {"Changeable", VT_BOOL, nullptr, -1, 0},
    {"Deleteable", VT_BOOL, nullptr, -1, 0},
    {"CRMEnabled", VT_BOOL, nullptr, 0, 0},
    {"CRMLogFile", VT_BSTR, u"", 0, 0},
    {"QueuingEnabled", VT_BOOL, nullptr, 0, 0},
    {"QueueListenerEnabled", VT_BOOL, nullptr, 0, 0},
    {"3GigSupportEnabled", VT_BOOL, nullptr, 0, 0},
    {"EventsEnabled", VT_BOOL, nullptr, -1, 0},
    {"CreatedBy", VT_BSTR, u"", 0, 0},
};

// A row gives name, type, default text, default number, flags, then the range. MaxPoolSize thus
// starts at 1048576, has no flags and accepts 1 to 1048576. Leaving out the range means all 32-bit
// integers, and a Boolean default of -1 is True.
constexpr PropertyDef kComponents[] = {
    {"CLSID", VT_BSTR, u"", 0, RO | GUIDTEXT},
    {"ProgID", VT_BSTR, u"", 0, RO},
    {"DLL", VT_BSTR, u"", 0, RO},
    {"ThreadingModel", VT_BSTR, u"", 0, RO},
    {"ApplicationID", VT_BSTR, u"", 0, RO | GUIDTEXT},
    {"IsEventClass", VT_BOOL, nullptr, 0, RO},
    {"Description", VT_BSTR, u"", 0, 0},
    {"Transaction", VT_I4, nullptr, 1, 0, 0, 4},      // 0 ignored, 1 none, 2 supported, 3 required, 4 requires new
    {"Synchronization", VT_I4, nullptr, 1, 0, 0, 4},  // the same five values
    {"JustInTimeActivation", VT_BOOL, nullptr, 0, 0},
    {"ObjectPoolingEnabled", VT_BOOL, nullptr, 0, 0},
    {"MinPoolSize", VT_I4, nullptr, 0, 0, 0, 1048576},
    {"MaxPoolSize", VT_I4, nullptr, 1048576, 0, 1, 1048576},
    {"CreationTimeout", VT_I4, nullptr, 60000, 0, 0, INT32_MAX},
    {"ComponentAccessChecksEnabled", VT_BOOL, nullptr, 0, 0},
    {"ConstructionEnabled", VT_BOOL, nullptr, 0, 0},
    {"ConstructorString", VT_BSTR, u"", 0, 0},
    {"EventTrackingEnabled", VT_BOOL, nullptr, -1, 0},
    {"MustRunInClientContext", VT_BOOL, nullptr, 0, 0},
    {"MultiInterfacePublisherFilterCLSID", VT_BSTR, u"", 0, GUIDOPT},
    {"PublisherID", VT_BSTR, u"", 0, 0},
    {"AllowInprocSubscribers", VT_BOOL, nullptr, -1, 0},
    {"FireInParallel", VT_BOOL, nullptr, 0, 0},
};

constexpr PropertyDef kInterfaces[] = {
    {"IID", VT_BSTR, u"", 0, RO | GUIDTEXT},
    {"Name", VT_BSTR, u"", 0, RO},
    {"Description", VT_BSTR, u"", 0, 0},
    {"QueuingEnabled", VT_BOOL, nullptr, 0, 0},
    {"QueuingSupported", VT_BOOL, nullptr, 0, RO},
};

// EventCLSID and InterfaceID may be empty or must parse as identifiers. PublisherID has no
// kGuidText, so it is kept as plain text.
constexpr PropertyDef kSubscriptions[] = {
    {"ID", VT_BSTR, u"", 0, RO | GUIDTEXT},
    {"Name", VT_BSTR, u"", 0, 0},
    {"EventCLSID", VT_BSTR, u"", 0, GUIDOPT},
    {"MethodName", VT_BSTR, u"", 0, 0},
    {"InterfaceID", VT_BSTR, u"", 0, GUIDOPT},
    {"PublisherID", VT_BSTR, u"", 0, 0},
    {"Description", VT_BSTR, u"", 0, 0},
    {"Enabled", VT_BOOL, nullptr, -1, 0},
    {"FilterCriteria", VT_BSTR, u"", 0, 0},
    {"MachineName", VT_BSTR, u"", 0, 0},
    {"PerUser", VT_BOOL, nullptr, 0, 0},
    {"UserName", VT_BSTR, u"", 0, 0},
    {"Queued", VT_BOOL, nullptr, 0, 0},
    {"SubscriberMoniker", VT_BSTR, u"", 0, 0},
};

// Name is both the key and a writable property, and without kGuidText. A role's key is therefore
// compared as written.
constexpr PropertyDef kRoles[] = {
    {"Name", VT_BSTR, u"", 0, 0},
    {"Description", VT_BSTR, u"", 0, 0},
};

constexpr PropertyDef kUsersInRole[] = {
    {"User", VT_BSTR, u"", 0, 0},
};

constexpr PropertyDef kErrorInfo[] = {
    {"Name", VT_BSTR, u"", 0, RO},
    {"ErrorCode", VT_I4, nullptr, 0, RO},
    {"MajorRef", VT_BSTR, u"", 0, RO},
    {"MinorRef", VT_BSTR, u"", 0, RO},
};

// The three Booleans are generatedKey, addEnabled and removeEnabled: Components are false, false,
// true, so they can be removed but not added. A parent must be spelled exactly like that
// collection's own name, and a key property must be in the row's property table, or normalKey
// treats the key as plain text.
constexpr CollectionDef kCollections[] = {
    {"Applications", nullptr, "ID", "Name", true, true, true, kApplications},
    {"Components", "Applications", "CLSID", "ProgID", false, false, true, kComponents},
    {"InterfacesForComponent", "Components", "IID", "Name", false, false, false, kInterfaces},
    {"SubscriptionsForComponent", "Components", "ID", "Name", true, true, true, kSubscriptions},
    {"Roles", "Applications", "Name", "Name", false, true, true, kRoles},
    {"UsersInRole", "Roles", "User", "User", false, true, true, kUsersInRole},
    {"ErrorInfo", nullptr, "Name", "Name", false, false, false, kErrorInfo},
};

bool sameNoCase(std::string_view a, std::string_view b) { return equalsNoCase(a, b); }

}  // namespace

// A missing default text becomes the empty text. Any number type other than VT_BOOL takes the last
// branch as a 32-bit integer.
Value PropertyDef::defaultValue() const {
    switch (vt) {
    case VT_BSTR: return Value::ofText(defaultText ? defaultText : u"");
    case VT_BOOL: return Value::ofBool(defaultNumber != 0);
    default: return Value::ofLong(defaultNumber);
    }
}

// Case counts here, unlike in findProperty: "applications" finds nothing.
const CollectionDef* findCollection(std::string_view name) {
    for (const CollectionDef& c : kCollections)
        if (name == c.name) return &c;
    return nullptr;
}

const CollectionDef* findCollection(std::u16string_view name) { return findCollection(toUtf8(name)); }

const PropertyDef* findProperty(const CollectionDef& c, std::string_view name) {
    for (const PropertyDef& p : c.properties)
        if (sameNoCase(p.name, name)) return &p;
    return nullptr;
}

const PropertyDef* findProperty(const CollectionDef& c, std::u16string_view name) {
    return findProperty(c, std::string_view(toUtf8(name)));
}

// Direct parents only: UsersInRole is a child of Roles, not of Applications. A top collection has
// a null parent, which must be tested before strcmp.
bool isChildOf(const CollectionDef& child, const CollectionDef& parent) {
    return child.parent && std::strcmp(child.parent, parent.name) == 0;
}

// kReadOnly and kWriteOnly are not looked at here; whether the client may write the property is
// for the caller to decide.
Result<Value> coerce(const PropertyDef& p, const VARIANT& in) {
    const VARIANT* v = &in;
    while (v->vt == (VT_VARIANT | VT_BYREF) && v->pvarVal) v = v->pvarVal;
    VARIANT converted;
    VariantInit(&converted);
    HRESULT hr;
    // These are refused before VariantChangeType sees them, because it would turn an empty value
    // into "" or 0 and ask an object for its default property.
    if (v->vt == VT_EMPTY || v->vt == VT_NULL || v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN ||
        (v->vt & VT_ARRAY))
        return Error{DISP_E_TYPEMISMATCH};
    switch (p.vt) {
    case VT_BSTR: {
        hr = VariantChangeType(&converted, v, 0, VT_BSTR);
        if (FAILED(hr)) return Error{DISP_E_TYPEMISMATCH};
        std::u16string text(converted.bstrVal ? converted.bstrVal : u"", SysStringLen(converted.bstrVal));
        // Text is the one conversion here that allocates, so the BSTR is released once copied and
        // before the returns below.
        VariantClear(&converted);
        if (p.flags & kGuidText) {
            if (text.empty() && (p.flags & kEmptyOk)) return Value::ofText(u"");
            auto g = parseGuid(std::u16string_view(text));
            if (!g) return Error{COMADMIN_E_OBJECTINVALID};
            // Parsing and printing again gives one spelling, so two ways of writing the same
            // identifier are stored alike.
            return Value::ofText(guidToString16(*g));
        }
        return Value::ofText(std::move(text));
    }
    case VT_BOOL:
        hr = VariantChangeType(&converted, v, 0, VT_BOOL);
        if (FAILED(hr)) return Error{DISP_E_TYPEMISMATCH};
        return Value::ofBool(converted.boolVal != 0);
    case VT_I4: {
        // Converting to 64 bits lets a large number reach the range check. For ShutdownAfter,
        // 3000000000 converts and then fails against 1440; a number too big even for 64 bits gets
        // the same error from the line below.
        hr = VariantChangeType(&converted, v, 0, VT_I8);
        if (hr == DISP_E_OVERFLOW) return Error{COMADMIN_E_PROPERTY_OVERFLOW};
        if (FAILED(hr)) return Error{DISP_E_TYPEMISMATCH};
        int64_t n = converted.llVal;
        if (n < p.min || n > p.max) return Error{COMADMIN_E_PROPERTY_OVERFLOW};
        // The cast loses nothing, since min and max are themselves 32-bit.
        return Value::ofLong(int32_t(n));
    }
    default: return Error{E_UNEXPECTED};
    }
}

// A key that does not parse as an identifier is returned unchanged and not reported as an error.
std::u16string normalKey(const CollectionDef& c, std::u16string_view key) {
    const PropertyDef* p = findProperty(c, std::string_view(c.keyProperty));
    if (p && (p->flags & kGuidText)) {
        if (auto g = parseGuid(key)) return guidToString16(*g);
    }
    return std::u16string(key);
}

}  // namespace trellis::complus
