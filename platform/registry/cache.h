// The per-process side of the registry (internal): the connection and cache of each machine directory's
// store, and what the two halves of the library (cached reads, transactions) share.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/hresult.h"

namespace trellis::registry::detail {

// The store of the current machine directory: machine::path("registry.db"). Throws StoreError
// (REGDB_E_READREGDB) when the machine directory cannot be used.
std::string storeFile();

// After a commit through another connection of this process: forget what the cache holds for that file.
void invalidate(const std::string& file);

// Records the text lastFailure() gives on this thread; returns hr.
HRESULT noteFailure(HRESULT hr, std::string text);

struct Counters {
    std::atomic<uint64_t> storeOpens{0}, storeQueries{0}, versionChecks{0}, quickChecks{0};
};
Counters& counters();

}  // namespace trellis::registry::detail
