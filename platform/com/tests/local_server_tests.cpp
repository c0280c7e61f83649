// Local servers: CoRegisterClassObject, and activation starting the server program with -Embedding.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>

#include "com/com.h"
#include "com_test_support.h"
#include "marshal_test_support.h"
#include "registry/registry.h"
#include "support/machine_fixture.h"

using namespace trellis;
using trellis::testing::CLSID_LocalTest;

namespace {

class LocalServerTest : public ::testing::Test {
protected:
    trellis::testing::ScopedMachine machine;
    trellis::testing::ComScope com;

    ~LocalServerTest() override {
        for (pid_t pid : servers())
            if (pid != getpid()) kill(pid, SIGKILL);
    }

    void registerServer(const std::string& commandLine) {
        ASSERT_EQ(registry::setValue("HKCR\\CLSID\\" + guidToString(CLSID_LocalTest) + "\\LocalServer32", "", commandLine), S_OK);
    }

    // The processes that have CLSID_LocalTest registered now.
    std::vector<pid_t> servers() const {
        std::vector<pid_t> pids;
        const std::string prefix = guidToString(CLSID_LocalTest) + ".";
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(machine.dir() + "/classes", ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
                pids.push_back(pid_t(std::stol(name.substr(prefix.size()))));
        }
        return pids;
    }

    // Waits (30 s at most) for the process to be gone.
    static bool gone(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (kill(pid, 0) != 0 && errno == ESRCH) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static HRESULT create(ComPtr<IClassFactory>& object, DWORD context = CLSCTX_LOCAL_SERVER) {
        return CoCreateInstance(CLSID_LocalTest, nullptr, context, IID_IClassFactory,
                                reinterpret_cast<void**>(object.put()));
    }
};

TEST_F(LocalServerTest, ActivationStartsTheServerAndItEndsAfterTheLastClient) {
    registerServer(std::string("\"") + SOCKET_SERVER + "\"");
    ComPtr<IClassFactory> object;
    ASSERT_EQ(create(object, CLSCTX_ALL), S_OK);
    auto pids = servers();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_NE(pids[0], getpid());
    EXPECT_EQ(object->LockServer(TRUE), HRESULT(2));  // the server's class object and this instance
    object = nullptr;
    EXPECT_TRUE(gone(pids[0]));
    EXPECT_TRUE(servers().empty());  // it revoked its registration
}

TEST_F(LocalServerTest, TwoClientsAtOnceGetOneServer) {
    registerServer(SOCKET_SERVER);
    std::latch created(2), done(2);
    HRESULT results[2] = {E_FAIL, E_FAIL}, counts[2] = {E_FAIL, E_FAIL};
    size_t running = 0;
    auto client = [&](int i) {
        trellis::testing::ComScope scope;
        ComPtr<IClassFactory> object;
        results[i] = create(object);
        created.arrive_and_wait();
        if (object) counts[i] = object->LockServer(TRUE);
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
    ASSERT_TRUE(gone(pids[0]));
    EXPECT_TRUE(FAILED(object->LockServer(TRUE)));
    // The dead server's registration is not used: a new server is started.
    ComPtr<IClassFactory> again;
    ASSERT_EQ(create(again), S_OK);
    EXPECT_EQ(again->LockServer(TRUE), HRESULT(2));
}

TEST_F(LocalServerTest, ServerThatCannotServeGivesExecFailure) {
    const struct {
        const char* name;
        std::string commandLine;
    } cases[] = {
        {"exits before registering", std::string(SOCKET_SERVER) + " --exit-early"},
        {"no such program", machine.dir() + "/missing-server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registerServer(c.commandLine);
        ComPtr<IClassFactory> object;
        EXPECT_EQ(create(object), CO_E_SERVER_EXEC_FAILURE);
        EXPECT_FALSE(object);
    }
}

TEST_F(LocalServerTest, RegisteredClassObjectIsFoundUntilRevoked) {
    ComPtr<IClassFactory> none;
    EXPECT_EQ(create(none), REGDB_E_CLASSNOTREG);
    auto* factory = makeObject<trellis::testing::TestObject>();
    DWORD cookie = 0;
    IUnknown* unknown = static_cast<IDispatch*>(factory);
    ASSERT_EQ(CoRegisterClassObject(CLSID_LocalTest, unknown, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    DWORD second = 0;
    EXPECT_EQ(CoRegisterClassObject(CLSID_LocalTest, unknown, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &second), CO_E_OBJISREG);
    ComPtr<IUnknown> found;
    EXPECT_EQ(CoGetClassObject(CLSID_LocalTest, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, reinterpret_cast<void**>(found.put())), S_OK);
    EXPECT_EQ(found.get(), unknown);  // this apartment's own object, not a proxy
    found = nullptr;
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(CoGetClassObject(CLSID_LocalTest, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, reinterpret_cast<void**>(found.put())), REGDB_E_CLASSNOTREG);
    EXPECT_TRUE(servers().empty());
    static_cast<IDispatch*>(factory)->Release();
}

}  // namespace
