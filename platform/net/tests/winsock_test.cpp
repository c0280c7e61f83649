#include "net/winsock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace {

class Started : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA d;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
    }
    void TearDown() override { WSACleanup(); }

    // A listener on 127.0.0.1 at a port the system picks.
    SOCKET listenLoopback(u_short& port) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        // EXPECT rather than ASSERT here, because a fatal assertion returns void and this function
        // returns a socket.
        EXPECT_NE(s, INVALID_SOCKET);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero, which asks the system for a free port; getsockname then
        // overwrites the same struct with the real one.
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(s, SOMAXCONN_WINSOCK), 0);
        int len = sizeof a;
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        return s;
    }

    SOCKET connectTo(u_short port) {
        SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            // A successful close must leave the thread's error alone: ErrorsCarryTheSystemsCodes
            // reads connect's error after this helper has returned.
            closesocket(c);
            return INVALID_SOCKET;
        }
        return c;
    }
};

TEST(WinsockStartup, GrantsTheRequestedVersionUpToTwoTwo) {
    // MAKEWORD takes the major version first, as the low byte. So (3, 0) is capped to 2.2, while
    // (0, 9) has major 0 and is refused.
    struct Row { WORD requested; int result; WORD granted; } rows[] = {
        {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
        {MAKEWORD(1, 0), 0, MAKEWORD(1, 0)},
        {MAKEWORD(2, 0), 0, MAKEWORD(2, 0)},
        {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},
        {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)},
        {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, MAKEWORD(2, 2)},
    };
    for (const Row& r : rows) {
        WSADATA d;
        EXPECT_EQ(WSAStartup(r.requested, &d), r.result) << std::hex << r.requested;
        EXPECT_EQ(d.wVersion, r.granted) << std::hex << r.requested;
        EXPECT_EQ(d.wHighVersion, MAKEWORD(2, 2));
        // A refused startup is not counted, so a cleanup for it would fail or take away someone
        // else's startup.
        if (r.result == 0) {
            EXPECT_EQ(WSACleanup(), 0);
        }
    }
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), nullptr), WSAEFAULT);
}

