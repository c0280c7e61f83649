// For the catalog's tests only: a hook inside every catalog transaction, just before COMMIT, where a crash
// test ends the writing process. Not for production code.
#pragma once

#include <functional>

#include "base/types.h"

namespace trellis::complus::testing {

TRELLIS_EXPORT void setBeforeCommitHook(std::function<void()> hook);

}  // namespace trellis::complus::testing
