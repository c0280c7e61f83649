/*
 * Keeps each clerk, its records and its outcome in the SQLite file crm.db. Every public operation
 * on the log runs inside guarded, which turns exceptions into HRESULTs, and opens its own Session,
 * so calls share no connection. Writers must call commit() last, because a Session left without it
 * undoes the work. orphanedClerks reads back what the writers stored and leaves out clerks whose
 * owner still runs, which it judges from the pid and the start time found in /proc.
 */
#include "complus/crm/log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/text.h"
#include "kernel/machine.h"
#include "kernel/sqlite_store.h"

#include <sqlite3.h>

namespace trellis::complus::crm {

namespace {

// 'TRCM' in the database header: a CRM log of this platform.
constexpr int kApplicationId = 0x5452434D;
constexpr int kSchemaVersion = 1;
// STG_E_WRITEFAULT: the log cannot be written.
constexpr HRESULT kWriteFailure = TRELLIS_HR(0x8003001D);

// The outcome column's default of 0 is Outcome::Active, so a clerk inserted by logRecords counts
// as undecided until logOutcome changes it.
constexpr const char* kSchema = R"sql(
CREATE TABLE clerks (
    id          INTEGER PRIMARY KEY,
    clerk       TEXT NOT NULL UNIQUE,
    application TEXT NOT NULL,
    uow         TEXT NOT NULL,
    progid      TEXT NOT NULL,
    description TEXT NOT NULL,
    flags       INTEGER NOT NULL,
    owner_pid   INTEGER NOT NULL,
    owner_start INTEGER NOT NULL,
    outcome     INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX clerks_by_application ON clerks (application);
CREATE TABLE records (
    clerk    INTEGER NOT NULL REFERENCES clerks (id) ON DELETE CASCADE,
    sequence INTEGER NOT NULL,
    data     BLOB NOT NULL,
    PRIMARY KEY (clerk, sequence)
) WITHOUT ROWID;
PRAGMA application_id = 1414677325;
PRAGMA user_version = 1;
)sql";
// The SQL text cannot name the C++ constants, so the id stands there in decimal: 0x5452434D is
// 1414677325.
static_assert(kApplicationId == 1414677325 && kSchemaVersion == 1, "keep kSchema's pragmas in step");

const store::Format& logFormat() {
    static const store::Format f{
        .applicationId = kApplicationId,
        .schemaVersion = kSchemaVersion,
        .schema = kSchema,
        .kind = "a CRM log",
        .settings = nullptr,
        .openFailure = E_FAIL,
        .readFailure = E_FAIL,
        .writeFailure = kWriteFailure,
        .keyTaken = 0,
        .populate = {},
    };
    return f;
}

using store::Statement;

// One connection and, for writes, one transaction: committed by commit(), rolled back otherwise.
class Session {
public:
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so no other writer can get between a
    // lookup and the insert that depends on it. A reading session opens no transaction here.
    explicit Session(bool write) : db_(machine::path("crm.db"), logFormat()) {
        if (write) {
            db_.exec("BEGIN IMMEDIATE", kWriteFailure);
            open_ = true;
        }
    }
    // The body runs before db_ is destroyed, so the connection is still open for the rollback. Its
    // result is ignored, as a destructor has no way to report it.
    ~Session() {
        if (open_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    store::Connection& db() { return db_; }
    void commit() {
        // open_ is cleared only after COMMIT has returned; if exec throws, the destructor still
        // rolls back.
        db_.exec("COMMIT", kWriteFailure);
        open_ = false;
    }

private:
    store::Connection db_;
    bool open_ = false;
};

// The return value of f is dropped, so results have to leave through its captures. bad_alloc must
// be caught before std::exception, its base class, or it would come out as E_FAIL.
template <class F>
HRESULT guarded(F&& f) {
    try {
        f();
        return S_OK;
    } catch (const store::StoreError& e) {
        return e.hr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return E_FAIL;  // the machine directory cannot be used
    }
}

// Clerks are matched in SQL by comparing text, so writing and lookup must both use this one form.
std::string text(const GUID& g) { return guidToString(g); }

// The clerk's row number, or 0 when it has none.
int64_t rowOf(store::Connection& db, const GUID& clerk) {
    Statement s(db, "SELECT id FROM clerks WHERE clerk = ?1");
    s.bind(1, text(clerk));
    return s.step() ? s.integer(0) : 0;
}

}  // namespace

// A clerk already in the log keeps its stored header; only its records are added. An empty list
// still creates the row. The row and all the records are committed together or not at all.
HRESULT logRecords(const ClerkHeader& clerk, const std::vector<LoggedRecord>& records) {
    return guarded([&] {
        Session session(true);
        auto& db = session.db();
        int64_t row = rowOf(db, clerk.clerk);
        if (!row) {
            Statement s(db,
                        "INSERT INTO clerks (clerk, application, uow, progid, description, flags, owner_pid, "
                        "owner_start) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                        kWriteFailure);
            s.bind(1, text(clerk.clerk))
                .bind(2, text(clerk.application))
                .bind(3, text(clerk.unitOfWork))
                .bind(4, toUtf8(clerk.progId))
                .bind(5, toUtf8(clerk.description))
                .bind(6, int64_t(clerk.flags))
                .bind(7, int64_t(clerk.ownerPid))
                .bind(8, int64_t(clerk.ownerStart));
            s.run();
            // SQLite keeps this value per connection, and the connection belongs to this session
            // alone, so it is the id of the row just inserted.
            row = sqlite3_last_insert_rowid(db.handle());
        }
        for (const LoggedRecord& r : records) {
            // A sequence number written again replaces the earlier bytes instead of failing:
            // logging 1 and 2, then 2 and 3, leaves 1, 2 and 3 with the later bytes for 2.
            Statement s(db, "INSERT OR REPLACE INTO records (clerk, sequence, data) VALUES (?1, ?2, ?3)",
                        kWriteFailure);
            s.bind(1, row).bind(2, r.sequence);
            s.blob(3, std::string_view(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()));
            s.run();
        }
        session.commit();
    });
}

// The number stored is the enum's value, which orphanedClerks maps back. A clerk without a row
// matches nothing, which SQLite does not treat as an error.
HRESULT logOutcome(const GUID& clerk, Outcome outcome) {
    return guarded([&] {
        Session session(true);
        Statement s(session.db(), "UPDATE clerks SET outcome = ?2 WHERE clerk = ?1", kWriteFailure);
        s.bind(1, text(clerk)).bind(2, int64_t(outcome));
        s.run();
        session.commit();
    });
}

HRESULT forgetLoggedRecord(const GUID& clerk, int64_t sequence) {
    return guarded([&] {
        Session session(true);
        // For an unknown clerk the subquery yields NULL, which equals no row, so nothing is
        // deleted.
        Statement s(session.db(),
                    "DELETE FROM records WHERE sequence = ?2 AND clerk = (SELECT id FROM clerks WHERE clerk = ?1)",
                    kWriteFailure);
        s.bind(1, text(clerk)).bind(2, sequence);
        s.run();
        session.commit();
    });
}

HRESULT removeClerk(const GUID& clerk) {
    return guarded([&] {
        Session session(true);
        // The records are left to the schema's ON DELETE CASCADE, which SQLite applies only on a
        // connection with foreign_keys enabled.
        Statement s(session.db(), "DELETE FROM clerks WHERE clerk = ?1", kWriteFailure);
        s.bind(1, text(clerk));
        s.run();
        session.commit();
    });
}

// Works in two passes: first the clerks to keep, then the records of those alone. If a read fails
// in the second pass, out holds the clerks completed before it.
HRESULT orphanedClerks(const GUID& application, std::vector<LoggedClerk>& out) {
    out.clear();
    return guarded([&] {
        Session session(false);
        auto& db = session.db();
        std::vector<std::pair<int64_t, LoggedClerk>> found;
        {
            Statement s(db,
                        "SELECT id, clerk, uow, progid, description, flags, owner_pid, owner_start, outcome "
                        "FROM clerks WHERE application = ?1 ORDER BY id");
            s.bind(1, text(application));
            while (s.step()) {
                LoggedClerk c;
                auto clerk = parseGuid(s.text(1));
                auto uow = parseGuid(s.text(2));
                if (!clerk || !uow) continue;  // not a row this log writes
                c.header.clerk = *clerk;
                c.header.application = application;
                c.header.unitOfWork = *uow;
                c.header.progId = toUtf16(s.text(3));
                c.header.description = toUtf16(s.text(4));
                c.header.flags = int32_t(s.integer(5));
                c.header.ownerPid = int32_t(s.integer(6));
                c.header.ownerStart = uint64_t(s.integer(7));
                int64_t outcome = s.integer(8);
                // Any stored value other than 1 or 2 reads as Active, which recovery treats as an
                // abort.
                c.outcome = outcome == 1 ? Outcome::Commit : outcome == 2 ? Outcome::Abort : Outcome::Active;
                // A clerk whose owner still runs, this process included, is not an orphan and
                // stays out of the result.
                if (processAlive(c.header.ownerPid, c.header.ownerStart)) continue;
                found.emplace_back(s.integer(0), std::move(c));
            }
        }
        for (auto& [row, c] : found) {
            Statement s(db, "SELECT sequence, data FROM records WHERE clerk = ?1 ORDER BY sequence");
            s.bind(1, row);
            while (s.step()) {
                std::string bytes = s.text(1);
                c.records.push_back({s.integer(0), std::vector<uint8_t>(bytes.begin(), bytes.end())});
            }
            out.push_back(std::move(c));
        }
    });
}

namespace {

// Field 22 of /proc/<pid>/stat (clock ticks since boot), 0 when the process is gone or a zombie.
uint64_t startTimeOf(int32_t pid) {
    char name[32];
    // The longest result, with an 11-character pid, takes 6 + 11 + 5 characters and the final
    // zero: 23 of the 32 bytes.
    std::snprintf(name, sizeof name, "/proc/%d/stat", int(pid));
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[1024];
    // One byte is held back for the zero written at buffer[n], which the string functions below
    // rely on.
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buffer[n] = 0;
    // The command name (field 2) is in parentheses and may hold anything: count from the last ')'.
    const char* p = std::strrchr(buffer, ')');
    if (!p) return 0;
    p += 2;  // field 3, the state
    if (*p == 'Z' || *p == 'X') return 0;
    // Each pass moves to the start of the next field, so 19 passes lead from field 3 to field 22.
    // Text that ends early gives 0.
    for (int field = 3; field < 22 && *p; ++field) {
        p = std::strchr(p, ' ');
        if (!p) return 0;
        ++p;
    }
    return std::strtoull(p, nullptr, 10);
}

}  // namespace

int32_t selfPid() { return int32_t(::getpid()); }

uint64_t selfStart() {
    static const uint64_t start = startTimeOf(selfPid());
    return start;
}

// Both values must match: if pid 500 was logged with start 1000 and now belongs to a process
// started at 9000, the owner has ended. A logged start of 0 never matches.
bool processAlive(int32_t pid, uint64_t start) {
    if (pid <= 0) return false;
    uint64_t now = startTimeOf(pid);
    return now != 0 && now == start;
}

}  // namespace trellis::complus::crm
