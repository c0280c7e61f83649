// Tallyrun and regsvr as child processes on a fresh machine (TRELLIS_MACHINE set by the fixture).
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "registry/registry.h"

namespace registry = trellis::registry;
using trellis::testing::binPath;
using trellis::testing::Child;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;

namespace {

std::string tallyon() { return stagePath("Chapter1/Tallyon/Cpp/Tallyon.dll"); }
std::string tallyrun() { return stagePath("Chapter1/Tallyrun/Tallyrun"); }
// Libraries built for these tests; the name picks the behaviour, such as a missing export or one
// that fails.
std::string fixture(const char* name) { return std::string(REGSVR_FIXTURE_DIR) + "/regsvr_fixture_" + name + ".dll"; }

using Snapshot = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
// Walks the tree below path. A key without values still gets an entry, so two snapshots also
// differ when only an empty key was added or removed.
void snap(const std::string& path, Snapshot& out) {
    out[path] = registry::values(path);
    for (const std::string& sub : registry::subkeys(path)) snap(path + "\\" + sub, out);
}
Snapshot snapshot() {
    Snapshot s;
    snap("HKCR", s);
    return s;
}

class ProgramsTest : public trellis::testing::MachineTest {
protected:
    // Each child of a test gets a name of its own through the counter.
    ChildResult run(const std::vector<std::string>& argv) { return runChild(argv, machine_.dir(), "run" + std::to_string(n_++)); }
    int n_ = 0;
};

// The same program runs in three states of one machine. After unregistration it must fail exactly
// as it did at the start, which shows that registration alone makes the difference.
TEST_F(ProgramsTest, TallyrunBeforeAndAfterRegistration) {
    ChildResult before = run({tallyrun()});
    EXPECT_EQ(before.out, "Problem obtaining ICalc.\nTerminating application. \n");
    EXPECT_EQ(before.exitCode, 1);

    ChildResult reg = run({binPath("regsvr"), tallyon()});
    EXPECT_EQ(reg.exitCode, 0) << reg.err;
    EXPECT_EQ(reg.out, "");
    EXPECT_EQ(reg.err, "");

    ChildResult after = run({tallyrun()});
    EXPECT_EQ(after.out, "ICalc Add says 1+2 = 3\nIFinancial GetPrimeRate says the Prime Rate is: 600\n");
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(after.exitCode, 0);

    ChildResult unreg = run({binPath("regsvr"), "/u", tallyon()});
    EXPECT_EQ(unreg.exitCode, 0) << unreg.err;
    ChildResult again = run({tallyrun()});
    EXPECT_EQ(again.out, "Problem obtaining ICalc.\nTerminating application. \n");
    EXPECT_EQ(again.exitCode, 1);
}

// One regsvr run per row, all on the same machine. Standard output is compared in full, error
// output only for a part of it, since the rest of a message is not fixed here.
TEST_F(ProgramsTest, RegsvrOutcomesTable) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string out;          // exact
        std::string errContains;  // "" = no error output
    };
    // The paths are only put together here; registry.db need not exist until its row is run.
    std::vector<Row> rows = {
        {"success", {fixture("ok")}, 0, "", ""},
        {"success, unregister with -u", {"-u", fixture("ok")}, 0, "", ""},
        {"success, verbose", {"/v", fixture("ok")}, 0, "DllRegisterServer in " + fixture("ok") + " succeeded.\n", ""},
        {"missing file", {machine_.dir() + "/nothing.dll"}, 1, "", "cannot load " + machine_.dir() + "/nothing.dll"},
        {"not a library", {machine_.dir() + "/registry.db"}, 1, "", "cannot load"},
        {"missing export", {fixture("noexport")}, 1, "", "has no export DllRegisterServer"},
        {"failing export", {fixture("fails")}, 1, "", "DllRegisterServer in " + fixture("fails") + " failed: 0x80040154 (Class not registered)"},
        {"failing unregistration", {"/u", fixture("fails")}, 1, "", "failed: 0x80070005"},
        {"no library", {}, 1, "", "usage: regsvr"},
        {"two libraries", {fixture("ok"), fixture("ok")}, 1, "", "usage: regsvr"},
    };
    registry::createKey("HKCR\\Touch");  // makes registry.db exist for the "not a library" row
    for (const Row& row : rows) {
        std::vector<std::string> argv = {binPath("regsvr")};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        ChildResult r = run(argv);
        EXPECT_EQ(r.exitCode, row.exitCode) << row.name << ": " << r.err;
        EXPECT_EQ(r.out, row.out) << row.name;
        // The empty case needs its own check: find("") succeeds in any string, so unexpected error
        // output would pass unnoticed.
        if (row.errContains.empty()) {
            EXPECT_EQ(r.err, "") << row.name;
        } else {
            EXPECT_NE(r.err.find(row.errContains), std::string::npos) << row.name << ": " << r.err;
        }
    }
}

// The reference is what a single registration leaves behind. It is then removed, so round 0 starts
// without it, while rounds 1 and 2 register over the keys of the round before.
TEST_F(ProgramsTest, TwoRegistrationsAtOnceLeaveOneConsistentSet) {
    ChildResult single = run({binPath("regsvr"), tallyon()});
    ASSERT_EQ(single.exitCode, 0) << single.err;
    Snapshot expected = snapshot();
    ASSERT_EQ(run({binPath("regsvr"), "/u", tallyon()}).exitCode, 0);
    for (int round = 0; round < 3; ++round) {
        // All four children are started before the first is waited for; waiting inside the first
        // loop would run them one after another.
        std::vector<Child> children;
        for (int i = 0; i < 4; ++i)
            children.emplace_back(std::vector<std::string>{binPath("regsvr"), tallyon()}, machine_.dir(),
                                  "par" + std::to_string(round) + "_" + std::to_string(i));
        for (Child& c : children) {
            ChildResult r = c.wait();
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
        // Compared only after all four have ended, when nothing is writing any more. Equality
        // rules out missing keys as well as extra ones.
        EXPECT_EQ(snapshot(), expected) << "round " << round;
    }
    // The keys must also work: the client can still create its object from them.
    ChildResult after = run({tallyrun()});
    EXPECT_EQ(after.exitCode, 0);
}

}  // namespace
