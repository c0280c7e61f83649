/*
 * Finds commits by comparing the start of SQLite's mapped WAL index with a private copy from the
 * previous call. attach() must succeed first; until then changed() answers true, which sends the
 * caller to SQLite.
 */
#include "registry/wal_watch.h"

#include <atomic>
#include <cstring>

namespace trellis::registry::detail {

namespace {
constexpr int kWalIndexRegion = 32768;     // WALINDEX_PGSZ: the size SQLite maps the WAL index in
constexpr uint32_t kWalIndexVersion = 3007000;  // iVersion, the first field of the header
}  // namespace

bool WalIndexWatch::attach(sqlite3* db) {
    sqlite3_file* file = nullptr;
    // xShmMap exists from version 2 of the I/O methods, so iVersion is tested before the member is
    // read.
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
        return false;
    void volatile* region = nullptr;
    // The 0 after the size tells SQLite not to create a missing region; it comes back null
    // instead.
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegion, 0, &region) != SQLITE_OK || !region) return false;
    auto* words = static_cast<const volatile uint64_t*>(region);
    uint64_t first = words[0];
    uint32_t version;
    std::memcpy(&version, &first, sizeof version);
    if (version != kWalIndexVersion) return false;
    header_ = words;
    // Makes the next changed() answer true, whatever last_ holds from before.
    primed_ = false;
    return true;
}

bool WalIndexWatch::changed() {
    if (!header_) return true;
    uint64_t now[kWords];
    for (int i = 0; i < kWords; ++i) now[i] = header_[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    if (primed_ && std::memcmp(now, last_, sizeof now) == 0) return false;
    std::memcpy(last_, now, sizeof now);
    primed_ = true;
    return true;
}

}  // namespace trellis::registry::detail
