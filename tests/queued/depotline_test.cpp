// Depotline under the headless desktop on a fresh machine, with its queues made beforehand through the
// queue platform's C++ interface. Each test runs its own copy of the program, so that "body.dat" and
// "extension.dat", which the program keeps in its own directory, belong to that test alone.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/text.h"
#include "msmq/queue.h"
#include "queued_support.h"

using namespace trellis;
using namespace trellis::testing;
namespace fs = std::filesystem;
namespace mq = trellis::msmq;

namespace {

const std::u16string kName = u"PostmereApp (Quarren Dale Ch 10)";
const std::u16string kPrivate = u".\\private$\\PostmereApp (Quarren Dale Ch 10)";
const std::u16string kPublic = u".\\PostmereApp (Quarren Dale Ch 10)";
const std::string kRead = "Read QC MSMQ message to binary file";
// Expected box after a Write to the default private queue. The text carries the path the program
// chose, so it also checks which queue was opened.
const std::string kWrotePrivate = "Wrote 5 QC MSMQ messages to the .\\private$\\PostmereApp (Quarren Dale Ch 10)";
const std::string kNoBody = "There is no body file to read from.";
// Boxes are compared as whole strings, so the blanks before the line breaks and the exact spelling
// are part of the expected value.
const std::string kTransactional =
    "You are trying to write to a transactional queue. \r\n"
    "An Application progam (.EXE) cannot read from such queues since it \r\n"
    "does not have an transaction associated with it.";

// Read and Write show the same text for a missing queue, with the private path put in, so one
// builder serves both kinds of row.
std::string notFound(const std::string& path) {
    return "Error: The " + path +
           " queue does not exist.\r\nNote: if you are running on an Active-Directory enabled computer \r\n"
           "please see the source code for changes you must make. ";
}

mq::Message message(mq::Body body, std::vector<uint8_t> extension = {}) {
    mq::Message m;
    m.body = std::move(body);
    m.extension = std::move(extension);
    return m;
}

// A test prepares queues in its own process, runs the program as a child with a script, then
// inspects the boxes, the data files and the queues. Queues and files outlive a run, so several
// runs in one test act on shared state, and a drain is what brings a queue back to empty.
class DepotlineTest : public MachineTest {
protected:
    void SetUp() override {
        dir_ = machine_.dir() + "/Depotline";
        fs::create_directories(dir_);
        fs::copy_file(stagePath(kDepotline), dir_ + "/Depotline");
    }

    // Runs the program with the script; returns the boxes it showed, and its exit code in *code.
    std::vector<std::string> run(const std::string& script, int* code = nullptr) {
        // The run number names both the script and the child's output; it is raised only in the
        // runChild call below, so the two stay paired, as in script0.txt and depotline0.
        std::string path = machine_.dir() + "/script" + std::to_string(runs_) + ".txt";
        // The temporary stream is closed at the end of this statement, so the script is completely
        // on disk before the child starts.
        std::ofstream(path) << script;
        // The box list covers the whole machine and grows with every run. Counting it first lets
        // run return just the new ones: if an earlier run showed one box, the result starts at
        // index 1.
        size_t before = boxTexts(machine_.dir()).size();
        ChildResult r = runChild({dir_ + "/Depotline", "--desktop=headless", "--script=" + path}, machine_.dir(),
                                 "depotline" + std::to_string(runs_++));
        EXPECT_EQ(r.err, "");
        // A caller that passes no code pointer expects a normal exit, so anything but 0 fails the
        // test here.
        if (code) *code = r.exitCode;
        else EXPECT_EQ(r.exitCode, 0);
        std::vector<std::string> all = boxTexts(machine_.dir());
        // The min keeps the start iterator within the list should it be shorter than before; the
        // result is then empty.
        return std::vector<std::string>(all.begin() + std::min(before, all.size()), all.end());
    }

