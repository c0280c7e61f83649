/*
 * Reads IDL text by recursive descent and fills a Model with declarations, header items, the
 * library block and imported type libraries. parseText creates the Model and runs setUpBuiltins,
 * parseSource and finish, in that order, on one Parser; topLevel picks a construct by its leading
 * keyword and hands it to a function that consumes its tokens. An import re-enters parseSource
 * with its own tokens, while names, defines and constants stay shared, so the importing file sees
 * what its imports declared. Type names must be declared before use, apart from `struct X`, which
 * may run ahead of its definition. The first error throws CompileError and ends the parse.
 */
#include "parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "base/oleauto.h"

namespace idlc {

namespace fs = std::filesystem;
namespace tl = trellis::typelib;

namespace {

// PARAMFLAG_*, FUNCFLAG_*, TYPEFLAG_*, IMPLTYPEFLAG_*, LIBFLAG_* (typelib.h has the names).
enum : uint16_t { PF_IN = 1, PF_OUT = 2, PF_LCID = 4, PF_RETVAL = 8, PF_OPT = 0x10, PF_HASDEFAULT = 0x20 };
// Collected by methodAttrs into Method::flags, for methods and dispinterface properties alike.
// Several attributes on one member combine by OR: [bindable, requestedit] gives 0x4 | 0x8 = 0xC.
enum : uint16_t {
    FF_RESTRICTED = 0x1, FF_SOURCE = 0x2, FF_BINDABLE = 0x4, FF_REQUESTEDIT = 0x8, FF_DISPLAYBIND = 0x10,
    FF_DEFAULTBIND = 0x20, FF_HIDDEN = 0x40, FF_USESGETLASTERROR = 0x80, FF_DEFAULTCOLLELEM = 0x100,
    FF_UIDEFAULT = 0x200, FF_NONBROWSABLE = 0x400, FF_REPLACEABLE = 0x800, FF_IMMEDIATEBIND = 0x1000
};
// Stored in Decl::typeFlags. For interfaces in the source, `dual` and `oleautomation` set the bool
// fields of Decl instead; TF_DUAL and TF_OLEAUTOMATION are read here only from the flags of
// imported type infos, where they fill the same bools.
enum : uint16_t {
    TF_APPOBJECT = 0x1, TF_CANCREATE = 0x2, TF_LICENSED = 0x4, TF_HIDDEN = 0x10, TF_CONTROL = 0x20,
    TF_DUAL = 0x40, TF_NONEXTENSIBLE = 0x80, TF_OLEAUTOMATION = 0x100, TF_RESTRICTED = 0x200,
    TF_AGGREGATABLE = 0x400
};
// Stored per implemented interface of a coclass. An event interface marked [default, source] gets
// 1 | 2 = 3.
enum : int32_t { IF_DEFAULT = 1, IF_SOURCE = 2, IF_RESTRICTED = 4, IF_DEFAULTVTABLE = 8 };
// Stored in LibraryBlock::flags by libraryBlock.
enum : uint16_t { LF_RESTRICTED = 1, LF_CONTROL = 2, LF_HIDDEN = 4 };

// One row of the table of type names known without a declaration: the IDL name, the variant type
// for the type library and the spelling for the C++ header. The spelling can differ from the name,
// as with CURRENCY, which is written as CY. typeSpecifier consults the table only while no
// declaration has taken the name.
struct BaseType {
    const char* name;
    uint16_t vt;
    const char* cpp;
};

// Named base types (typedef names of the system's headers).
const BaseType kNamedTypes[] = {
    {"BSTR", VT_BSTR, "BSTR"},         {"VARIANT", VT_VARIANT, "VARIANT"},
    {"VARIANTARG", VT_VARIANT, "VARIANTARG"}, {"VARIANT_BOOL", VT_BOOL, "VARIANT_BOOL"},
    {"DATE", VT_DATE, "DATE"},         {"CURRENCY", VT_CY, "CY"},
    {"CY", VT_CY, "CY"},               {"HRESULT", VT_HRESULT, "HRESULT"},
    {"SCODE", VT_ERROR, "SCODE"},      {"DECIMAL", VT_DECIMAL, "DECIMAL"},
    {"LPSTR", VT_LPSTR, "LPSTR"},      {"LPCSTR", VT_LPSTR, "LPCSTR"},
    {"LPWSTR", VT_LPWSTR, "LPWSTR"},   {"LPCWSTR", VT_LPWSTR, "LPCWSTR"},
    {"LPOLESTR", VT_LPWSTR, "LPOLESTR"}, {"LPCOLESTR", VT_LPWSTR, "LPCOLESTR"},
    {"BYTE", VT_UI1, "BYTE"},          {"UCHAR", VT_UI1, "BYTE"},
    {"WORD", VT_UI2, "WORD"},          {"USHORT", VT_UI2, "USHORT"},
    {"DWORD", VT_UI4, "DWORD"},        {"ULONG", VT_UI4, "ULONG"},
    {"LONG", VT_I4, "LONG"},           {"SHORT", VT_I2, "SHORT"},
    {"UINT", VT_UINT, "UINT"},         {"INT", VT_INT, "INT"},
    {"BOOL", VT_I4, "BOOL"},           {"LCID", VT_UI4, "LCID"},
    {"DISPID", VT_I4, "DISPID"},       {"MEMBERID", VT_I4, "MEMBERID"},
    {"CHAR", VT_I1, "CHAR"},           {"FLOAT", VT_R4, "FLOAT"},
    {"DOUBLE", VT_R8, "DOUBLE"},       {"LONGLONG", VT_I8, "LONGLONG"},
    {"ULONGLONG", VT_UI8, "ULONGLONG"}, {"OLE_COLOR", VT_UI4, "ULONG"},
    {"WCHAR", VT_UI2, "WCHAR"},        {"OLECHAR", VT_UI2, "OLECHAR"},
    {"VARTYPE", VT_UI2, "VARTYPE"},    {"INT_PTR", VT_I8, "intptr_t"},
    {"UINT_PTR", VT_UI8, "uintptr_t"}, {"LONG_PTR", VT_I8, "LONG_PTR"},
    {"ULONG_PTR", VT_UI8, "ULONG_PTR"}, {"SIZE_T", VT_UI8, "SIZE_T"},
};

// The C++ spelling of a plain variant type (types read back from a type library).
const char* cppOfVt(uint16_t vt) {
    // VT_INT shares a spelling with VT_I4, and VT_UINT with VT_UI4, so the distinction survives
    // only in Type::vt. A type without a plain spelling gives null, and importedType then falls
    // back to int32_t.
    switch (vt) {
    case VT_I1: return "char";
    case VT_I2: return "int16_t";
    case VT_I4: case VT_INT: return "int32_t";
    case VT_I8: return "int64_t";
    case VT_UI1: return "uint8_t";
    case VT_UI2: return "uint16_t";
    case VT_UI4: case VT_UINT: return "uint32_t";
    case VT_UI8: return "uint64_t";
    case VT_R4: return "float";
    case VT_R8: return "double";
    case VT_CY: return "CY";
    case VT_DATE: return "DATE";
    case VT_BSTR: return "BSTR";
    case VT_ERROR: return "SCODE";
    case VT_BOOL: return "VARIANT_BOOL";
    case VT_VARIANT: return "VARIANT";
    case VT_DECIMAL: return "DECIMAL";
    case VT_HRESULT: return "HRESULT";
    case VT_LPSTR: return "LPSTR";
    case VT_LPWSTR: return "LPWSTR";
    case VT_VOID: return "void";
    default: return nullptr;
    }
}

// Names that constant expressions may use without any declaration, such as id(DISPID_NEWENUM),
// which yields -4. primary() looks here after the enum constants and before the #defines, so an
// enum constant of the same name wins and a #define of the same name loses.
const std::map<std::string, int64_t>& builtinConstants() {
    // Built on the first call and kept for the life of the process; later calls return the same
    // map.
    static const std::map<std::string, int64_t> m = {
        {"DISPID_UNKNOWN", -1},      {"DISPID_VALUE", 0},          {"DISPID_PROPERTYPUT", -3},
        {"DISPID_NEWENUM", -4},      {"DISPID_EVALUATE", -5},      {"DISPID_CONSTRUCTOR", -6},
        {"DISPID_DESTRUCTOR", -7},   {"DISPID_COLLECT", -8},       {"DISPID_AUTOSIZE", -500},
        {"DISPID_BACKCOLOR", -501},  {"DISPID_BACKSTYLE", -502},   {"DISPID_BORDERCOLOR", -503},
        {"DISPID_BORDERSTYLE", -504}, {"DISPID_BORDERWIDTH", -505}, {"DISPID_DRAWMODE", -507},
        {"DISPID_FILLCOLOR", -510},  {"DISPID_FONT", -512},        {"DISPID_FORECOLOR", -513},
        {"DISPID_ENABLED", -514},    {"DISPID_HWND", -515},        {"DISPID_TABSTOP", -516},
        {"DISPID_TEXT", -517},       {"DISPID_CAPTION", -518},     {"DISPID_REFRESH", -550},
        {"DISPID_DOCLICK", -551},    {"DISPID_ABOUTBOX", -552},    {"DISPID_CLICK", -600},
        {"DISPID_DBLCLICK", -601},   {"DISPID_KEYDOWN", -602},     {"DISPID_KEYPRESS", -603},
        {"DISPID_KEYUP", -604},      {"DISPID_MOUSEDOWN", -605},   {"DISPID_MOUSEMOVE", -606},
        {"DISPID_MOUSEUP", -607},    {"DISPID_ERROREVENT", -608},  {"TRUE", 1},
        {"FALSE", 0},                {"VARIANT_TRUE", -1},         {"VARIANT_FALSE", 0},
    };
    return m;
}

// Tells importStatement which imports to pass over without looking for a file. What sources need
// from these system files comes from kNamedTypes, builtinConstants and setUpBuiltins instead, so a
// type missing from those is unknown even when the import is present.
bool isBuiltinImport(const std::string& name) {
    static const char* names[] = {"oaidl.idl", "ocidl.idl", "unknwn.idl", "objidl.idl", "wtypes.idl",
                                  "oleidl.idl", "servprov.idl", "urlmon.idl", "msxml.idl", "docobj.idl",
                                  "basetsd.h", "wtypesbase.idl", "objidlbase.idl"};
    // The comparison ignores case but covers the whole text: "OAIdl.idl" matches, while a name
    // with a directory in front does not and is searched for like any other file.
    std::string lower = name;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* n : names) {
        if (lower == n) return true;
    }
    return false;
}

// One entry of a [...] list, kept as unevaluated tokens. The list is read before the construct it
// belongs to is known, so each declaration function first checks the names with allowOnly and then
// evaluates the arguments it wants through stringArg, intArg, uuidArg or versionArg.
struct Attr {
    std::string name;
    Location where;
    bool hasArgs = false;
    Location argsWhere;
    // One token list per argument, split at the commas outside nested parentheses. Empty for an
    // attribute without parentheses and also for `name()`; an empty inner list stands for an
    // argument left out, as the first one in size_is(, n).
    std::vector<std::vector<Token>> args;
};
using Attrs = std::vector<Attr>;

// Reads a whole file as raw bytes; binary mode matters because importlib reads type libraries
// through it as well. An empty file and a failed open both return an empty string, so callers must
// test `ok`.
std::string readFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ok = false;
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    ok = true;
    return ss.str();
}

// Returns -1 for a character that is not a hex digit, which parseUuid relies on to reject
// misplaced dashes.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "A423E8A5-028D-4F50-B263-C79FA775ECD4", with or without braces.
bool parseUuid(std::string text, GUID& out) {
    // 38 characters are the 36 of the plain form plus two braces. A single brace, or any other
    // length, fails the length test that follows.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return false;
    uint8_t bytes[16];
    int n = 0;
    for (size_t i = 0; i < 36;) {
        // The dashes of the 8-4-4-4-12 form. Every group between them has an even number of
        // digits, so stepping by two lands exactly on each dash and text[i + 1] stays inside the
        // 36 characters.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[n++] = uint8_t(hi * 16 + lo);
        i += 2;
    }
    // The first three fields are numbers, put together from the digits in written order by shifts,
    // so the result does not depend on the byte order of the machine. For A423E8A5-... the bytes
    // A4 23 E8 A5 give Data1 = 0xA423E8A5. The last eight bytes are an array and are copied as
    // written.
    out.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    out.Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    out.Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    std::memcpy(out.Data4, bytes + 8, 8);
    return true;
}

