// The running-object table (RegisterActiveObject, GetActiveObject, RevokeActiveObject) within a process
// and between processes, and the marshaling of connection points that lets a sink be advised on an
// object of another apartment or process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "apartment_thread.h"
#include "child_process.h"
#include "com/channel.h"
#include "com/com.h"
#include "com_test_support.h"
#include "event_source.h"
#include "marshal_test_support.h"

using namespace trellis;
using trellis::testing::CLSID_RunningTest;
using trellis::testing::DIID_ITestEvents;
using trellis::testing::EventSource;
using trellis::testing::RecordingSink;

namespace {

// Drives the running-object table and the connection-point proxies and stubs from the client's
// side. RunningObjectTest works on a machine directory whose "running" subdirectory holds the
// registrations as files, and starts server processes that register there. ConnectionPointTest
// keeps its event source in a second apartment and reaches it through a proxy, or calls stubs
// directly with raw request bytes. The helpers fire and pointOf take any IUnknown, so they work on
// proxies as well as on local objects. Objects from makeObject arrive with one reference, which
// adopt hands to a ComPtr.
template <class T>
ComPtr<T> adopt(T* p) {
    return ComPtr<T>::adopt(p);
}

// Opening the directory with an error code makes a missing one count as empty instead of throwing,
// so this can be called before anything has been registered.
std::vector<std::filesystem::path> runningFiles(const std::string& machine) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(machine + "/running", ec)) out.push_back(e.path());
    return out;
}

// Member order matters: the destructor's body ends the servers first, then com is destroyed, and
// machine, declared before it, goes last. The servers are therefore gone before the directory
// object they worked with.
class RunningObjectTest : public ::testing::Test {
protected:
    trellis::testing::ScopedMachine machine;
    trellis::testing::ComScope com;

    void SetUp() override { trellis::testing::registerInterface(DIID_ITestEvents); }

    // The servers loop on messages until they are killed, so each one started has to be ended
    // here. The waitpid after the signal collects the process, so that it does not stay behind as
    // a zombie.
    ~RunningObjectTest() override {
        for (auto& s : servers_) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, nullptr, 0);
        }
    }

    struct Server {
        pid_t pid;
    };

    // Starts the server program and waits until it has registered its object.
    pid_t startServer(const char* mode = nullptr) {
        // The number of servers started so far makes the name unique within the test: ready0, then
        // ready1. Without it, a second server would seem ready at once because of the first one's
        // file.
        const std::string ready = machine.dir() + "/ready" + std::to_string(servers_.size());
        std::vector<char*> argv{const_cast<char*>(RUNNING_SERVER), const_cast<char*>(ready.c_str())};
        if (mode) argv.push_back(const_cast<char*>(mode));
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn returns the error number itself and not -1, so anything but 0 is a failure.
        // The child gets this process's environment.
        if (posix_spawn(&pid, RUNNING_SERVER, nullptr, nullptr, argv.data(), environ) != 0) return -1;
        // Recorded before the wait, so that the destructor also ends a server that never becomes
        // ready.
        servers_.push_back({pid});
        bool registered = trellis::testing::waitUntil([&] {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return true;  // it ended: reported below
            return std::filesystem::exists(ready);
        });
        // The wait also stops when the server has ended, so the file decides. The server renames
        // it into place only after registering successfully, and every earlier failure exits
        // without it, which gives -1 here.
        return registered && std::filesystem::exists(ready) ? pid : -1;
    }

    static HRESULT active(ComPtr<IUnknown>& out) { return GetActiveObject(CLSID_RunningTest, nullptr, out.put()); }

private:
    std::vector<Server> servers_;
};

// Returns what the object's kFire call answers, which the tests expect to be the number of sinks
// reached: 1 with one advised sink, 0 with none. An object without IDispatch gives -1, which
// cannot be mistaken for either.
LONG fire(IUnknown* object, LONG value) {
    ComPtr<IDispatch> d;
    if (FAILED(object->QueryInterface(IID_IDispatch, d.putVoid()))) return -1;
    return trellis::testing::callI4(d.get(), trellis::testing::kFire, {trellis::testing::i4(value)});
}

