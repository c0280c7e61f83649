// RegisterTypeLib / UnRegisterTypeLib leave exactly the system's layout and then nothing; LoadRegTypeLib
// picks the highest minor version of the major asked for.
#include <gtest/gtest.h>

#include "machine_fixture.h"
#include "registry/registry.h"
#include "tester.h"

namespace trellis::automation::testing {
namespace {

// Registers the test type library, reads back the registry keys this produces, then unregisters it
// and checks what is left. The fixture loads the library before each test without registering it,
// so the registration under test is the explicit one. Two tests work with that loaded library; the
// version test writes its TypeLib keys by hand, because only the path lookup matters there. The
// checks read the registry directly as well as calling the lookup functions, so a wrong layout
// shows even when a lookup would succeed.
class RegistrationTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        std::u16string path = testLibraryPath();
        // REGKIND_NONE keeps the load from writing keys; otherwise the first test's demand for an
        // empty HKCR would fail.
        ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib_.put()), S_OK);
    }
    ComPtr<ITypeLib> lib_;
};

const std::string kLib = "HKCR\\TypeLib\\{6B1F8D10-3C2A-4E55-9A61-0B7D2C4E9F00}";

// A missing value reads as "<absent>", so it cannot be mistaken for one that exists but is empty.
std::string value(const std::string& key, const std::string& name = "") {
    return registry::getValue(key, name).value_or("<absent>");
}

