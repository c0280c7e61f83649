// Loading a type library that idlc made: library attributes, type infos, the two sides of a dual
// interface, function descriptions, names, and GetIDsOfNames.
#include <gtest/gtest.h>

#include "automation/dispatch.h"
#include "machine_fixture.h"
#include "tester.h"

namespace trellis::automation::testing {
namespace {

// These tests load the type library that idlc made and compare what ITypeLib and ITypeInfo report
// with fixed expectations. The small helpers do the repeated COM steps: opening the library,
// finding a type by GUID, and turning a BSTR into a std::string while freeing it. Most tests go
// from the library to a type info, then to its attributes, descriptors or names. The later tests
// cover the other ways to reach a library: a module's resources and the built-in standard OLE
// library. Expected counts, indexes and member ids follow the test library's definitions, so a
// change there has to be matched here.
ComPtr<ITypeLib> load() {
    ComPtr<ITypeLib> lib;
    std::u16string path = testLibraryPath();
    // An ASSERT macro needs a function returning void, so this only records the failure. Callers
    // that could get a null library check it themselves or fail at their first use.
    EXPECT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put()), S_OK);
    return lib;
}

ComPtr<ITypeInfo> infoOf(ITypeLib* lib, REFIID iid) {
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(iid, info.put()), S_OK);
    return info;
}

// Takes ownership of the BSTR: it is converted first and then freed, so the caller must not use or
// free it again.
std::string str(BSTR b) {
    std::string s = toUtf8(b);
    SysFreeString(b);
    return s;
}

// MEMBERID_NIL asks for the documentation of the type itself and not of one of its members. The
// unwanted outputs are passed as null, which GetDocumentation accepts.
std::string nameOf(ITypeInfo* info) {
    BSTR name = nullptr;
    info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    return str(name);
}

class TypeLibTest : public trellis::testing::MachineTest {};

TEST_F(TypeLibTest, LibraryAttributes) {
    ComPtr<ITypeLib> lib = load();
    ASSERT_TRUE(lib);
    TLIBATTR* a = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&a), S_OK);
    EXPECT_TRUE(a->guid == LIBID_AUTOTESTLib);
    EXPECT_EQ(a->wMajorVerNum, 1);
    EXPECT_EQ(a->wMinorVerNum, 0);
    EXPECT_EQ(a->lcid, 0u);
    EXPECT_EQ(a->syskind, SYS_WIN64);
    lib->ReleaseTLibAttr(a);
    BSTR name = nullptr, doc = nullptr;
    // Index -1 stands for the library itself; indexes from 0 up would ask for one of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(str(name), "AUTOTESTLib");
    EXPECT_EQ(str(doc), "AutoTest 1.0 Type Library");

    // Members of the library in order, then what they name.
    struct Row {
        const char* name;
        TYPEKIND kind;
    } rows[] = {{"DEvents", TKIND_DISPATCH},   {"Tester", TKIND_COCLASS},    {"IDerived", TKIND_DISPATCH},
                {"ITester", TKIND_DISPATCH},   {"IPlainAuto", TKIND_INTERFACE}, {"ICustom", TKIND_INTERFACE}};
    // Fatal on a mismatch, because the loop below pairs each index with the row at the same
    // position.
    ASSERT_EQ(lib->GetTypeInfoCount(), std::size(rows));
    for (UINT i = 0; i < std::size(rows); ++i) {
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib->GetTypeInfo(i, info.put()), S_OK);
        EXPECT_EQ(nameOf(info.get()), rows[i].name) << i;
        TYPEKIND kind{};
        EXPECT_EQ(lib->GetTypeInfoType(i, &kind), S_OK);
        // ITester and IDerived are dual interfaces, so they report TKIND_DISPATCH even though the
        // library stores them as interfaces.
        EXPECT_EQ(kind, rows[i].kind) << rows[i].name;
    }
    ComPtr<ITypeInfo> none;
    EXPECT_EQ(lib->GetTypeInfo(99, none.put()), TYPE_E_ELEMENTNOTFOUND);
    // IDispatch is the base of the dual interfaces but belongs to another library. The lookup
    // covers just the types this library defines, so it finds nothing.
    EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IDispatch, none.put()), TYPE_E_ELEMENTNOTFOUND);
}

