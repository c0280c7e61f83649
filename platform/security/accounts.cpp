// The accounts: administration, name and SID lookups, logging on, and the user name of a thread.
#include "security/accounts.h"

#include <crypt.h>
#include <string.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "kernel/module.h"
#include "security/digest.h"
#include "security/internal.h"
#include "security/names.h"

namespace trellis::security {

using namespace detail;

namespace {

// Clears a secret's bytes before its memory is given back.
struct Wiped {
    std::string text;
    // explicit_bzero, because a plain memset on memory about to be freed may be optimized away.
    ~Wiped() { explicit_bzero(text.data(), text.size()); }
};

AccountInfo infoOf(Connection& c, const AccountRow& row) {
    AccountInfo info;
    info.sid = row.sid;
    info.domain = row.domain;
    info.name = row.name;
    info.use = row.use;
    info.interactive = row.interactive;
    // Groups are looked up for users only; for other accounts the list stays empty. The lookup
    // uses the connection, so callers run this inside withStore.
    if (row.use == SidTypeUser)
        for (const AccountRow& g : groupsOf(c, row.id)) info.groups.push_back(g.name);
    return info;
}

std::string_view withoutPrefix(std::string_view name, std::string_view prefix) {
    // The name must be longer than the prefix, so a bare prefix is returned unchanged, not as an
    // empty name. Case is ignored: "builtin\Users" gives "Users". The result points into the
    // caller's text.
    if (name.size() > prefix.size() && equalsNoCase(name.substr(0, prefix.size()), prefix)) name.remove_prefix(prefix.size());
    return name;
}

}  // namespace

namespace detail {

// Fixed SIDs are answered first, then the two domains, and only then the accounts table. A SID
// found nowhere gives ERROR_NONE_MAPPED.
Result<Found> lookupSid(Connection& c, std::string_view sid) {
    if (const WellKnown* w = wellKnownBySid(sid)) return Found{w->sid, w->domain, w->name, SidTypeWellKnownGroup};
    MachineRecord m = machineRecord(c);
    // The machine's own SID is the part its users' SIDs share: addUser appends a dash and a number
    // to the same text.
    if (sid == "S-1-5-21-" + m.authority) return Found{std::string(sid), m.name, m.name, SidTypeDomain};
    if (sid == "S-1-5-32") return Found{std::string(sid), "BUILTIN", "BUILTIN", SidTypeDomain};
    auto row = accountBySid(c, sid);
    if (!row) return Error{win32(ERROR_NONE_MAPPED)};
    return Found{row->sid, row->domain, row->name, row->use};
}

// Accepts "name" and "domain\name", split at the first backslash. "\name" and "domain\" are
// refused, because a separator demands both parts.
Result<Found> lookupName(Connection& c, std::string_view full) {
    std::string_view domain, name = full;
    if (size_t slash = full.find('\\'); slash != std::string_view::npos) {
        domain = full.substr(0, slash);
        name = full.substr(slash + 1);
        if (domain.empty()) return Error{win32(ERROR_NONE_MAPPED)};
    }
    if (name.empty()) return Error{win32(ERROR_NONE_MAPPED)};
    if (const WellKnown* w = wellKnownByName(domain, name)) return Found{w->sid, w->domain, w->name, SidTypeWellKnownGroup};
    // Accounts are tried before the machine's own name, so an account with that name would hide
    // the machine. addUser refuses to create one.
    if (auto row = accountByName(c, domain, name)) return Found{row->sid, row->domain, row->name, row->use};
    MachineRecord m = machineRecord(c);
    // A domain can be named alone or as its own member: both "HOST" and "HOST\HOST" find the
    // machine, while "OTHER\HOST" does not.
    if (domain.empty() || equalsNoCase(domain, name)) {
        if (equalsNoCase(name, m.name)) return Found{"S-1-5-21-" + m.authority, m.name, m.name, SidTypeDomain};
        if (equalsNoCase(name, "BUILTIN")) return Found{"S-1-5-32", "BUILTIN", "BUILTIN", SidTypeDomain};
    }
    return Error{win32(ERROR_NONE_MAPPED)};
}

// An empty name means the local machine. The leading "\\" is optional and case does not matter;
// "\\" with nothing behind it is compared as it stands.
bool isThisMachine(Connection& c, std::string_view system) {
    if (system.empty()) return true;
    if (system.size() > 2 && system.substr(0, 2) == "\\\\") system.remove_prefix(2);
    return equalsNoCase(system, machineRecord(c).name);
}

}  // namespace detail

std::optional<std::string> hashPassword(std::string_view password) {
    // crypt_data is large, so it lives on the heap and not on the stack.
    auto data = std::make_unique<crypt_data>();
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes supplied, libcrypt draws the salt from the system, and a count of 0
    // selects its default cost. Two hashes of the same password therefore differ.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return std::nullopt;
    // crypt_rn needs a terminated string, which a view does not promise. The copy is wiped on
    // every way out.
    Wiped phrase{std::string(password)};
    const char* hashed = crypt_rn(phrase.text.c_str(), setting, data.get(), sizeof *data);
    std::optional<std::string> out;
    // Failure shows as null or as a string starting with '*', and neither may be stored as a hash.
    if (hashed && hashed[0] != '*') out = hashed;
    // hashed points into this block, so the copy into out has to come first.
    explicit_bzero(data.get(), sizeof *data);
    return out;
}

bool passwordMatches(std::string_view password, const std::optional<std::string>& hash) {
    // An account without a hash still costs a hash, so that the time taken does not tell the two apart.
    static const std::string dummy = hashPassword("no account").value_or("");
    // A stored hash begins with its own method, cost and salt. Used as the setting, it makes the
    // right password produce the same string again.
    const std::string& setting = hash ? *hash : dummy;
    auto data = std::make_unique<crypt_data>();
    Wiped phrase{std::string(password)};
    const char* hashed = crypt_rn(phrase.text.c_str(), setting.c_str(), data.get(), sizeof *data);
    // The test of hash keeps the dummy from ever letting anyone in: for an account without a hash
    // even the dummy's own password fails. The comparison must precede the wipe, because hashed
    // points into data.
    bool same = hashed && hash && equalConstantTime(hashed, *hash);
    explicit_bzero(data.get(), sizeof *data);
    return same;
}

Result<std::string> machineName() {
    std::string name;
    TRELLIS_TRY(withStore([&](Connection& c) { name = machineRecord(c).name; }));
    return name;
}

// Everything that can be checked without the store is checked first. The number, the row and the
// memberships are then written in one transaction, so the user appears with all of them or not at
// all.
Result<AccountInfo> addUser(std::string_view name, std::string_view password, const std::vector<std::string>& groups) {
    if (!validAccountName(name)) return Error{win32(ERROR_INVALID_ACCOUNT_NAME)};
    if (password.empty()) return Error{win32(ERROR_INVALID_PARAMETER)};
    // Built-in names are not open to users, since lookupName resolves the well-known ones before
    // it looks at the accounts.
    if (wellKnownByName("", name) || equalsNoCase(name, "BUILTIN")) return Error{win32(ERROR_USER_EXISTS)};
    // Every new user joins Users, even when no group is asked for. Naming it again is harmless,
    // because the insert below ignores duplicates.
    std::vector<std::string> wanted{"Users"};
    for (const std::string& g : groups) {
        std::string_view bare = withoutPrefix(g, "BUILTIN\\");
        auto builtin = std::find_if(builtinGroups().begin(), builtinGroups().end(),
                                    [&](const BuiltinGroup& b) { return equalsNoCase(bare, b.name); });
        // One unknown group refuses the whole request before anything is written.
        if (builtin == builtinGroups().end()) return Error{win32(ERROR_NO_SUCH_GROUP)};
        wanted.push_back(builtin->name);
    }
    // Hashed before the store is locked for writing: the hash is slow on purpose.
    auto hash = hashPassword(password);
    if (!hash) return Error{E_FAIL};
    // The callback returns nothing, so a refusal leaves it through this variable. Failures of the
    // store itself return through TRELLIS_TRY.
    HRESULT refused = S_OK;
    AccountInfo info;
    TRELLIS_TRY(withStore([&](Connection& c) {
        WriteTransaction t(c);
        MachineRecord m = machineRecord(c);
        if (equalsNoCase(name, m.name)) {
            refused = win32(ERROR_USER_EXISTS);
            return;
        }
        {
            // Groups are rows of the same table, so this also keeps a user from taking a group's
            // name. The inner block ends the query before the writes start.
            Statement s(c, "SELECT 1 FROM accounts WHERE folded = ?1");
            if (s.bind(1, fold(name)).step()) {
                refused = win32(ERROR_USER_EXISTS);
                return;
            }
        }
        Statement next(c, "SELECT next_rid FROM machine");
        next.step();
        int64_t rid = next.integer(0);
        // Read and raised inside one write transaction, so two additions cannot get the same
        // number. removeUser does not lower it, so a removed user's SID is not given to a
        // newcomer.
        Statement(c, "UPDATE machine SET next_rid = next_rid + 1", ERROR_CANTWRITE).run();
        std::string sid = "S-1-5-21-" + m.authority + "-" + std::to_string(rid);
        Statement(c, "INSERT INTO accounts (sid, builtin, name, folded, kind, hash) VALUES (?1, 0, ?2, ?3, 1, ?4)",
                  ERROR_CANTWRITE)
            .bind(1, sid)
            .bind(2, name)
            .bind(3, fold(name))
            .bind(4, *hash)
            .run();
        // Looks up both ids from the folded group name and the new SID. A group without a row
        // would add no membership and raise no error.
        for (const std::string& g : wanted)
            Statement(c, R"sql(INSERT OR IGNORE INTO members (grp, member)
                               SELECT g.id, u.id FROM accounts g, accounts u WHERE g.folded = ?1 AND u.sid = ?2)sql",
                      ERROR_CANTWRITE)
                .bind(1, fold(g))
                .bind(2, sid)
                .run();
        t.commit();
        // The row was inserted just above, so the lookup is expected to find it and the result is
        // used unchecked.
        info = infoOf(c, *accountBySid(c, sid));
    }));
    if (FAILED(refused)) return Error{refused};
    return info;
}

