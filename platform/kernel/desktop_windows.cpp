// windows.db: one row per window of the machine, written by the owner, read by everyone.
#include "kernel/desktop_windows.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "kernel/machine.h"

namespace trellis::kernel::desktop {
namespace {

// 'TRWN' in the database header: a window table of this platform.
constexpr int kApplicationId = 0x5452574E;
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 10'000;

// The sequence must be seeded after CREATE TABLE, since SQLite makes sqlite_sequence along with
// the first AUTOINCREMENT table. With 65535 stored, the first window gets handle 65536 (0x10000),
// and AUTOINCREMENT does not hand out a number again after its row is deleted. The index on
// (parent, handle) lets forEachChild page through the children of one parent in handle order
// without sorting.
constexpr const char* kSchema = R"sql(
CREATE TABLE windows (
    handle  INTEGER PRIMARY KEY AUTOINCREMENT,
    parent  INTEGER NOT NULL,
    pid     INTEGER NOT NULL,
    started INTEGER NOT NULL,
    tid     INTEGER NOT NULL,
    class   TEXT NOT NULL,
    text    TEXT NOT NULL
);
CREATE INDEX windows_by_parent ON windows (parent, handle);
INSERT INTO sqlite_sequence (name, seq) VALUES ('windows', 65535);
PRAGMA application_id = 1414682446;
PRAGMA user_version = 1;
)sql";
static_assert(kApplicationId == 1414682446 && kSchemaVersion == 1, "keep kSchema's pragmas in step");

// One prepared statement, finalized at the end of its scope. A failure sticks in ok_: after a
// failed prepare or bind the later binds and step() do nothing, so callers can chain the calls and
// test ok() once at the end.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(s_); }
    bool ok() const { return ok_; }
    Statement& bind(int i, int64_t v) {
        ok_ = ok_ && sqlite3_bind_int64(s_, i, v) == SQLITE_OK;
        return *this;
    }
    Statement& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the call.
        // The explicit length keeps embedded zero bytes.
        ok_ = ok_ && sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        return *this;
    }
    // true for a row; false at the end or on failure (then ok() is false).
    bool step() {
        if (!ok_) return false;
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) ok_ = false;
        return false;
    }
    int64_t integer(int column) { return sqlite3_column_int64(s_, column); }
    std::string text(int column) {
        const unsigned char* t = sqlite3_column_text(s_, column);
        // The text is fetched before its byte count, because the count refers to the form the last
        // fetch produced. A null column becomes an empty string.
        return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s_, column))) : std::string();
    }

private:
    sqlite3_stmt* s_ = nullptr;
    bool ok_ = false;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Real monotonic time, independent of the kernel's clock(), so a scaled or manual clock does not
// change how long open() retries.
int64_t realMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The start time of a running process does not change, so /proc is read once per pid. The pid is
// compared each time because a forked child inherits the parent's cached value and must replace
// it.
uint64_t ownStartTime() {
    static pid_t cachedFor = 0;
    static uint64_t cached = 0;
    pid_t self = getpid();
    if (cachedFor != self) cached = processStartTime(DWORD(self)), cachedFor = self;
    return cached;
}

// One connection per database path. The path follows the machine directory in use at the time of
// the call, so a process that changes directory gets a second store beside the first.
struct Stores {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Store>> byPath;
};
Stores& stores() {
    static Stores* s = new Stores;  // windows may be destroyed by exit handlers
    return *s;
}

}  // namespace

// A pid alone does not identify a process, because the system reuses it; the pair of pid and start
// time does. The value is compared with the `started` column to tell whether the owner of a row
// still runs.
uint64_t processStartTime(DWORD pid) {
    char name[32];
    std::snprintf(name, sizeof name, "/proc/%u/stat", unsigned(pid));
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buffer[n] = 0;
    // The command name (field 2) is in parentheses and may hold anything: count from the last ')'.
    char* p = std::strrchr(buffer, ')');
    if (!p) return 0;
    ++p;
    char state = 0;
    // The starred conversions skip fields 4 to 21 and are not counted by sscanf, so a complete
    // parse returns 2: the state and the start time.
    unsigned long long start = 0;
    // Fields 3 (state) to 22 (start time).
    if (std::sscanf(p, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state, &start) != 2)
        return 0;
    // A zombie keeps its /proc entry and its start time until it is reaped. Without this test its
    // windows would still count as live.
    if (state == 'Z' || state == 'X' || state == 'x') return 0;
    return start;
}

