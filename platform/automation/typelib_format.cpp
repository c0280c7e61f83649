// Encoder and decoder of the type-library file format; see docs/typelib-format.md for the layout.
#include "automation/typelib_format.h"

#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "base/oleauto.h"

namespace trellis::typelib {

namespace {

// Decides in both directions whether a default value follows a parameter, so writer and reader
// must test the same bit.
constexpr uint16_t kFHasDefault = 0x20;  // PARAMFLAG_FHASDEFAULT
// Magic (4), format major and minor (2 + 2), payload length (4) and a reserved field (4). The
// payload length doesn't count these 16 bytes.
constexpr size_t kHeaderSize = 16;

// The types a stored constant or default value may have: those that fit a 64-bit integer, a double
// or a string. VT_VARIANT, VT_DISPATCH and VT_DECIMAL, for example, are refused. The decoder
// applies this; the encoder writes what it is given.
bool isConstantType(uint16_t vt) {
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT: case VT_BOOL: case VT_ERROR: case VT_CY:
    case VT_HRESULT: case VT_R4: case VT_R8: case VT_DATE: case VT_BSTR:
        return true;
    default:
        return false;
    }
}

// True for types that are complete with their vt alone. The four excluded by name are followed by
// more data and have their own cases in Decoder::type; 15 is a gap in the VARTYPE numbering. Above
// VT_LPWSTR just VT_RECORD passes, which also refuses a vt combined with VT_BYREF or VT_ARRAY.
bool isPlainType(uint16_t vt) {
    if (vt > VT_LPWSTR) return vt == VT_RECORD;
    return vt != 15 && vt != VT_PTR && vt != VT_SAFEARRAY && vt != VT_CARRAY && vt != VT_USERDEFINED;
}

// ---- Encoding.

class Encoder {
public:
    // A 32-bit byte count and then the bytes, without a terminator: "abc" takes 7 bytes, an empty
    // string 4.
    void str(const std::string& s) {
        w.u32(uint32_t(s.size()));
        w.bytes(s.data(), s.size());
    }
    // The vt determines the form of what follows, and Decoder::value has to switch over the same
    // groups.
    void value(const Value& v) {
        w.u16(v.vt);
        switch (v.vt) {
        case VT_EMPTY: case VT_NULL: break;
        // Even a VT_R4 is stored as the bit pattern of a double, since Value keeps all floating
        // types in r. Copying bits instead of converting preserves NaN payloads and negative zero.
        case VT_R4: case VT_R8: case VT_DATE: w.u64(std::bit_cast<uint64_t>(v.r)); break;
        case VT_BSTR: str(v.s); break;
        // Integers of every width are stored as 64 bits, so a VT_I2 constant takes 2 + 8 = 10
        // bytes.
        default: w.i64(v.i); break;
        }
    }
    // Writes a type from the outside in, recursing into the pointee or element. A pointer to a
    // pointer to VT_VOID becomes three 16-bit values: VT_PTR, VT_PTR, VT_VOID.
    void type(const TypeDesc& t) {
        w.u16(t.vt);
        switch (t.vt) {
        // at() makes a pointer or array description without an inner type throw instead of reading
        // past the empty vector.
        case VT_PTR: case VT_SAFEARRAY: type(t.inner.at(0)); break;
        case VT_CARRAY:
            // The bounds come before the element type. A one-dimensional array of 8 bytes takes 2
            // (vt) + 2 (count) + 8 (bound) + 2 (element) = 14 bytes.
            w.u16(uint16_t(t.dims.size()));
            for (auto& d : t.dims) w.u32(d.elements).i32(d.lbound);
            type(t.inner.at(0));
            break;
        case VT_USERDEFINED: w.u32(t.ref); break;
        default: break;
        }
    }
    // The order of these writes is the file layout; nothing in the output names a field. A change
    // here needs the same change in Decoder::func, or every later field is read from the wrong
    // place.
    void func(const Func& f) {
        w.i32(f.memid).u8(f.funcKind).u8(f.invKind).u8(f.callConv).u16(f.flags).u16(f.vtableOffset).i16(f.optionalCount);
        str(f.name);
        str(f.doc);
        w.u32(f.helpContext);
        type(f.result);
        w.u16(f.resultFlags);
        w.u16(uint16_t(f.params.size()));
        for (auto& p : f.params) {
            str(p.name);
            type(p.type);
            w.u16(p.flags).i16(p.sizeIs);
            // No marker is written when the default is absent; the reader learns it from the flags
            // just before.
            if (p.flags & kFHasDefault) value(p.defaultValue);
        }
    }
    void var(const Var& v) {
        w.i32(v.memid).u8(v.varKind).u16(v.flags);
        str(v.name);
        str(v.doc);
        w.u32(v.helpContext);
        type(v.type);
        // Constants store a value where other variables store offset and size, so varKind has to
        // be written earlier for the reader to know which follows.
        if (v.varKind == 2 /*VAR_CONST*/) value(v.value);
        else w.u32(v.offset).u32(v.size);
    }
    void typeInfo(const TypeInfo& t) {
        w.u8(uint8_t(t.kind)).guid(t.guid);
        str(t.name);
        str(t.doc);
        w.u32(t.helpContext).u16(t.flags).u16(t.major).u16(t.minor).u32(t.sizeInstance).u16(t.alignment).u16(t.sizeVft);
        // Other kinds write nothing here. The kind byte at the start of the record tells the
        // reader whether to expect a type.
        if (t.kind == Kind::Alias) type(t.alias);
        w.u32(uint32_t(t.impls.size()));
        for (auto& i : t.impls) w.u32(i.ref).i32(i.flags);
        w.u32(uint32_t(t.funcs.size()));
        for (auto& f : t.funcs) func(f);
        w.u32(uint32_t(t.vars.size()));
        for (auto& v : t.vars) var(v);
    }
    // Writes the header and then the payload: library attributes, imports, references and types.
    // References precede the types although they index into them, which is why the decoder
    // postpones its index checks to the end.
    void library(const Library& lib) {
        // The first of the two zeros is a placeholder for the payload length, which isn't known
        // until everything has been written.
        w.u32(kMagic).u16(kFormatMajor).u16(kFormatMinor).u32(0).u32(0);
        w.guid(lib.libid).u16(lib.major).u16(lib.minor).u32(lib.lcid).u32(lib.syskind).u16(lib.flags);
        str(lib.name);
        str(lib.doc);
        str(lib.helpFile);
        w.u32(lib.helpContext);
        w.u32(uint32_t(lib.imports.size()));
        for (auto& i : lib.imports) {
            w.guid(i.libid).u16(i.major).u16(i.minor).u32(i.lcid);
            str(i.file);
        }
        w.u32(uint32_t(lib.refs.size()));
        for (auto& r : lib.refs) {
            // An imported reference also carries the GUID and name of its target, as the other
            // library isn't part of this file. A local one needs just the index into lib.types.
            w.u8(r.imported ? 1 : 0).u8(r.vtableView ? 1 : 0).u32(r.index);
            if (r.imported) {
                w.guid(r.guid);
                str(r.name);
            }
        }
        w.u32(uint32_t(lib.types.size()));
        for (auto& t : lib.types) typeInfo(t);
        // Offset 8 is the length field: 4 bytes of magic and 2 + 2 of version precede it. A file
        // of 500 bytes in total stores 484.
        w.patchU32(8, uint32_t(w.size() - kHeaderSize));
    }
    ByteWriter w;
};

// ---- Decoding.

class Decoder {
public:
    // The reader gets the same error code that this class returns for counts and indexes that
    // don't add up. Kinds, types and versions it can't represent give TYPE_E_UNSUPFORMAT instead.
    explicit Decoder(std::span<const uint8_t> bytes) : r(bytes, TYPE_E_INVDATAREAD) {}

