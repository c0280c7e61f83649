// Morvane's object and module logic, and Morvelink's proxy, in one process: the object's MarshalInterface
// writes the packet into a memory stream, the proxy's UnmarshalInterface reads it and talks TCP to the
// object's listener. (COM's own dispatch of IMarshal and local-server activation are tested where they live.)
#include "ServerModule.h"

#include "com/com.h"
#include "com/stream.h"
#include "kernel/message.h"
#include "kernel/module.h"
#include "kernel/thread.h"
#include "net/winsock.h"

#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace custommarshal;
using namespace std::chrono_literals;

namespace {

// The proxy names this interface in its error-info answer, yet refuses it both in QueryInterface
// and in UnmarshalInterface; the tests below check all three.
inline constexpr IID IID_IProxyCls{0x5C1FA052, 0x89FF, 0x4ABC, {0xB4, 0x00, 0x61, 0x0B, 0x4C, 0x98, 0x84, 0x90}};

// Owns one COM reference and gives it back in the destructor. It can be moved but not copied, and
// the move empties its source, so one reference is released once. The tests depend on this,
// because a stray reference would put off the proxy's close request.
template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    // Hands out the address of p for a call that stores an already counted reference there.
    // Nothing releases an earlier pointer first, so use it on an empty Ref.
    void** out() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
};

class Objects : public trellis::testing::MachineTest {
protected:
    // Runs once before the suite's first test, so the Objects tests share one _Module, one
    // g_pCustomMarsh slot and one started Winsock.
    static void SetUpTestSuite() {
        CoInitialize(nullptr);
        InitServerModule();
        WSADATA d;
        WSAStartup(MAKEWORD(1, 1), &d);
    }

