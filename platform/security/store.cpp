#include "security/store.h"

#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/machine.h"
#include "security/names.h"

namespace trellis::security::detail {

namespace {

// 'TRAC' in the database header: an account store of this platform.
constexpr int kApplicationId = 0x54524143;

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

bool isFailure(int rc) { return rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE; }

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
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
    if (::gethostname(host, sizeof host - 1) == 0)
        for (const char* p = host; *p && *p != '.' && name.size() < 15; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-')
                name += char(std::toupper(static_cast<unsigned char>(*p)));
    return name.empty() ? "TRELLIS" : name;
}

std::string loginName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{}, *found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        validAccountName(found->pw_name) && !wellKnownByName("", found->pw_name))
        return found->pw_name;
    return "user" + std::to_string(geteuid());
}

// The first contents: the machine record, the built-in groups and the interactive account.
void populate(Connection& c) {
    MachineRecord m;
    m.name = hostMachineName();
    m.authority = std::to_string(randomWord()) + "-" + std::to_string(randomWord()) + "-" + std::to_string(randomWord());
    m.key = randomBytes(32);
    std::string logon = randomBytes(8);
    std::memcpy(&m.interactiveLogon, logon.data(), 8);
    m.interactiveLogon &= 0x7FFFFFFFFFFFFFFFull;
    {
        Statement s(c, "INSERT INTO machine (name, authority, key, interactive_logon, next_rid) VALUES (?1, ?2, ?3, ?4, 1001)",
                    ERROR_CANTWRITE);
        s.bind(1, m.name).bind(2, m.authority).blob(3, m.key).bind(4, int64_t(m.interactiveLogon)).run();
    }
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
    Statement(c, R"sql(INSERT INTO members (grp, member)
                       SELECT g.id, u.id FROM accounts g, accounts u
                       WHERE u.interactive = 1 AND g.folded IN ('administrators', 'users'))sql",
              ERROR_CANTWRITE)
        .run();
}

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

}  // namespace

std::string fold(std::string_view name) {
    std::string out(name);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return out;
}

Connection::Connection(std::string file) : file_(std::move(file)), owner_(getpid()) {
    try {
        int rc = sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) fail(ERROR_CANTOPEN, rc);
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        exec("PRAGMA foreign_keys = ON", ERROR_CANTREAD);
        auto header = [&](const char* sql) {
            Statement s(*this, sql);
            return s.step() ? s.integer(0) : 0;
        };
        // The header and whether the file has tables, read together: another process may be making the
        // store at this moment, and a half-seen first commit must not look like someone else's file.
        exec("BEGIN", ERROR_CANTREAD);
        int64_t appId = 0, version = 0, tables = 0;
        try {
            appId = header("PRAGMA application_id");
            version = header("PRAGMA user_version");
            tables = header("SELECT count(*) FROM sqlite_schema");
            exec("COMMIT", ERROR_CANTREAD);
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        if (appId != 0 && appId != kApplicationId)
            throw StoreError(win32(ERROR_CANTREAD), file_ + ": not an account store");
        if (version > kSchemaVersion)
            throw StoreError(win32(ERROR_CANTREAD), file_ + ": made by a newer version (schema " +
                                                        std::to_string(version) + ")");
        if (appId == 0 && tables != 0)  // someone else's tables, without our header: not ours to take over
            throw StoreError(win32(ERROR_CANTREAD), file_ + ": not an account store");
        // Ours (or new): private, with the sidecar files that SQLite makes later taking the same mode.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::string name = file_ + suffix;
            struct stat st;
            if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(name.c_str(), 0600);
        }
        // WAL, as the registry: SQLite answers SQLITE_BUSY at once while another process sets the same new
        // file up, so retry within the busy timeout.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            sqlite3_stmt* mode = statement("PRAGMA journal_mode = WAL");
            int step = sqlite3_step(mode);
            const unsigned char* answer = step == SQLITE_ROW ? sqlite3_column_text(mode, 0) : nullptr;
            bool wal = answer && std::string_view(reinterpret_cast<const char*>(answer)) == "wal";
            sqlite3_reset(mode);
            if (wal) break;
            if (step != SQLITE_ROW && (step & 0xFF) != SQLITE_BUSY && (step & 0xFF) != SQLITE_LOCKED)
                fail(ERROR_CANTREAD, step, "PRAGMA journal_mode = WAL");
            if (std::chrono::steady_clock::now() > deadline)
                throw StoreError(win32(ERROR_CANTREAD), file_ + ": cannot switch the store to WAL mode");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        exec("PRAGMA synchronous = FULL", ERROR_CANTREAD);
        if (struct stat st; ::stat(file_.c_str(), &st) == 0) device_ = st.st_dev, inode_ = st.st_ino;
        if (version < kSchemaVersion) {
            WriteTransaction t(*this);
            if (header("PRAGMA user_version") < kSchemaVersion) {
                exec(kSchema, ERROR_CANTWRITE);
                populate(*this);
            }
            t.commit();
        }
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

bool Connection::stillTheFile() const {
    struct stat st;
    return ::stat(file_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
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
    if (rc != SQLITE_OK) fail(ERROR_CANTREAD, rc, sql);
    statements_.emplace(sql, stmt);
    return stmt;
}

void Connection::exec(const char* sql, DWORD failure) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(failure, rc, sql);
}

void Connection::fail(DWORD failure, int rc, const char* sql) const {
    std::string text = file_ + ": ";
    text += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    text += " (SQLite " + std::to_string(rc) + ")";
    if (sql) text += std::string(" in \"") + std::string(sql).substr(0, 60) + "\"";
    throw StoreError(win32(failure), text);
}

Statement::Statement(Connection& c, const char* sql, DWORD failure) : c_(c), stmt_(c.statement(sql)), failure_(failure) {}

Statement::~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
    int rc = sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "", int(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) c_.fail(failure_, rc);
    return *this;
}

Statement& Statement::blob(int index, std::string_view bytes) {
    int rc = sqlite3_bind_blob(stmt_, index, bytes.data() ? bytes.data() : "", int(bytes.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) c_.fail(failure_, rc);
    return *this;
}

Statement& Statement::bind(int index, int64_t number) {
    int rc = sqlite3_bind_int64(stmt_, index, number);
    if (rc != SQLITE_OK) c_.fail(failure_, rc);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (isFailure(rc)) c_.fail(failure_, rc, sqlite3_sql(stmt_));
    return rc == SQLITE_ROW;
}

std::string Statement::text(int column) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return p ? std::string(p, size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

WriteTransaction::WriteTransaction(Connection& c) : c_(c) { c_.exec("BEGIN IMMEDIATE", ERROR_CANTWRITE); }

WriteTransaction::~WriteTransaction() {
    if (!done_) {
        try {
            c_.exec("ROLLBACK", ERROR_CANTWRITE);
        } catch (const StoreError&) {
        }
    }
}

void WriteTransaction::commit() {
    c_.exec("COMMIT", ERROR_CANTWRITE);
    done_ = true;
}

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
            current = nullptr;
        }
        if (!current) {
            if (!create) {
                struct stat st;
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
    Statement s(c, "SELECT id, sid, builtin, name, kind, hash, interactive FROM accounts ORDER BY kind DESC, id");
    std::vector<AccountRow> out;
    while (s.step()) out.push_back(readAccount(s, machineName));
    return out;
}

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