    // Copies the bytes into a std::string, so the decoded library doesn't depend on the input
    // buffer. The length is handed to the reader before anything is allocated for it.
    Result<std::string> str() {
        TRELLIS_TRY_ASSIGN(uint32_t n, r.u32());
        TRELLIS_TRY_ASSIGN(auto b, r.bytes(n));
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }

    Result<Value> value() {
        Value v;
        TRELLIS_TRY_ASSIGN(v.vt, r.u16());
        // Checked before the switch because its default case would otherwise take an unsupported
        // vt for a 64-bit integer.
        if (!isConstantType(v.vt)) return Error{TYPE_E_UNSUPFORMAT};
        switch (v.vt) {
        case VT_EMPTY: case VT_NULL: break;
        case VT_R4: case VT_R8: case VT_DATE: {
            TRELLIS_TRY_ASSIGN(uint64_t bits, r.u64());
            v.r = std::bit_cast<double>(bits);
            break;
        }
        case VT_BSTR: TRELLIS_TRY_ASSIGN(v.s, str()); break;
        default: TRELLIS_TRY_ASSIGN(v.i, r.i64()); break;
        }
        return v;
    }

    // Rebuilds what Encoder::type wrote. depth counts the enclosing pointers and arrays; callers
    // outside the recursion leave it at 0.
    Result<TypeDesc> type(int depth = 0) {
        // Input consisting of a long run of VT_PTR values would otherwise recurse until the stack
        // is exhausted. The limit also bounds checkType, which later walks the same nesting.
        if (depth > kMaxTypeDepth) return Error{TYPE_E_UNSUPFORMAT};
        TypeDesc t;
        TRELLIS_TRY_ASSIGN(t.vt, r.u16());
        switch (t.vt) {
        case VT_PTR: case VT_SAFEARRAY: {
            TRELLIS_TRY_ASSIGN(TypeDesc inner, type(depth + 1));
            t.inner.push_back(std::move(inner));
            break;
        }
        case VT_CARRAY: {
            TRELLIS_TRY_ASSIGN(uint16_t n, r.u16());
            // An array without dimensions has no counterpart in ARRAYDESC, which has room for at
            // least one bound.
            if (n == 0) return Error{TYPE_E_UNSUPFORMAT};
            for (uint16_t i = 0; i < n; ++i) {
                TypeDesc::Bound b;
                TRELLIS_TRY_ASSIGN(b.elements, r.u32());
                TRELLIS_TRY_ASSIGN(b.lbound, r.i32());
                t.dims.push_back(b);
            }
            TRELLIS_TRY_ASSIGN(TypeDesc inner, type(depth + 1));
            t.inner.push_back(std::move(inner));
            break;
        }
        case VT_USERDEFINED: TRELLIS_TRY_ASSIGN(t.ref, r.u32()); break;
        default:
            // Nothing follows a plain type, so an unknown vt has to be refused here: the decoder
            // couldn't tell how many bytes belong to it.
            if (!isPlainType(t.vt)) return Error{TYPE_E_UNSUPFORMAT};
            break;
        }
        return t;
    }

