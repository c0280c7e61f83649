// The type-library file format (docs/typelib-format.md): the in-memory description of one library and
// its encoder and bounds-checked decoder. A plain data unit (base only): idlc writes it, the automation
// library's ITypeLib/ITypeInfo read it, and so can any later consumer (the type-library marshaler, the
// forms run time, component installation).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/result.h"

namespace trellis::typelib {

inline constexpr uint32_t kMagic = 0x4C545254;  // "TRTL"
inline constexpr uint16_t kFormatMajor = 1;
inline constexpr uint16_t kFormatMinor = 0;
inline constexpr size_t kPointerSize = 8;
// How deep a type description may nest (pointer to pointer to ...); deeper files are refused.
inline constexpr int kMaxTypeDepth = 16;

// The system's numbering of type kinds, invocation kinds and so on (typelib.h names them).
enum class Kind : uint8_t { Enum = 0, Record = 1, Module = 2, Interface = 3, Dispatch = 4, Coclass = 5, Alias = 6, Union = 7 };

// A constant: enum values, parameter defaults. vt is the variant type (VT_I4, VT_BSTR, ...); integers of
// every width are kept in i, unsigned ones too (as their bits), floats and dates in r, text in s.
struct Value {
    uint16_t vt = 0;  // VT_EMPTY
    int64_t i = 0;
    double r = 0;
    std::string s;  // UTF-8
    bool operator==(const Value&) const = default;
};

// A reference to a type info: a type info of this library, or one of an imported library (by the index
// of the import and the GUID of the type). `vtableView` asks for the interface (vtable) side of a dual
// interface rather than its dispatch side (what a derived interface names as its base).
struct Reference {
    bool imported = false;
    uint32_t index = 0;  // type info index (local) or import index (imported)
    GUID guid{};         // imported only
    std::string name;    // imported only: the type's name, for readers that show it
    bool vtableView = false;
    bool operator==(const Reference&) const = default;
};

// A type description. vt is VT_PTR (inner[0] is the target), VT_SAFEARRAY (inner[0] the element type),
// VT_CARRAY (inner[0] the element type, dims the bounds), VT_USERDEFINED (ref: a reference index), or a
// plain type.
struct TypeDesc {
    uint16_t vt = 0;
    std::vector<TypeDesc> inner;  // 0 or 1 element
    uint32_t ref = 0;
    struct Bound {
        uint32_t elements = 0;
        int32_t lbound = 0;
        bool operator==(const Bound&) const = default;
    };
    std::vector<Bound> dims;
    bool operator==(const TypeDesc&) const = default;

    static TypeDesc plain(uint16_t vt) { return TypeDesc{vt, {}, 0, {}}; }
    static TypeDesc pointer(TypeDesc target) {
        TypeDesc t{26 /*VT_PTR*/, {}, 0, {}};
        t.inner.push_back(std::move(target));
        return t;
    }
    static TypeDesc userDefined(uint32_t refIndex) { return TypeDesc{29 /*VT_USERDEFINED*/, {}, refIndex, {}}; }
};

struct Param {
    std::string name;
    TypeDesc type;
    uint16_t flags = 0;  // PARAMFLAG_*
    Value defaultValue;  // when flags has PARAMFLAG_FHASDEFAULT
    int16_t sizeIs = -1; // index of the parameter that gives the element count ([size_is]), or -1
    bool operator==(const Param&) const = default;
};

struct Func {
    int32_t memid = 0;
    uint8_t funcKind = 1;  // FUNC_PUREVIRTUAL
    uint8_t invKind = 1;   // INVOKE_FUNC
    uint8_t callConv = 4;  // CC_STDCALL
    uint16_t flags = 0;    // FUNCFLAG_*
    uint16_t vtableOffset = 0;  // oVft: slot * pointer size
    int16_t optionalCount = 0;  // cParamsOpt
    std::string name, doc;
    uint32_t helpContext = 0;
    TypeDesc result;
    uint16_t resultFlags = 0;
    std::vector<Param> params;
    bool operator==(const Func&) const = default;
};

struct Var {
    int32_t memid = 0;
    uint8_t varKind = 0;  // VAR_PERINSTANCE, VAR_STATIC, VAR_CONST, VAR_DISPATCH
    uint16_t flags = 0;   // VARFLAG_*
    std::string name, doc;
    uint32_t helpContext = 0;
    TypeDesc type;
    uint32_t offset = 0;  // VAR_PERINSTANCE: byte offset in the record
    uint32_t size = 0;    // VAR_PERINSTANCE: byte size of the field
    Value value;          // VAR_CONST
    bool operator==(const Var&) const = default;
};

struct ImplType {
    uint32_t ref = 0;    // reference index
    int32_t flags = 0;   // IMPLTYPEFLAG_*
    bool operator==(const ImplType&) const = default;
};

struct TypeInfo {
    Kind kind = Kind::Interface;
    GUID guid{};
    std::string name, doc;
    uint32_t helpContext = 0;
    uint16_t flags = 0;  // TYPEFLAG_*
    uint16_t major = 0, minor = 0;
    uint32_t sizeInstance = 0;  // records: byte size; interfaces: pointer size
    uint16_t alignment = 0;
    uint16_t sizeVft = 0;       // interfaces: slots * pointer size, inherited slots included
    TypeDesc alias;             // Kind::Alias
    std::vector<ImplType> impls;
    std::vector<Func> funcs;
    std::vector<Var> vars;
    bool operator==(const TypeInfo&) const = default;
};

struct Import {
    GUID libid{};
    uint16_t major = 0, minor = 0;
    uint32_t lcid = 0;
    std::string file;  // as written in the importing source
    bool operator==(const Import&) const = default;
};

struct Library {
    GUID libid{};
    uint16_t major = 0, minor = 0;
    uint32_t lcid = 0;
    uint32_t syskind = 3;  // SYS_WIN64: the 64-bit pointer model
    uint16_t flags = 0;    // LIBFLAG_*
    std::string name, doc, helpFile;
    uint32_t helpContext = 0;
    std::vector<Import> imports;
    std::vector<Reference> refs;
    std::vector<TypeInfo> types;
    bool operator==(const Library&) const = default;

    // Index of the reference equal to r, appended if new.
    uint32_t addReference(const Reference& r);
};

// Encodes a library (never fails for a library that decode would accept).
std::vector<uint8_t> encode(const Library& lib);
// Decodes and validates: TYPE_E_INVDATAREAD for a truncated file or an out-of-range count, index or
// length; TYPE_E_UNSUPFORMAT for a wrong magic, an unknown format version or a value outside its set.
Result<Library> decode(std::span<const uint8_t> bytes);
// Does this look like a type-library file (its magic)?
bool hasMagic(std::span<const uint8_t> bytes);

// The standard OLE automation library (stdole2): IUnknown, IDispatch and the GUID record. Built in: it
// always resolves, registered or not.
inline constexpr GUID kStdOleLibid{0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const Library& stdole2();

}  // namespace trellis::typelib
