// Strandform headless on a fresh machine whose clock runs 10 times faster: the counters count in their
// steps, stop with the button, start again from 0, and nothing touches a box once the window is closed.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "forms/journal.h"
#include "machine_fixture.h"

using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;

namespace {

class StrandformTest : public trellis::testing::MachineTest {};

TEST_F(StrandformTest, CountersStopAndStartAgainFromZero) {
    std::filesystem::create_directories(machine_.dir() + "/settings");
    std::ofstream(machine_.dir() + "/settings/clock") << "speed = 10\n";
    std::string script = machine_.dir() + "/script.txt";
    std::ofstream(script) << "click ThreadDemo\nwait text Text1(3) 300\nclick ThreadDemo\n"
                             "click ThreadDemo\nwait text Text1(3) 200\nclose\n";
    ChildResult r = runChild({stagePath("Chapter4/Strandform/Strandform"), "--desktop=headless", "--script=" + script},
                             machine_.dir(), "strandform");
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const int step[4] = {1, 5, 20, 100};
    int clicks = 0;
    bool closed = false;
    std::vector<std::string> captions;
    std::map<std::string, int> last;        // box -> last value shown in this run
    std::map<std::string, int> afterStop;   // box -> changes between the stop and the next start
    std::map<std::string, int> held;        // box -> what it shows; a count equal to it journals nothing
    for (int i = 0; i < 4; ++i) held["Text1(" + std::to_string(i) + ")"] = i + 1;
    for (const auto& rec : trellis::forms::journal::read(machine_.dir() + "/desktop.journal")) {
        if (rec.kind() == "script" && rec.get("step") == "click ThreadDemo") {
            if (++clicks == 3) last.clear();  // the second start
        }
        if (rec.kind() == "window-close") closed = true;
        if (rec.kind() != "control-set") continue;
        std::string control = rec.get("control");
        if (control == "ThreadDemo") captions.push_back(rec.get("value"));
        if (control.rfind("Text1(", 0) != 0) continue;
        EXPECT_FALSE(closed) << control << " changed after the window closed";
        int index = control[6] - '0';
        int value = std::stoi(rec.get("value"));
        if (clicks == 2) ++afterStop[control];
        auto seen = last.find(control);
        int expected = seen == last.end() ? step[index] : seen->second + step[index];
        if (expected > 5000) expected = 0;
        if (seen == last.end() && held[control] == expected) expected += step[index];
        EXPECT_EQ(value, expected) << control << " in run " << (clicks < 3 ? 1 : 2);
        last[control] = value;
        held[control] = value;
    }
    EXPECT_EQ(captions, (std::vector<std::string>{"Stop Thread Demo", "Start Thread Demo", "Stop Thread Demo"}));
    for (const auto& [box, n] : afterStop) EXPECT_LE(n, 1) << box << " went on counting after the stop";
    EXPECT_TRUE(closed);
}

}  // namespace
