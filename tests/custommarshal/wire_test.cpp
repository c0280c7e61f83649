// The two wire formats byte for byte, and the texts the server parses.
#include "wire.h"
#include "socket_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace custommarshal;

namespace {

// Pins the 276-byte marshal packet and the 2004-byte message to exact bytes, then checks how
// request texts are read and answered. The golden tests encode a known value, compare it with
// bytes written by hand and decode it again; the refusal test spoils a valid packet one way at a
// time. The ServeRequest tests need no socket: the call rewrites the message in place, and its
// result says whether a reply is to be sent.
MarshalPacket samplePacket() {
    MarshalPacket p;
    std::strcpy(p.hostName, "localhost");
    p.port = 4000;
    p.ready = 1;
    p.listenSocket = 7;
    p.serverThread = kCurrentThreadPseudoHandle;
    return p;
}

TEST(MarshalPacket, GoldenBytes) {
    PacketBytes b = encodePacket(samplePacket());
    ASSERT_EQ(b.size(), 276u);
    // Starts zeroed, so the unused bytes after the host name are required to be zero as well.
    PacketBytes expected{};
    std::memcpy(expected.data(), "localhost", 9);
    // Five little-endian 32-bit fields follow the 256-byte host name: port 4000 (0x0FA0, so A0
    // 0F), ready 1, a zero, socket 7 and thread 0xFFFFFFFE.
    const uint8_t tail[20] = {0xA0, 0x0F, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    std::memcpy(expected.data() + 256, tail, sizeof tail);
    EXPECT_EQ(b, expected);

    auto back = decodePacket(b.data(), b.size());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->host(), "localhost");
    EXPECT_EQ(back->port, 4000);
    EXPECT_EQ(back->ready, 1);
    EXPECT_EQ(back->listenSocket, 7u);
    EXPECT_EQ(back->serverThread, 0xFFFFFFFEu);
}

TEST(MarshalPacket, DecodeRefusesWhatNoListenerWrites) {
    // The size is separate from the bytes, so "short" offers 275 bytes of an intact packet. Byte
    // 256 is the port's low byte: 0x9F turns 0x0FA0 into 3999, and 0x41 with 0x1F gives 8001. Byte
    // 259 is its high byte, so 0x80 there sets the sign.
    struct Row {
        const char* name;
        void (*spoil)(PacketBytes&);
        size_t size;
    } rows[] = {
        {"short", [](PacketBytes&) {}, 275},
        {"empty", [](PacketBytes&) {}, 0},
        {"host without NUL", [](PacketBytes& b) { std::memset(b.data(), 'a', 256); }, 276},
        {"empty host", [](PacketBytes& b) { b[0] = 0; }, 276},
        {"port 3999", [](PacketBytes& b) { b[256] = 0x9F; }, 276},
        {"port 8001", [](PacketBytes& b) { b[256] = 0x41; b[257] = 0x1F; }, 276},
        {"negative port", [](PacketBytes& b) { b[259] = 0x80; }, 276},
    };
    for (const Row& r : rows) {
        PacketBytes b = encodePacket(samplePacket());
        r.spoil(b);
        auto got = decodePacket(b.data(), r.size);
        EXPECT_FALSE(got.ok()) << r.name;
        EXPECT_EQ(got.hr(), RPC_E_INVALID_DATA) << r.name;
    }
    PacketBytes b = encodePacket(samplePacket());
    b[256] = 0x40;
    b[257] = 0x1F;  // 8000, the last port
    EXPECT_TRUE(decodePacket(b.data(), b.size()).ok());
    // Byte 255 is not touched and keeps the NUL that the decoder requires inside the host area.
    std::memset(b.data(), 'h', 255);  // 255 characters and the NUL: the longest name
    EXPECT_TRUE(decodePacket(b.data(), b.size()).ok());
    EXPECT_FALSE(decodePacket(nullptr, 276).ok());
}

TEST(SocketMessage, GoldenBytes) {
    SocketMessage m;
    m.command = CommandAdd;
    ASSERT_EQ(m.setText("1,2"), S_OK);
    MessageBytes b = encodeMessage(m);
    ASSERT_EQ(b.size(), 2004u);
    MessageBytes expected{};
    // The command takes four little-endian bytes and the text starts right after them; the rest of
    // the 2000-byte data area is zero.
    const uint8_t head[8] = {1, 0, 0, 0, '1', ',', '2', 0};
    std::memcpy(expected.data(), head, sizeof head);
    EXPECT_EQ(b, expected);

    // A negative command goes out in two's complement, FE FF FF FF, and must come back with its
    // sign.
    m.command = -2;
    b = encodeMessage(m);
    EXPECT_EQ(b[0], 0xFE);
    EXPECT_EQ(b[3], 0xFF);
    auto back = decodeMessage(b.data(), b.size());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->command, -2);
    EXPECT_EQ(back->text(), "1,2");
    // Only the exact size is accepted: one byte more is refused just like one byte less.
    EXPECT_EQ(decodeMessage(b.data(), 2003).hr(), RPC_E_INVALID_DATA);
    EXPECT_EQ(decodeMessage(b.data(), 2005).hr(), RPC_E_INVALID_DATA);
}

