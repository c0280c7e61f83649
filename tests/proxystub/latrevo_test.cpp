// Latrevo as a child process on a fresh machine: its outcomes by what is registered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "child_process.h"
#include "machine_fixture.h"
#include "registry/registry.h"

namespace registry = trellis::registry;
using trellis::testing::binPath;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;

namespace {

// Starts Latrevo in different registry states and compares its output, error stream and exit code
// with a table. Each row carries a prepare step that runs on a fresh machine just before Latrevo
// starts, so what Latrevo finds is what that step registered. Both regsvr and latrevo go through
// run, whose counter gives each child a label of its own.
class LatrevoTest : public trellis::testing::MachineTest {
protected:
    ChildResult run(const std::vector<std::string>& argv) { return runChild(argv, machine_.dir(), "run" + std::to_string(n_++)); }
    void regsvr(const std::string& library) {
        ChildResult r = run({binPath("regsvr"), library});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    ChildResult latrevo() { return run({stagePath("Chapter7/Latrevo/Latrevo")}); }
    int n_ = 0;
};

TEST_F(LatrevoTest, OutcomesByWhatIsRegistered) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        std::string out;
        int exitCode;
    };
    const std::string tallyon = stagePath("Chapter1/Tallyon/Cpp/Tallyon.dll");
    // The exit code does not follow the message: the first two failures end with 0, while a
    // missing type library or a failed Invoke ends with 1.
    const Row rows[] = {
        {"nothing registered", [] {}, "Could not obtain a tallyon CLSID from the ProgID.\n", 0},
        {"ProgID of a class that is not there",
         [] { registry::setValue("HKCR\\Tallyon.Calc.1\\CLSID", "", "{11F36922-9521-4A1F-B1A0-4BEE7F4B1B95}"); },
         "Could not obtain a tallyon interface pointer.\n", 0},
        {"class without its type library",
         [&] {
             // Registering first and then deleting only the TypeLib tree leaves the ProgID and the
             // class in place, so Latrevo gets past creation and stops at the name lookup.
             regsvr(tallyon);
             ASSERT_EQ(registry::deleteTree("HKCR\\TypeLib\\{04D08F9B-FB61-4C95-9620-29C12944C434}"), S_OK);
         },
         "Problem obtaining ID for add. \n", 1},
        {"Tallyon registered", [&] { regsvr(tallyon); }, "Tallyon's late-binding add says: 1+2 = 3\n", 0},
        {"an Invoke that fails", [&] { regsvr(STANDIN_CALC); },
         "Tallyon's late-binding add failed: 0x80020005\n", 1},
        // The stand-in answers x * 10 + y: two VT_I2 arguments in reverse order give x = 2, y = 1.
        {"the arguments as the operation sees them",
         [&] {
             regsvr(STANDIN_CALC);
             setenv("STANDIN_MODE", "echo", 1);
         },
         "Tallyon's late-binding add says: 1+2 = 21\n", 0},
    };
    for (const Row& row : rows) {
        trellis::testing::ScopedMachine fresh;  // each row on a machine of its own
        row.prepare();
        ChildResult r = latrevo();
        // The variable is set in this process for the child to inherit, so it is cleared before
        // another row can see it.
        unsetenv("STANDIN_MODE");
        EXPECT_EQ(r.out, row.out) << row.name;
        EXPECT_EQ(r.err, "") << row.name;
        EXPECT_EQ(r.exitCode, row.exitCode) << row.name;
    }
}

}  // namespace