TEST_F(RegistrationTest, RoundTripLeavesNothingBehind) {
    ASSERT_TRUE(registry::subkeys("HKCR").empty());
    std::u16string path = testLibraryPath();
    ASSERT_EQ(RegisterTypeLib(lib_.get(), path.c_str(), u"/help/dir"), S_OK);

    EXPECT_EQ(value(kLib + "\\1.0"), "AutoTest 1.0 Type Library");
    EXPECT_EQ(value(kLib + "\\1.0\\FLAGS"), "0");
    EXPECT_EQ(value(kLib + "\\1.0\\HELPDIR"), "/help/dir");
    // The key under the version is the LCID, 0 for language-neutral, and below it the platform
    // name holds the path of the file.
    EXPECT_EQ(value(kLib + "\\1.0\\0\\linux"), AUTOTEST_TLB);

    // Interface keys for the dual and oleautomation interfaces only.
    struct Row {
        const char* iid;
        const char* name;  // null: not registered
    } rows[] = {
        {"{6B1F8D10-3C2A-4E55-9A61-0B7D2C4E9F01}", "ITester"},
        {"{6B1F8D10-3C2A-4E55-9A61-0B7D2C4E9F02}", "IDerived"},
        {"{6B1F8D10-3C2A-4E55-9A61-0B7D2C4E9F03}", "IPlainAuto"},
        {"{6B1F8D10-3C2A-4E55-9A61-0B7D2C4E9F04}", nullptr},  // ICustom
        {"{6B1F8D10-3C2A-4E55-9A61-0B7D2C4E9F20}", nullptr},  // DEvents
    };
    for (auto& row : rows) {
        std::string key = std::string("HKCR\\Interface\\") + row.iid;
        if (!row.name) {
            EXPECT_FALSE(registry::keyExists(key)) << row.iid;
            continue;
        }
        EXPECT_EQ(value(key), row.name);
        EXPECT_EQ(value(key + "\\ProxyStubClsid"), "{00020424-0000-0000-C000-000000000046}");
        EXPECT_EQ(value(key + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");
        EXPECT_EQ(value(key + "\\TypeLib"), "{6B1F8D10-3C2A-4E55-9A61-0B7D2C4E9F00}");
        EXPECT_EQ(value(key + "\\TypeLib", "Version"), "1.0");
    }
    // Three rows carry a name, so a count of 3 also catches keys written for an interface the
    // table does not list.
    EXPECT_EQ(registry::subkeys("HKCR\\Interface").size(), 3u);

    // Registered: found by LIBID and version, as the same library object.
    ComPtr<ITypeLib> byId;
    ASSERT_EQ(LoadRegTypeLib(LIBID_AUTOTESTLib, 1, 0, 0, byId.put()), S_OK);
    // Pointer equality holds the loader to returning the instance lib_ keeps alive, not a second
    // copy read from the same file.
    EXPECT_EQ(byId.get(), lib_.get());
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(typeInfoOfInterface(LIBID_AUTOTESTLib, 1, 0, IID_ITester, info.put()), S_OK);

    // Registering twice changes nothing.
    ASSERT_EQ(RegisterTypeLib(lib_.get(), path.c_str(), u"/help/dir"), S_OK);
    EXPECT_EQ(registry::subkeys("HKCR\\Interface").size(), 3u);

    // The call names SYS_WIN64 while the path was stored under linux; the checks that follow
    // require that entry to go too.
    ASSERT_EQ(UnRegisterTypeLib(LIBID_AUTOTESTLib, 1, 0, 0, SYS_WIN64), S_OK);
    EXPECT_FALSE(registry::keyExists(kLib));
    EXPECT_TRUE(registry::subkeys("HKCR\\Interface").empty());
    EXPECT_TRUE(registry::subkeys("HKCR\\TypeLib").empty());
    ComPtr<ITypeLib> gone;
    EXPECT_EQ(LoadRegTypeLib(LIBID_AUTOTESTLib, 1, 0, 0, gone.put()), TYPE_E_LIBNOTREGISTERED);
    // A second removal reports a different code from the failed load above: TYPE_E_REGISTRYACCESS,
    // not TYPE_E_LIBNOTREGISTERED.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_AUTOTESTLib, 1, 0, 0, SYS_WIN64), TYPE_E_REGISTRYACCESS);
}

TEST_F(RegistrationTest, UnregisterKeepsOtherLibrariesInterfaces) {
    std::u16string path = testLibraryPath();
    ASSERT_EQ(RegisterTypeLib(lib_.get(), path.c_str(), nullptr), S_OK);
    // Another library took over one of the interfaces meanwhile.
    std::string taken = "HKCR\\Interface\\{6B1F8D10-3C2A-4E55-9A61-0B7D2C4E9F03}\\TypeLib";
    // This overwrites the LIBID that IPlainAuto's key points to. Unregistering has to compare that
    // value with its own LIBID before deleting, so of the three interface keys exactly this one
    // survives.
    ASSERT_EQ(registry::setValue(taken, "", "{11111111-2222-3333-4444-555555555555}"), S_OK);
    ASSERT_EQ(UnRegisterTypeLib(LIBID_AUTOTESTLib, 1, 0, 0, SYS_WIN64), S_OK);
    EXPECT_EQ(value(taken), "{11111111-2222-3333-4444-555555555555}");
    EXPECT_EQ(registry::subkeys("HKCR\\Interface").size(), 1u);
}

TEST_F(RegistrationTest, LoadRegTypeLibPicksTheHighestMinor) {
    const std::string lib = "HKCR\\TypeLib\\{0F0F0F0F-1234-5678-9ABC-DEF012345678}";
    GUID libid = *parseGuid(lib.substr(lib.rfind('\\') + 1));
    // Version parts are hexadecimal: "1.a" is minor 10, which is why the rows below find it when
    // asking for 1.10 and fail at 1.11.
    for (const char* v : {"1.0", "1.5", "1.a", "2.0", "3.1"}) {
        ASSERT_EQ(registry::setValue(lib + "\\" + v + "\\0\\linux", "", std::string("/libs/") + v + ".tlb"), S_OK);
    }
    ASSERT_EQ(registry::setValue(lib + "\\4.0\\409\\linux", "", "/libs/4.0-409.tlb"), S_OK);
    // The major must match exactly and the minor is a lower bound. Asking for 1.6 gives 1.a
    // because 10 is at least 6, while 3.2 fails because the only 3.x is 3.1. Version 4.0 exists
    // under 409 alone, yet a request with LCID 0 still gets it.
    struct Row {
        WORD major, minor;
        LCID lcid;
        HRESULT hr;
        const char* path;
    } rows[] = {
        {1, 0, 0, S_OK, "/libs/1.a.tlb"},   {1, 6, 0, S_OK, "/libs/1.a.tlb"}, {1, 10, 0, S_OK, "/libs/1.a.tlb"},
        {1, 11, 0, TYPE_E_LIBNOTREGISTERED, nullptr},                         {2, 0, 0, S_OK, "/libs/2.0.tlb"},
        {3, 0, 0, S_OK, "/libs/3.1.tlb"},   {3, 2, 0, TYPE_E_LIBNOTREGISTERED, nullptr},
        {5, 0, 0, TYPE_E_LIBNOTREGISTERED, nullptr},                          {4, 0, 0x409, S_OK, "/libs/4.0-409.tlb"},
        {4, 0, 0, S_OK, "/libs/4.0-409.tlb"},
    };
    for (auto& row : rows) {
        BSTR path = nullptr;
        EXPECT_EQ(QueryPathOfRegTypeLib(libid, row.major, row.minor, row.lcid, &path), row.hr)
            << row.major << "." << row.minor;
        if (row.path) {
            EXPECT_EQ(toUtf8(path), row.path) << row.major << "." << row.minor;
        }
        SysFreeString(path);
    }
    ComPtr<ITypeLib> none;
    // The lookup settles on /libs/1.a.tlb as in the first row, so this error comes from opening
    // the file, not from the registry.
    EXPECT_EQ(LoadRegTypeLib(libid, 1, 0, 0, none.put()), TYPE_E_CANTLOADLIBRARY);  // registered, file missing
    EXPECT_EQ(LoadRegTypeLib(GUID{1, 2, 3, {4}}, 1, 0, 0, none.put()), TYPE_E_LIBNOTREGISTERED);
}

}  // namespace
}  // namespace trellis::automation::testing