// Resolves the path on each call, then looks up or opens the store under the registry's mutex, so
// two threads asking for the same new path do not open it twice. An unusable machine directory
// gives null instead of an exception.
std::shared_ptr<Store> Store::current() {
    std::string file;
    try {
        file = machine::path("windows.db");
    } catch (...) {
        return nullptr;
    }
    auto& s = stores();
    std::lock_guard lock(s.mutex);
    auto& slot = s.byPath[file];
    // A forked child opens its own connection: the parent's belongs to the parent.
    if (slot && slot->opener_ == getpid() && slot->db_) return slot;
    if (slot) {
        slot->db_ = nullptr;  // abandoned, neither used nor closed
    }
    std::shared_ptr<Store> store(new Store(file));
    // On failure the slot keeps what it had, null or a store without a connection, so the next
    // call tries to open the file again.
    if (!store->open()) return nullptr;
    slot = store;
    return store;
}

Store::~Store() {
    // A forked child that destroys an inherited store must leave the connection alone: SQLite does
    // not allow a connection to be carried across a fork.
    if (db_ && opener_ == getpid()) sqlite3_close(db_);
}

// Creates the file if needed, switches it to WAL, and then either installs the schema or checks
// that the file already carries it. Called by current() before the store is shared, hence without
// mutex_.
bool Store::open() {
    opener_ = getpid();
    // Private, as the machine directory is; SQLite gives its WAL files the same mode.
    int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    // SQLite opens without its create flag, so the file exists with the mode given above. NOMUTEX
    // turns off SQLite's own locking of the connection, which is why the methods using db_ must
    // hold mutex_. Even a failed open may leave a connection object behind that has to be closed.
    if (sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    auto fail = [&] {
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    };
    // Setting up WAL on a new file needs a moment alone with it; SQLite answers busy at once meanwhile.
    for (int64_t until = realMs() + kBusyTimeoutMs;;) {
        Statement mode(db_, "PRAGMA journal_mode = WAL");
        if (mode.step() && mode.text(0) == "wal") break;
        // The low byte is the primary result code; extended codes such as SQLITE_BUSY_SNAPSHOT
        // (517) reduce to SQLITE_BUSY (5).
        int rc = sqlite3_errcode(db_) & 0xFF;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || realMs() > until) return fail();
        timespec pause{0, 2'000'000};
        nanosleep(&pause, nullptr);
    }
    // The table says what is, not what was: nothing in it needs to survive a crash of the machine.
    if (!exec(db_, "PRAGMA synchronous = OFF")) return fail();
    if (!exec(db_, "BEGIN IMMEDIATE")) return fail();
    Statement id(db_, "PRAGMA application_id");
    int64_t appId = id.step() ? id.integer(0) : -1;
    Statement version(db_, "PRAGMA user_version");
    int64_t schema = version.step() ? version.integer(0) : -1;
    bool good = false;
    // SQLite reports 0 for both numbers until they are set. The table, the handle seed and both
    // numbers are committed together, so another process sees all of them or none.
    if (appId == 0 && schema == 0) good = exec(db_, kSchema);  // a new file
    else good = appId == kApplicationId && schema == kSchemaVersion;  // anything else is not ours to change
    if (!good || !exec(db_, "COMMIT")) {
        exec(db_, "ROLLBACK");
        return fail();
    }
    return true;
}

// Inserts the row and takes its rowid as the window handle. mutex_ is held across both steps,
// because the last rowid belongs to the connection and another thread's insert would replace it.
std::optional<uint32_t> Store::add(int64_t parent, DWORD tid, const std::string& className, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    Statement s(db_, "INSERT INTO windows (parent, pid, started, tid, class, text) VALUES (?, ?, ?, ?, ?, ?)");
    // The pid and start time together name the owner, so a later process with the same pid does
    // not inherit the window.
    s.bind(1, parent).bind(2, int64_t(getpid())).bind(3, int64_t(ownStartTime())).bind(4, int64_t(tid));
    s.bind(5, className).bind(6, text);
    s.step();
    if (!s.ok()) return std::nullopt;
    int64_t handle = sqlite3_last_insert_rowid(db_);
    // 0x80000000, for example, would turn negative as a signed 32-bit value. Deleting the row does
    // not set the sequence back, so once the range is used up later calls fail as well.
    if (handle <= 0xFFFF || handle > 0x7FFFFFFF) {  // handles must stay positive 32-bit values
        Statement undo(db_, "DELETE FROM windows WHERE handle = ?");
        undo.bind(1, handle).step();
        return std::nullopt;
    }
    return uint32_t(handle);
}

