// Sumprobe and regsvr as child processes on a fresh machine (TRELLIS_MACHINE set by the fixture): Sumprobe's
// output byte for byte against golden/ for each state of registration.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "machine_fixture.h"
#include "registry/registry.h"

namespace registry = trellis::registry;
using trellis::testing::binPath;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::slurp;
using trellis::testing::stagePath;

namespace {

std::string golden(const std::string& name) { return slurp(std::string(AGGREGATION_GOLDEN_DIR) + "/" + name); }

class SumprobeTest : public trellis::testing::MachineTest {
protected:
    ChildResult run(const std::vector<std::string>& argv) { return runChild(argv, machine_.dir(), "run" + std::to_string(n_++)); }
    void regsvr(const std::string& library, bool unregister = false) {
        std::vector<std::string> argv = {binPath("regsvr")};
        if (unregister) argv.push_back("/u");
        argv.push_back(stagePath(library));
        ChildResult r = run(argv);
        ASSERT_EQ(r.exitCode, 0) << library << ": " << r.err;
    }
    int n_ = 0;
};

const char* kSumbase = "Chapter3/Sumbase/Sumbase.dll";
const char* kSumvault = "Chapter3/Sumvault/Sumvault.dll";

TEST_F(SumprobeTest, OutputForEachStateOfRegistration) {
    // Rows in order, each changing the machine's registration from the row before.
    struct Row {
        const char* state;
        std::vector<std::pair<const char*, bool>> regsvr;  // library, unregister
        const char* golden;
    };
    const std::vector<Row> rows = {
        {"nothing registered", {}, "Sumprobe_no_advanced.txt"},
        {"Sumbase alone", {{kSumbase, false}}, "Sumprobe_no_advanced.txt"},
        {"both", {{kSumvault, false}}, "Sumprobe.txt"},
        {"Sumvault without Sumbase: the inner creation fails", {{kSumbase, true}}, "Sumprobe_no_advanced.txt"},
        {"both again", {{kSumbase, false}}, "Sumprobe.txt"},
    };
    for (const Row& row : rows) {
        for (const auto& [library, unregister] : row.regsvr) ASSERT_NO_FATAL_FAILURE(regsvr(library, unregister)) << row.state;
        ChildResult r = run({stagePath("Chapter3/Sumprobe/Sumprobe")});
        EXPECT_EQ(r.out, golden(row.golden)) << row.state;
        EXPECT_EQ(r.err, "") << row.state;
        EXPECT_EQ(r.exitCode, 0) << row.state;
    }
}

TEST_F(SumprobeTest, InnerObjectWithoutIBasicCalc) {
    // BasicCalc's CLSID served by a stand-in whose object lacks IBasicCalc: AdvCalc is built, but
    // QueryInterface for IBasicCalc fails.
    ASSERT_NO_FATAL_FAILURE(regsvr(kSumvault));
    const std::string key = "HKCR\\CLSID\\{FC2D4440-7843-4E52-A58E-9F4C8E280F60}\\InprocServer32";
    ASSERT_EQ(registry::setValue(key, "", AGGREGATION_STANDIN), S_OK);
    ASSERT_EQ(registry::setValue(key, "ThreadingModel", "Apartment"), S_OK);
    ChildResult r = run({stagePath("Chapter3/Sumprobe/Sumprobe")});
    EXPECT_EQ(r.out, golden("Sumprobe_no_basic.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
