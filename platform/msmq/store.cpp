#include "msmq/store.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/guid.h"
#include "base/text.h"
#include "kernel/machine.h"
#include "msmq/testing.h"

namespace trellis::msmq::detail {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS machine (
    id   INTEGER PRIMARY KEY CHECK (id = 1),
    guid BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS queues (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    guid           BLOB NOT NULL,
    private        INTEGER NOT NULL,
    name           TEXT NOT NULL,
    folded         TEXT NOT NULL,
    label          TEXT NOT NULL,
    transactional  INTEGER NOT NULL,
    world_readable INTEGER NOT NULL,
    created        INTEGER NOT NULL,
    modified       INTEGER NOT NULL,
    UNIQUE (private, folded)
);
CREATE TABLE IF NOT EXISTS messages (
    seq          INTEGER PRIMARY KEY AUTOINCREMENT,
    queue        INTEGER NOT NULL REFERENCES queues (id) ON DELETE CASCADE,
    priority     INTEGER NOT NULL,
    label        TEXT NOT NULL,
    app_specific INTEGER NOT NULL,
    body_type    INTEGER NOT NULL,
    body         BLOB NOT NULL,
    extension    BLOB NOT NULL,
    sent         INTEGER NOT NULL,
    arrived      INTEGER NOT NULL,
    damaged      INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS messages_in_order ON messages (queue, damaged, priority DESC, seq);
PRAGMA application_id = 1414679889;
PRAGMA user_version = 1;
)sql";
static_assert(kApplicationId == 1414679889 && kSchemaVersion == 1, "keep kSchema's pragmas in step");

// Thrown inside this file only; every entry point turns it into its HRESULT.
struct Failure {
    HRESULT hr;
};

class Connection {
public:
    explicit Connection(const std::string& file) {
        int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        try {
            if (rc != SQLITE_OK) throw Failure{MQ_ERROR_SERVICE_NOT_AVAILABLE};
            for (const char* suffix : {"", "-wal", "-shm"}) {
                std::string name = file + suffix;
                struct stat st;
                if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(name.c_str(), 0600);
            }
            sqlite3_busy_timeout(db_, kBusyTimeoutMs);
            exec("PRAGMA foreign_keys = ON", MQ_ERROR_SERVICE_NOT_AVAILABLE);
            int64_t appId = pragma("PRAGMA application_id");
            if (appId != 0 && appId != kApplicationId) throw Failure{MQ_ERROR_SERVICE_NOT_AVAILABLE};
            int64_t version = pragma("PRAGMA user_version");
            if (version > kSchemaVersion) throw Failure{MQ_ERROR_SERVICE_NOT_AVAILABLE};
            // A new file's journal mode can only change while no other process is setting it up: SQLite
            // answers SQLITE_BUSY at once then, so retry within the busy timeout.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
            for (;;) {
                sqlite3_stmt* s = nullptr;
                sqlite3_prepare_v2(db_, "PRAGMA journal_mode = WAL", -1, &s, nullptr);
                int step = s ? sqlite3_step(s) : SQLITE_ERROR;
                bool wal = step == SQLITE_ROW && sqlite3_column_text(s, 0) &&
                           std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal") == 0;
                sqlite3_finalize(s);
                if (wal) break;
                if (step != SQLITE_ROW && (step & 0xFF) != SQLITE_BUSY && (step & 0xFF) != SQLITE_LOCKED)
                    throw Failure{MQ_ERROR_SERVICE_NOT_AVAILABLE};
                if (std::chrono::steady_clock::now() > deadline) throw Failure{MQ_ERROR_SERVICE_NOT_AVAILABLE};
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            exec("PRAGMA synchronous = FULL", MQ_ERROR_SERVICE_NOT_AVAILABLE);
            if (version < kSchemaVersion) {
                exec("BEGIN IMMEDIATE", MQ_ERROR_SERVICE_NOT_AVAILABLE);
                try {
                    if (pragma("PRAGMA user_version") < kSchemaVersion) {
                        exec(kSchema, MQ_ERROR_SERVICE_NOT_AVAILABLE);
                        GUID machine = newGuid();
                        Stmt insert(*this, "INSERT OR IGNORE INTO machine (id, guid) VALUES (1, ?)");
                        insert.blob(1, &machine, sizeof machine);
                        insert.run();
                    }
                    exec("COMMIT", MQ_ERROR_SERVICE_NOT_AVAILABLE);
                } catch (...) {
                    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                    throw;
                }
            }
            Stmt machine(*this, "SELECT guid FROM machine WHERE id = 1");
            if (!machine.step()) throw Failure{MQ_ERROR_SERVICE_NOT_AVAILABLE};
            auto guid = machine.bytes(0);
            if (guid.size() != sizeof machine_) throw Failure{MQ_ERROR_SERVICE_NOT_AVAILABLE};
            std::memcpy(&machine_, guid.data(), sizeof machine_);
        } catch (...) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw;
        }
    }
    ~Connection() {
        for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const GUID& machine() const { return machine_; }
    sqlite3* handle() const { return db_; }
    // Before closing a connection whose file has gone: SQLite must not delete WAL files by name (a new
    // store of the same name may own them by now).
    void keepSidecarFiles() {
        int persist = 1;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    pid_t owner() const { return owner_; }

    void exec(const char* sql, HRESULT failure) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw Failure{failure};
    }
    sqlite3_stmt* statement(const char* sql) {
        if (auto found = statements_.find(sql); found != statements_.end()) return found->second;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            throw Failure{MQ_ERROR_SERVICE_NOT_AVAILABLE};
        statements_.emplace(sql, stmt);
        return stmt;
    }

    // One use of a prepared statement; reset when it goes out of scope.
    class Stmt {
    public:
        Stmt(Connection& c, const char* sql) : stmt_(c.statement(sql)) {}
        ~Stmt() {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
        Stmt& text(int i, std::u16string_view t) {
            std::string utf8 = toUtf8(t);
            sqlite3_bind_text(stmt_, i, utf8.data(), int(utf8.size()), SQLITE_TRANSIENT);
            return *this;
        }
        Stmt& integer(int i, int64_t v) {
            sqlite3_bind_int64(stmt_, i, v);
            return *this;
        }
        Stmt& blob(int i, const void* p, size_t n) {
            sqlite3_bind_blob(stmt_, i, n ? p : "", int(n), SQLITE_TRANSIENT);
            return *this;
        }
        bool step() {
            int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            if ((rc & 0xFF) == SQLITE_CONSTRAINT) throw Failure{MQ_ERROR_QUEUE_EXISTS};
            throw Failure{MQ_ERROR_MESSAGE_STORAGE_FAILED};
        }
        void run() { step(); }
        int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
        int type(int column) const { return sqlite3_column_type(stmt_, column); }
        std::u16string text(int column) const {
            const unsigned char* t = sqlite3_column_text(stmt_, column);
            int n = sqlite3_column_bytes(stmt_, column);
            return t ? toUtf16(std::string_view(reinterpret_cast<const char*>(t), size_t(n))) : std::u16string();
        }
        std::vector<uint8_t> bytes(int column) const {
            const void* p = sqlite3_column_blob(stmt_, column);
            int n = sqlite3_column_bytes(stmt_, column);
            if (!p || n <= 0) return {};
            return std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        }

    private:
        sqlite3_stmt* stmt_;
    };

private:
    int64_t pragma(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
            sqlite3_finalize(s);
            throw Failure{MQ_ERROR_SERVICE_NOT_AVAILABLE};
        }
        int rc = sqlite3_step(s);
        int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
        sqlite3_finalize(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw Failure{MQ_ERROR_SERVICE_NOT_AVAILABLE};
        return v;
    }

    sqlite3* db_ = nullptr;
    GUID machine_{};
    pid_t owner_ = ::getpid();
    std::map<const char*, sqlite3_stmt*> statements_;
};
using Stmt = Connection::Stmt;

// One connection per store file of this process, shared by its threads under one mutex. A child made by
// fork() leaves its parent's connections alone (closing them would checkpoint the parent's WAL).
struct Connections {
    std::mutex mutex;
    std::map<std::string, Connection*> byFile;
};
Connections& connections() {
    static Connections* c = [] {
        auto* made = new Connections;  // never destroyed: a forked child must not close them
        // A fork while another thread uses the store would leave the child's mutex locked for ever.
        pthread_atfork([] { connections().mutex.lock(); }, [] { connections().mutex.unlock(); },
                       [] { connections().mutex.unlock(); });
        return made;
    }();
    return *c;
}

std::mutex hookMutex;
std::function<void()> commitHook;

void beforeCommit() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = commitHook;
    }
    if (hook) hook();
}

// Runs fn(connection) inside one transaction and commits; any failure rolls back. A writing transaction
// begins IMMEDIATE (writers queue up for the busy timeout); a reading one sees one committed state.
enum class Kind { Read, Write };
template <class F>
HRESULT transact(Kind kind, F&& fn) {
    Connections& c = connections();
    std::lock_guard lock(c.mutex);
    Connection* db = nullptr;
    try {
        std::string file = machine::path("queues.db");
        auto found = c.byFile.find(file);
        if (found != c.byFile.end() && found->second->owner() != ::getpid()) {
            c.byFile.erase(found);  // the parent's: abandoned
            found = c.byFile.end();
        }
        if (found == c.byFile.end()) {
            // Another machine directory: let go of stores whose file has gone (a test's machine removed).
            for (auto it = c.byFile.begin(); it != c.byFile.end();) {
                struct stat st;
                if (::stat(it->first.c_str(), &st) != 0 && errno == ENOENT && it->second->owner() == ::getpid()) {
                    it->second->keepSidecarFiles();
                    delete it->second;
                    it = c.byFile.erase(it);
                } else {
                    ++it;
                }
            }
            found = c.byFile.emplace(file, new Connection(file)).first;
        }
        db = found->second;
    } catch (const Failure& f) {
        return f.hr;
    } catch (const std::exception&) {
        return MQ_ERROR_SERVICE_NOT_AVAILABLE;  // the machine directory itself is unusable
    }
    const int changesBefore = sqlite3_total_changes(db->handle());
    try {
        db->exec(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN", MQ_ERROR_MESSAGE_STORAGE_FAILED);
    } catch (const Failure& f) {
        return f.hr;
    }
    try {
        HRESULT hr = fn(*db);
        if (FAILED(hr)) {
            db->exec("ROLLBACK", MQ_ERROR_MESSAGE_STORAGE_FAILED);
            return hr;
        }
        if (kind == Kind::Write && sqlite3_total_changes(db->handle()) != changesBefore) beforeCommit();
        db->exec("COMMIT", MQ_ERROR_MESSAGE_STORAGE_FAILED);
        return hr;
    } catch (const Failure& f) {
        try {
            db->exec("ROLLBACK", MQ_ERROR_MESSAGE_STORAGE_FAILED);
        } catch (const Failure&) {
        }
        return f.hr;
    }
}

constexpr const char* kQueueColumns =
    "id, guid, private, name, label, transactional, world_readable, created, modified";

QueueInfo queueOf(Connection& db, const Stmt& s) {
    QueueInfo q;
    q.id = s.integer(0);
    auto guid = s.bytes(1);
    if (guid.size() == sizeof q.guid) std::memcpy(&q.guid, guid.data(), sizeof q.guid);
    q.path.isPrivate = s.integer(2) != 0;
    q.path.name = s.text(3);
    q.label = s.text(4);
    q.transactional = s.integer(5) != 0;
    q.worldReadable = s.integer(6) != 0;
    q.created = s.integer(7);
    q.modified = s.integer(8);
    q.machine = db.machine();
    return q;
}

std::optional<QueueInfo> findByName(Connection& db, const PathName& path) {
    static const std::string sql =
        std::string("SELECT ") + kQueueColumns + " FROM queues WHERE private = ? AND folded = ?";
    Stmt s(db, sql.c_str());
    s.integer(1, path.isPrivate).text(2, foldName(path.name));
    if (!s.step()) return std::nullopt;
    return queueOf(db, s);
}

bool queueExists(Connection& db, int64_t id) {
    Stmt s(db, "SELECT 1 FROM queues WHERE id = ?");
    s.integer(1, id);
    return s.step();
}

}  // namespace

Result<QueueInfo> insertQueue(const PathName& path, const CreateOptions& options, int64_t now) {
    QueueInfo made;
    HRESULT hr = transact(Kind::Write, [&](Connection& db) -> HRESULT {
        if (findByName(db, path)) return MQ_ERROR_QUEUE_EXISTS;
        GUID guid = newGuid();
        Stmt s(db,
               "INSERT INTO queues (guid, private, name, folded, label, transactional, world_readable, created, "
               "modified) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.blob(1, &guid, sizeof guid)
            .integer(2, path.isPrivate)
            .text(3, path.name)
            .text(4, foldName(path.name))
            .text(5, options.label)
            .integer(6, options.transactional)
            .integer(7, options.worldReadable)
            .integer(8, now)
            .integer(9, now);
        s.run();
        auto found = findByName(db, path);
        if (!found) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
        made = *found;
        return S_OK;
    });
    if (FAILED(hr)) return Error{hr};
    return made;
}

Result<QueueInfo> queueByName(const PathName& path) {
    std::optional<QueueInfo> found;
    HRESULT hr = transact(Kind::Read, [&](Connection& db) -> HRESULT {
        found = findByName(db, path);
        return found ? S_OK : MQ_ERROR_QUEUE_NOT_FOUND;
    });
    if (FAILED(hr)) return Error{hr};
    return *found;
}

Result<std::optional<QueueInfo>> queueById(int64_t id) {
    std::optional<QueueInfo> found;
    HRESULT hr = transact(Kind::Read, [&](Connection& db) -> HRESULT {
        static const std::string sql = std::string("SELECT ") + kQueueColumns + " FROM queues WHERE id = ?";
        Stmt s(db, sql.c_str());
        s.integer(1, id);
        if (s.step()) found = queueOf(db, s);
        return S_OK;
    });
    if (FAILED(hr)) return Error{hr};
    return found;
}

Result<int64_t> removeQueue(const PathName& path) {
    int64_t id = 0;
    HRESULT hr = transact(Kind::Write, [&](Connection& db) -> HRESULT {
        auto found = findByName(db, path);
        if (!found) return MQ_ERROR_QUEUE_NOT_FOUND;
        id = found->id;
        Stmt s(db, "DELETE FROM queues WHERE id = ?");
        s.integer(1, id).run();
        return S_OK;
    });
    if (FAILED(hr)) return Error{hr};
    return id;
}

HRESULT updateLabel(const PathName& path, std::u16string_view label, int64_t now) {
    return transact(Kind::Write, [&](Connection& db) -> HRESULT {
        auto found = findByName(db, path);
        if (!found) return MQ_ERROR_QUEUE_NOT_FOUND;
        Stmt s(db, "UPDATE queues SET label = ?, modified = ? WHERE id = ?");
        s.text(1, label).integer(2, now).integer(3, found->id).run();
        return S_OK;
    });
}

HRESULT insertMessage(int64_t queue, Message& message, int64_t now) {
    return transact(Kind::Write, [&](Connection& db) -> HRESULT {
        if (!queueExists(db, queue)) return MQ_ERROR_QUEUE_DELETED;
        Stmt s(db,
               "INSERT INTO messages (queue, priority, label, app_specific, body_type, body, extension, sent, "
               "arrived) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.integer(1, queue)
            .integer(2, message.priority)
            .text(3, message.label)
            .integer(4, message.appSpecific)
            .integer(5, message.body.type)
            .blob(6, message.body.bytes.data(), message.body.bytes.size())
            .blob(7, message.extension.data(), message.extension.size())
            .integer(8, now)
            .integer(9, now);
        s.run();
        message.sequence = sqlite3_last_insert_rowid(db.handle());
        message.machine = db.machine();
        message.sentTime = message.arrivedTime = now;
        return S_OK;
    });
}

Result<std::optional<Message>> firstMessage(int64_t queue, bool remove, bool wantBody) {
    std::optional<Message> found;
    bool damaged = false;
    HRESULT hr = transact(Kind::Write, [&](Connection& db) -> HRESULT {
        if (!queueExists(db, queue)) return MQ_ERROR_QUEUE_DELETED;
        Stmt s(db,
               "SELECT seq, priority, label, app_specific, body_type, body, extension, sent, arrived FROM messages "
               "WHERE queue = ? AND damaged = 0 ORDER BY priority DESC, seq LIMIT 1");
        s.integer(1, queue);
        if (!s.step()) return S_OK;
        Message m;
        m.sequence = s.integer(0);
        int64_t priority = s.integer(1), appSpecific = s.integer(3), bodyType = s.integer(4);
        m.label = s.text(2);
        m.body.bytes = s.bytes(5);
        m.extension = s.bytes(6);
        m.sentTime = s.integer(7);
        m.arrivedTime = s.integer(8);
        m.machine = db.machine();
        // Whatever the file holds is checked before it is believed.
        bool good = priority >= 0 && priority <= kMaxPriority && appSpecific >= INT32_MIN && appSpecific <= INT32_MAX &&
                    bodyType >= 0 && bodyType <= 0xFFFF && s.type(5) == SQLITE_BLOB && s.type(6) == SQLITE_BLOB &&
                    s.type(2) == SQLITE_TEXT && m.label.size() <= kMaxMessageLabel &&
                    m.extension.size() <= kMaxBodyBytes;
        if (good) {
            m.priority = int32_t(priority);
            m.appSpecific = int32_t(appSpecific);
            m.body.type = VARTYPE(bodyType);
            good = SUCCEEDED(m.body.check());
        }
        if (!good) {
            Stmt mark(db, "UPDATE messages SET damaged = 1 WHERE seq = ?");
            mark.integer(1, m.sequence).run();
            damaged = true;
            return S_OK;
        }
        if (remove) {
            Stmt del(db, "DELETE FROM messages WHERE seq = ?");
            del.integer(1, m.sequence).run();
        }
        if (!wantBody) m.body = Body{};
        found = std::move(m);
        return S_OK;
    });
    if (FAILED(hr)) return Error{hr};
    if (damaged) return Error{MQ_ERROR_MESSAGE_STORAGE_FAILED};
    return found;
}

Result<std::string> wakeDirectory() {
    try {
        std::string dir = machine::path("queues");
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error{MQ_ERROR_SERVICE_NOT_AVAILABLE};
        return dir;
    } catch (const std::exception&) {
        return Error{MQ_ERROR_SERVICE_NOT_AVAILABLE};
    }
}

}  // namespace trellis::msmq::detail

void trellis::msmq::testing::setCommitHook(std::function<void()> hook) {
    std::lock_guard lock(detail::hookMutex);
    detail::commitHook = std::move(hook);
}
