// Local servers: CoRegisterClassObject, and activation starting the server program with -Embedding.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "com/apartment.h"
#include "com/com.h"
#include "com_test_support.h"
#include "marshal_test_support.h"
#include "registry/registry.h"
#include "support/machine_fixture.h"

// Drives activation of CLSID_LocalTest through a LocalServer32 command line, a server that is
// already running, or a class object registered in this process. A server is seen from outside
// through its registration files in the machine directory, and from inside through LockServer,
// whose HRESULT carries an object count for TRUE and the process id for FALSE. Tests with two
// clients hold both objects behind latches while they count. Tests of the start wait hold the
// server back with a file that a window message or an apartment call creates.
extern char** environ;

using namespace trellis;
using trellis::testing::CLSID_LocalTest;

namespace {

class LocalServerTest : public ::testing::Test {
protected:
    trellis::testing::ScopedMachine machine;
    // Declared after machine, so it is constructed after it and destroyed before it.
    trellis::testing::ComScope com;

    // Runs while machine still exists, so the registration files can still be listed. It ends
    // servers that a failed test left running.
    ~LocalServerTest() override {
        // The list can hold this process too, because some tests register a class object here, so
        // its own id is skipped.
        for (pid_t pid : servers())
            if (pid != getpid()) kill(pid, SIGKILL);
    }

    void registerServer(const std::string& commandLine) {
        // Writes the key's default value; a later call in the same test replaces the command line
        // for the next activation.
        ASSERT_EQ(registry::setValue("HKCR\\CLSID\\" + guidToString(CLSID_LocalTest) + "\\LocalServer32", "", commandLine), S_OK);
    }

    // The processes that have CLSID_LocalTest registered now.
    std::vector<pid_t> servers() const {
        std::vector<pid_t> pids;
        // A registration file is named by the class id, a dot and the process id: "<clsid>.4321"
        // gives pid 4321.
        const std::string prefix = guidToString(CLSID_LocalTest) + ".";
        // With an error code the iterator does not throw: a classes directory that does not exist
        // yet reads as no servers.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(machine.dir() + "/classes", ec)) {
            const std::string name = e.path().filename().string();
            // A name with anything but digits after the prefix is passed over, so the number
            // conversion does not see it.
            if (name.rfind(prefix, 0) == 0 && name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
                pids.push_back(pid_t(std::stol(name.substr(prefix.size()))));
        }
        return pids;
    }

