#include "process_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace custommarshal {

ProcessWatch::ProcessWatch(uint32_t pid) {
    if (pid == 0) return;
    // A pidfd becomes readable when its process ends; it names that process, never a later one that
    // gets the same number.
    long fd = syscall(SYS_pidfd_open, pid_t(pid), 0);
    if (fd >= 0)
        fd_ = int(fd);
    else
        ended_ = errno == ESRCH;
}

ProcessWatch::~ProcessWatch() {
    if (fd_ >= 0) close(fd_);
}

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ended_(std::exchange(other.ended_, false)) {}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        ended_ = std::exchange(other.ended_, false);
    }
    return *this;
}

ProcessWatch::Wake ProcessWatch::waitForConnection(uintptr_t listenSocket) const {
    pollfd fds[2] = {{int(listenSocket), POLLIN, 0}, {fd_, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // A failed poll leaves the decision to accept, which fails in turn if the socket is unusable.
        if (n < 0) return Wake::Connection;
        if (fds[1].revents) return Wake::ProcessEnded;
        return Wake::Connection;
    }
}

}  // namespace custommarshal
