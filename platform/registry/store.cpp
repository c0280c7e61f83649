/*
 * Runs the SQL behind the registry's keys and values on a connection that the caller passes in.
 * Keys form a tree of rows linked by parent id, so a path is resolved one component at a time from
 * its fixed root row, and the id found there selects the value rows. Lookups go by the folded
 * name, while the name as first written is stored beside it for listings. Nothing here begins or
 * commits a transaction, so operations made of several statements rely on the caller for that.
 */
#include "registry/store.h"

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
// The SQL text cannot name C++ constants, so the numbers are written out there and compared here:
// 0x54525247 is 1414681159.
static_assert(kApplicationId == 1414681159 && kSchemaVersion == 1, "keep kSchema's pragmas in step");

const store::Format& registryFormat() {
    static const store::Format f{
        .applicationId = kApplicationId,
        .schemaVersion = kSchemaVersion,
        .schema = kSchema,
        .kind = "a registry store",
        .openFailure = REGDB_E_READREGDB,
        .readFailure = REGDB_E_READREGDB,
        .writeFailure = REGDB_E_WRITEREGDB,
        .populate = {},
    };
    return f;
}

}  // namespace

Connection::Connection(std::string file) : store::Connection(std::move(file), registryFormat()) {
    // Runs after the base constructor has returned, so an open that throws is not counted.
    ++counters().storeOpens;
}

// UNIQUE (parent, folded) allows at most one match. 0 can stand for "none" because the roots hold
// ids 1 to 3 and new keys get higher ones.
int64_t findChild(Connection& c, int64_t parent, std::string_view foldedName) {
    Statement s(c, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
    s.bind(1, parent).bind(2, foldedName);
    return s.step() ? s.integer(0) : 0;
}

// The path must have been parsed with its parts: without them the loop does not run and the root's
// id comes back. The first missing component ends the walk with 0.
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
            // The rowid belongs to the connection's latest insert, so it must be read before
            // anything else inserts. It becomes the parent of the next component.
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

// A value that holds an empty string comes back as "", which differs from nullopt for a missing
// value.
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
    // The primary key limits the delete to one row, so the count is 0 or 1 and tells whether the
    // value existed.
    return sqlite3_changes(c.handle()) > 0;
}

void removeTree(Connection& c, int64_t key) {
    // Values go first because both statements find the tree by walking the rows of `keys`; once
    // those are gone, the values below could no longer be found.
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

// SQLite moves this number when another connection commits, not for commits made on `c` itself.
// Only numbers read from the same connection can be compared.
int64_t dataVersion(Connection& c) {
    Statement s(c, "PRAGMA data_version");
    return s.step() ? s.integer(0) : 0;
}

}  // namespace trellis::registry::detail