    Result<Func> func() {
        Func f;
        TRELLIS_TRY_ASSIGN(f.memid, r.i32());
        TRELLIS_TRY_ASSIGN(f.funcKind, r.u8());
        TRELLIS_TRY_ASSIGN(f.invKind, r.u8());
        TRELLIS_TRY_ASSIGN(f.callConv, r.u8());
        TRELLIS_TRY_ASSIGN(f.flags, r.u16());
        TRELLIS_TRY_ASSIGN(f.vtableOffset, r.u16());
        TRELLIS_TRY_ASSIGN(f.optionalCount, r.i16());
        // The kinds are stored as bytes but become enums in FUNCDESC. invKind has to be exactly
        // one bit: 3, a function and a property get at once, is refused.
        if (f.funcKind > 4 || (f.invKind != 1 && f.invKind != 2 && f.invKind != 4 && f.invKind != 8) ||
            f.callConv > 9)
            return Error{TYPE_E_UNSUPFORMAT};
        TRELLIS_TRY_ASSIGN(f.name, str());
        TRELLIS_TRY_ASSIGN(f.doc, str());
        TRELLIS_TRY_ASSIGN(f.helpContext, r.u32());
        TRELLIS_TRY_ASSIGN(f.result, type());
        TRELLIS_TRY_ASSIGN(f.resultFlags, r.u16());
        TRELLIS_TRY_ASSIGN(uint16_t n, r.u16());
        for (uint16_t i = 0; i < n; ++i) {
            Param p;
            TRELLIS_TRY_ASSIGN(p.name, str());
            TRELLIS_TRY_ASSIGN(p.type, type());
            TRELLIS_TRY_ASSIGN(p.flags, r.u16());
            TRELLIS_TRY_ASSIGN(p.sizeIs, r.i16());
            // sizeIs is -1 for none or the index of a parameter of this function. It may name a
            // later parameter, hence the comparison with n and not with the number read so far.
            // With n = 3, -1 to 2 pass.
            if (p.sizeIs < -1 || p.sizeIs >= int(n)) return Error{TYPE_E_INVDATAREAD};
            if (p.flags & kFHasDefault) TRELLIS_TRY_ASSIGN(p.defaultValue, value());
            f.params.push_back(std::move(p));
        }
        // -1 is permitted besides a real count, as in FUNCDESC::cParamsOpt, where it marks a
        // variable argument list. The count can't exceed the parameters present.
        if (f.optionalCount < -1 || f.optionalCount > int(n)) return Error{TYPE_E_INVDATAREAD};
        return f;
    }

