#include "registry/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "registry/cache.h"

namespace trellis::registry::detail {

namespace {

// 'TRRG' in the database header: a registry store of this platform.
constexpr int kApplicationId = 0x54525247;

// Every table in one place. Roots are rows with fixed ids and no parent; every other key has one.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys (
    id     INTEGER PRIMARY KEY,
    parent INTEGER REFERENCES keys (id),
    name   TEXT NOT NULL,
    folded TEXT NOT NULL,
    UNIQUE (parent, folded),
    CHECK (parent IS NOT NULL OR id IN (1, 2, 3))
);
CREATE TABLE IF NOT EXISTS key_values (
    key    INTEGER NOT NULL REFERENCES keys (id),
    name   TEXT NOT NULL,
    folded TEXT NOT NULL,
    data   TEXT NOT NULL,
    PRIMARY KEY (key, folded)
) WITHOUT ROWID;
INSERT OR IGNORE INTO keys (id, parent, name, folded) VALUES
    (1, NULL, 'HKEY_CLASSES_ROOT', 'hkey_classes_root'),
    (2, NULL, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),
    (3, NULL, 'HKEY_CURRENT_USER', 'hkey_current_user');
PRAGMA application_id = 1414681159;
PRAGMA user_version = 1;
)sql";
static_assert(kApplicationId == 1414681159 && kSchemaVersion == 1, "keep kSchema's pragmas in step");

bool isFailure(int rc) { return rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE; }

}  // namespace

Connection::Connection(std::string file) : file_(std::move(file)) {
    try {
        int rc = sqlite3_open_v2(file_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) fail(REGDB_E_READREGDB, rc);
        sqlite3_extended_result_codes(db_, 1);
        // The file exists now (SQLite creates it at open). The WAL and shared-memory files that SQLite
        // makes later take the database file's mode; those of an older process are set here too.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::string name = file_ + suffix;
            struct stat st;
            if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(name.c_str(), 0600);
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        exec("PRAGMA foreign_keys = ON", REGDB_E_READREGDB);

        // Whose file is it? (The first read of the file: a file that is not a database fails here.)
        auto header = [&](const char* sql) {
            Statement s(*this, sql);
            return s.step() ? s.integer(0) : 0;
        };
        int64_t appId = header("PRAGMA application_id");
        if (appId != 0 && appId != kApplicationId)
            throw StoreError(REGDB_E_READREGDB, file_ + ": not a registry store");
        int64_t version = header("PRAGMA user_version");
        if (version > kSchemaVersion)
            throw StoreError(REGDB_E_READREGDB, file_ + ": made by a newer version (schema " +
                                                    std::to_string(version) + ")");

        // WAL: readers never wait for the writer, and a writer killed at any point leaves the last
        // commit intact. Changing the mode of a new file needs a moment alone with it, and SQLite answers
        // SQLITE_BUSY at once (without waiting) while another process is setting up the same file: retry
        // within the busy timeout.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            sqlite3_stmt* mode = statement("PRAGMA journal_mode = WAL");
            int rc = sqlite3_step(mode);
            const unsigned char* answer = rc == SQLITE_ROW ? sqlite3_column_text(mode, 0) : nullptr;
            bool wal = answer && std::string_view(reinterpret_cast<const char*>(answer)) == "wal";
            sqlite3_reset(mode);
            if (wal) break;
            if (rc != SQLITE_ROW && (rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED)
                fail(REGDB_E_READREGDB, rc, "PRAGMA journal_mode = WAL");
            if (std::chrono::steady_clock::now() > deadline)
                throw StoreError(REGDB_E_READREGDB, file_ + ": cannot switch the store to WAL mode");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        exec("PRAGMA synchronous = FULL", REGDB_E_READREGDB);

        if (version < kSchemaVersion) {
            // First use of the store: make the schema, once, whichever process gets there first.
            exec("BEGIN IMMEDIATE", REGDB_E_WRITEREGDB);
            try {
                if (header("PRAGMA user_version") < kSchemaVersion) exec(kSchema, REGDB_E_WRITEREGDB);
                exec("COMMIT", REGDB_E_WRITEREGDB);
            } catch (...) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        }
        ++counters().storeOpens;
    } catch (...) {
        for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
        throw;
    }
}

Connection::~Connection() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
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
    if (rc != SQLITE_OK) fail(REGDB_E_READREGDB, rc, sql);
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
    throw StoreError(failure, text);
}

