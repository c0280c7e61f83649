// Morvane's registration switches and Morvedrive's run, as child processes on a fresh machine.
#include "child_process.h"
#include "machine_fixture.h"

#include "base/guid.h"
#include "registry/registry.h"

#include "Morvane.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

using trellis::testing::runChild;

namespace {

namespace reg = trellis::registry;

// Runs the staged programs against the fixture's machine directory, then checks the registry,
// their output, their exit codes and their lifetime. The children do the writing and the test
// process reads the results afterwards. Tests that need a working client first run Morvane with
// -RegServer and regsvr on Morvelink. The lifetime test also keeps a client alive through its
// standard input, finds the server's process number in a file name under the machine's classes
// directory, and waits on a pidfd for its end.
const std::string kStage = TRELLIS_TEST_STAGE;
const std::string kMorvane = kStage + "/Chapter6/Morvane/Morvane";
const std::string kMorvelink = kStage + "/Chapter6/Morvelink/Morvelink.dll";
const std::string kMorvedrive = kStage + "/Chapter6/Morvedrive/Morvedrive";
// Spelled out as literals, so the registry is compared with fixed text and not with identifiers
// compiled in from Morvane.h.
const char* kClsidKey = "HKCR\\CLSID\\{83DA4912-60E8-478D-93B6-A28CF4CAB755}";
const char* kAppIdKey = "HKCR\\AppID\\{B40C9CAF-FD01-41CC-84C6-4E9C75B5985C}";

class MorvanePrograms : public trellis::testing::MachineTest {
protected:
    const std::string& dir() const { return machine_.dir(); }
};

TEST_F(MorvanePrograms, RegistrationWritesTheScriptsAndUnregistrationRemovesThem) {
    // Two prefixes and two letter cases of the same switch. The second round registers over the
    // keys the first one left, so repeated registration must give the same values.
    for (const char* sw : {"-RegServer", "/regserver"}) {
        auto r = runChild({kMorvane, sw}, dir(), "reg");
        EXPECT_EQ(reg::getValue(kAppIdKey), "Morvane") << sw;
        EXPECT_EQ(reg::getValue("HKCR\\AppID\\Morvane.EXE", "AppID"), "{B40C9CAF-FD01-41CC-84C6-4E9C75B5985C}");
        // The space after the dot belongs to the ProgID; without it the lookup would name a
        // different key.
        EXPECT_EQ(reg::getValue("HKCR\\Morvane. Class.1"), "CustomMarsh Class");
        EXPECT_EQ(reg::getValue("HKCR\\Morvane. Class.1\\CLSID"), "{83DA4912-60E8-478D-93B6-A28CF4CAB755}");
        EXPECT_EQ(reg::getValue("HKCR\\Morvane. Class\\CLSID"), "{83DA4912-60E8-478D-93B6-A28CF4CAB755}");
        EXPECT_EQ(reg::getValue(kClsidKey), "CustomMarsh Class");
        EXPECT_EQ(reg::getValue(kClsidKey, "AppID"), "{B40C9CAF-FD01-41CC-84C6-4E9C75B5985C}");
        EXPECT_EQ(reg::getValue(std::string(kClsidKey) + "\\ProgID"), "Morvane. Class.1");
        EXPECT_EQ(reg::getValue(std::string(kClsidKey) + "\\VersionIndependentProgID"), "Morvane. Class");
        // The value is exactly the path the child was started by, with no switch or quotes added.
        // The missing InprocServer32 key below means the class is offered only from a separate
        // process.
        EXPECT_EQ(reg::getValue(std::string(kClsidKey) + "\\LocalServer32"), kMorvane);
        EXPECT_FALSE(reg::keyExists(std::string(kClsidKey) + "\\InprocServer32"));
        EXPECT_EQ(r.out, "") << sw;
    }
    // One unregistration has to undo both registrations above. HKCR\CLSID itself must survive,
    // because it is the parent of other classes' keys.
    auto r = runChild({kMorvane, "-UnregServer"}, dir(), "unreg");
    EXPECT_FALSE(reg::keyExists(kClsidKey));
    EXPECT_FALSE(reg::keyExists("HKCR\\Morvane. Class.1"));
    EXPECT_FALSE(reg::keyExists("HKCR\\Morvane. Class"));
    EXPECT_FALSE(reg::keyExists(kAppIdKey));
    EXPECT_FALSE(reg::keyExists("HKCR\\AppID\\Morvane.EXE"));
    EXPECT_TRUE(reg::keyExists("HKCR\\CLSID")) << "never removed";
}

TEST_F(MorvanePrograms, ExitCodeIsZeroOnSuccessAndOneWithTheHresultOnStandardError) {
    auto r = runChild({kMorvane, "-RegServer"}, dir(), "reg");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The program's own type library is registered beside its class.
    EXPECT_EQ(reg::getValue("HKCR\\TypeLib\\{EB429CC1-470C-4310-BB6D-B8A7E5F48486}\\1.0\\409\\linux"), kMorvane);
    auto u = runChild({kMorvane, "/UnregServer"}, dir(), "unreg");
    EXPECT_EQ(u.exitCode, 0) << u.err;
    EXPECT_FALSE(reg::keyExists("HKCR\\TypeLib\\{EB429CC1-470C-4310-BB6D-B8A7E5F48486}"));
}

std::string expectedMorvedriveOutput() {
    std::string out;
    // Both ends are included, so 101 rounds of three lines give 303. The last round has 1+100 =
    // 101 and 1-100 = -99.
    for (int i = 0; i <= 100; ++i) {
        out += "Custom Add says: 1+" + std::to_string(i) + " = " + std::to_string(1 + i) + "\n";
        out += "Custom Subtract says: 1-" + std::to_string(i) + " = " + std::to_string(1 - i) + "\n";
        out += "Custom ToUpper: HeLlO wOrLd-> HELLO WORLD\n";
    }
    return out;
}

TEST_F(MorvanePrograms, MorvedrivePrintsItsThreeHundredAndThreeLines) {
    runChild({kMorvane, "-RegServer"}, dir(), "reg");
    auto regsvr = runChild({trellis::testing::binPath("regsvr"), kMorvelink}, dir(), "regsvr");
    // Stops here on failure, so a failed registration is not reported as wrong output from
    // Morvedrive.
    ASSERT_EQ(regsvr.exitCode, 0) << regsvr.err;
    auto r = runChild({kMorvedrive}, dir(), "drive");
    EXPECT_EQ(r.out, expectedMorvedriveOutput());
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The proxy holder as a child process: the test holds its standard input (closing it lets the client
// release its proxy and end) and reads its standard output.
class HolderClient {
public:
    explicit HolderClient(const std::string& errPath) {
        int in[2], out[2];
        // O_CLOEXEC keeps the original pipe ends out of the child; the dup2 copies on 0 and 1 do
        // not carry the flag. If the child inherited the write end of its own input, it would
        // never see end of file. When either pipe fails, pid() stays -1.
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]), close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = PROXY_HOLDER;
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The child's ends are closed here. While out[1] stayed open in this process, reading
        // output_ would not reach end of file after the child ended.
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    // Covers a test that stops early at a failed ASSERT. After letGo or kill9 pid_ is -1, so
    // nothing is signalled or waited for a second time.
    ~HolderClient() {
        if (input_ >= 0) close(input_);
        if (output_ >= 0) close(output_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // Its first line, once it has printed it (empty when it ends first or takes over 60 s).
    std::string firstLine() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.empty() || line.back() != '\n') {
            // The time left is worked out again for each byte against one deadline, so a slow
            // trickle of output cannot stretch the 60 seconds.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return {};
            char c;
            if (read(output_, &c, 1) != 1) return {};
            line += c;
        }
        return line;
    }
    // Lets it release its proxy and end; its exit code.
    int letGo() {
        // This is the last write end, so the holder's read returns 0 and its loop ends. The -1
        // stops the destructor from closing the same number again.
        close(input_);
        input_ = -1;
        return reap();
    }
    // Ends it holding its proxy.
    void kill9() {
        kill(pid_, SIGKILL);
        reap();
    }

private:
    int reap() {
        int status = 0;
        pid_t waited = waitpid(pid_, &status, 0);
        // Cleared even when the wait fails, since a reaped process number may be given to another
        // process. An end by signal gives -1, not an exit code.
        pid_ = -1;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
};

// The process that published CustomMarsh's class object in the machine (the server COM started).
pid_t publishedServer(const std::string& machine) {
    const std::string prefix = trellis::guidToString(CLSID_CustomMarsh) + ".";
    std::error_code ec;
    // With the error code overload a missing directory gives an empty loop and so -1, not an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(machine + "/classes", ec)) {
        const std::string name = e.path().filename().string();
        // A name such as the class identifier followed by ".1234" yields 1234. The length test
        // comes first because an empty suffix would pass the digit check and make stol throw.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            return pid_t(std::stol(name.substr(prefix.size())));
    }
    return -1;
}

// Whether the process behind pidfd ended within the (generous) bound.
bool endsWithin(int pidfd, std::chrono::seconds bound) {
    // A pidfd becomes readable when its process terminates, and polling it does not require the
    // process to be a child of this one, as waitpid would.
    pollfd p{pidfd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, int(std::chrono::milliseconds(bound).count()))) < 0 && errno == EINTR) {
    }
    return n == 1;
}