    // Mirrors Encoder::var. varKind is checked before the strings are read and later chooses
    // between a value and an offset with a size.
    Result<Var> var() {
        Var v;
        TRELLIS_TRY_ASSIGN(v.memid, r.i32());
        TRELLIS_TRY_ASSIGN(v.varKind, r.u8());
        TRELLIS_TRY_ASSIGN(v.flags, r.u16());
        if (v.varKind > 3) return Error{TYPE_E_UNSUPFORMAT};
        TRELLIS_TRY_ASSIGN(v.name, str());
        TRELLIS_TRY_ASSIGN(v.doc, str());
        TRELLIS_TRY_ASSIGN(v.helpContext, r.u32());
        TRELLIS_TRY_ASSIGN(v.type, type());
        if (v.varKind == 2) {
            TRELLIS_TRY_ASSIGN(v.value, value());
        } else {
            TRELLIS_TRY_ASSIGN(v.offset, r.u32());
            TRELLIS_TRY_ASSIGN(v.size, r.u32());
        }
        return v;
    }

    Result<TypeInfo> typeInfo() {
        TypeInfo t;
        TRELLIS_TRY_ASSIGN(uint8_t kind, r.u8());
        // Tested on the raw byte, before the cast, so that Kind doesn't take a value outside its
        // enumerators. Union is the highest one.
        if (kind > uint8_t(Kind::Union)) return Error{TYPE_E_UNSUPFORMAT};
        t.kind = Kind(kind);
        TRELLIS_TRY_ASSIGN(t.guid, r.guid());
        TRELLIS_TRY_ASSIGN(t.name, str());
        TRELLIS_TRY_ASSIGN(t.doc, str());
        TRELLIS_TRY_ASSIGN(t.helpContext, r.u32());
        TRELLIS_TRY_ASSIGN(t.flags, r.u16());
        TRELLIS_TRY_ASSIGN(t.major, r.u16());
        TRELLIS_TRY_ASSIGN(t.minor, r.u16());
        TRELLIS_TRY_ASSIGN(t.sizeInstance, r.u32());
        TRELLIS_TRY_ASSIGN(t.alignment, r.u16());
        TRELLIS_TRY_ASSIGN(t.sizeVft, r.u16());
        // For other kinds alias keeps its default-constructed state; checkIndexes passes over it
        // all the same.
        if (t.kind == Kind::Alias) TRELLIS_TRY_ASSIGN(t.alias, type());
        TRELLIS_TRY_ASSIGN(uint32_t impls, r.u32());
        for (uint32_t i = 0; i < impls; ++i) {
            ImplType it;
            TRELLIS_TRY_ASSIGN(it.ref, r.u32());
            TRELLIS_TRY_ASSIGN(it.flags, r.i32());
            t.impls.push_back(it);
        }
        TRELLIS_TRY_ASSIGN(uint32_t funcs, r.u32());
        // The count is 32 bits in the file, but TYPEATTR::cFuncs is a WORD: 65536 functions would
        // be reported as 0. The same holds for the variables below.
        if (funcs > 0xFFFF) return Error{TYPE_E_INVDATAREAD};
        for (uint32_t i = 0; i < funcs; ++i) {
            TRELLIS_TRY_ASSIGN(Func f, func());
            t.funcs.push_back(std::move(f));
        }
        TRELLIS_TRY_ASSIGN(uint32_t vars, r.u32());
        if (vars > 0xFFFF) return Error{TYPE_E_INVDATAREAD};
        for (uint32_t i = 0; i < vars; ++i) {
            TRELLIS_TRY_ASSIGN(Var v, var());
            t.vars.push_back(std::move(v));
        }
        return t;
    }

