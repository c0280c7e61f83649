#include "socket_server.h"

#include <pthread.h>

#include "net/winsock.h"
#include "process_watch.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace custommarshal {

struct Endpoint::State {
    const uint64_t id = nextId();
    std::mutex lock;
    SOCKET listener = INVALID_SOCKET;
    bool closed = false;
    bool ended = false;
    std::condition_variable endedChanged;
    // Set-up outcome, published to the starter under the lock (the packet's fields are written before it).
    bool setUpDone = false;
    HRESULT setUpResult = E_FAIL;
    std::condition_variable setUpChanged;

    void finishSetUp(HRESULT hr) {
        std::lock_guard g(lock);
        setUpDone = true;
        setUpResult = hr;
        setUpChanged.notify_all();
    }

    // From a request thread: ends the pending accept; the listener thread closes the socket.
    void requestClose() {
        std::lock_guard g(lock);
        if (!closed) shutdown(listener, SD_BOTH);
    }
    void closeFromListener() {
        std::lock_guard g(lock);
        if (!closed && listener != INVALID_SOCKET) closesocket(listener);
        closed = true;
    }
    void markEnded() {
        std::lock_guard g(lock);
        ended = true;
        endedChanged.notify_all();
    }

    static uint64_t nextId() {
        static std::atomic<uint64_t> last{0};
        return ++last;
    }
};

struct EndpointAccess {
    static void set(Endpoint& e, std::shared_ptr<Endpoint::State> s, uint32_t socket, int32_t port) {
        e.id_ = s->id;
        e.state_ = std::move(s);
        e.socket_ = socket;
        e.port_ = port;
    }
};

bool Endpoint::waitEnded(std::chrono::milliseconds limit) const {
    if (!state_) return true;
    std::unique_lock g(state_->lock);
    return state_->endedChanged.wait_for(g, limit, [&] { return state_->ended; });
}