    // The setting is a file on the machine, so it holds for later runs too, until the file is
    // removed.
    void setDomainMode() {
        fs::create_directories(machine_.dir() + "/settings");
        std::ofstream(machine_.dir() + "/settings/msmq") << "mode = domain\n";
    }
    // ASSERT needs a function returning void, and a failure leaves just this helper; the calling
    // test continues.
    static void create(std::u16string_view path, bool transactional = false) {
        mq::CreateOptions options;
        options.transactional = transactional;
        auto made = mq::createQueue(path, options);
        ASSERT_TRUE(made) << std::hex << made.hr();
    }
    static void send(std::u16string_view path, mq::Message m, bool transactional = false) {
        auto q = mq::Queue::open(path, mq::kSendAccess);
        ASSERT_TRUE(q) << std::hex << q.hr();
        // The transaction mode has to match the kind of queue, so callers pass the same flag here
        // as to create.
        ASSERT_EQ(q->send(m, transactional ? mq::Transaction::SingleMessage : mq::Transaction::None), S_OK);
    }
    // Takes every message out of the queue.
    static std::vector<mq::Message> drain(std::u16string_view path) {
        std::vector<mq::Message> out;
        auto q = mq::Queue::open(path, mq::kReceiveAccess);
        EXPECT_TRUE(q);
        if (!q) return out;
        for (;;) {
            auto m = q->receive(0);
            // The result has two levels: an empty outer value is an error and fails the test,
            // while an empty inner one means that no message is left. The zero timeout makes
            // receive return at once instead of waiting for one.
            EXPECT_TRUE(m);
            if (!m || !*m) return out;
            out.push_back(std::move(**m));
        }
    }
    bool exists(const std::string& file) const { return fs::exists(dir_ + "/" + file); }
    uintmax_t size(const std::string& file) const { return fs::file_size(dir_ + "/" + file); }

    std::string dir_;
    int runs_ = 0;
};

TEST_F(DepotlineTest, LoadShowsTheWindowWithTheDefaultQueueName) {
    EXPECT_EQ(run("close\n"), std::vector<std::string>{});
    // The checks inside the loop prove nothing if no such record exists, so the flags show that
    // the records were met. named is set again at each change of Text1, so the last value counts.
    bool opened = false, named = false;
    for (const auto& r : forms::journal::read(machine_.dir() + "/desktop.journal")) {
        if (r.kind() == "window-open") {
            opened = true;
            EXPECT_EQ(r.get("window"), "DepotlineFrm");
            EXPECT_EQ(r.get("caption"), "Quarrendon");
            EXPECT_EQ(r.get("width"), "5385");
            EXPECT_EQ(r.get("height"), "4245");
        }
        if (r.kind() == "control-set" && r.get("control") == "Text1")
            named = r.get("value") == "PostmereApp (Quarren Dale Ch 10)";
    }
    EXPECT_TRUE(opened);
    EXPECT_TRUE(named);
}

TEST_F(DepotlineTest, ReadOfAnEmptyQueueWritesNoFile) {
    create(kPrivate);
    // The second Read shows that the program keeps running after the first box and gives the same
    // answer again.
    EXPECT_EQ(run("click Read\nclick Read\nclose\n"),
              (std::vector<std::string>{"There are no message in this queue.", "There are no message in this queue."}));
    EXPECT_FALSE(exists("body.dat"));
    EXPECT_FALSE(exists("extension.dat"));
    for (const Box& b : boxes(machine_.dir())) EXPECT_EQ(b.title, "Depotline");
}

TEST_F(DepotlineTest, ReadThenWriteSendsFiveCopiesOfBodyAndExtension) {
    create(kPrivate);
    std::vector<uint8_t> recorded(300);
    // The factor 7 is odd, so the first 256 values, taken modulo 256, cover every byte value once;
    // at i = 37, 259 becomes 3. Zeros and high bytes must survive the way through the file.
    for (size_t i = 0; i < recorded.size(); ++i) recorded[i] = uint8_t(i * 7);
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_I4;
    number.lVal = -123456;
    struct Row {
        const char* name;
        mq::Message sent;
    } rows[] = {
        {"a recorded call: bytes with an extension", message(mq::Body::fromBytes(recorded), {1, 2, 3, 0, 255})},
        {"a text without an extension", message(mq::Body::fromString(u"hello \u00e9"))},
        {"a Long", message(*mq::Body::fromVariant(number), {9})},
        {"an empty body", message(mq::Body{}, {})},
    };
    // The rows share one queue and one pair of files. Draining at the end of a row lets the next
    // Read meet its own message, and the second row, without an extension, must not pick up the
    // five bytes left by the first.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        send(kPrivate, row.sent);
        EXPECT_EQ(run("click Read\nclick Write\nclose\n"), (std::vector<std::string>{kRead, kWrotePrivate}));
        EXPECT_TRUE(exists("body.dat"));
        EXPECT_TRUE(exists("extension.dat"));
        std::vector<mq::Message> copies = drain(kPrivate);
        // Read has removed the sent message, so exactly the five copies remain; a sixth would mean
        // that it was still there.
        ASSERT_EQ(copies.size(), 5u);
        for (const mq::Message& m : copies) {
            EXPECT_EQ(m.body.type, row.sent.body.type);
            EXPECT_EQ(m.body.bytes, row.sent.body.bytes);
            EXPECT_EQ(m.extension, row.sent.extension);
        }
    }
}

