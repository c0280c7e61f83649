/*
 * Keeps queues and their messages in SQLite, with one function for each operation on them. Each
 * such function hands a lambda to transact, which finds or opens the connection, begins a
 * transaction, runs the lambda, and commits or rolls back by its HRESULT. Lambdas leave their
 * results in captured variables, which the function returns only after the commit succeeded.
 * Threads of one process take turns under a single mutex, while separate processes are kept apart
 * by SQLite's own locking. Nothing here waits for a message: firstMessage answers an empty queue
 * with none.
 */
#include "msmq/store.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "base/guid.h"
#include "base/text.h"
#include "kernel/machine.h"
#include "kernel/sqlite_store.h"
#include "msmq/testing.h"

namespace trellis::msmq::detail {

namespace {

// AUTOINCREMENT keeps a deleted queue's id from being given out again, so an id still held by an
// open queue cannot come to mean another one. UNIQUE on private and folded lets a public and a
// private queue share a name, but not two spellings of it that differ only in case. The index
// follows the WHERE and ORDER BY of firstMessage, which then finds its row without sorting. SQLite
// acts on the cascade only while foreign keys are enabled on the connection.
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

using store::StoreError;

// One use of a prepared statement, with the queues' UTF-16 texts; reset when it goes out of scope. A
// failing statement is MQ_ERROR_MESSAGE_STORAGE_FAILED (a taken name the store's MQ_ERROR_QUEUE_EXISTS).
class Stmt : public store::Statement {
public:
    Stmt(store::Connection& c, const char* sql) : store::Statement(c, sql, MQ_ERROR_MESSAGE_STORAGE_FAILED) {}
    Stmt& text(int i, std::u16string_view t) {
        bind(i, toUtf8(t));
        return *this;
    }
    Stmt& integer(int i, int64_t v) {
        bind(i, v);
        return *this;
    }
    Stmt& blob(int i, const void* p, size_t n) {
        // An empty vector's data() may be null, and SQLite binds a null pointer as NULL, which the
        // NOT NULL columns body and extension refuse. For n of 0 a non-null pointer is therefore
        // passed.
        store::Statement::blob(i, std::string_view(n ? static_cast<const char*>(p) : "", n));
        return *this;
    }
    using store::Statement::integer;
    std::u16string text(int column) const { return toUtf16(store::Statement::text(column)); }
    std::vector<uint8_t> bytes(int column) const {
        std::string b = store::Statement::text(column);
        return std::vector<uint8_t>(b.begin(), b.end());
    }
};

// The first contents: the machine's identity.
void populate(store::Connection& c) {
    GUID machine = newGuid();
    // The fixed id 1 with OR IGNORE means that an identity already present wins: if this runs a
    // second time on a file, the new GUID is dropped and the stored one stays.
    store::Statement insert(c, "INSERT OR IGNORE INTO machine (id, guid) VALUES (1, ?)",
                            MQ_ERROR_SERVICE_NOT_AVAILABLE);
    insert.blob(1, std::string_view(reinterpret_cast<const char*>(&machine), sizeof machine)).run();
}

// keyTaken is what a breach of a unique key turns into, here a queue name already in use. Trouble
// with the store as a whole is MQ_ERROR_SERVICE_NOT_AVAILABLE, while Stmt gives its own code for
// single statements.
const store::Format& queueFormat() {
    static const store::Format f{
        .applicationId = kApplicationId,
        .schemaVersion = kSchemaVersion,
        .schema = kSchema,
        .kind = "a queue store",
        .openFailure = MQ_ERROR_SERVICE_NOT_AVAILABLE,
        .readFailure = MQ_ERROR_SERVICE_NOT_AVAILABLE,
        .writeFailure = MQ_ERROR_SERVICE_NOT_AVAILABLE,
        .keyTaken = MQ_ERROR_QUEUE_EXISTS,
        .populate = populate,
    };
    return f;
}

// Reads the machine's identity once on opening, so that every queue and message can be stamped
// with it without another query.
class Connection : public store::Connection {
public:
    explicit Connection(const std::string& file) : store::Connection(file, queueFormat()) {
        store::Statement machine(*this, "SELECT guid FROM machine WHERE id = 1");
        std::string guid = machine.step() ? machine.text(0) : std::string();
        // A missing row gives an empty string, so this one test covers both no identity and one of
        // the wrong length.
        if (guid.size() != sizeof machine_)
            throw StoreError(MQ_ERROR_SERVICE_NOT_AVAILABLE, file + ": no machine identity");
        std::memcpy(&machine_, guid.data(), sizeof machine_);
    }

