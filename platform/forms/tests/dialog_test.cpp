// The headless desktop end to end: a test dialog program runs as a child process on a fresh machine,
// driven by a script; the desktop journal says what it showed.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "forms/journal.h"
#include "machine_fixture.h"

extern char** environ;

namespace {

using trellis::forms::journal::Record;

// Each call to run() starts a new child process on this test's machine, and the helpers below
// reread the journal file on every call. They therefore have to be called after run() has
// returned, when the child has ended and its records are in the file.
class Dialog : public trellis::testing::MachineTest {
protected:
    // Runs the test dialog with the script; returns its exit code.
    int run(const std::string& script, std::vector<std::string> extra = {}) {
        // The temporary stream is destroyed at the end of its statement, which flushes and closes
        // the script before the child starts. A named stream could still hold the text in its
        // buffer at the spawn.
        std::string path = machine_.dir() + "/script.txt";
        std::ofstream(path) << script;
        std::vector<std::string> args = {FORMS_TEST_DIALOG, "--desktop=headless", "--script=" + path};
        args.insert(args.end(), extra.begin(), extra.end());
        // These pointers lead into the strings of args, so args must not change or go out of scope
        // until the spawn is done. The null pointer at the end is required by posix_spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal gives 128 plus the signal number, as a shell does: signal 11
        // becomes 139. A crash thus cannot pass for the exit codes 0, 1 and 2 that the tests
        // expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::vector<Record> journal() { return trellis::forms::journal::read(machine_.dir() + "/desktop.journal"); }
    std::vector<std::string> boxes() {
        std::vector<std::string> out;
        for (const auto& r : journal())
            if (r.kind() == "box") out.push_back(r.get("text"));
        return out;
    }
    // Scans the whole journal and keeps the last match, so the result is the final value after all
    // steps. The "<unset>" default tells a property that was never journalled from one set to an
    // empty string.
    std::string lastValue(const std::string& control, const std::string& property) {
        std::string v = "<unset>";
        for (const auto& r : journal())
            if (r.kind() == "control-set" && r.get("control") == control && r.get("property") == property)
                v = r.get("value");
        return v;
    }
    // Leaves out the records of kind "script", so an expected sequence does not depend on the
    // steps the script holds.
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (const auto& r : journal())
            if (r.kind() != "script") out.push_back(r.kind());
        return out;
    }
};

TEST_F(Dialog, LoadOpenCloseInOrder) {
    EXPECT_EQ(run("", {"--other", "x"}), 0);
    // Load's box comes before the window; the run time's options are not the program's arguments.
    std::vector<std::string> expected = {"box", "box-answer", "control-set", "window-open",
                                         "box", "box-answer", "window-close", "end"};
    EXPECT_EQ(kinds(), expected);
    auto b = boxes();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], "loaded with 2 arguments");
    EXPECT_EQ(b[1], "unloading");
    // These indexes go into the unfiltered journal, unlike those of kinds(). They agree up to j[3]
    // because no script record comes before the window opens.
    auto j = journal();
    EXPECT_EQ(j[0].get("title"), "forms_test_dialog");
    EXPECT_EQ(j[0].get("buttons"), "OK");
    EXPECT_EQ(j[1].get("answer"), "OK");
    EXPECT_EQ(j[1].get("by"), "default");
    EXPECT_EQ(j[3].get("caption"), "Forms test");
    EXPECT_EQ(j[3].get("width"), "6000");
    EXPECT_EQ(j[3].get("program"), "forms_test_dialog");
    EXPECT_EQ(j.back().get("code"), "0");
    EXPECT_EQ(j.back().get("reason"), "closed");
}

// Opt1 and Opt2 share a group and Opt3 is in another. Choosing Opt2 and then clicking Opt1 must
// clear Opt2, while Opt3 keeps the True it got in between.
TEST_F(Dialog, OptionGroupsFollowTheirContainer) {
    EXPECT_EQ(run("choose Opt2\nchoose Opt3\nclick Opt1\nclose\n"), 0);
    EXPECT_EQ(lastValue("Opt1", "Value"), "True");
    EXPECT_EQ(lastValue("Opt2", "Value"), "False");
    EXPECT_EQ(lastValue("Opt3", "Value"), "True");  // another group: untouched by Opt1
    EXPECT_EQ(lastValue("Label1", "Caption"), "Opt1 chosen");
}

TEST_F(Dialog, TextComboCheckAndArrays) {
    // The value of a set step runs to the end of the line, spaces included. Typing into Locked1
    // changes nothing but is no failed step either, so the exit code stays 0.
    EXPECT_EQ(run("set Text1 hello world\nset Locked1 typed\nselect Combo1 Off\ncheck Check1 1\nset Arr(1) x\n"), 0);
    EXPECT_EQ(lastValue("Text1", "Text"), "hello world");
    EXPECT_EQ(lastValue("Label2", "Caption"), "text hello world");
    EXPECT_EQ(lastValue("Locked1", "Text"), "<unset>");  // a user cannot type into a locked box
    EXPECT_EQ(lastValue("Combo1", "Text"), "<unset>");   // selecting journals the index
    EXPECT_EQ(lastValue("Combo1", "ListIndex"), "1");
    EXPECT_EQ(lastValue("Arr(1)", "Text"), "x");
    EXPECT_EQ(lastValue("Label1", "Caption"), "Arr(1)");
}