    // Morvelink's class object, straight from its export.
    Ref<IClassFactory> proxyFactory() {
        Ref<IClassFactory> f;
        std::string path = std::string(TRELLIS_TEST_STAGE) + "/Chapter6/Morvelink/Morvelink.dll";
        HMODULE lib = LoadLibraryA(path.c_str());
        EXPECT_NE(lib, nullptr) << path;
        // An EXPECT rather than an ASSERT above, since gtest's ASSERT macros need a function
        // returning void. The empty Ref tells unmarshal to give up with E_FAIL. The library is not
        // freed here, so the proxy's code stays loaded while its objects live.
        if (!lib) return f;
        auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(lib, "DllGetClassObject"));
        EXPECT_NE(get, nullptr);
        if (get) {
            EXPECT_EQ(get(CLSID_ProxyCls, IID_IClassFactory, f.out()), S_OK);
        }
        return f;
    }

    // A proxy unmarshaled from the given packet bytes.
    HRESULT unmarshal(const void* bytes, size_t size, REFIID riid, void** ppv, Ref<IMarshal>& proxy) {
        Ref<IClassFactory> f = proxyFactory();
        if (!f.p) return E_FAIL;
        // The proxy is created through IMarshal and then asked for riid, so on success the caller
        // holds two references to one object, in proxy and in *ppv. Both must go before the proxy
        // sees its last release.
        HRESULT hr = f->CreateInstance(nullptr, IID_IMarshal, proxy.out());
        if (FAILED(hr)) return hr;
        Ref<IStream> s;
        EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s.p), S_OK);
        // A size below the full packet gives a truncated stream, and 0 leaves it empty.
        if (size) s->Write(bytes, ULONG(size), nullptr);
        LARGE_INTEGER zero{};
        // Write leaves the position at the end of the data, so without this the proxy would find
        // nothing to read.
        s->Seek(zero, STREAM_SEEK_SET, nullptr);
        return proxy->UnmarshalInterface(s.p, riid, ppv);
    }

    // Runs the main thread's loop until a listener's end has been handled (a watchdog ends it after 30 s).
    static bool pumpUntilListenerEnded() {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // Taken here because inside the lambda the same call would name the watchdog's own thread.
        DWORD self = GetCurrentThreadId();
        std::thread watchdog([&] {
            std::unique_lock g(m);
            // wait_for returns the predicate's value, so this posts only when 30 seconds pass with
            // done still false. WM_QUIT makes the blocked GetMessageA return 0, the loop stops,
            // and the caller gets false instead of a hang.
            if (!cv.wait_for(g, 30s, [&] { return done; })) PostThreadMessageA(self, WM_QUIT, 0, 0);
        });
        bool handled = false;
        MSG msg;
        while (!handled && GetMessageA(&msg, nullptr, 0, 0) > 0) handled = HandleListenerEnded(msg);
        {
            // The flag changes under the mutex so that the notification cannot fall between the
            // watchdog's check of done and its wait. If it did, join would sit out the rest of the
            // 30 seconds.
            std::lock_guard g(m);
            done = true;
        }
        cv.notify_all();
        watchdog.join();
        return handled;
    }

    // A probe that does connect is closed without sending a byte, so the listener has to survive a
    // connection that carries no request. Whatever the reason, a failed connect counts as refused.
    static bool connectRefused(int32_t port) {
        SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(u_short(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool refused = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
        closesocket(c);
        return refused;
    }
};

TEST_F(Objects, MarshaledObjectServesItsProxyUntilTheProxysLastRelease) {
    Ref<IClassFactory> factory;
    ASSERT_EQ(_Module.GetClassObject(CLSID_CustomMarsh, IID_IClassFactory, factory.out()), S_OK);
    Ref<IUnknown> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.out()), S_OK);
    ASSERT_NE(g_pCustomMarsh.peek(), nullptr) << "the factory records what it creates";

    // What COM does on the server's side of one marshal.
    Ref<IMarshal> marshal;
    ASSERT_EQ(object->QueryInterface(IID_IMarshal, marshal.out()), S_OK);
    DWORD size = 0;
    EXPECT_EQ(marshal->GetMarshalSizeMax(IID_ICustomMarsh, nullptr, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL, &size), S_OK);
    EXPECT_EQ(size, 276u);
    CLSID cid{};
    ASSERT_EQ(marshal->GetUnmarshalClass(IID_ICustomMarsh, nullptr, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL, &cid), S_OK);
    EXPECT_TRUE(InlineIsEqualGUID(cid, CLSID_ProxyCls));
    Ref<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream.p), S_OK);
    ASSERT_EQ(marshal->MarshalInterface(stream.p, IID_ICustomMarsh, nullptr, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL), S_OK);
    // The packet is lifted out of the stream for two uses: decoding it gives the port for the
    // connection probes, and the same bytes later feed the proxy through a fresh stream.
    PacketBytes bytes{};
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG read = 0;
    ASSERT_EQ(stream->Read(bytes.data(), ULONG(bytes.size()), &read), S_OK);
    ASSERT_EQ(read, 276u);
    auto packet = decodePacket(bytes.data(), bytes.size());
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(packet->ready, 1);
    EXPECT_EQ(packet->runFlagAddress, 0u);
    // The served object only writes packets. Reading them is the job of the class that
    // GetUnmarshalClass named.
    EXPECT_EQ(marshal->UnmarshalInterface(stream.p, IID_ICustomMarsh, nullptr), E_UNEXPECTED);

    // What COM does on the client's side.
    Ref<IMarshal> proxyMarshal;
    Ref<ICustomMarsh> proxy;
    ASSERT_EQ(unmarshal(bytes.data(), bytes.size(), IID_ICustomMarsh, proxy.out(), proxyMarshal), S_OK);
    int32_t r = 0;
    EXPECT_EQ(proxy->Add(1, 2, &r), S_OK);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(proxy->Subtract(1, 100, &r), S_OK);
    EXPECT_EQ(r, -99);
    char text[] = "HeLlO wOrLd";
    EXPECT_EQ(proxy->ToUpper(0, text), S_OK);
    EXPECT_STREQ(text, "HELLO WORLD");
    char again[] = "HeLlO wOrLd";
    EXPECT_EQ(proxy->ToUpper(11, again), S_OK);
    EXPECT_STREQ(again, "HELLO WORLD") << "ArraySize has no effect";
    Ref<IUnknown> notThere;
    EXPECT_EQ(proxy->QueryInterface(IID_IProxyCls, notThere.out()), E_NOINTERFACE);
    Ref<ISupportErrorInfo> info;
    ASSERT_EQ(proxy->QueryInterface(IID_ISupportErrorInfo, info.out()), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IProxyCls), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_ICustomMarsh), S_FALSE);
    // This pointer is also a reference to the proxy. If it stayed, resetting proxyMarshal and
    // proxy below would not be the last release and no close request would go out.
    info.reset();
    EXPECT_FALSE(connectRefused(packet->port)) << "still listening while the proxy lives";

    // These are the test's own references on the server side. Once they are gone, the remaining
    // lock can only come from what MarshalInterface left behind for the connection.
    marshal.reset();
    object.reset();
    factory.reset();
    EXPECT_EQ(_Module.GetLockCount(), 1) << "the object lives on for its marshaled connection";

    proxyMarshal.reset();
    proxy.reset();  // the last release: the close request
    // The close request travels over TCP to the listener, whose end then arrives as a message for
    // this thread. The checks that follow describe the state after HandleListenerEnded has dealt
    // with it, so they must stay behind the pump.
    EXPECT_TRUE(pumpUntilListenerEnded()) << "the listener's end reaches the main thread";
    EXPECT_TRUE(connectRefused(packet->port)) << "the listener ended after the close request";
    EXPECT_EQ(g_pCustomMarsh.peek(), nullptr);
    EXPECT_EQ(_Module.GetLockCount(), 0) << "both references given back: the server can go idle";
}

