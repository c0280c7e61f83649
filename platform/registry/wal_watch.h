// Watching the store for commits of other connections without asking SQLite (internal).
//
// A read of the cache must notice any commit made since the last read. SQLite's answer to that question
// is PRAGMA data_version, but it costs a read transaction (file locks, some microseconds), which would
// be most of the cost of a cached lookup. In WAL mode every commit, by any process, is published by
// rewriting the header of the WAL index (the shared-memory file beside the store: two copies of a 48-byte
// header whose change counter, frame count and checksums move with each commit; the layout is fixed
// across SQLite versions because processes of different versions share it). So: snapshot those 96 bytes
// before each read; while they are unchanged no commit has happened and the cache stands; when they have
// changed, ask data_version, which decides. The memory is SQLite's own mapping of the file, obtained
// through the VFS (xShmMap of region 0), valid while the connection is open; no file of SQLite's is opened
// or closed here, which would drop its POSIX locks.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace trellis::registry::detail {

class WalIndexWatch {
public:
    // Attaches to the WAL index of the connection's main database, which must be in WAL mode and have
    // read at least once. False when it is not available: then every check must ask SQLite.
    bool attach(sqlite3* db);
    bool attached() const { return header_ != nullptr; }
    // Takes a snapshot of the header. True when it differs from the previous snapshot (or there is none):
    // a commit may have happened, ask SQLite. False: no commit since the previous snapshot.
    bool changed();

private:
    static constexpr int kWords = 12;  // both copies of the 48-byte header
    const volatile uint64_t* header_ = nullptr;
    uint64_t last_[kWords] = {};
    bool primed_ = false;
};

}  // namespace trellis::registry::detail