Result<void> removeUser(std::string_view name) {
    HRESULT outcome = S_OK;
    TRELLIS_TRY(withStore([&](Connection& c) {
        WriteTransaction t(c);
        // Takes "HOST\ann" as well as "ann". Another domain's prefix is not stripped, so such a
        // name is looked up as written.
        auto row = accountByName(c, "", withoutPrefix(name, machineRecord(c).name + "\\"));
        if (!row) {
            outcome = win32(ERROR_NO_SUCH_USER);
            return;
        }
        // Groups are rows here too, so the kind has to be checked, not only whether the row
        // exists.
        if (row->use != SidTypeUser || row->interactive) {
            outcome = win32(ERROR_SPECIAL_ACCOUNT);
            return;
        }
        // Grants refer to the SID and not to the row's id, so they are deleted by name here. The
        // path itself stays in protected, even when its last grant goes.
        Statement(c, "DELETE FROM grants WHERE sid = ?1", ERROR_CANTWRITE).bind(1, row->sid).run();
        Statement(c, "DELETE FROM accounts WHERE id = ?1", ERROR_CANTWRITE).bind(1, row->id).run();
        t.commit();
    }));
    return outcome;
}

Result<std::vector<AccountInfo>> listAccounts() {
    std::vector<AccountInfo> out;
    TRELLIS_TRY(withStore([&](Connection& c) {
        for (const AccountRow& row : allAccounts(c)) out.push_back(infoOf(c, row));
    }));
    return out;
}