TEST_F(Dialog, APasswordNeverReachesTheJournalInClear) {
    EXPECT_EQ(run("set Password1 s3cret\n"), 0);
    EXPECT_EQ(lastValue("Password1", "Text"), "******");
    // Searches the raw bytes and not the parsed records, so the clear text is found in whatever
    // record or field it might appear. The masked value has one asterisk for each of the six
    // characters typed.
    std::ifstream in(machine_.dir() + "/desktop.journal");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
}

TEST_F(Dialog, ScrollByDragAndByTrack) {
    // A plain scroll step raises both events: Label1 shows the one for Scroll and Label2 the one
    // for Change.
    EXPECT_EQ(run("scroll HScroll1 15\n"), 0);
    EXPECT_EQ(lastValue("Label1", "Caption"), "scroll 15");
    EXPECT_EQ(lastValue("Label2", "Caption"), "change 15");
    EXPECT_EQ(run("scroll HScroll1 99 click\n"), 0);  // clamped to Max, Change only
    EXPECT_EQ(lastValue("HScroll1", "Value"), "60");
    EXPECT_EQ(lastValue("Label2", "Caption"), "change 60");
}

TEST_F(Dialog, BoxesAreAnsweredAsTheScriptSays) {
    // The first click comes before any answer is given, the second after "answer No", so one run
    // covers both the default and the scripted reply.
    EXPECT_EQ(run("click AskBtn\nanswer No\nclick AskBtn\n"), 0);
    auto b = boxes();
    // b[0] is the box from Load. Each click then adds the question and a box with the reply, which
    // puts the replies at 2 and 4.
    ASSERT_GE(b.size(), 5u);
    EXPECT_EQ(b[1], "Continue?");
    EXPECT_EQ(b[2], "yes");  // a Yes/No box without an answer gets its default button
    EXPECT_EQ(b[4], "no");
    for (const auto& r : journal())
        if (r.kind() == "box" && r.get("text") == "Continue?") {
            EXPECT_EQ(r.get("buttons"), "YesNo");
            EXPECT_EQ(r.get("icon"), "Question");
            EXPECT_EQ(r.get("title"), "Question");
        }
}

TEST_F(Dialog, MachineAnswersServeAnyProcess) {
    EXPECT_EQ(run("answer-machine No\nclick AskBtn\n"), 0);
    auto b = boxes();
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(b[2], "no");
}

TEST_F(Dialog, AnUnhandledErrorShowsTheRunTimesBoxAndEnds) {
    // The CatchBtn step must not run. It would add a "caught 13" box, and an unload would add
    // "unloading", so the exact count of two boxes below rules out both.
    EXPECT_EQ(run("click ErrBtn\nclick CatchBtn\n"), 1);
    auto b = boxes();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1], "Run-time error '6':\n\nOverflow");
    auto j = journal();
    EXPECT_EQ(j.back().kind(), "end");
    EXPECT_EQ(j.back().get("reason"), "error");
    for (const auto& r : j) EXPECT_NE(r.kind(), "window-close");  // ended, not unloaded
}

TEST_F(Dialog, CaughtErrorsAndEnd) {
    // The second CatchBtn click is there to show that nothing runs after End: it would add a
    // fourth box. Unlike the unhandled error, End leaves the exit code at 0.
    EXPECT_EQ(run("click CatchBtn\nclick EndBtn\nclick CatchBtn\n"), 0);
    auto b = boxes();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[1], "caught 13: Type mismatch");
    EXPECT_EQ(b[2], "ending");  // End: no Unload, no further steps
    EXPECT_EQ(journal().back().get("reason"), "End");
}

TEST_F(Dialog, ChangesFromAnotherThreadReachTheWindowThread) {
    // The wait step holds the script until the other thread's text has arrived; without it the run
    // could close the window first. Label2 then shows that the change also raised the text box's
    // event.
    EXPECT_EQ(run("click ThreadBtn\nwait text Text1 from a thread\n"), 0);
    EXPECT_EQ(lastValue("Text1", "Text"), "from a thread");
    EXPECT_EQ(lastValue("Label2", "Caption"), "text from a thread");
}

TEST_F(Dialog, BoxesFromOtherThreadsGoThroughTheSameDesktop) {
    // The answer is given before the click, so it is ready when the worker's box opens. The worker
    // reports the number of the button it got back, and Cancel is 2.
    EXPECT_EQ(run("answer Cancel\nclick BoxThreadBtn\n"), 0);
    auto b = boxes();
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(b[1], "from a worker");
    EXPECT_EQ(b[2], "worker got 2");
}

TEST_F(Dialog, DisabledControlsIgnoreClicksAndBadStepsFail) {
    EXPECT_EQ(run("click OffBtn\n"), 0);
    // The two boxes are those of Load and Unload, so the click on the disabled button added none.
    EXPECT_EQ(boxes().size(), 2u);
    EXPECT_EQ(run("click NoSuchButton\n"), 2);
    // The short timeout keeps the test quick, as the awaited box never comes. A step that fails
    // gives exit code 2, apart from the 1 of an unhandled error.
    EXPECT_EQ(run("timeout 0.2\nwait box never shown\n"), 2);
}

}  // namespace
