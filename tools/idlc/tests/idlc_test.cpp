// idlc: diagnostics for malformed IDL (line and column), the header's shape, the type library's contents,
// importlib of another library, and the program's outputs (none on failure).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/oleauto.h"
#include "compile.h"

namespace fs = std::filesystem;
namespace tl = trellis::typelib;

namespace {

// Shared input for the header, type library, import and program tests, so a change here shifts
// expected slots, offsets and ids in several of them. ICalc, IPlain and _Name stand outside the
// library block on purpose: they reach the type library only because the coclass and a parameter
// refer to them. IPlain also uses struct _Name before its typedef, which exercises a forward
// reference.
const char* kCalc = R"IDL(// A calculator.
import "oaidl.idl";
import "ocidl.idl";
#define DISPID_TOTAL 7
	[
		object,
		uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4),
		dual,
		oleautomation,
		helpstring("ICalc Interface"),
		pointer_default(unique)
	]
	interface ICalc : IDispatch
	{
		[id(1), helpstring("method Add")] HRESULT Add([in] int x, [in] int y, [out, retval] int* r);
		[id(2), helpstring("method Subtract")] HRESULT Subtract([in] int x, [in] int y, [out, retval] int* r);
		[propget, id(DISPID_TOTAL)] HRESULT Total([out, retval] long* p);
		[propput, id(DISPID_TOTAL)] HRESULT Total([in] long p);
		HRESULT Name([in, optional, defaultvalue("none")] BSTR s, [out, retval] BSTR* r);
	};
	[object, uuid(41617F85-9623-49AC-BD5B-786DBCA09ABC), oleautomation]
	interface IPlain : IUnknown
	{
		HRESULT Multiply([in] long x, [in] long y, [out] long* result);
		HRESULT Fill([in] long n, [in, out, size_is(n)] struct _Name* names);
	};
	typedef struct _Name {
		unsigned char FirstName[25];
		unsigned char LastName[25];
		unsigned char FullName[60];
	} _Name;
[
	uuid(04D08F9B-FB61-4C95-9620-29C12944C434),
	version(1.2),
	lcid(0x409),
	helpstring("Calc 1.0 Type Library")
]
library CALCLib
{
	importlib("stdole2.tlb");
	[uuid(FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA), helpstring("Calc Class")]
	coclass Calc
	{
		[default] interface ICalc;
		interface IPlain;
	};
	[uuid(0E5E2D1A-1111-4B55-9A0B-0123456789AB)]
	dispinterface DEvents
	{
		properties:
			[id(1)] long Count;
		methods:
			[id(2)] void Changed([in] BSTR what);
	};
	[uuid(0E5E2D1A-2222-4B55-9A0B-0123456789AB), noncreatable]
	coclass Source { [default, source] dispinterface DEvents; };
	typedef enum { Red = 1, Green, Blue = 0x10 } Colour;
};
)IDL";

// Fixes the input name to test.idl, which the diagnostics test expects at the front of each error
// text. A CompileError is not caught here, so in tests that expect success it ends the test as a
// failure.
idlc::Output compile(const std::string& text, idlc::Options options = {}) {
    return idlc::compileText("test.idl", text, options, "test.h");
}

// Returns a reference into lib, so the library must outlive the result. A missing name throws,
// which fails the test at once instead of letting later checks read a wrong type.
const tl::TypeInfo& typeNamed(const tl::Library& lib, const std::string& name) {
    for (auto& t : lib.types) {
        if (t.name == name) return t;
    }
    throw std::runtime_error("no type " + name);
}

// ---- Diagnostics: each malformed snippet with the line and column of its error.

struct Bad {
    // Label printed with a failed check, to tell which row broke.
    const char* what;
    const char* idl;
    // Both count from 1: the unterminated comment that opens its text is expected at 1, 1.
    int line, column;
    // Matched as a substring, so the rest of the wording can change without touching the table.
    const char* message;  // a part of the message
};