Result<AccountInfo> interactiveAccount() {
    AccountInfo info;
    TRELLIS_TRY(withStore([&](Connection& c) {
        Statement s(c, "SELECT sid FROM accounts WHERE interactive = 1");
        // A store without an interactive account counts as damaged, so this is reported as a read
        // error and not as an empty result.
        if (!s.step()) throw StoreError(win32(ERROR_CANTREAD), c.file() + ": no interactive account");
        info = infoOf(c, *accountBySid(c, s.text(0)));
    }));
    return info;
}

// Replaces the path's list and does not add to it. An empty list is refused; lifting the
// protection is unprotect's task.
Result<void> protect(std::string_view path, const std::vector<std::string>& accounts) {
    if (accounts.empty()) return Error{win32(ERROR_INVALID_PARAMETER)};
    // Rows are keyed by the canonical path, so that unprotect finds the same row when the path is
    // spelled differently.
    TRELLIS_TRY_ASSIGN(std::string canonical, canonicalPath(path, true));
    HRESULT outcome = S_OK;
    TRELLIS_TRY(withStore([&](Connection& c) {
        std::vector<std::string> sids;
        // All names are resolved before the transaction starts, so one bad name leaves the
        // existing grants as they were. A domain maps to a SID but is refused, since it is not an
        // account.
        for (const std::string& name : accounts) {
            auto found = lookupName(c, name);
            if (!found || found->use == SidTypeDomain) {
                outcome = win32(ERROR_NONE_MAPPED);
                return;
            }
            sids.push_back(found->sid);
        }
        WriteTransaction t(c);
        Statement(c, "INSERT OR IGNORE INTO protected (path) VALUES (?1)", ERROR_CANTWRITE).bind(1, canonical).run();
        // Without this, accounts from an earlier call would keep their access next to the new
        // list.
        Statement(c, "DELETE FROM grants WHERE path = ?1", ERROR_CANTWRITE).bind(1, canonical).run();
        // Two spellings of one account, such as "Users" and "BUILTIN\Users", give the same SID;
        // the insert ignores the second.
        for (const std::string& sid : sids)
            Statement(c, "INSERT OR IGNORE INTO grants (path, sid) VALUES (?1, ?2)", ERROR_CANTWRITE)
                .bind(1, canonical)
                .bind(2, sid)
                .run();
        t.commit();
    }));
    return outcome;
}

