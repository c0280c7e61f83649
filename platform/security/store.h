// The account store's SQLite file (internal): the connection of this process, the schema, and the rows.
// SQL failures are thrown as StoreError inside the library and become HRESULTs at its public functions.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kernel/sqlite_store.h"
#include "security/security.h"

namespace trellis::security::detail {

using StoreError = store::StoreError;

inline HRESULT win32(DWORD code) { return HRESULT_FROM_WIN32(code); }
// The Win32 code inside an HRESULT made by win32() (or ERROR_INVALID_FUNCTION-like fallbacks).
inline DWORD win32Code(HRESULT hr) {
    return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? DWORD(HRESULT_CODE(hr)) : DWORD(hr);
}

inline constexpr int kSchemaVersion = 1;
using store::kBusyTimeoutMs;

// This process's connection to an accounts.db (made, with its first contents, when missing).
class Connection : public store::Connection {
public:
    explicit Connection(std::string file);

    pid_t owner() const { return owner_; }
    // Whether the file at the path is still the one this connection opened (not removed or replaced).
    bool stillTheFile() const;

private:
    dev_t device_ = 0;
    ino_t inode_ = 0;
    pid_t owner_;
};

// One use of a prepared statement; reset when it goes out of scope. Bound texts are copied, so temporaries
// may be bound. Failures are the Win32 code given (as an HRESULT).
class Statement : public store::Statement {
public:
    Statement(store::Connection& c, const char* sql, DWORD failure = ERROR_CANTREAD)
        : store::Statement(c, sql, win32(failure)) {}
};

// BEGIN IMMEDIATE .. COMMIT; rolled back when left by an exception.
class WriteTransaction {
public:
    explicit WriteTransaction(Connection& c);
    ~WriteTransaction();
    void commit();

private:
    Connection& c_;
    bool done_ = false;
};

struct MachineRecord {
    std::string name;       // "HOSTNAME"
    std::string authority;  // "a-b-c": the sub-authorities after S-1-5-21
    std::string key;        // 32 random bytes: the key of credentials
    uint64_t interactiveLogon = 0;
};

struct AccountRow {
    int64_t id = 0;
    std::string sid, domain, name;
    SID_NAME_USE use = SidTypeUser;
    std::optional<std::string> hash;  // users with a password
    bool interactive = false;
};

// Runs f(connection) on this process's connection to the current machine's accounts.db, under the store
// mutex, opening (and making) the store as needed. When `create` is false and there is no store file, f is
// not run and the result is std::nullopt. StoreError becomes the failure.
Result<bool> withStore(const std::function<void(Connection&)>& f, bool create = true);

MachineRecord machineRecord(Connection& c);
std::optional<AccountRow> accountByName(Connection& c, std::string_view domain, std::string_view name);
std::optional<AccountRow> accountBySid(Connection& c, std::string_view sid);
std::vector<AccountRow> allAccounts(Connection& c);
std::vector<AccountRow> groupsOf(Connection& c, int64_t account);
// The folded form names compare by: ASCII letters lower-cased.
std::string fold(std::string_view name);

}  // namespace trellis::security::detail