// Stops at the first step that fails and then returns an empty pointer. Pass hr to learn which
// error it was; the container is released on return, so the point has to stand on its own
// reference.
ComPtr<IConnectionPoint> pointOf(IUnknown* object, HRESULT* hr = nullptr) {
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    HRESULT r = object->QueryInterface(IID_IConnectionPointContainer, container.putVoid());
    if (SUCCEEDED(r)) r = container->FindConnectionPoint(DIID_ITestEvents, point.put());
    if (hr) *hr = r;
    return point;
}

TEST_F(RunningObjectTest, RegisteredObjectIsFoundUntilRevoked) {
    auto source = adopt(makeObject<EventSource>());
    // EventSource has more than one COM base, so a direct cast to IUnknown would be ambiguous.
    // Going through IDispatch gives the same pointer that is registered below, which the later
    // pointer comparisons depend on.
    IUnknown* identity = static_cast<IDispatch*>(source.get());
    ComPtr<IUnknown> found;
    EXPECT_EQ(active(found), MK_E_UNAVAILABLE);
    EXPECT_FALSE(found);

    DWORD cookie = 0;
    ASSERT_EQ(RegisterActiveObject(identity, CLSID_RunningTest, ACTIVEOBJECT_STRONG, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    ASSERT_EQ(active(found), S_OK);
    EXPECT_EQ(found.get(), identity);  // this apartment's own object, not a proxy
    found = nullptr;

    // Another apartment of the process gets a proxy (this thread does not serve calls while it waits,
    // so the proxy is not called here; the connection-point tests call through such proxies).
    trellis::testing::ApartmentThread other;
    // An ASSERT inside the lambda leaves only the lambda, not the test. The pointer taken there is
    // also released there, in the apartment that obtained it.
    other.run([&] {
        ComPtr<IUnknown> there;
        ASSERT_EQ(active(there), S_OK);
        EXPECT_TRUE(there);
        EXPECT_NE(there.get(), identity);
    });

    EXPECT_EQ(RevokeActiveObject(cookie, nullptr), S_OK);
    // A cookie is good for one revocation; the second attempt has to be refused and not reported
    // as done.
    EXPECT_EQ(RevokeActiveObject(cookie, nullptr), E_INVALIDARG);
    EXPECT_EQ(active(found), MK_E_UNAVAILABLE);
    EXPECT_TRUE(runningFiles(machine.dir()).empty());
}

TEST_F(RunningObjectTest, ArgumentsThatAreRefused) {
    auto source = adopt(makeObject<EventSource>());
    IUnknown* object = static_cast<IDispatch*>(source.get());
    // Both results start with values that no call would leave in place: the cookie must have
    // become 0 by the end of the table, and out must be null after the lookup on the thread
    // without COM.
    DWORD cookie = 7;
    IUnknown* out = reinterpret_cast<IUnknown*>(1);
    const struct {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT expected;
    } cases[] = {
        {"no object", [&] { return RegisterActiveObject(nullptr, CLSID_RunningTest, 0, &cookie); }, E_INVALIDARG},
        {"unknown flags", [&] { return RegisterActiveObject(object, CLSID_RunningTest, 4, &cookie); }, E_INVALIDARG},
        {"no cookie", [&] { return RegisterActiveObject(object, CLSID_RunningTest, 0, nullptr); }, E_POINTER},
        {"no result", [&] { return GetActiveObject(CLSID_RunningTest, nullptr, nullptr); }, E_POINTER},
        {"cookie never given", [&] { return RevokeActiveObject(12345, nullptr); }, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    EXPECT_EQ(cookie, 0u);  // cleared by the failing registrations
    trellis::testing::onFreshThread([&] {
        EXPECT_EQ(RegisterActiveObject(object, CLSID_RunningTest, 0, &cookie), CO_E_NOTINITIALIZED);
        EXPECT_EQ(GetActiveObject(CLSID_RunningTest, nullptr, &out), CO_E_NOTINITIALIZED);
        EXPECT_EQ(out, nullptr);
    });
    EXPECT_TRUE(runningFiles(machine.dir()).empty());
}

TEST_F(RunningObjectTest, SecondRegistrationOfAClassIsReportedAndBothStand) {
    auto first = adopt(makeObject<EventSource>()), second = adopt(makeObject<EventSource>());
    DWORD a = 0, b = 0;
    ASSERT_EQ(RegisterActiveObject(static_cast<IDispatch*>(first.get()), CLSID_RunningTest, 0, &a), S_OK);
    // This is a success code, so the second registration stands and its cookie has to be revoked
    // like any other.
    ASSERT_EQ(RegisterActiveObject(static_cast<IDispatch*>(second.get()), CLSID_RunningTest, 0, &b),
              MK_S_MONIKERALREADYREGISTERED);
    EXPECT_NE(a, b);
    // Revoking the older registration first shows that removal goes by cookie and not by class:
    // the lookup after it must still succeed, and must give the second object.
    ASSERT_EQ(RevokeActiveObject(a, nullptr), S_OK);
    ComPtr<IUnknown> found;
    ASSERT_EQ(active(found), S_OK);
    EXPECT_EQ(found.get(), static_cast<IUnknown*>(static_cast<IDispatch*>(second.get())));
    found = nullptr;
    EXPECT_EQ(RevokeActiveObject(b, nullptr), S_OK);
}

TEST_F(RunningObjectTest, ObjectOfAnotherProcessAndItsEvents) {
    ASSERT_GT(startServer(), 0);
    // The server's registration is seen from here: one of this process is a second.
    auto mine = adopt(makeObject<EventSource>());
    DWORD cookie = 0;
    EXPECT_EQ(RegisterActiveObject(static_cast<IDispatch*>(mine.get()), CLSID_RunningTest, 0, &cookie),
              MK_S_MONIKERALREADYREGISTERED);
    // Takes this process's own registration away again, so that the lookup below can only find the
    // server's object and the directory can be empty at the end.
    EXPECT_EQ(RevokeActiveObject(cookie, nullptr), S_OK);

    ComPtr<IUnknown> object;
    ASSERT_EQ(active(object), S_OK);
    HRESULT hr = E_FAIL;
    ComPtr<IConnectionPoint> point = pointOf(object.get(), &hr);
    ASSERT_EQ(hr, S_OK);
    auto sink = adopt(makeObject<RecordingSink>());
    DWORD advised = 0;
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.get()), &advised), S_OK);
    // The server calls the sink back while it serves Fire: this thread dispatches the call meanwhile.
    EXPECT_EQ(fire(object.get(), 5), 1);
    EXPECT_EQ(fire(object.get(), 6), 1);
    EXPECT_EQ(sink->received(), (std::vector<LONG>{5, 6}));
    EXPECT_EQ(point->Unadvise(advised), S_OK);
    EXPECT_EQ(point->Unadvise(advised), CONNECT_E_NOCONNECTION);
    // With the sink unadvised, the call still reaches the server but no sink is counted, and the
    // recorded values stay at 5 and 6.
    EXPECT_EQ(fire(object.get(), 7), 0);
    EXPECT_EQ(sink->received(), (std::vector<LONG>{5, 6}));

    // The server revokes its registration: it is no longer found, though the server runs on.
    ComPtr<IDispatch> d;
    ASSERT_EQ(object->QueryInterface(IID_IDispatch, d.putVoid()), S_OK);
    VARIANT r;
    // This runs the callback the server gave its object, which revokes by the cookie kept in that
    // process. The revocation is done before the call returns, so the lookup below needs no
    // waiting.
    EXPECT_EQ(trellis::testing::call(d.get(), trellis::testing::kRevoke, {}, &r), S_OK);
    ComPtr<IUnknown> none;
    EXPECT_EQ(active(none), MK_E_UNAVAILABLE);
    EXPECT_TRUE(runningFiles(machine.dir()).empty());
    EXPECT_EQ(fire(object.get(), 8), 0);  // the object itself is still served to who holds it
}

TEST_F(RunningObjectTest, WeakRegistrationGoesWithTheLastClient) {
    // The server drops its own reference right after registering, and a weak registration does not
    // keep the object alive. From the first lookup on, this client's reference is what holds it.
    ASSERT_GT(startServer("weak"), 0);
    ComPtr<IUnknown> object;
    ASSERT_EQ(active(object), S_OK);
    EXPECT_EQ(fire(object.get(), 1), 0);
    object = nullptr;  // its reference goes back without waiting: the lookups below wait for it
    // A lookup that still succeeds takes a new reference, but it is dropped when the lambda
    // returns, so polling does not hold the object for good.
    EXPECT_TRUE(trellis::testing::waitUntil([&] {
        ComPtr<IUnknown> again;
        return active(again) == MK_E_UNAVAILABLE;
    }));
}

TEST_F(RunningObjectTest, RegistrationOfAnEndedProcessIsIgnoredAndRemoved) {
    const struct {
        const char* name;
        bool killed;            // the server dies; otherwise its file is made to look as if its pid were reused
    } cases[] = {{"killed", true}, {"pid now names another process", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t server = startServer();
        ASSERT_GT(server, 0);
        auto files = runningFiles(machine.dir());
        // Also checks the round before: a registration left behind by the first case would make
        // this two.
        ASSERT_EQ(files.size(), 1u);
        if (c.killed) {
            kill(server, SIGKILL);
            // Until it has been waited for, a killed child remains as a zombie and its pid still
            // exists. Collecting it makes the pid really disappear before the lookup.
            waitpid(server, nullptr, 0);
        } else {
            // The same pid under another start time: the process that registered is not the one running.
            std::ifstream in(files[0]);
            std::string start, hex;
            std::getline(in, start);
            std::getline(in, hex);
            in.close();
            // Only the first line, the start time, is replaced; the OBJREF in hex is written back
            // unchanged. The server is still running and could answer, so nothing but the
            // differing start time can make the lookup refuse it.
            std::ofstream(files[0], std::ios::trunc) << "1\n" << hex << "\n";
        }
        ComPtr<IUnknown> none;
        EXPECT_EQ(active(none), MK_E_UNAVAILABLE);
        EXPECT_FALSE(none);
        // No one revoked these registrations, so the lookup itself must have deleted the file.
        EXPECT_TRUE(runningFiles(machine.dir()).empty());
        kill(server, SIGKILL);
    }
}

TEST_F(RunningObjectTest, UnreadableRegistrationsAreSkipped) {
    std::filesystem::create_directories(machine.dir() + "/running");
    // A registration's file name is the class's GUID text, the pid and the cookie, joined by dots.
    // The files written below use the parent's pid where they need a process that is alive and is
    // not this one.
    const std::string prefix = machine.dir() + "/running/" + guidToString(CLSID_RunningTest);
    const struct {
        const char* name;
        std::string file, contents;
    } cases[] = {
        {"empty", prefix + ".1.1", ""},
        {"no OBJREF", prefix + "." + std::to_string(getppid()) + ".2", "1\n"},
        {"not hexadecimal", prefix + "." + std::to_string(getppid()) + ".3", "1\nzz\n"},
        {"not an OBJREF", prefix + "." + std::to_string(getppid()) + ".4", "\n4d454f57\n"},
        {"name without a cookie", prefix + ".1", "1\n00\n"},
    };
    // Each temporary stream is closed at the end of its statement, so the contents are on disk
    // before the lookup reads them.
    for (const auto& c : cases) std::ofstream(c.file) << c.contents;
    ComPtr<IUnknown> none;
    EXPECT_EQ(active(none), MK_E_UNAVAILABLE);
    // A live registration beside them is found.
    ASSERT_GT(startServer(), 0);
    ComPtr<IUnknown> found;
    EXPECT_EQ(active(found), S_OK);
}

// ---- Connection points between apartments.

class ConnectionPointTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the home apartment, declared last, ends before
    // this thread's COM scope and the machine directory.
    trellis::testing::ScopedMachine machine;
    trellis::testing::ComScope com;
    void SetUp() override { trellis::testing::registerInterface(DIID_ITestEvents); }

    // The source lives in an apartment of its own; this thread holds a proxy.
    trellis::testing::ApartmentThread home;
    // The source is marshaled into a stream inside its own apartment and unmarshaled here. The
    // lambda's own reference ends with the lambda, so the marshaled one keeps the source alive
    // until the proxy takes over. Unmarshaling also releases the stream, which must not be used
    // afterwards.
    ComPtr<IUnknown> proxyOfSourceAtHome() {
        IStream* stream = nullptr;
        home.run([&] {
            auto source = adopt(makeObject<EventSource>());
            EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, static_cast<IDispatch*>(source.get()), &stream), S_OK);
        });
        ComPtr<IUnknown> proxy;
        EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IUnknown, proxy.putVoid()), S_OK);
        return proxy;
    }
};