// A server that records the command and text of every request it receives.
class RecordingServer {
public:
    RecordingServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Takes the first port in the range that can be bound, which lets two of these servers run
        // side by side.
        for (int32_t p = kFirstPort; p <= kLastPort; ++p) {
            a.sin_port = htons(u_short(p));
            if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                packet.port = p;
                break;
            }
        }
        listen(listener_, 16);
        std::strcpy(packet.hostName, "127.0.0.1");
        packet.ready = 1;
        // The proxy does not use these two values itself but sends them back as the text of its
        // close request. The pseudo handle is -2, which prints as 4294967294 in unsigned 32 bits,
        // hence "0:1234,4294967294" in the tests.
        packet.listenSocket = 1234;
        packet.serverThread = kCurrentThreadPseudoHandle;
        // Started last, when the socket is listening and the packet is filled in. The members
        // declared after thread_ are already constructed too, because this is the constructor's
        // body and not its initializer list.
        thread_ = std::thread([this] {
            for (;;) {
                SOCKET c = accept(listener_, nullptr, nullptr);
                if (c == INVALID_SOCKET) return;
                MessageBytes in{};
                size_t got = 0;
                int n;
                // TCP may deliver one message in several pieces, so reading goes on until the
                // buffer is full or the peer closes or fails. An incomplete message is neither
                // recorded nor answered.
                while (got < in.size() && (n = recv(c, reinterpret_cast<char*>(in.data() + got), int(in.size() - got), 0)) > 0)
                    got += size_t(n);
                if (got == in.size()) {
                    SocketMessage m = *decodeMessage(in.data(), in.size());
                    {
                        // Recorded before the reply is sent, so once a proxy call has its answer
                        // the request is already in the list. A close gets no reply, which is why
                        // tests use waitFor to see one.
                        std::lock_guard g(lock_);
                        requests_.push_back(std::to_string(m.command) + ":" + std::string(m.text()));
                        changed_.notify_all();
                    }
                    if (m.command != CommandClose) {
                        (void)m.setText("5,");
                        MessageBytes out = encodeMessage(m);
                        send(c, reinterpret_cast<const char*>(out.data()), int(out.size()), 0);
                    }
                }
                closesocket(c);
            }
        });
    }
    ~RecordingServer() {
        // The order matters: shutdown is what makes the blocked accept fail, the thread then
        // returns and can be joined, and only after that is the socket closed, so the thread
        // cannot touch a closed or reused handle.
        shutdown(listener_, SD_BOTH);
        thread_.join();
        closesocket(listener_);
    }
    // After 30 seconds it returns whatever has arrived, possibly fewer than count, so callers
    // still check the size.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock g(lock_);
        changed_.wait_for(g, 30s, [&] { return requests_.size() >= count; });
        return requests_;
    }
    std::vector<std::string> requests() {
        std::lock_guard g(lock_);
        return requests_;
    }
    PacketBytes bytes() const { return encodePacket(packet); }

    MarshalPacket packet;

private:
    SOCKET listener_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
};

