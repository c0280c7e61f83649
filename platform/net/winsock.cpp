// The system's socket calls over the POSIX layer. Every check that the system makes before it reaches the
// network (started, valid pointers and lengths) is made here.
#include "net/winsock.h"

#include "posix_socket.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace trellis::winsock {
namespace {

namespace px = trellis::net::posix;

// Successful WSAStartup calls not yet matched by WSACleanup, for the whole process. It never goes
// below zero.
std::atomic<int> g_startups{0};

// Sets the error itself, so a caller only has to return its own failure value.
bool started() {
    if (g_startups.load(std::memory_order_acquire) > 0) return true;
    px::setLastError(WSANOTINITIALISED);
    return false;
}

// A descriptor the POSIX side can take; SOCKET values above INT_MAX name nothing.
bool toFd(SOCKET s, int& fd) {
    // Checked before the cast, which would drop the high bits: with a 64-bit SOCKET, 0x100000003
    // would become descriptor 3, somebody else's.
    if (s > SOCKET(INT_MAX)) {
        px::setLastError(WSAENOTSOCK);
        return false;
    }
    fd = int(s);
    return true;
}

// A null pointer fails even when len is 0. With a minimum of 0 a negative len still fails, which
// send and recv rely on before they convert it to size_t.
bool validLength(const void* p, int len, int minimum) {
    if (p && len >= minimum) return true;
    px::setLastError(WSAEFAULT);
    return false;
}

// The calling thread's gethostbyname result, rebuilt on each call.
struct HostRecord {
    // Its pointers lead into the other fields, so they have to be set again whenever those change.
    hostent entry{};
    std::string name;
    std::vector<uint32_t> addresses;
    std::vector<char*> addressList;
    char* noAliases[1] = {nullptr};
};
thread_local HostRecord t_host;
thread_local char t_ntoa[16];

}  // namespace

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    // Startup errors are returned directly and not stored as the thread's last error.
    if (!lpWSAData) return WSAEFAULT;
    BYTE major = LOBYTE(wVersionRequested), minor = HIBYTE(wVersionRequested);
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    if (major < 1) {
        lpWSAData->wVersion = MAKEWORD(2, 2);
        return WSAVERNOTSUPPORTED;
    }
    // Versions below 2.2 are granted as asked: 1.1 stays 1.1 and 2.1 stays 2.1, while 2.5 and 3.0
    // become 2.2.
    lpWSAData->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? MAKEWORD(2, 2) : wVersionRequested;
    std::snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription, "Trellis Sockets over POSIX");
    std::snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
    lpWSAData->iMaxSockets = 0;
    lpWSAData->iMaxUdpDg = 0;
    g_startups.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int WSACleanup() {
    int n = g_startups.load(std::memory_order_acquire);
    // Decrements only a positive count; a failed exchange reloads n. If two threads race at 1, one
    // takes it to 0 and the other sees 0 and fails. A plain subtraction would reach -1, and the
    // next startup would then not count as started.
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {}
    if (n <= 0) {
        px::setLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAGetLastError() { return px::lastError(); }
void WSASetLastError(int iError) { px::setLastError(iError); }

SOCKET socket(int af, int type, int protocol) {
    if (!started()) return INVALID_SOCKET;
    int fd = px::socket(af, type, protocol);
    // Descriptor 0 is a valid socket, so only negative results are failures.
    return fd < 0 ? INVALID_SOCKET : SOCKET(fd);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
    int fd;
    // The order matters: the startup error comes before any other, and fd is set only once toFd
    // has succeeded.
    if (!started() || !toFd(s, fd) || !validLength(name, namelen, int(sizeof(sockaddr_in)))) return SOCKET_ERROR;
    // Passes exactly 16 bytes, even when the caller's length is larger.
    return px::bind(fd, name, int(sizeof(sockaddr_in)));
}

int listen(SOCKET s, int backlog) {
    int fd;
    if (!started() || !toFd(s, fd)) return SOCKET_ERROR;
    return px::listen(fd, backlog);
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
    int fd;
    if (!started() || !toFd(s, fd)) return INVALID_SOCKET;
    // A null addr means that the caller does not want the peer's address; only a given one needs a
    // length with room for a sockaddr_in.
    if (addr && (!addrlen || *addrlen < int(sizeof(sockaddr_in)))) {
        px::setLastError(WSAEFAULT);
        return INVALID_SOCKET;
    }
    int c = px::accept(fd, addr, addrlen);
    return c < 0 ? INVALID_SOCKET : SOCKET(c);
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
    int fd;
    if (!started() || !toFd(s, fd) || !validLength(name, namelen, int(sizeof(sockaddr_in)))) return SOCKET_ERROR;
    return px::connect(fd, name, int(sizeof(sockaddr_in)));
}

int send(SOCKET s, const char* buf, int len, int flags) {
    int fd;
    if (!started() || !toFd(s, fd) || !validLength(buf, len, 0)) return SOCKET_ERROR;
    // The count cannot exceed len, so it fits an int, and -1 passes through as SOCKET_ERROR.
    return int(px::send(fd, buf, size_t(len), flags));
}

int recv(SOCKET s, char* buf, int len, int flags) {
    int fd;
    if (!started() || !toFd(s, fd) || !validLength(buf, len, 0)) return SOCKET_ERROR;
    return int(px::recv(fd, buf, size_t(len), flags));
}

int closesocket(SOCKET s) {
    int fd;
    if (!started() || !toFd(s, fd)) return SOCKET_ERROR;
    return px::close(fd);
}

int shutdown(SOCKET s, int how) {
    int fd;
    if (!started() || !toFd(s, fd)) return SOCKET_ERROR;
    // The three accepted values, 0 to 2, go to the POSIX side unchanged.
    if (how < SD_RECEIVE || how > SD_BOTH) {
        px::setLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return px::shutdown(fd, how);
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
    int fd;
    if (!started() || !toFd(s, fd)) return SOCKET_ERROR;
    return px::getsockname(fd, name, namelen);
}

int gethostname(char* name, int namelen) {
    if (!started() || !validLength(name, namelen, 1)) return SOCKET_ERROR;
    return px::gethostname(name, size_t(namelen));
}

hostent* gethostbyname(const char* name) {
    if (!started()) return nullptr;
    if (!name) {
        px::setLastError(WSAEFAULT);
        return nullptr;
    }
    HostRecord& h = t_host;
    std::string canonical;
    std::vector<uint32_t> addresses;
    // Resolves into locals, so a failed lookup leaves the thread's previous result intact.
    if (!px::resolve(name, canonical, addresses)) return nullptr;
    h.name = std::move(canonical);
    h.addresses = std::move(addresses);
    h.addressList.clear();
    // Each entry points at an element of h.addresses, so the vector must not change after this.
    // Two addresses give three entries, the last one null.
    for (uint32_t& a : h.addresses) h.addressList.push_back(reinterpret_cast<char*>(&a));
    h.addressList.push_back(nullptr);
    // Taken after the move, because a short string keeps its text inside the string object itself.
    h.entry.h_name = h.name.data();
    h.entry.h_aliases = h.noAliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = 4;
    h.entry.h_addr_list = h.addressList.data();
    return &h.entry;
}

// Swaps unconditionally, which is right for a little-endian host: port 80, 0x0050, becomes 0x5000.
// The swap is its own inverse, so both directions share it.
u_short htons(u_short v) { return u_short(__builtin_bswap16(uint16_t(v))); }
u_short ntohs(u_short v) { return u_short(__builtin_bswap16(uint16_t(v))); }
uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }
uint32_t ntohl(uint32_t v) { return __builtin_bswap32(v); }

unsigned long inet_addr(const char* cp) {
    uint32_t a = 0;
    if (!cp || !px::parseAddress(cp, a)) return INADDR_NONE;
    return a;
}

char* inet_ntoa(in_addr in) {
    // Reads the address byte by byte in memory order, which is network order, so no swap is
    // needed.
    const u_char* b = reinterpret_cast<const u_char*>(&in.S_un.S_addr);
    std::snprintf(t_ntoa, sizeof t_ntoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return t_ntoa;
}

}  // namespace trellis::winsock