TEST_F(ConnectionPointTest, EveryMemberThroughProxies) {
    ComPtr<IUnknown> source = proxyOfSourceAtHome();
    ASSERT_TRUE(source);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(source->QueryInterface(IID_IConnectionPointContainer, container.putVoid()), S_OK);
    ComPtr<IConnectionPoint> none;
    const IID unknown = trellis::testing::IID_ISecondDispatch;
    EXPECT_EQ(container->FindConnectionPoint(unknown, none.put()), CONNECT_E_NOCONNECTION);
    EXPECT_FALSE(none);

    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID_ITestEvents, point.put()), S_OK);
    IID iid = IID_NULL;
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID_ITestEvents);
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(point->GetConnectionPointContainer(back.put()), S_OK);
    EXPECT_TRUE(sameObject(back.get(), source.get()));

    // A sink without the event interface cannot connect; one with it can.
    auto plain = adopt(makeObject<trellis::testing::TestObject>());
    // A value that is neither 0 nor likely to be handed out shows that the refused Advise clears
    // the cookie.
    DWORD cookie = 99;
    EXPECT_EQ(point->Advise(static_cast<IDispatch*>(plain.get()), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    auto sink = adopt(makeObject<RecordingSink>());
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.get()), &cookie), S_OK);
    EXPECT_EQ(fire(source.get(), 42), 1);
    EXPECT_EQ(sink->received(), std::vector<LONG>{42});

    // The connections, enumerated: one, with the cookie Advise gave.
    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
    CONNECTDATA data[2] = {};
    ULONG fetched = 9;
    // Two are asked for and one exists, so the answer is S_FALSE with a count of 1, and only
    // data[0] may be used.
    EXPECT_EQ(connections->Next(2, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(data[0].dwCookie, cookie);
    EXPECT_TRUE(sameObject(data[0].pUnk, static_cast<IDispatch*>(sink.get())));  // home again: the sink itself
    // Next hands over a reference with each entry, and CONNECTDATA does not release it by itself.
    data[0].pUnk->Release();
    EXPECT_EQ(connections->Reset(), S_OK);
    ComPtr<IEnumConnections> clone;
    ASSERT_EQ(connections->Clone(clone.put()), S_OK);
    EXPECT_EQ(clone->Skip(1), S_FALSE);
    EXPECT_EQ(clone->Next(1, data, nullptr), S_FALSE);

    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.put()), S_OK);
    IConnectionPoint* first = nullptr;
    ASSERT_EQ(points->Next(1, &first, nullptr), S_OK);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetConnectionInterface(&iid), S_OK);
    first->Release();

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(fire(source.get(), 43), 0);
    EXPECT_EQ(sink->received(), std::vector<LONG>{42});
}