TEST_F(Objects, ProxySendsExactlyOneCloseAtItsLastRelease) {
    RecordingServer server;
    PacketBytes b = server.bytes();
    Ref<IMarshal> m;
    // A raw pointer, because the test needs the count that the final Release returns.
    ICustomMarsh* proxy = nullptr;
    ASSERT_EQ(unmarshal(b.data(), b.size(), IID_ICustomMarsh, reinterpret_cast<void**>(&proxy), m), S_OK);
    int32_t r = 0;
    EXPECT_EQ(proxy->Add(1, 2, &r), S_OK);
    // The real sum would be 3. Getting 5 shows that the proxy reports what the server's "5," says
    // and does no arithmetic of its own.
    EXPECT_EQ(r, 5) << "the reply's first number";
    EXPECT_EQ(proxy->Subtract(-3, 100, &r), S_OK);
    proxy->AddRef();
    proxy->Release();
    m.reset();
    EXPECT_EQ(server.requests().size(), 2u) << "earlier releases send nothing";
    EXPECT_EQ(proxy->Release(), 0u);
    std::vector<std::string> seen = server.waitFor(3);
    ASSERT_EQ(seen.size(), 3u);
    // Each entry is the command number, a colon and the text: 1 for Add, 2 for Subtract and 0 for
    // close, with the two arguments joined by a comma.
    EXPECT_EQ(seen[0], "1:1,2");
    EXPECT_EQ(seen[1], "2:-3,100");
    EXPECT_EQ(seen[2], "0:1234,4294967294");
}

TEST_F(Objects, ProxyKeepsItsOwnEndpoint) {
    RecordingServer first, second;
    PacketBytes b1 = first.bytes(), b2 = second.bytes();
    Ref<IMarshal> m1, m2;
    Ref<ICustomMarsh> p1, p2;
    ASSERT_EQ(unmarshal(b1.data(), b1.size(), IID_ICustomMarsh, p1.out(), m1), S_OK);
    ASSERT_EQ(unmarshal(b2.data(), b2.size(), IID_ICustomMarsh, p2.out(), m2), S_OK);
    int32_t r = 0;
    EXPECT_EQ(p1->Add(1, 1, &r), S_OK);
    m1.reset();
    p1.reset();
    EXPECT_EQ(first.waitFor(2).size(), 2u);
    EXPECT_EQ(first.requests().back(), "0:1234,4294967294");
    // The second server is contacted only after the first proxy has closed. A close sent to the
    // wrong endpoint would therefore stand in this list ahead of "1:2,2".
    EXPECT_EQ(p2->Add(2, 2, &r), S_OK);
    EXPECT_EQ(second.waitFor(1), std::vector<std::string>{"1:2,2"}) << "the first proxy's close reached only its own";
}

TEST_F(Objects, ProxyReportsFailedExchanges) {
    // A port this test holds without listening: connections to it are refused.
    MarshalPacket nobody;
    std::strcpy(nobody.hostName, "127.0.0.1");
    SOCKET held = socket(AF_INET, SOCK_STREAM, 0);
    // Searches from the top of the range, while RecordingServer searches from the bottom. The loop
    // stops at the first successful bind, since a nonzero port ends it.
    for (int32_t p = kLastPort; p >= kFirstPort && !nobody.port; --p) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(u_short(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) nobody.port = p;
    }
    ASSERT_NE(nobody.port, 0);
    // Declared before the proxy and so destroyed after it. The port is still held, and still
    // refuses, when the proxy's last release tries to send its close.
    struct Holder {
        SOCKET s;
        ~Holder() { closesocket(s); }
    } holder{held};
    nobody.ready = 1;
    nobody.listenSocket = 1;
    nobody.serverThread = kCurrentThreadPseudoHandle;
    PacketBytes b = encodePacket(nobody);
    Ref<IMarshal> m;
    Ref<ICustomMarsh> proxy;
    ASSERT_EQ(unmarshal(b.data(), b.size(), IID_ICustomMarsh, proxy.out(), m), S_OK);
    int32_t r = 77;
    EXPECT_EQ(proxy->Add(1, 2, &r), HRESULT_FROM_WIN32(WSAECONNREFUSED));
    EXPECT_EQ(r, 77) << "no result on failure";
    char text[] = "abc";
    EXPECT_TRUE(FAILED(proxy->ToUpper(3, text)));
    EXPECT_STREQ(text, "abc");

    // A proxy made directly, never unmarshaled, has no endpoint and sends nothing.
    Ref<IClassFactory> f = proxyFactory();
    Ref<ICustomMarsh> direct;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_ICustomMarsh, direct.out()), S_OK);
    EXPECT_EQ(direct->Add(1, 2, &r), CO_E_OBJNOTCONNECTED);
    Ref<IMarshal> dm;
    ASSERT_EQ(direct->QueryInterface(IID_IMarshal, dm.out()), S_OK);
    CLSID cid;
    DWORD size;
    // A proxy can only be unmarshaled, not marshaled onward, so the three calls of the writing
    // side are unimplemented. ReleaseMarshalData still succeeds, even with no stream.
    EXPECT_EQ(dm->GetUnmarshalClass(IID_ICustomMarsh, nullptr, 0, nullptr, 0, &cid), E_NOTIMPL);
    EXPECT_EQ(dm->GetMarshalSizeMax(IID_ICustomMarsh, nullptr, 0, nullptr, 0, &size), E_NOTIMPL);
    EXPECT_EQ(dm->MarshalInterface(nullptr, IID_ICustomMarsh, nullptr, 0, nullptr, 0), E_NOTIMPL);
    EXPECT_EQ(dm->ReleaseMarshalData(nullptr), S_OK);
}

