// callerProcessId(): the process whose call a thread is serving, for calls from another process (over the
// socket transport), from this process, and for no call at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "apartment_thread.h"
#include "base/object.h"
#include "com/caller.h"
#include "com/channel.h"
#include "com/com.h"
#include "com/socket_transport.h"
#include "com_test_support.h"
#include "support/machine_fixture.h"

extern char** environ;

using namespace trellis;

namespace {

// What each call saw, in order: "<object>.<method>" and callerProcessId() inside it.
class CallLog {
public:
    void add(std::string what, uint32_t caller) {
        std::lock_guard g(mutex_);
        calls_.emplace_back(std::move(what), caller);
        changed_.notify_all();
    }
    // The callers seen by the calls named what, once there are at least count of them (fewer when they did
    // not come within the bound).
    std::vector<uint32_t> waitFor(const std::string& what, size_t count = 1) {
        std::unique_lock g(mutex_);
        std::vector<uint32_t> callers;
        changed_.wait_for(g, std::chrono::seconds(30), [&] {
            callers.clear();
            for (const auto& [name, pid] : calls_)
                if (name == what) callers.push_back(pid);
            return callers.size() >= count;
        });
        return callers;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, uint32_t>> calls_;
};

// A class factory that logs its calls. Both call `forward` (another object of this process), so the log
// shows what a call made while serving another process's call sees, and log again once it has returned;
// CreateInstance hands out itself.
class Recorder final : public Object<IClassFactory> {
public:
    Recorder(CallLog& log, std::string name, ComPtr<IClassFactory> forward = {})
        : log_(log), name_(std::move(name)), forward_(std::move(forward)) {}
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        log_.add(name_ + ".CreateInstance", com::callerProcessId());
        if (forward_) forward_->LockServer(TRUE);
        log_.add(name_ + ".CreateInstance.after", com::callerProcessId());
        return QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override {
        log_.add(name_ + ".LockServer", com::callerProcessId());
        if (forward_) forward_->LockServer(TRUE);
        log_.add(name_ + ".LockServer.after", com::callerProcessId());
        return S_OK;
    }

private:
    CallLog& log_;
    const std::string name_;
    ComPtr<IClassFactory> forward_;
};

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char digits[3];
    for (uint8_t b : bytes) std::snprintf(digits, sizeof digits, "%02x", b), out += digits;
    return out;
}

template <class T>
ComPtr<T> unmarshal(const std::vector<uint8_t>& objref, REFIID riid) {
    ComPtr<T> p;
    EXPECT_EQ(com::unmarshalInterface(objref, riid, reinterpret_cast<void**>(p.put())), S_OK);
    return p;
}

std::vector<uint8_t> marshal(IUnknown* object, DWORD context) {
    auto bytes = com::marshalInterface(object, IID_IClassFactory, context, MSHLFLAGS_NORMAL);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<uint8_t>{};
}

// The client process calls "outer" (in a single-threaded apartment); outer calls "middle" (in the MTA),
// which calls "back" in outer's apartment while outer's call waits: a nested call on the same thread.
TEST(CallerProcess, NamesTheClientProcessOnlyWhileServingItsCall) {
    trellis::testing::ScopedMachine machine;
    trellis::testing::ComScope com(COINIT_MULTITHREADED);
    ASSERT_EQ(com.hr(), S_OK);
    CallLog log;
    trellis::testing::ApartmentThread sta;
    ComPtr<IClassFactory> back, outer;  // touched on sta only
    std::vector<uint8_t> backRef, middleRef, outerRemoteRef, outerLocalRef;

    sta.run([&] {
        back = ComPtr<IClassFactory>::adopt(makeObject<Recorder>(log, "back"));
        backRef = marshal(back.get(), MSHCTX_INPROC);
    });
    auto middle = ComPtr<IClassFactory>::adopt(
        makeObject<Recorder>(log, "middle", unmarshal<IClassFactory>(backRef, IID_IClassFactory)));
    middleRef = marshal(middle.get(), MSHCTX_INPROC);
    sta.run([&] {
        outer = ComPtr<IClassFactory>::adopt(
            makeObject<Recorder>(log, "outer", unmarshal<IClassFactory>(middleRef, IID_IClassFactory)));
        ASSERT_EQ(com::startSocketListener(), S_OK);
        outerRemoteRef = marshal(outer.get(), MSHCTX_LOCAL);
        outerLocalRef = marshal(outer.get(), MSHCTX_INPROC);
    });
    ASSERT_FALSE(outerRemoteRef.empty());
    std::string file = machine.dir() + "/objref.hex", ready = machine.dir() + "/client.ready";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(hex(outerRemoteRef).c_str(), f);
        std::fclose(f);
    }
    // The client takes the factory, calls CreateInstance and then LockServer(TRUE), and waits to be killed.
    std::string program = SOCKET_SERVER, flag = "--client";
    char* argv[] = {program.data(), flag.data(), file.data(), ready.data(), nullptr};
    pid_t client = -1;
    ASSERT_EQ(posix_spawn(&client, argv[0], nullptr, nullptr, argv, environ), 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{client};

    const uint32_t pid = uint32_t(client);
    struct Row {
        const char* call;
        std::vector<uint32_t> callers;
        const char* why;
    } rows[] = {
        {"outer.CreateInstance", {pid}, "a call from the client process"},
        {"outer.LockServer", {pid}, "the client's second call"},
        {"middle.LockServer", {0, 0}, "a call this process makes while serving the client is its own"},
        {"back.LockServer", {0, 0}, "a call nested in the client's on the same thread is this process's"},
        {"outer.CreateInstance.after", {pid}, "the client's call once the nested one has returned"},
        {"outer.LockServer.after", {pid}, "the same for its second call"},
    };
    for (const Row& r : rows) EXPECT_EQ(log.waitFor(r.call, r.callers.size()), r.callers) << r.call << ": " << r.why;
    // The client's last call is past its nested one (the last row): sta's thread waits in no call any more,
    // so the work handed to it below runs in its own loop.

    sta.run([&] { EXPECT_EQ(com::callerProcessId(), 0u) << "the thread that served the client, between calls"; });
    auto local = unmarshal<IClassFactory>(outerLocalRef, IID_IClassFactory);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->LockServer(TRUE), S_OK);
    EXPECT_EQ(log.waitFor("outer.LockServer", 2), (std::vector<uint32_t>{pid, 0})) << "a call from this process";
    EXPECT_EQ(com::callerProcessId(), 0u) << "a thread serving no call";
    local = nullptr;
    sta.run([&] {
        outer = nullptr;
        back = nullptr;
    });
}

}  // namespace
