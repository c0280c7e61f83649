#include "complus/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "complus/comadmin_errors.h"
#include "kernel/machine.h"

namespace trellis::complus {

namespace {

// 'TRCT' in the database header: a catalog store of this platform.
constexpr int kApplicationId = 0x54524354;
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS objects (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    collection TEXT NOT NULL,
    parent     INTEGER NOT NULL,
    key        TEXT NOT NULL,
    UNIQUE (collection, parent, key)
);
CREATE INDEX IF NOT EXISTS objects_by_parent ON objects (parent);
CREATE UNIQUE INDEX IF NOT EXISTS components_once ON objects (key) WHERE collection = 'Components';
CREATE TABLE IF NOT EXISTS properties (
    object INTEGER NOT NULL REFERENCES objects (id) ON DELETE CASCADE,
    name   TEXT NOT NULL,
    type   INTEGER NOT NULL,
    value  NOT NULL,
    PRIMARY KEY (object, name)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS objects_below AFTER DELETE ON objects
BEGIN
    DELETE FROM objects WHERE parent = OLD.id;
END;
PRAGMA application_id = 1414677332;
PRAGMA user_version = 1;
)sql";
static_assert(kApplicationId == 1414677332 && kSchemaVersion == 1, "keep kSchema's pragmas in step");

bool isFailure(int rc) { return rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE; }

std::mutex& hookLock() {
    static std::mutex m;
    return m;
}
std::function<void()>& hook() {
    static auto* h = new std::function<void()>();
    return *h;
}

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt, HRESULT failure) : db_(db), stmt_(stmt), failure_(failure) {}
    ~Statement() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement& bind(int i, std::string_view text) {
        check(sqlite3_bind_text(stmt_, i, text.data() ? text.data() : "", int(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int i, int64_t n) {
        check(sqlite3_bind_int64(stmt_, i, n));
        return *this;
    }
    // One step; false at the end. The extended code of a failure is kept for constraint checks.
    bool step() {
        int rc = sqlite3_step(stmt_);
        last_ = rc;
        if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
            throw StoreError(COMADMIN_E_OBJECTEXISTS, "an object with this key exists");
        if (isFailure(rc)) check(rc);
        return rc == SQLITE_ROW;
    }
    std::string text(int c) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
        return p ? std::string(p, size_t(sqlite3_column_bytes(stmt_, c))) : std::string();
    }
    int64_t integer(int c) const { return sqlite3_column_int64(stmt_, c); }

private:
    void check(int rc) {
        if (rc == SQLITE_OK) return;
        throw StoreError(failure_, std::string("catalog.db: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    HRESULT failure_;
    int last_ = SQLITE_OK;
};

Value readValue(int type, const Statement& s, int column) {
    switch (type) {
    case VT_BSTR: return Value::ofText(toUtf16(s.text(column)));
    case VT_BOOL: return Value::ofBool(s.integer(column) != 0);
    default: return Value::ofLong(int32_t(s.integer(column)));
    }
}

}  // namespace

Connection::Connection() {
    try {
        file_ = machine::path("catalog.db");
    } catch (const std::exception& e) {
        throw StoreError(COMADMIN_E_REGDB_NOTOPEN, e.what());
    }
    try {
        int rc = sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) fail(COMADMIN_E_REGDB_NOTOPEN, rc, "open");
        sqlite3_extended_result_codes(db_, 1);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::string name = file_ + suffix;
            struct stat st;
            if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(name.c_str(), 0600);
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        exec("PRAGMA foreign_keys = ON", COMADMIN_E_REGDB_NOTOPEN);
        exec("PRAGMA recursive_triggers = ON", COMADMIN_E_REGDB_NOTOPEN);

        auto header = [&](const char* sql) {
            Statement s(db_, statement(sql), COMADMIN_E_REGDB_NOTOPEN);
            return s.step() ? s.integer(0) : 0;
        };
        int64_t appId = header("PRAGMA application_id");
        if (appId != 0 && appId != kApplicationId)
            throw StoreError(COMADMIN_E_REGDB_NOTOPEN, file_ + ": not a catalog store");
        int64_t version = header("PRAGMA user_version");
        if (version > kSchemaVersion)
            throw StoreError(COMADMIN_E_REGDB_NOTOPEN, file_ + ": made by a newer version");
        if (appId == 0 && version == 0) {
            // A file that holds tables but no header is some other database: never take it over.
            if (header("SELECT count(*) FROM sqlite_master") != 0)
                throw StoreError(COMADMIN_E_REGDB_NOTOPEN, file_ + ": not a catalog store");
        }

        // WAL mode needs a moment alone with a new file; another process setting it up answers BUSY at once.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            sqlite3_stmt* mode = statement("PRAGMA journal_mode = WAL");
            int step = sqlite3_step(mode);
            const unsigned char* answer = step == SQLITE_ROW ? sqlite3_column_text(mode, 0) : nullptr;
            bool wal = answer && std::string_view(reinterpret_cast<const char*>(answer)) == "wal";
            sqlite3_reset(mode);
            if (wal) break;
            if (step != SQLITE_ROW && (step & 0xFF) != SQLITE_BUSY && (step & 0xFF) != SQLITE_LOCKED)
                fail(COMADMIN_E_REGDB_NOTOPEN, step, "PRAGMA journal_mode = WAL");
            if (std::chrono::steady_clock::now() > deadline)
                throw StoreError(COMADMIN_E_REGDB_NOTOPEN, file_ + ": cannot switch to WAL mode");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        exec("PRAGMA synchronous = FULL", COMADMIN_E_REGDB_NOTOPEN);
        if (version < kSchemaVersion) {
            exec("BEGIN IMMEDIATE", COMADMIN_E_REGDB_SYSTEMERR);
            try {
                if (header("PRAGMA user_version") < kSchemaVersion) exec(kSchema, COMADMIN_E_REGDB_SYSTEMERR);
                exec("COMMIT", COMADMIN_E_REGDB_SYSTEMERR);
            } catch (...) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        }
    } catch (...) {
        for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
        throw;
    }
}

Connection::~Connection() {
    if (inTransaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

sqlite3_stmt* Connection::statement(const char* sql) {
    if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(COMADMIN_E_REGDB_NOTOPEN, rc, sql);
    statements_.emplace(sql, stmt);
    return stmt;
}

void Connection::exec(const char* sql, HRESULT failure) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(failure, rc, sql);
}

void Connection::fail(HRESULT hr, int rc, const char* what) {
    std::string text = file_ + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    if (what) text += std::string(" (") + what + ")";
    throw StoreError(hr, text);
}

std::vector<StoredObject> Connection::load(const char* collection, int64_t parent) {
    std::vector<StoredObject> out;
    {
        Statement s(db_, statement("SELECT id, key FROM objects WHERE collection = ?1 AND parent = ?2 ORDER BY id"),
                    COMADMIN_E_REGDB_SYSTEMERR);
        s.bind(1, std::string_view(collection)).bind(2, parent);
        while (s.step()) out.push_back({s.integer(0), toUtf16(s.text(1)), {}});
    }
    for (StoredObject& o : out) {
        Statement s(db_, statement("SELECT name, type, value FROM properties WHERE object = ?1"),
                    COMADMIN_E_REGDB_SYSTEMERR);
        s.bind(1, o.id);
        while (s.step()) o.values[s.text(0)] = readValue(int(s.integer(1)), s, 2);
    }
    return out;
}

std::optional<StoredObject> Connection::loadOne(int64_t id) {
    StoredObject o;
    {
        Statement s(db_, statement("SELECT id, key FROM objects WHERE id = ?1"), COMADMIN_E_REGDB_SYSTEMERR);
        s.bind(1, id);
        if (!s.step()) return std::nullopt;
        o.id = s.integer(0);
        o.key = toUtf16(s.text(1));
    }
    Statement s(db_, statement("SELECT name, type, value FROM properties WHERE object = ?1"), COMADMIN_E_REGDB_SYSTEMERR);
    s.bind(1, id);
    while (s.step()) o.values[s.text(0)] = readValue(int(s.integer(1)), s, 2);
    return o;
}

std::optional<int64_t> Connection::find(const char* collection, int64_t parent, std::u16string_view key) {
    Statement s(db_, statement("SELECT id FROM objects WHERE collection = ?1 AND parent = ?2 AND key = ?3"),
                COMADMIN_E_REGDB_SYSTEMERR);
    std::string k = toUtf8(key);
    s.bind(1, std::string_view(collection)).bind(2, parent).bind(3, k);
    if (!s.step()) return std::nullopt;
    return s.integer(0);
}

bool Connection::exists(int64_t id) {
    Statement s(db_, statement("SELECT 1 FROM objects WHERE id = ?1"), COMADMIN_E_REGDB_SYSTEMERR);
    s.bind(1, id);
    return s.step();
}

std::optional<int64_t> Connection::parentOf(int64_t id) {
    Statement s(db_, statement("SELECT parent FROM objects WHERE id = ?1"), COMADMIN_E_REGDB_SYSTEMERR);
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return s.integer(0);
}

std::optional<int64_t> Connection::findComponentAnywhere(std::u16string_view clsidKey) {
    Statement s(db_, statement("SELECT id FROM objects WHERE collection = 'Components' AND key = ?1"),
                COMADMIN_E_REGDB_SYSTEMERR);
    std::string k = toUtf8(clsidKey);
    s.bind(1, k);
    if (!s.step()) return std::nullopt;
    return s.integer(0);
}

void Connection::begin() {
    exec("BEGIN IMMEDIATE", COMADMIN_E_REGDB_SYSTEMERR);
    inTransaction_ = true;
}

void Connection::commit() {
    {
        std::lock_guard lock(hookLock());
        if (hook()) hook()();
    }
    exec("COMMIT", COMADMIN_E_REGDB_SYSTEMERR);
    inTransaction_ = false;
}

void Connection::rollback() {
    if (!inTransaction_) return;
    inTransaction_ = false;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int64_t Connection::insert(const char* collection, int64_t parent, std::u16string_view key) {
    Statement s(db_, statement("INSERT INTO objects (collection, parent, key) VALUES (?1, ?2, ?3)"),
                COMADMIN_E_REGDB_SYSTEMERR);
    std::string k = toUtf8(key);
    s.bind(1, std::string_view(collection)).bind(2, parent).bind(3, k).step();
    return sqlite3_last_insert_rowid(db_);
}

void Connection::setKey(int64_t id, std::u16string_view key) {
    Statement s(db_, statement("UPDATE objects SET key = ?2 WHERE id = ?1"), COMADMIN_E_REGDB_SYSTEMERR);
    std::string k = toUtf8(key);
    s.bind(1, id).bind(2, k).step();
}

void Connection::setValue(int64_t id, const std::string& name, const Value& v) {
    Statement s(db_,
                statement("INSERT INTO properties (object, name, type, value) VALUES (?1, ?2, ?3, ?4) "
                          "ON CONFLICT (object, name) DO UPDATE SET type = excluded.type, value = excluded.value"),
                COMADMIN_E_REGDB_SYSTEMERR);
    s.bind(1, id).bind(2, name).bind(3, int64_t(v.vt));
    if (v.vt == VT_BSTR)
        s.bind(4, std::string_view(toUtf8(v.text)));
    else
        s.bind(4, int64_t(v.number));
    s.step();
}

void Connection::remove(int64_t id) {
    Statement s(db_, statement("DELETE FROM objects WHERE id = ?1"), COMADMIN_E_REGDB_SYSTEMERR);
    s.bind(1, id).step();
}

HRESULT inTransaction(const std::function<HRESULT(Connection&)>& fn) {
    try {
        Connection c;
        c.begin();
        HRESULT hr = fn(c);
        if (FAILED(hr)) {
            c.rollback();
            return hr;
        }
        c.commit();
        return hr;
    } catch (const StoreError& e) {
        return e.hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT withConnection(const std::function<HRESULT(Connection&)>& fn) {
    try {
        Connection c;
        return fn(c);
    } catch (const StoreError& e) {
        return e.hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace testing {
void setBeforeCommitHook(std::function<void()> h) {
    std::lock_guard lock(hookLock());
    hook() = std::move(h);
}
}  // namespace testing

}  // namespace trellis::complus