    // Waits (30 s at most) for the process to be gone.
    static bool gone(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // Signal 0 only probes. An ended child that nobody has reaped still answers it, so
            // ESRCH means that the process has ended and been reaped.
            if (kill(pid, 0) != 0 && errno == ESRCH) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Asks the new instance, not the class object, for IClassFactory; the tests then use its
    // LockServer as a probe into the server.
    static HRESULT create(ComPtr<IClassFactory>& object, DWORD context = CLSCTX_LOCAL_SERVER) {
        return CoCreateInstance(CLSID_LocalTest, nullptr, context, IID_IClassFactory,
                                reinterpret_cast<void**>(object.put()));
    }

    // The process of the server an object lives in (the fixture answers LockServer(FALSE) with it).
    static pid_t serverOf(const ComPtr<IClassFactory>& object) { return object ? pid_t(object->LockServer(FALSE)) : -1; }

    // A command line whose server says it runs (creates <go>.started) and registers only once <go> exists.
    std::string slowServer(const std::string& go, const std::string& more = "") const {
        // The extra switches bring their own leading space: slowServer("/m/go-1", " --single-use")
        // ends in " --single-use --wait-for /m/go-1".
        return std::string(SOCKET_SERVER) + more + " --wait-for " + go;
    }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }
    // The temporary stream closes at the end of the statement, so the file exists once this
    // returns.
    static void touch(const std::string& path) { std::ofstream(path).put('\n'); }
};

// A message-only window of the calling thread that runs onPoke for each WM_USER it is sent or posted.
class PokedWindow {
public:
    explicit PokedWindow(std::function<void()> onPoke) : onPoke_(std::move(onPoke)) {
        // A window class is registered once per process. The local static makes that happen once
        // even when two client threads build their windows at the same time.
        static const bool registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = proc;
            wc.lpszClassName = u"LocalServerTestPoked";
            return RegisterClassW(&wc) != 0;
        }();
        EXPECT_TRUE(registered);
        hwnd_ = CreateWindowExW(0, u"LocalServerTestPoked", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        EXPECT_NE(hwnd_, nullptr);
        // Stored only after creation, so messages that arrive during CreateWindowExW find no
        // object; proc checks for null for that reason.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    // A window can be destroyed only by the thread that created it, so a PokedWindow must end on
    // the thread that built it.
    ~PokedWindow() { DestroyWindow(hwnd_); }
    HWND hwnd() const { return hwnd_; }

private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == WM_USER) {
            auto* self = reinterpret_cast<PokedWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            if (self) self->onPoke_();
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    std::function<void()> onPoke_;
    HWND hwnd_ = nullptr;
};

TEST_F(LocalServerTest, ActivationStartsTheServerAndItEndsAfterTheLastClient) {
    registerServer(std::string("\"") + SOCKET_SERVER + "\"");
    ComPtr<IClassFactory> object;
    // Only LocalServer32 is registered for the class, so even CLSCTX_ALL has to end up at the
    // server program.
    ASSERT_EQ(create(object, CLSCTX_ALL), S_OK);
    auto pids = servers();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_NE(pids[0], getpid());
    EXPECT_EQ(object->LockServer(TRUE), HRESULT(2));  // the server's class object and this instance
    // Drops the only client reference. The LockServer(TRUE) above is not paired with an unlock,
    // and the server is still expected to end.
    object = nullptr;
    EXPECT_TRUE(gone(pids[0]));
    EXPECT_TRUE(servers().empty());  // it revoked its registration
}

// A call after which the server ends at once (it quits from inside the call) still gets its answer.
TEST_F(LocalServerTest, AServerThatEndsInsideACallStillAnswersIt) {
    registerServer(std::string("\"") + SOCKET_SERVER + "\" --quit-on-unlock");
    for (int round = 0; round < 5; ++round) {
        ComPtr<IClassFactory> object;
        ASSERT_EQ(create(object, CLSCTX_LOCAL_SERVER), S_OK);
        auto pids = servers();
        ASSERT_EQ(pids.size(), 1u);
        // With this switch the unlock makes the server quit, yet its process id must still come
        // back as the call's result.
        EXPECT_EQ(object->LockServer(FALSE), HRESULT(pids[0])) << "round " << round;
        // The proxy is released when its server may already have ended; this must not hang or
        // crash the client.
        object = nullptr;
        EXPECT_TRUE(gone(pids[0]));
        // It left main without revoking: its registration stays behind for activation to pass over.
        std::filesystem::remove(machine.dir() + "/classes/" + guidToString(CLSID_LocalTest) + "." +
                                std::to_string(pids[0]));
    }
}

TEST_F(LocalServerTest, TwoClientsAtOnceGetOneServer) {
    registerServer(SOCKET_SERVER);
    // The first latch keeps either client from counting before both have activated; the second
    // keeps both objects alive until both counts are taken.
    std::latch created(2), done(2);
    HRESULT results[2] = {E_FAIL, E_FAIL}, counts[2] = {E_FAIL, E_FAIL};
    size_t running = 0;
    auto client = [&](int i) {
        // Declared before object, so the object is released before the thread's COM scope ends.
        trellis::testing::ComScope scope;
        ComPtr<IClassFactory> object;
        results[i] = create(object);
        // Reached after a failed activation too; otherwise the other client would wait at the
        // latch forever.
        created.arrive_and_wait();
        if (object) counts[i] = object->LockServer(TRUE);
        // Only client 0 writes this, while both objects are still held; the test reads it after
        // the joins.
        if (i == 0) running = servers().size();
        done.arrive_and_wait();
    };
    std::thread a(client, 0), b(client, 1);
    a.join();
    b.join();
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], S_OK);
    EXPECT_EQ(counts[0], HRESULT(3));  // one class object and both instances: the same server
    EXPECT_EQ(counts[1], HRESULT(3));
    EXPECT_EQ(running, 1u);
}

