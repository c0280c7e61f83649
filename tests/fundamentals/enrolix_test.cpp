// Enrolix (with its fault corrected) run as the staged program on a fresh machine, against
// small fixture libraries: what it prints and its exit code for each outcome, and that it initialises
// COM on its thread before it calls DllRegisterServer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "com/com.h"
#include "machine_fixture.h"
#include "registry/registry.h"

using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;

namespace fs = std::filesystem;

namespace {

std::string enrolix() { return stagePath("Chapter2/Enrolix/Enrolix"); }

class Enrolix : public trellis::testing::MachineTest {
protected:
    ChildResult run(const std::vector<std::string>& arguments, const std::string& cwd = "") {
        ChildResult r = runChild(enrolix(), arguments, cwd);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.err, "");
        return r;
    }
};

struct Outcome {
    const char* name;
    std::string path;
    std::string out;
    int exitCode;
};

std::vector<Outcome> outcomes(const std::string& machineDir) {
    std::string missing = machineDir + "/no-such-library.dll";
    std::string notALibrary = machineDir + "/not-a-library.dll";
    std::ofstream(notALibrary) << "this is text, not a shared library\n";
    return {
        {"MissingFile", missing, "Cannot find " + missing + "\n", 1},
        {"NotALibrary", notALibrary, "Cannot find " + notALibrary + "\n", 1},
        {"MissingExport", ENROLIX_FIXTURE_NO_EXPORT,
         std::string("Problem finding DllRegisterServer in ") + ENROLIX_FIXTURE_NO_EXPORT + "\n", 1},
        {"RegistrationFails", ENROLIX_FIXTURE_REGISTER_FAILS,
         std::string(ENROLIX_FIXTURE_REGISTER_FAILS) + " registration failed: 0x80040151\n", 1},
        {"NeedsComOnItsThread", ENROLIX_FIXTURE_NEEDS_COM, std::string(ENROLIX_FIXTURE_NEEDS_COM) + " registered.\n", 0},
    };
}

TEST_F(Enrolix, NoArgumentPrintsNothingAndSucceeds) {
    ChildResult r = run({});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 0);
}

TEST_F(Enrolix, OutcomeTable) {
    for (const Outcome& o : outcomes(machine_.dir())) {
        ChildResult r = run({o.path});
        EXPECT_EQ(r.out, o.out) << o.name;
        EXPECT_EQ(r.exitCode, o.exitCode) << o.name << " (exit code)";
    }
}

TEST_F(Enrolix, FurtherArgumentsAreIgnored) {
    ChildResult r = run({ENROLIX_FIXTURE_REGISTER_FAILS, ENROLIX_FIXTURE_NEEDS_COM, "more"});
    EXPECT_EQ(r.out, std::string(ENROLIX_FIXTURE_REGISTER_FAILS) + " registration failed: 0x80040151\n");
    EXPECT_EQ(r.exitCode, 1);
}

// A path relative to the current directory, with and without "./"; the line repeats the path as given.
TEST_F(Enrolix, RelativePaths) {
    fs::path fixture(ENROLIX_FIXTURE_NEEDS_COM);
    std::string name = fixture.filename().string();
    for (const std::string& given : {"./" + name, name}) {
        ChildResult r = run({given}, fixture.parent_path().string());
        EXPECT_EQ(r.out, given + " registered.\n") << given;
        EXPECT_EQ(r.exitCode, 0) << given;
    }
}

// The COM fixture really tells the two cases apart, so Enrolix's "registered." line above proves that
// it called DllRegisterServer on a thread that had initialised COM.
TEST(EnrolixFixture, NeedsComTellsAnUninitialisedThreadFromAnInitialisedOne) {
    void* library = dlopen(ENROLIX_FIXTURE_NEEDS_COM, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);

    HRESULT withoutCom = S_OK, withSta = E_FAIL, withMta = E_FAIL, afterwards = S_OK;
    std::thread([&] { withoutCom = registerServer(); }).join();
    std::thread([&] {
        if (SUCCEEDED(CoInitialize(nullptr))) {
            withSta = registerServer();
            CoUninitialize();
        }
        afterwards = registerServer();  // the probe balanced itself: the thread is out of COM again
    }).join();
    std::thread([&] {
        if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
            withMta = registerServer();
            CoUninitialize();
        }
    }).join();
    EXPECT_EQ(withoutCom, CO_E_NOTINITIALIZED);
    EXPECT_EQ(withSta, S_OK);
    EXPECT_EQ(withMta, S_OK);
    EXPECT_EQ(afterwards, CO_E_NOTINITIALIZED);
    dlclose(library);
}

// A server of the module pattern, when one is built: Enrolix registers it, and its class is
// in the registry afterwards, with the library as its in-process server.
TEST_F(Enrolix, RegistersAServerOfTheModulePattern) {
    std::string server = stagePath("Chapter1/Tallyon/Cpp/Tallyon.dll");
    if (!fs::exists(server)) GTEST_SKIP() << "no server staged at " << server;
    ASSERT_TRUE(trellis::registry::subkeys("HKCR\\CLSID").empty()) << "the machine is not fresh";

    ChildResult r = run({server});
    EXPECT_EQ(r.out, server + " registered.\n");
    EXPECT_EQ(r.exitCode, 0);

    std::string library = fs::canonical(server).string();
    bool found = false;
    for (const std::string& clsid : trellis::registry::subkeys("HKCR\\CLSID")) {
        auto path = trellis::registry::getValue("HKCR\\CLSID\\" + clsid + "\\InprocServer32");
        if (path && fs::exists(*path) && fs::equivalent(*path, library)) found = true;
    }
    EXPECT_TRUE(found) << "no class of " << library << " in HKCR\\CLSID";
}

}  // namespace
