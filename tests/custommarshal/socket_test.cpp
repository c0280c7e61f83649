// The listener and the proxy's exchange talking over loopback in one process.
#include "exchange.h"
#include "socket_server.h"

#include "net/winsock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Starts listeners in the test process and talks to them through SendToServer, as the proxy does,
// and through raw sockets that send split, short or unknown requests. The plain functions at the
// top are handed over in a ServedOperations table. StartSocketListener fills a MarshalPacket with
// what a caller needs to connect, and the Endpoint tells when that listener has ended, usually
// after a close request naming the packet's socket. RogueServer turns the roles round and feeds
// chosen replies to the exchange. The last test ties a listener to a forked process and counts how
// often its end is reported.
HRESULT add(int32_t x, int32_t y, int32_t* r) {
    *r = int32_t(uint32_t(x) + uint32_t(y));
    return S_OK;
}
// Goes through uint32_t, as add does, because signed overflow is undefined. INT32_MAX + 1 in add
// thus wraps to INT32_MIN, which a test below expects.
HRESULT subtract(int32_t x, int32_t y, int32_t* r) {
    *r = int32_t(uint32_t(x) - uint32_t(y));
    return S_OK;
}
// Works in place and stops only at a NUL, so the text must be terminated. The length never
// changes: 'e' (0x65) becomes 'E' (0x45), and bytes outside a to z stay as they are.
HRESULT toUpper(int32_t, char* t) {
    for (; *t; ++t)
        if (*t >= 'a' && *t <= 'z') *t = char(*t - 0x20);
    return S_OK;
}
// Has no callback for ended listeners; kReportingOps further down adds one.
const ServedOperations kOps{add, subtract, toUpper};