TEST_F(LocalServerTest, CallAfterTheServerIsKilledFailsFast) {
    registerServer(SOCKET_SERVER);
    ComPtr<IClassFactory> object;
    ASSERT_EQ(create(object), S_OK);
    auto pids = servers();
    ASSERT_EQ(pids.size(), 1u);
    kill(pids[0], SIGKILL);
    // SIGKILL takes effect asynchronously, so the call below is made only once the process is
    // really gone.
    ASSERT_TRUE(gone(pids[0]));
    EXPECT_TRUE(FAILED(object->LockServer(TRUE)));
    // The dead server's registration is not used: a new server is started.
    ComPtr<IClassFactory> again;
    ASSERT_EQ(create(again), S_OK);
    // The count starts afresh: the new server's class object and this instance. The object held
    // from the killed server is not in it.
    EXPECT_EQ(again->LockServer(TRUE), HRESULT(2));
}

TEST_F(LocalServerTest, ServerThatCannotServeGivesExecFailure) {
    const struct {
        const char* name;
        std::string commandLine;
    } cases[] = {
        {"exits before registering", std::string(SOCKET_SERVER) + " --exit-early"},
        {"is killed before registering", std::string(SOCKET_SERVER) + " --killed-early"},
        {"no such program", machine.dir() + "/missing-server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registerServer(c.commandLine);
        // Runs on a thread of its own, with its own COM scope, so that the test can put a time
        // limit on the wait.
        auto activation = std::async(std::launch::async, [] {
            trellis::testing::ComScope scope;
            ComPtr<IClassFactory> object;
            const HRESULT hr = create(object);
            // An object handed out would be wrong here whatever the HRESULT says, so it is turned
            // into a code that fails the comparison.
            return object ? E_UNEXPECTED : hr;
        });
        // The server's end is noticed: the answer does not wait for the 30 s start bound.
        EXPECT_EQ(activation.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        // get() blocks until the activation returns, so a late answer fails the check above but
        // its code is still compared.
        EXPECT_EQ(activation.get(), CO_E_SERVER_EXEC_FAILURE);
    }
}

TEST_F(LocalServerTest, RegisteredClassObjectIsFoundUntilRevoked) {
    ComPtr<IClassFactory> none;
    // Neither a LocalServer32 value nor a registered class object exists yet, so there is nothing
    // to find and nothing to start.
    EXPECT_EQ(create(none), REGDB_E_CLASSNOTREG);
    auto* factory = makeObject<trellis::testing::TestObject>();
    DWORD cookie = 0;
    IUnknown* unknown = static_cast<IDispatch*>(factory);
    ASSERT_EQ(CoRegisterClassObject(CLSID_LocalTest, unknown, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    DWORD second = 0;
    // The same class and the same object are refused while the first registration stands, so
    // second never becomes a cookie to revoke.
    EXPECT_EQ(CoRegisterClassObject(CLSID_LocalTest, unknown, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &second), CO_E_OBJISREG);
    ComPtr<IUnknown> found;
    EXPECT_EQ(CoGetClassObject(CLSID_LocalTest, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, reinterpret_cast<void**>(found.put())), S_OK);
    EXPECT_EQ(found.get(), unknown);  // this apartment's own object, not a proxy
    found = nullptr;
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // A cookie is good for one revocation.
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(CoGetClassObject(CLSID_LocalTest, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, reinterpret_cast<void**>(found.put())), REGDB_E_CLASSNOTREG);
    EXPECT_TRUE(servers().empty());
    static_cast<IDispatch*>(factory)->Release();
}

TEST_F(LocalServerTest, SingleThreadedCallerKeepsDispatchingWhileTheServerStarts) {
    // The server registers only once the caller's thread has run what reaches it during the wait: a caller
    // that did not dispatch would get CO_E_SERVER_EXEC_FAILURE after the start bound instead.
    enum class Reach { PostedBefore, PostedWhileWaiting, CallIntoItsApartment };
    const struct {
        const char* name;
        Reach reach;
    } cases[] = {
        {"a window message posted before the activation", Reach::PostedBefore},
        {"a window message posted while it waits", Reach::PostedWhileWaiting},
        {"a call into its apartment while it waits", Reach::CallIntoItsApartment},
    };
    auto self = com::currentApartment();
    // The cases rest on this: window messages and calls into the apartment are run by this one
    // thread, which is blocked in the activation.
    ASSERT_TRUE(self && self->kind() == com::ApartmentKind::SingleThreaded);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name for each case: a file left by an earlier case would let the next server
        // register at once.
        const std::string go = machine.dir() + "/go-" + std::to_string(++round);
        registerServer(slowServer(go));
        std::atomic<bool> activating{false}, ranWhileActivating{false};
        const DWORD thread = GetCurrentThreadId();
        // Runs on the activating thread, from the window procedure or through execute. The flag is
        // recorded before the file appears, so it is already set when the server can register and
        // create can return.
        auto letGo = [&] {
            EXPECT_EQ(GetCurrentThreadId(), thread);
            ranWhileActivating = activating.load();
            touch(go);
        };
        PokedWindow window(letGo);
        std::thread helper;
        // Nothing dispatches this thread's messages between here and create, so the posted message
        // is first run inside the activation's wait.
        if (c.reach == Reach::PostedBefore) {
            ASSERT_TRUE(PostMessageW(window.hwnd(), WM_USER, 0, 0));
        } else {
            helper = std::thread([&] {
                // The .started file shows that the server program runs, so the caller is by then
                // inside its activation. On a timeout nothing creates the go file and the
                // activation fails.
                if (!trellis::testing::waitUntil([&] { return exists(go + ".started"); }, std::chrono::seconds(30))) return;
                if (c.reach == Reach::PostedWhileWaiting)
                    EXPECT_TRUE(PostMessageW(window.hwnd(), WM_USER, 0, 0));
                else
                    EXPECT_EQ(self->execute(letGo), S_OK);
            });
        }
        ComPtr<IClassFactory> object;
        activating = true;
        const HRESULT hr = create(object);
        activating = false;
        // Joined before the assertion below, which returns from the test on failure: destroying a
        // joinable thread would terminate the program, and the helper uses these locals by
        // reference.
        if (helper.joinable()) helper.join();
        ASSERT_EQ(hr, S_OK);
        EXPECT_TRUE(ranWhileActivating);
        const pid_t server = serverOf(object);
        object = nullptr;
        EXPECT_TRUE(gone(server));  // the next case starts a server of its own
    }
}

TEST_F(LocalServerTest, ClientsWaitingTogetherGetOneServerUnlessSingleUse) {
    // Both clients are inside their activation (each has dispatched its own poke) before the server
    // registers. One server serves both, unless it registers for a single use: then each client gets one.
    const struct {
        const char* name;
        const char* switches;
        bool oneServer;
    } cases[] = {
        {"multiple use", "", true},
        {"single use", " --single-use", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string go = machine.dir() + "/go-" + std::to_string(++round);
        registerServer(slowServer(go, c.switches));
        std::atomic<int> waiting{0};
        std::latch created(2), done(2);
        HRESULT results[2] = {E_FAIL, E_FAIL}, counts[2] = {E_FAIL, E_FAIL};
        pid_t pids[2] = {-1, -1};
        auto client = [&](int i) {
            trellis::testing::ComScope scope;
            PokedWindow window([&] {
                // Each client pokes only its own window, so the count reaches 2 only when both
                // threads are dispatching; the second poke lets the server register.
                if (++waiting == 2) touch(go);
            });
            EXPECT_TRUE(PostMessageW(window.hwnd(), WM_USER, 0, 0));  // runs only in the activation's wait
            ComPtr<IClassFactory> object;
            results[i] = create(object);
            created.arrive_and_wait();
            if (object) {
                // Asked between the latches, while both instances are alive: a shared server
                // counts 1 + 2 = 3, a server of one's own 1 + 1 = 2.
                counts[i] = object->LockServer(TRUE);
                pids[i] = serverOf(object);
            }
            done.arrive_and_wait();
        };
        std::thread a(client, 0), b(client, 1);
        a.join();
        b.join();
        EXPECT_EQ(results[0], S_OK);
        EXPECT_EQ(results[1], S_OK);
        EXPECT_EQ(waiting.load(), 2);
        if (c.oneServer) {
            EXPECT_EQ(pids[0], pids[1]);
            EXPECT_EQ(counts[0], HRESULT(3));  // one class object and both instances
            EXPECT_EQ(counts[1], HRESULT(3));
        } else {
            EXPECT_NE(pids[0], pids[1]);
            EXPECT_EQ(counts[0], HRESULT(2));  // its class object and this one instance
            EXPECT_EQ(counts[1], HRESULT(2));
        }
        // The test for a positive id comes first because kill with -1 addresses many processes,
        // not one. With a shared server the same id is checked twice, and the second check returns
        // at once.
        for (pid_t pid : pids) EXPECT_TRUE(pid > 0 && gone(pid));
    }
}

TEST_F(LocalServerTest, SingleUseRegistrationServesOneActivation) {
    const struct {
        const char* name;
        const char* switches;
        bool sameServer;
    } cases[] = {
        {"multiple use", "", true},
        {"single use", " --single-use", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registerServer(std::string(SOCKET_SERVER) + c.switches);
        ComPtr<IClassFactory> first, second;
        ASSERT_EQ(create(first), S_OK);
        // A single-use registration is gone once used: nothing is published for the next client.
        EXPECT_EQ(servers().size(), c.sameServer ? 1u : 0u);
        ASSERT_EQ(create(second), S_OK);
        // The process id comes from the object itself, so it is known even for a single-use server
        // that is no longer listed.
        const pid_t a = serverOf(first), b = serverOf(second);
        EXPECT_NE(a, getpid());
        EXPECT_EQ(a == b, c.sameServer);
        EXPECT_EQ(servers().size(), c.sameServer ? 1u : 0u);
        // Both references go before the waits, because a shared server ends only after its last
        // client.
        first = nullptr;
        second = nullptr;
        EXPECT_TRUE(gone(a));
        EXPECT_TRUE(gone(b));
    }
}

TEST_F(LocalServerTest, RunningServerIsFoundWithoutLocalServer32) {
    const struct {
        const char* name;
        const char* singleUse;  // the switch, or null
    } cases[] = {
        {"multiple use", nullptr},
        {"single use", "--single-use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This test writes no LocalServer32 value: the server is started by hand, with the switch
        // that COM would add, and activation can only find it by its registration.
        std::vector<char*> argv{const_cast<char*>(SOCKET_SERVER)};
        if (c.singleUse) argv.push_back(const_cast<char*>(c.singleUse));
        argv.push_back(const_cast<char*>("-Embedding"));
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn returns the error number itself, with 0 for success.
        ASSERT_EQ(posix_spawn(&pid, SOCKET_SERVER, nullptr, nullptr, argv.data(), environ), 0);
        // The spawn returns before the server has registered, so the test waits until this process
        // id is listed.
        EXPECT_TRUE(trellis::testing::waitUntil([&] {
            auto pids = servers();
            return std::find(pids.begin(), pids.end(), pid) != pids.end();
        }, std::chrono::seconds(30)));
        ComPtr<IClassFactory> first, second;
        ASSERT_EQ(create(first), S_OK);
        EXPECT_EQ(serverOf(first), pid);
        if (c.singleUse) {
            EXPECT_EQ(create(second), REGDB_E_CLASSNOTREG);  // withdrawn, and nothing to start
        } else {
            ASSERT_EQ(create(second), S_OK);
            EXPECT_EQ(serverOf(second), pid);
        }
        kill(pid, SIGKILL);
        // The server is this process's own child, so it is reaped here. The two pointers go out of
        // scope only afterwards, with their server already dead.
        waitpid(pid, nullptr, 0);
    }
}

TEST_F(LocalServerTest, SingleUseClassObjectOfThisProcessServesOnce) {
    auto* factory = makeObject<trellis::testing::TestObject>();
    IUnknown* unknown = static_cast<IDispatch*>(factory);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_LocalTest, unknown, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
    // The registration is published under this process's own id, although no server program runs.
    EXPECT_EQ(servers().size(), 1u);
    ComPtr<IUnknown> found;
    EXPECT_EQ(CoGetClassObject(CLSID_LocalTest, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, reinterpret_cast<void**>(found.put())), S_OK);
    EXPECT_EQ(found.get(), unknown);
    EXPECT_TRUE(servers().empty());  // withdrawn from the machine as well
    found = nullptr;
    EXPECT_EQ(CoGetClassObject(CLSID_LocalTest, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, reinterpret_cast<void**>(found.put())), REGDB_E_CLASSNOTREG);
    // The cookie outlives the single use: the class can no longer be found, but its registration
    // is still there to revoke.
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    static_cast<IDispatch*>(factory)->Release();
}

}  // namespace
