/*
 * Keeps the machine's accounts, group memberships and file grants in one SQLite file and reads
 * them back as rows. Callers enter through withStore, which holds a mutex, makes sure the
 * process's shared connection still belongs to this process and to the file at the path, and
 * passes it to their function. A new file gets its schema and first contents through accountFormat
 * and populate. Row readers take the machine's name from the machine table first, because an
 * account's domain is worked out and not stored. Failures travel as StoreError until withStore
 * turns them into an error result.
 */
#include "security/store.h"

#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "kernel/machine.h"
#include "security/names.h"

namespace trellis::security::detail {

namespace {

// 'TRAC' in the database header: an account store of this platform.
constexpr int kApplicationId = 0x54524143;

// The folded column is unique over the whole table, so a user cannot share a name with a built-in
// group even though their domains differ. A grant's sid is plain text and no reference to
// accounts, so it can also name a well-known group, which has no row there.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS machine (
    name              TEXT NOT NULL,
    authority         TEXT NOT NULL,
    key               BLOB NOT NULL,
    interactive_logon INTEGER NOT NULL,
    next_rid          INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS accounts (
    id          INTEGER PRIMARY KEY,
    sid         TEXT NOT NULL UNIQUE,
    builtin     INTEGER NOT NULL,
    name        TEXT NOT NULL,
    folded      TEXT NOT NULL UNIQUE,
    kind        INTEGER NOT NULL,
    hash        TEXT,
    interactive INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS members (
    grp    INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    member INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    PRIMARY KEY (grp, member)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS protected (
    path TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS grants (
    path TEXT NOT NULL REFERENCES protected (path) ON DELETE CASCADE,
    sid  TEXT NOT NULL,
    PRIMARY KEY (path, sid)
) WITHOUT ROWID;
PRAGMA application_id = 1414676803;
PRAGMA user_version = 1;
)sql";
static_assert(kApplicationId == 1414676803 && kSchemaVersion == 1, "keep kSchema's pragmas in step");

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it already has.
    while (got < n) {
        ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw StoreError(win32(ERROR_CANTWRITE), "no random bytes for the account store");
        }
        got += size_t(r);
    }
    return out;
}

uint32_t randomWord() {
    std::string b = randomBytes(4);
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
}

// The machine's name: the host's, as the original system showed computer names (upper case, at most 15
// letters, digits and hyphens).
std::string hostMachineName() {
    char host[256] = {};
    std::string name;
    // Stops at the first dot and skips other characters without counting them towards the 15:
    // "web_01.example" becomes "WEB01". The last byte of host is never handed to gethostname, so
    // the text stays terminated.
    if (::gethostname(host, sizeof host - 1) == 0)
        for (const char* p = host; *p && *p != '.' && name.size() < 15; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-')
                name += char(std::toupper(static_cast<unsigned char>(*p)));
    return name.empty() ? "TRELLIS" : name;
}

std::string loginName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fixed size.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{}, *found = nullptr;
    // getpwuid_r returns 0 with a null found when the user has no entry. That case, an
    // unacceptable name and one that would hide a well-known group all fall back to the numeric
    // form, such as "user1000".
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        validAccountName(found->pw_name) && !wellKnownByName("", found->pw_name))
        return found->pw_name;
    return "user" + std::to_string(geteuid());
}

// The first contents: the machine record, the built-in groups and the interactive account.
void populate(store::Connection& c) {
    MachineRecord m;
    m.name = hostMachineName();
    m.authority = std::to_string(randomWord()) + "-" + std::to_string(randomWord()) + "-" + std::to_string(randomWord());
    m.key = randomBytes(32);
    std::string logon = randomBytes(8);
    std::memcpy(&m.interactiveLogon, logon.data(), 8);
    // Clears the top bit so that the value stays non-negative in SQLite's signed 64-bit integer.
    m.interactiveLogon &= 0x7FFFFFFFFFFFFFFFull;
    {
        // next_rid starts at 1001 because the interactive account below takes 1000.
        Statement s(c, "INSERT INTO machine (name, authority, key, interactive_logon, next_rid) VALUES (?1, ?2, ?3, ?4, 1001)",
                    ERROR_CANTWRITE);
        s.bind(1, m.name).bind(2, m.authority).blob(3, m.key).bind(4, int64_t(m.interactiveLogon)).run();
    }
    // Kind holds SID_NAME_USE values: 4 is SidTypeAlias for these groups, and 1 is SidTypeUser for
    // the login account.
    for (const BuiltinGroup& g : builtinGroups()) {
        Statement s(c, "INSERT INTO accounts (sid, builtin, name, folded, kind) VALUES (?1, 1, ?2, ?3, 4)", ERROR_CANTWRITE);
        s.bind(1, g.sid).bind(2, g.name).bind(3, fold(g.name)).run();
    }
    std::string login = loginName();
    {
        Statement s(c, "INSERT INTO accounts (sid, builtin, name, folded, kind, interactive) VALUES (?1, 0, ?2, ?3, 1, 1)",
                    ERROR_CANTWRITE);
        s.bind(1, "S-1-5-21-" + m.authority + "-1000").bind(2, login).bind(3, fold(login)).run();
    }
    // Must follow both account inserts, since it joins their rows: the one interactive user is
    // paired with two groups, giving two membership rows.
    Statement(c, R"sql(INSERT INTO members (grp, member)
                       SELECT g.id, u.id FROM accounts g, accounts u
                       WHERE u.interactive = 1 AND g.folded IN ('administrators', 'users'))sql",
              ERROR_CANTWRITE)
        .run();
}

