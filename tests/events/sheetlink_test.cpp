// Sheetlink and the spreadsheet stand-in, each a child process of a fresh machine. The spreadsheet is
// driven through its standard input; each command is answered once its Change events were delivered.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
using trellis::testing::stagePath;
namespace journal = trellis::forms::journal;

namespace {

// Limits each single wait, for a line of the spreadsheet or for Sheetlink's window, not the test
// as a whole.
constexpr auto kBound = std::chrono::seconds(60);

// The spreadsheet: its standard input and output are pipes of the test.
class Spreadsheet {
public:
    Spreadsheet() {
        int in[2], out[2];
        // Close-on-exec keeps the pipe ends out of Sheetlink, which is started later. The copies
        // that adddup2 makes as descriptors 0 and 1 do not carry the flag, so the spreadsheet
        // keeps those two.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string program = stagePath("Outside/Sheetstand/Sheetstand");
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        // After a failed spawn the value of pid_ is not defined, so it is set to -1 for the checks
        // in the destructor. The test then notices at ready, which gets no line.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. If it kept out[1] open, the pipe would always have
        // a writer and line would wait for its full bound instead of seeing the end of a dead
        // spreadsheet.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Spreadsheet() {
        if (to_ >= 0) close(to_);
        // The check matters: kill with -1 would signal all processes the user may signal. waitpid
        // collects the killed child so that no zombie is left.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(from_);
    }
    // The object owns two descriptors and a process; a copy would close and kill them a second
    // time.
    Spreadsheet(const Spreadsheet&) = delete;
    Spreadsheet& operator=(const Spreadsheet&) = delete;

    // The next line it writes ("" when none comes within the bound or it ended).
    std::string line() {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        for (;;) {
            // Looks in the buffer before reading, because one read may bring several lines or part
            // of one. From "ok a\nok b\n" the first call returns "ok a", and the rest stays for
            // the next.
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{from_, POLLIN, 0};
            // A timeout or an interrupting signal goes back to the top, where the time left is
            // worked out again from the fixed deadline.
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[512];
            ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, size_t(n));
        }
    }
    bool ready() { return line() == "ready"; }
    // Sends a command and returns its answer.
    std::string command(const std::string& text) {
        // Commands and answers alternate strictly, so the next line read is taken as the answer to
        // this command. "(not sent)" tells a failed write from the "" of a missing answer.
        std::string l = text + "\n";
        if (write(to_, l.data(), l.size()) != ssize_t(l.size())) return "(not sent)";
        return line();
    }
    void kill9() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // The process is already collected here, and its number may be given to another one; -1
        // keeps the destructor from signalling it.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    // Bytes received but not yet returned by line.
    std::string buffer_;
};

class SheetlinkTest : public trellis::testing::MachineTest {
protected:
    // Sheetlink under the headless desktop with the script's steps.
    std::unique_ptr<Child> start(const std::string& script) {
        const std::string file = machine_.dir() + "/script" + std::to_string(n_) + ".txt";
        std::ofstream(file) << "timeout 60\n" << script;
        // Returned while still running, so that a test can edit the sheet meanwhile and call wait
        // later. Script and tag share a number, script0.txt with sheetlink0, as n_ is raised only
        // in this last use.
        return std::make_unique<Child>(
            std::vector<std::string>{stagePath("Chapter11/Sheetlink/Sheetlink"), "--desktop=headless", "--script=" + file},
            machine_.dir(), "sheetlink" + std::to_string(n_++));
    }

    // Reads the whole journal again at each call, which lets windowOpen poll it while Sheetlink is
    // still writing.
    std::vector<journal::Record> records(const std::string& kind) {
        std::vector<journal::Record> out;
        for (auto& r : journal::read(machine_.dir() + "/desktop.journal"))
            if (r.kind() == kind && r.get("program") == "Sheetlink") out.push_back(r);
        return out;
    }