TEST_F(Objects, UnmarshalRefusesBadPacketsAndInterfaces) {
    RecordingServer server;
    PacketBytes good = server.bytes();
    PacketBytes noNul = good;
    // Fills the whole 256-byte host field, leaving no terminator inside it.
    std::memset(noNul.data(), 'h', 256);
    PacketBytes badPort = good;
    // The port follows the host field, and clearing its first two bytes is enough to make it 0.
    badPort[256] = 0;
    badPort[257] = 0;
    struct Row {
        const char* name;
        const PacketBytes* bytes;
        size_t size;
        IID riid;
        HRESULT hr;
    } rows[] = {
        {"short stream", &good, 275, IID_ICustomMarsh, STG_E_READFAULT},
        {"empty stream", &good, 0, IID_ICustomMarsh, STG_E_READFAULT},
        {"host without NUL", &noNul, 276, IID_ICustomMarsh, RPC_E_INVALID_DATA},
        {"port 0", &badPort, 276, IID_ICustomMarsh, RPC_E_INVALID_DATA},
        {"IProxyCls", &good, 276, IID_IProxyCls, E_NOINTERFACE},
    };
    for (const Row& r : rows) {
        Ref<IMarshal> m;
        // Starts as a non-null marker, so the null check below proves that a failed unmarshal
        // clears the caller's pointer.
        void* itf = reinterpret_cast<void*>(1);
        EXPECT_EQ(unmarshal(r.bytes->data(), r.size, r.riid, &itf, m), r.hr) << r.name;
        EXPECT_EQ(itf, nullptr) << r.name;
    }
    EXPECT_TRUE(server.requests().empty()) << "a proxy that never got an endpoint sends no close";
}

TEST_F(Objects, ServedObjectOperations) {
    Ref<IClassFactory> factory;
    ASSERT_EQ(_Module.GetClassObject(CLSID_CustomMarsh, IID_IClassFactory, factory.out()), S_OK);
    Ref<ICustomMarsh> first, second;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICustomMarsh, first.out()), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICustomMarsh, second.out()), S_OK);
    EXPECT_EQ(g_pCustomMarsh.peek(), second.p) << "the slot names the newest object";
    Ref<IUnknown> outer;
    Ref<IUnknown> refused;
    // The outer object only has to be non-null here; asking for aggregation is itself the reason
    // for refusal.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(first.p), IID_ICustomMarsh, refused.out()),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(g_pCustomMarsh.peek(), second.p) << "a failed creation leaves the slot";

    int32_t r = 0;
    // Arithmetic wraps at 32 bits instead of failing: 2147483647 + 1 gives -2147483648, and the
    // subtraction below goes back the other way.
    EXPECT_EQ(second->Add(INT32_MAX, 1, &r), S_OK);
    EXPECT_EQ(r, INT32_MIN);
    EXPECT_EQ(second->Subtract(INT32_MIN, 1, &r), S_OK);
    EXPECT_EQ(r, INT32_MAX);
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"HeLlO wOrLd", "HELLO WORLD"}, {"abc", "ABC"}, {"09 {}`~\x7F\xE1", "09 {}`~\x7F\xE1"}, {"", ""}, {"zZaA", "ZZAA"},
    };
    // Only a to z change. The row with a backquote and a brace covers the characters just outside
    // that range, 0x60 and 0x7B, and 0xE1 shows that bytes above ASCII stay as they are. The
    // conversion happens in place, up to the terminator.
    for (const Row& row : rows) {
        std::string t = row.in;
        EXPECT_EQ(second->ToUpper(0, t.data()), S_OK);
        EXPECT_EQ(t, row.out) << row.in;
    }
    Ref<ISupportErrorInfo> info;
    ASSERT_EQ(second->QueryInterface(IID_ISupportErrorInfo, info.out()), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_ICustomMarsh), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IMarshal), S_FALSE);

    // A packet no listener stands behind is never written.
    Ref<IMarshal> marshal;
    ASSERT_EQ(second->QueryInterface(IID_IMarshal, marshal.out()), S_OK);
    Ref<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream.p), S_OK);
    // With the flag down MarshalInterface must fail before it does anything: the stream's end
    // stays at 0 and the lock count is unchanged, so a refused marshal leaves no reference that
    // nobody would give back.
    g_marshalPacket.ready = 0;
    LONG locks = _Module.GetLockCount();
    EXPECT_EQ(marshal->MarshalInterface(stream.p, IID_ICustomMarsh, nullptr, 0, nullptr, 0), E_UNEXPECTED);
    ULARGE_INTEGER end{};
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_END, &end);
    EXPECT_EQ(end.QuadPart, 0u);
    EXPECT_EQ(_Module.GetLockCount(), locks);
    marshal.reset();
    g_pCustomMarsh.replace(nullptr);
}

