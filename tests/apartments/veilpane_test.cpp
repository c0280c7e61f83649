// Veilpane headless on a fresh machine, with another process holding a single-threaded apartment.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "forms/journal.h"
#include "machine_fixture.h"

using trellis::testing::Child;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::slurp;
using trellis::testing::stagePath;

namespace {

// Listings of one test share a machine directory and so one journal, which keeps growing from run
// to run.
class VeilpaneTest : public trellis::testing::MachineTest {
protected:
    // The texts Text1 was given, in order.
    std::vector<std::string> listings(const std::string& script) {
        // n_ goes up only when the child is started, so a script and its run carry the same
        // number.
        std::string path = machine_.dir() + "/script" + std::to_string(n_) + ".txt";
        std::ofstream(path) << script;
        // Records already there belong to earlier runs. Their number marks where this run's begin.
        size_t before = trellis::forms::journal::read(journal()).size();
        ChildResult r = runChild({stagePath("Chapter4/Veilpane/Veilpane"), "--desktop=headless", "--script=" + path},
                                 machine_.dir(), "veilpane" + std::to_string(n_++));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> out;
        auto records = trellis::forms::journal::read(journal());
        for (size_t i = before; i < records.size(); ++i)
            if (records[i].kind() == "control-set" && records[i].get("control") == "Text1") out.push_back(records[i].get("value"));
        return out;
    }
    std::string journal() { return machine_.dir() + "/desktop.journal"; }
    int n_ = 0;
};

// Upper case without prefix or leading zeros, as the listing prints ids: 48879 becomes "BEEF".
std::string hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

// Waits for a condition with a generous bound.
template <class F>
bool eventually(F&& f) {
    // The steady clock is not affected by changes to the system time. The condition is tested
    // before the deadline, so it is tried at least once.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(VeilpaneTest, ListsAnotherProcesssApartmentWindowUntilItDies) {
    Child owner({stagePath("Tests/ApartmentOwner/ApartmentOwner")}, machine_.dir(), "owner");
    // The owner writes under a temporary name and renames the file when it is complete, so once
    // this name exists both numbers can be read.
    std::string ready = machine_.dir() + "/owner.ready";
    ASSERT_TRUE(eventually([&] { return access(ready.c_str(), F_OK) == 0; }));
    unsigned pid = 0, tid = 0;
    std::ifstream(ready) >> pid >> tid;
    std::string line = "OleMainThreadWndClass/OleMainThreadWndName ---  ProcessID: " + hex(pid) + ", ThreadID: " + hex(tid) + "\r\n";

    // Two clicks: each clears the box, then shows every listing so far.
    std::vector<std::string> texts = listings("click Command1\nclick Command1\n");
    // The box starts empty, so the first click's clearing is no change.
    ASSERT_EQ(texts.size(), 3u);
    // The three changes are the first listing, the clearing by the second click, and the first
    // listing followed by a second one.
    const std::string& first = texts[0];
    EXPECT_EQ(texts[1], "");
    EXPECT_NE(first.find(line), std::string::npos) << first;
    EXPECT_EQ(texts[2].substr(0, first.size()), first);
    // The search starts behind the first listing; from the beginning it would find the old line
    // again and prove nothing about the second click.
    EXPECT_NE(texts[2].find(line, first.size()), std::string::npos) << texts[2];

    // The owner looks only for the file's existence. Waiting for its exit before listing again
    // makes sure that its window is gone.
    std::ofstream(machine_.dir() + "/owner.release") << "";
    EXPECT_EQ(owner.wait().exitCode, 0);
    std::vector<std::string> after = listings("click Command1\n");
    ASSERT_FALSE(after.empty());
    // The comma ends the number: without it, process 1A would also be found in a line for 1AB.
    EXPECT_EQ(after.back().find("ProcessID: " + hex(pid) + ","), std::string::npos) << after.back();
}

}  // namespace
