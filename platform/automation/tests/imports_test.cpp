// A library that imports another: references into it resolve beside the importing file, else through the
// registry; interfaces built on imported dual interfaces see their members. And loading from threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "AutoUser.h"
#include "machine_fixture.h"
#include "tester.h"

namespace trellis::automation::testing {
namespace {

// Tests how one type library reaches types in another, and how concurrent loads of a file behave.
// The first two tests load the importing library, take its coclass and follow an implemented
// interface into the imported library, with libraryNameOf telling where the type came from. The
// first has the imported file at hand; the second has to register it. The last test compares the
// pointers that several threads get for one path.
class ImportsTest : public trellis::testing::MachineTest {};

// An empty result means that the containing library could not be had, so a comparison with the
// expected name fails.
std::string libraryNameOf(ITypeInfo* info) {
    ComPtr<ITypeLib> lib;
    UINT index = 0;
    if (FAILED(info->GetContainingTypeLib(lib.put(), &index))) return "";
    BSTR name = nullptr;
    lib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr);
    std::string s = toUtf8(name);
    SysFreeString(name);
    return s;
}

TEST_F(ImportsTest, ResolvedBesideTheImportingFile) {
    ComPtr<ITypeLib> lib;
    std::u16string path = toUtf16(AUTOUSER_TLB);
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put()), S_OK);
    ComPtr<ITypeInfo> user;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IUser, user.put()), S_OK);
    TYPEATTR* a = nullptr;
    ASSERT_EQ(user->GetTypeAttr(&a), S_OK);
    EXPECT_EQ(a->cFuncs, 7 + 15 + 1);  // ITester's whole table, then its own
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"ADD"), const_cast<LPOLESTR>(u"more")};
    DISPID id = 0;
    // The name is declared in another case than it is asked for here, so this also checks that
    // lookup ignores case.
    EXPECT_EQ(user->GetIDsOfNames(&names[0], 1, &id), S_OK);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(user->GetIDsOfNames(&names[1], 1, &id), S_OK);
    EXPECT_EQ(id, 30);

    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_User, coclass.put()), S_OK);
    HREFTYPE href = 0;
    ASSERT_EQ(coclass->GetRefTypeOfImplType(1, &href), S_OK);
    ComPtr<ITypeInfo> plain;
    ASSERT_EQ(coclass->GetRefTypeInfo(href, plain.put()), S_OK);
    EXPECT_EQ(libraryNameOf(plain.get()), "AUTOTESTLib");

    // Invoke through the derived interface's type information reaches the imported base's slots.
    ComPtr<Tester> object = ComPtr<Tester>::adopt(makeObject<Tester>());
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    // rgvarg runs backwards, so 5 is the first parameter and 4 the second.
    args[0].vt = args[1].vt = VT_I4;
    args[0].lVal = 4;
    args[1].lVal = 5;
    DISPPARAMS dp{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(user->Invoke(static_cast<ITester*>(object.get()), 1, DISPATCH_METHOD, &dp, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.lVal, 9);
}

TEST_F(ImportsTest, ResolvedThroughTheRegistryWhenNotBeside) {
    // The copy stands alone in its directory, so the search beside the importing file finds
    // nothing.
    std::filesystem::path copy = std::filesystem::path(machine_.dir()) / "AutoUser.tlb";
    std::filesystem::copy_file(AUTOUSER_TLB, copy);
    std::u16string path = toUtf16(copy.string());
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put()), S_OK);
    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_User, coclass.put()), S_OK);
    HREFTYPE href = 0;
    ASSERT_EQ(coclass->GetRefTypeOfImplType(1, &href), S_OK);
    ComPtr<ITypeInfo> plain;
    EXPECT_EQ(coclass->GetRefTypeInfo(href, plain.put()), TYPE_E_LIBNOTREGISTERED);

    ComPtr<ITypeLib> imported;
    std::u16string importedPath = testLibraryPath();
    ASSERT_EQ(LoadTypeLibEx(importedPath.c_str(), REGKIND_REGISTER, imported.put()), S_OK);
    // Asks the same coclass object again: the earlier failure must not have been remembered.
    ASSERT_EQ(coclass->GetRefTypeInfo(href, plain.put()), S_OK);
    EXPECT_EQ(libraryNameOf(plain.get()), "AUTOTESTLib");
    EXPECT_EQ(UnRegisterTypeLib(LIBID_AUTOTESTLib, 1, 0, 0, SYS_WIN64), S_OK);
}

TEST_F(ImportsTest, ThreadsLoadingOneFileShareOneLibrary) {
    std::u16string path = testLibraryPath();
    constexpr int kThreads = 8;
    ITypeLib* seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 50; ++k) {
                ITypeLib* lib = nullptr;
                // A thread that gives up leaves its entry null, which the check after the join
                // reports.
                if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib))) return;
                ComPtr<ITypeInfo> info;
                lib->GetTypeInfoOfGuid(IID_IDerived, info.put());
                TYPEATTR* a = nullptr;
                if (info) info->GetTypeAttr(&a);
                // The last reference is kept until the comparison. Had the libraries been
                // released, an address could have been used again and equal pointers would prove
                // nothing.
                if (k == 49) seen[i] = lib;
                else lib->Release();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(seen[i], nullptr);
        EXPECT_EQ(seen[i], seen[0]);
    }
    for (auto* lib : seen) lib->Release();
}

}  // namespace
}  // namespace trellis::automation::testing
