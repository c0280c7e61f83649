// Queues shared by processes: what one process sends another receives, a waiting receive wakes on another
// process's send, concurrent receivers in two processes share the messages out, and a sender killed in the
// middle of its stream loses nothing it had been told was sent and leaves nothing half-written.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <sstream>

#include "child_process.h"
#include "msmq/testing.h"
#include "msmq_test_support.h"

using namespace trellis;
using namespace trellis::msmq;
using namespace trellis::msmq::testing;
using trellis::testing::Child;
using trellis::testing::runChild;

namespace {

// The same path twice: UTF-16 for the library, narrow for the tool's command line. The two must
// stay equal, or parent and child would use different queues.
constexpr std::u16string_view kOrders = u".\\private$\\orders";
const std::string kOrdersArg = ".\\private$\\orders";

// getline drops the line ends, and a final newline adds no empty entry, so the size is the number
// of lines written.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(QueueTest, WhatAnotherProcessSentIsReceivedInOrder) {
    ASSERT_TRUE(createQueue(kOrders));
    auto sent = runChild({MSMQ_QUEUE_TOOL, "send", kOrdersArg, "50", "from child "}, dir(), "sender");
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    Queue receiver = openOrFail(kOrders, kReceiveAccess);
    for (int i = 0; i < 50; ++i) {
        // The sender has already exited, so no waiting is needed: with a time-out of 0 each
        // message must be there at once. The outer test is for an error, the inner one for an
        // empty queue.
        auto m = receiver.receive(0);
        ASSERT_TRUE(m && *m) << i;
        EXPECT_EQ(textOf(**m), "from child " + std::to_string(i));
    }
    auto none = receiver.receive(0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// The receive must be waiting before the child sends, otherwise it would simply find the message
// and prove nothing about waking. The wait hook gives that signal.
TEST_F(QueueTest, WaitingReceiveWakesOnSendFromAnotherProcess) {
    ASSERT_TRUE(createQueue(kOrders));
    Queue receiver = openOrFail(kOrders, kReceiveAccess);
    std::promise<void> waiting;
    std::atomic<bool> signalled{false};
    setWaitHook([&] {
        // The hook can run more than once, and a second set_value on the promise would throw.
        if (!signalled.exchange(true)) waiting.set_value();
    });
    auto got = std::async(std::launch::async, [&] { return receiver.receive(kInfinite); });
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The hook refers to locals of this test, so it is removed as soon as it has done its work.
    setWaitHook({});
    auto sent = runChild({MSMQ_QUEUE_TOOL, "send", kOrdersArg, "1", "wake "}, dir(), "sender");
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // The future of std::async blocks in its destructor until the task ends. Closing the queue
        // is meant to end the endless receive, so that the test can fail instead of hanging.
        receiver.close();
        FAIL() << "the waiting receive did not wake on the other process's send";
    }
    auto m = got.get();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(textOf(**m), "wake 0");
}

TEST_F(QueueTest, ReceiversInTwoProcessesGetDistinctMessages) {
    ASSERT_TRUE(createQueue(kOrders));
    Child first({MSMQ_QUEUE_TOOL, "receive", kOrdersArg}, dir(), "first");
    Child second({MSMQ_QUEUE_TOOL, "receive", kOrdersArg}, dir(), "second");
    Queue sender = openOrFail(kOrders, kSendAccess);
    constexpr int kMessages = 400;
    for (int i = 0; i < kMessages; ++i) {
        Message m = textMessage(toUtf16(std::to_string(i)));
        ASSERT_EQ(sender.send(m), S_OK);
    }
    // One stop message for each of the two children.
    for (int i = 0; i < 2; ++i) {
        Message stop = textMessage(u"stop", 0);  // after every other message
        ASSERT_EQ(sender.send(stop), S_OK);
    }
    auto a = first.wait(), b = second.wait();
    ASSERT_EQ(a.exitCode, 0) << a.err;
    ASSERT_EQ(b.exitCode, 0) << b.err;
    // The multiset counts every line, the set below only distinct ones. If one message came twice
    // and another were lost, the sizes would be 400 and 399, so both checks are needed.
    std::multiset<std::string> all;
    for (auto& line : lines(a.out)) all.insert(line);
    for (auto& line : lines(b.out)) all.insert(line);
    EXPECT_EQ(all.size(), size_t(kMessages));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), size_t(kMessages)) << "a message came twice";
}