TEST_F(DepotlineTest, TheFilesStayBetweenRunsAndALaterReadReplacesThem) {
    create(kPrivate);
    send(kPrivate, message(mq::Body::fromBytes(std::vector<uint8_t>(2000, 0xAB)), std::vector<uint8_t>(500, 1)));
    EXPECT_EQ(run("click Read\nclose\n"), std::vector<std::string>{kRead});
    // A shorter message is written over the first bytes of the longer one's files.
    send(kPrivate, message(mq::Body::fromString(u"x"), {7}));
    EXPECT_EQ(run("click Read\nclose\n"), std::vector<std::string>{kRead});
    // The second Read did not shorten the file, which still has the size of the 2000-byte body.
    // Write runs in a new process and yet sends two bytes, so the length must come from stored
    // data and not from the file size.
    EXPECT_GT(size("body.dat"), 2000u);
    EXPECT_EQ(run("click Write\nclose\n"), std::vector<std::string>{kWrotePrivate});
    std::vector<mq::Message> copies = drain(kPrivate);
    ASSERT_EQ(copies.size(), 5u);
    for (const mq::Message& m : copies) {
        EXPECT_EQ(m.body.type, VT_BSTR);
        // One UTF-16 character, low byte first, without a terminating zero.
        EXPECT_EQ(m.body.bytes, (std::vector<uint8_t>{'x', 0}));
        EXPECT_EQ(m.extension, std::vector<uint8_t>{7});
    }
}

TEST_F(DepotlineTest, WriteBeforeAnyReadLeavesAnEmptyBodyFile) {
    create(kPrivate);
    // The first Write finds no file and leaves an empty one, so the second meets a file that
    // exists but holds nothing; both must give the same box.
    EXPECT_EQ(run("click Write\nclick Write\nclose\n"), (std::vector<std::string>{kNoBody, kNoBody}));
    EXPECT_TRUE(exists("body.dat"));
    EXPECT_EQ(size("body.dat"), 0u);
    EXPECT_TRUE(drain(kPrivate).empty());
    // Still so in a later run, until a Read has written the file.
    EXPECT_EQ(run("click Write\nclose\n"), std::vector<std::string>{kNoBody});
    send(kPrivate, message(mq::Body::fromString(u"now")));
    EXPECT_EQ(run("click Read\nclick Write\nclose\n"), (std::vector<std::string>{kRead, kWrotePrivate}));
    EXPECT_EQ(drain(kPrivate).size(), 5u);
}

TEST_F(DepotlineTest, ReportsOfMissingQueuesAndBadNames) {
    struct Row {
        const char* name;
        std::string script;
        std::vector<std::string> boxes;
    } rows[] = {
        {"Read of a queue under neither path", "set Text1 Nowhere\nclick Read\n", {notFound(".\\private$\\Nowhere")}},
        {"Write to a queue under neither path", "set Text1 Nowhere\nclick Write\n", {notFound(".\\private$\\Nowhere")}},
        {"Read of no name", "set Text1   \nclick Read\n", {"Error: C00E0014: The queue path name specified is invalid."}},
        {"Write to no name",
         "set Text1 \nclick Write\n",
         {"Could not open queue: C00E0014: The queue path name specified is invalid."}},
    };
    // The scripts in the table lack the closing step, so it is added here, and each row is a run
    // of its own.
    for (const Row& row : rows) {
        EXPECT_EQ(run(row.script + "close\n"), row.boxes) << row.name;
    }
    // With an existing queue, Write creates body.dat even when it has nothing to send. Its absence
    // here shows that the queue is opened before the file.
    EXPECT_FALSE(exists("body.dat"));
}

