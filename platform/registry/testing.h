// Test hooks of the registry cache: counters of what a read cost, and a switch for the fall-back path.
// Not for production code.
#pragma once

#include <cstdint>

#include "base/types.h"

namespace trellis::registry::testing {

struct CacheStatistics {
    uint64_t storeOpens = 0;     // connections opened (cache and transactions)
    uint64_t storeQueries = 0;   // SQL lookups made by cached reads (key, value, subkey loads)
    uint64_t versionChecks = 0;  // PRAGMA data_version asked
    uint64_t quickChecks = 0;    // reads answered after the WAL-index header showed no commit
};

// Counters of this process since it started (all machines together).
TRELLIS_EXPORT CacheStatistics cacheStatistics();
// false: every read asks data_version (the path taken when the WAL index cannot be watched). Default true.
TRELLIS_EXPORT void setQuickRevalidation(bool enabled);

}  // namespace trellis::registry::testing
