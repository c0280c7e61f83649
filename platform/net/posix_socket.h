// The POSIX side of the sockets layer, in neutral types, so that winsock.cpp never sees the POSIX headers
// (their names collide with the system's). Each call returns -1 on failure and sets the thread's
// Windows Sockets error from errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trellis::net::posix {

void setLastError(int wsaError);
int lastError();

int socket(int af, int type, int protocol);
// addr: the system's sockaddr_in bytes (family, port, address, zero), which match the POSIX layout.
int bind(int fd, const void* addr, int len);
int listen(int fd, int backlog);
int accept(int fd, void* addr, int* len);
int connect(int fd, const void* addr, int len);
long send(int fd, const void* buf, size_t len, int flags);
long recv(int fd, void* buf, size_t len, int flags);
int close(int fd);
int shutdown(int fd, int how);
int getsockname(int fd, void* addr, int* len);
int gethostname(char* name, size_t len);
// IPv4 addresses (network order) of name; false with the error set when there is none.
bool resolve(const char* name, std::string& canonical, std::vector<uint32_t>& addresses);
// Dotted text to a network-order address (the forms inet_aton takes).
bool parseAddress(const char* text, uint32_t& address);

}  // namespace trellis::net::posix