const Bad kBad[] = {
    {"missing semicolon after a method",
     "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4), dual]\ninterface I : IDispatch {\n  HRESULT A([in] int x)\n  HRESULT B();\n};\n",
     3, 24, "expected ';'"},
    {"missing semicolon after importlib",
     "[uuid(04D08F9B-FB61-4C95-9620-29C12944C434)]\nlibrary L {\n  importlib(\"stdole2.tlb\")\n};\n", 3, 27,
     "expected ';'"},
    {"unknown attribute", "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4), frob]\ninterface I : IDispatch {};\n", 1,
     54, "unknown attribute 'frob'"},
    {"unknown parameter attribute",
     "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4)]\ninterface I : IUnknown {\n  HRESULT A([inn] int x);\n};\n",
     3, 14, "unknown attribute 'inn'"},
    {"unknown type", "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4)]\ninterface I : IUnknown {\n  HRESULT A([in] Foo x);\n};\n",
     3, 18, "unknown type 'Foo'"},
    {"unknown base interface", "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4)]\ninterface I : IBogus {};\n", 2, 15,
     "unknown interface 'IBogus'"},
    {"unterminated string",
     "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4), helpstring(\"abc)]\ninterface I : IUnknown {};\n", 1, 65,
     "unterminated string"},
    {"duplicate id",
     "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4)]\ninterface I : IDispatch {\n  [id(1)] HRESULT A();\n  [id(1)] HRESULT B();\n};\n",
     4, 4, "duplicate id 1"},
    {"retval not last",
     "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4)]\ninterface I : IDispatch {\n  [id(1)] HRESULT A([out, retval] int* r, [in] int x);\n};\n",
     3, 27, "must be the last parameter"},
    {"retval not out",
     "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4)]\ninterface I : IDispatch {\n  HRESULT A([retval] int* r);\n};\n",
     3, 14, "must be [out]"},
    {"uuid too short", "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD)]\ninterface I : IDispatch {};\n", 1, 15,
     "malformed uuid"},
    {"uuid with a bad digit", "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECDG)]\ninterface I : IDispatch {};\n", 1, 15,
     "malformed uuid"},
    {"dual not from IDispatch", "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4), dual]\ninterface I : IUnknown {};\n",
     2, 11, "must derive from IDispatch"},
    {"dual method not HRESULT",
     "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4), dual]\ninterface I : IDispatch {\n  long A();\n};\n", 3, 8,
     "must return HRESULT"},
    {"unterminated comment", "/* unterminated\ninterface I;\n", 1, 1, "unterminated comment"},
    {"library without uuid", "library L { };", 1, 9, "needs a uuid"},
    {"unknown coclass interface",
     "[uuid(04D08F9B-FB61-4C95-9620-29C12944C434)]\nlibrary L {\n  [uuid(FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA)]\n  coclass C { interface INope; };\n};\n",
     4, 25, "unknown interface 'INope'"},
    {"missing type library",
     "[uuid(04D08F9B-FB61-4C95-9620-29C12944C434)]\nlibrary L {\n  importlib(\"Nowhere.tlb\");\n};\n", 3, 13,
     "cannot find type library"},
    {"importlib outside a library", "importlib(\"stdole2.tlb\");\n", 1, 1, "only inside a library"},
    {"unexpected token", "[object, uuid(A423E8A5-028D-4F50-B263-C79FA775ECD4)]\ninterface I : IUnknown {\n  HRESULT A(;\n};\n",
     3, 13, "expected a type"},
};

TEST(IdlcDiagnostics, MalformedSnippetsGiveLineAndColumn) {
    for (const Bad& b : kBad) {
        // Only CompileError is caught; another exception type would leave the loop and skip the
        // remaining rows.
        try {
            compile(b.idl);
            // Reached only if compile returned. The failure is non-fatal, so the loop still runs
            // the other rows.
            ADD_FAILURE() << b.what << ": compiled without an error";
        } catch (const idlc::CompileError& e) {
            EXPECT_EQ(e.where.line, b.line) << b.what << ": " << e.text();
            EXPECT_EQ(e.where.column, b.column) << b.what << ": " << e.text();
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << b.what << ": " << e.text();
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test: the text must begin with the file name and the line.
            EXPECT_EQ(e.text().rfind("test.idl:" + std::to_string(e.where.line) + ":", 0), 0u) << b.what;
        }
    }
}

// ---- The header.

