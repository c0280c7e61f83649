// The registrar object through COM (a system class served by libtrellis_templates.so).
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/object.h"
#include "base/oleauto.h"
#include "base/text.h"
#include "com/com.h"
#include "machine_fixture.h"
#include "registry/registry.h"
#include "templates/atliface.h"

namespace registry = trellis::registry;

namespace {

// Drives the registrar through its COM interface and checks results in the registry and in the
// thread's error information. Each test gets a new registrar, created after COM is initialized and
// released before it is uninitialized. Replacements are state held by that object: they are added
// first, apply to later script calls and last until they are cleared. A failed script call leaves
// a description that the helper here fetches, and fetching it also clears it.
class RegistrarTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_EQ(CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar, registrar.putVoid()),
                  S_OK);
    }
    void TearDown() override {
        // The fixture's members are destroyed after TearDown, so without this reset the last
        // release would come after COM had been shut down.
        registrar.reset();
        CoUninitialize();
    }
    // Returns an empty string if no error is pending. Since reading takes the error off the
    // thread, call it once, straight after the failing call.
    std::string errorDescription() {
        IErrorInfo* info = nullptr;
        if (GetErrorInfo(0, &info) != S_OK || !info) return "";
        BSTR text = nullptr;
        info->GetDescription(&text);
        std::string s = trellis::toUtf8(text);
        SysFreeString(text);
        info->Release();
        return s;
    }
    trellis::ComPtr<IRegistrar> registrar;
};

TEST_F(RegistrarTest, StringRegisterWithReplacements) {
    ASSERT_EQ(registrar->AddReplacement(u"Module", u"/first"), S_OK);
    ASSERT_EQ(registrar->AddReplacement(u"MODULE", u"/second"), S_OK);  // same name, any case: replaced
    ASSERT_EQ(registrar->AddReplacement(u"Other", u"o"), S_OK);
    // %OTHER% finds the replacement added as Other, so references ignore case just as the names
    // do.
    const char16_t* script = u"HKCR\r\n{\r\n\tA = s '%Module%'\r\n\tB = s '%OTHER%'\r\n}\r\n";
    ASSERT_EQ(registrar->StringRegister(script), S_OK);
    EXPECT_EQ(registry::getValue("HKCR\\A"), "/second");
    EXPECT_EQ(registry::getValue("HKCR\\B"), "o");
    // Runs while the replacements are still set, because the same script is refused once they are
    // cleared.
    ASSERT_EQ(registrar->StringUnregister(script), S_OK);
    EXPECT_FALSE(registry::keyExists("HKCR\\A"));
    ASSERT_EQ(registrar->ClearReplacements(), S_OK);
    EXPECT_EQ(registrar->StringRegister(script), DISP_E_EXCEPTION);  // %Module% is unknown now
    EXPECT_NE(errorDescription().find("unknown replacement %Module%"), std::string::npos);
}

TEST_F(RegistrarTest, ParseErrorChangesNothingAndDescribesTheFault) {
    // The fault comes after a well-formed key, so a registrar that wrote while parsing would leave
    // Good behind. A tab counts as one column: in the fourth line the tab is column 1, Bad is 2 to
    // 4, s is 8 and the unclosed quote is 10, which is where the error points.
    ASSERT_EQ(registrar->StringRegister(u"HKCR\n{\n\tGood = s 'g'\n\tBad = s 'b\n}\n"), DISP_E_EXCEPTION);
    EXPECT_FALSE(registry::keyExists("HKCR\\Good"));
    EXPECT_EQ(errorDescription(), "line 4, column 10: missing closing quote");
}

TEST_F(RegistrarTest, NullArgumentsTable) {
    EXPECT_EQ(registrar->AddReplacement(nullptr, u"x"), E_INVALIDARG);
    EXPECT_EQ(registrar->AddReplacement(u"x", nullptr), E_INVALIDARG);
    EXPECT_EQ(registrar->StringRegister(nullptr), E_INVALIDARG);
    EXPECT_EQ(registrar->StringUnregister(nullptr), E_INVALIDARG);
    EXPECT_EQ(registrar->FileRegister(nullptr), E_INVALIDARG);
    EXPECT_EQ(registrar->ResourceRegister(nullptr, 102, u"REGISTRY"), E_INVALIDARG);
    // The module name is given here, so the null resource name has to be caught before a failed
    // load could decide the result.
    EXPECT_EQ(registrar->ResourceRegisterSz(u"x.dll", nullptr, u"REGISTRY"), E_INVALIDARG);
}

TEST_F(RegistrarTest, FileRegister) {
    std::string path = machine_.dir() + "/script.rgs";
    {
        // The inner block closes the stream, so the text is on disk before the registrar opens it.
        // Binary mode keeps the CRLF ends as written.
        std::ofstream out(path, std::ios::binary);
        out << "HKCR\r\n{\r\n\tFromFile = s 'yes'\r\n}\r\n";
    }
    std::u16string wide = trellis::toUtf16(path);
    ASSERT_EQ(registrar->FileRegister(wide.c_str()), S_OK);
    EXPECT_EQ(registry::getValue("HKCR\\FromFile"), "yes");
    ASSERT_EQ(registrar->FileUnregister(wide.c_str()), S_OK);
    EXPECT_FALSE(registry::keyExists("HKCR\\FromFile"));
    std::u16string missing = trellis::toUtf16(machine_.dir() + "/missing.rgs");
    EXPECT_EQ(registrar->FileRegister(missing.c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistrarTest, ResourceOfAModuleThatDoesNotLoad) {
    std::u16string missing = trellis::toUtf16(machine_.dir() + "/none.dll");
    HRESULT hr = registrar->ResourceRegister(missing.c_str(), 102, u"REGISTRY");
    EXPECT_TRUE(FAILED(hr));
    // The exact code is left open; the test asks just for a failure that carries a Win32 error.
    EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32);
}

TEST_F(RegistrarTest, ClassObjectTable) {
    IClassFactory* cf = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_Registrar, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&cf)),
              S_OK);
    // Starts as a non-null value so that the check below proves the factory clears the output even
    // when it refuses aggregation.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(cf->CreateInstance(registrar.get(), IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_IRegistrar, nullptr), E_POINTER);
    // The request goes to the new registrar object, not to the factory, so asking for
    // IClassFactory fails.
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
    cf->Release();
}

}  // namespace