class Sockets : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA d;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
    }
    void TearDown() override {
        // The held sockets are closed before WSACleanup, which ends the use of Winsock that SetUp
        // began.
        for (SOCKET s : held_) closesocket(s);
        WSACleanup();
    }

    // The proxy's Add: the request text, the exchange, the reply's first number.
    static ExchangeResult proxyOp(const MarshalPacket& p, int32_t command, int32_t x, int32_t y, int32_t& r) {
        // The exchange writes the reply over the request in this buffer. After a failure the
        // request is still there, so r becomes x: a failed 1+1 gives 1, not 2.
        char text[kDataSize];
        std::strcpy(text, formatPair(x, y).c_str());
        ExchangeResult e = SendToServer(p, command, text, sizeof text);
        r = readNumbers(text).first;
        return e;
    }

    // The listener is picked by the packet's port, but it closes only if the socket number in the
    // text is its own. A close request gets no reply, and the exchange must still report S_OK.
    static void closeEndpoint(const MarshalPacket& p) {
        char text[64];
        std::strcpy(text, formatClose(p.listenSocket, p.serverThread).c_str());
        ASSERT_EQ(SendToServer(p, CommandClose, text, sizeof text).hr, S_OK);
    }

    // A raw connection to the listener of p.
    static SOCKET connectTo(const MarshalPacket& p) {
        SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(u_short(p.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            closesocket(c);
            return INVALID_SOCKET;
        }
        return c;
    }

    // Reads until the peer closes; the bytes read.
    static std::string drain(SOCKET c) {
        // An orderly close and a receive error both end the loop, so an empty result means that no
        // reply byte arrived.
        std::string got;
        char buf[4096];
        int n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
        return got;
    }

    // A port of the listener's range held by this test.
    bool hold(int32_t port) {
        // Binding without listening is enough to occupy the port. A socket that was bound goes
        // into held_, which TearDown closes.
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(u_short(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            closesocket(s);
            return false;
        }
        held_.push_back(s);
        return true;
    }

    std::vector<SOCKET> held_;
};

TEST_F(Sockets, ListenerFillsThePacketAndServesTheThreeOperations) {
    MarshalPacket p;
    Endpoint e;
    // The empty options leave the listener its default ports, which the checks below bound by 4000
    // and 8000 inclusive.
    ASSERT_EQ(StartSocketListener(p, kOps, {}, &e), S_OK);
    EXPECT_EQ(p.ready, 1);
    EXPECT_GE(p.port, 4000);
    EXPECT_LE(p.port, 8000);
    EXPECT_EQ(p.runFlagAddress, 0u);
    EXPECT_EQ(p.serverThread, 0xFFFFFFFEu);
    EXPECT_EQ(p.listenSocket, e.listenSocket());
    EXPECT_NE(p.listenSocket, 0u);
    ASSERT_FALSE(p.host().empty());
    // Resolves the name just as a client would. h_addr is in network byte order, hence the htonl
    // on the expected address.
    hostent* h = gethostbyname(std::string(p.host()).c_str());
    ASSERT_NE(h, nullptr) << p.host();
    uint32_t first;
    std::memcpy(&first, h->h_addr, 4);
    EXPECT_EQ(first, htonl(INADDR_LOOPBACK)) << "the packet's name leads to the loopback listener";
    // What the listener writes must also pass the decoder's own checks.
    auto packet = encodePacket(p);
    EXPECT_TRUE(decodePacket(packet.data(), packet.size()).ok());

    int32_t r = 0;
    EXPECT_EQ(proxyOp(p, CommandAdd, 1, 2, r).hr, S_OK);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(proxyOp(p, CommandSubtract, 1, 100, r).hr, S_OK);
    EXPECT_EQ(r, -99);
    // Overflow has to survive the whole trip: the wrapped sum travels as the text "-2147483648,"
    // and is read back as INT32_MIN.
    EXPECT_EQ(proxyOp(p, CommandAdd, INT32_MAX, 1, r).hr, S_OK);
    EXPECT_EQ(r, INT32_MIN);
    char text[] = "HeLlO wOrLd";
    EXPECT_EQ(SendToServer(p, CommandToUpper, text, sizeof text).hr, S_OK);
    EXPECT_STREQ(text, "HELLO WORLD");

    closeEndpoint(p);
    EXPECT_TRUE(e.waitEnded(30s));
}

TEST_F(Sockets, CloseRequestEndsOnlyItsOwnListener) {
    MarshalPacket first, second;
    Endpoint e1, e2;
    ASSERT_EQ(StartSocketListener(first, kOps, {}, &e1), S_OK);
    ASSERT_EQ(StartSocketListener(second, kOps, {}, &e2), S_OK);
    EXPECT_NE(first.port, second.port);
    EXPECT_NE(first.listenSocket, second.listenSocket);

    // Naming another socket closes nothing.
    MarshalPacket wrong = first;
    // The request reaches the first listener's port but names the second one's socket. The first
    // must refuse it and the second never sees it, so both keep serving.
    wrong.listenSocket = second.listenSocket;
    closeEndpoint(wrong);
    int32_t r = 0;
    EXPECT_EQ(proxyOp(first, CommandAdd, 2, 2, r).hr, S_OK);
    EXPECT_EQ(r, 4);

    closeEndpoint(first);
    ASSERT_TRUE(e1.waitEnded(30s));
    // The packet outlives its listener. The port is closed by now, so the exchange fails while
    // connecting, before any text is sent.
    ExchangeResult refused = proxyOp(first, CommandAdd, 1, 1, r);
    EXPECT_EQ(refused.stage, ExchangeStage::Connect);
    EXPECT_EQ(refused.hr, HRESULT_FROM_WIN32(WSAECONNREFUSED));
    EXPECT_EQ(r, 1) << "a failed exchange leaves the text as it was";

    EXPECT_EQ(proxyOp(second, CommandSubtract, 10, 3, r).hr, S_OK);
    EXPECT_EQ(r, 7);
    // A second close of the ended endpoint touches nothing (its descriptor may be reused by now).
    closeEndpoint(second);
    ASSERT_TRUE(e2.waitEnded(30s));
}

TEST_F(Sockets, ListenerTakesTheNextFreePortAndFailsWhenNoneIsLeft) {
    // Three consecutive ports this test can hold.
    int32_t base = 0;
    // Tries pairs ten ports apart. When either port of a pair is taken, everything held so far is
    // released, so in the end only base and base + 1 are occupied.
    for (int32_t p = 7000; p <= 7990 && !base; p += 10) {
        if (hold(p) && hold(p + 1)) {
            base = p;
        } else {
            for (SOCKET s : held_) closesocket(s);
            held_.clear();
        }
    }
    ASSERT_NE(base, 0);
    MarshalPacket p;
    Endpoint e;
    // With the first two ports of the range held, the listener has to move on to the third.
    ASSERT_EQ(StartSocketListener(p, kOps, {base, base + 2}, &e), S_OK) << "port " << base + 2 << " free?";
    EXPECT_EQ(p.port, base + 2);
    MarshalPacket none;
    // The listener just started now occupies base + 2, so the whole range is used up. The packet
    // must not be marked ready after such a failure.
    EXPECT_EQ(StartSocketListener(none, kOps, {base, base + 2}), HRESULT_FROM_WIN32(WSAEADDRINUSE));
    EXPECT_EQ(none.ready, 0);
    closeEndpoint(p);
    EXPECT_TRUE(e.waitEnded(30s));
}

TEST_F(Sockets, OneConnectionCarriesOneCompleteRequest) {
    MarshalPacket p;
    Endpoint e;
    ASSERT_EQ(StartSocketListener(p, kOps, {}, &e), S_OK);

    // A request in two pieces is gathered; a second request on the same connection is never answered.
    SocketMessage m;
    m.command = CommandAdd;
    ASSERT_EQ(m.setText("20,22"), S_OK);
    MessageBytes b = encodeMessage(m);
    SOCKET c = connectTo(p);
    ASSERT_NE(c, INVALID_SOCKET);
    // 1000 and 1004 bytes make up the 2004 of one message, so the listener has to keep receiving
    // until it has them all.
    ASSERT_EQ(send(c, reinterpret_cast<const char*>(b.data()), 1000, 0), 1000);
    ASSERT_EQ(send(c, reinterpret_cast<const char*>(b.data()) + 1000, 1004, 0), 1004);
    std::string got;
    char piece[kMessageSize];
    int n;
    // Asks for no more than the bytes still missing, so anything sent beyond the first reply is
    // left for drain to find.
    while (got.size() < kMessageSize && (n = recv(c, piece, int(kMessageSize - got.size()), 0)) > 0)
        got.append(piece, size_t(n));
    // The result is not checked, because the listener may already have closed the connection.
    send(c, reinterpret_cast<const char*>(b.data()), int(b.size()), 0);
    EXPECT_EQ(drain(c), "") << "the second request is never answered";
    closesocket(c);
    ASSERT_EQ(got.size(), kMessageSize);
    auto reply = decodeMessage(got.data(), got.size());
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->command, CommandAdd);
    EXPECT_EQ(reply->text(), "42,");

    // A request cut short gets no reply, and the listener goes on.
    c = connectTo(p);
    ASSERT_NE(c, INVALID_SOCKET);
    ASSERT_EQ(send(c, reinterpret_cast<const char*>(b.data()), 100, 0), 100);
    // Ends only the sending direction. The listener sees the end of the input after 100 bytes,
    // while this side can still receive and would notice a reply.
    shutdown(c, SD_SEND);
    EXPECT_EQ(drain(c), "");
    closesocket(c);
    int32_t r = 0;
    EXPECT_EQ(proxyOp(p, CommandAdd, 1, 1, r).hr, S_OK);
    EXPECT_EQ(r, 2);

    // An unknown command comes back as it was sent.
    m.command = 7;
    b = encodeMessage(m);
    c = connectTo(p);
    ASSERT_EQ(send(c, reinterpret_cast<const char*>(b.data()), int(b.size()), 0), int(b.size()));
    // The listener closes after its one reply, so reading to the end yields the whole message,
    // which must equal the request byte for byte.
    got = drain(c);
    closesocket(c);
    EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(b.data()), b.size()));

    closeEndpoint(p);
    EXPECT_TRUE(e.waitEnded(30s));
}