Result<void> unprotect(std::string_view path) {
    TRELLIS_TRY_ASSIGN(std::string canonical, canonicalPath(path, false));
    // Stays S_FALSE when the path was not protected: a success code that still tells the caller
    // nothing changed.
    HRESULT outcome = S_FALSE;
    TRELLIS_TRY(withStore([&](Connection& c) {
        WriteTransaction t(c);
        Statement(c, "DELETE FROM grants WHERE path = ?1", ERROR_CANTWRITE).bind(1, canonical).run();
        Statement(c, "DELETE FROM protected WHERE path = ?1", ERROR_CANTWRITE).bind(1, canonical).run();
        // changes() reports the latest DELETE only, so it must directly follow the one on
        // protected. After the one on grants it would count accounts instead.
        Statement changed(c, "SELECT changes()");
        if (changed.step() && changed.integer(0) > 0) outcome = S_OK;
        t.commit();
    }));
    return outcome;
}

Result<std::vector<Protection>> listProtections() {
    std::vector<Protection> out;
    TRELLIS_TRY(withStore([&](Connection& c) {
        Statement s(c, "SELECT path FROM protected ORDER BY path");
        while (s.step()) out.push_back({s.text(0), {}});
        for (Protection& p : out) {
            Statement g(c, "SELECT sid FROM grants WHERE path = ?1 ORDER BY sid");
            g.bind(1, p.path);
            while (g.step()) {
                // A grant whose SID no longer resolves is still listed, with the SID itself in
                // place of a name.
                auto found = lookupSid(c, g.text(0));
                p.allowed.push_back(!found ? g.text(0)
                                           : found->domain.empty() ? found->name : found->domain + "\\" + found->name);
            }
        }
    }));
    return out;
}

