// The registry's SQLite store (internal): one connection to registry.db with its prepared statements, the
// schema, and the SQL of every key and value operation. Failures are thrown as StoreError and turned into
// HRESULTs at the public functions (registry.cpp), so the operations read as the SQL they run.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hresult.h"
#include "kernel/sqlite_store.h"
#include "registry/path.h"

namespace trellis::registry::detail {

// A failure of the store: the HRESULT to report and the text for lastFailure().
using StoreError = store::StoreError;

inline constexpr int kSchemaVersion = 1;
using store::kBusyTimeoutMs;

// The connection to one registry.db: opened (the file, mode 0600, and the schema made when missing) or
// throws StoreError. Failures of statements are REGDB_E_READREGDB unless a write says otherwise.
class Connection : public store::Connection {
public:
    explicit Connection(std::string file);
};

using Statement = store::Statement;

// The key and value operations on a connection. Reads pass REGDB_E_READREGDB as the failure, writes
// REGDB_E_WRITEREGDB. A key id of 0 means "no such key".
int64_t findChild(Connection& c, int64_t parent, std::string_view foldedName);
int64_t findKey(Connection& c, const Path& path);
int64_t createKey(Connection& c, const Path& path);
std::vector<std::string> listSubkeys(Connection& c, int64_t key);
bool hasSubkeys(Connection& c, int64_t key);
// (folded name, name, data), sorted by folded name.
struct StoredValue {
    std::string folded, name, data;
};
std::vector<StoredValue> listValues(Connection& c, int64_t key);
std::optional<std::string> readValue(Connection& c, int64_t key, std::string_view foldedName);
void writeValue(Connection& c, int64_t key, std::string_view name, std::string_view data);
bool removeValue(Connection& c, int64_t key, std::string_view foldedName);
// Removes the key, every key below it and all their values.
void removeTree(Connection& c, int64_t key);
int64_t dataVersion(Connection& c);

}  // namespace trellis::registry::detail
