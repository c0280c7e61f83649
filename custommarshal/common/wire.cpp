/*
 * Turns the marshal packet and the socket message into fixed-size byte arrays and back, and builds
 * and parses the comma-separated number texts that messages carry. Encoders copy fields as given;
 * decoders test the exact size first and then read the fields in the order the encoder wrote them,
 * so both sequences must change together. The functions share no state.
 */
#include "wire.h"

#include "base/bytes.h"

#include <cstring>

namespace custommarshal {

std::string_view MarshalPacket::host() const {
    return std::string_view(hostName, strnlen(hostName, kHostNameSize));
}

PacketBytes encodePacket(const MarshalPacket& p) {
    trellis::ByteWriter w;
    w.bytes(p.hostName, kHostNameSize)
        .i32(p.port)
        .i32(p.ready)
        .u32(p.runFlagAddress)
        .u32(p.listenSocket)
        .u32(p.serverThread);
    // 256 name bytes and five 4-byte fields make up the 276 bytes copied here; with a field
    // dropped above, the copy would read past what the writer holds.
    PacketBytes out{};
    std::memcpy(out.data(), w.data(), out.size());
    return out;
}

trellis::Result<MarshalPacket> decodePacket(const void* data, size_t size) {
    if (size != kMarshalPacketSize) return trellis::Error{RPC_E_INVALID_DATA};
    trellis::ByteReader r(data, size, RPC_E_INVALID_DATA);
    MarshalPacket p;
    TRELLIS_TRY_ASSIGN(auto host, r.bytes(kHostNameSize));
    std::memcpy(p.hostName, host.data(), kHostNameSize);
    TRELLIS_TRY_ASSIGN(p.port, r.i32());
    TRELLIS_TRY_ASSIGN(p.ready, r.i32());
    TRELLIS_TRY_ASSIGN(p.runFlagAddress, r.u32());
    TRELLIS_TRY_ASSIGN(p.listenSocket, r.u32());
    TRELLIS_TRY_ASSIGN(p.serverThread, r.u32());
    size_t hostLength = strnlen(p.hostName, kHostNameSize);
    // strnlen gives 256 when it meets no NUL, so this refuses an unterminated name as well as an
    // empty one.
    if (hostLength == 0 || hostLength == kHostNameSize) return trellis::Error{RPC_E_INVALID_DATA};
    if (p.port < kFirstPort || p.port > kLastPort) return trellis::Error{RPC_E_INVALID_DATA};
    return p;
}

std::string_view SocketMessage::text() const { return std::string_view(data, strnlen(data, kDataSize)); }

HRESULT SocketMessage::setText(std::string_view t) {
    if (t.size() > kMaxText) return E_INVALIDARG;
    std::memcpy(data, t.data(), t.size());
    data[t.size()] = '\0';
    return S_OK;
}

MessageBytes encodeMessage(const SocketMessage& m) {
    MessageBytes out{};
    uint32_t c = uint32_t(m.command);
    // Low byte first whatever the host's byte order: command 2 becomes 02 00 00 00.
    for (size_t i = 0; i < 4; ++i) out[i] = uint8_t(c >> (8 * i));
    std::memcpy(out.data() + 4, m.data, kDataSize);
    return out;
}

trellis::Result<SocketMessage> decodeMessage(const void* data, size_t size) {
    if (size != kMessageSize) return trellis::Error{RPC_E_INVALID_DATA};
    trellis::ByteReader r(data, size, RPC_E_INVALID_DATA);
    SocketMessage m;
    TRELLIS_TRY_ASSIGN(m.command, r.i32());
    TRELLIS_TRY_ASSIGN(auto body, r.bytes(kDataSize));
    std::memcpy(m.data, body.data(), kDataSize);
    return m;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int32_t readPiece(std::string_view piece) {
    size_t i = 0;
    while (i < piece.size() && isBlank(piece[i])) ++i;
    bool negative = false;
    // One sign at most is consumed: "+-5" stops at the '-' and reads as 0.
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
    uint32_t value = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) value = value * 10u + uint32_t(piece[i] - '0');
    // Negating in unsigned arithmetic keeps the lowest value exact: "-2147483648" has the
    // magnitude 0x80000000, which negates to itself.
    if (negative) value = 0u - value;
    return int32_t(value);
}

}  // namespace

NumberPair readNumbers(std::string_view text) {
    int32_t numbers[2] = {0, 0};
    int found = 0;
    size_t start = 0;
    while (found < 2 && start <= text.size()) {
        size_t comma = text.find(',', start);
        size_t end = comma == std::string_view::npos ? text.size() : comma;
        // An empty piece takes no slot: ",7,,9" gives 7 and 9, and "12," gives 12 and 0.
        if (end > start) numbers[found++] = readPiece(text.substr(start, end - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {numbers[0], numbers[1]};
}

std::string formatPair(int32_t x, int32_t y) { return std::to_string(x) + "," + std::to_string(y); }
std::string formatResult(int32_t r) { return std::to_string(r) + ","; }
std::string formatClose(uint32_t socket, uint32_t thread) {
    // Values above the signed range survive readNumbers: 4294967294 comes back as -2, the same 32
    // bits.
    return std::to_string(socket) + "," + std::to_string(thread);
}

}  // namespace custommarshal