std::string describe(HRESULT hr) {
    // Compares the Win32 code inside the HRESULT, so the cases match errors made with win32().
    // Other values are printed in hex: E_FAIL reads "error 0x80004005".
    switch (win32Code(hr)) {
    case ERROR_INVALID_ACCOUNT_NAME: return "the name is not a valid account name";
    case ERROR_USER_EXISTS: return "the account already exists";
    case ERROR_NO_SUCH_USER: return "there is no such user";
    case ERROR_NO_SUCH_GROUP: return "there is no such group";
    case ERROR_SPECIAL_ACCOUNT: return "the interactive account and the groups cannot be removed";
    case ERROR_NONE_MAPPED: return "no account of that name";
    case ERROR_LOGON_FAILURE: return "unknown user name or bad password";
    case ERROR_INVALID_PARAMETER: return "invalid argument";
    case ERROR_FILE_NOT_FOUND: return "no such file";
    case ERROR_PATH_NOT_FOUND: return "no such directory";
    case ERROR_CANTOPEN: return "the account store cannot be opened";
    case ERROR_CANTREAD: return "the account store cannot be read (not an account store, or damaged)";
    case ERROR_CANTWRITE: return "the account store cannot be written";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "error 0x%08X", unsigned(hr));
        return text;
    }
    }
}

}  // namespace trellis::security

using namespace trellis;
using namespace trellis::security;
using namespace trellis::security::detail;