    // Reads the whole file in the order in which Encoder::library writes it. The first failure
    // ends the decoding with its error, so a caller gets a complete library or none.
    Result<Library> library() {
        Library lib;
        TRELLIS_TRY_ASSIGN(uint32_t magic, r.u32());
        if (magic != kMagic) return Error{TYPE_E_UNSUPFORMAT};
        TRELLIS_TRY_ASSIGN(uint16_t fmajor, r.u16());
        TRELLIS_TRY_ASSIGN(uint16_t fminor, r.u16());
        (void)fminor;  // later minor versions only add what a reader may ignore at the end
        if (fmajor != kFormatMajor) return Error{TYPE_E_UNSUPFORMAT};
        TRELLIS_TRY_ASSIGN(uint32_t payload, r.u32());
        TRELLIS_TRY_ASSIGN(uint32_t reserved, r.u32());
        (void)reserved;
        // Exact equality is required: a truncated file and one with extra bytes after the payload
        // both fail here, before any of the content is interpreted.
        if (payload != r.remaining()) return Error{TYPE_E_INVDATAREAD};
        TRELLIS_TRY_ASSIGN(lib.libid, r.guid());
        TRELLIS_TRY_ASSIGN(lib.major, r.u16());
        TRELLIS_TRY_ASSIGN(lib.minor, r.u16());
        TRELLIS_TRY_ASSIGN(lib.lcid, r.u32());
        TRELLIS_TRY_ASSIGN(lib.syskind, r.u32());
        TRELLIS_TRY_ASSIGN(lib.flags, r.u16());
        TRELLIS_TRY_ASSIGN(lib.name, str());
        TRELLIS_TRY_ASSIGN(lib.doc, str());
        TRELLIS_TRY_ASSIGN(lib.helpFile, str());
        TRELLIS_TRY_ASSIGN(lib.helpContext, r.u32());
        TRELLIS_TRY_ASSIGN(uint32_t imports, r.u32());
        // Nothing is reserved from the count. Each entry takes at least 28 bytes of input, so a
        // count that is far too large ends in a failed read and not in a huge allocation.
        for (uint32_t i = 0; i < imports; ++i) {
            Import im;
            TRELLIS_TRY_ASSIGN(im.libid, r.guid());
            TRELLIS_TRY_ASSIGN(im.major, r.u16());
            TRELLIS_TRY_ASSIGN(im.minor, r.u16());
            TRELLIS_TRY_ASSIGN(im.lcid, r.u32());
            TRELLIS_TRY_ASSIGN(im.file, str());
            lib.imports.push_back(std::move(im));
        }
        TRELLIS_TRY_ASSIGN(uint32_t refs, r.u32());
        for (uint32_t i = 0; i < refs; ++i) {
            Reference ref;
            TRELLIS_TRY_ASSIGN(uint8_t kind, r.u8());
            TRELLIS_TRY_ASSIGN(uint8_t view, r.u8());
            // Both bytes are booleans; refusing other values keeps them from being silently taken
            // for false.
            if (kind > 1 || view > 1) return Error{TYPE_E_UNSUPFORMAT};
            ref.imported = kind == 1;
            ref.vtableView = view == 1;
            TRELLIS_TRY_ASSIGN(ref.index, r.u32());
            if (ref.imported) {
                TRELLIS_TRY_ASSIGN(ref.guid, r.guid());
                TRELLIS_TRY_ASSIGN(ref.name, str());
            }
            lib.refs.push_back(std::move(ref));
        }
        TRELLIS_TRY_ASSIGN(uint32_t types, r.u32());
        for (uint32_t i = 0; i < types; ++i) {
            TRELLIS_TRY_ASSIGN(TypeInfo t, typeInfo());
            lib.types.push_back(std::move(t));
        }
        if (!r.atEnd()) return Error{TYPE_E_INVDATAREAD};
        // Runs last because references are read before the types they point to. Afterwards users
        // of the library can index refs, imports and types without checking again.
        TRELLIS_TRY(checkIndexes(lib));
        return lib;
    }

private:
    // Checks a type and everything nested in it, since a VT_USERDEFINED usually sits below a
    // VT_PTR.
    static HRESULT checkType(const Library& lib, const TypeDesc& t) {
        if (t.vt == VT_USERDEFINED && t.ref >= lib.refs.size()) return TYPE_E_INVDATAREAD;
        for (auto& i : t.inner) TRELLIS_TRY(checkType(lib, i));
        return S_OK;
    }
    static HRESULT checkIndexes(const Library& lib) {
        for (auto& ref : lib.refs) {
            // index counts in a different table depending on imported. With one import and three
            // types, index 2 is valid for a local reference and invalid for an imported one.
            if (ref.index >= (ref.imported ? lib.imports.size() : lib.types.size())) return TYPE_E_INVDATAREAD;
        }
        for (auto& t : lib.types) {
            TRELLIS_TRY(checkType(lib, t.alias));
            for (auto& i : t.impls) {
                if (i.ref >= lib.refs.size()) return TYPE_E_INVDATAREAD;
            }
            for (auto& f : t.funcs) {
                TRELLIS_TRY(checkType(lib, f.result));
                for (auto& p : f.params) TRELLIS_TRY(checkType(lib, p.type));
            }
            for (auto& v : t.vars) TRELLIS_TRY(checkType(lib, v.type));
        }
        return S_OK;
    }