// The idle monitor of a module of its own: WM_QUIT once the count has come down to 0 and stayed there.
TEST(IdleMonitor, QuitFollowsTheLastUnlock) {
    CServerModule module;
    // Names this thread as the one to receive WM_QUIT, and is set before the monitor starts.
    module.mainThreadId = GetCurrentThreadId();
    ASSERT_TRUE(module.StartShutdownMonitor());
    // Two locks, so the first Unlock leaves the count at 1 and only the second brings it to 0.
    module.Lock();
    module.Lock();
    module.Unlock();
    EXPECT_EQ(module.Unlock(), 0);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    DWORD self = GetCurrentThreadId();
    std::thread watchdog([&] {
        std::unique_lock g(m);
        // Posts wParam 1 where the monitor posts 0, so the check after the loop can tell which of
        // the two ended it.
        if (!cv.wait_for(g, 30s, [&] { return done; })) PostThreadMessageA(self, WM_QUIT, 1, 0);
    });
    MSG msg{};
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {}
    {
        std::lock_guard g(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_EQ(msg.message, UINT(WM_QUIT));
    EXPECT_EQ(msg.wParam, WPARAM(0)) << "the monitor's quit, not the watchdog's";
    module.StopShutdownMonitor();  // joins the monitor, then closes the event
    EXPECT_EQ(module.shutdownEvent.load(), nullptr);
}

// A candidate starts after each "-" or "/", and everything from there to the end must equal the
// switch name, ignoring case. In "Morvane -x -RegServer" the first candidate, "x -RegServer",
// fails and the second, "RegServer", matches. With "-RegServer -x" neither "RegServer -x" nor "x"
// does, so the server just serves.
TEST(ServerSwitches, TheWholeRestOfTheLineIsCompared) {
    struct Row {
        const char* line;
        SwitchKind kind;
    } rows[] = {
        {"/opt/x/Morvane -RegServer", SwitchKind::Register},
        {"/opt/x/Morvane /regserver", SwitchKind::Register},
        {"/opt/x/Morvane -UnregServer", SwitchKind::Unregister},
        {"/opt/x/Morvane /UNREGSERVER", SwitchKind::Unregister},
        {"/opt/x/Morvane -RegServer now", SwitchKind::Serve},
        {"/opt/x/Morvane -Embedding", SwitchKind::Serve},
        {"/opt/x/Morvane", SwitchKind::Serve},
        {"", SwitchKind::Serve},
        {"/opt/my-dir/Morvane", SwitchKind::Serve},
        {"Morvane -x -RegServer", SwitchKind::Register},
        {"Morvane -RegServer -x", SwitchKind::Serve},
        {"Morvane --RegServer", SwitchKind::Register},  // the second "-" starts a match
    };
    for (const Row& r : rows) EXPECT_EQ(ScanSwitches(r.line), r.kind) << '"' << r.line << '"';
    EXPECT_EQ(FindSwitchStart("", "-/"), std::nullopt);
    // The result is the index just past the delimiter: the slash is at 2, so 3. Searching again
    // from 3 sees only "c" and finds nothing.
    EXPECT_EQ(FindSwitchStart("ab/c", "-/"), 3u);
    EXPECT_EQ(FindSwitchStart("ab/c", "-/", 3), std::nullopt);
}

}  // namespace
