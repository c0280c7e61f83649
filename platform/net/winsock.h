// Windows Sockets 1.1 over POSIX sockets: the system's names, types and values. The names live in
// trellis::winsock and are brought to global scope, so a file that also includes the POSIX headers can still
// reach both (qualify them there: gethostname(char*, size_t) of <unistd.h> wins an unqualified call).
// SOCKET is the POSIX descriptor.
#pragma once

#include "base/types.h"

#include <cstdint>
#include <sys/types.h>  // u_char, u_short, u_int (the system's sizes); u_long is 32 bits there, so unused here

namespace trellis::winsock {

using SOCKET = uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
inline constexpr int SOCKET_ERROR = -1;

struct in_addr {
    union {
        struct { u_char s_b1, s_b2, s_b3, s_b4; } S_un_b;
        struct { u_short s_w1, s_w2; } S_un_w;
        uint32_t S_addr;
    } S_un;
};

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    short sin_family;
    u_short sin_port;
    struct in_addr sin_addr;
    char sin_zero[8];
};

struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

// Every call but WSAStartup/WSACleanup/WSAGetLastError/WSASetLastError and the byte-order and address helpers
// needs a started Windows Sockets (else SOCKET_ERROR/INVALID_SOCKET/null with WSANOTINITIALISED).
TRELLIS_EXPORT int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
TRELLIS_EXPORT int WSACleanup();
TRELLIS_EXPORT int WSAGetLastError();
TRELLIS_EXPORT void WSASetLastError(int iError);

TRELLIS_EXPORT SOCKET socket(int af, int type, int protocol);
TRELLIS_EXPORT int bind(SOCKET s, const struct sockaddr* name, int namelen);
TRELLIS_EXPORT int listen(SOCKET s, int backlog);
TRELLIS_EXPORT SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
TRELLIS_EXPORT int connect(SOCKET s, const struct sockaddr* name, int namelen);
// A stream send may take fewer bytes than given; the caller loops. Never raises SIGPIPE.
TRELLIS_EXPORT int send(SOCKET s, const char* buf, int len, int flags);
// 0 when the peer has closed its side.
TRELLIS_EXPORT int recv(SOCKET s, char* buf, int len, int flags);
TRELLIS_EXPORT int closesocket(SOCKET s);
// On a listening socket this also ends an accept that another thread is blocked in.
TRELLIS_EXPORT int shutdown(SOCKET s, int how);
TRELLIS_EXPORT int getsockname(SOCKET s, struct sockaddr* name, int* namelen);
TRELLIS_EXPORT int gethostname(char* name, int namelen);
// The result is the calling thread's own, valid until that thread's next gethostbyname.
TRELLIS_EXPORT struct hostent* gethostbyname(const char* name);

TRELLIS_EXPORT u_short htons(u_short hostshort);
TRELLIS_EXPORT u_short ntohs(u_short netshort);
TRELLIS_EXPORT uint32_t htonl(uint32_t hostlong);
TRELLIS_EXPORT uint32_t ntohl(uint32_t netlong);
TRELLIS_EXPORT unsigned long inet_addr(const char* cp);
// The result is the calling thread's own buffer.
TRELLIS_EXPORT char* inet_ntoa(struct in_addr in);

}  // namespace trellis::winsock

using namespace trellis::winsock;

#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | ((WORD)((BYTE)(high))) << 8))
#ifndef LOBYTE
#define LOBYTE(w) ((BYTE)((w) & 0xFF))
#define HIBYTE(w) ((BYTE)(((WORD)(w) >> 8) & 0xFF))
#endif
#ifndef h_addr
#define h_addr h_addr_list[0]
#endif
#ifndef s_addr
#define s_addr S_un.S_addr
#endif

// Values shared with the POSIX headers (same numbers), defined only where those are not included.
#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef PF_INET
#define PF_INET AF_INET
#endif
#ifndef SOCK_STREAM
#define SOCK_STREAM 1
#endif
#ifndef SOCK_DGRAM
#define SOCK_DGRAM 2
#endif
#ifndef IPPROTO_TCP
#define IPPROTO_TCP 6
#endif
#ifndef IPPROTO_UDP
#define IPPROTO_UDP 17
#endif
#ifndef INADDR_ANY
#define INADDR_ANY ((uint32_t)0x00000000)
#endif
#ifndef INADDR_LOOPBACK
#define INADDR_LOOPBACK ((uint32_t)0x7F000001)
#endif
#ifndef INADDR_NONE
#define INADDR_NONE 0xFFFFFFFF
#endif
#define SOMAXCONN_WINSOCK 0x7FFFFFFF
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004