// Reads columns by position, so every query passed here must select id, sid, builtin, name, kind,
// hash, interactive in that order. A null hash leaves the optional empty, which is how an account
// without a password differs from one with an empty hash text.
AccountRow readAccount(Statement& s, const std::string& machineName) {
    AccountRow r;
    r.id = s.integer(0);
    r.sid = s.text(1);
    r.domain = s.integer(2) ? "BUILTIN" : machineName;
    r.name = s.text(3);
    r.use = SID_NAME_USE(s.integer(4));
    if (!s.isNull(5)) r.hash = s.text(5);
    r.interactive = s.integer(6) != 0;
    return r;
}

const store::Format& accountFormat() {
    static const store::Format f{
        .applicationId = kApplicationId,
        .schemaVersion = kSchemaVersion,
        .schema = kSchema,
        .kind = "an account store",
        .openFailure = win32(ERROR_CANTOPEN),
        .readFailure = win32(ERROR_CANTREAD),
        .writeFailure = win32(ERROR_CANTWRITE),
        .populate = populate,
    };
    return f;
}

}  // namespace

// Leaves bytes outside A to Z alone, so UTF-8 sequences survive but accented letters keep their
// case. Stored folded values depend on this rule; changing it would make existing rows unfindable.
std::string fold(std::string_view name) {
    std::string out(name);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return out;
}

Connection::Connection(std::string file) : store::Connection(std::move(file), accountFormat()), owner_(getpid()) {
    // The base class has already opened the file, so this records the identity of what is at the
    // path now. The process id lets withStore notice a fork.
    if (struct stat st; ::stat(this->file().c_str(), &st) == 0) device_ = st.st_dev, inode_ = st.st_ino;
}