TEST(SocketMessage, TextStaysWithinTheDataArea) {
    SocketMessage m;
    std::memset(m.data, 'x', sizeof m.data);
    EXPECT_EQ(m.text().size(), 2000u) << "no NUL: bounded by the 2000 bytes";
    // 1999 characters and the NUL fill the area exactly, so 2000 characters are the first length
    // refused.
    EXPECT_EQ(m.setText(std::string(1999, 'a')), S_OK);
    EXPECT_EQ(m.text().size(), 1999u);
    EXPECT_EQ(m.setText(std::string(2000, 'b')), E_INVALIDARG);
    EXPECT_EQ(m.text(), std::string(1999, 'a')) << "a refused text writes nothing";
}

TEST(RequestText, NumbersAreReadAsTheServerReadsThem) {
    // Empty fields between commas are skipped, so ",,5,,7" gives 5 and 7. In a field, blanks and a
    // sign may come before the digits and whatever follows them is ignored: "12abc" is 12 and
    // "abc" is 0. A missing number is 0 and a third one is dropped.
    struct Row {
        const char* text;
        int32_t first, second;
    } rows[] = {
        {"1,2", 1, 2},
        {"1,100", 1, 100},
        {"-1,-99", -1, -99},
        {"3,", 3, 0},
        {"-99,", -99, 0},
        {",,5,,7", 5, 7},
        {" 12,\t+3", 12, 3},
        {"12abc,3x", 12, 3},
        {"abc,4", 0, 4},
        {"-,+", 0, 0},
        {"7", 7, 0},
        {"", 0, 0},
        {",,,", 0, 0},
        {"2147483647,-2147483648", 2147483647, INT32_MIN},
        {"4294967297,1", 1, 1},                 // wraps modulo 2^32
        {"99999999999999999999999,2", 0 /* set below */, 2},
        {"4294967294,4294967295", -2, -1},      // the close request's "%u" numbers
        {"1,2,3", 1, 2},
    };
    // The long run: 10^23 - 1 modulo 2^32, computed the same way a 32-bit accumulator would.
    uint32_t longRun = 0;
    // Unsigned arithmetic makes each overflowing step wrap modulo 2^32, which is defined
    // behaviour.
    for (int i = 0; i < 23; ++i) longRun = longRun * 10u + 9u;
    // Index 15 is the row with the long run of nines; a row added above it moves this index.
    rows[15].first = int32_t(longRun);
    for (const Row& r : rows) {
        NumberPair n = readNumbers(r.text);
        EXPECT_EQ(n.first, r.first) << '"' << r.text << '"';
        EXPECT_EQ(n.second, r.second) << '"' << r.text << '"';
    }
}

TEST(RequestText, FormatsAreTheOnesOnTheWire) {
    EXPECT_EQ(formatPair(1, 2), "1,2");
    EXPECT_EQ(formatPair(-5, INT32_MIN), "-5,-2147483648");
    // The result keeps a trailing comma, so readNumbers takes it as the first number of a pair
    // whose second is 0.
    EXPECT_EQ(formatResult(-99), "-99,");
    EXPECT_EQ(formatResult(0), "0,");
    // Both numbers are written unsigned: 0xFFFFFFFE becomes 4294967294, not -2.
    EXPECT_EQ(formatClose(7, 0xFFFFFFFE), "7,4294967294");
}

// The request thread's work on one message, with operations that record what they were given.
struct Recorder {
    static inline int calls = 0;
    static HRESULT add(int32_t x, int32_t y, int32_t* r) {
        ++calls;
        *r = int32_t(uint32_t(x) + uint32_t(y));
        return S_OK;
    }
    static HRESULT subtract(int32_t x, int32_t y, int32_t* r) {
        ++calls;
        *r = int32_t(uint32_t(x) - uint32_t(y));
        return S_OK;
    }
    static HRESULT toUpper(int32_t, char* t) {
        ++calls;
        // Needs a NUL to stop at, which ServeRequest has to provide. Bytes outside a to z, such as
        // \xE4, are left alone.
        for (; *t; ++t)
            if (*t >= 'a' && *t <= 'z') *t = char(*t - 0x20);
        return S_OK;
    }
};
const ServedOperations kRecorder{Recorder::add, Recorder::subtract, Recorder::toUpper};