TEST(IdlcHeader, InterfacesInSlotOrderWithIdentifiersAndWrappers) {
    std::string h = compile(kCalc).header;
    // Plain substring search, so expected fragments must match the generated spacing and line
    // breaks exactly.
    auto has = [&](const std::string& s) { return h.find(s) != std::string::npos; };
    EXPECT_TRUE(has("#ifndef TRELLIS_IDL_TEST_H"));
    EXPECT_TRUE(has("#include \"base/oleauto.h\""));
    // Declaration order is slot order, and a property takes one slot for its getter and another
    // for its setter. IDL long is 32 bits wide, hence int32_t: a C++ long has 8 bytes on 64-bit
    // Linux and would change the signature.
    EXPECT_TRUE(has("struct ICalc : IDispatch {\n"
                    "    virtual HRESULT Add(int32_t x, int32_t y, int32_t* r) = 0;\n"
                    "    virtual HRESULT Subtract(int32_t x, int32_t y, int32_t* r) = 0;\n"
                    "    virtual HRESULT get_Total(int32_t* p) = 0;\n"
                    "    virtual HRESULT put_Total(int32_t p) = 0;\n"
                    "    virtual HRESULT Name(BSTR s, BSTR* r) = 0;\n"));
    // The first three uuid groups become numbers, while the last two are split into eight single
    // bytes: B263-C79FA775ECD4 gives 0xB2, 0x63, 0xC7 and so on.
    EXPECT_TRUE(has("inline constexpr IID IID_ICalc{0xA423E8A5, 0x028D, 0x4F50, {0xB2, 0x63, 0xC7, 0x9F, 0xA7, 0x75, 0xEC, 0xD4}};"));
    EXPECT_TRUE(has("inline constexpr CLSID CLSID_Calc{0xFC058DB6,"));
    EXPECT_TRUE(has("inline constexpr GUID LIBID_CALCLib{0x04D08F9B,"));
    EXPECT_TRUE(has("inline constexpr IID DIID_DEvents{"));
    // ICalc names IDispatch as its base in the macro, while IPlain, directly on IUnknown, uses the
    // shorter form.
    EXPECT_TRUE(has("TRELLIS_DECLARE_IID_BASE(ICalc, IID_ICalc, IDispatch);"));
    EXPECT_TRUE(has("TRELLIS_DECLARE_IID(IPlain, IID_IPlain);"));
    EXPECT_TRUE(has("struct IPlain : IUnknown {\n    virtual HRESULT Multiply(int32_t x, int32_t y, int32_t* result) = 0;\n"
                    "    virtual HRESULT Fill(int32_t n, _Name* names) = 0;\n};"));
    // Byte arrays need no padding, so the size is 25 + 25 + 60 = 110.
    EXPECT_TRUE(has("struct _Name {\n    uint8_t FirstName[25];\n    uint8_t LastName[25];\n    uint8_t FullName[60];\n};\n"
                    "static_assert(sizeof(_Name) == 110);"));
    // Green has no value of its own and takes the previous one plus one, 1 + 1 = 2; the
    // hexadecimal 0x10 is written out as 16.
    EXPECT_TRUE(has("enum Colour : int32_t {\n    Red = 1,\n    Green = 2,\n    Blue = 16,\n};"));
    // Wrappers: declared in the struct, defined after it, only for methods with a retval, and properties.
    EXPECT_TRUE(has("#ifdef TRELLIS_COM_WRAPPERS\n    int32_t Add(int32_t x, int32_t y);\n    int32_t Subtract(int32_t x, int32_t y);\n"
                    "    int32_t GetTotal();\n    void PutTotal(int32_t p);\n    _bstr_t Name(BSTR s);\n#endif"));
    EXPECT_TRUE(has("using ICalcPtr = _com_ptr_t<ICalc>;"));
    // The wrapper overloads the virtual method of the same name: it has two parameters, and
    // passing &result_ as a third selects the raw call. A failed HRESULT is raised as an error
    // instead of being returned.
    EXPECT_TRUE(has("inline int32_t ICalc::Add(int32_t x, int32_t y) {\n    int32_t result_{};\n"
                    "    HRESULT hr_ = Add(x, y, &result_);\n    if (FAILED(hr_)) _com_issue_errorex(hr_, this, IID_ICalc);\n"
                    "    return result_;\n}"));
    // With false, _bstr_t takes over the returned string without copying it; a copy would leave
    // the original with no one to free it.
    EXPECT_TRUE(has("return _bstr_t(result_, false);"));
    // The raw method cannot match this text, because a third parameter follows y there.
    EXPECT_FALSE(has("Multiply(int32_t x, int32_t y);"));  // no retval, no wrapper
}

// ---- The type library.