// Morvane, started by the activation of a client, ends by itself once that client is gone: whether it
// released its proxy or was killed holding it (and so never sent the close request).
TEST_F(MorvanePrograms, ServerEndsByItselfAfterItsClientIsGone) {
    runChild({kMorvane, "-RegServer"}, dir(), "reg");
    auto regsvr = runChild({trellis::testing::binPath("regsvr"), kMorvelink}, dir(), "regsvr");
    ASSERT_EQ(regsvr.exitCode, 0) << regsvr.err;
    struct Row {
        const char* how;
        bool killed;
    } rows[] = {{"the client released its proxy", false}, {"the client was killed holding its proxy", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        HolderClient client(dir() + "/holder.err");
        ASSERT_GT(client.pid(), 0);
        // The 3 is the result of Add(1, 2), so a full call has gone through the proxy before the
        // server is looked up.
        ASSERT_EQ(client.firstLine(), "holding 3\n") << trellis::testing::slurp(dir() + "/holder.err");
        pid_t server = publishedServer(dir());
        ASSERT_GT(server, 0) << "Morvane publishes its class object while it serves";
        // Opened while the client still holds the proxy, so the server cannot have ended yet.
        int pidfd = int(syscall(SYS_pidfd_open, server, 0));
        ASSERT_GE(pidfd, 0) << "Morvane (" << server << ") still runs: " << std::strerror(errno);
        if (row.killed)
            client.kill9();
        else
            EXPECT_EQ(client.letGo(), 0);
        const bool ended = endsWithin(pidfd, std::chrono::seconds(60));
        EXPECT_TRUE(ended) << "Morvane " << server << " still runs";
        // A server left running would still be published and would disturb the next row's lookup.
        if (!ended) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);  // not left behind
        close(pidfd);
        EXPECT_EQ(publishedServer(dir()), -1) << "the server revoked its class object as it ended";
    }
}

}  // namespace
