// Which process a thread is serving: two marks per thread, one set by the transport that received a call,
// one by the thread that runs it (often another: an apartment's own thread, or a worker of the MTA).
#include "com/caller.h"

#include <unistd.h>

namespace trellis::com {
namespace {

thread_local uint32_t t_incoming = 0;  // set by a transport around its dispatch
thread_local uint32_t t_serving = 0;   // what callerProcessId answers

uint32_t otherProcess(uint32_t pid) { return pid == uint32_t(getpid()) ? 0 : pid; }

}  // namespace

uint32_t callerProcessId() { return t_serving; }

IncomingCallScope::IncomingCallScope(uint32_t pid) : previous_(t_incoming) { t_incoming = otherProcess(pid); }
IncomingCallScope::~IncomingCallScope() { t_incoming = previous_; }

uint32_t incomingCallerProcessId() { return t_incoming; }

ServingCallScope::ServingCallScope(uint32_t pid) : previousServing_(t_serving), previousIncoming_(t_incoming) {
    t_serving = pid;
    t_incoming = 0;
}
ServingCallScope::~ServingCallScope() {
    t_serving = previousServing_;
    t_incoming = previousIncoming_;
}

}  // namespace trellis::com
