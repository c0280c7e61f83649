/*
 * Checks that journal records survive a trip through write, read and parse, alone and under load.
 * The first two tests write through the real journal and count what comes back, so each needs it
 * to start out empty. The last one feeds the line parser directly, without any journal on disk.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "forms/journal.h"
#include "machine_fixture.h"

using namespace trellis::forms;

class Journal : public trellis::testing::MachineTest {};

TEST_F(Journal, LinesRoundTripWithEscapes) {
    journal::write("box", {{"title", "T"}, {"text", "a \"quoted\"\r\nline\t\\ end"}, {"n", int32_t(5)}});
    auto records = journal::read();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind(), "box");
    EXPECT_EQ(records[0].get("text"), "a \"quoted\"\r\nline\t\\ end");
    EXPECT_EQ(records[0].get("n"), "5");
    // The test passed no pid; write adds the writing process's own.
    EXPECT_EQ(records[0].get("pid"), std::to_string(getpid()));
    std::string line = journal::describe(records[0]);
    // The description must show quotes, CR, LF, tab and backslash as escapes, which keeps a record
    // on one line.
    EXPECT_NE(line.find("] box \"T\": \"a \\\"quoted\\\"\\r\\nline\\t\\\\ end\""), std::string::npos) << line;
}

TEST_F(Journal, ManyProcessesAppendWholeLines) {
    const int kChildren = 8, kLines = 200;
    for (int c = 0; c < kChildren; ++c) {
        if (fork() == 0) {
            // Each child repeats a single letter of its own, child 0 'a' and child 7 'h', so a
            // line mixed from two writers shows up as a second letter.
            std::string filler(300, char('a' + c));
            for (int i = 0; i < kLines; ++i) journal::write("control-set", {{"value", filler}, {"i", int32_t(i)}});
            // Leaves without running the test framework's exit handlers, which the child inherited
            // from its parent.
            _exit(0);
        }
    }
    // All eight children must have ended before the read, or the count of 1600 could come up
    // short.
    for (int c = 0; c < kChildren; ++c) wait(nullptr);
    auto records = journal::read();
    EXPECT_EQ(records.size(), size_t(kChildren * kLines));
    for (const auto& r : records) {
        std::string v = r.get("value");
        ASSERT_EQ(v.size(), 300u);
        EXPECT_EQ(v.find_first_not_of(v[0]), std::string::npos);
    }
}

TEST(JournalParse, RejectsWhatItDidNotWrite) {
    EXPECT_FALSE(journal::parse("not json"));
    EXPECT_FALSE(journal::parse("{\"a\":\"unterminated}"));
    EXPECT_FALSE(journal::parse("{\"a\" 1}"));
    EXPECT_TRUE(journal::parse("{}"));
}