// A channel that only hands out reply buffers, for calling a stub directly.
class ReplyChannel final : public Object<IRpcChannelBuffer> {
public:
    ~ReplyChannel() override { CoTaskMemFree(reply_); }
    HRESULT GetBuffer(RPCOLEMESSAGE* m, REFIID) override {
        CoTaskMemFree(reply_);
        // The channel owns the reply and frees it at the next request or on destruction, which is
        // why FreeBuffer does nothing. Asking for at least one byte avoids an allocation of size
        // zero for an empty reply.
        reply_ = CoTaskMemAlloc(m->cbBuffer ? m->cbBuffer : 1);
        m->Buffer = reply_;
        return S_OK;
    }
    HRESULT SendReceive(RPCOLEMESSAGE*, ULONG*) override { return E_NOTIMPL; }
    HRESULT FreeBuffer(RPCOLEMESSAGE*) override { return S_OK; }
    HRESULT GetDestCtx(DWORD* ctx, void** pv) override {
        *ctx = MSHCTX_INPROC;
        if (pv) *pv = nullptr;
        return S_OK;
    }
    HRESULT IsConnected() override { return S_OK; }

private:
    void* reply_ = nullptr;
};

TEST_F(ConnectionPointTest, StubsRefuseMalformedRequests) {
    auto source = adopt(makeObject<EventSource>());
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(source->FindConnectionPoint(DIID_ITestEvents, point.put()), S_OK);
    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
    // The server pointer is not counted. It stays valid because source, point and connections live
    // until the end of the test.
    struct Target {
        IID iid;
        IUnknown* server;
    };
    const Target container{IID_IConnectionPointContainer, static_cast<IConnectionPointContainer*>(source.get())};
    const Target pointTarget{IID_IConnectionPoint, point.get()};
    const Target enumTarget{IID_IEnumConnections, connections.get()};
    // Methods are numbered by vtable slot, with IUnknown's three as 0 to 2. FindConnectionPoint is
    // therefore 4, Advise 5 and Unadvise 6, and slot 8 lies just past IConnectionPoint's last
    // method. Numbers in the bodies are low byte first: the cut OBJREF announces 40 bytes and
    // brings 2, and the count for Next is 0x7FFFFFFF.
    const struct {
        const char* name;
        Target target;
        ULONG method;
        std::vector<uint8_t> body;
    } cases[] = {
        {"FindConnectionPoint with half a GUID", container, 4, std::vector<uint8_t>(8, 0)},
        {"container slot past its last", container, 5, {}},
        {"Advise without a sink", pointTarget, 5, {}},
        {"Advise with a cut OBJREF", pointTarget, 5, {40, 0, 0, 0, 0x4D, 0x45}},
        {"Unadvise with two bytes", pointTarget, 6, {1, 0}},
        {"Unadvise with trailing bytes", pointTarget, 6, {1, 0, 0, 0, 9}},
        {"point slot past its last", pointTarget, 8, {}},
        {"Next of a hostile count", enumTarget, 3, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"Skip without a count", enumTarget, 4, {}},
    };
    ComPtr<IPSFactoryBuffer> factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(com::getMarshaler(c.target.iid, factory), S_OK);
        ComPtr<IRpcStubBuffer> stub;
        ASSERT_EQ(factory->CreateStub(c.target.iid, c.target.server, stub.put()), S_OK);
        auto channel = adopt(makeObject<ReplyChannel>());
        // The message takes a writable buffer while the table is const, so each request is sent
        // from a copy that outlives the Invoke.
        std::vector<uint8_t> body = c.body;
        RPCOLEMESSAGE m{};
        m.Buffer = body.empty() ? nullptr : body.data();
        m.cbBuffer = ULONG(body.size());
        m.iMethod = c.method;
        EXPECT_EQ(stub->Invoke(&m, channel.get()), RPC_E_INVALID_DATA);
    }
    CLSID ps;
    for (const IID& iid : {IID_IConnectionPointContainer, IID_IConnectionPoint, IID_IEnumConnections, IID_IEnumConnectionPoints}) {
        ASSERT_EQ(CoGetPSClsid(iid, &ps), S_OK);
        EXPECT_EQ(ps, IID_IConnectionPoint);  // the system's one marshaler of the four
    }
}

}  // namespace