TEST(ServeRequest, RepliesByCommand) {
    struct Row {
        int32_t command;
        const char* request;
        bool replied;
        const char* reply;
    } rows[] = {
        {CommandAdd, "1,2", true, "3,"},
        {CommandSubtract, "1,100", true, "-99,"},
        {CommandAdd, "2147483647,1", true, "-2147483648,"},
        {CommandSubtract, "-2147483648,1", true, "2147483647,"},
        {CommandAdd, "5", true, "5,"},  // a missing number reads as 0
        {CommandAdd, "", true, "0,"},
        {CommandToUpper, "HeLlO wOrLd", true, "HELLO WORLD"},
        {CommandToUpper, "az AZ 09 \xE4", true, "AZ AZ 09 \xE4"},
        {CommandToUpper, "", true, ""},
        {7, "anything", true, "anything"},
        {-1, "1,2", true, "1,2"},
    };
    for (const Row& r : rows) {
        SocketMessage m;
        m.command = r.command;
        ASSERT_EQ(m.setText(r.request), S_OK);
        // No row is a close request, so the endpoint's socket can be 0 and the close callback
        // null.
        EXPECT_EQ(ServeRequest(m, kRecorder, 0, nullptr, nullptr), r.replied) << r.request;
        EXPECT_EQ(m.command, r.command) << "the reply carries the request's code";
        EXPECT_EQ(m.text(), r.reply) << r.command << " " << r.request;
    }
}

TEST(ServeRequest, BytesAfterTheReplysNulKeepTheRequests) {
    SocketMessage m;
    m.command = CommandAdd;
    std::memcpy(m.data, "100,200\0zz", 10);
    ASSERT_TRUE(ServeRequest(m, kRecorder, 0, nullptr, nullptr));
    // The reply "300," and its NUL cover only the first five bytes; "00", the old NUL and "zz"
    // remain from the request. The literal is split because \0 followed directly by 00 would be
    // read as a single octal escape.
    EXPECT_EQ(std::string(m.data, 10), std::string("300,\0" "00\0zz", 10));
}

TEST(ServeRequest, AnUnknownCommandComesBackByteForByte) {
    SocketMessage m;
    m.command = 7;
    // Without a NUL anywhere, even one terminator written into the message would show in the
    // comparison.
    for (size_t i = 0; i < kDataSize; ++i) m.data[i] = char('A' + i % 26);  // no NUL anywhere
    MessageBytes before = encodeMessage(m);
    ASSERT_TRUE(ServeRequest(m, kRecorder, 0, nullptr, nullptr));
    EXPECT_EQ(encodeMessage(m), before);
}

TEST(ServeRequest, TextWithoutNulIsNeverReadBeyondTheMessage) {
    SocketMessage m;
    m.command = CommandToUpper;
    std::memset(m.data, 'q', kDataSize);
    ASSERT_TRUE(ServeRequest(m, kRecorder, 0, nullptr, nullptr));
    // All 2000 bytes were 'q', yet 1999 come back: the last byte gives way to a NUL before the
    // operation runs, or toUpper would run past the data.
    EXPECT_EQ(m.text(), std::string(1999, 'Q'));
    m.command = CommandAdd;
    std::memset(m.data, '9', kDataSize);
    ASSERT_TRUE(ServeRequest(m, kRecorder, 0, nullptr, nullptr));  // one endless digit run: wraps, no crash
}

TEST(ServeRequest, CloseNamesTheEndpointsOwnSocketOrNothingHappens) {
    struct Row {
        const char* request;
        bool closes;
    } rows[] = {
        {"9,4294967294", true},
        {"9,0", true},  // the second number is not used
        {"9", true},
        {"10,4294967294", false},
        {"", false},
        {"x9,4294967294", false},
    };
    // The endpoint's own socket is 9, so only a first number of 9 closes it. An empty text and
    // "x9" both read as 0 and change nothing.
    for (const Row& r : rows) {
        SocketMessage m;
        m.command = CommandClose;
        ASSERT_EQ(m.setText(r.request), S_OK);
        bool closed = false;
        // A lambda without captures converts to a plain function pointer, so the flag has to reach
        // it through the context argument.
        EXPECT_FALSE(ServeRequest(m, kRecorder, 9, [](void* c) { *static_cast<bool*>(c) = true; }, &closed))
            << "a close request gets no reply";
        EXPECT_EQ(closed, r.closes) << r.request;
    }
}

}  // namespace