// A data file that cannot be opened (a directory of that name): Read has already taken the message out,
// Write sends nothing; each says why, and the program goes on.
TEST_F(DepotlineTest, DataFilesThatCannotBeOpened) {
    create(kPrivate);
    send(kPrivate, message(mq::Body::fromString(u"lost")));
    // A directory under the file's name makes the open fail whatever the permissions of the user
    // running the tests.
    fs::create_directory(dir_ + "/body.dat");
    EXPECT_EQ(run("click Read\nclick Read\nclose\n"),
              (std::vector<std::string>{"Error: 4B: Path/File access error", "There are no message in this queue."}));
    fs::remove(dir_ + "/body.dat");

    send(kPrivate, message(mq::Body::fromString(u"kept"), {5}));
    fs::create_directory(dir_ + "/extension.dat");
    EXPECT_EQ(run("click Read\nclick Write\nclose\n"),
              (std::vector<std::string>{"Error: 4B: Path/File access error", "Could not open queue: 4B: Path/File access error"}));
    // Empty for two reasons: Read took the message before it failed, and Write failed before
    // sending.
    EXPECT_TRUE(drain(kPrivate).empty());
    // The body file was written before the failure; with the extension file back, Write sends again.
    fs::remove(dir_ + "/extension.dat");
    EXPECT_EQ(run("click Write\nclose\n"), std::vector<std::string>{kWrotePrivate});
    std::vector<mq::Message> copies = drain(kPrivate);
    ASSERT_EQ(copies.size(), 5u);
    EXPECT_EQ(copies[0].body.bytes, (std::vector<uint8_t>{'k', 0, 'e', 0, 'p', 0, 't', 0}));
    // The message was sent with extension {5}, but Read failed at that file, so the value was
    // never stored and the copies have none.
    EXPECT_TRUE(copies[0].extension.empty());
}

TEST_F(DepotlineTest, WriteToATransactionalQueueSendsNothing) {
    create(kPrivate, true);
    send(kPrivate, message(mq::Body::fromBytes(std::vector<uint8_t>{1, 2, 3})), true);
    // Read from a transactional queue works and stores the body, so the two refusals come from the
    // kind of queue and not from a missing file.
    EXPECT_EQ(run("click Read\nclick Write\nclick Write\nclose\n"),
              (std::vector<std::string>{kRead, kTransactional, kTransactional}));
    EXPECT_TRUE(drain(kPrivate).empty());
}

TEST_F(DepotlineTest, NamesWithBlanksAndPublicQueues) {
    struct Row {
        const char* name;
        bool domain;
        std::vector<std::u16string> queues;  // made beforehand; the message goes to the first
        std::string text;                    // typed into Text1
        std::string path;                    // the path the copies go to
    } rows[] = {
        {"blanks around the name", false, {u".\\private$\\Padded queue"}, "   Padded queue  ", ".\\private$\\Padded queue"},
        {"a public queue", true, {u".\\Both", u".\\private$\\Both"}, "Both", ".\\Both"},
        {"no public queue in domain mode", true, {u".\\private$\\Only private"}, " Only private",
         ".\\private$\\Only private"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The mode file from an earlier row would still apply, so the other branch removes it;
        // remove does not fail when there is none.
        if (row.domain) setDomainMode();
        else fs::remove(machine_.dir() + "/settings/msmq");
        // Queues stay on the machine across rows, so every row uses names of its own.
        for (const auto& q : row.queues) create(q);
        send(row.queues[0], message(mq::Body::fromString(u"padded")));
        // Blanks around the typed name are dropped but the one inside "Padded queue" is kept. In
        // domain mode the public path is preferred, and the private one is used when no public
        // queue exists.
        EXPECT_EQ(run("set Text1 " + row.text + "\nclick Read\nclick Write\nclose\n"),
                  (std::vector<std::string>{kRead, "Wrote 5 QC MSMQ messages to the " + row.path}));
        EXPECT_EQ(drain(row.queues[0]).size(), 5u);
        // With both queues present, an empty private one shows that the copies went to the public
        // queue alone.
        for (size_t i = 1; i < row.queues.size(); ++i) EXPECT_TRUE(drain(row.queues[i]).empty());
    }
}

}  // namespace