    ByteReader r;
};

}  // namespace

// Returns the position of an equal reference if there is one, so that repeated uses of a type
// share an entry. The linear search compares all that operator== covers, and positions already
// given out stay valid as entries are only appended.
uint32_t Library::addReference(const Reference& r) {
    for (size_t i = 0; i < refs.size(); ++i) {
        if (refs[i] == r) return uint32_t(i);
    }
    refs.push_back(r);
    return uint32_t(refs.size() - 1);
}

// Doesn't validate: indexes outside their tables are written as they are, and decode refuses the
// result.
std::vector<uint8_t> encode(const Library& lib) {
    Encoder e;
    e.library(lib);
    return e.w.take();
}

Result<Library> decode(std::span<const uint8_t> bytes) {
    return Decoder(bytes).library();
}

// Looks at the first four bytes and not at the version or length, so decode can still fail after a
// true result. Input shorter than four bytes gives false without being read.
bool hasMagic(std::span<const uint8_t> bytes) {
    return bytes.size() >= 4 && bytes[0] == 'T' && bytes[1] == 'R' && bytes[2] == 'T' && bytes[3] == 'L';
}

namespace {

// Builds the standard library in memory, so it needs no file. The references created first already
// assume the order in which the types are appended below: IUnknown, IDispatch, GUID.
Library makeStdOle2() {
    constexpr uint16_t kRestricted = 0x1;  // FUNCFLAG_FRESTRICTED
    constexpr uint16_t kIn = 0x1, kOut = 0x2;
    Library lib;
    lib.libid = kStdOleLibid;
    lib.major = 2;
    lib.minor = 0;
    lib.name = "stdole";
    lib.doc = "OLE Automation";

    // 0: IUnknown, 1: IDispatch, 2: GUID.
    uint32_t refUnknown = lib.addReference(Reference{false, 0, {}, {}, true});
    // The reference number and the type index differ: this is the second reference, so refGuid is
    // 1, while the GUID record it points to is type 2.
    uint32_t refGuid = lib.addReference(Reference{false, 2, {}, {}, false});
    auto ptr = [](TypeDesc t) { return TypeDesc::pointer(std::move(t)); };
    auto plain = TypeDesc::plain;
    // Fills in what the IUnknown and IDispatch methods have in common. All are marked restricted,
    // which hides them from macro languages; fields not set here keep the defaults of Func.
    auto method = [&](int32_t memid, int slot, const char* name, TypeDesc result, std::vector<Param> params) {
        Func f;
        f.memid = memid;
        f.flags = kRestricted;
        // Slots are turned into byte offsets: with 8-byte pointers, Release in slot 2 gets 16 and
        // Invoke in slot 6 gets 48.
        f.vtableOffset = uint16_t(slot * kPointerSize);
        f.name = name;
        f.result = std::move(result);
        f.params = std::move(params);
        return f;
    };

    TypeInfo unk;
    unk.kind = Kind::Interface;
    unk.guid = IID_IUnknown;
    unk.name = "IUnknown";
    unk.flags = 0x10;  // TYPEFLAG_FHIDDEN
    unk.sizeInstance = kPointerSize;
    unk.alignment = kPointerSize;
    unk.sizeVft = 3 * kPointerSize;
    unk.funcs.push_back(method(0x60000000, 0, "QueryInterface", plain(VT_HRESULT),
                               {{"riid", ptr(TypeDesc::userDefined(refGuid)), kIn, {}, -1},
                                {"ppvObj", ptr(ptr(plain(VT_VOID))), kOut, {}, -1}}));
    unk.funcs.push_back(method(0x60000001, 1, "AddRef", plain(VT_UI4), {}));
    unk.funcs.push_back(method(0x60000002, 2, "Release", plain(VT_UI4), {}));
    // Must be the first type appended, as refUnknown has index 0.
    lib.types.push_back(std::move(unk));

    TypeInfo disp;
    disp.kind = Kind::Interface;
    disp.guid = IID_IDispatch;
    disp.name = "IDispatch";
    disp.flags = 0x1000;  // TYPEFLAG_FDISPATCHABLE
    disp.sizeInstance = kPointerSize;
    disp.alignment = kPointerSize;
    // Counts the three inherited slots as well as the four added here, although just the four are
    // listed in funcs.
    disp.sizeVft = 7 * kPointerSize;
    // Names IUnknown as the base interface, which is why the methods below start at slot 3 and use
    // a memid range apart from that of IUnknown.
    disp.impls.push_back({refUnknown, 0});
    disp.funcs.push_back(method(0x60010000, 3, "GetTypeInfoCount", plain(VT_HRESULT),
                                {{"pctinfo", ptr(plain(VT_UINT)), kOut, {}, -1}}));
    disp.funcs.push_back(method(0x60010001, 4, "GetTypeInfo", plain(VT_HRESULT),
                                {{"itinfo", plain(VT_UINT), kIn, {}, -1},
                                 {"lcid", plain(VT_UI4), kIn, {}, -1},
                                 {"pptinfo", ptr(ptr(plain(VT_VOID))), kOut, {}, -1}}));
    disp.funcs.push_back(method(0x60010002, 5, "GetIDsOfNames", plain(VT_HRESULT),
                                {{"riid", ptr(TypeDesc::userDefined(refGuid)), kIn, {}, -1},
                                 {"rgszNames", ptr(ptr(plain(VT_I1))), kIn, {}, -1},
                                 {"cNames", plain(VT_UINT), kIn, {}, -1},
                                 {"lcid", plain(VT_UI4), kIn, {}, -1},
                                 {"rgdispid", ptr(plain(VT_I4)), kOut, {}, -1}}));
    disp.funcs.push_back(method(0x60010003, 6, "Invoke", plain(VT_HRESULT),
                                {{"dispidMember", plain(VT_I4), kIn, {}, -1},
                                 {"riid", ptr(TypeDesc::userDefined(refGuid)), kIn, {}, -1},
                                 {"lcid", plain(VT_UI4), kIn, {}, -1},
                                 {"wFlags", plain(VT_UI2), kIn, {}, -1},
                                 {"pdispparams", ptr(plain(VT_VOID)), kIn, {}, -1},
                                 {"pvarResult", ptr(plain(VT_VARIANT)), kOut, {}, -1},
                                 {"pexcepinfo", ptr(plain(VT_VOID)), kOut, {}, -1},
                                 {"puArgErr", ptr(plain(VT_UINT)), kOut, {}, -1}}));
    lib.types.push_back(std::move(disp));

    TypeInfo guid;
    guid.kind = Kind::Record;
    guid.guid = GUID_NULL;
    guid.name = "GUID";
    guid.sizeInstance = 16;
    guid.alignment = 4;
    // Captures guid by reference to number the fields by how many exist already: Data1 gets
    // 0x40000000 and Data4 0x40000003. Each result has to be appended before the next call, or two
    // fields share a memid.
    auto field = [&guid](const char* name, TypeDesc t, uint32_t offset, uint32_t size) {
        Var v;
        v.memid = int32_t(0x40000000 + guid.vars.size());
        v.name = name;
        v.type = std::move(t);
        v.offset = offset;
        v.size = size;
        return v;
    };
    // The offsets leave no gaps: 0 + 4, 4 + 2, 6 + 2 and 8 + 8 end at 16, the sizeInstance set
    // above.
    guid.vars.push_back(field("Data1", plain(VT_UI4), 0, 4));
    guid.vars.push_back(field("Data2", plain(VT_UI2), 4, 2));
    guid.vars.push_back(field("Data3", plain(VT_UI2), 6, 2));
    // In member order: the array type, its element type, an unused reference, and one dimension of
    // 8 elements with lower bound 0.
    TypeDesc data4{VT_CARRAY, {plain(VT_UI1)}, 0, {{8, 0}}};
    guid.vars.push_back(field("Data4", data4, 8, 8));
    lib.types.push_back(std::move(guid));
    return lib;
}

}  // namespace

// Built on the first call and kept until the process ends, so the reference may be held.
// Initialization of a local static is thread-safe, and later calls return the same object.
const Library& stdole2() {
    static const Library lib = makeStdOle2();
    return lib;
}

}  // namespace trellis::typelib