// Holds the token cursor and the symbol tables of one parse. Decls are owned by Model::decls
// through unique_ptr, so the raw Decl pointers in the tables, types and items stay valid while
// that vector grows, and remain usable after the Parser is gone as long as the Model lives.
class Parser {
public:
    // Both arguments are kept by reference and must outlive the parser.
    Parser(Model& model, const Options& options) : m_(model), options_(options) {}

    // Must run before parseSource: REFIID and its relatives need guidRecord, and dispinterfaces
    // and imported interfaces take idispatch and iunknown as bases. The Decls get Origin::Builtin,
    // which later stops walks up the base chain and lets the source repeat a declaration such as
    // `interface IUnknown;`.
    void setUpBuiltins() {
        // Makes a built-in interface that is already defined. `slots` counts the inherited vtable
        // entries too, since checkInterface starts a derived interface's own methods at its base's
        // totalSlots. The methods themselves are not listed.
        auto make = [&](const char* name, const GUID& iid, Decl* base, int slots) {
            auto d = std::make_unique<Decl>();
            d->kind = DeclKind::Interface;
            d->origin = Origin::Builtin;
            d->name = name;
            d->defined = true;
            d->hasUuid = true;
            d->uuid = iid;
            d->base = base;
            d->totalSlots = slots;
            d->depth = base ? base->depth + 1 : 0;
            Decl* p = d.get();
            m_.decls.push_back(std::move(d));
            names_[name] = p;
            return p;
        };
        // The three methods of IUnknown fill slots 0 to 2. IDispatch adds four, hence 7, and
        // IClassFactory adds two, hence 5. IUnknown comes first because the other two point to it.
        m_.iunknown = make("IUnknown", IID_IUnknown, nullptr, 3);
        m_.idispatch = make("IDispatch", IID_IDispatch, m_.iunknown, 7);
        m_.idispatch->typeFlags = 0x1000;
        make("IClassFactory", IID_IClassFactory, m_.iunknown, 5);
        auto g = std::make_unique<Decl>();
        g->kind = DeclKind::Struct;
        g->origin = Origin::Builtin;
        g->name = "GUID";
        g->defined = true;
        // Set by hand because layout() does not run for this record: a GUID has no fields listed
        // here, yet structs holding one need its size and alignment.
        g->size = 16;
        g->alignment = 4;
        m_.guidRecord = g.get();
        // Three names for one Decl, so a parameter of type IID or CLSID refers to the same record
        // as GUID.
        names_["GUID"] = g.get();
        names_["IID"] = g.get();
        names_["CLSID"] = g.get();
        m_.decls.push_back(std::move(g));
    }

    // Parses one file from start to end: once for the input and again, nested, for each imported
    // IDL file. `origin` and `header` are stamped on the Decls made meanwhile. Only the cursor and
    // these per-file values are restored at the end; names_, tags_, defines_ and enumValues_ keep
    // what the file added, which is how an import makes its declarations available.
    void parseSource(const std::string& file, const std::string& text, Origin origin, const std::string& header) {
        LexResult lexed = lex(file, text);
        // Save the state of the including file; an import parses with its own tokens.
        std::string savedFile = file_;
        // From here on fail() reports this file, so an error inside an import names the imported
        // file and not the importer.
        file_ = file;
        // Moving the vector out and later back keeps its storage, so references to tokens held by
        // callers further up, such as the one in importStatement, still point at their tokens
        // after the nested parse.
        auto savedTokens = std::move(toks_);
        size_t savedPos = pos_;
        Origin savedOrigin = origin_;
        std::string savedHeader = header_;
        // lex() puts a Tok::End last, and the cursor functions depend on it: peek() and next()
        // stop at the last token instead of running off the vector.
        toks_ = std::move(lexed.tokens);
        pos_ = 0;
        origin_ = origin;
        header_ = header;
        for (auto& [k, v] : lexed.defines) defines_[k] = v;
        while (peek().kind != Tok::End) topLevel(false);
        // Reached only on success. When an error is thrown nothing is restored, and the parser
        // must not be used again.
        toks_ = std::move(savedTokens);
        pos_ = savedPos;
        origin_ = savedOrigin;
        header_ = savedHeader;
        file_ = savedFile;
    }

    // Run after the whole input has been read. Interfaces and dispinterfaces may stay
    // forward-declared, but a struct mentioned as `struct X` must have been defined by now, since
    // declare() created its Decl on the first mention without knowing the members.
    void finish() {
        for (auto& d : m_.decls) {
            if ((d->origin == Origin::Source || d->origin == Origin::ImportedIdl) && !d->defined &&
                d->kind != DeclKind::Interface && d->kind != DeclKind::DispInterface)
                fail(d->where, "'" + d->name + "' is declared but never defined");
        }
    }

private:
    // ---- Tokens.

    const Token& peek(size_t ahead = 0) const {
        // Looking past the end yields Tok::End, so callers can test peek(1) or peek(2) without
        // checking how many tokens remain.
        size_t i = std::min(pos_ + ahead, toks_.size() - 1);
        return toks_[i];
    }
    // Does not move past Tok::End: at the end of the file it keeps returning that token. Loops
    // that consume until a closing bracket must therefore test for Tok::End themselves, or they
    // would spin.
    const Token& next() {
        const Token& t = toks_[pos_];
        if (pos_ + 1 < toks_.size()) ++pos_;
        return t;
    }
    // The token consumed last, used to place an error just behind it. At the start of a file it is
    // the first token.
    const Token& previous() const { return toks_[pos_ > 0 ? pos_ - 1 : 0]; }
    // Consumes the punctuation only if it comes next, and tells whether it did. Used for optional
    // parts and to end loops, where expect() would raise an error.
    bool accept(const char* punct) {
        if (peek().is(punct)) {
            next();
            return true;
        }
        return false;
    }
    std::string describe(const Token& t) const {
        switch (t.kind) {
        case Tok::End: return "end of file";
        case Tok::String: return "string \"" + t.text + "\"";
        default: return "'" + t.text + "'";
        }
    }
    // The one place where the parser builds a CompileError. It takes the file name from file_, so
    // `where` must be a position in the file being parsed at that moment.
    [[noreturn]] void fail(Location where, const std::string& message) const {
        throw CompileError(file_, where, message);
    }
    [[noreturn]] void failAt(const Token& t, const std::string& message) const { fail(t.where, message); }
    // Requires the punctuation and consumes it. For a missing ';' the offending token may be many
    // lines further down, so that case is reported at the end of the previous token; everything
    // else is reported at the token found instead.
    void expect(const char* punct) {
        if (peek().is(punct)) {
            next();
            return;
        }
        // A missing terminator is reported where it belongs: just after the previous token.
        if (std::strcmp(punct, ";") == 0 && pos_ > 0) fail(previous().end, "expected ';'");
        failAt(peek(), std::string("expected '") + punct + "' but found " + describe(peek()));
    }
    // `what` completes the message "expected ... but found ...", so it needs its article, as in "a
    // method name". The returned reference points into toks_ and stays good while the file is
    // parsed.
    const Token& expectIdent(const char* what) {
        if (peek().kind != Tok::Ident) failAt(peek(), std::string("expected ") + what + " but found " + describe(peek()));
        return next();
    }
    const Token& expectString(const char* what) {
        if (peek().kind != Tok::String) failAt(peek(), std::string("expected ") + what + " but found " + describe(peek()));
        return next();
    }

    // ---- Attributes.

    Attrs attributes() {
        Attrs out;
        if (!accept("[")) return out;
        if (accept("]")) return out;
        while (true) {
            const Token& name = expectIdent("an attribute");
            Attr a;
            a.name = name.text;
            a.where = name.where;
            if (peek().is("(")) {
                a.hasArgs = true;
                // next() returns the opening parenthesis, so this is the position right behind it.
                a.argsWhere = next().end;
                // Counts the parentheses opened inside the argument list. Only a comma or ')' at
                // depth 0 ends an argument, so size_is((a + b) * 2, n) splits into two arguments
                // and the inner ')' stays in the first.
                int depth = 0;
                std::vector<Token> arg;
                while (true) {
                    const Token& t = peek();
                    if (t.kind == Tok::End) failAt(t, "expected ')' but found end of file");
                    if (depth == 0 && t.is(")")) {
                        next();
                        break;
                    }
                    if (depth == 0 && t.is(",")) {
                        // The argument so far is moved into the list, and clear() puts the
                        // moved-from vector back into a known empty state for the next one.
                        a.args.push_back(std::move(arg));
                        arg.clear();
                        next();
                        continue;
                    }
                    if (t.is("(")) ++depth;
                    if (t.is(")")) --depth;
                    arg.push_back(next());
                }
                // The last argument has no comma behind it and is added here. For `name()` that
                // leaves a single empty argument, which the next line removes so that the list
                // counts as having none.
                a.args.push_back(std::move(arg));
                if (!a.args.empty() && a.args.back().empty() && a.args.size() == 1) a.args.clear();
            }
            out.push_back(std::move(a));
            if (accept("]")) break;
            expect(",");
        }
        return out;
    }

    // Rejects the first attribute outside the allowed list, at the attribute's own position.
    // `custom` passes for every construct and is then ignored. An attribute that is allowed but
    // not handled by the caller is dropped silently, so a newly supported one has to be added both
    // here and where the flags are set.
    void allowOnly(const Attrs& attrs, std::initializer_list<const char*> allowed, const char* what) {
        for (auto& a : attrs) {
            bool ok = false;
            for (const char* n : allowed) ok = ok || a.name == n;
            if (a.name == "custom") ok = true;
            if (!ok) fail(a.where, "unknown attribute '" + a.name + "' for " + what);
        }
    }

    // Returns the first attribute of that name or null. The pointer refers into `attrs`.
    const Attr* find(const Attrs& attrs, const char* name) const {
        for (auto& a : attrs) {
            if (a.name == name) return &a;
        }
        return nullptr;
    }

    // Guarantees exactly one argument with at least one token, so callers may use arg[0] and
    // arg.back() freely. The result is a reference into the Attr, which must outlive it.
    const std::vector<Token>& singleArg(const Attr& a) {
        if (a.args.size() != 1 || a.args[0].empty()) fail(a.where, "attribute '" + a.name + "' needs one argument");
        return a.args[0];
    }

    std::string stringArg(const Attr& a) {
        auto& arg = singleArg(a);
        std::string s;
        for (auto& t : arg) {
            if (t.kind != Tok::String) failAt(t, "attribute '" + a.name + "' needs a string");
            s += t.text;  // adjacent literals join
        }
        return s;
    }

    // The lexer delivers the text inside uuid(...) as one token, so more than one token is
    // malformed as well. parseUuid accepts the form with braces too.
    GUID uuidArg(const Attr& a) {
        auto& arg = singleArg(a);
        GUID g{};
        if (arg.size() != 1 || !parseUuid(arg[0].text, g)) failAt(arg[0], "malformed uuid '" + arg[0].text + "'");
        return g;
    }

