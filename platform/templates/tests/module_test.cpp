// CComModule's registration on fixture servers: the type library beside the library, a failing script,
// registration without COM on the thread, error information from a class.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "automation/typelib.h"
#include "base/object.h"
#include "base/text.h"
#include "com/com.h"
#include "kernel/module.h"
#include "machine_fixture.h"
#include "registry/registry.h"

#include "TemplatesFixture.h"

namespace registry = trellis::registry;

namespace {

// Loads built fixture libraries, calls their registration exports and checks what they leave in
// the registry, then creates the registered class through COM and examines its dispatch and error
// support. COM is initialized on the test thread before a test body runs, and the loaded libraries
// are freed before it is uninitialized. The expected paths are built from the two keys here, so
// they have to agree with the identifiers compiled into the fixture libraries.
const std::string kClsidKey = "HKCR\\CLSID\\{7A3C0003-5D1E-4B77-9C21-0F5E3A6B2C03}";
const std::string kTypeLibKey = "HKCR\\TypeLib\\{7A3C0002-5D1E-4B77-9C21-0F5E3A6B2C02}";

// The variant picks the library: "good" gives <fixture directory>/templates_fixture_good.dll.
std::string fixturePath(const char* variant) {
    return std::string(TEMPLATES_FIXTURE_DIR) + "/templates_fixture_" + variant + ".dll";
}

// The file registered for the type library (the one value under <version>\<lcid>\<syskind>).
std::optional<std::string> registeredTypeLibFile() {
    std::string version = kTypeLibKey + "\\1.0";
    for (const std::string& lcid : registry::subkeys(version)) {
        // FLAGS and HELPDIR sit beside the language keys under the version, so they are skipped to
        // leave just the languages.
        if (lcid == "FLAGS" || lcid == "HELPDIR") continue;
        for (const std::string& kind : registry::subkeys(version + "\\" + lcid))
            return registry::getValue(version + "\\" + lcid + "\\" + kind);
    }
    // With no file registered the result is empty, which compares unequal to any expected path.
    return std::nullopt;
}

class ModuleTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override {
        // Libraries go before COM is shut down. A library loaded by two calls is listed twice, so
        // each load is matched by one FreeLibrary.
        for (HMODULE m : loaded_) FreeLibrary(m);
        CoUninitialize();
    }
    // Returns the export's own result, or E_FAIL once a failed load or lookup has been recorded.
    // EXPECT is used because the ASSERT macros need a function returning void.
    HRESULT call(const char* variant, const char* exportName) {
        HMODULE m = LoadLibraryA(fixturePath(variant).c_str());
        EXPECT_NE(m, nullptr) << fixturePath(variant);
        if (!m) return E_FAIL;
        // Recorded before the export is looked up, so a library lacking the export is still freed.
        loaded_.push_back(m);
        auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, exportName));
        EXPECT_NE(fn, nullptr) << exportName;
        return fn ? fn() : E_FAIL;
    }
    std::vector<HMODULE> loaded_;
};

TEST_F(ModuleTest, TypeLibraryBesideTheLibraryIsRegisteredWithItsDirectory) {
    ASSERT_EQ(call("good", "DllRegisterServer"), S_OK);
    EXPECT_EQ(registry::getValue(kClsidKey), "Fixture Class");
    EXPECT_EQ(registry::getValue(kClsidKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    std::string tlb = std::string(TEMPLATES_FIXTURE_DIR) + "/templates_fixture_good.tlb";
    EXPECT_EQ(registeredTypeLibFile(), tlb);
    EXPECT_EQ(registry::getValue(kTypeLibKey + "\\1.0\\HELPDIR"), std::string(TEMPLATES_FIXTURE_DIR));
    EXPECT_TRUE(registry::keyExists("HKCR\\Interface\\{7A3C0001-5D1E-4B77-9C21-0F5E3A6B2C01}"));

    ASSERT_EQ(call("good", "DllUnregisterServer"), S_OK);
    EXPECT_FALSE(registry::keyExists(kClsidKey));
    EXPECT_FALSE(registry::keyExists("HKCR\\TemplatesFixture.Fixture"));
    EXPECT_FALSE(registry::keyExists(kTypeLibKey));
    EXPECT_FALSE(registry::keyExists("HKCR\\Interface\\{7A3C0001-5D1E-4B77-9C21-0F5E3A6B2C01}"));
}

TEST_F(ModuleTest, AFailingScriptStopsRegistrationWithItsResult) {
    HRESULT hr = call("broken", "DllRegisterServer");
    // Either code is accepted: the missing script may be reported at the resource type or at the
    // resource name.
    EXPECT_TRUE(hr == HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND) ||
                hr == HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND))
        << std::hex << hr;
    EXPECT_FALSE(registry::keyExists(kClsidKey));  // the later class is not registered
    EXPECT_FALSE(registry::keyExists(kTypeLibKey));  // nor the type library
    EXPECT_EQ(call("broken", "DllUnregisterServer"), S_OK);  // failures are not reported
}

TEST_F(ModuleTest, RegistrationNeedsComOnTheCallingThread) {
    HMODULE m = LoadLibraryA(fixturePath("good").c_str());
    ASSERT_NE(m, nullptr);
    loaded_.push_back(m);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
    HRESULT hr = S_OK;
    // COM was initialized on the test thread, not on this new one. Joining before hr is read makes
    // the thread's write visible, and the initial S_OK cannot pass for the expected error.
    std::thread([&] { hr = reg(); }).join();
    EXPECT_EQ(hr, CO_E_NOTINITIALIZED);
    EXPECT_FALSE(registry::keyExists(kClsidKey));
}

TEST_F(ModuleTest, DispatchFromTheSiblingTypeLibraryAndErrorInformation) {
    ASSERT_EQ(call("good", "DllRegisterServer"), S_OK);
    // Destroyed at the end of the test body, before TearDown frees the library that implements the
    // object.
    trellis::ComPtr<IFixture> fixture;
    ASSERT_EQ(CoCreateInstance(CLSID_Fixture, nullptr, CLSCTX_INPROC_SERVER, IID_IFixture, fixture.putVoid()), S_OK);
    // The method is Twice, so the upper-case name shows that lookup ignores case. A string object
    // supplies the writable buffer that LPOLESTR requires.
    std::u16string name = u"TWICE";
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    EXPECT_EQ(fixture->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, 1);
    int32_t r = 0;
    EXPECT_EQ(fixture->Twice(-1, &r), E_INVALIDARG);
    IErrorInfo* info = nullptr;
    // GetErrorInfo hands over the thread's error object and clears it, so this code owns the
    // reference and releases it below.
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR description = nullptr;
    info->GetDescription(&description);
    EXPECT_EQ(trellis::toUtf8(description), "negative input");
    GUID guid{};
    info->GetGUID(&guid);
    EXPECT_EQ(guid, IID_IFixture);
    SysFreeString(description);
    info->Release();
    trellis::ComPtr<ISupportErrorInfo> sei = fixture.as<ISupportErrorInfo>();
    ASSERT_TRUE(sei);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IFixture), S_OK);
    // S_FALSE is the answer for an interface whose errors carry no such information.
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

}  // namespace
