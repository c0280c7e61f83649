// The application host: server applications run in their own host process, started by activation or
// StartApplication, listed while they run, ended when idle or when shut down. The calculator server
// (Tallyon, ThreadingModel Both) is the configured class; Tallyrun, which links no COM+ library, is the
// client of another process.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Tallyon.h"
#include "catalog_support.h"
#include "child_process.h"
#include "complus/application_host.h"
#include "complus/catalog.h"
#include "security/accounts.h"

namespace {

using namespace catalog_test;
using trellis::toUtf16;
using trellis::toUtf8;
namespace complus = trellis::complus;

const std::u16string kTallyonClsid = u"{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}";
const char* const kTallyrunOutput = "ICalc Add says 1+2 = 3\nIFinancial GetPrimeRate says the Prime Rate is: 600\n";

std::string staged(const char* relative) { return trellis::testing::stagePath(relative); }

// Waits (up to a minute) for the process to end; true when it has.
bool waitForExit(pid_t pid) {
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 60000);
    close(fd);
    return r > 0;
}

// Whether the process runs: not ended, not a zombie, not being reaped.
bool processRuns(pid_t pid) {
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;  // it ended while read (ESRCH)
    std::string_view stat(text, size_t(n));
    auto paren = stat.rfind(')');
    return paren != std::string_view::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z' &&
           stat[paren + 2] != 'X';
}

class ApplicationHost : public CatalogTest {
protected:
    void TearDown() override {
        // No host outlives its test.
        for (const auto& app : complus::runningApplications()) {
            kill(app.processId, SIGKILL);
            waitForExit(app.processId);
        }
        CatalogTest::TearDown();
    }

    // A server application holding the component library; its key.
    std::u16string serverApplication(const std::u16string& appName, const char* library, int32_t shutdownAfter = 3,
                                     int32_t activation = 1) {
        auto apps = top(u"Applications");
        auto app = add(apps.get());
        EXPECT_EQ(set(app.get(), u"Name", Var::text(appName)), S_OK);
        EXPECT_EQ(set(app.get(), u"ShutdownAfter", Var::i2(int16_t(shutdownAfter))), S_OK);
        EXPECT_EQ(set(app.get(), u"Activation", Var::i4(activation)), S_OK);
        save(apps.get());
        std::u16string appKey = key(app.get());
        Bstr k(appKey), dll(toUtf16(staged(library))), none(u"");
        EXPECT_EQ(catalog_->InstallComponent(k, dll, none, none), S_OK) << toUtf8(errorDescription());
        return appKey;
    }
    std::u16string calculatorApplication(int32_t shutdownAfter = 3, int32_t activation = 1) {
        return serverApplication(u"Calculators", "Chapter1/Tallyon/Cpp/Tallyon.dll", shutdownAfter, activation);
    }

    // Minutes of the machine's clock pass 600 times faster, for every process started from now on.
    static void fastClock(const std::string& machine) {
        std::filesystem::create_directories(machine + "/settings");
        std::ofstream(machine + "/settings/clock") << "speed=600\n";
    }

    // The published registrations of the calculator class (one per process that serves it) on the machine
    // in use.
    static int calculatorRegistrations() {
        int n = 0;
        std::error_code ec;
        const std::string classes = std::string(std::getenv("TRELLIS_MACHINE")) + "/classes";
        for (const auto& f : std::filesystem::directory_iterator(classes, ec)) {
            std::string name = f.path().filename().string();
            bool registration = name.rfind(toUtf8(kTallyonClsid) + ".", 0) == 0 &&
                                name.find_first_not_of("0123456789", 39) == std::string::npos;
            if (registration) ++n;
        }
        return n;
    }

    trellis::testing::ChildResult tallyrun(const std::string& tag = "tallyrun") {
        return trellis::testing::runChild({staged("Chapter1/Tallyrun/Tallyrun")}, machine_.dir(), tag);
    }
};

