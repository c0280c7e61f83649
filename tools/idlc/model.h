// What idlc knows about one IDL file once parsed and checked: declarations with their attributes, types
// and members, the library block, and the type libraries it imports. Both writers (header, type library)
// read this and nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "automation/typelib_format.h"
#include "base/guid.h"
#include "lexer.h"

namespace idlc {

struct Decl;

struct Type {
    enum class K { Base, Pointer, SafeArray, Named, Void };
    K k = K::Void;
    uint16_t vt = 0;       // K::Base: the variant type
    std::string cpp;       // K::Base: the C++ spelling; any kind: a spelling that replaces the derived one
    std::shared_ptr<Type> inner;  // K::Pointer, K::SafeArray
    Decl* decl = nullptr;  // K::Named
};
using TypePtr = std::shared_ptr<Type>;

struct Param {
    std::string name;
    Location where;
    TypePtr type;
    std::vector<uint32_t> dims;  // fixed array bounds written after the name
    uint16_t flags = 0;          // PARAMFLAG_*
    trellis::typelib::Value defaultValue;
    int sizeIs = -1;
    Location retvalWhere;
};

struct Method {
    std::string name;
    Location where;
    bool hasId = false;
    Location idWhere;
    int32_t memid = 0;
    uint8_t invKind = 1;  // INVOKE_FUNC, _PROPERTYGET 2, _PROPERTYPUT 4, _PROPERTYPUTREF 8
    uint16_t flags = 0;   // FUNCFLAG_*
    std::string helpstring;
    uint32_t helpContext = 0;
    TypePtr result;
    std::vector<Param> params;
    bool vararg = false;
    int slot = -1;        // vtable slot (interfaces)
    bool readonly = false;  // dispinterface properties
    // The C++ name of the vtable entry: Name, get_Name, put_Name or putref_Name.
    std::string cppName() const {
        switch (invKind) {
        case 2: return "get_" + name;
        case 4: return "put_" + name;
        case 8: return "putref_" + name;
        default: return name;
        }
    }
};

struct Field {
    std::string name;
    Location where;
    TypePtr type;
    std::vector<uint32_t> dims;
    std::string helpstring;
    uint32_t offset = 0, size = 0;  // in the record, natural alignment
};

struct EnumConst {
    std::string name;
    int64_t value = 0;
    std::string helpstring;
};

struct CoclassItem {
    Decl* iface = nullptr;
    int32_t flags = 0;  // IMPLTYPEFLAG_*
};

enum class DeclKind { Interface, DispInterface, Coclass, Struct, Enum, Alias };
enum class Origin { Source, Builtin, ImportedIdl, ImportedTlb };

struct Decl {
    DeclKind kind = DeclKind::Interface;
    Origin origin = Origin::Source;
    std::string name;
    std::string tag;  // struct/enum tag when it differs from the name
    Location where;
    bool defined = false;
    bool inLibrary = false;

    bool hasUuid = false;
    GUID uuid{};
    std::string helpstring;
    uint32_t helpContext = 0;
    uint16_t major = 0, minor = 0;
    uint16_t typeFlags = 0;  // TYPEFLAG_* from the attributes

    // Interfaces and dispinterfaces.
    Decl* base = nullptr;
    bool dual = false, oleautomation = false, local = false;
    std::vector<Method> methods;
    std::vector<Method> properties;  // dispinterface properties (result = the property's type)
    int totalSlots = 0;              // interfaces: slots including the inherited ones
    int depth = 0;                   // interfaces: IUnknown 0, IDispatch 1, ...

    // Coclasses.
    std::vector<CoclassItem> impls;
    // Records.
    std::vector<Field> fields;
    uint32_t size = 0, alignment = 1;
    // Enums.
    std::vector<EnumConst> consts;
    // Aliases.
    TypePtr aliased;

    // Imported from a type library: which import, and the type info there.
    int importIndex = -1;
    const trellis::typelib::TypeInfo* imported = nullptr;
    // Imported from another IDL file: the header that declares it.
    std::string header;

    bool derivesFrom(const std::string& ancestor) const {
        for (const Decl* d = this; d; d = d->base) {
            if (d->name == ancestor) return true;
        }
        return false;
    }
};

struct ImportedLibrary {
    std::string file;  // as written in importlib("...")
    std::string path;  // where it was found ("" for the built-in stdole2)
    trellis::typelib::Library lib;
    std::vector<Decl*> decls;  // one per type info, same order (null where a name was already taken)
};

// One item of the header, in source order.
struct Item {
    enum class K { Decl, CppQuote, Library, Include };
    K k;
    Decl* decl = nullptr;
    std::string text;  // CppQuote text, Include header name
};

struct LibraryBlock {
    bool present = false;
    std::string name;
    Location where;
    GUID uuid{};
    bool hasUuid = false;
    uint16_t major = 0, minor = 0;
    uint32_t lcid = 0;
    std::string helpstring, helpFile;
    uint32_t helpContext = 0;
    uint16_t flags = 0;  // LIBFLAG_*
    std::vector<Decl*> members;
    std::vector<int> importlibs;  // indexes into Model::imports, in the order written
};

struct Model {
    std::string file;
    std::vector<std::unique_ptr<Decl>> decls;
    std::vector<Item> items;
    LibraryBlock library;
    std::vector<std::unique_ptr<ImportedLibrary>> imports;
    Decl* iunknown = nullptr;
    Decl* idispatch = nullptr;
    Decl* guidRecord = nullptr;
    std::vector<std::string> dependencies;  // files read besides the input
};

}  // namespace idlc