TEST_F(TypeLibTest, SameFileGivesTheSameLibrary) {
    ComPtr<ITypeLib> a = load(), b = load();
    // Compares the pointers and not the contents: while the first reference is held, a second load
    // of the same path has to return the same object.
    EXPECT_EQ(a.get(), b.get());
    ComPtr<ITypeLib> missing;
    EXPECT_EQ(LoadTypeLibEx(u"/nonexistent/x.tlb", REGKIND_NONE, missing.put()), TYPE_E_CANTLOADLIBRARY);
    EXPECT_FALSE(missing);
}

TEST_F(TypeLibTest, CoclassImplementedInterfaces) {
    ComPtr<ITypeLib> lib = load();
    ComPtr<ITypeInfo> coclass = infoOf(lib.get(), CLSID_Tester);
    TYPEATTR* a = nullptr;
    ASSERT_EQ(coclass->GetTypeAttr(&a), S_OK);
    EXPECT_EQ(a->typekind, TKIND_COCLASS);
    // Five entries, as in the rows below: four interfaces that the class implements and one event
    // interface that it calls.
    EXPECT_EQ(a->cImplTypes, 5);
    EXPECT_TRUE(a->wTypeFlags & TYPEFLAG_FCANCREATE);
    coclass->ReleaseTypeAttr(a);
    struct Row {
        const char* name;
        INT flags;
    } rows[] = {{"IDerived", IMPLTYPEFLAG_FDEFAULT}, {"ITester", 0}, {"IPlainAuto", 0}, {"ICustom", 0},
                {"DEvents", IMPLTYPEFLAG_FSOURCE}};
    for (UINT i = 0; i < std::size(rows); ++i) {
        // Reaching an implemented type takes two steps: the position gives a reference number, and
        // that number gives the type info. The number has a meaning only for the library of the
        // type info that issued it.
        HREFTYPE href = 0;
        ASSERT_EQ(coclass->GetRefTypeOfImplType(i, &href), S_OK);
        ComPtr<ITypeInfo> impl;
        ASSERT_EQ(coclass->GetRefTypeInfo(href, impl.put()), S_OK);
        EXPECT_EQ(nameOf(impl.get()), rows[i].name);
        // Starts at -1 so that an expected 0 shows that the call really wrote the value.
        INT flags = -1;
        EXPECT_EQ(coclass->GetImplTypeFlags(i, &flags), S_OK);
        EXPECT_EQ(flags, rows[i].flags) << rows[i].name;
    }
}