TEST_F(ApplicationHost, RacingClientsOfAnotherProcessStartOneHost) {
    calculatorApplication();
    trellis::testing::Child first({staged("Chapter1/Tallyrun/Tallyrun")}, machine_.dir(), "first");
    trellis::testing::Child second({staged("Chapter1/Tallyrun/Tallyrun")}, machine_.dir(), "second");
    for (auto* client : {&first, &second}) {
        auto r = client->wait();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, kTallyrunOutput);
    }
    auto running = complus::runningApplications();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].name, u"Calculators");
    EXPECT_NE(running[0].processId, getpid());
    EXPECT_EQ(calculatorRegistrations(), 1);
    // A later client is served by the same host.
    auto third = tallyrun("third");
    EXPECT_EQ(third.out, kTallyrunOutput);
    ASSERT_EQ(complus::runningApplications().size(), 1u);
    EXPECT_EQ(complus::runningApplications()[0].processId, running[0].processId);
}

// Which requests the host serves: those that allow a local server, for a class of a server application.
TEST_F(ApplicationHost, ConfiguredClassesOfServerApplicationsAreServedByTheirHost) {
    struct Row {
        const char* what;
        int32_t activation;
        DWORD context;
        bool hosted;
    } rows[] = {
        {"server application, in-process or local", 1, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, true},
        {"server application, every context", 1, CLSCTX_ALL, true},
        {"server application, local server only", 1, CLSCTX_LOCAL_SERVER, true},
        {"server application, in-process only", 1, CLSCTX_INPROC_SERVER, false},
        {"library application, every context", 0, CLSCTX_ALL, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        trellis::testing::ScopedMachine machine;
        // A fresh machine and catalog per row, with the same objects as the fixture's.
        catalog_.reset();
        ASSERT_EQ(CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER, IID_ICOMAdminCatalog,
                                   catalog_.putVoid()),
                  S_OK);
        calculatorApplication(3, r.activation);
        ComPtr<ICalc> calc;
        ASSERT_EQ(CoCreateInstance(CLSID_Calc, nullptr, r.context, IID_ICalc, calc.putVoid()), S_OK);
        int32_t sum = 0;
        EXPECT_EQ(calc->Add(1, 2, &sum), S_OK);
        EXPECT_EQ(sum, 3);
        auto running = complus::runningApplications();
        EXPECT_EQ(running.size(), r.hosted ? 1u : 0u);
        calc.reset();
        if (!running.empty()) {
            EXPECT_EQ(complus::shutdownApplication(running[0].appId), S_OK);
            EXPECT_FALSE(processRuns(running[0].processId));
        }
    }
}

// ShutdownAfter minutes (0: at once) after the last object goes, by the machine's clock.
TEST_F(ApplicationHost, HostEndsWhenIdleForShutdownAfter) {
    for (int32_t minutes : {0, 1}) {
        SCOPED_TRACE(minutes);
        trellis::testing::ScopedMachine machine;
        fastClock(machine.dir());
        catalog_.reset();
        ASSERT_EQ(CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER, IID_ICOMAdminCatalog,
                                   catalog_.putVoid()),
                  S_OK);
        calculatorApplication(minutes);
        ComPtr<ICalc> calc;
        ASSERT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_ALL, IID_ICalc, calc.putVoid()), S_OK);
        auto running = complus::runningApplications();
        ASSERT_EQ(running.size(), 1u);
        // A held object keeps the host: calls go on reaching it for several of its idle periods (a minute
        // of the machine is 0.1 s) and several of its looks.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (int32_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
            int32_t sum = 0;
            ASSERT_EQ(calc->Add(i, 1, &sum), S_OK);
            EXPECT_EQ(sum, i + 1);
        }
        calc.reset();
        EXPECT_TRUE(waitForExit(running[0].processId));
        EXPECT_TRUE(complus::runningApplications().empty());
        EXPECT_EQ(calculatorRegistrations(), 0);
    }
}

