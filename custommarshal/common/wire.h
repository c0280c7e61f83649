// The two wire formats of the socket marshaling, shared by Morvane (server) and Morvelink (proxy): the
// 276-byte marshal packet and the 2004-byte socket message, and the texts the messages carry.
// Decoders check every bound and fail with an HRESULT.
#pragma once

#include "base/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace custommarshal {

inline constexpr size_t kMarshalPacketSize = 276;
inline constexpr size_t kHostNameSize = 256;
inline constexpr int32_t kFirstPort = 4000;
inline constexpr int32_t kLastPort = 8000;
// What the listener thread sees as its own handle (the system's pseudo-handle of the current thread).
inline constexpr uint32_t kCurrentThreadPseudoHandle = 0xFFFFFFFE;

struct MarshalPacket {
    char hostName[kHostNameSize] = {};
    int32_t port = 0;
    int32_t ready = 0;
    uint32_t runFlagAddress = 0;  // a process address does not fit and means nothing elsewhere: always 0
    uint32_t listenSocket = 0;
    uint32_t serverThread = 0;

    std::string_view host() const;  // up to the NUL (bounded by the 256 bytes)
};

using PacketBytes = std::array<uint8_t, kMarshalPacketSize>;
PacketBytes encodePacket(const MarshalPacket& p);
// A packet as the proxy accepts it: exactly 276 bytes, host name NUL-terminated within its 256 bytes and
// not empty, port from 4000 to 8000. RPC_E_INVALID_DATA otherwise.
trellis::Result<MarshalPacket> decodePacket(const void* data, size_t size);

inline constexpr size_t kMessageSize = 2004;
inline constexpr size_t kDataSize = 2000;
inline constexpr size_t kMaxText = kDataSize - 1;

enum Command : int32_t { CommandClose = 0, CommandAdd = 1, CommandSubtract = 2, CommandToUpper = 3 };

struct SocketMessage {
    int32_t command = 0;
    char data[kDataSize] = {};

    // The text at the start of data, never read beyond the 2000 bytes (no NUL: all 2000 bytes).
    std::string_view text() const;
    // Writes text and its NUL from the first byte; the bytes after the NUL keep what they had.
    // E_INVALIDARG (nothing written) when it has more than 1999 characters.
    HRESULT setText(std::string_view text);
};

using MessageBytes = std::array<uint8_t, kMessageSize>;
MessageBytes encodeMessage(const SocketMessage& m);
// Any 2004 bytes are a message; another size is RPC_E_INVALID_DATA.
trellis::Result<SocketMessage> decodeMessage(const void* data, size_t size);

// The numbers of a request or reply text: split at commas (empty pieces skipped); each piece: blanks, an
// optional sign, digits up to the first other character (none: 0). Long digit runs wrap modulo 2^32 as
// 32-bit arithmetic does. Missing pieces read as 0.
struct NumberPair {
    int32_t first = 0;
    int32_t second = 0;
};
NumberPair readNumbers(std::string_view text);

std::string formatPair(int32_t x, int32_t y);                 // "%i,%i"
std::string formatResult(int32_t r);                          // "%i,"
std::string formatClose(uint32_t socket, uint32_t thread);    // "%u,%u"

}  // namespace custommarshal