TEST(WinsockStartup, CallsFailUntilStartedAndAfterTheLastCleanup) {
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    WSADATA d;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
    // The second startup raises the count to 2, so the first cleanup leaves 1 and sockets still
    // work.
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
    EXPECT_EQ(WSACleanup(), 0);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET) << "one startup is still active";
    closesocket(s);
    EXPECT_EQ(WSACleanup(), 0);
    char name[64];
    // Qualified because sizeof is a size_t, and the gethostname of the POSIX headers would win an
    // unqualified call.
    EXPECT_EQ(trellis::winsock::gethostname(name, sizeof name), SOCKET_ERROR);
    EXPECT_EQ(gethostbyname("localhost"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(WinsockHelpers, ByteOrderAndAddressText) {
    EXPECT_EQ(htons(0x1234), 0x3412);
    EXPECT_EQ(ntohs(htons(4000)), 4000);
    EXPECT_EQ(htonl(0x7F000001u), 0x0100007Fu);
    struct Row { const char* text; unsigned long address; } rows[] = {
        {"127.0.0.1", 0x0100007Fu},
        {"10.1.2.3", 0x0302010Au},
        {"255.255.255.254", 0xFEFFFFFFu},
        {"not an address", INADDR_NONE},
        {"", INADDR_NONE},
        {"1.2.3.4.5", INADDR_NONE},
        {"256.0.0.1", INADDR_NONE},
    };
    for (const Row& r : rows) EXPECT_EQ(inet_addr(r.text), r.address) << r.text;
    EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
    in_addr a{};
    a.s_addr = 0x0100007Fu;
    EXPECT_STREQ(inet_ntoa(a), "127.0.0.1");
}

TEST_F(Started, ExchangesBytesOverLoopback) {
    u_short port = 0;
    SOCKET l = listenLoopback(port);
    ASSERT_NE(port, 0);
    // accept blocks, so the server side needs a thread of its own; its findings come back as one
    // string through the future.
    auto served = std::async(std::launch::async, [&] {
        sockaddr_in peer{};
        int len = sizeof peer;
        SOCKET c = accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
        if (c == INVALID_SOCKET) return std::string("accept failed");
        char buf[16] = {};
        int n = recv(c, buf, 5, 0);
        std::string got(buf, n > 0 ? size_t(n) : 0);
        send(c, "pong", 4, 0);
        closesocket(c);
        return got + (peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? "@loopback" : "@elsewhere");
    });
    SOCKET c = connectTo(port);
    ASSERT_NE(c, INVALID_SOCKET);
    ASSERT_EQ(send(c, "ping!", 5, 0), 5);
    char reply[8] = {};
    // A stream may deliver the reply in pieces, so this reads until four bytes are in. The zeroed
    // eight-byte buffer keeps the text terminated.
    int got = 0, n;
    while (got < 4 && (n = recv(c, reply + got, 4 - got, 0)) > 0) got += n;
    EXPECT_STREQ(reply, "pong");
    EXPECT_EQ(recv(c, reply, sizeof reply, 0), 0) << "peer closed";
    closesocket(c);
    EXPECT_EQ(served.get(), "ping!@loopback");
    closesocket(l);
}

TEST_F(Started, ErrorsCarryTheSystemsCodes) {
    u_short port = 0;
    SOCKET l = listenLoopback(port);
    SOCKET again = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener still holds this port, so a second bind to it must fail.
    EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    // Four bytes are fewer than the 16 of a sockaddr_in, so the length check answers before the
    // system sees the call.
    EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&a), 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    closesocket(again);
    closesocket(l);
    // The listener is closed by now, so nothing accepts on the port that it had.
    EXPECT_EQ(connectTo(port), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    // INVALID_SOCKET is above INT_MAX and is turned away before any descriptor is closed.
    EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Started, SendToAClosedPeerFailsWithoutASignal) {
    u_short port = 0;
    SOCKET l = listenLoopback(port);
    // The backlog lets connect finish before accept is called, so one thread can do both.
    SOCKET c = connectTo(port);
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    closesocket(s);
    char block[4096] = {};
    int rc = 0;
    // The first sends can succeed, since they only fill local buffers before the peer's reset
    // arrives. The bound of 1000 blocks, about 4 MB, ends the loop if no error comes. An
    // unsuppressed SIGPIPE would by default end the process here.
    for (int i = 0; i < 1000 && rc != SOCKET_ERROR; ++i) rc = send(c, block, sizeof block, 0);
    EXPECT_EQ(rc, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    closesocket(c);
    closesocket(l);
}

TEST_F(Started, ShutdownEndsAnAcceptBlockedInAnotherThread) {
    u_short port = 0;
    SOCKET l = listenLoopback(port);
    std::promise<void> entering;
    auto blocked = std::async(std::launch::async, [&] {
        // This only says that the thread is about to call accept. Shutdown may still come first,
        // and the expected result is the same either way.
        entering.set_value();
        return accept(l, nullptr, nullptr);
    });
    entering.get_future().wait();
    EXPECT_EQ(shutdown(l, SD_BOTH), 0);
    EXPECT_EQ(blocked.get(), INVALID_SOCKET);
    EXPECT_EQ(closesocket(l), 0);
}

TEST_F(Started, HostLookupIsPerThread) {
    char name[256];
    ASSERT_EQ(trellis::winsock::gethostname(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    char tiny[1];
    // A length of 1 passes the argument check but has room for the terminator alone, so any
    // non-empty host name must fail.
    EXPECT_EQ(trellis::winsock::gethostname(tiny, sizeof tiny), std::strlen(name) == 0 ? 0 : SOCKET_ERROR);

    hostent* mine = gethostbyname("127.0.0.1");
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(mine->h_length, 4);
    ASSERT_EQ(mine->h_addrtype, AF_INET);
    uint32_t first;
    // h_addr is a char pointer to network-order bytes, so they are copied out rather than read
    // through a cast.
    std::memcpy(&first, mine->h_addr, 4);
    EXPECT_EQ(first, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(mine->h_addr_list[1], nullptr);

    // Lookups on another thread never touch this thread's result.
    std::thread([] {
        for (int i = 0; i < 50; ++i) {
            // A different address from the first lookup, so that a shared record would show up in
            // the comparison after the join.
            hostent* h = gethostbyname("127.0.0.2");
            ASSERT_NE(h, nullptr);
        }
    }).join();
    std::memcpy(&first, mine->h_addr, 4);
    EXPECT_EQ(first, htonl(INADDR_LOOPBACK));

    // The .invalid domain is reserved and never exists in the public DNS.
    EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
}

}  // namespace
