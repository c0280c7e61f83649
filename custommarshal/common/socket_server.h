// The server side of the socket marshaling (Morvane): one TCP listener per marshal, bound to loopback,
// and one request thread per accepted connection.
#pragma once

#include "wire.h"

#include "base/hresult.h"

#include <chrono>
#include <memory>

namespace custommarshal {

// What the request threads call (the served object's Add, Subtract and ToUpper); their HRESULTs are not
// transmitted.
struct ServedOperations {
    HRESULT (*add)(int32_t x, int32_t y, int32_t* r) = nullptr;
    HRESULT (*subtract)(int32_t x, int32_t y, int32_t* r) = nullptr;
    HRESULT (*toUpper)(int32_t arraySize, char* text) = nullptr;
    // Called once on the listener thread when a listener that was listening has ended (its socket closed),
    // with the listener's id (Endpoint::id; socket numbers are reused once closed).
    void (*listenerEnded)(uint64_t endpointId) = nullptr;
};

struct ListenerOptions {
    int32_t firstPort = kFirstPort;
    int32_t lastPort = kLastPort;
    // The process the endpoint is made for (0: unknown, or this process). When it ends, the listener ends
    // as if its close request had come: a client that dies never sends one.
    uint32_t clientProcess = 0;
};

// One running listener. Its socket is shut down by a close request and closed by the listener thread alone,
// once, so a descriptor number reused after the close is never touched.
class Endpoint {
public:
    struct State;  // opaque: the listener's own
    uint32_t listenSocket() const { return socket_; }
    int32_t port() const { return port_; }
    // Unique among the listeners of the process (0: none).
    uint64_t id() const { return id_; }
    // True once the listener thread has ended (its socket closed); false when the wait timed out.
    bool waitEnded(std::chrono::milliseconds limit) const;

private:
    friend struct EndpointAccess;
    std::shared_ptr<State> state_;
    uint32_t socket_ = 0;
    int32_t port_ = 0;
    uint64_t id_ = 0;
};

// Starts a listener that fills packet (all fields but runFlagAddress) and waits until it listens or has
// failed: S_OK with the packet ready, or the failure (HRESULT_FROM_WIN32 of the socket error; every port
// taken: HRESULT_FROM_WIN32(WSAEADDRINUSE)). *endpoint, when given, names the listener.
HRESULT StartSocketListener(MarshalPacket& packet, const ServedOperations& ops, const ListenerOptions& options = {},
                            Endpoint* endpoint = nullptr);

// The request thread's work on one received message (in place): the reply to send, or false for none (a
// close request). closeListener is called for a close request naming the endpoint's own socket.
bool ServeRequest(SocketMessage& message, const ServedOperations& ops, uint32_t listenSocket,
                  void (*closeListener)(void*), void* context);

}  // namespace custommarshal
