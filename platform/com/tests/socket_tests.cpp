// Calls between processes over the socket transport, against the socket_server program.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "com/channel.h"
#include "com/com.h"
#include "com_test_support.h"
#include "marshal_test_support.h"
#include "support/machine_fixture.h"

// Spawns the server program as a separate process, picks up the marshaled reference it leaves in a
// file, and calls its objects through proxies. The Server class owns the process: objref() polls
// for the file, exited() polls for the end and collects the exit code. The fixture joins this to a
// scratch machine directory and a COM scope, and connect() turns the bytes into a first proxy.
// From there the tests watch reference counts, process lifetimes and raw socket traffic, often
// taking the server's own exit as the sign that its last object has gone.
extern char** environ;

using namespace trellis;

namespace {

// The server process; killed at the end if still running.
class Server {
public:
    // posix_spawn takes mutable char pointers, so the arguments live in local strings that outlast
    // the call. It returns an error number instead of setting errno, and pid_ goes back to -1 on
    // failure so that started() reports it.
    explicit Server(const std::string& dir, bool dispatch = false) : file_(dir + "/objref.hex") {
        std::string program = SOCKET_SERVER, flag = "--dispatch";
        char* plain[] = {program.data(), file_.data(), nullptr};
        char* withFlag[] = {program.data(), flag.data(), file_.data(), nullptr};
        char** argv = dispatch ? withFlag : plain;
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Server() {
        // A reaped pid may already belong to another process, so the signal goes out only while
        // the child is still ours to wait for.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The OBJREF the server wrote, once it is there (empty if it exits first or takes over 30 s).
    std::vector<uint8_t> objref() {
        // The steady clock keeps the 30 s limit right if the wall clock is changed during a test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(file_)) {
                std::ifstream in(file_);
                std::string hex;
                in >> hex;
                std::vector<uint8_t> bytes;
                // Two hex digits make one byte: "4d45" gives 0x4d, 0x45. An odd last digit is
                // ignored, since i + 1 must still be inside the text.
                for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
                return bytes;
            }
            if (exited(false)) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }
    // Has it exited (waiting up to 30 s when wait is set)? exitCode() then has its code.
    bool exited(bool wait) {
        // waitpid hands out a child's status once, so later calls answer from the flag and leave
        // code_ as it was.
        if (reaped_) return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The body runs before the condition is tested, so a call without wait still probes the
        // process once.
        do {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                // Death by a signal counts as exited but leaves -1, the same value code_ has
                // before any exit was seen.
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (wait && std::chrono::steady_clock::now() < deadline);
        return false;
    }
    int exitCode() const { return code_; }
    void kill9() {
        kill(pid_, SIGKILL);
        // SIGKILL takes effect asynchronously. Waiting for the exit means the server's sockets are
        // closed before the test makes its next call.
        exited(true);
    }
    bool started() const { return pid_ > 0; }

private:
    std::string file_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int code_ = -1;
};

class SocketTransportTest : public ::testing::Test {
protected:
    // The order of these three members matters: the server's file path comes from machine.dir(),
    // so machine is built first. Destruction runs backwards, so the server process is killed
    // before the COM scope and the directory go.
    trellis::testing::ScopedMachine machine;
    trellis::testing::ComScope com;
    Server server{machine.dir()};

    // Uses EXPECT because ASSERT cannot return from a function with a result. A failure therefore
    // comes back as a null pointer, which the tests check before using it.
    ComPtr<IClassFactory> connect() {
        auto bytes = server.objref();
        EXPECT_FALSE(bytes.empty());
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(com::unmarshalInterface(bytes, IID_IClassFactory, reinterpret_cast<void**>(factory.put())), S_OK);
        return factory;
    }
};

TEST_F(SocketTransportTest, CallCrossesAndReturnsAnotherProxy) {
    ASSERT_TRUE(server.started());
    auto factory = connect();
    ASSERT_TRUE(factory);
    // The success code carries the count, so it is compared with 1 and not with S_OK.
    EXPECT_EQ(factory->LockServer(TRUE), HRESULT(1));  // one live object in the server
    ComPtr<IClassFactory> second;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(second.put())), S_OK);
    EXPECT_EQ(second->LockServer(TRUE), HRESULT(2));
    EXPECT_EQ(factory->CreateInstance(factory.get(), IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(SocketTransportTest, ReleasingTheLastProxyFreesTheServersObjects) {
    auto factory = connect();
    ASSERT_TRUE(factory);
    ComPtr<IClassFactory> second;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(second.put())), S_OK);
    // The second proxy still holds an object in the server, so giving up the first must not end
    // the process with an error.
    factory = nullptr;
    EXPECT_FALSE(server.exited(false) && server.exitCode() != 0);
    second = nullptr;  // the server quits when its last object goes
    ASSERT_TRUE(server.exited(true));
    EXPECT_EQ(server.exitCode(), 0);
}

TEST_F(SocketTransportTest, KillingTheClientFreesWhatItHeld) {
    // The client reads the same file, so it must be there before the client starts.
    ASSERT_FALSE(server.objref().empty());
    const std::string ready = machine.dir() + "/client.ready";
    std::string program = SOCKET_SERVER, flag = "--client", objref = machine.dir() + "/objref.hex", readyArg = ready;
    char* argv[] = {program.data(), flag.data(), objref.data(), readyArg.data(), nullptr};
    pid_t client = -1;
    ASSERT_EQ(posix_spawn(&client, argv[0], nullptr, nullptr, argv, environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // Ends on the ready file, on the deadline, or when waitpid returns something other than 0,
    // which it does once the client is no longer running.
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline &&
           waitpid(client, &status, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::exists(ready));
    // The client still holds its objects here, so the exit seen further down is caused by the
    // kill.
    EXPECT_FALSE(server.exited(false));
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    // Both objects the client held go, and with them the server.
    ASSERT_TRUE(server.exited(true));
    EXPECT_EQ(server.exitCode(), 0);
}

// The server calls back into the object the waiting single-threaded caller passed it.
TEST(SocketTransport, CallbackIntoTheWaitingCaller) {
    trellis::testing::ScopedMachine machine;
    trellis::testing::ComScope com;
    // Started with the dispatch flag, which the fixture's server does not get; hence a plain TEST
    // with its own machine and scope.
    Server server(machine.dir(), true);
    auto bytes = server.objref();
    ASSERT_FALSE(bytes.empty());
    ComPtr<IDispatch> remote;
    ASSERT_EQ(com::unmarshalInterface(bytes, IID_IDispatch, reinterpret_cast<void**>(remote.put())), S_OK);
    auto mine = ComPtr<IDispatch>::adopt(makeObject<trellis::testing::TestObject>());
    VARIANT args[2];
    // DISPPARAMS holds its arguments last first: args[1] is the first argument, the object to call
    // back, and args[0] the second, the number 7.
    args[1].vt = VT_DISPATCH;
    args[1].pdispVal = mine.get();
    args[0].vt = VT_I4;
    args[0].lVal = 7;
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(remote->Invoke(trellis::testing::kCallBack, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    // The 7 that was sent comes back as 107.
    EXPECT_EQ(result.lVal, 107);
}

TEST_F(SocketTransportTest, CallToAKilledServerFailsFast) {
    auto factory = connect();
    ASSERT_TRUE(factory);
    // Shows that the connection works before the kill, so the later failure comes from the
    // server's death.
    ASSERT_EQ(factory->LockServer(TRUE), HRESULT(1));
    server.kill9();
    HRESULT hr = factory->LockServer(TRUE);
    EXPECT_TRUE(hr == RPC_E_SERVER_DIED_DNE || hr == RPC_E_DISCONNECTED) << std::hex << hr;
}

TEST_F(SocketTransportTest, MalformedFramesCloseOnlyTheirConnection) {
    auto factory = connect();
    ASSERT_TRUE(factory);
    std::string path;
    // This process's own socket files start with its pid and a dash; what remains is the server's.
    // The dash keeps pid 12 from matching a file of pid 123.
    for (auto& e : std::filesystem::directory_iterator(machine.dir() + "/sockets"))
        if (e.path().filename().string().starts_with(std::to_string(getpid()) + "-") == false) path = e.path();
    ASSERT_FALSE(path.empty());
    // The mask drops bits such as set-uid and sticky; the rest must be exactly 0700, access for
    // the owner alone.
    EXPECT_EQ(std::filesystem::status(machine.dir() + "/sockets").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The first four bytes are a little-endian length. The last three frames announce exactly the
    // bytes that follow (2, 10 and 9), so what is wrong with them lies in the content and not in
    // the length.
    const std::vector<std::vector<uint8_t>> frames = {
        {0xff, 0xff, 0xff, 0xff},                           // over the size bound
        {0x02, 0x00, 0x00, 0x00, 0x01, 0x00},               // shorter than a header
        {0x0a, 0x00, 0x00, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7},  // a call cut short
        {0x09, 0x00, 0x00, 0x00, 0x55, 0, 0, 0, 0, 0, 0, 0, 0},  // an unknown kind
    };
    for (const auto& frame : frames) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // MSG_NOSIGNAL turns a connection the server has already closed into an error here, where
        // SIGPIPE would end the test process.
        ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
        // Closes just the sending half: the server sees the end of the input, while this side can
        // still read.
        shutdown(fd, SHUT_WR);
        char c;
        // Reads until the server closes or resets the connection, so the next frame starts after
        // it has dealt with this one.
        while (recv(fd, &c, 1, 0) > 0) {
        }
        close(fd);
    }
    // The proxy's own connection still answers, and the count of 1 shows that the bad frames left
    // no object behind and freed none.
    EXPECT_EQ(factory->LockServer(TRUE), HRESULT(1));
}

}  // namespace
