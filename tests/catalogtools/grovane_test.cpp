// Grovane's output on a fresh machine: with nothing running, and with two server applications whose
// hosts were started through the catalog (in that order), and after one of them is shut down.
#include <signal.h>

#include <string>

#include "COMAdmin.h"
#include "base/object.h"
#include "base/text.h"
#include "com/com.h"
#include "complus/application_host.h"
#include "machine_fixture.h"
#include "registry/registry.h"
// After the platform headers: fcntl.h's LOCK_* macros clash with com/stream.h's names.
#include "child_process.h"

namespace {

using trellis::ComPtr;
using trellis::testing::stagePath;

struct Bstr {
    BSTR b;
    explicit Bstr(const std::u16string& s) : b(SysAllocStringLen(s.data(), UINT(s.size()))) {}
    ~Bstr() { SysFreeString(b); }
    Bstr(const Bstr&) = delete;
    operator BSTR() const { return b; }
};

class Grovane : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_EQ(CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER, IID_ICOMAdminCatalog,
                                   catalog_.putVoid()),
                  S_OK);
    }
    void TearDown() override {
        for (const auto& app : trellis::complus::runningApplications()) kill(app.processId, SIGKILL);
        catalog_.reset();
        CoUninitialize();
    }

    // A new server application with the library installed in it.
    void addApplication(const std::u16string& name, const char* library) {
        ComPtr<IDispatch> d;
        ASSERT_EQ(catalog_->GetCollection(Bstr(u"Applications"), d.put()), S_OK);
        ComPtr<ICatalogCollection> apps;
        ASSERT_EQ(d->QueryInterface(IID_ICatalogCollection, apps.putVoid()), S_OK);
        ASSERT_EQ(apps->Populate(), S_OK);
        ComPtr<IDispatch> added;
        ASSERT_EQ(apps->Add(added.put()), S_OK);
        ComPtr<ICatalogObject> app;
        ASSERT_EQ(added->QueryInterface(IID_ICatalogObject, app.putVoid()), S_OK);
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringLen(name.data(), UINT(name.size()));
        ASSERT_EQ(app->put_Value(Bstr(u"Name"), v), S_OK);
        VariantClear(&v);
        int32_t n = 0;
        ASSERT_EQ(apps->SaveChanges(&n), S_OK);
        VARIANT key;
        VariantInit(&key);
        ASSERT_EQ(app->get_Key(&key), S_OK);
        Bstr path(trellis::toUtf16(stagePath(library))), none(u"");
        ASSERT_EQ(catalog_->InstallComponent(key.bstrVal, path, none, none), S_OK);
        VariantClear(&key);
    }

    trellis::testing::ChildResult grovane() {
        return trellis::testing::runChild({stagePath("Chapter6/Grovane/Grovane")}, machine_.dir(), "grovane");
    }

    ComPtr<ICOMAdminCatalog> catalog_;
};

TEST_F(Grovane, NothingRunning) {
    auto r = grovane();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Number of applications running is: 0\n");
}

// A registration of the ProgID that overrides the platform's own and leads nowhere.
TEST_F(Grovane, AnMtsGrpThatCannotBeMade) {
    struct Row {
        const char* what;
        const char* clsid;  // the ProgID's CLSID value
        const char* out;
    } rows[] = {
        {"no class identifier", "not a class identifier", "Could not obtain the MTSGrp CLSID. \n"},
        {"no such class", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "Could not obtain an IMTSGrp pointer. \n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(trellis::registry::setValue("HKCR\\Mts.MtsGrp.1\\CLSID", "", r.clsid), S_OK);
        auto result = grovane();
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, r.out);
    }
}

TEST_F(Grovane, ListsRunningApplicationsInTheOrderTheyStarted) {
    addApplication(u"Quarendale Chapter 6", "Chapter1/Tallyon/VB/Tallyvex.dll");
    addApplication(u"Calculators (C++)", "Chapter1/Tallyon/Cpp/Tallyon.dll");
    // Started in the other order than they were made: the list follows the starts.
    ASSERT_EQ(catalog_->StartApplication(Bstr(u"Calculators (C++)")), S_OK);
    ASSERT_EQ(catalog_->StartApplication(Bstr(u"Quarendale Chapter 6")), S_OK);
    auto r = grovane();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Number of applications running is: 2\n"
              "Application: 1 is named Calculators (C++)\n"
              "Application: 2 is named Quarendale Chapter 6\n");

    ASSERT_EQ(catalog_->ShutdownApplication(Bstr(u"Calculators (C++)")), S_OK);
    r = grovane();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Number of applications running is: 1\n"
              "Application: 1 is named Quarendale Chapter 6\n");
}

}  // namespace
