/*
 * Carries one command to a listener over a fresh TCP connection and, except for a close, brings
 * back the reply. The request is checked before Windows Sockets is started, then lookup, connect,
 * send and receive follow in order, and a failure returns at once with its stage. Local guard
 * objects undo the socket and the start on each return path. The looked-up address is what
 * outlives an exchange, kept in the EndpointAddress.
 */
#include "exchange.h"

#include "net/winsock.h"

#include <cstring>

namespace custommarshal {
namespace {

HRESULT socketFailure(int fallback) {
    // A last error of 0 would turn into S_OK, so the fallback keeps the result a failure.
    int e = WSAGetLastError();
    return HRESULT_FROM_WIN32(uint32_t(e ? e : fallback));
}

// Windows Sockets held for one exchange.
struct Started {
    bool ok = false;
    Started() {
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0) return;
        // The start itself succeeded here, so it is balanced at once; ok stays false and the
        // destructor does not clean up again.
        if (LOBYTE(wsa.wVersion) != 1 || HIBYTE(wsa.wVersion) != 1) {
            WSACleanup();
            return;
        }
        ok = true;
    }
    ~Started() {
        if (ok) WSACleanup();
    }
};

struct Connection {
    SOCKET s = INVALID_SOCKET;
    ~Connection() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

}  // namespace

bool EndpointAddress::address(uint32_t& out) {
    uint64_t known = address_.load(std::memory_order_acquire);
    // Bit 32 tells a known address from the initial 0, even if the address is itself 0. Threads
    // that race on the first lookup each store a complete value.
    if (known >> 32) {
        out = uint32_t(known);
        return true;
    }
    // The extra byte keeps the name terminated when the packet's field is full.
    char host[kHostNameSize + 1] = {};
    std::memcpy(host, packet_.hostName, kHostNameSize);
    hostent* h = gethostbyname(host);
    if (!h || h->h_length != 4 || !h->h_addr_list || !h->h_addr_list[0]) return false;
    std::memcpy(&out, h->h_addr_list[0], 4);
    address_.store(uint64_t(1) << 32 | out, std::memory_order_release);
    return true;
}

ExchangeResult SendToServer(const MarshalPacket& endpoint, int32_t command, char* text, size_t capacity) {
    EndpointAddress once(endpoint);
    return SendToServer(once, command, text, capacity);
}

ExchangeResult SendToServer(EndpointAddress& endpoint, int32_t command, char* text, size_t capacity) {
    if (!text || capacity == 0) return {E_POINTER, ExchangeStage::Request};
    size_t length = strnlen(text, capacity);
    // No NUL was found within the buffer.
    if (length == capacity) return {E_INVALIDARG, ExchangeStage::Request};
    SocketMessage request;
    request.command = command;
    if (FAILED(request.setText(std::string_view(text, length)))) return {E_INVALIDARG, ExchangeStage::Request};

    Started wsa;
    if (!wsa.ok) return {HRESULT_FROM_WIN32(WSAVERNOTSUPPORTED), ExchangeStage::Startup};
    uint32_t address = 0;
    if (!endpoint.address(address)) return {socketFailure(WSAHOST_NOT_FOUND), ExchangeStage::Lookup};
    // Declared after wsa, so it is destroyed first and the socket closes before WSACleanup runs.
    Connection c;
    c.s = socket(AF_INET, SOCK_STREAM, 0);
    if (c.s == INVALID_SOCKET) return {socketFailure(WSAENOBUFS), ExchangeStage::Socket};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(u_short(uint32_t(endpoint.packet().port) & 0xFFFF));
    a.sin_addr.s_addr = address;
    if (connect(c.s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return {socketFailure(WSAECONNREFUSED), ExchangeStage::Connect};

    MessageBytes out = encodeMessage(request);
    // send may take part of the data, so the loop continues from what was accepted.
    for (size_t sent = 0; sent < out.size();) {
        int n = send(c.s, reinterpret_cast<const char*>(out.data() + sent), int(out.size() - sent), 0);
        if (n <= 0) return {socketFailure(WSAECONNRESET), ExchangeStage::Send};
        sent += size_t(n);
    }
    // The listener sends no answer to a close, so waiting for one would end in a receive failure.
    if (command == CommandClose) return {};

    MessageBytes in{};
    for (size_t got = 0; got < in.size();) {
        int n = recv(c.s, reinterpret_cast<char*>(in.data() + got), int(in.size() - got), 0);
        if (n < 0) return {socketFailure(WSAECONNRESET), ExchangeStage::Receive};
        // An orderly end by the peer sets no error code, so a fixed one is reported.
        if (n == 0) return {HRESULT_FROM_WIN32(WSAECONNRESET), ExchangeStage::Receive};
        got += size_t(n);
    }
    auto reply = decodeMessage(in.data(), in.size());
    if (!reply.ok() || reply->command != command) return {RPC_E_INVALID_DATA, ExchangeStage::Reply};
    std::string_view answer = reply->text();
    // With capacity 4, a reply of "abcdef" is cut to "abc" and the NUL goes to text[3].
    size_t copied = std::min(answer.size(), capacity - 1);
    std::memcpy(text, answer.data(), copied);
    text[copied] = '\0';
    return {};
}

}  // namespace custommarshal
