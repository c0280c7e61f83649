// The transport between processes of the machine (Unix sockets in the machine directory).
#pragma once

#include <memory>

#include "com/channel.h"

namespace trellis::com {

// Listens for this process (once): its OBJREFs name the socket from then on. Objects marshaled before
// are reachable from this process only.
TRELLIS_EXPORT HRESULT startSocketListener();

// Internal: the transport, added by the run time after the in-process one.
std::shared_ptr<Transport> makeSocketTransport();

}  // namespace trellis::com