TEST_F(ApplicationHost, StartAndShutdownThroughTheCatalog) {
    calculatorApplication();
    EXPECT_EQ(catalog_->StartApplication(Bstr(u"Calculators")), S_OK);
    auto running = complus::runningApplications();
    ASSERT_EQ(running.size(), 1u);
    // Starting a running application starts nothing more.
    EXPECT_EQ(catalog_->StartApplication(Bstr(u"Calculators")), S_OK);
    ASSERT_EQ(complus::runningApplications().size(), 1u);
    EXPECT_EQ(complus::runningApplications()[0].processId, running[0].processId);

    // MtsGrp lists what runs.
    ComPtr<IMtsGrp> group;
    ASSERT_EQ(CoCreateInstance(CLSID_MtsGrp, nullptr, CLSCTX_ALL, IID_IMtsGrp, group.putVoid()), S_OK);
    int32_t n = 0;
    ASSERT_EQ(group->get_Count(&n), S_OK);
    ASSERT_EQ(n, 1);
    ComPtr<IUnknown> entry;
    ASSERT_EQ(group->Item(0, entry.put()), S_OK);
    ComPtr<IMtsEvents> events;
    ASSERT_EQ(entry->QueryInterface(IID_IMtsEvents, events.putVoid()), S_OK);
    BSTR text = nullptr;
    ASSERT_EQ(events->get_PackageName(&text), S_OK);
    EXPECT_EQ(std::u16string(text), u"Calculators");
    SysFreeString(text);
    int32_t pid = 0;
    ASSERT_EQ(events->GetProcessID(&pid), S_OK);
    EXPECT_EQ(pid, running[0].processId);

    // The started host serves clients.
    EXPECT_EQ(tallyrun().out, kTallyrunOutput);
    EXPECT_EQ(complus::runningApplications()[0].processId, running[0].processId);

    EXPECT_EQ(catalog_->ShutdownApplication(Bstr(u"Calculators")), S_OK);
    EXPECT_FALSE(processRuns(running[0].processId));
    EXPECT_TRUE(complus::runningApplications().empty());
    ASSERT_EQ(group->Refresh(), S_OK);
    ASSERT_EQ(group->get_Count(&n), S_OK);
    EXPECT_EQ(n, 0);
    // Shutting down what does not run is no error; the next client starts a new host.
    EXPECT_EQ(catalog_->ShutdownApplication(Bstr(u"Calculators")), S_OK);
    EXPECT_EQ(tallyrun().out, kTallyrunOutput);
    ASSERT_EQ(complus::runningApplications().size(), 1u);
    EXPECT_NE(complus::runningApplications()[0].processId, running[0].processId);
}

TEST_F(ApplicationHost, ShutdownEndsAHostWhoseObjectsAreStillHeld) {
    calculatorApplication();
    ComPtr<ICalc> calc;
    ASSERT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_ALL, IID_ICalc, calc.putVoid()), S_OK);
    auto running = complus::runningApplications();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(catalog_->ShutdownApplication(Bstr(u"Calculators")), S_OK);
    EXPECT_FALSE(processRuns(running[0].processId));
    int32_t sum = 0;
    EXPECT_TRUE(FAILED(calc->Add(1, 2, &sum)));
}

// A host whose machine is taken away (the end of a test's machine) ends without making it anew.
TEST_F(ApplicationHost, HostEndsWhenItsMachineIsRemoved) {
    calculatorApplication();
    ASSERT_EQ(catalog_->StartApplication(Bstr(u"Calculators")), S_OK);
    auto running = complus::runningApplications();
    ASSERT_EQ(running.size(), 1u);
    const std::string moved = machine_.dir() + ".away";
    ASSERT_EQ(std::rename(machine_.dir().c_str(), moved.c_str()), 0);
    EXPECT_TRUE(waitForExit(running[0].processId));
    // Whatever was made at the old place meanwhile goes; the machine comes back for the fixture to remove.
    std::filesystem::remove_all(machine_.dir());
    ASSERT_EQ(std::rename(moved.c_str(), machine_.dir().c_str()), 0);
}