    const GUID& machine() const { return machine_; }
    pid_t owner() const { return owner_; }

private:
    GUID machine_{};
    // The process that opened the connection. After a fork the child's getpid() differs, which is
    // how transact recognises a connection it inherited.
    pid_t owner_ = ::getpid();
};

// One connection per store file of this process, shared by its threads under one mutex. A child made by
// fork() leaves its parent's connections alone (closing them would checkpoint the parent's WAL).
struct Connections {
    std::mutex mutex;
    // Keyed by the full path of the store file. The map owns the connections through raw pointers,
    // so that erasing an entry does not close its connection; transact deletes explicitly where
    // closing is wanted.
    std::map<std::string, Connection*> byFile;
};
// The three handlers run before the fork, then in the parent and in the child. The first takes the
// mutex, so no transaction is halfway through at the fork, and each side then releases its own
// copy.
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

// The hook is copied under hookMutex and called outside it, so a hook may itself call
// setCommitHook. It still runs while transact holds the connections' mutex, so it must not use the
// store.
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
// The mutex is held from here to the return, fn included. It is not recursive, so fn must not call
// transact or a function built on it; helpers such as findByName take the open connection instead.
template <class F>
HRESULT transact(Kind kind, F&& fn) {
    Connections& c = connections();
    std::lock_guard lock(c.mutex);
    Connection* db = nullptr;
    try {
        // Asked for on each call, so a process whose machine directory changes moves to the other
        // store with its next operation.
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
                // Only ENOENT counts as gone; after another error, such as a denied directory, the
                // connection is kept. One inherited through a fork is passed over as well, because
                // deleting it would close the parent's store.
                if (::stat(it->first.c_str(), &st) != 0 && errno == ENOENT && it->second->owner() == ::getpid()) {
                    it->second->keepSidecarFiles();
                    delete it->second;
                    it = c.byFile.erase(it);
                } else {
                    ++it;
                }
            }
            // If the constructor throws, nothing has entered the map, so the next call tries to
            // open the store again.
            found = c.byFile.emplace(file, new Connection(file)).first;
        }
        db = found->second;
    } catch (const StoreError& e) {
        return e.hr();
    } catch (const std::exception&) {
        return MQ_ERROR_SERVICE_NOT_AVAILABLE;  // the machine directory itself is unusable
    }
    // SQLite counts changed rows over the whole life of the connection, so only the difference
    // tells what this transaction did. With 57 before and 57 after, as when firstMessage finds an
    // empty queue, the commit hook is not called.
    const int changesBefore = sqlite3_total_changes(db->handle());
    try {
        db->exec(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN", MQ_ERROR_MESSAGE_STORAGE_FAILED);
    } catch (const StoreError& e) {
        // BEGIN failed, for instance because another process held the write lock beyond the busy
        // timeout, so there is no transaction to roll back.
        return e.hr();
    }
    try {
        HRESULT hr = fn(*db);
        // Ordinary refusals such as MQ_ERROR_QUEUE_NOT_FOUND arrive here as an HRESULT, statement
        // failures as a StoreError below. Either way, nothing fn wrote remains.
        if (FAILED(hr)) {
            db->exec("ROLLBACK", MQ_ERROR_MESSAGE_STORAGE_FAILED);
            return hr;
        }
        if (kind == Kind::Write && sqlite3_total_changes(db->handle()) != changesBefore) beforeCommit();
        db->exec("COMMIT", MQ_ERROR_MESSAGE_STORAGE_FAILED);
        return hr;
    } catch (const StoreError& e) {
        // After some errors, such as a full disk, SQLite may already have rolled back by itself,
        // and this ROLLBACK then fails. That second error is dropped so that the caller gets the
        // first one.
        try {
            db->exec("ROLLBACK", MQ_ERROR_MESSAGE_STORAGE_FAILED);
        } catch (const StoreError&) {
        }
        return e.hr();
    }
}

// queueOf reads these columns by position, so a change in their order or number must be made there
// too.
constexpr const char* kQueueColumns =
    "id, guid, private, name, label, transactional, world_readable, created, modified";

QueueInfo queueOf(Connection& db, const Stmt& s) {
    QueueInfo q;
    q.id = s.integer(0);
    auto guid = s.bytes(1);
    // A blob of another length is not copied, and the GUID then stays all zero.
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

// Compares the folded name, so every spelling of a name finds the same row, while the returned
// path keeps the spelling the queue was created with.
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

// The check and the insert share one IMMEDIATE transaction, so no other process can create the
// same name in between.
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
        // Read back to obtain the id that SQLite assigned, and to build the result in the same way
        // as every later lookup.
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

// A missing queue is a success with an empty optional here, whereas queueByName reports
// MQ_ERROR_QUEUE_NOT_FOUND.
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

// Returns the id of the deleted queue, since after the commit the name no longer leads to it. Its
// messages go through the cascade in the schema.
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
        // Checked in the same transaction as the insert, so a queue deleted meanwhile gives this
        // code and not a foreign key failure.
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
        // seq is the table's INTEGER PRIMARY KEY and therefore its rowid. It has to be read before
        // anything else is inserted on this connection. These fields are set ahead of the commit,
        // so they count only if the function returns success.
        message.sequence = sqlite3_last_insert_rowid(db.handle());
        message.machine = db.machine();
        message.sentTime = message.arrivedTime = now;
        return S_OK;
    });
}