TEST(IdlcTypeLibrary, LibraryAttributesAndTypes) {
    auto out = compile(kCalc);
    auto decoded = tl::decode(out.typelib);
    // Must be fatal, since the next line dereferences the result.
    ASSERT_TRUE(decoded.ok());
    const tl::Library& lib = *decoded;
    EXPECT_EQ(lib.name, "CALCLib");
    EXPECT_EQ(lib.doc, "Calc 1.0 Type Library");
    EXPECT_EQ(lib.major, 1);
    EXPECT_EQ(lib.minor, 2);
    EXPECT_EQ(lib.lcid, 0x409u);
    ASSERT_EQ(lib.imports.size(), 1u);
    EXPECT_EQ(lib.imports[0].file, "stdole2.tlb");
    EXPECT_TRUE(lib.imports[0].libid == tl::kStdOleLibid);

    // Library members in order, then the outside declarations they name.
    std::vector<std::string> names;
    for (auto& t : lib.types) names.push_back(t.name);
    // ICalc and IPlain come in through coclass Calc, then _Name through the parameter of IPlain's
    // Fill.
    EXPECT_EQ(names, (std::vector<std::string>{"Calc", "DEvents", "Source", "Colour", "ICalc", "IPlain", "_Name"}));

    const tl::TypeInfo& calc = typeNamed(lib, "ICalc");
    EXPECT_EQ(calc.kind, tl::Kind::Interface);
    // 0x1140 is 0x40 for dual, 0x100 for oleautomation and 0x1000 for dispatchable.
    EXPECT_EQ(calc.flags & 0x1140, 0x1140);  // dual, oleautomation, dispatchable
    // Three IUnknown slots, four IDispatch slots and five of its own make 12, at 8 bytes a
    // pointer: 96.
    EXPECT_EQ(calc.sizeVft, 12 * 8);
    ASSERT_EQ(calc.funcs.size(), 5u);
    EXPECT_EQ(calc.funcs[0].name, "Add");
    EXPECT_EQ(calc.funcs[0].memid, 1);
    EXPECT_EQ(calc.funcs[0].vtableOffset, 7 * 8);
    EXPECT_EQ(calc.funcs[0].doc, "method Add");
    ASSERT_EQ(calc.funcs[0].params.size(), 3u);
    EXPECT_EQ(calc.funcs[0].params[0].type.vt, VT_INT);
    EXPECT_EQ(calc.funcs[0].params[2].flags, 0x2 | 0x8);  // out, retval
    EXPECT_EQ(calc.funcs[0].params[2].type.vt, VT_PTR);
    // 2 marks a property getter and 4, below, a setter. The two share id 7 without counting as a
    // duplicate, and that id comes from the DISPID_TOTAL macro, so this also checks that defines
    // are expanded.
    EXPECT_EQ(calc.funcs[2].invKind, 2);
    EXPECT_EQ(calc.funcs[2].memid, 7);
    EXPECT_EQ(calc.funcs[3].invKind, 4);
    EXPECT_EQ(calc.funcs[4].memid, 0x60020004);  // automatic: depth 2, fifth member
    // 0x1 is in, 0x10 optional, and 0x20 says a default value is present.
    EXPECT_EQ(calc.funcs[4].params[0].flags, 0x1 | 0x10 | 0x20);
    EXPECT_EQ(calc.funcs[4].params[0].defaultValue.vt, VT_BSTR);
    EXPECT_EQ(calc.funcs[4].params[0].defaultValue.s, "none");
    ASSERT_EQ(calc.impls.size(), 1u);
    // An impl holds an index into lib.refs, not into lib.types; the reference then says whether
    // its target is imported or local.
    const tl::Reference& base = lib.refs[calc.impls[0].ref];
    EXPECT_TRUE(base.imported);
    EXPECT_TRUE(base.guid == IID_IDispatch);

    const tl::TypeInfo& plain = typeNamed(lib, "IPlain");
    EXPECT_EQ(plain.flags & 0x1140, 0x100);
    // The same automatic numbering as for ICalc's Name: depth 1 in the third and fourth hex
    // digits, member 0 in the low half.
    EXPECT_EQ(plain.funcs[0].memid, 0x60010000);
    EXPECT_EQ(plain.funcs[0].vtableOffset, 3 * 8);
    // The zero-based position of the parameter that holds the count: n is parameter 0.
    EXPECT_EQ(plain.funcs[1].params[1].sizeIs, 0);

    const tl::TypeInfo& name = typeNamed(lib, "_Name");
    EXPECT_EQ(name.kind, tl::Kind::Record);
    EXPECT_EQ(name.sizeInstance, 110u);
    ASSERT_EQ(name.vars.size(), 3u);
    // Each offset is the sum of the sizes before it: 25, then 25 + 25 = 50.
    EXPECT_EQ(name.vars[1].offset, 25u);
    EXPECT_EQ(name.vars[2].offset, 50u);
    EXPECT_EQ(name.vars[2].type.vt, VT_CARRAY);
    EXPECT_EQ(name.vars[2].type.dims[0].elements, 60u);

    const tl::TypeInfo& coclass = typeNamed(lib, "Calc");
    EXPECT_EQ(coclass.kind, tl::Kind::Coclass);
    EXPECT_EQ(coclass.flags & 0x2, 0x2);  // creatable
    ASSERT_EQ(coclass.impls.size(), 2u);
    EXPECT_EQ(coclass.impls[0].flags, 1);  // default
    // For a local reference, index is a position in lib.types.
    EXPECT_EQ(lib.types[lib.refs[coclass.impls[0].ref].index].name, "ICalc");
    // noncreatable clears the bit that coclass Calc has set by default.
    EXPECT_EQ(typeNamed(lib, "Source").flags & 0x2, 0);
    EXPECT_EQ(typeNamed(lib, "Source").impls[0].flags, 3);  // default, source

    const tl::TypeInfo& events = typeNamed(lib, "DEvents");
    EXPECT_EQ(events.kind, tl::Kind::Dispatch);
    ASSERT_EQ(events.vars.size(), 1u);
    EXPECT_EQ(events.vars[0].name, "Count");
    // 4 is the dispatch-only kind: the method is reached through Invoke and has no vtable slot.
    EXPECT_EQ(events.funcs[0].funcKind, 4);

    // Encoding what was decoded gives the same bytes.
    EXPECT_EQ(tl::encode(lib), out.typelib);
}