TEST_F(TypeLibTest, DualInterfaceHasADispatchAndAVtableSide) {
    ComPtr<ITypeLib> lib = load();
    ComPtr<ITypeInfo> disp = infoOf(lib.get(), IID_ITester);
    TYPEATTR* a = nullptr;
    ASSERT_EQ(disp->GetTypeAttr(&a), S_OK);
    EXPECT_EQ(a->typekind, TKIND_DISPATCH);
    EXPECT_EQ(a->cFuncs, 7 + 15);  // IUnknown's, IDispatch's and its own
    EXPECT_EQ(a->cImplTypes, 1);
    // The dispatch side lists 22 functions, but its table size covers just the seven slots of
    // IUnknown and IDispatch.
    EXPECT_EQ(a->cbSizeVft, 7 * sizeof(void*));
    EXPECT_EQ(a->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE),
              TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
    disp->ReleaseTypeAttr(a);
    HREFTYPE base = 0;
    ASSERT_EQ(disp->GetRefTypeOfImplType(0, &base), S_OK);
    ComPtr<ITypeInfo> idispatch;
    ASSERT_EQ(disp->GetRefTypeInfo(base, idispatch.put()), S_OK);
    EXPECT_EQ(nameOf(idispatch.get()), "IDispatch");

    // Dispatch form of Add: the retval became the result.
    FUNCDESC* f = nullptr;
    // Functions 0 to 2 are IUnknown's and 3 to 6 are IDispatch's, so index 7 is the first that
    // ITester declares itself.
    ASSERT_EQ(disp->GetFuncDesc(7, &f), S_OK);
    EXPECT_EQ(f->memid, 1);
    EXPECT_EQ(f->funckind, FUNC_DISPATCH);
    // Add is declared with x, y and r. With r turned into the result, two parameters are left.
    EXPECT_EQ(f->cParams, 2);
    EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_I4);
    EXPECT_EQ(f->oVft, SHORT(7 * sizeof(void*)));
    disp->ReleaseFuncDesc(f);
    ASSERT_EQ(disp->GetFuncDesc(0, &f), S_OK);
    EXPECT_EQ(f->memid, 0x60000000);  // QueryInterface
    EXPECT_TRUE(f->wFuncFlags & FUNCFLAG_FRESTRICTED);

    HREFTYPE vhref = 0;
    // Index -1 is the agreed way to ask the dispatch side of a dual interface for its vtable
    // partner.
    ASSERT_EQ(disp->GetRefTypeOfImplType(UINT(-1), &vhref), S_OK);
    ComPtr<ITypeInfo> vt;
    ASSERT_EQ(disp->GetRefTypeInfo(vhref, vt.put()), S_OK);
    ASSERT_EQ(vt->GetTypeAttr(&a), S_OK);
    EXPECT_EQ(a->typekind, TKIND_INTERFACE);
    // The vtable side lists only the functions the interface declares, while its table size also
    // counts the seven inherited slots: 15 functions, but 22 slots.
    EXPECT_EQ(a->cFuncs, 15);
    EXPECT_EQ(a->cbSizeVft, (7 + 15) * sizeof(void*));
    vt->ReleaseTypeAttr(a);
    // Index 0 here is the same Add that was index 7 on the dispatch side. Its slot offset is the
    // same in both views; its form is not.
    ASSERT_EQ(vt->GetFuncDesc(0, &f), S_OK);
    EXPECT_EQ(f->funckind, FUNC_PUREVIRTUAL);
    EXPECT_EQ(f->invkind, INVOKE_FUNC);
    EXPECT_EQ(f->callconv, CC_STDCALL);
    EXPECT_EQ(f->oVft, SHORT(7 * sizeof(void*)));
    // This side keeps the declared signature: the HRESULT is the return type and r is still a
    // parameter, a pointer to the I4 result.
    ASSERT_EQ(f->cParams, 3);
    EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_HRESULT);
    EXPECT_EQ(f->lprgelemdescParam[0].tdesc.vt, VT_I4);
    EXPECT_EQ(f->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FIN);
    EXPECT_EQ(f->lprgelemdescParam[2].tdesc.vt, VT_PTR);
    EXPECT_EQ(f->lprgelemdescParam[2].tdesc.lptdesc->vt, VT_I4);
    EXPECT_EQ(f->lprgelemdescParam[2].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
    // Opt: an optional VARIANT and a default of 7.
    ASSERT_EQ(vt->GetFuncDesc(8, &f), S_OK);
    ASSERT_EQ(f->cParams, 4);
    EXPECT_EQ(f->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOPT);
    const PARAMDESC& def = f->lprgelemdescParam[2].paramdesc;
    EXPECT_EQ(def.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT);
    // The extended part holds the default value, and the next lines read through it, so a null
    // pointer has to stop the test.
    ASSERT_NE(def.pparamdescex, nullptr);
    EXPECT_EQ(def.pparamdescex->varDefaultValue.vt, VT_I4);
    EXPECT_EQ(def.pparamdescex->varDefaultValue.lVal, 7);
    // Self: a pointer to an interface of the library.
    ASSERT_EQ(vt->GetFuncDesc(9, &f), S_OK);
    ASSERT_EQ(f->lprgelemdescParam[0].tdesc.vt, VT_PTR);
    ASSERT_EQ(f->lprgelemdescParam[0].tdesc.lptdesc->vt, VT_USERDEFINED);
    ComPtr<ITypeInfo> target;
    // A user-defined type is given as a reference number, which the type info that issued it must
    // resolve.
    ASSERT_EQ(vt->GetRefTypeInfo(f->lprgelemdescParam[0].tdesc.lptdesc->hreftype, target.put()), S_OK);
    EXPECT_EQ(nameOf(target.get()), "ITester");

    // Names and documentation.
    BSTR names[4] = {};
    UINT count = 0;
    ASSERT_EQ(vt->GetNames(1, names, 4, &count), S_OK);
    ASSERT_EQ(count, 4u);
    // The names come in a fixed order, the function first and then its parameters. Each str() call
    // also frees its BSTR, so the array can be filled again below.
    EXPECT_EQ(str(names[0]), "Add");
    EXPECT_EQ(str(names[1]), "x");
    EXPECT_EQ(str(names[2]), "y");
    EXPECT_EQ(str(names[3]), "r");
    ASSERT_EQ(disp->GetNames(1, names, 4, &count), S_OK);
    EXPECT_EQ(count, 3u);  // the dispatch side has no retval parameter
    for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
    BSTR name = nullptr, doc = nullptr;
    ASSERT_EQ(disp->GetDocumentation(1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(str(name), "Add");
    EXPECT_EQ(str(doc), "method Add");
    EXPECT_EQ(disp->GetDocumentation(999, &name, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

    // The containing library.
    ComPtr<ITypeLib> owner;
    UINT index = 99;
    ASSERT_EQ(vt->GetContainingTypeLib(owner.put(), &index), S_OK);
    EXPECT_EQ(owner.get(), lib.get());
    // ITester is the fourth type in the library. The vtable side reports the same index as the
    // dispatch side, since both describe one type.
    EXPECT_EQ(index, 3u);
}

TEST_F(TypeLibTest, DerivedDualInterfaceSeesItsBase) {
    ComPtr<ITypeLib> lib = load();
    ComPtr<ITypeInfo> derived = infoOf(lib.get(), IID_IDerived);
    TYPEATTR* a = nullptr;
    ASSERT_EQ(derived->GetTypeAttr(&a), S_OK);
    // Seven slots from IUnknown and IDispatch, 15 from ITester and one of its own: 23 functions.
    EXPECT_EQ(a->cFuncs, 7 + 15 + 1);
    derived->ReleaseTypeAttr(a);
    HREFTYPE vhref = 0;
    ASSERT_EQ(derived->GetRefTypeOfImplType(UINT(-1), &vhref), S_OK);
    ComPtr<ITypeInfo> vt;
    ASSERT_EQ(derived->GetRefTypeInfo(vhref, vt.put()), S_OK);
    HREFTYPE baseRef = 0;
    // On the vtable side, index 0 is the real base interface. The dispatch side would give
    // IDispatch here.
    ASSERT_EQ(vt->GetRefTypeOfImplType(0, &baseRef), S_OK);
    ComPtr<ITypeInfo> base;
    ASSERT_EQ(vt->GetRefTypeInfo(baseRef, base.put()), S_OK);
    ASSERT_EQ(base->GetTypeAttr(&a), S_OK);
    EXPECT_EQ(a->typekind, TKIND_INTERFACE);  // the vtable side of ITester
    EXPECT_TRUE(a->guid == IID_ITester);
    base->ReleaseTypeAttr(a);
    FUNCDESC* f = nullptr;
    ASSERT_EQ(vt->GetFuncDesc(0, &f), S_OK);
    // The derived function follows the 22 inherited slots, numbered 0 to 21, so its offset is 22
    // pointers.
    EXPECT_EQ(f->oVft, SHORT(22 * sizeof(void*)));
}

TEST_F(TypeLibTest, GetIDsOfNamesIgnoresCase) {
    ComPtr<ITypeLib> lib = load();
    ComPtr<ITypeInfo> tester = infoOf(lib.get(), IID_ITester);
    ComPtr<ITypeInfo> derived = infoOf(lib.get(), IID_IDerived);
    struct Row {
        const char* what;
        ITypeInfo* info;
        std::vector<std::u16string> names;
        HRESULT hr;
        // The ids expected after the call: the member id comes first, then one zero-based
        // parameter position for each argument name. For add, Y, x that is 1, 1, 0. After an
        // unknown argument the remaining entries stay DISPID_UNKNOWN, even for a valid name such
        // as y.
        std::vector<DISPID> ids;
    } rows[] = {
        {"exact", tester.get(), {u"Add"}, S_OK, {1}},
        {"upper", tester.get(), {u"ADD"}, S_OK, {1}},
        {"lower", tester.get(), {u"add"}, S_OK, {1}},
        {"property", tester.get(), {u"value"}, S_OK, {6}},
        {"inherited from IDispatch", tester.get(), {u"invoke"}, S_OK, {0x60010003}},
        {"unknown", tester.get(), {u"GetPrimeRate"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {"derived's own", derived.get(), {u"EXTRA"}, S_OK, {20}},
        {"base member through the derived", derived.get(), {u"add"}, S_OK, {1}},
        {"not in the base", tester.get(), {u"Extra"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {"named arguments", tester.get(), {u"add", u"Y", u"x"}, S_OK, {1, 1, 0}},
        {"unknown argument", tester.get(), {u"Add", u"x", u"zz", u"y"}, DISP_E_UNKNOWNNAME,
         {1, 0, DISPID_UNKNOWN, DISPID_UNKNOWN}},
        {"unknown member with arguments", tester.get(), {u"Nope", u"x"}, DISP_E_UNKNOWNNAME,
         {DISPID_UNKNOWN, DISPID_UNKNOWN}},
    };
    for (auto& row : rows) {
        std::vector<LPOLESTR> names;
        // The interface takes non-const strings. These pointers refer to the row's own strings,
        // which outlive both calls.
        for (auto& n : row.names) names.push_back(const_cast<LPOLESTR>(n.c_str()));
        // The filler is none of the expected ids, so the comparison also shows that each entry was
        // written, including those after a failure.
        std::vector<DISPID> ids(names.size(), 12345);
        EXPECT_EQ(row.info->GetIDsOfNames(names.data(), UINT(names.size()), ids.data()), row.hr) << row.what;
        EXPECT_EQ(ids, row.ids) << row.what;
        std::vector<DISPID> again(names.size(), 12345);
        EXPECT_EQ(DispGetIDsOfNames(row.info, names.data(), UINT(names.size()), again.data()), row.hr) << row.what;
    }
}

TEST_F(TypeLibTest, DispinterfaceMembers) {
    ComPtr<ITypeLib> lib = load();
    ComPtr<ITypeInfo> events = infoOf(lib.get(), DIID_DEvents);
    TYPEATTR* a = nullptr;
    ASSERT_EQ(events->GetTypeAttr(&a), S_OK);
    EXPECT_EQ(a->typekind, TKIND_DISPATCH);
    EXPECT_EQ(a->cFuncs, 1);
    // The dispinterface has one property, stored as a variable, and one method, stored as a
    // function. Name lookup has to search both lists.
    EXPECT_EQ(a->cVars, 1);
    events->ReleaseTypeAttr(a);
    VARDESC* v = nullptr;
    ASSERT_EQ(events->GetVarDesc(0, &v), S_OK);
    EXPECT_EQ(v->memid, 1);
    EXPECT_EQ(v->varkind, VAR_DISPATCH);
    EXPECT_EQ(v->elemdescVar.tdesc.vt, VT_I4);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"fired"), const_cast<LPOLESTR>(u"N")};
    DISPID ids[2];
    EXPECT_EQ(events->GetIDsOfNames(names, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 2);
    // N is the first parameter of the method, so its id is position 0.
    EXPECT_EQ(ids[1], 0);
    LPOLESTR count[] = {const_cast<LPOLESTR>(u"COUNT")};
    EXPECT_EQ(events->GetIDsOfNames(count, 1, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
}

TEST_F(TypeLibTest, FromModuleResources) {
    std::u16string module = toUtf16(AUTOTEST_MODULE);
    ComPtr<ITypeLib> first, second, third, file;
    ASSERT_EQ(LoadTypeLibEx(module.c_str(), REGKIND_NONE, first.put()), S_OK);
    TLIBATTR* a = nullptr;
    ASSERT_EQ(first->GetLibAttr(&a), S_OK);
    EXPECT_TRUE(a->guid == LIBID_AUTOTESTLib);
    // A backslash and a number after the module path choose one type library resource. The plain
    // path above also gives a library, and it differs from resource 2.
    std::u16string two = module + u"\\2";
    ASSERT_EQ(LoadTypeLibEx(two.c_str(), REGKIND_NONE, second.put()), S_OK);
    EXPECT_NE(first.get(), second.get());
    std::u16string three = module + u"\\3";
    // The module has no type library resource with this number, so the load must fail and not fall
    // back to another one.
    EXPECT_EQ(LoadTypeLibEx(three.c_str(), REGKIND_NONE, third.put()), TYPE_E_CANTLOADLIBRARY);
    // The module's library and the file's are different objects with the same content.
    std::u16string path = testLibraryPath();
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, file.put()), S_OK);
    EXPECT_NE(first.get(), file.get());
    EXPECT_EQ(first->GetTypeInfoCount(), file->GetTypeInfoCount());
}

TEST_F(TypeLibTest, StdOleIsBuiltIn) {
    ComPtr<ITypeLib> std;
    ASSERT_EQ(LoadRegTypeLib(LIBID_STDOLE2, 2, 0, 0, std.put()), S_OK);
    ComPtr<ITypeInfo> disp;
    ASSERT_EQ(std->GetTypeInfoOfGuid(IID_IDispatch, disp.put()), S_OK);
    TYPEATTR* a = nullptr;
    ASSERT_EQ(disp->GetTypeAttr(&a), S_OK);
    // IDispatch declares four functions itself. Its table has seven slots because the three of
    // IUnknown come first.
    EXPECT_EQ(a->cFuncs, 4);
    EXPECT_EQ(a->cbSizeVft, 7 * sizeof(void*));
    ComPtr<ITypeLib> byName;
    ASSERT_EQ(LoadTypeLib(u"stdole2.tlb", byName.put()), S_OK);
    // The registered id and the bare file name must both lead to the one built-in object.
    EXPECT_EQ(byName.get(), std.get());
}

}  // namespace
}  // namespace trellis::automation::testing
