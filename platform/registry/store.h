// The registry's SQLite store (internal): one connection to registry.db with its prepared statements, the
// schema, and the SQL of every key and value operation. Failures are thrown as StoreError and turned into
// HRESULTs at the public functions (registry.cpp), so the operations read as the SQL they run.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/hresult.h"
#include "registry/path.h"

namespace trellis::registry::detail {

// A failure of the store: the HRESULT to report and the text for lastFailure().
class StoreError : public std::runtime_error {
public:
    StoreError(HRESULT hr, const std::string& what) : std::runtime_error(what), hr_(hr) {}
    HRESULT hr() const { return hr_; }

private:
    HRESULT hr_;
};

inline constexpr int kSchemaVersion = 1;
inline constexpr int kBusyTimeoutMs = 10000;

class Connection {
public:
    // Opens (creating the file, mode 0600, and the schema when missing) or throws StoreError.
    explicit Connection(std::string file);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& file() const { return file_; }
    sqlite3* handle() const { return db_; }
    // A prepared statement of this connection for a literal SQL text (prepared once, kept).
    sqlite3_stmt* statement(const char* sql);
    // Runs SQL without results; throws StoreError(failure) on error.
    void exec(const char* sql, HRESULT failure);
    // Throws StoreError(failure) describing SQLite's last error on this connection (and the SQL).
    [[noreturn]] void fail(HRESULT failure, int rc, const char* sql = nullptr) const;
    // Before closing a connection whose file may have been replaced: keep SQLite from deleting the WAL
    // and shared-memory files by name (they may belong to the new file).
    void keepSidecarFiles();

private:
    std::string file_;
    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// One use of a prepared statement: binds, steps, reads columns; reset when it goes out of scope.
class Statement {
public:
    Statement(Connection& connection, const char* sql, HRESULT failure = REGDB_E_READREGDB);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, int64_t number);
    // True for a row, false when done; throws StoreError on failure.
    bool step();
    std::string text(int column) const;
    int64_t integer(int column) const;

private:
    Connection& connection_;
    sqlite3_stmt* stmt_;
    HRESULT failure_;
};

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