TEST(IdlcTypeLibrary, ImportlibOfAnotherLibrary) {
    // The process id keeps test processes running at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("idlc-import-" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        // The inner block closes the stream, so the bytes are on disk before the second compile
        // reads them.
        std::ofstream f(dir / "Calc.tlb", std::ios::binary);
        auto bytes = compile(kCalc).typelib;
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // This imports Calc.dll although the folder holds only Calc.tlb: the lookup must find the .tlb
    // beside that name, while the recorded import keeps the name as written.
    const char* user = R"IDL(
import "oaidl.idl";
[uuid(2E89F957-BAF7-4DA7-9E8B-50EFC712A5DE), version(1.0)]
library Vex
{
	importlib("stdole2.tlb");
	importlib("Calc.dll");
	[object, uuid(8238C86F-545E-4A45-B009-29BA569E9663), hidden, dual, nonextensible, oleautomation]
	interface _Calc : IDispatch { };
	[uuid(11F36922-9521-4A1F-B1A0-4BEE7F4B1B95), version(1.0)]
	coclass Calc2 { [default] interface _Calc; interface ICalc; };
	[object, uuid(8238C86F-545E-4A45-B009-29BA569E9664), dual]
	interface IMore : ICalc { HRESULT More([in] Colour c, [out, retval] ICalc** r); };
};
)IDL";
    idlc::Options options;
    options.includeDirs.push_back(dir.string());
    auto out = compile(user, options);
    // The folder can go already, since the output is held in memory.
    fs::remove_all(dir);
    auto lib = tl::decode(out.typelib);
    ASSERT_TRUE(lib.ok());
    ASSERT_EQ(lib->imports.size(), 2u);
    EXPECT_EQ(lib->imports[1].file, "Calc.dll");
    // The version comes from the loaded library's version(1.2), not from the importlib line.
    EXPECT_EQ(lib->imports[1].major, 1);
    EXPECT_EQ(lib->imports[1].minor, 2);
    const tl::TypeInfo& coclass = typeNamed(*lib, "Calc2");
    const tl::Reference& icalc = lib->refs[coclass.impls[1].ref];
    EXPECT_TRUE(icalc.imported);
    // For an imported reference, index is the position in imports, here Calc.dll after
    // stdole2.tlb. It is not ICalc's place among that library's types, which is 4.
    EXPECT_EQ(icalc.index, 1u);
    EXPECT_TRUE(icalc.guid == (GUID{0xA423E8A5, 0x028D, 0x4F50, {0xB2, 0x63, 0xC7, 0x9F, 0xA7, 0x75, 0xEC, 0xD4}}));
    EXPECT_FALSE(icalc.vtableView);
    const tl::TypeInfo& more = typeNamed(*lib, "IMore");
    EXPECT_TRUE(lib->refs[more.impls[0].ref].vtableView);  // the base is the vtable side of dual ICalc
    EXPECT_EQ(more.funcs[0].vtableOffset, 12 * 8);         // after ICalc's twelve slots
    // 0x10 is hidden and 0x80 is nonextensible.
    EXPECT_EQ(typeNamed(*lib, "_Calc").flags & 0x90, 0x90);  // hidden, nonextensible

    // The header declares what it uses from the imported library, each under its own guard.
    EXPECT_NE(out.header.find("#ifndef __ICalc_INTERFACE_DEFINED__"), std::string::npos);
    EXPECT_NE(out.header.find("virtual HRESULT Add(int32_t x, int32_t y, int32_t* r) = 0;"), std::string::npos);
    EXPECT_NE(out.header.find("enum Colour : int32_t"), std::string::npos);
    EXPECT_NE(out.header.find("struct IMore : ICalc {"), std::string::npos);
}

