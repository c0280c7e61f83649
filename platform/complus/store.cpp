/*
 * Keeps catalog objects as rows of a SQLite database, each with a parent row and a set of typed
 * properties. Changes run through inTransaction, which opens a Connection, begins, hands it to the
 * given function, and commits or rolls back by the HRESULT; reads that need no transaction go
 * through withConnection. Store failures travel as exceptions inside and turn into HRESULTs in
 * those two functions. The only changeable state that connections share in memory is the hook run
 * before a commit.
 */
#include "complus/store.h"

#include <sqlite3.h>

#include <mutex>

#include "base/text.h"
#include "complus/comadmin_errors.h"
#include "kernel/machine.h"

namespace trellis::complus {

namespace {

// 'TRCT' in the database header: a catalog store of this platform.
constexpr int kApplicationId = 0x54524354;
constexpr int kSchemaVersion = 1;

// All kinds of object share one table, told apart by `collection`. `parent` is no foreign key,
// because 0 marks the top level and no row has that id; the trigger removes children instead.
// AUTOINCREMENT never gives out a deleted id again, so ordering by id is the order of creation.
// components_once allows a class one row under all applications together. `value` has no declared
// type, so text and integers stay as they were bound.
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

std::mutex& hookLock() {
    static std::mutex m;
    return m;
}
std::function<void()>& hook() {
    // Allocated and never freed, so it can still be used while static objects are being destroyed
    // at exit. Callers hold hookLock while they use the reference.
    static auto* h = new std::function<void()>();
    return *h;
}

using store::Statement;

// The inverse of setValue: `type` is the VARTYPE stored beside the value. Any nonzero number reads
// as true, and any type but text and boolean reads as a 32-bit number.
Value readValue(int type, const Statement& s, int column) {
    switch (type) {
    case VT_BSTR: return Value::ofText(toUtf16(s.text(column)));
    case VT_BOOL: return Value::ofBool(s.integer(column) != 0);
    default: return Value::ofLong(int32_t(s.integer(column)));
    }
}

std::string catalogFile() {
    try {
        // An exception from here is turned into a StoreError, because inTransaction and
        // withConnection catch no general std::exception.
        return machine::path("catalog.db");
    } catch (const std::exception& e) {
        throw StoreError(COMADMIN_E_REGDB_NOTOPEN, e.what());
    }
}

const store::Format& catalogFormat() {
    // recursive_triggers lets objects_below fire for the rows it deletes itself. Without it,
    // removing an application would delete its roles but leave the users below those roles.
    static const store::Format f{
        .applicationId = kApplicationId,
        .schemaVersion = kSchemaVersion,
        .schema = kSchema,
        .kind = "a catalog store",
        .settings = "PRAGMA recursive_triggers = ON",
        .openFailure = COMADMIN_E_REGDB_NOTOPEN,
        .readFailure = COMADMIN_E_REGDB_NOTOPEN,
        .writeFailure = COMADMIN_E_REGDB_SYSTEMERR,
        .keyTaken = COMADMIN_E_OBJECTEXISTS,
        .populate = {},
    };
    return f;
}

// A taken key comes out as the catalog's own StoreError, which the collections catch to name the object.
template <class F>
void keyed(F&& write) {
    try {
        write();
    } catch (const store::StoreError& e) {
        if (e.hr() == COMADMIN_E_OBJECTEXISTS) throw StoreError(e.hr(), e.what());
        // Rethrows the same exception object, so other failures keep their type and HRESULT.
        throw;
    }
}

}  // namespace

Connection::Connection() : store_(catalogFile(), catalogFormat()) {}

Connection::~Connection() {
    // Reached with the flag set when the work or the COMMIT threw. It calls sqlite3_exec directly
    // and ignores the result, because a destructor must not throw. store_ is still open here, as
    // members are destroyed after this body.
    if (inTransaction_) sqlite3_exec(store_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

std::vector<StoredObject> Connection::load(const char* collection, int64_t parent) {
    std::vector<StoredObject> out;
    {
        Statement s(store_, "SELECT id, key FROM objects WHERE collection = ?1 AND parent = ?2 ORDER BY id",
                    COMADMIN_E_REGDB_SYSTEMERR);
        s.bind(1, std::string_view(collection)).bind(2, parent);
        while (s.step()) out.push_back({s.integer(0), toUtf16(s.text(1)), {}});
    }
    // Properties are read in a second pass, after the scope above has closed the statement over
    // objects.
    for (StoredObject& o : out) {
        Statement s(store_, "SELECT name, type, value FROM properties WHERE object = ?1",
                    COMADMIN_E_REGDB_SYSTEMERR);
        s.bind(1, o.id);
        while (s.step()) o.values[s.text(0)] = readValue(int(s.integer(1)), s, 2);
    }
    return out;
}

// Gives nullopt for a missing row, but an object with empty values for a row without properties.
std::optional<StoredObject> Connection::loadOne(int64_t id) {
    StoredObject o;
    {
        Statement s(store_, "SELECT id, key FROM objects WHERE id = ?1", COMADMIN_E_REGDB_SYSTEMERR);
        s.bind(1, id);
        if (!s.step()) return std::nullopt;
        o.id = s.integer(0);
        o.key = toUtf16(s.text(1));
    }
    Statement s(store_, "SELECT name, type, value FROM properties WHERE object = ?1", COMADMIN_E_REGDB_SYSTEMERR);
    s.bind(1, id);
    while (s.step()) o.values[s.text(0)] = readValue(int(s.integer(1)), s, 2);
    return o;
}

// The key is compared exactly, byte for byte, so it must already be in normal form.
std::optional<int64_t> Connection::find(const char* collection, int64_t parent, std::u16string_view key) {
    Statement s(store_, "SELECT id FROM objects WHERE collection = ?1 AND parent = ?2 AND key = ?3",
                COMADMIN_E_REGDB_SYSTEMERR);
    std::string k = toUtf8(key);
    s.bind(1, std::string_view(collection)).bind(2, parent).bind(3, k);
    if (!s.step()) return std::nullopt;
    return s.integer(0);
}

bool Connection::exists(int64_t id) {
    Statement s(store_, "SELECT 1 FROM objects WHERE id = ?1", COMADMIN_E_REGDB_SYSTEMERR);
    s.bind(1, id);
    return s.step();
}

std::optional<int64_t> Connection::parentOf(int64_t id) {
    Statement s(store_, "SELECT parent FROM objects WHERE id = ?1", COMADMIN_E_REGDB_SYSTEMERR);
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return s.integer(0);
}

// components_once makes sure that at most one row can match.
std::optional<int64_t> Connection::findComponentAnywhere(std::u16string_view clsidKey) {
    Statement s(store_, "SELECT id FROM objects WHERE collection = 'Components' AND key = ?1",
                COMADMIN_E_REGDB_SYSTEMERR);
    std::string k = toUtf8(clsidKey);
    s.bind(1, k);
    if (!s.step()) return std::nullopt;
    return s.integer(0);
}

void Connection::begin() {
    // IMMEDIATE takes the write lock at once, so what is read later in the transaction cannot be
    // changed by another writer before it is acted on. The flag is set only after this succeeds,
    // so a failed begin leaves nothing to roll back.
    store_.exec("BEGIN IMMEDIATE", COMADMIN_E_REGDB_SYSTEMERR);
    inTransaction_ = true;
}

void Connection::commit() {
    {
        // The hook runs with the lock held, so it must not call setBeforeCommitHook itself.
        std::lock_guard lock(hookLock());
        if (hook()) hook()();
    }
    store_.exec("COMMIT", COMADMIN_E_REGDB_SYSTEMERR);
    // Cleared only once COMMIT has succeeded. If the hook or COMMIT throws, the destructor still
    // rolls back.
    inTransaction_ = false;
}

void Connection::rollback() {
    if (!inTransaction_) return;
    // Cleared first, so the destructor does not send a second ROLLBACK.
    inTransaction_ = false;
    sqlite3_exec(store_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

int64_t Connection::insert(const char* collection, int64_t parent, std::u16string_view key) {
    Statement s(store_, "INSERT INTO objects (collection, parent, key) VALUES (?1, ?2, ?3)",
                COMADMIN_E_REGDB_SYSTEMERR);
    std::string k = toUtf8(key);
    keyed([&] { s.bind(1, std::string_view(collection)).bind(2, parent).bind(3, k).step(); });
    // SQLite keeps this id per connection, so inserts by other processes cannot disturb it.
    return sqlite3_last_insert_rowid(store_.handle());
}

// Changes nothing, without an error, when no row has this id.
void Connection::setKey(int64_t id, std::u16string_view key) {
    Statement s(store_, "UPDATE objects SET key = ?2 WHERE id = ?1", COMADMIN_E_REGDB_SYSTEMERR);
    std::string k = toUtf8(key);
    keyed([&] { s.bind(1, id).bind(2, k).step(); });
}

void Connection::setValue(int64_t id, const std::string& name, const Value& v) {
    // Type and value are replaced together, so a property may change its type without leaving a
    // value that readValue would misread.
    Statement s(store_, "INSERT INTO properties (object, name, type, value) VALUES (?1, ?2, ?3, ?4) "
                          "ON CONFLICT (object, name) DO UPDATE SET type = excluded.type, value = excluded.value",
                COMADMIN_E_REGDB_SYSTEMERR);
    s.bind(1, id).bind(2, name).bind(3, int64_t(v.vt));
    if (v.vt == VT_BSTR)
        s.bind(4, std::string_view(toUtf8(v.text)));
    else
        s.bind(4, int64_t(v.number));
    s.step();
}

// The objects_below trigger takes the descendants along. An id that does not exist is no error.
void Connection::remove(int64_t id) {
    Statement s(store_, "DELETE FROM objects WHERE id = ?1", COMADMIN_E_REGDB_SYSTEMERR);
    s.bind(1, id).step();
}

HRESULT inTransaction(const std::function<HRESULT(Connection&)>& fn) {
    try {
        Connection c;
        c.begin();
        HRESULT hr = fn(c);
        // Only failure codes roll back; a success code other than S_OK, such as S_FALSE, commits
        // and is returned as it is.
        if (FAILED(hr)) {
            c.rollback();
            return hr;
        }
        c.commit();
        return hr;
    } catch (const store::StoreError& e) {
        // Catching the base type covers the catalog's own StoreError too. By now `c` is destroyed
        // and its destructor has rolled back.
        return e.hr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// With no transaction around them, two reads in `fn` may see the catalog before and after another
// writer's commit.
HRESULT withConnection(const std::function<HRESULT(Connection&)>& fn) {
    try {
        Connection c;
        return fn(c);
    } catch (const store::StoreError& e) {
        return e.hr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace testing {
void setBeforeCommitHook(std::function<void()> h) {
    std::lock_guard lock(hookLock());
    // Replaces the hook before it. An empty function turns it off, as commit tests for one.
    hook() = std::move(h);
}
}  // namespace testing

}  // namespace trellis::complus