TEST_F(Sockets, ExchangeRefusesTextsThatDoNotFit) {
    MarshalPacket p;
    // Nothing needs to listen here, since the first two texts are refused at the Request stage,
    // before any connection.
    std::strcpy(p.hostName, "127.0.0.1");
    p.port = 4000;
    // 2000 characters plus the NUL make 2001 bytes, one more than the data area holds.
    std::string longText(2000, 'a');
    ExchangeResult r = SendToServer(p, CommandToUpper, longText.data(), longText.size() + 1);
    EXPECT_EQ(r.hr, E_INVALIDARG);
    EXPECT_EQ(r.stage, ExchangeStage::Request);
    // No NUL lies within the size passed, so the exchange must refuse the text and not search past
    // the array.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(SendToServer(p, CommandToUpper, unterminated, sizeof unterminated).hr, E_INVALIDARG);
    MarshalPacket nowhere;
    // The .invalid domain is reserved and never resolves, which makes the lookup fail wherever the
    // test runs.
    std::strcpy(nowhere.hostName, "no-such-host.invalid");
    nowhere.port = 4000;
    char text[] = "1,2";
    EXPECT_EQ(SendToServer(nowhere, CommandAdd, text, sizeof text).stage, ExchangeStage::Lookup);
    EXPECT_STREQ(text, "1,2");
}