TEST(IdlcTypeLibrary, SlotExtensionLeavesGaps) {
    // IDispatch fills slots 0 to 6, so slot(10) leaves 7, 8 and 9 empty. The method's offset is
    // then 80 and the table 11 slots long, 88 bytes.
    const char* idl = R"IDL(
[uuid(51956DB2-04CA-4379-BC60-FE152CD737F6)]
library Dawn {
	[object, uuid(C266CAD4-902F-496F-8A47-A6721C057122), hidden, dual, nonextensible, oleautomation]
	interface _WakeupClass : IDispatch { [id(0x60030000), slot(10)] HRESULT SetAppWakeUp([in] IDispatch* p); };
};
)IDL";
    auto out = compile(idl);
    auto lib = tl::decode(out.typelib);
    ASSERT_TRUE(lib.ok());
    EXPECT_EQ(lib->types[0].funcs[0].vtableOffset, 10 * 8);
    EXPECT_EQ(lib->types[0].sizeVft, 11 * 8);
    // An explicit id is kept even in the range used for automatic ones, which would have given
    // 0x60020000 here.
    EXPECT_EQ(lib->types[0].funcs[0].memid, 0x60030000);
    // The filler is virtual but not pure, so it holds its slot without forcing implementing
    // classes to define it.
    EXPECT_NE(out.header.find("virtual HRESULT trellis_reserved_slot9() { return E_NOTIMPL; }\n    virtual HRESULT SetAppWakeUp(IDispatch* p) = 0;"),
              std::string::npos);
}

// ---- The program.

int runIdlc(const std::vector<std::string>& args) {
    std::string exe = IDLC_PATH;
    pid_t pid = fork();
    if (pid == 0) {
        // The array borrows its pointers from exe and args, both alive until execv; execv needs
        // the closing null.
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int devnull = ::open("/dev/null", O_WRONLY);
        // Silences the program's error output, because several runs are meant to fail.
        dup2(devnull, 2);
        execv(exe.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A run killed by a signal gives -1, so a crash cannot pass for the expected exit code 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(IdlcProgram, WritesBothFilesOrNone) {
    fs::path dir = fs::temp_directory_path() / ("idlc-run-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto write = [&](const char* name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the program starts.
        std::ofstream(dir / name) << text;
    };
    write("good.idl", kCalc);
    std::string h = (dir / "out.h").string(), t = (dir / "out.tlb").string();
    // The good run comes first so that both outputs exist when the bad input is tried with the
    // same paths.
    ASSERT_EQ(runIdlc({"--header", h, "--tlb", t, (dir / "good.idl").string()}), 0);
    EXPECT_TRUE(fs::exists(h));
    EXPECT_TRUE(fs::exists(t));
    write("bad.idl", kBad[0].idl);
    EXPECT_EQ(runIdlc({"--header", h, "--tlb", t, (dir / "bad.idl").string()}), 1);
    // The failed run must also remove the outputs left by the earlier success, so that stale files
    // do not look current.
    EXPECT_FALSE(fs::exists(h));
    EXPECT_FALSE(fs::exists(t));
    size_t left = 0;
    // Adds 1 for each file name containing .tmp., to catch temporary output left behind by either
    // run.
    for (auto& e : fs::directory_iterator(dir)) left += e.path().filename().string().find(".tmp.") != std::string::npos;
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(runIdlc({"--header", h, "--tlb", t, (dir / "missing.idl").string()}), 1);
    EXPECT_EQ(runIdlc({}), 1);
    fs::remove_all(dir);
}

}  // namespace
