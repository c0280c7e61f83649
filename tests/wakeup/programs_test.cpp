// Rousel and Dawnick with the alarm stand-in, on a fresh machine whose clock runs 10 times faster.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "forms/journal.h"
#include "machine_fixture.h"

using trellis::testing::binPath;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;

namespace {

class WakeupTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(machine_.dir() + "/settings");
        // Ten times faster, from a fixed time of day: the programs' times then tell what came when.
        std::ofstream(machine_.dir() + "/settings/clock") << "speed = 10\nstart = 2024-03-01 10:15:00\n";
    }
    ChildResult run(const std::vector<std::string>& argv) { return runChild(argv, machine_.dir(), "run" + std::to_string(n_++)); }
    void registerServer(const std::string& staged) {
        ChildResult r = run({binPath("regsvr"), stagePath(staged)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    int n_ = 0;
};

TEST_F(WakeupTest, RouselGetsThreeCallbacksInTheOrderOfTheirTimes) {
    registerServer("Outside/Alarm/Alarm.dll");
    ChildResult r = run({stagePath("Chapter5/Rousel/Rousel")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream in(r.out);
    std::vector<std::string> ls;
    for (std::string l; std::getline(in, l);) ls.push_back(l);
    ASSERT_EQ(ls.size(), 4u) << r.out;
    const std::regex line(R"(WakeupProcedure called at program time: (\d+(\.\d+)?))");
    double previous = 0;
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ls[i], m, line)) << ls[i];
        // Program time counts from the start, so a callback comes at its second or later (how much later
        // depends on the machine's load), and in the order of the times asked for.
        double t = std::stod(m[1]);
        EXPECT_GE(t, i + 1.0) << ls[i];
        EXPECT_GT(t, previous) << ls[i];
        previous = t;
    }
    EXPECT_EQ(ls[3], "Exiting program....");
}

TEST_F(WakeupTest, RouselWithoutTheAlarm) {
    ChildResult r = run({stagePath("Chapter5/Rousel/Rousel")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Could not obtain the Alarm component \n");
}

TEST_F(WakeupTest, DawnickLogsArrivalsInTheOrderOfTheirTimes) {
    registerServer("Outside/Alarm/Alarm.dll");
    registerServer("Chapter5/Dawnet/Dawnet.dll");
    std::string script = machine_.dir() + "/script.txt";
    std::ofstream(script) << "scroll HScroll1 10\nclick Request\nscroll HScroll1 2\nclick Request\n"
                             "timeout 120\nwait text Text3 \\r\\nWakeup received at\n";
    ChildResult r = run({stagePath("Chapter5/Dawnick/Dawnick"), "--desktop=headless", "--script=" + script});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::vector<std::string> requests, arrivals, captions, firstLines;
    for (const auto& rec : trellis::forms::journal::read(machine_.dir() + "/desktop.journal")) {
        if (rec.kind() != "control-set") continue;
        if (rec.get("property") == "FirstLine") firstLines.push_back(rec.get("control") + " " + rec.get("value"));
        if (rec.get("control") == "Text2" && rec.get("property") == "Text") requests.push_back(rec.get("value"));
        if (rec.get("control") == "Text3" && rec.get("property") == "Text") arrivals.push_back(rec.get("value"));
        if (rec.get("control") == "Request" && rec.get("property") == "Caption") captions.push_back(rec.get("value"));
    }
    EXPECT_EQ(captions, (std::vector<std::string>{"Request Wakeup in 10 s", "Request Wakeup in 2 s"}));
    // Each log scrolls to its newest line (a text box shows it from the first line after every change).
    EXPECT_EQ(firstLines, (std::vector<std::string>{"Text2 1", "Text2 2", "Text3 1", "Text3 2"}));
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(arrivals.size(), 2u);
    // Both requests are logged at once; the 2 s callback comes first, the 10 s one after it.
    const std::regex request(R"(Wakeup requested in 10 sec at (\d+):(\d+):(\d+) AM\r\nWakeup requested in 2 sec at (\d+):(\d+):(\d+) AM\r\n)");
    const std::regex arrived(R"(Wakeup received at (\d+):(\d+):(\d+) AM\r\nWakeup received at (\d+):(\d+):(\d+) AM\r\n)");
    std::smatch q, a;
    ASSERT_TRUE(std::regex_match(requests[1], q, request)) << requests[1];
    ASSERT_TRUE(std::regex_match(arrivals[1], a, arrived)) << arrivals[1];
    auto seconds = [](const std::smatch& m, int at) {
        return std::stoi(m[at]) * 3600 + std::stoi(m[at + 1]) * 60 + std::stoi(m[at + 2]);
    };
    int asked10 = seconds(q, 1), asked2 = seconds(q, 4), first = seconds(a, 1), second = seconds(a, 4);
    EXPECT_GE(first, asked2 + 2);
    EXPECT_LT(first, asked10 + 10) << "the 10 s request came first";
    EXPECT_GE(second, asked10 + 10);
}

}  // namespace