// A server that answers every request with the given reply bytes (or closes at once when empty).
class RogueServer {
public:
    explicit RogueServer(std::string reply) : reply_(std::move(reply)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the system picks a free one and getsockname reads it back.
        // Listening starts before the thread does, so a client can connect even before accept
        // runs.
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 4);
        int len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        std::strcpy(packet.hostName, "127.0.0.1");
        packet.port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            SOCKET c = accept(listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            char request[kMessageSize];
            size_t got = 0;
            int n;
            while (got < sizeof request && (n = recv(c, request + got, int(sizeof request - got), 0)) > 0) got += size_t(n);
            // The request has been read in full by now. Closing with unread bytes could reset the
            // connection and lose the reply, whereas this way the client sees an orderly end,
            // which the short rows expect as WSAECONNRESET.
            if (!reply_.empty()) send(c, reply_.data(), int(reply_.size()), 0);
            closesocket(c);
        });
    }
    ~RogueServer() {
        // Releases a thread still waiting in accept, so that join returns even if no client came.
        // The socket is closed only after the join because the thread uses it.
        shutdown(listener_, SD_BOTH);
        thread_.join();
        closesocket(listener_);
    }
    MarshalPacket packet;

private:
    std::string reply_;
    SOCKET listener_;
    std::thread thread_;
};

TEST_F(Sockets, ExchangeChecksTheReplyAndNeverOverrunsTheCallersText) {
    SocketMessage longReply;
    longReply.command = CommandToUpper;
    std::memset(longReply.data, 'Z', kDataSize);  // no NUL at all
    MessageBytes lb = encodeMessage(longReply);
    SocketMessage otherCommand;
    otherCommand.command = CommandSubtract;
    ASSERT_EQ(otherCommand.setText("5,"), S_OK);
    MessageBytes ob = encodeMessage(otherCommand);
    struct Row {
        const char* name;
        std::string reply;
        HRESULT hr;
        ExchangeStage stage;
        const char* text;
    } rows[] = {
        {"long reply is cut", std::string(reinterpret_cast<char*>(lb.data()), lb.size()), S_OK, ExchangeStage::Done,
         "ZZZZZZZ"},
        {"other command", std::string(reinterpret_cast<char*>(ob.data()), ob.size()), RPC_E_INVALID_DATA,
         ExchangeStage::Reply, "abcdefg"},
        {"short reply", std::string(100, 'x'), HRESULT_FROM_WIN32(WSAECONNRESET), ExchangeStage::Receive, "abcdefg"},
        {"no reply", std::string(), HRESULT_FROM_WIN32(WSAECONNRESET), ExchangeStage::Receive, "abcdefg"},
    };
    for (const Row& r : rows) {
        RogueServer server(r.reply);
        // Only 8 of the 12 bytes are offered to the exchange, and the four '#' after them reveal a
        // write past the end. The long reply must therefore be cut to seven 'Z' and a NUL.
        char buffer[12];
        std::memset(buffer, '#', sizeof buffer);
        std::strcpy(buffer, "abcdefg");  // 8 of 12 bytes; the reply may use the text's own 8
        ExchangeResult e = SendToServer(server.packet, CommandToUpper, buffer, 8);
        EXPECT_EQ(e.hr, r.hr) << r.name;
        EXPECT_EQ(e.stage, r.stage) << r.name;
        EXPECT_STREQ(buffer, r.text) << r.name;
        EXPECT_EQ(std::string(buffer + 8, 4), "####") << r.name;
    }
}

