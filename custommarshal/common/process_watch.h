// Watching the client process of an endpoint, so that a listener can end when its client has died
// without sending its close request (the wire format has no other sign of life).
#pragma once

#include <cstdint>

namespace custommarshal {

class ProcessWatch {
public:
    ProcessWatch() = default;
    // Watches process pid (0: none). A process that is gone already counts as ended; one that cannot be
    // watched (no pidfd, or out of descriptors) is not watched.
    explicit ProcessWatch(uint32_t pid);
    ~ProcessWatch();
    ProcessWatch(ProcessWatch&& other) noexcept;
    ProcessWatch& operator=(ProcessWatch&& other) noexcept;
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    bool watching() const { return fd_ >= 0; }
    bool endedAlready() const { return ended_; }

    enum class Wake { Connection, ProcessEnded };
    // Waits, without a timer, until the listening socket has a connection to accept (or has been shut
    // down) or the watched process has ended. Only when watching().
    Wake waitForConnection(uintptr_t listenSocket) const;

private:
    int fd_ = -1;
    bool ended_ = false;
};

}  // namespace custommarshal
