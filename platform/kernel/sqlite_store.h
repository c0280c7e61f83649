// Opening an SQLite store of the machine directory (internal to the platform's libraries): the one way
// the registry, the accounts, the catalog and the queues open their files. The file is private (0600,
// its -wal and -shm too), in WAL mode with synchronous FULL, and marked in its header with the store's
// application id and schema version; a file of another program or of a newer version is refused and
// never changed; the schema is made once, by whichever process gets there first. What each store keeps
// (its schema, its SQL, its caches) stays with the store. Callers link SQLite themselves to use handle().
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace trellis::store {

// A failure of a store: the HRESULT to report, a text naming the file, SQLite's message and the statement,
// and SQLite's extended result code when it came from SQLite.
class TRELLIS_EXPORT StoreError : public std::runtime_error {
public:
    StoreError(HRESULT hr, const std::string& what, int sqliteCode = 0);
    ~StoreError() override;
    HRESULT hr() const { return hr_; }
    int sqliteCode() const { return sqliteCode_; }

private:
    HRESULT hr_;
    int sqliteCode_;
};

inline constexpr int kBusyTimeoutMs = 10000;

class Connection;

// What a store's file is, and what its failures are called.
struct Format {
    int32_t applicationId = 0;
    int schemaVersion = 1;
    // Run once, in the transaction that makes the store; it sets application_id and user_version itself.
    const char* schema = nullptr;
    // "a registry store": a file of another kind is refused as "<file>: not a registry store".
    const char* kind = nullptr;
    // Pragmas of every connection besides foreign_keys = ON (may be null).
    const char* settings = nullptr;
    HRESULT openFailure = 0;   // the file cannot be opened at all
    HRESULT readFailure = 0;   // not ours, unreadable, or a setting refused
    HRESULT writeFailure = 0;  // the schema cannot be made
    // A statement that would duplicate a unique or primary key (0: its own failure).
    HRESULT keyTaken = 0;
    // The first contents, in the same transaction as the schema (may be empty).
    std::function<void(Connection&)> populate;
};

class TRELLIS_EXPORT Connection {
public:
    // Opens the file (creating it and its schema when missing) or throws StoreError.
    Connection(std::string file, Format format);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& file() const { return file_; }
    const Format& format() const { return format_; }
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
    void open();
    void close();

    std::string file_;
    Format format_;
    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// One use of a prepared statement: binds (texts and blobs are copied), steps, reads columns; reset when it
// goes out of scope. Every failure throws StoreError with the statement's failure HRESULT.
class TRELLIS_EXPORT Statement {
public:
    // Failures are the store's read failure.
    Statement(Connection& connection, const char* sql);
    Statement(Connection& connection, const char* sql, HRESULT failure);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, int64_t number);
    Statement& blob(int index, std::string_view bytes);
    // True for a row, false when done.
    bool step();
    // Steps to the end.
    void run();
    // The column's bytes (a text or a blob).
    std::string text(int column) const;
    int64_t integer(int column) const;
    bool isNull(int column) const;
    // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_BLOB, ...
    int type(int column) const;

private:
    Connection& connection_;
    sqlite3_stmt* stmt_;
    HRESULT failure_;
};

}  // namespace trellis::store