    // Joins the tokens to text and splits at the first dot, so the two halves are whole numbers
    // and not a decimal fraction: 2.10 is major 2, minor 10. Without a dot the minor version is 0.
    // 1.2.3 fails because the minor part would be "2.3".
    void versionArg(const Attr& a, uint16_t& major, uint16_t& minor) {
        auto& arg = singleArg(a);
        std::string text;
        for (auto& t : arg) text += t.text;
        size_t dot = text.find('.');
        // Each half must be 1 to 5 digits and at most 65535. The length test comes before
        // std::stoul, so that call cannot overflow, and the digits test rules out signs and
        // spaces, which std::stoul would accept.
        auto num = [&](const std::string& s) -> uint16_t {
            if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), ::isdigit) || std::stoul(s) > 0xFFFF)
                failAt(arg[0], "malformed version '" + text + "'");
            return uint16_t(std::stoul(s));
        };
        major = num(text.substr(0, dot));
        minor = dot == std::string::npos ? 0 : num(text.substr(dot + 1));
    }

    // ---- Constant expressions (id(...), lcid(...), enum values, defaultvalue(...)).

    struct Expr {
        // A cursor over a token list that it only refers to; the list must outlive it. primary()
        // and binary() both advance `i`, and whoever started the evaluation checks that it reached
        // the end.
        const std::vector<Token>& t;
        size_t i = 0;
    };

    int64_t numberValue(const Token& t) {
        // Suffixes carry no meaning here, since all arithmetic is done in int64_t. "0x10L" becomes
        // "0x10", of which "10" is read in base 16 with used = 2; adding the two skipped
        // characters gives 4, the full length, so the number is accepted.
        std::string s = t.text;
        while (!s.empty() && (s.back() == 'L' || s.back() == 'l' || s.back() == 'U' || s.back() == 'u')) s.pop_back();
        try {
            size_t used = 0;
            int64_t v;
            if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) v = int64_t(std::stoull(s.substr(2), &used, 16)), used += 2;
            else v = int64_t(std::stoull(s, &used, 10));
            // std::stoull stops quietly at the first character it cannot use, so "1.5" would read
            // as 1. Comparing the count with the length turns that into an error; the exception
            // thrown here is caught just below, together with the library's out-of-range one.
            if (used != s.size()) throw std::invalid_argument("x");
            return v;
        } catch (const std::exception&) {
            failAt(t, "malformed number '" + t.text + "'");
        }
    }

    // One operand with its unary operators, a parenthesised expression, a number, a character or a
    // name. Unary operators apply to the next operand only, so -1 + 2 is 1. `depth` counts nested
    // #define expansions and is passed on unchanged by everything but the expansion itself.
    int64_t primary(Expr& e, int depth) {
        // At the end of the list there is no token to blame, so the error is placed just behind
        // the last one, or at 0:0 for an empty list.
        if (e.i >= e.t.size()) fail(e.t.empty() ? Location{} : e.t.back().end, "expected a constant");
        const Token& t = e.t[e.i++];
        if (t.is("-")) return -primary(e, depth);
        if (t.is("+")) return primary(e, depth);
        if (t.is("~")) return ~primary(e, depth);
        if (t.is("(")) {
            // Precedence starts again at 0 inside parentheses. binary() stops at ')' because
            // precedence() gives 0 for it, and the token is then consumed here.
            int64_t v = binary(e, 0, depth);
            if (e.i >= e.t.size() || !e.t[e.i].is(")")) failAt(t, "expected ')'");
            ++e.i;
            return v;
        }
        if (t.kind == Tok::Number) return numberValue(t);
        if (t.kind == Tok::Char && t.text.size() == 1) return static_cast<unsigned char>(t.text[0]);
        if (t.kind == Tok::Ident) {
            // Enum and const names come first, then the built-in constants, then the #defines. A
            // #define is text and is evaluated at each use. The depth limit ends a chain that
            // leads back to itself: after 16 nested expansions the name is reported as unknown.
            if (auto it = enumValues_.find(t.text); it != enumValues_.end()) return it->second;
            if (auto it = builtinConstants().find(t.text); it != builtinConstants().end()) return it->second;
            if (auto it = defines_.find(t.text); it != defines_.end() && depth < 16) {
                LexResult sub = lex(file_, it->second);
                // Drops the Tok::End that lex() adds, so the cursor reaching the size of the list
                // means that the whole text was used.
                sub.tokens.pop_back();
                // The new tokens carry positions within the define's own text. Giving them the
                // position of the name makes errors point to where the constant is used.
                for (auto& st : sub.tokens) st.where = t.where, st.end = t.end;
                if (sub.tokens.empty()) failAt(t, "'" + t.text + "' has no value");
                // `inner` refers to sub.tokens, which live until the end of this block. The text
                // is evaluated as a unit: with `#define N 1 + 2`, N * 2 gives 6, not the 5 of
                // plain text substitution.
                Expr inner{sub.tokens};
                int64_t v = binary(inner, 0, depth + 1);
                if (inner.i != sub.tokens.size()) failAt(t, "'" + t.text + "' is not a constant");
                return v;
            }
            failAt(t, "unknown constant '" + t.text + "'");
        }
        failAt(t, "expected a constant but found " + describe(t));
    }

    // Higher numbers bind tighter, in the same order as C for these operators. 0 means that the
    // token is not a binary operator, which ends the loop in binary().
    static int precedence(const Token& t) {
        if (t.is("|")) return 1;
        if (t.is("^")) return 2;
        if (t.is("&")) return 3;
        if (t.is("<<") || t.is(">>")) return 4;
        if (t.is("+") || t.is("-")) return 5;
        if (t.is("*") || t.is("/") || t.is("%")) return 6;
        return 0;
    }

    // Precedence climbing: takes an operand, then folds in operators that bind tighter than
    // minPrec. For 1 + 2 * 3 the right side of '+' is read with minPrec 5, so it takes in '*' (6)
    // and returns 6, giving 7. Callers start with minPrec 0.
    int64_t binary(Expr& e, int minPrec, int depth) {
        int64_t left = primary(e, depth);
        while (e.i < e.t.size()) {
            const Token& op = e.t[e.i];
            int p = precedence(op);
            // Stopping at equal precedence makes the operators left-associative. In 8 - 3 - 2 the
            // right side of the first '-' returns 3 on meeting the second, so the result is (8 -
            // 3) - 2 = 3.
            if (p == 0 || p <= minPrec) break;
            ++e.i;
            int64_t right = binary(e, p, depth);
            // The shift cases mask the count to 0..63, as a larger or negative one is undefined in
            // C++, and the left shift goes through uint64_t so that negative values can be
            // shifted. The test for zero stands before both '/' and '%' and covers the two of
            // them.
            if (op.is("|")) left |= right;
            else if (op.is("^")) left ^= right;
            else if (op.is("&")) left &= right;
            else if (op.is("<<")) left = int64_t(uint64_t(left) << (right & 63));
            else if (op.is(">>")) left >>= (right & 63);
            else if (op.is("+")) left += right;
            else if (op.is("-")) left -= right;
            else if (op.is("*")) left *= right;
            else if (right == 0) failAt(op, "division by zero");
            else if (op.is("/")) left /= right;
            else left %= right;
        }
        return left;
    }

    // Evaluates a complete token list. Tokens left over are an error, so `1 2` is rejected at the
    // 2 and not read as 1. The result is 64 bits wide; callers narrow it or check its range.
    int64_t constant(const std::vector<Token>& tokens) {
        Expr e{tokens};
        int64_t v = binary(e, 0, 0);
        if (e.i != tokens.size()) failAt(tokens[e.i], "unexpected " + describe(tokens[e.i]) + " in a constant");
        return v;
    }

    int64_t intArg(const Attr& a) { return constant(singleArg(a)); }

    // ---- Types.

    Decl* lookup(const std::string& name) {
        auto it = names_.find(name);
        return it == names_.end() ? nullptr : it->second;
    }

    TypePtr baseType(uint16_t vt, const std::string& cpp) {
        auto t = std::make_shared<Type>();
        t->k = Type::K::Base;
        t->vt = vt;
        t->cpp = cpp;
        return t;
    }
    // A Named type holds the Decl and not its contents, so it can be made while the Decl is still
    // undefined and picks up the definition when that is parsed.
    TypePtr named(Decl* d) {
        auto t = std::make_shared<Type>();
        t->k = Type::K::Named;
        t->decl = d;
        return t;
    }
    // Makes a new Type around `inner`, which stays shared. Declarators such as `T a, *b` depend on
    // this: wrapping for b leaves the type of a untouched.
    TypePtr pointerTo(TypePtr inner) {
        auto t = std::make_shared<Type>();
        t->k = Type::K::Pointer;
        t->inner = std::move(inner);
        return t;
    }

    // Integer types spelled with keywords: long, unsigned short, hyper, ...
    TypePtr keywordType() {
        bool isUnsigned = false, isSigned = false;
        if (peek().isIdent("unsigned")) isUnsigned = true, next();
        else if (peek().isIdent("signed")) isSigned = true, next();
        const Token& t = peek();
        std::string w = t.kind == Tok::Ident ? t.text : "";
        // Chooses between the signed and the unsigned pair by the prefix read above; without a
        // prefix the signed one is taken.
        auto pick = [&](uint16_t s, const char* scpp, uint16_t u, const char* ucpp) {
            return isUnsigned ? baseType(u, ucpp) : baseType(s, scpp);
        };
        if (w == "long") {
            next();
            if (peek().isIdent("long")) {
                next();
                if (peek().isIdent("int")) next();
                return pick(VT_I8, "int64_t", VT_UI8, "uint64_t");
            }
            if (peek().isIdent("int")) next();
            return pick(VT_I4, "int32_t", VT_UI4, "uint32_t");
        }
        if (w == "short") {
            next();
            if (peek().isIdent("int")) next();
            return pick(VT_I2, "int16_t", VT_UI2, "uint16_t");
        }
        if (w == "int" || w == "__int32") return next(), pick(VT_INT, "int32_t", VT_UINT, "uint32_t");
        if (w == "char") {
            next();
            // Plain `char` and `signed char` share VT_I1 but keep separate spellings, because C++
            // treats them as distinct types.
            if (isUnsigned) return baseType(VT_UI1, "uint8_t");
            return baseType(VT_I1, isSigned ? "signed char" : "char");
        }
        if (w == "small" || w == "__int8") return next(), pick(VT_I1, "int8_t", VT_UI1, "uint8_t");
        if (w == "__int16") return next(), pick(VT_I2, "int16_t", VT_UI2, "uint16_t");
        if (w == "hyper" || w == "__int64" || w == "int64") return next(), pick(VT_I8, "int64_t", VT_UI8, "uint64_t");
        // `unsigned` or `signed` alone means int. The prefix is already consumed at this point, so
        // the word that follows is left for the caller, as `count` in `unsigned count`.
        if (isUnsigned || isSigned) return isUnsigned ? baseType(VT_UINT, "uint32_t") : baseType(VT_INT, "int32_t");
        return nullptr;
    }

    // Reads a type without its pointer stars. The order of the tests matters: keywords first, then
    // the table of system names, then declared names. Anything else is an error, so the result is
    // not null.
    TypePtr typeSpecifier() {
        while (peek().isIdent("const") || peek().isIdent("volatile")) next();
        if (TypePtr t = keywordType()) return t;
        const Token& t = peek();
        if (t.kind != Tok::Ident) failAt(t, "expected a type but found " + describe(t));
        const std::string& w = t.text;
        if (w == "byte") return next(), baseType(VT_UI1, "BYTE");
        if (w == "boolean") return next(), baseType(VT_UI1, "uint8_t");
        if (w == "float") return next(), baseType(VT_R4, "float");
        if (w == "double") return next(), baseType(VT_R8, "double");
        if (w == "wchar_t") return next(), baseType(VT_UI2, "OLECHAR");
        if (w == "void") {
            next();
            auto v = std::make_shared<Type>();
            v->k = Type::K::Void;
            v->vt = VT_VOID;
            return v;
        }
        if (w == "SAFEARRAY") {
            next();
            expect("(");
            // The element is a full type with its stars, so SAFEARRAY(IUnknown*) works and the
            // parentheses may nest.
            TypePtr elem = type();
            expect(")");
            auto s = std::make_shared<Type>();
            s->k = Type::K::SafeArray;
            s->inner = elem;
            return s;
        }
        if (w == "REFIID" || w == "REFGUID" || w == "REFCLSID") {
            next();
            // For the type library this is a pointer to GUID. The spelling set on it replaces the
            // derived one, so the header keeps the word used in the source.
            TypePtr p = pointerTo(named(m_.guidRecord));
            p->cpp = w;
            return p;
        }
        if (w == "struct" || w == "enum" || w == "union" || w == "interface" || w == "dispinterface") {
            next();
            const Token& n = expectIdent("a name");
            // A struct name not seen before becomes an undefined Decl here. That lets structs
            // point to each other, while using it by value in a field before its definition is
            // caught by sizeOf(), and leaving it undefined is caught by finish(). The other
            // keywords need a name that is already known.
            Decl* d = lookupTag(n.text);
            if (!d && w == "struct") d = declare(DeclKind::Struct, n);  // a forward reference
            if (!d) failAt(n, "unknown type '" + w + " " + n.text + "'");
            return named(d);
        }
        for (auto& b : kNamedTypes) {
            // A declaration of the same name hides the table entry, so a source or library may
            // bring its own OLE_COLOR, for example.
            if (w == b.name && !lookup(w)) return next(), baseType(b.vt, b.cpp);
        }
        if (Decl* d = lookup(w)) {
            next();
            return named(d);
        }
        failAt(t, "unknown type '" + w + "'");
    }

    // For names written after `struct`, `enum` or `interface`. Declared names go first, then the
    // tags: after `typedef struct tagP {...} P`, both `P` and `struct tagP` lead to the same Decl.
    Decl* lookupTag(const std::string& name) {
        if (Decl* d = lookup(name)) return d;
        auto it = tags_.find(name);
        return it == tags_.end() ? nullptr : it->second;
    }

    // A type followed by its pointer stars.
    TypePtr type() {
        // Each star wraps the type read so far, so `BSTR**` becomes pointer to pointer to BSTR.
        // `const` and `volatile` are accepted between the stars and not recorded.
        TypePtr t = typeSpecifier();
        while (true) {
            if (peek().isIdent("const") || peek().isIdent("volatile")) {
                next();
                continue;
            }
            if (!accept("*")) break;
            t = pointerTo(t);
        }
        return t;
    }

    // Reads the [n] parts behind a name, outermost first: `m[2][3]` gives {2, 3}. Without brackets
    // the list is empty, which means a plain value. Sizes may be constant expressions, but an
    // empty [] is rejected, since layout() needs the number.
    std::vector<uint32_t> dimensions() {
        std::vector<uint32_t> dims;
        while (peek().is("[")) {
            const Token& open = next();
            std::vector<Token> expr;
            while (!peek().is("]")) {
                if (peek().kind == Tok::End) failAt(open, "expected ']'");
                expr.push_back(next());
            }
            next();
            if (expr.empty()) failAt(open, "an array needs a size");
            int64_t n = constant(expr);
            // The upper bound keeps the size within a positive 32-bit integer before it is
            // narrowed to uint32_t.
            if (n <= 0 || n > 0x7FFFFFFF) failAt(expr[0], "array size must be positive");
            dims.push_back(uint32_t(n));
        }
        return dims;
    }

    // Drops the calling convention words that may stand between a type and the name, so that they
    // are not taken for the name. They leave no trace in the Model.
    void skipCallingConvention() {
        static const char* words[] = {"STDMETHODCALLTYPE", "__stdcall", "_stdcall", "WINAPI", "__cdecl",
                                      "_cdecl", "CALLBACK", "__RPC_FAR", "PASCAL", "__pascal"};
        while (peek().kind == Tok::Ident &&
               std::any_of(std::begin(words), std::end(words), [&](const char* w) { return peek().text == w; }))
            next();
    }

    // ---- Declarations.

    Decl* declare(DeclKind kind, const Token& name) {
        Decl* known = lookup(name.text);
        // A library's own class may have the name of a class of a library it imports (Tallyvex's Calc
        // beside TALLYONLib's Calc): the source's declaration shadows the imported one from here on.
        if (known && kind == DeclKind::Coclass && known->kind == kind && known->origin == Origin::ImportedTlb)
            known = nullptr;
        if (Decl* d = known) {
            // Interfaces may be forward-declared any number of times, before or after their
            // definition, as long as the kind stays the same. `interface I;` followed by
            // `dispinterface I` does not pass.
            bool interfaceKind = kind == DeclKind::Interface || kind == DeclKind::DispInterface;
            if (d->kind == kind && interfaceKind && (d->origin == Origin::Source || d->origin == Origin::ImportedIdl))
                return d;
            if (d->origin == Origin::Builtin || d->origin == Origin::ImportedTlb) {
                // A source declaration of a known interface (e.g. `interface IUnknown;`) is accepted as is.
                if (d->kind == kind && !d->inLibrary) return d;
            }
            // Continues a struct that so far has only been mentioned, so types already pointing to
            // this Decl get the definition. Any other repetition of a known name is an error.
            if (d->kind == kind && !d->defined) return d;
            failAt(name, "'" + name.text + "' is already declared");
        }
        auto owned = std::make_unique<Decl>();
        Decl* d = owned.get();
        // The origin and header of the file being parsed. For an imported IDL file the header is
        // the one that declares the type; for the input it is empty.
        d->kind = kind;
        d->origin = origin_;
        d->header = header_;
        d->name = name.text;
        d->where = name.where;
        m_.decls.push_back(std::move(owned));
        // Assignment, not insertion: for a coclass that shadows an imported one the entry is
        // replaced. The imported Decl lives on in m_.decls, and references made to it earlier stay
        // valid.
        names_[name.text] = d;
        return d;
    }

    // Puts a declaration into the header order once. Calling it again for the same Decl changes
    // nothing, so its place is that of the first call.
    void addItem(Decl* d) {
        if (std::find_if(m_.items.begin(), m_.items.end(), [&](const Item& i) { return i.decl == d; }) == m_.items.end())
            m_.items.push_back({Item::K::Decl, d, {}});
    }

    // Handles the attributes that interfaces, coclasses, structs, enums and aliases have in common
    // and ignores the rest; the names have been checked by allowOnly before. It only sets what is
    // present, so values from an earlier declaration are kept.
    void commonTypeAttrs(Decl* d, const Attrs& attrs) {
        for (auto& a : attrs) {
            if (a.name == "uuid") d->uuid = uuidArg(a), d->hasUuid = true;
            else if (a.name == "helpstring") d->helpstring = stringArg(a);
            else if (a.name == "helpcontext") d->helpContext = uint32_t(intArg(a));
            else if (a.name == "version") versionArg(a, d->major, d->minor);
            else if (a.name == "hidden") d->typeFlags |= TF_HIDDEN;
            else if (a.name == "restricted") d->typeFlags |= TF_RESTRICTED;
            else if (a.name == "nonextensible") d->typeFlags |= TF_NONEXTENSIBLE;
        }
    }

    // Parses one declaration at file level or, with `inLibrary`, inside a library block. The
    // statements without attributes are dealt with first; then a [...] list is read and passed to
    // whatever follows it. In a library block each declared type, including one merely
    // forward-declared, becomes a library member.
    void topLevel(bool inLibrary) {
        const Token& t = peek();
        if (t.is(";")) {
            next();
            return;
        }
        if (t.isIdent("import")) return importStatement();
        if (t.isIdent("importlib")) {
            if (!inLibrary) failAt(t, "importlib is allowed only inside a library block");
            return importlib();
        }
        if (t.isIdent("cpp_quote")) return cppQuote();
        if (t.isIdent("midl_pragma")) {
            next();
            return;
        }
        Attrs attrs = attributes();
        const Token& k = peek();
        Decl* d = nullptr;
        if (k.isIdent("interface")) d = interfaceDecl(attrs);
        else if (k.isIdent("dispinterface")) d = dispinterfaceDecl(attrs);
        else if (k.isIdent("coclass")) d = coclassDecl(attrs);
        else if (k.isIdent("library")) {
            if (inLibrary) failAt(k, "a library block cannot be nested");
            return libraryBlock(attrs);
        } else if (k.isIdent("typedef")) {
            // One typedef can declare several names, as in `typedef struct {...} P, Q;`, and each
            // of them becomes a member of the library.
            for (Decl* td : typedefDecl(attrs)) {
                if (inLibrary) libraryMember(td);
            }
            return;
        } else if (k.isIdent("struct") || k.isIdent("enum") || k.isIdent("union")) {
            allowOnly(attrs, {"uuid", "helpstring", "helpcontext", "version", "hidden", "restricted", "public", "v1_enum"},
                      "a type");
            d = taggedType(attrs, nullptr);
            expect(";");
        } else if (k.isIdent("const")) {
            constDecl();
            return;
        } else if (k.isIdent("module")) {
            failAt(k, "module blocks are not supported");
        } else if (!attrs.empty()) {
            failAt(k, "expected a declaration after the attributes but found " + describe(k));
        } else {
            failAt(k, "unexpected " + describe(k));
        }
        if (d && inLibrary) libraryMember(d);
    }

    // Does nothing while an imported IDL file is parsed, since the types in that file's library
    // block do not belong to the library being built. A type mentioned twice in the block is
    // listed once, at its first place.
    void libraryMember(Decl* d) {
        if (origin_ != Origin::Source) return;
        d->inLibrary = true;
        if (std::find(m_.library.members.begin(), m_.library.members.end(), d) == m_.library.members.end())
            m_.library.members.push_back(d);
    }

    void importStatement() {
        next();
        do {
            const Token& f = expectString("a file name");
            if (!isBuiltinImport(f.text)) importIdl(f);
        } while (accept(","));
        expect(";");
    }

    // Looks in the directory of the file that holds the import, then in the -I directories in the
    // order given, and returns the first hit. Since file_ changes during a nested import, relative
    // names there start from the imported file's directory. An absolute path is taken or rejected
    // as it stands; an empty result means not found.
    std::string findFile(const std::string& name) {
        std::vector<std::string> dirs;
        dirs.push_back(fs::path(file_).parent_path().string());
        for (auto& d : options_.includeDirs) dirs.push_back(d);
        if (fs::path(name).is_absolute()) return fs::exists(name) ? name : "";
        for (auto& d : dirs) {
            // A bare input name such as "a.idl" has an empty parent path, which stands for the
            // current directory.
            fs::path p = (d.empty() ? fs::path(".") : fs::path(d)) / name;
            if (fs::exists(p) && fs::is_regular_file(p)) return p.string();
        }
        return "";
    }

    // Parses an imported IDL file in place, at most once for each file, and records it as a
    // dependency and as an #include for the header.
    void importIdl(const Token& f) {
        std::string path = findFile(f.text);
        if (path.empty()) failAt(f, "cannot find '" + f.text + "'");
        // The canonical form makes "a.idl" and "../x/a.idl" count as one file when they lead to
        // the same place.
        std::string canonical = fs::weakly_canonical(path).string();
        if (importedIdl_.count(canonical)) return;
        // Entered before the nested parse, so that imported files which import each other do not
        // recurse without end.
        importedIdl_.insert(canonical);
        bool ok = false;
        std::string text = readFile(path, ok);
        if (!ok) failAt(f, "cannot read '" + path + "'");
        m_.dependencies.push_back(path);
        // The directory is dropped: import "sub/shapes.idl" gives "shapes.h". The same name is
        // stored in each Decl that the file declares.
        std::string header = fs::path(f.text).replace_extension(".h").filename().string();
        m_.items.push_back({Item::K::Include, nullptr, header});
        bool savedLibrary = m_.library.present;
        // A copy of the library block as it stands. An importlib inside the imported file's own
        // library block still appends to m_.library.importlibs, and putting the copy back removes
        // those entries. The libraries loaded that way stay in m_.imports, and so do their
        // declared names.
        LibraryBlock saved = m_.library;
        parseSource(path, text, Origin::ImportedIdl, header);
        if (savedLibrary || !saved.present) {
            // The imported file's library block (if any) is not this file's library.
            m_.library = std::move(saved);
        }
    }

    // Loads a type library, adds it to the importlibs of the library block and declares its types.
    // The standard OLE library is built in and needs no file. A library with a libid that was
    // loaded before is not added again; the block just refers to the existing entry.
    void importlib() {
        next();
        expect("(");
        const Token& f = expectString("a type library file name");
        expect(")");
        expect(";");
        // The lower-case copy only serves to compare names and extensions. The search uses the
        // text as written, because file names may be case-sensitive.
        std::string lower = f.text;
        for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string base = fs::path(lower).filename().string();
        auto imp = std::make_unique<ImportedLibrary>();
        imp->file = f.text;
        if (base == "stdole2.tlb" || base == "stdole32.tlb") {
            imp->lib = tl::stdole2();
        } else {
            std::string path = findFile(f.text);
            std::string ext = fs::path(lower).extension().string();
            // A library named by its binary falls back to a type library file of the same base
            // name: importlib("calc.dll") is satisfied by calc.tlb in the search path.
            if (path.empty() && (ext == ".dll" || ext == ".exe" || ext == ".ocx"))
                path = findFile(fs::path(f.text).replace_extension(".tlb").filename().string());
            if (path.empty()) failAt(f, "cannot find type library '" + f.text + "'");
            bool ok = false;
            std::string bytes = readFile(path, ok);
            if (!ok) failAt(f, "cannot read '" + path + "'");
            auto decoded = tl::decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
            if (!decoded) failAt(f, "'" + path + "' is not a valid type library");
            imp->lib = std::move(*decoded);
            imp->path = path;
            m_.dependencies.push_back(path);
        }
        for (auto& other : m_.imports) {
            if (other->lib.libid == imp->lib.libid) {
                // The distance of `other` from the first element is its index in m_.imports.
                m_.library.importlibs.push_back(int(&other - &m_.imports[0]));
                return;
            }
        }
        int index = int(m_.imports.size());
        // The import must be at its final place before its types are declared: each Decl keeps a
        // pointer into lib.types. The unique_ptr keeps the ImportedLibrary at one address while
        // m_.imports grows, and lib.types must not be changed afterwards.
        m_.imports.push_back(std::move(imp));
        m_.library.importlibs.push_back(index);
        declareImported(*m_.imports.back(), index);
    }

    // Declarations for the type infos of an imported library, so that the source can name them.
    void declareImported(ImportedLibrary& imp, int index) {
        const tl::Library& lib = imp.lib;
        if (lib.libid == tl::kStdOleLibid) {
            // The standard library declares no new names: a type that is already known, such as
            // IDispatch, is linked to its Decl and the others get null.
            for (auto& t : lib.types) imp.decls.push_back(lookup(t.name));
            return;
        }
        for (auto& t : lib.types) {
            Decl* existing = lookup(t.name);
            if (existing) {
                // The name is taken. With the same GUID it is the same type, perhaps imported
                // through another library, and the Decl is shared; otherwise the entry is null and
                // the name keeps its first meaning.
                imp.decls.push_back(existing->hasUuid && existing->uuid == t.guid ? existing : nullptr);
                continue;
            }
            auto owned = std::make_unique<Decl>();
            Decl* d = owned.get();
            switch (t.kind) {
            case tl::Kind::Interface: d->kind = DeclKind::Interface; break;
            // A dual interface is stored as a dispatch type but has its own vtable, so it is
            // treated as an interface and can serve as a base. Only a pure dispatch type becomes a
            // dispinterface.
            case tl::Kind::Dispatch: d->kind = (t.flags & TF_DUAL) ? DeclKind::Interface : DeclKind::DispInterface; break;
            case tl::Kind::Coclass: d->kind = DeclKind::Coclass; break;
            case tl::Kind::Record: d->kind = DeclKind::Struct; break;
            case tl::Kind::Enum: d->kind = DeclKind::Enum; break;
            case tl::Kind::Alias: d->kind = DeclKind::Alias; break;
            default: imp.decls.push_back(nullptr); continue;
            }
            d->origin = Origin::ImportedTlb;
            d->name = t.name;
            d->defined = true;
            d->hasUuid = true;
            d->uuid = t.guid;
            d->helpstring = t.doc;
            d->major = t.major;
            d->minor = t.minor;
            d->typeFlags = t.flags;
            d->dual = (t.flags & TF_DUAL) != 0;
            d->oleautomation = (t.flags & TF_OLEAUTOMATION) != 0;
            d->importIndex = index;
            d->imported = &t;
            d->size = t.sizeInstance;
            // An alignment of 0 would make layout() divide by zero when the type is used as a
            // field, so it is raised to 1.
            d->alignment = std::max<uint16_t>(t.alignment, 1);
            m_.decls.push_back(std::move(owned));
            names_[t.name] = d;
            imp.decls.push_back(d);
        }
        // Second pass: bases, members and fields, now that every name of the library is known.
        for (size_t i = 0; i < lib.types.size(); ++i) {
            Decl* d = imp.decls[i];
            // Skips null entries and Decls shared with the source or another library. Filling
            // those again would append their members a second time.
            if (!d || d->origin != Origin::ImportedTlb || d->importIndex != index) continue;
            const tl::TypeInfo& t = lib.types[i];
            auto typeOf = [&](const tl::TypeDesc& td) { return importedType(imp, td); };
            if (d->kind == DeclKind::Interface || d->kind == DeclKind::DispInterface) {
                if (!t.impls.empty()) d->base = referenced(imp, t.impls[0].ref);
                if (d->kind == DeclKind::Interface && !d->base) d->base = m_.iunknown;
                // The library stores vtable sizes and offsets in bytes, while the Model counts
                // slots: with 8-byte pointers, 56 bytes are 7 slots. The same division turns
                // vtableOffset into a method's slot.
                d->totalSlots = t.sizeVft / int(tl::kPointerSize);
                d->depth = d->base ? d->base->depth + 1 : 0;
                for (auto& f : t.funcs) {
                    Method me;
                    me.name = f.name;
                    me.memid = f.memid;
                    // Ids from a library are always explicit, even those generated when it was
                    // built.
                    me.hasId = true;
                    me.invKind = f.invKind;
                    me.flags = f.flags;
                    me.helpstring = f.doc;
                    me.result = typeOf(f.result);
                    me.slot = f.vtableOffset / int(tl::kPointerSize);
                    for (auto& p : f.params) {
                        Param pa;
                        pa.name = p.name;
                        pa.flags = p.flags;
                        pa.type = typeOf(p.type);
                        pa.defaultValue = p.defaultValue;
                        pa.sizeIs = p.sizeIs;
                        me.params.push_back(std::move(pa));
                    }
                    d->methods.push_back(std::move(me));
                }
                for (auto& v : t.vars) {
                    Method pr;
                    pr.name = v.name;
                    pr.memid = v.memid;
                    pr.hasId = true;
                    pr.result = typeOf(v.type);
                    pr.readonly = (v.flags & 1) != 0;
                    d->properties.push_back(std::move(pr));
                }
            } else if (d->kind == DeclKind::Coclass) {
                for (auto& it : t.impls) {
                    if (Decl* target = referenced(imp, it.ref)) d->impls.push_back({target, it.flags});
                }
            } else if (d->kind == DeclKind::Struct) {
                for (auto& v : t.vars) {
                    Field f;
                    f.name = v.name;
                    const tl::TypeDesc* td = &v.type;
                    if (td->vt == VT_CARRAY && !td->inner.empty()) {
                        // An array field is stored as an array type around its element. The Model
                        // keeps the bounds beside the element type instead, as structBody does, so
                        // the outer array is taken apart here.
                        for (auto& b : td->dims) f.dims.push_back(b.elements);
                        td = &td->inner[0];
                    }
                    f.type = typeOf(*td);
                    // Offsets and sizes come from the library; layout() is not run for imported
                    // structs.
                    f.offset = v.offset;
                    f.size = v.size;
                    d->fields.push_back(std::move(f));
                }
            } else if (d->kind == DeclKind::Enum) {
                for (auto& v : t.vars) d->consts.push_back({v.name, v.value.i, v.doc});
                // Makes the constants usable in expressions. emplace leaves an existing value
                // alone, so a constant already declared under that name wins.
                for (auto& c : d->consts) enumValues_.emplace(c.name, c.value);
            } else if (d->kind == DeclKind::Alias) {
                d->aliased = typeOf(t.alias);
            }
        }
    }

    // Turns a reference inside a type library into a Decl, or null if there is none. References
    // within the library go by index, with a lookup by name where the type itself got no Decl.
    // References to other libraries are matched by GUID among all Decls so far, whichever file or
    // library they came from.
    Decl* referenced(ImportedLibrary& imp, uint32_t refIndex) {
        if (refIndex >= imp.lib.refs.size()) return nullptr;
        const tl::Reference& r = imp.lib.refs[refIndex];
        if (!r.imported) {
            Decl* d = r.index < imp.decls.size() ? imp.decls[r.index] : nullptr;
            return d ? d : lookup(imp.lib.types[r.index].name);
        }
        for (auto& d : m_.decls) {
            // For structs the name must match as well as the GUID, so records that share a GUID
            // are not confused with one another.
            if (d->hasUuid && d->uuid == r.guid && (d->kind != DeclKind::Struct || d->name == r.name)) return d.get();
        }
        // The built-in GUID record has no uuid and so cannot be found by the loop above.
        if (r.guid == GUID_NULL && r.name == "GUID") return m_.guidRecord;
        return r.name.empty() ? nullptr : lookup(r.name);
    }

    // Converts a type description from a library into the parser's own Type, recursing through
    // pointers and arrays. The library has one code each for an IUnknown and an IDispatch pointer;
    // in the Model these are ordinary pointers to the built-in interfaces. A missing inner type
    // gets a default, so the result is not null.
    TypePtr importedType(ImportedLibrary& imp, const tl::TypeDesc& td) {
        switch (td.vt) {
        case VT_PTR: return pointerTo(td.inner.empty() ? baseType(VT_VOID, "void") : importedType(imp, td.inner[0]));
        case VT_SAFEARRAY: {
            auto s = std::make_shared<Type>();
            s->k = Type::K::SafeArray;
            s->inner = td.inner.empty() ? baseType(VT_VARIANT, "VARIANT") : importedType(imp, td.inner[0]);
            return s;
        }
        case VT_UNKNOWN: return pointerTo(named(m_.iunknown));
        case VT_DISPATCH: return pointerTo(named(m_.idispatch));
        case VT_USERDEFINED: {
            Decl* d = referenced(imp, td.ref);
            // A type that cannot be resolved is shown as a 32-bit integer, and the import goes on
            // without an error.
            return d ? named(d) : baseType(VT_I4, "int32_t");
        }
        case VT_VOID: {
            auto v = std::make_shared<Type>();
            v->k = Type::K::Void;
            v->vt = VT_VOID;
            return v;
        }
        case VT_CARRAY: return pointerTo(td.inner.empty() ? baseType(VT_UI1, "uint8_t") : importedType(imp, td.inner[0]));
        default: {
            const char* cpp = cppOfVt(td.vt);
            return baseType(td.vt, cpp ? cpp : "int32_t");
        }
        }
    }

    // Adds the text to the header items at the point where it stands in the source. Adjacent
    // string literals are joined without a separator.
    void cppQuote() {
        const Token& kw = next();
        expect("(");
        std::string text;
        while (peek().kind == Tok::String) text += next().text;
        if (text.empty() && !previous().is("(")) failAt(kw, "cpp_quote needs a string");
        expect(")");
        accept(";");
        m_.items.push_back({Item::K::CppQuote, nullptr, text});
    }

    // Turns `const long N = 5;` into a constexpr line for the header and also enters N into
    // enumValues_, so that later ids, sizes and enum values can use it. No Decl is made, so the
    // constant does not become a library member.
    void constDecl() {
        next();
        TypePtr t = type();
        const Token& name = expectIdent("a constant name");
        expect("=");
        std::vector<Token> expr;
        while (!peek().is(";") && peek().kind != Tok::End) expr.push_back(next());
        expect(";");
        if (!expr.empty() && expr[0].kind == Tok::String) {
            m_.items.push_back({Item::K::CppQuote, nullptr,
                                "inline constexpr const char " + name.text + "[] = \"" + expr[0].text + "\";"});
            return;
        }
        int64_t v = constant(expr);
        enumValues_[name.text] = v;
        // Only a base type has a spelling of its own here; a constant of any other type is written
        // as int32_t.
        std::string cpp = t->k == Type::K::Base ? t->cpp : "int32_t";
        m_.items.push_back({Item::K::CppQuote, nullptr,
                            "inline constexpr " + cpp + " " + name.text + " = " + std::to_string(v) + ";"});
    }

    // ---- interface

    Decl* interfaceDecl(const Attrs& attrs) {
        next();
        const Token& name = expectIdent("an interface name");
        if (peek().is(";")) {
            // A forward declaration: every interface is declared at the top of the header anyway. Inside a
            // library block it makes the interface a member of the library.
            allowOnly(attrs, {}, "a forward declaration");
            return declare(DeclKind::Interface, name);
        }
        allowOnly(attrs, {"object", "uuid", "dual", "oleautomation", "helpstring", "helpcontext", "helpstringcontext",
                          "pointer_default", "hidden", "nonextensible", "local", "version", "restricted", "odl",
                          "async_uuid", "ms_union", "proxy"},
                  "an interface");
        Decl* d = declare(DeclKind::Interface, name);
        if (d->defined) failAt(name, "interface '" + name.text + "' is already defined");
        // A forward declaration may have set these from another place or even another file. The
        // definition counts.
        d->where = name.where;
        d->origin = origin_;
        d->header = header_;
        commonTypeAttrs(d, attrs);
        d->dual = find(attrs, "dual") != nullptr;
        d->oleautomation = find(attrs, "oleautomation") != nullptr;
        d->local = find(attrs, "local") != nullptr;
        // Checked after the attributes are applied. Only [local] interfaces may do without a uuid.
        if (!d->hasUuid && !d->local) failAt(name, "interface '" + name.text + "' needs a uuid");
        if (accept(":")) {
            const Token& b = expectIdent("a base interface");
            Decl* base = lookup(b.text);
            if (!base || (base->kind != DeclKind::Interface)) failAt(b, "unknown interface '" + b.text + "'");
            // checkInterface() takes the slot count and depth from the base, and these are known
            // only once its body has been read.
            if (!base->defined) failAt(b, "base interface '" + b.text + "' is declared but not defined");
            d->base = base;
        } else if (d->name != "IUnknown") {
            d->base = nullptr;
        }
        expect("{");
        // Marked as defined and put into the header order before the body is read, so the items
        // added by a cpp_quote or typedef inside the braces come after the interface.
        d->defined = true;
        addItem(d);
        while (!accept("}")) {
            if (peek().kind == Tok::End) failAt(peek(), "expected '}' but found end of file");
            if (peek().isIdent("cpp_quote")) {
                cppQuote();
                continue;
            }
            if (peek().isIdent("typedef")) {
                typedefDecl({});
                continue;
            }
            if (accept(";")) continue;
            d->methods.push_back(method(d));
        }
        accept(";");
        // Needs the complete method list: slots and ids are given out in order of declaration, and
        // duplicates are searched over all the methods.
        checkInterface(d);
        return d;
    }

    // Reads one method: attributes, return type, calling convention, name and parameters. Slot,
    // automatic id and the rules that depend on the interface are left to the caller, through
    // checkInterface() or checkMethod().
    Method method(Decl* owner) {
        Attrs attrs = attributes();
        allowOnly(attrs, {"id", "propget", "propput", "propputref", "helpstring", "helpcontext", "helpstringcontext",
                          "hidden", "restricted", "source", "bindable", "requestedit", "displaybind", "defaultbind",
                          "immediatebind", "defaultcollelem", "nonbrowsable", "uidefault", "replaceable", "vararg",
                          "local", "call_as", "usesgetlasterror", "entry", "slot"},
                  "a method");
        Method me;
        me.result = type();
        skipCallingConvention();
        const Token& name = expectIdent("a method name");
        me.name = name.text;
        me.where = name.where;
        methodAttrs(me, attrs);
        expect("(");
        parameters(me);
        expect(";");
        (void)owner;
        return me;
    }

    // Shared by methods and dispinterface properties; the allowOnly lists of the callers decide
    // which names can get here, so `readonly` comes only from properties. Of several accessor
    // attributes the last one sets invKind.
    void methodAttrs(Method& me, const Attrs& attrs) {
        for (auto& a : attrs) {
            if (a.name == "id") {
                me.hasId = true;
                me.idWhere = a.where;
                me.memid = int32_t(intArg(a));
            } else if (a.name == "propget") me.invKind = 2;
            else if (a.name == "propput") me.invKind = 4;
            else if (a.name == "propputref") me.invKind = 8;
            else if (a.name == "helpstring") me.helpstring = stringArg(a);
            else if (a.name == "helpcontext") me.helpContext = uint32_t(intArg(a));
            else if (a.name == "hidden") me.flags |= FF_HIDDEN;
            else if (a.name == "restricted") me.flags |= FF_RESTRICTED;
            else if (a.name == "source") me.flags |= FF_SOURCE;
            else if (a.name == "bindable") me.flags |= FF_BINDABLE;
            else if (a.name == "requestedit") me.flags |= FF_REQUESTEDIT;
            else if (a.name == "displaybind") me.flags |= FF_DISPLAYBIND;
            else if (a.name == "defaultbind") me.flags |= FF_DEFAULTBIND;
            else if (a.name == "immediatebind") me.flags |= FF_IMMEDIATEBIND;
            else if (a.name == "defaultcollelem") me.flags |= FF_DEFAULTCOLLELEM;
            else if (a.name == "nonbrowsable") me.flags |= FF_NONBROWSABLE;
            else if (a.name == "uidefault") me.flags |= FF_UIDEFAULT;
            else if (a.name == "replaceable") me.flags |= FF_REPLACEABLE;
            else if (a.name == "usesgetlasterror") me.flags |= FF_USESGETLASTERROR;
            else if (a.name == "vararg") me.vararg = true;
            else if (a.name == "readonly") me.readonly = true;
            else if (a.name == "slot") {
                // Only a lower limit of 0 and an upper one of 1000 are tested here. Whether the
                // slot is still free depends on the methods before it and is checked in
                // checkInterface().
                int64_t s = intArg(a);
                if (s < 0 || s > 1000) fail(a.where, "slot out of range");
                me.slot = int(s);
            }
        }
    }

    // Reads the list up to and including ')'; the opening parenthesis has been consumed. `()` and
    // `(void)` both mean no parameters. The second token is checked too, so `(void* p)` is still
    // read as a parameter.
    void parameters(Method& me) {
        if (peek().isIdent("void") && peek(1).is(")")) next();
        if (accept(")")) return;
        std::vector<std::pair<size_t, std::string>> sizeIsNames;
        while (true) {
            Attrs attrs = attributes();
            allowOnly(attrs, {"in", "out", "retval", "size_is", "length_is", "max_is", "min_is", "first_is",
                              "last_is", "optional", "defaultvalue", "lcid", "unique", "ref", "ptr", "string",
                              "iid_is", "switch_is", "switch_type", "readonly", "range", "annotation", "satisfies"},
                      "a parameter");
            // The attributes stand before the type but are applied after it, since defaultValue()
            // needs the parameter's type. A parameter may have no name; its position is then that
            // of its type.
            Param p;
            p.where = peek().where;
            p.type = type();
            skipCallingConvention();
            if (peek().kind == Tok::Ident) {
                p.where = peek().where;
                p.name = next().text;
            }
            p.dims = dimensions();
            for (auto& a : attrs) {
                if (a.name == "in") p.flags |= PF_IN;
                else if (a.name == "out") p.flags |= PF_OUT;
                else if (a.name == "retval") p.flags |= PF_RETVAL, p.retvalWhere = a.where;
                else if (a.name == "optional") p.flags |= PF_OPT;
                else if (a.name == "lcid") p.flags |= PF_LCID;
                else if (a.name == "defaultvalue") {
                    p.flags |= PF_OPT | PF_HASDEFAULT;
                    p.defaultValue = defaultValue(a, p.type);
                } else if (a.name == "size_is" || a.name == "max_is") {
                    // Only the first argument is used. With no argument at all, singleArg() is
                    // called for its error message.
                    auto& arg = a.args.empty() ? singleArg(a) : a.args[0];
                    std::string countName;
                    // The last identifier in the expression is taken as the count parameter, so
                    // size_is(*pcFetched) finds pcFetched.
                    for (auto& t : arg) {
                        if (t.kind == Tok::Ident) countName = t.text;
                    }
                    // The size before push_back is the index this parameter is about to get. The
                    // name is resolved after the loop, when all the parameters are known.
                    sizeIsNames.emplace_back(me.params.size(), countName);
                }
            }
            me.params.push_back(std::move(p));
            if (accept(")")) break;
            expect(",");
        }
        // size_is names a parameter before or after the one it sizes.
        for (auto& [param, name] : sizeIsNames) {
            for (size_t i = 0; i < me.params.size(); ++i) {
                if (me.params[i].name == name) me.params[param].sizeIs = int(i);
            }
        }
    }

    // Evaluates defaultvalue(...) into a value whose variant type suits the parameter. A string
    // literal gives a BSTR and a literal with a fraction or exponent a floating value; all else is
    // an integer constant expression, converted at the end.
    tl::Value defaultValue(const Attr& a, const TypePtr& paramType) {
        auto& arg = singleArg(a);
        tl::Value v;
        // Types without a variant type of their own count as VARIANT, which can hold any kind of
        // default. Enums are stored as 32-bit integers.
        uint16_t vt = paramType->k == Type::K::Base ? paramType->vt : uint16_t(VT_VARIANT);
        if (paramType->k == Type::K::Named && paramType->decl->kind == DeclKind::Enum) vt = VT_I4;
        if (paramType->k == Type::K::Pointer) vt = VT_I4;  // a null pointer default
        if (arg.size() == 1 && arg[0].kind == Tok::String) {
            v.vt = VT_BSTR;
            v.s = arg[0].text;
            return v;
        }
        // A number token has no sign, so -1.5 arrives as two tokens. This form is recognised here
        // because constant() works with integers only.
        bool negative = arg.size() == 2 && arg[0].is("-");
        const Token& last = arg.back();
        if ((arg.size() == 1 || negative) && last.kind == Tok::Number &&
            (last.text.find('.') != std::string::npos ||
             ((last.text.find('e') != std::string::npos || last.text.find('E') != std::string::npos) &&
              last.text.rfind("0x", 0) != 0))) {
            double d = 0;
            try {
                d = std::stod(last.text);
            } catch (const std::exception&) {
                failAt(last, "malformed number '" + last.text + "'");
            }
            // A floating literal keeps the parameter's type if that is float, double or DATE;
            // otherwise it is stored as a double.
            v.vt = (vt == VT_R4 || vt == VT_R8 || vt == VT_DATE) ? vt : uint16_t(VT_R8);
            v.r = negative ? -d : d;
            return v;
        }
        int64_t n = constant(arg);
        // For VARIANT_BOOL, any value but 0 becomes -1, so defaultvalue(TRUE), which evaluates to
        // 1, is stored as VARIANT_TRUE. For a VARIANT or string parameter the integer is stored as
        // VT_I4.
        switch (vt) {
        case VT_R4: case VT_R8: case VT_DATE: v.vt = vt, v.r = double(n); break;
        case VT_BOOL: v.vt = VT_BOOL, v.i = n ? -1 : 0; break;
        case VT_VARIANT: case VT_BSTR: case VT_HRESULT: case VT_LPSTR: case VT_LPWSTR: case VT_DECIMAL: v.vt = VT_I4, v.i = n; break;
        default: v.vt = vt, v.i = n; break;
        }
        return v;
    }

    // Gives each method its vtable slot and, where the source has none, its member id, then checks
    // the methods. The base must be complete. Own methods start behind the inherited ones:
    // directly below IDispatch the first gets slot 7.
    void checkInterface(Decl* d) {
        // Depth, slots and automatic member identifiers.
        d->depth = d->base ? d->base->depth + 1 : 0;
        if (d->dual && !d->derivesFrom("IDispatch"))
            fail(d->where, "dual interface '" + d->name + "' must derive from IDispatch");
        int slot = d->base ? d->base->totalSlots : 0;
        std::map<std::string, int32_t> autoIds;
        int index = 0;
        for (auto& me : d->methods) {
            if (me.slot >= 0) {
                // A slot(n) attribute may leave a gap but cannot go back. With 7 as the next free
                // slot, slot(9) is accepted and the following method gets 10, while slot(5) is
                // refused.
                if (me.slot < slot) fail(me.where, "slot " + std::to_string(me.slot) + " of '" + me.name + "' is already taken");
                slot = me.slot;
            }
            me.slot = slot++;
            if (!me.hasId) {
                // Accessors of one property must share an id, so a get or put without one takes
                // the id of an accessor of the same name that came before it, automatic or
                // explicit.
                auto it = me.invKind != 1 ? autoIds.find(me.name) : autoIds.end();
                if (it != autoIds.end()) {
                    me.memid = it->second;
                } else {
                    // The generated id combines a fixed base, the depth of the interface and the
                    // position of the method: the third method of an interface directly below
                    // IDispatch (depth 2, index 2) gets 0x60020002. The depth part keeps these ids
                    // apart from those generated for its bases.
                    me.memid = int32_t(0x60000000u + (uint32_t(d->depth) << 16) + uint32_t(index));
                    if (me.invKind != 1) autoIds[me.name] = me.memid;
                }
            } else if (me.invKind != 1) {
                autoIds.emplace(me.name, me.memid);
            }
            // Counts methods with explicit ids too, so the generated ids follow the position.
            // Adding or moving a method therefore changes the generated ids of those behind it.
            ++index;
            checkMethod(d, me);
        }
        // One past the last slot in use, gaps included, and so the first slot of an interface
        // derived from this one.
        d->totalSlots = slot;
        // Duplicate identifiers: two members with one id, unless they are accessors of one property.
        for (size_t i = 0; i < d->methods.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                const Method& a = d->methods[j];
                const Method& b = d->methods[i];
                if (a.memid != b.memid) continue;
                // The same id is fine for two members of the same name only if both are accessors
                // and of different kinds, such as propget and propput. Two propgets, or a plain
                // method and a propget, clash.
                bool accessors = a.name == b.name && a.invKind != b.invKind && a.invKind != 1 && b.invKind != 1;
                if (!accessors)
                    fail(b.hasId ? b.idWhere : b.where,
                         "duplicate id " + std::to_string(b.memid) + " (also used by '" + a.name + "')");
            }
        }
    }

    // Checks a single method, for interfaces and dispinterfaces. A retval must be the last
    // parameter and also [out], and an [out] parameter must be a pointer or a fixed array, since
    // the callee writes through it. `d` tells whether the rule for dual interfaces applies.
    void checkMethod(Decl* d, const Method& me) {
        for (size_t i = 0; i < me.params.size(); ++i) {
            const Param& p = me.params[i];
            if (p.flags & PF_RETVAL) {
                if (i + 1 != me.params.size())
                    fail(p.retvalWhere, "retval parameter '" + p.name + "' must be the last parameter");
                if (!(p.flags & PF_OUT)) fail(p.retvalWhere, "retval parameter '" + p.name + "' must be [out]");
            }
            if ((p.flags & PF_OUT) && p.type->k != Type::K::Pointer && p.dims.empty())
                fail(p.where, "[out] parameter '" + p.name + "' must be a pointer");
            if (p.type->k == Type::K::Void) fail(p.where, "a parameter cannot be void");
        }
        if (d->dual || d->oleautomation) {
            bool hresult = me.result->k == Type::K::Base && me.result->vt == VT_HRESULT;
            if (d->dual && !hresult) fail(me.where, "method '" + me.name + "' of a dual interface must return HRESULT");
        }
        if (me.invKind == 4 || me.invKind == 8) {
            if (me.params.empty()) fail(me.where, "property put '" + me.name + "' needs a parameter");
        }
    }

    // ---- dispinterface

    Decl* dispinterfaceDecl(const Attrs& attrs) {
        next();
        const Token& name = expectIdent("a dispinterface name");
        if (peek().is(";")) {
            allowOnly(attrs, {}, "a forward declaration");
            return declare(DeclKind::DispInterface, name);
        }
        allowOnly(attrs, {"uuid", "helpstring", "helpcontext", "helpstringcontext", "hidden", "nonextensible",
                          "version", "restricted"},
                  "a dispinterface");
        Decl* d = declare(DeclKind::DispInterface, name);
        if (d->defined) failAt(name, "dispinterface '" + name.text + "' is already defined");
        d->where = name.where;
        commonTypeAttrs(d, attrs);
        if (!d->hasUuid) failAt(name, "dispinterface '" + name.text + "' needs a uuid");
        d->base = m_.idispatch;
        d->depth = 2;
        d->totalSlots = 7;
        expect("{");
        d->defined = true;
        addItem(d);
        if (peek().isIdent("interface")) {
            // dispinterface D { interface I; }: the members of I, by dispatch.
            next();
            // The interface must be defined already, because its methods are copied now and not
            // looked up later.
            const Token& in = expectIdent("an interface name");
            Decl* i = lookup(in.text);
            if (!i || i->kind != DeclKind::Interface || !i->defined) failAt(in, "unknown interface '" + in.text + "'");
            expect(";");
            expect("}");
            accept(";");
            for (const Decl* x = i; x && x->origin != Origin::Builtin; x = x->base) {
                // The loop goes from the interface to its bases and inserts each set in front, so
                // inherited methods come first. It stops at the built-in interfaces, whose methods
                // are not listed. The copies keep their ids, flags and slots.
                d->methods.insert(d->methods.begin(), x->methods.begin(), x->methods.end());
            }
            return d;
        }
        enum { None, Props, Methods } section = None;
        // One counter for both sections, so a property and a method without ids do not get the
        // same one. Nothing is added for depth here: the third member without an id gets
        // 0x60000002 if it is also the third in the body.
        int index = 0;
        while (!accept("}")) {
            if (peek().kind == Tok::End) failAt(peek(), "expected '}' but found end of file");
            if (peek().isIdent("properties") && peek(1).is(":")) {
                next(), next();
                section = Props;
                continue;
            }
            if (peek().isIdent("methods") && peek(1).is(":")) {
                next(), next();
                section = Methods;
                continue;
            }
            // Members must stand behind a section label. The labels may come in any order and be
            // repeated.
            if (section == None) failAt(peek(), "expected 'properties:' or 'methods:'");
            if (section == Methods) {
                Method me = method(d);
                if (!me.hasId) me.memid = int32_t(0x60000000 + index);
                ++index;
                checkMethod(d, me);
                d->methods.push_back(std::move(me));
            } else {
                Attrs pa = attributes();
                allowOnly(pa, {"id", "readonly", "helpstring", "helpcontext", "hidden", "restricted", "bindable",
                               "requestedit", "displaybind", "defaultbind", "immediatebind", "defaultcollelem",
                               "nonbrowsable", "uidefault", "replaceable", "source"},
                          "a property");
                Method pr;
                // A property is stored as a Method whose result is the property's type and whose
                // invKind keeps its default of 1, which marks it as no accessor in the check for
                // duplicates.
                pr.result = type();
                const Token& pn = expectIdent("a property name");
                pr.name = pn.text;
                pr.where = pn.where;
                methodAttrs(pr, pa);
                if (!pr.hasId) pr.memid = int32_t(0x60000000 + index);
                ++index;
                expect(";");
                d->properties.push_back(std::move(pr));
            }
        }
        accept(";");
        // Properties and methods share one id space, so both are checked together. Properties come
        // first in the list, so in a clash between the two the error is reported at the method.
        std::vector<const Method*> all;
        for (auto& p : d->properties) all.push_back(&p);
        for (auto& m : d->methods) all.push_back(&m);
        for (size_t i = 0; i < all.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                const Method& a = *all[j];
                const Method& b = *all[i];
                bool accessors = a.name == b.name && a.invKind != b.invKind && a.invKind != 1 && b.invKind != 1;
                if (a.memid == b.memid && !accessors)
                    fail(b.hasId ? b.idWhere : b.where,
                         "duplicate id " + std::to_string(b.memid) + " (also used by '" + a.name + "')");
            }
        }
        return d;
    }

    // ---- coclass

    Decl* coclassDecl(const Attrs& attrs) {
        next();
        const Token& name = expectIdent("a coclass name");
        allowOnly(attrs, {"uuid", "helpstring", "helpcontext", "helpstringcontext", "appobject", "noncreatable",
                          "version", "hidden", "control", "licensed", "aggregatable", "restricted", "predeclid"},
                  "a coclass");
        Decl* d = declare(DeclKind::Coclass, name);
        if (d->defined) failAt(name, "coclass '" + name.text + "' is already defined");
        commonTypeAttrs(d, attrs);
        if (!d->hasUuid) failAt(name, "coclass '" + name.text + "' needs a uuid");
        // A class can be created unless the source says otherwise. The flag is set before the
        // attributes are read so that `noncreatable` can take it away.
        d->typeFlags |= TF_CANCREATE;
        for (auto& a : attrs) {
            if (a.name == "noncreatable") d->typeFlags &= uint16_t(~TF_CANCREATE);
            else if (a.name == "appobject") d->typeFlags |= TF_APPOBJECT;
            else if (a.name == "control") d->typeFlags |= TF_CONTROL;
            else if (a.name == "licensed") d->typeFlags |= TF_LICENSED;
            else if (a.name == "aggregatable") d->typeFlags |= TF_AGGREGATABLE;
            else if (a.name == "predeclid") d->typeFlags |= 0x8;
        }
        expect("{");
        d->defined = true;
        addItem(d);
        while (!accept("}")) {
            if (peek().kind == Tok::End) failAt(peek(), "expected '}' but found end of file");
            // These attributes belong to the entry and not to the interface, so one interface can
            // be the default of one class and a plain member of another.
            Attrs ia = attributes();
            allowOnly(ia, {"default", "source", "restricted", "defaultvtable"}, "a coclass member");
            const Token& kw = peek();
            if (!kw.isIdent("interface") && !kw.isIdent("dispinterface"))
                failAt(kw, "expected 'interface' or 'dispinterface' but found " + describe(kw));
            next();
            const Token& in = expectIdent("an interface name");
            Decl* i = lookup(in.text);
            if (!i || (i->kind != DeclKind::Interface && i->kind != DeclKind::DispInterface))
                failAt(in, "unknown interface '" + in.text + "'");
            expect(";");
            CoclassItem item{i, 0};
            for (auto& a : ia) {
                if (a.name == "default") item.flags |= IF_DEFAULT;
                else if (a.name == "source") item.flags |= IF_SOURCE;
                else if (a.name == "restricted") item.flags |= IF_RESTRICTED;
                else if (a.name == "defaultvtable") item.flags |= IF_DEFAULTVTABLE;
            }
            d->impls.push_back(item);
        }
        accept(";");
        return d;
    }

    // ---- library

    void libraryBlock(const Attrs& attrs) {
        next();
        const Token& name = expectIdent("a library name");
        allowOnly(attrs, {"uuid", "version", "helpstring", "helpcontext", "helpfile", "lcid", "control", "hidden",
                          "restricted", "helpstringdll", "helpstringcontext"},
                  "a library");
        bool mine = origin_ == Origin::Source;
        LibraryBlock& lib = m_.library;
        if (mine) {
            if (lib.present) failAt(name, "a file may hold only one library block");
            lib.present = true;
            lib.name = name.text;
            lib.where = name.where;
            for (auto& a : attrs) {
                if (a.name == "uuid") lib.uuid = uuidArg(a), lib.hasUuid = true;
                else if (a.name == "version") versionArg(a, lib.major, lib.minor);
                else if (a.name == "helpstring") lib.helpstring = stringArg(a);
                else if (a.name == "helpfile") lib.helpFile = stringArg(a);
                else if (a.name == "helpcontext") lib.helpContext = uint32_t(intArg(a));
                else if (a.name == "lcid") lib.lcid = uint32_t(intArg(a));
                else if (a.name == "control") lib.flags |= LF_CONTROL;
                else if (a.name == "hidden") lib.flags |= LF_HIDDEN;
                else if (a.name == "restricted") lib.flags |= LF_RESTRICTED;
            }
            if (!lib.hasUuid) failAt(name, "library '" + name.text + "' needs a uuid");
            // Entered before the body is parsed, so the library's item stands in front of the
            // declarations made inside the block.
            m_.items.push_back({Item::K::Library, nullptr, name.text});
        }
        expect("{");
        while (!accept("}")) {
            if (peek().kind == Tok::End) failAt(peek(), "expected '}' but found end of file");
            topLevel(true);
        }
        accept(";");
    }

    // ---- typedef, struct, enum

    std::vector<Decl*> typedefDecl(const Attrs& outer) {
        next();
        Attrs attrs = attributes();
        // Attributes may stand before or after the word `typedef`; both lists apply, the outer one
        // last, so it wins when both set the same attribute.
        for (auto& a : outer) attrs.push_back(a);
        allowOnly(attrs, {"uuid", "helpstring", "helpcontext", "helpstringcontext", "public", "hidden", "version",
                          "restricted", "v1_enum", "switch_type", "string", "ref", "unique", "ptr"},
                  "a typedef");
        std::vector<Decl*> out;
        Decl* defined = nullptr;
        TypePtr t;
        if ((peek().isIdent("struct") || peek().isIdent("enum") || peek().isIdent("union")) &&
            (peek(1).is("{") || peek(2).is("{"))) {
            // The first plain declarator names the new type.
            size_t save = pos_;
            // The name comes after the body, but the Decl needs it before the fields are parsed.
            // So the tokens are scanned to the matching '}' to find the name, and the cursor goes
            // back to the keyword to parse the body properly.
            int depth = 0;
            while (true) {
                const Token& x = next();
                if (x.kind == Tok::End) failAt(x, "expected '}' but found end of file");
                if (x.is("{")) ++depth;
                if (x.is("}") && --depth == 0) break;
            }
            const Token* first = nullptr;
            while (peek().is("*")) next();
            if (peek().kind == Tok::Ident) first = &peek();
            std::string typeName = first ? first->text : "";
            pos_ = save;
            defined = taggedType(attrs, first);
            if (!typeName.empty()) names_[typeName] = defined;
            t = named(defined);
            out.push_back(defined);
        } else {
            t = type();
        }
        bool firstDeclarator = true;
        while (true) {
            TypePtr dt = t;
            while (accept("*")) dt = pointerTo(dt);
            const Token& name = expectIdent("a type name");
            std::vector<uint32_t> dims = dimensions();
            // Compares the shared pointers: dt is still t only if no star was read. Such a first
            // declarator is the struct's own name and needs no alias.
            bool namesDefined = defined && firstDeclarator && dt == t && dims.empty();
            if (!namesDefined) {
                Decl* alias = declare(DeclKind::Alias, name);
                alias->defined = true;
                alias->aliased = dt;
                // The attributes of the typedef go to each alias as well as to the struct or enum
                // itself.
                commonTypeAttrs(alias, attrs);
                addItem(alias);
                out.push_back(alias);
            }
            firstDeclarator = false;
            if (accept(";")) break;
            expect(",");
        }
        return out;
    }

    // struct/enum/union [tag] { ... }; `nameTok` is the typedef name (or null: the tag is the name).
    Decl* taggedType(const Attrs& attrs, const Token* nameTok) {
        const Token& kw = next();
        if (kw.isIdent("union")) failAt(kw, "unions are not supported");
        bool isEnum = kw.isIdent("enum");
        std::string tag;
        Location tagWhere = kw.where;
        if (peek().kind == Tok::Ident) {
            tagWhere = peek().where;
            tag = next().text;
        }
        std::string name = nameTok ? nameTok->text : tag;
        if (name.empty()) failAt(kw, "a struct or enum needs a name");
        // declare() and failAt() expect a token. The name may come from the typedef or from the
        // tag, so one is put together here with the matching position.
        Token nameToken{Tok::Ident, name, nameTok ? nameTok->where : tagWhere, {}};
        Decl* d = lookup(name);
        if (d && (d->defined || d->kind != (isEnum ? DeclKind::Enum : DeclKind::Struct)))
            failAt(nameToken, "'" + name + "' is already declared");
        if (!d) d = declare(isEnum ? DeclKind::Enum : DeclKind::Struct, nameToken);
        // Registered before the body is read, so that a field such as `struct tagNode* next` finds
        // the struct being defined.
        if (!tag.empty() && tag != name) {
            d->tag = tag;
            tags_[tag] = d;
        }
        commonTypeAttrs(d, attrs);
        if (!peek().is("{")) {
            failAt(peek(), "expected '{' but found " + describe(peek()));
        }
        next();
        if (isEnum) enumBody(d);
        else structBody(d);
        // Set only after the body, so that during it sizeOf() still refuses the struct as a field
        // by value.
        d->defined = true;
        addItem(d);
        return d;
    }

    // Reads the constants up to '}'; a comma after the last one is allowed. Each value enters
    // enumValues_ at once, so later constants of the same enum can refer to it, as in `A = 4, B =
    // A * 2`.
    void enumBody(Decl* d) {
        int64_t nextValue = 0;
        while (!accept("}")) {
            Attrs ca = attributes();
            allowOnly(ca, {"helpstring", "helpcontext"}, "an enum constant");
            const Token& n = expectIdent("an enum constant");
            EnumConst c;
            c.name = n.text;
            for (auto& a : ca) {
                if (a.name == "helpstring") c.helpstring = stringArg(a);
            }
            if (accept("=")) {
                std::vector<Token> expr;
                // A comma or brace ends the value only outside parentheses.
                int depth = 0;
                while (!(depth == 0 && (peek().is(",") || peek().is("}")))) {
                    if (peek().kind == Tok::End) failAt(peek(), "expected '}' but found end of file");
                    if (peek().is("(")) ++depth;
                    if (peek().is(")")) --depth;
                    expr.push_back(next());
                }
                if (expr.empty()) failAt(peek(), "expected a value");
                nextValue = constant(expr);
            }
            // Accepts the signed and the unsigned 32-bit range, so that flags such as 0x80000000
            // can be written as they are. The value is then stored as signed: 0xFFFFFFFF becomes
            // -1, and a constant without a value after it gets 0.
            if (nextValue < INT32_MIN || nextValue > UINT32_MAX) failAt(n, "enum value out of range");
            c.value = int32_t(uint32_t(nextValue));
            enumValues_[c.name] = c.value;
            d->consts.push_back(c);
            nextValue = c.value + 1;
            if (!accept(",")) {
                expect("}");
                break;
            }
        }
        d->size = 4;
        d->alignment = 4;
    }

    // Reads the fields, which may share a type as in `long x, *p;`, where the star belongs to p
    // alone. Offsets are computed at the end by layout().
    void structBody(Decl* d) {
        while (!accept("}")) {
            if (peek().kind == Tok::End) failAt(peek(), "expected '}' but found end of file");
            Attrs fa = attributes();
            allowOnly(fa, {"helpstring", "helpcontext", "size_is", "length_is", "max_is", "string", "unique", "ref",
                           "ptr", "switch_is", "range", "hidden"},
                      "a field");
            TypePtr t = type();
            while (true) {
                TypePtr ft = t;
                while (accept("*")) ft = pointerTo(ft);
                const Token& n = expectIdent("a field name");
                Field f;
                f.name = n.text;
                f.where = n.where;
                f.type = ft;
                f.dims = dimensions();
                for (auto& a : fa) {
                    if (a.name == "helpstring") f.helpstring = stringArg(a);
                }
                // Only the struct itself as a value is refused; a pointer to it is a Pointer type
                // and passes.
                if (ft->k == Type::K::Named && ft->decl == d) failAt(n, "a struct cannot contain itself");
                d->fields.push_back(std::move(f));
                if (accept(";")) break;
                expect(",");
            }
        }
        layout(d);
    }

    // Gives the size and alignment of one field element for a target with 8-byte pointers; array
    // bounds are applied by layout(). Aliases are followed to the type behind them. Structs must
    // be defined, because their size is needed now.
    void sizeOf(const TypePtr& t, uint32_t& size, uint32_t& align, Location where) {
        switch (t->k) {
        case Type::K::Pointer: case Type::K::SafeArray: size = align = 8; return;
        case Type::K::Void: fail(where, "a field cannot be void");
        case Type::K::Named: {
            Decl* d = t->decl;
            if (d->kind == DeclKind::Struct) {
                if (!d->defined) fail(where, "'" + d->name + "' is not defined yet");
                size = d->size;
                align = d->alignment;
            } else if (d->kind == DeclKind::Enum) {
                size = align = 4;
            } else if (d->kind == DeclKind::Alias) {
                sizeOf(d->aliased, size, align, where);
            } else {
                fail(where, "an interface cannot be a field; use a pointer");
            }
            return;
        }
        case Type::K::Base:
            switch (t->vt) {
            case VT_I1: case VT_UI1: size = align = 1; return;
            case VT_I2: case VT_UI2: case VT_BOOL: size = align = 2; return;
            case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_LPSTR:
            case VT_LPWSTR: size = align = 8; return;
            case VT_VARIANT: size = 24, align = 8; return;
            case VT_DECIMAL: size = 16, align = 8; return;
            // The 32-bit types, among them long, int, float, HRESULT and SCODE. A variant type
            // added to the tables with another size needs its own case above.
            default: size = align = 4; return;
            }
        }
    }

    // Places the fields one after another at their natural alignment. A BYTE, a long and a double
    // get offsets 0, 4 and 8 and make a struct of 16 bytes with alignment 8. An empty struct has
    // size 0 and alignment 1.
    void layout(Decl* d) {
        uint32_t offset = 0, maxAlign = 1;
        for (auto& f : d->fields) {
            uint32_t size = 0, align = 1;
            sizeOf(f.type, size, align, f.where);
            for (uint32_t n : f.dims) size *= n;
            // Rounds up to the next multiple of the alignment, which is not 0: with offset 5 and
            // align 4 it is (5 + 3) / 4 * 4 = 8.
            offset = (offset + align - 1) / align * align;
            f.offset = offset;
            f.size = size;
            offset += size;
            maxAlign = std::max(maxAlign, align);
        }
        // Padding at the end makes the size a multiple of the alignment, so that each element of
        // an array of this struct is aligned: a long followed by a BYTE takes 8 bytes, not 5.
        d->size = (offset + maxAlign - 1) / maxAlign * maxAlign;
        d->alignment = maxAlign;
    }

    Model& m_;
    const Options& options_;
    // file_, toks_, pos_, origin_ and header_ describe the file being parsed and are swapped by
    // parseSource() for each import.
    std::string file_;
    std::vector<Token> toks_;
    size_t pos_ = 0;
    Origin origin_ = Origin::Source;
    std::string header_;
    // All type names seen so far, from the built-ins, the input, imported IDL files and type
    // libraries. They share one flat space: neither a library block nor an interface body opens a
    // scope of its own.
    std::map<std::string, Decl*> names_;
    // Struct and enum tags that differ from the typedef name; lookupTag() reads them as a second
    // choice after names_.
    std::map<std::string, Decl*> tags_;
    // The text of each #define, not evaluated until a constant expression uses the name. A file's
    // defines are added as a whole before it is parsed, and a later file's entry replaces an
    // earlier one of the same name.
    std::map<std::string, std::string> defines_;
    // Values of enum constants and of `const` declarations, including those from imported files
    // and libraries.
    std::map<std::string, int64_t> enumValues_;
    // Canonical paths of the IDL files imported so far; importIdl() skips a file found here.
    std::set<std::string> importedIdl_;
};

}  // namespace

// Parses IDL text that is already in memory. `file` is used in error messages and as the starting
// point for relative imports, so it should be the path the text came from. The Model is returned
// only if the whole parse succeeds; otherwise a CompileError is thrown.
std::unique_ptr<Model> parseText(const std::string& file, const std::string& text, const Options& options) {
    auto model = std::make_unique<Model>();
    model->file = file;
    Parser p(*model, options);
    p.setUpBuiltins();
    p.parseSource(file, text, Origin::Source, "");
    p.finish();
    return model;
}

std::unique_ptr<Model> parseFile(const std::string& path, const Options& options) {
    bool ok = false;
    std::string text = readFile(path, ok);
    // There is no position inside a file that could not be read, so the error carries line and
    // column 0.
    if (!ok) throw CompileError(path, Location{0, 0}, "cannot read the file");
    return parseText(path, text, options);
}

}  // namespace idlc