    // Waits until Sheetlink's window is open (its Load connected it) or it ended.
    bool windowOpen() {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            // Checked before "end", so a program that has opened its window and already finished
            // counts as opened. The check for "end" spares the full wait when the start fails.
            if (!records("window-open").empty()) return true;
            if (!records("end").empty()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Text1's texts, in the order they were set.
    std::vector<std::string> logTexts() {
        std::vector<std::string> out;
        for (auto& r : records("control-set"))
            if (r.get("control") == "Text1" && r.get("property") == "Text") out.push_back(r.get("value"));
        return out;
    }

    std::vector<std::string> boxTexts() {
        std::vector<std::string> out;
        for (auto& r : records("box")) out.push_back(r.get("text"));
        return out;
    }

    int n_ = 0;
};

TEST_F(SheetlinkTest, EachChangeOfTheWatchedSheetAddsOneLine) {
    Spreadsheet sheet;
    ASSERT_TRUE(sheet.ready());
    // The doubled backslashes put the characters \r\n into the script itself as escapes; the final
    // \n ends the script's line. Only the last edit produces this text, so the program stays until
    // all edits are made.
    auto link = start("wait text Text1 is: end\\r\\n\n");
    // The edits must not start before the sink is connected, or the first changes would go
    // unreported.
    ASSERT_TRUE(windowOpen());
    auto window = records("window-open").at(0);
    EXPECT_EQ(window.get("window"), "ConnectionFrm");
    EXPECT_EQ(window.get("caption"), "Form1");
    EXPECT_EQ(window.get("width") + "x" + window.get("height"), "4740x3540");
    EXPECT_EQ(sheet.command("connections"), "connections 1");
    const struct {
        std::string command, line;
    } edits[] = {
        {"set A1 5", "New value for cell: $A$1 is: 5\r\n"},
        {"clear A1", "New value for cell: $A$1 is: \r\n"},
        {"set B3 2.50", "New value for cell: $B$3 is: 2.5\r\n"},
        {"set C2 two words", "New value for cell: $C$2 is: two words\r\n"},
        {"paste D4 7", "New value for cell: $D$4 is: 7\r\n"},  // a paste over one cell is one value
        {"set Z9 end", "New value for cell: $Z$9 is: end\r\n"},
    };
    // Each record holds the box's full text, so the expected value grows: after "clear A1" it is
    // the line for 5 followed by the line with an empty value.
    std::string expected;
    std::vector<std::string> texts;
    for (const auto& e : edits) {
        EXPECT_EQ(sheet.command(e.command), "ok " + e.command);
        expected += e.line;
        texts.push_back(expected);
    }
    ChildResult r = link->wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The box keeps every line, each change appended to the text before it.
    EXPECT_EQ(logTexts(), texts);
    EXPECT_TRUE(boxTexts().empty());
    // Closing the window disconnected the sink.
    EXPECT_EQ(sheet.command("connections"), "connections 0");
}

TEST_F(SheetlinkTest, ChangesOnAnotherSheetAreNotReported) {
    Spreadsheet sheet;
    ASSERT_TRUE(sheet.ready());
    auto link = start("wait text Text1 $B$2\n");
    ASSERT_TRUE(windowOpen());
    // The paste over four cells on Sheet2 is harmless here, while on the watched sheet it ends the
    // program, as the next test shows. The script waits for $B$2, which the last command alone
    // brings to the watched sheet.
    for (const char* c : {"activate Sheet2", "set A1 7", "paste A1:B2 1 2 3 4", "activate Chart1", "activate Sheet1", "set B2 8"})
        EXPECT_EQ(sheet.command(c), std::string("ok ") + c);
    ChildResult r = link->wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(logTexts(), std::vector<std::string>{"New value for cell: $B$2 is: 8\r\n"});
}

TEST_F(SheetlinkTest, PasteOverSeveralCellsEndsTheProgramWithTypeMismatch) {
    Spreadsheet sheet;
    ASSERT_TRUE(sheet.ready());
    // This text never arrives, so the script does not close the window and the end must come from
    // the error.
    auto link = start("wait text Text1 never\n");
    ASSERT_TRUE(windowOpen());
    EXPECT_EQ(sheet.command("set A1 1"), "ok set A1 1");
    // The spreadsheet answers "ok" although the receiver of the event fails: the error belongs to
    // Sheetlink and does not reach the command.
    EXPECT_EQ(sheet.command("paste A1:B2 1 2 3 4"), "ok paste A1:B2 1 2 3 4");
    ChildResult r = link->wait();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(boxTexts(), std::vector<std::string>{"Run-time error '13':\n\nType mismatch"});
    EXPECT_EQ(logTexts(), std::vector<std::string>{"New value for cell: $A$1 is: 1\r\n"});
    auto ends = records("end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].get("reason"), "error");
    // The spreadsheet goes on, and the program's sink is gone from it.
    EXPECT_EQ(sheet.command("connections"), "connections 0");
}

TEST_F(SheetlinkTest, StartWithoutAWatchableSheetEndsBeforeTheWindowShows) {
    const struct {
        const char* name;
        std::vector<std::string> before;  // spreadsheet commands before the program starts; "kill": it dies
        bool spreadsheet;
        std::string box;
    } cases[] = {
        {"no spreadsheet", {}, false, "Run-time error '429':\n\nActiveX component can't create object"},
        {"spreadsheet killed, its registration left", {"kill"}, true,
         "Run-time error '429':\n\nActiveX component can't create object"},
        {"a chart sheet active", {"activate Chart1"}, true, "Run-time error '13':\n\nType mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one machine and records reads the journal from its start, so the boxes
        // of the case before would be counted again.
        std::filesystem::remove(machine_.dir() + "/desktop.journal");
        // Declared inside the loop, so that the spreadsheet of one case is ended before the next
        // case starts its own.
        std::unique_ptr<Spreadsheet> sheet;
        if (c.spreadsheet) {
            sheet = std::make_unique<Spreadsheet>();
            ASSERT_TRUE(sheet->ready());
        }
        for (const std::string& step : c.before) {
            if (step == "kill")
                sheet->kill9();
            else
                EXPECT_EQ(sheet->command(step), "ok " + step);
        }
        ChildResult r = start("close\n")->wait();
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(boxTexts(), std::vector<std::string>{c.box});
        EXPECT_TRUE(records("window-open").empty());
    }
}

}  // namespace
