/*
 * Wraps the Linux socket and name lookup calls so that callers see Winsock error numbers. A failed
 * call goes through fail(), which translates errno, keeps the result for the calling thread and
 * returns -1; the lookup in resolve stores its own codes and returns false. Success does not reset
 * the stored error, so lastError means something only right after a failure and on the same
 * thread.
 */
#include "posix_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trellis::net::posix {
namespace {

// One for each thread, like errno itself, so that threads do not overwrite each other's errors.
thread_local int t_lastError = 0;

int fromErrno(int e) {
    switch (e) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10038;  // not a socket (any more)
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    // EWOULDBLOCK has the same value on Linux, so this case covers it; a label of its own would
    // not compile.
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    // Winsock has no broken-pipe error, so writing to a connection that has gone reads as a reset.
    case ECONNRESET: case EPIPE: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTUNREACH: return 10065;
    // An unlisted errno becomes "invalid argument", so a failure is never stored as 0.
    default: return 10022;
    }
}

// Call it straight after the failing call, before anything else can change errno.
int fail() {
    t_lastError = fromErrno(errno);
    return -1;
}

}  // namespace

void setLastError(int wsaError) { t_lastError = wsaError; }
int lastError() { return t_lastError; }

int socket(int af, int type, int protocol) {
    // Close-on-exec keeps the socket from leaking into programs this process starts.
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? fail() : fd;
}

int bind(int fd, const void* addr, int len) {
    return ::bind(fd, static_cast<const sockaddr*>(addr), socklen_t(len)) < 0 ? fail() : 0;
}

int listen(int fd, int backlog) {
    // A negative or oversized backlog becomes the system maximum, so Winsock's SOMAXCONN of
    // 0x7fffffff works. Zero is passed on as it is.
    if (backlog < 0 || backlog > SOMAXCONN) backlog = SOMAXCONN;
    return ::listen(fd, backlog) < 0 ? fail() : 0;
}

int accept(int fd, void* addr, int* len) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int c;
    do c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    while (c < 0 && errno == EINTR);
    if (c < 0) return fail();
    if (addr && len && *len > 0) {
        // A short buffer gets a cut-off address: with 8 bytes of room for a 16-byte IPv4 address,
        // 8 are copied and *len stays 8. getsockname below refuses instead.
        size_t n = std::min<size_t>(size_t(*len), peerLen);
        std::memcpy(addr, &peer, n);
        *len = int(n);
    }
    return c;
}

int connect(int fd, const void* addr, int len) {
    // Not retried after a signal, unlike accept, send and recv: the connection attempt carries on
    // in the background, and a second call would report that it is already under way.
    return ::connect(fd, static_cast<const sockaddr*>(addr), socklen_t(len)) < 0 ? fail() : 0;
}

long send(int fd, const void* buf, size_t len, int flags) {
    ssize_t n;
    // Without MSG_NOSIGNAL, sending to a closed connection could kill the process with SIGPIPE.
    // Retrying on EINTR repeats no data, as that error means nothing was sent.
    do n = ::send(fd, buf, len, flags | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n < 0 ? fail() : long(n);
}

long recv(int fd, void* buf, size_t len, int flags) {
    ssize_t n;
    do n = ::recv(fd, buf, len, flags);
    while (n < 0 && errno == EINTR);
    return n < 0 ? fail() : long(n);
}

int close(int fd) {
    // A close interrupted by a signal has still released the descriptor on Linux: never retry it.
    if (::close(fd) < 0 && errno != EINTR) return fail();
    return 0;
}

int shutdown(int fd, int how) { return ::shutdown(fd, how) < 0 ? fail() : 0; }

int getsockname(int fd, void* addr, int* len) {
    sockaddr_storage own{};
    socklen_t ownLen = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) < 0) return fail();
    // Nothing is written unless the whole address fits, and *len is left alone.
    if (!addr || !len || *len < int(ownLen)) {
        t_lastError = 10014;
        return -1;
    }
    std::memcpy(addr, &own, ownLen);
    *len = int(ownLen);
    return 0;
}

int gethostname(char* name, size_t len) {
    // The call below is told of 256 bytes, so the last one stays zero and ends the name even if it
    // was cut off.
    char own[256 + 1] = {};
    if (::gethostname(own, sizeof own - 1) < 0) return fail();
    size_t n = std::strlen(own);
    // The terminator needs room too: a name of 5 characters needs a len of 6.
    if (n + 1 > len) {
        t_lastError = 10014;
        return -1;
    }
    std::memcpy(name, own, n + 1);
    return 0;
}

bool resolve(const char* name, std::string& canonical, std::vector<uint32_t>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Asking for one socket type avoids getting each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0) {
        t_lastError = rc == EAI_AGAIN ? 11002 : rc == EAI_FAIL ? 11003 : rc == EAI_NODATA ? 11004 : 11001;
        return false;
    }
    // Copied here because the list that owns the name is freed below.
    canonical = found->ai_canonname ? found->ai_canonname : name;
    addresses.clear();
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
        uint32_t addr = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        // Drops repeats but keeps the order in which the resolver gave the addresses.
        for (uint32_t x : addresses) seen |= x == addr;
        if (!seen) addresses.push_back(addr);
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) {
        t_lastError = 11004;
        return false;
    }
    return true;
}

bool parseAddress(const char* text, uint32_t& address) {
    in_addr a{};
    // inet_aton also takes short forms, so "127.1" gives 127.0.0.1. The result is in network byte
    // order; on failure neither `address` nor the last error changes.
    if (!::inet_aton(text, &a)) return false;
    address = a.s_addr;
    return true;
}

}  // namespace trellis::net::posix
