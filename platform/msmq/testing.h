// For the tests of this library only: hooks that let a test act once a receiver really waits, or kill a
// process in the middle of a transaction of the store.
#pragma once

#include <functional>

#include "base/types.h"

namespace trellis::msmq::testing {

// Replaces the hook (an empty function removes it). Runs on the waiting thread.
TRELLIS_EXPORT void setWaitHook(std::function<void()> hook);
// Runs inside every transaction that changes the store, after its changes and before its COMMIT.
TRELLIS_EXPORT void setCommitHook(std::function<void()> hook);

}  // namespace trellis::msmq::testing