Statement::Statement(Connection& connection, const char* sql, HRESULT failure)
    : connection_(connection), stmt_(connection.statement(sql)), failure_(failure) {}

Statement::~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
    // A null pointer would bind SQL NULL; the empty name is a real name.
    int rc = sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "", int(text.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) connection_.fail(failure_, rc);
    return *this;
}

Statement& Statement::bind(int index, int64_t number) {
    int rc = sqlite3_bind_int64(stmt_, index, number);
    if (rc != SQLITE_OK) connection_.fail(failure_, rc);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (isFailure(rc)) connection_.fail(failure_, rc, sqlite3_sql(stmt_));
    return rc == SQLITE_ROW;
}

std::string Statement::text(int column) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

int64_t findChild(Connection& c, int64_t parent, std::string_view foldedName) {
    Statement s(c, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
    s.bind(1, parent).bind(2, foldedName);
    return s.step() ? s.integer(0) : 0;
}

int64_t findKey(Connection& c, const Path& path) {
    int64_t id = path.root;
    for (std::string_view part : path.parts) {
        id = findChild(c, id, fold(part));
        if (!id) return 0;
    }
    return id;
}

int64_t createKey(Connection& c, const Path& path) {
    int64_t id = path.root;
    for (std::string_view part : path.parts) {
        std::string folded = fold(part);
        int64_t child = findChild(c, id, folded);
        if (!child) {
            Statement insert(c, "INSERT INTO keys (parent, name, folded) VALUES (?1, ?2, ?3)", REGDB_E_WRITEREGDB);
            insert.bind(1, id).bind(2, part).bind(3, folded).step();
            child = sqlite3_last_insert_rowid(c.handle());
        }
        id = child;
    }
    return id;
}

std::vector<std::string> listSubkeys(Connection& c, int64_t key) {
    std::vector<std::string> names;
    Statement s(c, "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded, name");
    s.bind(1, key);
    while (s.step()) names.push_back(s.text(0));
    return names;
}

bool hasSubkeys(Connection& c, int64_t key) {
    Statement s(c, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    s.bind(1, key);
    return s.step();
}

std::vector<StoredValue> listValues(Connection& c, int64_t key) {
    std::vector<StoredValue> out;
    Statement s(c, "SELECT folded, name, data FROM key_values WHERE key = ?1 ORDER BY folded");
    s.bind(1, key);
    while (s.step()) out.push_back({s.text(0), s.text(1), s.text(2)});
    return out;
}

std::optional<std::string> readValue(Connection& c, int64_t key, std::string_view foldedName) {
    Statement s(c, "SELECT data FROM key_values WHERE key = ?1 AND folded = ?2");
    s.bind(1, key).bind(2, foldedName);
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

void writeValue(Connection& c, int64_t key, std::string_view name, std::string_view data) {
    // An existing value keeps the case of its name; only its data changes.
    Statement s(c,
                "INSERT INTO key_values (key, name, folded, data) VALUES (?1, ?2, ?3, ?4) "
                "ON CONFLICT (key, folded) DO UPDATE SET data = excluded.data",
                REGDB_E_WRITEREGDB);
    std::string folded = fold(name);
    s.bind(1, key).bind(2, name).bind(3, folded).bind(4, data).step();
}

bool removeValue(Connection& c, int64_t key, std::string_view foldedName) {
    Statement s(c, "DELETE FROM key_values WHERE key = ?1 AND folded = ?2", REGDB_E_WRITEREGDB);
    s.bind(1, key).bind(2, foldedName).step();
    return sqlite3_changes(c.handle()) > 0;
}

void removeTree(Connection& c, int64_t key) {
    Statement values(c,
                     "WITH RECURSIVE tree (id) AS (SELECT ?1 UNION ALL "
                     "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
                     "DELETE FROM key_values WHERE key IN (SELECT id FROM tree)",
                     REGDB_E_WRITEREGDB);
    values.bind(1, key).step();
    Statement keys(c,
                   "WITH RECURSIVE tree (id) AS (SELECT ?1 UNION ALL "
                   "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
                   "DELETE FROM keys WHERE id IN (SELECT id FROM tree)",
                   REGDB_E_WRITEREGDB);
    keys.bind(1, key).step();
}

int64_t dataVersion(Connection& c) {
    Statement s(c, "PRAGMA data_version");
    return s.step() ? s.integer(0) : 0;
}

}  // namespace trellis::registry::detail