TEST_F(ApplicationHost, KilledHostIsDroppedFromTheList) {
    calculatorApplication();
    ASSERT_EQ(catalog_->StartApplication(Bstr(u"Calculators")), S_OK);
    auto running = complus::runningApplications();
    ASSERT_EQ(running.size(), 1u);
    ASSERT_EQ(kill(running[0].processId, SIGKILL), 0);
    ASSERT_TRUE(waitForExit(running[0].processId));
    EXPECT_TRUE(complus::runningApplications().empty());
    // Its leftovers do not stop the next host.
    EXPECT_EQ(tallyrun().out, kTallyrunOutput);
    ASSERT_EQ(complus::runningApplications().size(), 1u);
    EXPECT_NE(complus::runningApplications()[0].processId, running[0].processId);
}

// An application that runs under an account: the account and password are checked when saved, and the
// host runs under a logon of that account.
TEST_F(ApplicationHost, HostRunsUnderTheApplicationsIdentity) {
    namespace security = trellis::security;
    auto account = security::addUser("Hostrunner", "right-password");
    ASSERT_TRUE(account) << std::hex << account.hr();
    std::u16string appKey = calculatorApplication();
    auto apps = top(u"Applications");
    auto app = item(apps.get(), 0);
    struct Row {
        const char* what;
        const char16_t* identity;
        const char16_t* password;
        HRESULT saved;
    } rows[] = {
        {"wrong password", u"Hostrunner", u"wrong-password", COMADMIN_E_USERPASSWDNOTVALID},
        {"unknown account", u"Nobody", u"right-password", COMADMIN_E_USERPASSWDNOTVALID},
        {"right password", u"Hostrunner", u"right-password", S_OK},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(apps->Populate(), S_OK);
        app = item(apps.get(), 0);
        ASSERT_EQ(set(app.get(), u"Identity", Var::text(r.identity)), S_OK);
        ASSERT_EQ(set(app.get(), u"Password", Var::text(r.password)), S_OK);
        int32_t n = 0;
        EXPECT_EQ(apps->SaveChanges(&n), r.saved);
        if (FAILED(r.saved)) {
            EXPECT_EQ(lastErrors().at(0).second, r.saved);
        }
    }
    // Neither the password nor the credential is something a reader of the catalog sees.
    std::vector<complus::CatalogEntry> entries;
    ASSERT_EQ(complus::readCollection("Applications", {}, entries), S_OK);
    EXPECT_EQ(entries.at(0).find("IdentityCredential"), nullptr);
    ASSERT_EQ(catalog_->StartApplication(Bstr(u"Calculators")), S_OK);
    auto running = complus::runningApplications();
    ASSERT_EQ(running.size(), 1u);
    std::ifstream in("/proc/" + std::to_string(running[0].processId) + "/environ", std::ios::binary);
    std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(environment.find("TRELLIS_LOGON=1:" + account->sid + ":"), std::string::npos);
    EXPECT_EQ(environment.find("right-password"), std::string::npos);
    EXPECT_EQ(tallyrun().out, kTallyrunOutput);
    ASSERT_EQ(catalog_->ShutdownApplication(Bstr(u"Calculators")), S_OK);

    // The account removed and made again is another account: the saved logon no longer starts the host.
    ASSERT_TRUE(security::removeUser("Hostrunner"));
    ASSERT_TRUE(security::addUser("Hostrunner", "right-password"));
    EXPECT_EQ(catalog_->StartApplication(Bstr(u"Calculators")), COMADMIN_E_USERPASSWDNOTVALID);
    ComPtr<ICalc> calc;
    EXPECT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_ALL, IID_ICalc, calc.putVoid()), CO_E_RUNAS_LOGON_FAILURE);
    EXPECT_TRUE(complus::runningApplications().empty());
    // Back to the interactive user: no password needed, the host starts again.
    ASSERT_EQ(apps->Populate(), S_OK);
    app = item(apps.get(), 0);
    ASSERT_EQ(set(app.get(), u"Identity", Var::text(u"Interactive User")), S_OK);
    save(apps.get());
    EXPECT_EQ(catalog_->StartApplication(Bstr(appKey)), S_OK);
}

}  // namespace