namespace {

HRESULT socketFailure() {
    int e = WSAGetLastError();
    return e ? HRESULT_FROM_WIN32(uint32_t(e)) : E_FAIL;
}

bool receiveAll(SOCKET s, uint8_t* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        int n = recv(s, reinterpret_cast<char*>(buf + got), int(size - got), 0);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

bool sendAll(SOCKET s, const uint8_t* buf, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        int n = send(s, reinterpret_cast<const char*>(buf + sent), int(size - sent), 0);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

// The name a peer on this machine resolves to the loopback address the listener is bound to: the
// machine's own name when it does, else "localhost", else the address itself.
void loopbackHostName(char (&out)[kHostNameSize]) {
    auto resolvesToLoopback = [](const char* name) {
        hostent* h = gethostbyname(name);
        if (!h || h->h_length != 4 || !h->h_addr_list || !h->h_addr_list[0]) return false;
        uint32_t first;
        std::memcpy(&first, h->h_addr_list[0], 4);
        return first == htonl(INADDR_LOOPBACK);
    };
    char own[kHostNameSize] = {};
    if (trellis::winsock::gethostname(own, sizeof own) == 0 && own[0] && resolvesToLoopback(own)) {
        std::memcpy(out, own, sizeof out);
        return;
    }
    std::memset(out, 0, sizeof out);
    std::strcpy(out, resolvesToLoopback("localhost") ? "localhost" : "127.0.0.1");
}

// What a request thread is handed: its connection by value, and the endpoint that accepted it.
struct Request {
    SOCKET connection;
    std::shared_ptr<Endpoint::State> endpoint;
    ServedOperations ops;
    uint32_t listenSocket;
};

// Requests are answered only on complete messages; a connection carries one request.
void* SocketRequestThread(void* argument) {
    Request* request = static_cast<Request*>(argument);
    MessageBytes bytes;
    if (receiveAll(request->connection, bytes.data(), bytes.size())) {
        auto message = decodeMessage(bytes.data(), bytes.size());
        if (message.ok()) {
            auto close = [](void* state) { static_cast<Endpoint::State*>(state)->requestClose(); };
            if (ServeRequest(*message, request->ops, request->listenSocket, close, request->endpoint.get())) {
                bytes = encodeMessage(*message);
                sendAll(request->connection, bytes.data(), bytes.size());
            }
        }
    }
    closesocket(request->connection);
    delete request;
    WSACleanup();  // the start the listener made for this thread
    return nullptr;
}

// A request thread per connection is the design; what it costs is kept small: detached (nothing joins
// it) and with a stack of the size it needs rather than the default 8 MiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kRequestStack = 1u << 20;  // instrumented frames are larger
#else
constexpr size_t kRequestStack = 128u << 10;
#endif

bool startRequestThread(Request* request) {
    static pthread_attr_t* attributes = [] {
        auto* a = new pthread_attr_t;
        pthread_attr_init(a);
        pthread_attr_setdetachstate(a, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(a, kRequestStack);
        return a;
    }();
    pthread_t thread;
    return pthread_create(&thread, attributes, SocketRequestThread, request) == 0;
}

void SocketListenerThread(std::shared_ptr<Endpoint::State> endpoint, MarshalPacket* packet, ServedOperations ops,
                          ListenerOptions options, ProcessWatch client) {
    auto fail = [&](HRESULT hr) {
        endpoint->closeFromListener();
        endpoint->finishSetUp(FAILED(hr) ? hr : E_FAIL);
        endpoint->markEnded();
    };
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0) return fail(HRESULT_FROM_WIN32(WSAVERNOTSUPPORTED));
    if (LOBYTE(wsa.wVersion) != 1 || HIBYTE(wsa.wVersion) != 1) {
        WSACleanup();
        return fail(HRESULT_FROM_WIN32(WSAVERNOTSUPPORTED));
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        HRESULT hr = socketFailure();
        WSACleanup();
        return fail(hr);
    }
    endpoint->listener = s;  // not yet shared with any other thread
    int32_t port = 0;
    for (int32_t p = options.firstPort; p <= options.lastPort; ++p) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(u_short(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            port = p;
            break;
        }
    }
    if (port == 0) {
        fail(HRESULT_FROM_WIN32(WSAEADDRINUSE));
        WSACleanup();
        return;
    }
    packet->port = port;
    packet->listenSocket = uint32_t(s);
    packet->serverThread = kCurrentThreadPseudoHandle;
    loopbackHostName(packet->hostName);
    if (listen(s, SOMAXCONN_WINSOCK) != 0) {
        HRESULT hr = socketFailure();
        fail(hr);
        WSACleanup();
        return;
    }
    packet->ready = 1;
    endpoint->finishSetUp(S_OK);  // from here the packet is the starter's again

    // The end of the client the endpoint was made for counts as its close request: the listener ends on
    // the same path, once.
    while (!client.endedAlready()) {
        if (client.watching() && client.waitForConnection(s) == ProcessWatch::Wake::ProcessEnded) break;
        SOCKET c = accept(s, nullptr, nullptr);
        if (c == INVALID_SOCKET) {
            // A peer that gave up before its connection was taken ends nothing but that connection.
            int e = WSAGetLastError();
            if (e == WSAECONNABORTED || e == WSAECONNRESET) continue;
            break;
        }
        WSADATA forThread;
        WSAStartup(MAKEWORD(1, 1), &forThread);
        Request* request = new (std::nothrow) Request{c, endpoint, ops, uint32_t(s)};
        if (!request || !startRequestThread(request)) {
            delete request;
            closesocket(c);
            WSACleanup();
        }
    }
    endpoint->closeFromListener();
    WSACleanup();
    if (ops.listenerEnded) ops.listenerEnded(endpoint->id);
    endpoint->markEnded();
}

}  // namespace

bool ServeRequest(SocketMessage& m, const ServedOperations& ops, uint32_t listenSocket, void (*closeListener)(void*),
                  void* context) {
    switch (m.command) {
    case CommandClose: {
        NumberPair n = readNumbers(m.text());
        if (uint32_t(n.first) == listenSocket && closeListener) closeListener(context);
        return false;
    }
    case CommandAdd:
    case CommandSubtract: {
        NumberPair n = readNumbers(m.text());
        int32_t r = 0;
        auto op = m.command == CommandAdd ? ops.add : ops.subtract;
        if (op) op(n.first, n.second, &r);
        (void)m.setText(formatResult(r));
        return true;
    }
    case CommandToUpper:
        // A text without its NUL is cut to the room the message has for one.
        m.data[kDataSize - 1] = '\0';
        if (ops.toUpper) ops.toUpper(0, m.data);
        return true;
    default:
        return true;
    }
}

HRESULT StartSocketListener(MarshalPacket& packet, const ServedOperations& ops, const ListenerOptions& options,
                            Endpoint* endpoint) {
    packet.ready = 0;
    auto state = std::make_shared<Endpoint::State>();
    // Opened here, while the client is waiting for this marshal and so still alive (or just gone).
    ProcessWatch client(options.clientProcess);
    try {
        std::thread(SocketListenerThread, state, &packet, ops, options, std::move(client)).detach();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr;
    {
        std::unique_lock g(state->lock);
        state->setUpChanged.wait(g, [&] { return state->setUpDone; });
        hr = state->setUpResult;
    }
    if (endpoint) EndpointAccess::set(*endpoint, state, SUCCEEDED(hr) ? packet.listenSocket : 0, SUCCEEDED(hr) ? packet.port : 0);
    return hr;
}

}  // namespace custommarshal