namespace {

// Null becomes an empty string, so an omitted system or domain name is handled like an empty one.
// Narrow text is taken as UTF-8 without conversion.
std::string utf8(const char* text) { return text ? text : ""; }
std::string utf8(const char16_t* text) { return text ? toUtf8(text) : ""; }

// Copies text and its terminator when *size (characters) holds them.
template <class Char>
bool put(const std::string& text, Char* buffer, DWORD capacity, DWORD& needed) {
    // needed is set before the fit is tested and leaves out the terminator, so a null buffer works
    // as a size query. "Users" gives 5 and needs a capacity of 6. When the text does not fit,
    // nothing is written.
    if constexpr (sizeof(Char) == 1) {
        needed = DWORD(text.size());
        if (!buffer || capacity < needed + 1) return false;
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = 0;
    } else {
        // Counted in UTF-16 units after conversion, because the UTF-8 length can differ: "é" is
        // two bytes but one unit.
        std::u16string wide = toUtf16(text);
        needed = DWORD(wide.size());
        if (!buffer || capacity < needed + 1) return false;
        std::memcpy(buffer, wide.data(), wide.size() * 2);
        buffer[wide.size()] = 0;
    }
    return true;
}

template <class Char>
BOOL logonUser(const Char* user, const Char* domain, const Char* password, DWORD type, DWORD provider, PHANDLE out) {
    // domain may be null; the name can carry it instead.
    if (!out || !user || !password) return failWith(win32(ERROR_INVALID_PARAMETER));
    if (!logonTypeGroup(type) || (provider != LOGON32_PROVIDER_DEFAULT && provider != LOGON32_PROVIDER_WINNT40 &&
                                  provider != LOGON32_PROVIDER_WINNT50))
        return failWith(win32(ERROR_INVALID_PARAMETER));
    std::string name = utf8(user), where = utf8(domain);
    Wiped secret{utf8(password)};
    // An explicit domain wins, and the name is then left whole. Otherwise "HOST\ann" and
    // "ann@HOST" both give HOST and ann; the last '@' counts, so earlier ones stay part of the
    // name.
    if (where.empty()) {
        if (size_t slash = name.find('\\'); slash != std::string::npos)
            where = name.substr(0, slash), name.erase(0, slash + 1);
        else if (size_t at = name.rfind('@'); at != std::string::npos)
            where = name.substr(at + 1), name.erase(at);
    }
    std::optional<AccountRow> account;
    TokenPtr token;
    auto done = withStore([&](Connection& c) {
        // An unknown domain leaves account empty and goes on, so it ends in the same error as a
        // wrong password.
        if (!where.empty() && where != "." && !equalsNoCase(where, machineRecord(c).name)) return;
        account = accountByName(c, "", name);
        // Groups cannot log on; they are treated as if the name did not exist.
        if (account && account->use != SidTypeUser) account.reset();
    });
    if (!done) return failWith(done.hr());
    // Runs outside withStore, so the slow hash does not hold the store. A missing account is still
    // hashed, against the dummy.
    if (!passwordMatches(secret.text, account ? account->hash : std::nullopt)) return failWith(win32(ERROR_LOGON_FAILURE));
    TOKEN_TYPE kind = type == LOGON32_LOGON_NETWORK ? TokenImpersonation : TokenPrimary;
    done = withStore([&](Connection& c) {
        // Read again by SID, because the account may have changed or gone while the password was
        // hashed. account is set here: without a stored hash passwordMatches returns false.
        if (auto current = accountBySid(c, account->sid))
            token = buildToken(c, *current, kind, SecurityImpersonation, newLuid(), type);
    });
    if (!done) return failWith(done.hr());
    if (!token) return failWith(win32(ERROR_LOGON_FAILURE));  // removed meanwhile
    *out = newTokenHandle(token, TOKEN_ALL_ACCESS);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

template <class Char>
BOOL lookupAccountSid(const Char* system, PSID sid, Char* name, LPDWORD cchName, Char* domain, LPDWORD cchDomain,
                      PSID_NAME_USE use) {
    // Both sizes are required, while the two buffers may be null to ask for the sizes.
    if (!cchName || !cchDomain) return failWith(win32(ERROR_INVALID_PARAMETER));
    auto text = sidText(sid);
    if (!text) return failWith(win32(ERROR_INVALID_SID));
    std::string where = utf8(system);
    // The callback returns nothing, so the answer leaves through this variable, which starts as
    // not found.
    Result<Found> found = Error{win32(ERROR_NONE_MAPPED)};
    bool local = true;
    auto done = withStore([&](Connection& c) {
        local = isThisMachine(c, where);
        if (local) found = lookupSid(c, *text);
    });
    if (!done) return failWith(done.hr());
    if (!local) return failWith(win32(RPC_S_SERVER_UNAVAILABLE));
    if (!found) return failWith(found.hr());
    DWORD needName = 0, needDomain = 0;
    // Both copies are tried before either result is tested, so one failed call reports both sizes.
    // A text that fits is already written even if the other one does not.
    bool nameFits = put(found->name, name, *cchName, needName);
    bool domainFits = put(found->domain, domain, *cchDomain, needDomain);
    // Sizes count the terminator on failure but not on success: "Users" reports 6 when the buffer
    // is too small and 5 once it is copied.
    if (!nameFits || !domainFits) {
        *cchName = needName + 1;
        *cchDomain = needDomain + 1;
        return failWith(win32(ERROR_INSUFFICIENT_BUFFER));
    }
    *cchName = needName;
    *cchDomain = needDomain;
    if (use) *use = found->use;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

template <class Char>
BOOL lookupAccountName(const Char* system, const Char* account, PSID sid, LPDWORD cbSid, Char* domain,
                       LPDWORD cchDomain, PSID_NAME_USE use) {
    if (!account || !cbSid || !cchDomain) return failWith(win32(ERROR_INVALID_PARAMETER));
    std::string where = utf8(system), name = utf8(account);
    Result<Found> found = Error{win32(ERROR_NONE_MAPPED)};
    bool local = true;
    auto done = withStore([&](Connection& c) {
        local = isThisMachine(c, where);
        if (local) found = lookupName(c, name);
    });
    if (!done) return failWith(done.hr());
    if (!local) return failWith(win32(RPC_S_SERVER_UNAVAILABLE));
    if (!found) return failWith(found.hr());
    // Taken without a check, as the text is a SID that lookupName has just returned.
    std::vector<BYTE> bytes = *sidBytes(found->sid);
    DWORD needDomain = 0;
    bool domainFits = put(found->domain, domain, *cchDomain, needDomain);
    // Either buffer being too small reports both needed sizes. The SID is copied only once
    // everything fits, though the domain may have been written by then.
    if (!sid || *cbSid < bytes.size() || !domainFits) {
        *cbSid = DWORD(bytes.size());
        *cchDomain = needDomain + 1;
        return failWith(win32(ERROR_INSUFFICIENT_BUFFER));
    }
    std::memcpy(sid, bytes.data(), bytes.size());
    *cbSid = DWORD(bytes.size());
    *cchDomain = needDomain;
    if (use) *use = found->use;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

template <class Char>
BOOL getUserName(Char* buffer, LPDWORD size) {
    if (!size) return failWith(win32(ERROR_INVALID_PARAMETER));
    // The name comes from the token in effect for the calling thread, not from the accounts table.
    auto token = effectiveToken();
    if (!token) return failWith(token.hr());
    DWORD needed = 0;
    // The size counts the terminator on success as well as on failure, unlike in the lookups
    // above: "ann" gives 4 either way.
    if (!put((*token)->name, buffer, *size, needed)) {
        *size = needed + 1;
        return failWith(win32(ERROR_INSUFFICIENT_BUFFER));
    }
    *size = needed + 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

template <class Char>
BOOLEAN getUserNameEx(EXTENDED_NAME_FORMAT format, Char* buffer, PULONG size) {
    if (!size) return failWith(win32(ERROR_INVALID_PARAMETER));
    // Only the "domain\name" form is available; other formats report that there is no mapping.
    if (format != NameSamCompatible) return failWith(win32(ERROR_NONE_MAPPED));
    auto token = effectiveToken();
    if (!token) return failWith(token.hr());
    DWORD needed = 0;
    // Too small a buffer is ERROR_MORE_DATA here, not ERROR_INSUFFICIENT_BUFFER. For "HOST\ann"
    // the size becomes 9 on failure, with the terminator, and 8 on success, without it.
    if (!put((*token)->accountName(), buffer, *size, needed)) {
        *size = needed + 1;
        return failWith(win32(ERROR_MORE_DATA));
    }
    *size = needed;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

// The A and W entry points differ only in the character type, from which the template picks its
// conversions. The A forms therefore take and return UTF-8.
extern "C" BOOL LogonUserA(LPCSTR user, LPCSTR domain, LPCSTR password, DWORD type, DWORD provider, PHANDLE token) {
    return logonUser(user, domain, password, type, provider, token);
}
extern "C" BOOL LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD type, DWORD provider, PHANDLE token) {
    return logonUser(user, domain, password, type, provider, token);
}
extern "C" BOOL LookupAccountSidA(LPCSTR system, PSID sid, LPSTR name, LPDWORD cchName, LPSTR domain, LPDWORD cchDomain,
                                  PSID_NAME_USE use) {
    return lookupAccountSid(system, sid, name, cchName, domain, cchDomain, use);
}
extern "C" BOOL LookupAccountSidW(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD cchName, LPWSTR domain,
                                  LPDWORD cchDomain, PSID_NAME_USE use) {
    return lookupAccountSid(system, sid, name, cchName, domain, cchDomain, use);
}
extern "C" BOOL LookupAccountNameA(LPCSTR system, LPCSTR account, PSID sid, LPDWORD cbSid, LPSTR domain,
                                   LPDWORD cchDomain, PSID_NAME_USE use) {
    return lookupAccountName(system, account, sid, cbSid, domain, cchDomain, use);
}
extern "C" BOOL LookupAccountNameW(LPCWSTR system, LPCWSTR account, PSID sid, LPDWORD cbSid, LPWSTR domain,
                                   LPDWORD cchDomain, PSID_NAME_USE use) {
    return lookupAccountName(system, account, sid, cbSid, domain, cchDomain, use);
}
extern "C" BOOL GetUserNameA(LPSTR buffer, LPDWORD size) { return getUserName(buffer, size); }
extern "C" BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) { return getUserName(buffer, size); }
extern "C" BOOLEAN GetUserNameExA(EXTENDED_NAME_FORMAT format, LPSTR buffer, PULONG size) {
    return getUserNameEx(format, buffer, size);
}
extern "C" BOOLEAN GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, PULONG size) {
    return getUserNameEx(format, buffer, size);
}