// The ends of listeners, as the server learns of them.
struct EndedListeners {
    // Guards ids, which recordEnded fills from the listener's side while the test thread counts.
    // Repeated ids are kept, so that a second report for the same listener shows up.
    std::mutex lock;
    std::vector<uint64_t> ids;
} g_ended;
void recordEnded(uint64_t id) {
    std::lock_guard g(g_ended.lock);
    g_ended.ids.push_back(id);
}
size_t timesEnded(uint64_t id) {
    std::lock_guard g(g_ended.lock);
    return size_t(std::count(g_ended.ids.begin(), g_ended.ids.end(), id));
}
const ServedOperations kReportingOps{add, subtract, toUpper, recordEnded};

bool refused(int32_t port) {
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(u_short(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool no = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    closesocket(c);
    return no;
}

// A listener made for a client process ends when that process does, as if its close request had come:
// once, reported once, its port closed. The client is not reaped first: its parent may never do it.
TEST_F(Sockets, ListenerForAClientProcessEndsWithItsCloseRequestOrWithTheProcess) {
    enum class End { CloseRequest, ClientKilled, ClientGoneBefore };
    struct Row {
        const char* name;
        End end;
    } rows[] = {
        {"close request", End::CloseRequest},
        {"client killed", End::ClientKilled},
        {"client gone before the listener started", End::ClientGoneBefore},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pid_t client = fork();
        ASSERT_GE(client, 0);
        // The child does nothing but wait or leave. _exit skips the exit handlers and buffered
        // output it copied from the test process.
        if (client == 0) {
            if (row.end == End::ClientGoneBefore) _exit(0);
            for (;;) pause();
        }
        // Ends the child on every way out of the row, including a failed ASSERT. It is declared
        // before the packet and the endpoint, so it runs after they are destroyed.
        struct Reap {
            pid_t pid;
            ~Reap() {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        } reap{client};
        if (row.end == End::ClientGoneBefore) {
            // Reaping makes sure the process number is already unused when the listener is asked
            // to watch it.
            ASSERT_EQ(waitpid(client, nullptr, 0), client);
        }

        MarshalPacket p;
        Endpoint e;
        ListenerOptions options;
        options.clientProcess = uint32_t(client);
        ASSERT_EQ(StartSocketListener(p, kReportingOps, options, &e), S_OK);
        EXPECT_EQ(p.ready, 1);
        // In the remaining row the listener may end at any moment, so a request to it has no
        // certain outcome.
        if (row.end != End::ClientGoneBefore) {
            int32_t r = 0;
            EXPECT_EQ(proxyOp(p, CommandAdd, 1, 2, r).hr, S_OK) << "it serves while its client lives";
            EXPECT_EQ(r, 3);
        }
        if (row.end == End::CloseRequest) closeEndpoint(p);
        if (row.end == End::ClientKilled) {
            // The killed child is not reaped until the row ends, so its process number still
            // exists. The listener has to notice the termination itself, not the number's
            // disappearance.
            ASSERT_EQ(kill(client, SIGKILL), 0);
        }
        ASSERT_TRUE(e.waitEnded(30s));
        // Counted directly after the wait, so the report has to be made before waitEnded returns.
        EXPECT_EQ(timesEnded(e.id()), 1u);
        EXPECT_TRUE(refused(p.port));
    }
}

}  // namespace