TEST_F(QueueTest, KilledSenderLosesNothingItReportedSent) {
    ASSERT_TRUE(createQueue(kOrders));
    const std::string out = dir() + "/loop.out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard output becomes a file, so what the sender reported can still be read after it
        // has been killed.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        execl(MSMQ_QUEUE_TOOL, MSMQ_QUEUE_TOOL, "sendloop", kOrdersArg.c_str(), nullptr);
        // Reached only if execl fails. _exit leaves at once, without running the test program's
        // exit handlers in the forked copy.
        _exit(127);
    }
    // Take some of the stream while it runs, then kill the sender wherever it is.
    std::vector<Message> got;
    {
        // Forty messages show that the stream is well under way. The receive waits up to a minute
        // because the sender may only just be starting.
        Queue receiver = openOrFail(kOrders, kReceiveAccess);
        while (got.size() < 40) {
            auto m = receiver.receive(60000);
            ASSERT_TRUE(m && *m) << "the sender stopped sending";
            got.push_back(std::move(**m));
        }
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    Queue receiver = openOrFail(kOrders, kReceiveAccess);
    // The sender is dead and reaped, so nothing more can arrive and the first empty answer means
    // the queue is drained. An error here would mean the kill had damaged the store.
    for (;;) {
        auto m = receiver.receive(0);
        ASSERT_TRUE(m) << std::hex << m.hr();
        if (!*m) break;
        got.push_back(std::move(**m));
    }
    auto acknowledged = lines(trellis::testing::slurp(out));
    ASSERT_GE(acknowledged.size(), 1u);
    int lastAcknowledged = std::stoi(acknowledged.back());
    // Messages are numbered from 0: if 57 was the last one reported, at least 58 must have
    // arrived. More is allowed, since the kill can fall between a send and its report.
    ASSERT_GT(int(got.size()), lastAcknowledged) << "a message reported sent is missing";
    for (size_t i = 0; i < got.size(); ++i) {
        VARIANT v;
        ASSERT_EQ(got[i].body.toVariant(&v), S_OK) << i;
        ASSERT_EQ(v.vt, VT_I4) << i;
        EXPECT_EQ(v.lVal, int32_t(i)) << "messages out of order or missing";
        EXPECT_EQ(got[i].label, u"m" + toUtf16(std::to_string(i)));
    }
}

// Runs the tool with its standard output on a pipe; the output so far, up to a line, within a bound.
class PipedChild {
public:
    // Starts the program named by args[0]. The arguments are taken by value because execv wants
    // pointers to writable characters and a null at the end.
    explicit PipedChild(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent must give up its copy of the writing end; while it held one, read would not
        // report the end of output after the child's exit.
        close(fds[1]);
        out_ = fds[0];
    }
    ~PipedChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    // True once the child has written `line`; false at its end or after a minute.
    bool waitForLine(const std::string& line) {
        // The text lives only for this call. Output that arrives together with the awaited line is
        // not seen by a later call.
        std::string text;
        for (;;) {
            if (text.find(line + "\n") != std::string::npos) return true;
            pollfd p{out_, POLLIN, 0};
            // The minute applies to each poll, so a child that keeps writing extends the wait.
            if (poll(&p, 1, 60000) <= 0) return false;
            char buffer[256];
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            text.append(buffer, size_t(n));
        }
    }
    void killNow() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Keeps the destructor from signalling a process id that has been reaped and may by then
        // belong to another process.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// A process killed inside a send or a receive, after its change and before its commit, leaves the queue as
// it was, and the store usable by everyone else.
TEST_F(QueueTest, KilledInsideATransactionChangesNothing) {
    // The two commands fail differently if their change survives: a committed send would show as a
    // second message, a committed receive as a missing "before".
    for (const char* command : {"stall-send", "stall-receive"}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(createQueue(kOrders));
        {
            Queue sender = openOrFail(kOrders, kSendAccess);
            Message before = textMessage(u"before");
            ASSERT_EQ(sender.send(before), S_OK);
        }
        PipedChild child({MSMQ_QUEUE_TOOL, command, kOrdersArg});
        // The kill has to land between the change and its commit, so wait until the child says it
        // is there.
        ASSERT_TRUE(child.waitForLine("inside")) << "the child never reached its commit";
        child.killNow();
        Queue receiver = openOrFail(kOrders, kReceiveAccess);
        auto first = receiver.receive(0);
        ASSERT_TRUE(first && *first) << std::hex << first.hr();
        EXPECT_EQ(textOf(**first), "before");
        auto none = receiver.receive(0);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none) << "a change of the killed process was committed";
        receiver.close();
        // The next round creates the same queue again, which would fail if this one still existed.
        ASSERT_EQ(deleteQueue(kOrders), S_OK);
    }
}

}  // namespace
