#include "kernel/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace trellis::store {

namespace {

bool isFailure(int rc) { return rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE; }

}  // namespace

StoreError::StoreError(HRESULT hr, const std::string& what, int sqliteCode)
    : std::runtime_error(what), hr_(hr), sqliteCode_(sqliteCode) {}

StoreError::~StoreError() = default;

Connection::Connection(std::string file, Format format) : file_(std::move(file)), format_(std::move(format)) {
    try {
        open();
    } catch (...) {
        close();
        throw;
    }
}

Connection::~Connection() { close(); }

void Connection::close() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Connection::open() {
    const HRESULT readFailure = format_.readFailure, writeFailure = format_.writeFailure;
    int rc = sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) fail(format_.openFailure, rc);
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    exec("PRAGMA foreign_keys = ON", readFailure);
    if (format_.settings) exec(format_.settings, readFailure);

    auto header = [&](const char* sql) {
        Statement s(*this, sql, readFailure);
        return s.step() ? s.integer(0) : 0;
    };
    // Whose file is it? The header and whether the file has tables are read together: another process
    // may be making the store at this moment, and a half-seen first commit must not look like someone
    // else's file. (A file that is not a database fails at this first read.)
    exec("BEGIN", readFailure);
    int64_t appId = 0, version = 0, tables = 0;
    try {
        appId = header("PRAGMA application_id");
        version = header("PRAGMA user_version");
        tables = header("SELECT count(*) FROM sqlite_schema");
        exec("COMMIT", readFailure);
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    const std::string notOurs = file_ + ": not " + format_.kind;
    if (appId != 0 && appId != format_.applicationId) throw StoreError(readFailure, notOurs);
    if (version > format_.schemaVersion)
        throw StoreError(readFailure,
                         file_ + ": made by a newer version (schema " + std::to_string(version) + ")");
    if (appId == 0 && tables != 0) throw StoreError(readFailure, notOurs);  // tables without our header

    // Ours, or new: private. The WAL and shared-memory files that SQLite makes later take the database
    // file's mode; those made earlier (by an older process, or by the read above) are set here too.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string name = file_ + suffix;
        struct stat st;
        if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(name.c_str(), 0600);
    }

    // WAL: readers never wait for the writer, and a writer killed at any point leaves the last commit
    // intact. Changing the mode of a new file needs a moment alone with it, and SQLite answers SQLITE_BUSY
    // at once (without waiting) while another process is setting up the same file: retry within the busy
    // timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        sqlite3_stmt* mode = statement("PRAGMA journal_mode = WAL");
        int step = sqlite3_step(mode);
        const unsigned char* answer = step == SQLITE_ROW ? sqlite3_column_text(mode, 0) : nullptr;
        bool wal = answer && std::string_view(reinterpret_cast<const char*>(answer)) == "wal";
        sqlite3_reset(mode);
        if (wal) break;
        if (step != SQLITE_ROW && (step & 0xFF) != SQLITE_BUSY && (step & 0xFF) != SQLITE_LOCKED)
            fail(readFailure, step, "PRAGMA journal_mode = WAL");
        if (std::chrono::steady_clock::now() > deadline)
            throw StoreError(readFailure, file_ + ": cannot switch the store to WAL mode");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    exec("PRAGMA synchronous = FULL", readFailure);

    if (version < format_.schemaVersion) {
        // First use of the store: make the schema, once, whichever process gets there first.
        exec("BEGIN IMMEDIATE", writeFailure);
        try {
            if (header("PRAGMA user_version") < format_.schemaVersion) {
                exec(format_.schema, writeFailure);
                if (format_.populate) format_.populate(*this);
            }
            exec("COMMIT", writeFailure);
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

void Connection::keepSidecarFiles() {
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

sqlite3_stmt* Connection::statement(const char* sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(format_.readFailure, rc, sql);
    statements_.emplace(sql, stmt);
    return stmt;
}

void Connection::exec(const char* sql, HRESULT failure) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(failure, rc, sql);
}

void Connection::fail(HRESULT failure, int rc, const char* sql) const {
    std::string text = file_ + ": ";
    text += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    text += " (SQLite " + std::to_string(rc) + ")";
    if (sql) text += std::string(" in \"") + std::string(sql).substr(0, 60) + "\"";
    throw StoreError(failure, text, rc);
}

Statement::Statement(Connection& connection, const char* sql)
    : Statement(connection, sql, connection.format().readFailure) {}

Statement::Statement(Connection& connection, const char* sql, HRESULT failure)
    : connection_(connection), stmt_(connection.statement(sql)), failure_(failure) {}

Statement::~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
    // A null pointer would bind SQL NULL; the empty text is a real text.
    int rc = sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "", int(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) connection_.fail(failure_, rc);
    return *this;
}

Statement& Statement::bind(int index, int64_t number) {
    int rc = sqlite3_bind_int64(stmt_, index, number);
    if (rc != SQLITE_OK) connection_.fail(failure_, rc);
    return *this;
}

Statement& Statement::blob(int index, std::string_view bytes) {
    int rc = sqlite3_bind_blob(stmt_, index, bytes.data() ? bytes.data() : "", int(bytes.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) connection_.fail(failure_, rc);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (!isFailure(rc)) return rc == SQLITE_ROW;
    HRESULT taken = connection_.format().keyTaken;
    if (taken && (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)) {
        std::string text = connection_.file() + ": the key is taken (" + sqlite3_errmsg(connection_.handle()) + ")";
        throw StoreError(taken, text, rc);
    }
    connection_.fail(failure_, rc, sqlite3_sql(stmt_));
}

void Statement::run() {
    while (step()) {
    }
}

std::string Statement::text(int column) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return p ? std::string(p, size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int Statement::type(int column) const { return sqlite3_column_type(stmt_, column); }

}  // namespace trellis::store
