// The process whose call a thread is serving: what a server asks when it keeps something for its client
// (a resource that should go when the client goes, even when the client dies without saying so).
#pragma once

#include <cstdint>

#include "base/types.h"

namespace trellis::com {

// The process id of the client whose call the calling thread is running now: the peer of the connection
// the call arrived on, as the kernel reports it. 0 when the call came from this process, when the thread
// is running no call, or when the transport does not know its peer. Calls nest: a call dispatched while
// the thread waits in another one answers for itself, and the outer one answers again once it returns.
TRELLIS_EXPORT uint32_t callerProcessId();

// For transports: marks the calling thread, while it lives, as dispatching a call from process pid (0 when
// unknown; this process's own id counts as 0). invokeExported hands it on to the thread that runs the call.
class TRELLIS_EXPORT IncomingCallScope {
public:
    explicit IncomingCallScope(uint32_t pid);
    ~IncomingCallScope();
    IncomingCallScope(const IncomingCallScope&) = delete;
    IncomingCallScope& operator=(const IncomingCallScope&) = delete;

private:
    uint32_t previous_;
};

// Internal (the exporter): the caller a transport marked on this thread, and the scope in which a thread
// runs a call for it (the mark itself is cleared there, so that calls the object makes within this
// process are not taken for calls of that client).
uint32_t incomingCallerProcessId();
class ServingCallScope {
public:
    explicit ServingCallScope(uint32_t pid);
    ~ServingCallScope();
    ServingCallScope(const ServingCallScope&) = delete;
    ServingCallScope& operator=(const ServingCallScope&) = delete;

private:
    uint32_t previousServing_, previousIncoming_;
};

}  // namespace trellis::com