bool Connection::stillTheFile() const {
    struct stat st;
    return ::stat(file().c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

// IMMEDIATE takes the write lock at the start, so a caller that reads and then writes cannot lose
// its turn to another writer in between.
WriteTransaction::WriteTransaction(Connection& c) : c_(c) { c_.exec("BEGIN IMMEDIATE", win32(ERROR_CANTWRITE)); }

WriteTransaction::~WriteTransaction() {
    // Any exit without a completed commit rolls back, a plain return included. The error is
    // swallowed because a destructor that throws during unwinding would end the program.
    if (!done_) {
        try {
            c_.exec("ROLLBACK", win32(ERROR_CANTWRITE));
        } catch (const StoreError&) {
        }
    }
}

void WriteTransaction::commit() {
    c_.exec("COMMIT", win32(ERROR_CANTWRITE));
    // Set only after COMMIT succeeds; if it throws, the destructor still tries the rollback.
    done_ = true;
}

// The mutex is held while f runs and is not recursive, so f must not call withStore again. True
// means f ran, false that there was no store and create was false. Exceptions other than
// StoreError and bad_alloc pass through to the caller.
Result<bool> withStore(const std::function<void(Connection&)>& f, bool create) {
    static std::mutex mutex;
    static Connection* current = nullptr;
    std::lock_guard lock(mutex);
    try {
        std::string file;
        try {
            file = machine::path("accounts.db");
        } catch (const std::exception&) {
            return Error{win32(ERROR_CANTOPEN)};
        }
        if (current && current->owner() != getpid()) {
            current = nullptr;  // the parent's, after fork: neither used nor closed
        } else if (current && (current->file() != file || !current->stillTheFile())) {
            current->keepSidecarFiles();
            delete current;
            // Cleared before the reopening below: if the new Connection throws, the next call
            // starts afresh and does not touch a deleted object.
            current = nullptr;
        }
        if (!current) {
            if (!create) {
                struct stat st;
                // Only a missing file counts as no store. Other stat errors go on to the open,
                // which reports them.
                if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return false;
            }
            current = new Connection(file);
        }
        f(*current);
        return true;
    } catch (const StoreError& e) {
        return Error{e.hr()};
    } catch (const std::bad_alloc&) {
        return Error{E_OUTOFMEMORY};
    }
}

MachineRecord machineRecord(Connection& c) {
    Statement s(c, "SELECT name, authority, key, interactive_logon FROM machine");
    if (!s.step()) throw StoreError(win32(ERROR_CANTREAD), c.file() + ": the machine record is missing");
    MachineRecord m;
    m.name = s.text(0);
    m.authority = s.text(1);
    m.key = s.text(2);
    m.interactiveLogon = uint64_t(s.integer(3));
    return m;
}

std::optional<AccountRow> accountByName(Connection& c, std::string_view domain, std::string_view name) {
    std::string machineName = machineRecord(c).name;
    Statement s(c, "SELECT id, sid, builtin, name, kind, hash, interactive FROM accounts WHERE folded = ?1");
    s.bind(1, fold(name));
    if (!s.step()) return std::nullopt;
    AccountRow r = readAccount(s, machineName);
    // Names are unique across domains, so one row is enough and the domain is checked afterwards.
    // On machine WEB01, "BUILTIN" with "users" matches, "WEB01" with "users" does not, and an
    // empty domain accepts either.
    if (!domain.empty() && fold(domain) != fold(r.domain)) return std::nullopt;
    return r;
}

std::optional<AccountRow> accountBySid(Connection& c, std::string_view sid) {
    std::string machineName = machineRecord(c).name;
    Statement s(c, "SELECT id, sid, builtin, name, kind, hash, interactive FROM accounts WHERE sid = ?1");
    s.bind(1, sid);
    if (!s.step()) return std::nullopt;
    return readAccount(s, machineName);
}

std::vector<AccountRow> allAccounts(Connection& c) {
    std::string machineName = machineRecord(c).name;
    // Descending kind puts groups (4) before users (1), each in order of id.
    Statement s(c, "SELECT id, sid, builtin, name, kind, hash, interactive FROM accounts ORDER BY kind DESC, id");
    std::vector<AccountRow> out;
    while (s.step()) out.push_back(readAccount(s, machineName));
    return out;
}

// Follows one level of membership only, and gives an empty list for an account in no group or an
// unknown id.
std::vector<AccountRow> groupsOf(Connection& c, int64_t account) {
    std::string machineName = machineRecord(c).name;
    Statement s(c, R"sql(SELECT a.id, a.sid, a.builtin, a.name, a.kind, a.hash, a.interactive
                         FROM members m JOIN accounts a ON a.id = m.grp WHERE m.member = ?1 ORDER BY a.id)sql");
    s.bind(1, account);
    std::vector<AccountRow> out;
    while (s.step()) out.push_back(readAccount(s, machineName));
    return out;
}

}  // namespace trellis::security::detail