// Serves both receive and peek. Even a peek is a writing transaction, because it may have to mark
// a damaged row. Selecting and deleting under one write lock keeps two receivers from taking the
// same message. With seq 4 and 5 at priority 3 and seq 9 at priority 7, they leave as 9, 4, 5.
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
        // Kept at 64 bits until the ranges are checked. Narrowed at once, a body_type of 65537
        // would become 1 and pass for a valid type.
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
            // The row is marked and not deleted, so its data stays in the file while later calls
            // skip it and reach the message behind it.
            Stmt mark(db, "UPDATE messages SET damaged = 1 WHERE seq = ?");
            mark.integer(1, m.sequence).run();
            damaged = true;
            // Success is needed here, because a failing HRESULT would roll the mark back and the
            // same row would block the queue again. The damaged flag carries the error past the
            // commit.
            return S_OK;
        }
        if (remove) {
            Stmt del(db, "DELETE FROM messages WHERE seq = ?");
            del.integer(1, m.sequence).run();
        }
        // Dropped only after the check above, so a damaged body is noticed even when the caller
        // did not ask for it.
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
        // EEXIST is success: the directory remains from an earlier call, or another process made
        // it first. Mode 0700 limits it to the user who owns it.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error{MQ_ERROR_SERVICE_NOT_AVAILABLE};
        return dir;
    } catch (const std::exception&) {
        return Error{MQ_ERROR_SERVICE_NOT_AVAILABLE};
    }
}

}  // namespace trellis::msmq::detail

// An empty function turns the hook off. A commit that has already copied the previous hook still
// runs that one.
void trellis::msmq::testing::setCommitHook(std::function<void()> hook) {
    std::lock_guard lock(detail::hookMutex);
    detail::commitHook = std::move(hook);
}
