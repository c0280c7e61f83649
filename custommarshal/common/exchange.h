// The proxy side of the socket marshaling (Morvelink): one exchange of one message over a new connection.
#pragma once

#include "wire.h"

#include "base/hresult.h"

#include <atomic>

namespace custommarshal {

// Where an exchange stopped; the proxy shows a box for Socket and Receive, as the system's proxy did.
enum class ExchangeStage { Done, Request, Startup, Lookup, Socket, Connect, Send, Receive, Reply };

struct ExchangeResult {
    HRESULT hr = S_OK;
    ExchangeStage stage = ExchangeStage::Done;
};

// One endpoint as a proxy uses it: its packet, and the listener's address, looked up from the packet's
// host name by the first exchange and kept from then on (a failed lookup is tried again by the next).
// Safe to share between threads.
class EndpointAddress {
public:
    explicit EndpointAddress(const MarshalPacket& packet) : packet_(packet) {}
    const MarshalPacket& packet() const { return packet_; }
    // The first IPv4 address of the host (network order); false when the lookup fails. Needs a started
    // Windows Sockets.
    bool address(uint32_t& out);

private:
    const MarshalPacket packet_;
    std::atomic<uint64_t> address_{0};  // bit 32 set once known; the address in the low 32 bits
};

// Sends command with text (NUL-terminated, at most 1999 characters, else E_INVALIDARG and nothing sent) to
// the endpoint's listener. For every command but CommandClose it waits for the whole reply, checks that it
// answers the same command and copies the reply's text over text, cut to capacity bytes with its NUL.
// On any failure text is left as it was. capacity counts the bytes the caller's buffer holds.
ExchangeResult SendToServer(EndpointAddress& endpoint, int32_t command, char* text, size_t capacity);
// The same with a lookup of its own.
ExchangeResult SendToServer(const MarshalPacket& endpoint, int32_t command, char* text, size_t capacity);

}  // namespace custommarshal