void Store::remove(uint32_t handle) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    // The pid condition makes this a no-op for a window of another process, including a parent's
    // window in a forked child. setText() uses the same condition.
    Statement s(db_, "DELETE FROM windows WHERE handle = ? AND pid = ?");
    s.bind(1, handle).bind(2, int64_t(getpid())).step();
}

void Store::setText(uint32_t handle, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    Statement s(db_, "UPDATE windows SET text = ? WHERE handle = ? AND pid = ?");
    s.bind(1, text).bind(2, handle).bind(3, int64_t(getpid())).step();
}

// Under mutex_: the row of an owner that is gone.
void Store::forget(const Row& row, int64_t started) {
    // Matching the owner as well as the handle deletes the row only if it still names the process
    // that was found to be gone.
    Statement s(db_, "DELETE FROM windows WHERE handle = ? AND pid = ? AND started = ?");
    s.bind(1, row.handle).bind(2, row.pid).bind(3, started).step();
}

// Reads the row, then compares its recorded start time with that of the process now holding the
// pid. If the row says 5000 and the pid now started at 9000, the owner is gone and the row is
// deleted.
std::optional<Row> Store::find(uint32_t handle) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    Row row;
    int64_t started;
    {
        // The inner scope finalizes the SELECT before forget() runs. Otherwise the DELETE would
        // have to upgrade an open read snapshot, which SQLite refuses when another process has
        // written in the meantime.
        Statement s(db_, "SELECT parent, pid, started, tid, class, text FROM windows WHERE handle = ?");
        s.bind(1, handle);
        if (!s.step()) return std::nullopt;
        row = Row{handle, s.integer(0), DWORD(s.integer(1)), DWORD(s.integer(3)), s.text(4), s.text(5)};
        started = s.integer(2);
    }
    uint64_t now = processStartTime(row.pid);
    if (now != 0 && int64_t(now) == started) return row;
    forget(row, started);
    return std::nullopt;
}

// Reads the children in batches and resumes after the last handle seen, so rows may come and go
// between batches without upsetting the walk. With 130 rows the reads return 64, 64 and 2, and the
// short third one ends the loop.
void Store::forEachChild(int64_t parent, uint32_t after, const std::function<bool(const Row&)>& visit) {
    constexpr int kBatch = 64;
    for (;;) {
        std::vector<Row> batch;
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            if (!db_) return;
            std::vector<std::pair<Row, int64_t>> read;
            {
                Statement s(db_, "SELECT handle, pid, started, tid, class, text FROM windows "
                                 "WHERE parent = ? AND handle > ? ORDER BY handle LIMIT ?");
                s.bind(1, parent).bind(2, after).bind(3, kBatch);
                while (s.step())
                    read.push_back({Row{uint32_t(s.integer(0)), parent, DWORD(s.integer(1)), DWORD(s.integer(3)), s.text(4), s.text(5)},
                                    s.integer(2)});
            }
            // Both the end test and the cursor use the rows read, not the live ones. A full batch
            // of dead owners leaves nothing to visit, yet the walk must go on past it.
            more = read.size() == size_t(kBatch);
            if (!read.empty()) after = read.back().first.handle;
            // One look at /proc per owner and batch.
            std::unordered_map<DWORD, uint64_t> startOf;
            for (auto& [row, started] : read) {
                auto it = startOf.find(row.pid);
                if (it == startOf.end()) it = startOf.emplace(row.pid, processStartTime(row.pid)).first;
                if (it->second != 0 && int64_t(it->second) == started) batch.push_back(std::move(row));
                else forget(row, started);
            }
        }
        // The callback runs without mutex_, which is not recursive, so it may call back into the
        // store. A row may therefore be out of date by the time it is visited.
        for (const Row& row : batch)
            if (!visit(row)) return;
        if (!more) return;
    }
}

}  // namespace trellis::kernel::desktop
