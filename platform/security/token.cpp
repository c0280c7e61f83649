// Tokens: the process's, the thread's impersonation, handles, duplication, credentials, the start under a
// starter's logon, and the Win32 token functions.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/kernel_object.h"
#include "kernel/module.h"
#include "kernel/thread.h"
#include "security/accounts.h"
#include "security/digest.h"
#include "security/internal.h"
#include "security/names.h"

// Tokens say who a process or thread acts as, and this code makes, copies, hands out and
// transports them. Calls that need the current identity take the thread's impersonation first and
// otherwise the process token, which is either fixed before main by a credential in the
// environment or built from the store's interactive account. Handles wrap a shared token together
// with the rights they were opened with, and the exported functions check those rights before
// calling the internal ones. A credential is a text with a keyed digest, from which another
// process on the same machine can rebuild the token.
extern char** environ;

namespace trellis::security {

using namespace detail;

// The token's own SID matches without further conditions, but a group counts only while it is
// enabled.
bool Token::hasSid(std::string_view s) const {
    if (s == sid) return true;
    for (const GroupEntry& g : groups)
        if (g.sid == s && (g.attributes & SE_GROUP_ENABLED)) return true;
    return false;
}

namespace detail {

uint64_t newLuid() {
    uint64_t v = 0;
    while (v == 0) {
        // A failed read leaves v at 0, so the loop tries again. It also repeats when clearing the
        // top bit gives 0, so 0 is never returned as an id.
        if (getrandom(&v, sizeof v, 0) != sizeof v) continue;
        // With the top bit clear, the upper half is not negative when it is later stored in the
        // signed HighPart of a LUID.
        v &= 0x7FFFFFFFFFFFFFFFull;
    }
    return v;
}

// The caller supplies the logon id, because a token rebuilt from a credential must stay in its
// session, whereas the token id is new for each token. The groups are read from the store at this
// moment, so later changes to membership do not reach a token that already exists.
TokenPtr buildToken(Connection& c, const AccountRow& account, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level,
                    uint64_t logonId, DWORD logonType) {
    auto t = std::make_shared<Token>();
    t->sid = account.sid;
    t->domain = account.domain;
    t->name = account.name;
    t->groups.push_back({kEveryone});
    for (const AccountRow& g : groupsOf(c, account.id)) t->groups.push_back({g.sid});
    if (const char* group = logonTypeGroup(logonType)) t->groups.push_back({group});
    t->groups.push_back({kAuthenticatedUsers});
    t->type = type;
    // A primary token has no level of its own and gets SecurityAnonymous, whatever the caller
    // passed.
    t->level = type == TokenImpersonation ? level : SecurityAnonymous;
    t->tokenId = newLuid();
    t->logonId = logonId;
    t->logonType = logonType;
    return t;
}

// Returns FALSE so that callers can set the last error and leave in a single return statement.
BOOL failWith(HRESULT hr) {
    SetLastError(win32Code(hr));
    return FALSE;
}

}  // namespace detail

namespace {

// What a handle refers to. Several handles may share one token with different rights, and neither
// member can change after the handle is made.
class TokenObject final : public kernel::detail::KernelObject {
public:
    TokenObject(TokenPtr t, DWORD a) : token(std::move(t)), access(a) {}
    const TokenPtr token;
    const DWORD access;
};

// Turns generic rights into token rights. The final mask removes the generic bits themselves and
// anything a token does not know, so later checks can compare plain token rights.
DWORD mapAccess(DWORD access) {
    if (access & (MAXIMUM_ALLOWED | GENERIC_ALL)) return TOKEN_ALL_ACCESS;
    if (access & GENERIC_READ) access |= TOKEN_READ;
    if (access & GENERIC_WRITE) access |= 0x000200E0;  // TOKEN_WRITE
    if (access & GENERIC_EXECUTE) access |= 0x00020000;
    return access & TOKEN_ALL_ACCESS;
}

// Null means that the thread is not impersonating. Each new thread starts that way, whatever the
// thread that created it was doing.
thread_local TokenPtr currentImpersonation;

// The process's token: fixed at start for a process started under a logon; else the interactive account
// of the machine directory in use (remade when TRELLIS_MACHINE or HOME names another one).
struct ProcessIdentity {
    // Guards the three members below, which threads may read and replace at the same time.
    std::mutex mutex;
    TokenPtr fixed;
    TokenPtr interactive;
    // The machineKey value for which interactive was made. A different key makes the cached token
    // stale.
    std::string interactiveFor;
};
ProcessIdentity& processIdentity() {
    static ProcessIdentity* p = new ProcessIdentity;  // outlives exit handlers
    return *p;
}

// Each value ends with a null character, so "ab" with "" and "a" with "b" give different keys. An
// unset variable counts the same as an empty one.
std::string machineKey() {
    std::string key;
    for (const char* name : {"TRELLIS_MACHINE", "HOME"}) {
        const char* v = std::getenv(name);
        key += v ? v : "";
        key += '\0';
    }
    return key;
}

// Limits the text before any parsing. With a one-digit logon type, everything except the SID takes
// 86 characters, so the limit leaves ample space for a SID.
constexpr size_t kMaxCredential = 512;

// The width is fixed because fromCredential accepts exactly 16 digits: 42 becomes
// "000000000000002a". The buffer has one more place for the terminator.
std::string hex16(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Both the maker and the checker of a credential build the signed text here, so a change to the
// format changes both sides together.
std::string credentialPayload(std::string_view sid, uint64_t logonId, DWORD logonType) {
    return "1:" + std::string(sid) + ":" + hex16(logonId) + ":" + std::to_string(logonType);
}

// The leading label ties the digest to this use of the key. The 32 bytes become 64 hex digits, the
// length fromCredential demands.
std::string credentialDigest(const std::string& key, const std::string& payload) {
    auto mac = hmacSha256(key, "trellis logon\n" + payload);
    return hex(mac.data(), mac.size());
}

// Accepts the pseudo handle or a real handle to the calling thread. A null handle is rejected
// before its thread id is asked for.
bool isCurrentThread(HANDLE thread) {
    return thread == GetCurrentThread() || (thread && GetThreadId(thread) == GetCurrentThreadId());
}

// A process started under a starter's logon takes it before main; one that cannot is not let run under
// any other identity.
__attribute__((constructor)) void takeStartLogon() {
    const char* given = std::getenv(kLogonVariable);
    if (!given) return;
    auto token = fromCredential(given, TokenPrimary, SecurityAnonymous);
    if (!token) {
        std::fprintf(stderr, "trellis: this process was started under a logon that is not valid on this machine (%s)\n",
                     describe(token.hr()).c_str());
        std::fflush(stderr);
        // Ends the process before main without running exit handlers.
        _exit(kRefusedLogonExit);
    }
    auto& p = processIdentity();
    std::lock_guard lock(p.mutex);
    p.fixed = *token;
}

}  // namespace

Result<TokenPtr> processToken() {
    auto& p = processIdentity();
    std::lock_guard lock(p.mutex);
    // A token fixed at start takes precedence, so a process started under a logon does not change
    // identity when the environment names another machine.
    if (p.fixed) return p.fixed;
    std::string key = machineKey();
    if (p.interactive && p.interactiveFor == key) return p.interactive;
    TokenPtr made;
    // The lock is held during the store read, so two threads cannot build two tokens for the same
    // machine. If this step fails, the function returns before the cache is touched.
    TRELLIS_TRY(withStore([&](Connection& c) {
        MachineRecord m = machineRecord(c);
        Statement s(c, "SELECT sid FROM accounts WHERE interactive = 1");
        if (!s.step()) throw StoreError(win32(ERROR_CANTREAD), c.file() + ": no interactive account");
        auto account = accountBySid(c, s.text(0));
        if (!account) throw StoreError(win32(ERROR_CANTREAD), c.file() + ": no interactive account");
        // The logon id comes from the machine record, so processes that run as the interactive
        // account of one machine share a logon session.
        made = buildToken(c, *account, TokenPrimary, SecurityAnonymous, m.interactiveLogon, LOGON32_LOGON_INTERACTIVE);
    }));
    p.interactive = made;
    p.interactiveFor = key;
    return made;
}

TokenPtr threadToken() { return currentImpersonation; }

Result<TokenPtr> effectiveToken() {
    if (currentImpersonation) return currentImpersonation;
    return processToken();
}

// A null token ends the impersonation. A primary token is refused, and the thread then keeps the
// identity it had.
Result<void> impersonate(TokenPtr token) {
    if (token && token->type != TokenImpersonation) return Error{win32(ERROR_BAD_TOKEN_TYPE)};
    currentImpersonation = std::move(token);
    return S_OK;
}

// A copy may never have more power than its source. From an identification token, a copy at
// impersonation level or a primary token is refused, while a copy at the same or a lower level is
// allowed. A primary source has no such limit. The level must be in range even when a primary
// token is asked for, although it is then not used.
Result<TokenPtr> duplicate(const Token& token, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level) {
    if (type != TokenPrimary && type != TokenImpersonation) return Error{win32(ERROR_INVALID_PARAMETER)};
    if (level < SecurityAnonymous || level > SecurityDelegation) return Error{win32(ERROR_INVALID_PARAMETER)};
    if (token.type == TokenImpersonation) {
        if (type == TokenImpersonation && level > token.level) return Error{win32(ERROR_BAD_IMPERSONATION_LEVEL)};
        if (type == TokenPrimary && token.level < SecurityImpersonation)
            return Error{win32(ERROR_BAD_IMPERSONATION_LEVEL)};
    }
    auto copy = std::make_shared<Token>(token);
    copy->type = type;
    copy->level = type == TokenImpersonation ? level : SecurityAnonymous;
    // The rest of the copy, including the logon id, stays equal to the source, so a new token id
    // is what tells the two apart.
    copy->tokenId = newLuid();
    return TokenPtr(copy);
}

// Generic rights are translated here. Rights taken from an existing handle pass through unchanged,
// because they were already translated once.
HANDLE newTokenHandle(TokenPtr token, DWORD access) {
    return kernel::detail::insertHandle(std::make_shared<TokenObject>(std::move(token), mapAccess(access)));
}

Result<TokenPtr> tokenFromHandle(HANDLE handle, DWORD needed) {
    auto object = kernel::detail::lookup<TokenObject>(handle);
    if (!object) return Error{win32(ERROR_INVALID_HANDLE)};
    // Every needed right must be present. With two rights asked for and only one held, the handle
    // is refused.
    if ((object->access & needed) != needed) return Error{win32(ERROR_ACCESS_DENIED)};
    return object->token;
}

Result<std::string> credential(const Token& token) {
    std::string key;
    TRELLIS_TRY(withStore([&](Connection& c) { key = machineRecord(c).key; }));
    std::string payload = credentialPayload(token.sid, token.logonId, token.logonType);
    return payload + ":" + credentialDigest(key, payload);
}

// Checks the layout first, then the digest, and last that the account still exists, and builds the
// token only after all three. Each of these refusals gives ERROR_LOGON_FAILURE, while a failure to
// read the store keeps its own error.
Result<TokenPtr> fromCredential(std::string_view text, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level) {
    const HRESULT refused = win32(ERROR_LOGON_FAILURE);
    if (text.size() > kMaxCredential) return Error{refused};
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        size_t colon = text.find(':', start);
        // Empty fields are kept, so a doubled or trailing colon changes the count and is refused
        // below.
        fields.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // The lengths are checked before the numbers are parsed, because the parsing below takes 16
    // characters for granted.
    if (fields.size() != 5 || fields[0] != "1" || !sidBytes(fields[1]) || fields[2].size() != 16 ||
        fields[4].size() != 64)
        return Error{refused};
    uint64_t logonId = 0;
    DWORD logonType = 0;
    auto [idEnd, idError] = std::from_chars(fields[2].data(), fields[2].data() + 16, logonId, 16);
    auto [typeEnd, typeError] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), logonType);
    // Both numbers must use up their whole field, so trailing characters are refused, as is a
    // logon type that has no group.
    if (idError != std::errc() || idEnd != fields[2].data() + 16 || typeError != std::errc() ||
        typeEnd != fields[3].data() + fields[3].size() || !logonTypeGroup(logonType))
        return Error{refused};
    std::string payload = credentialPayload(fields[1], logonId, logonType);
    // A logon type "02" parses as 2 and upper-case hex parses like lower-case, but the rebuilt
    // text then differs from the one given.
    if (payload != text.substr(0, payload.size())) return Error{refused};  // one spelling only
    TokenPtr token;
    bool valid = false;
    TRELLIS_TRY(withStore([&](Connection& c) {
        MachineRecord m = machineRecord(c);
        // The comparison takes the same time wherever the first difference lies. On a mismatch the
        // lambda returns with valid still false, and the account is not looked up.
        if (!equalConstantTime(credentialDigest(m.key, payload), fields[4])) return;
        auto account = accountBySid(c, fields[1]);
        if (!account || account->use != SidTypeUser) return;
        token = buildToken(c, *account, type, level, logonId, logonType);
        valid = true;
    }));
    if (!valid) return Error{refused};
    return token;
}

Result<std::string> childEnvironmentEntry(const Token& token) {
    TRELLIS_TRY_ASSIGN(std::string text, credential(token));
    return std::string(kLogonVariable) + "=" + text;
}

Result<std::vector<std::string>> childEnvironment(const Token& token) {
    TRELLIS_TRY_ASSIGN(std::string entry, childEnvironmentEntry(token));
    std::string prefix = std::string(kLogonVariable) + "=";
    std::vector<std::string> out;
    // An inherited logon entry is dropped, so the child gets exactly one, for this token. The
    // prefix includes the equals sign, which keeps variables whose names merely begin the same
    // way.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) out.emplace_back(*e);
    out.push_back(entry);
    return out;
}

}  // namespace trellis::security

using namespace trellis;
using namespace trellis::security;
using namespace trellis::security::detail;

namespace {

// The token information of one class, laid out for `destination` (the SID pointers in it point there).
Result<std::vector<BYTE>> tokenInformation(const Token& t, TOKEN_INFORMATION_CLASS kind, BYTE* destination) {
    auto sidOf = [](const std::string& text) { return *sidBytes(text); };
    std::vector<BYTE> out;
    // Where a SID will be once copied to the caller's buffer (computed as a number: a size query passes none).
    auto pointerAt = [&](size_t offset) { return reinterpret_cast<PSID>(reinterpret_cast<uintptr_t>(destination) + offset); };
    switch (kind) {
    case TokenUser:
    case TokenOwner: {
        std::vector<BYTE> sid = sidOf(t.sid);
        size_t header = kind == TokenUser ? sizeof(TOKEN_USER) : sizeof(TOKEN_OWNER);
        out.resize(header);
        if (kind == TokenUser) {
            TOKEN_USER u{{pointerAt(header), 0}};
            std::memcpy(out.data(), &u, sizeof u);
        } else {
            TOKEN_OWNER o{pointerAt(header)};
            std::memcpy(out.data(), &o, sizeof o);
        }
        out.insert(out.end(), sid.begin(), sid.end());
        return out;
    }
    case TokenGroups: {
        // With 8-byte pointers and five groups, the header is 8 + 5 * 16 = 88 bytes. The first SID
        // goes to offset 88, and if it is S-1-1-0, which takes 12 bytes, the next goes to 100.
        size_t header = offsetof(TOKEN_GROUPS, Groups) + t.groups.size() * sizeof(SID_AND_ATTRIBUTES);
        out.resize(header);
        DWORD count = DWORD(t.groups.size());
        std::memcpy(out.data(), &count, sizeof count);
        for (size_t i = 0; i < t.groups.size(); ++i) {
            std::vector<BYTE> sid = sidOf(t.groups[i].sid);
            // The current size is the offset at which this SID will be appended, so the pointer
            // has to be computed before the insert.
            SID_AND_ATTRIBUTES entry{pointerAt(out.size()), t.groups[i].attributes};
            std::memcpy(out.data() + offsetof(TOKEN_GROUPS, Groups) + i * sizeof entry, &entry, sizeof entry);
            out.insert(out.end(), sid.begin(), sid.end());
        }
        return out;
    }
    case TokenType: {
        TOKEN_TYPE type = t.type;
        out.resize(sizeof type);
        std::memcpy(out.data(), &type, sizeof type);
        return out;
    }
    case TokenImpersonationLevel: {
        if (t.type != TokenImpersonation) return Error{win32(ERROR_INVALID_PARAMETER)};
        SECURITY_IMPERSONATION_LEVEL level = t.level;
        out.resize(sizeof level);
        std::memcpy(out.data(), &level, sizeof level);
        return out;
    }
    case TokenStatistics: {
        TOKEN_STATISTICS s{};
        // The low 32 bits go into the unsigned part and the rest into the signed one.
        s.TokenId = {DWORD(t.tokenId), LONG(t.tokenId >> 32)};
        s.AuthenticationId = {DWORD(t.logonId), LONG(t.logonId >> 32)};
        s.ExpirationTime.QuadPart = 0x7FFFFFFFFFFFFFFFll;
        s.TokenType = t.type;
        s.ImpersonationLevel = t.level;
        s.GroupCount = DWORD(t.groups.size());
        s.ModifiedId = s.TokenId;
        out.resize(sizeof s);
        std::memcpy(out.data(), &s, sizeof s);
        return out;
    }
    default: return Error{win32(ERROR_INVALID_PARAMETER)};
    }
}

// On failure the caller's handle variable is left untouched.
BOOL giveHandle(Result<TokenPtr> token, DWORD access, PHANDLE out) {
    if (!token) return failWith(token.hr());
    *out = newTokenHandle(*token, access);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

// This and the thread's value are fixed markers, compared by value where a process or thread
// handle is expected.
extern "C" HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(LONG_PTR(-1)); }
extern "C" HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(LONG_PTR(-2)); }

extern "C" BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    if (!token) return failWith(win32(ERROR_INVALID_PARAMETER));
    if (process != GetCurrentProcess()) return failWith(win32(ERROR_INVALID_HANDLE));
    return giveHandle(processToken(), access, token);
}

extern "C" BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, PHANDLE token) {
    if (!token) return failWith(win32(ERROR_INVALID_PARAMETER));
    if (!isCurrentThread(thread)) return failWith(win32(ERROR_INVALID_HANDLE));
    // The checks go from no token, through an anonymous one, to the level, so a thread that is not
    // impersonating gets ERROR_NO_TOKEN whatever openAsSelf says.
    TokenPtr t = currentImpersonation;
    if (!t) return failWith(win32(ERROR_NO_TOKEN));
    if (t->level == SecurityAnonymous) return failWith(win32(ERROR_CANT_OPEN_ANONYMOUS));
    // Opened as the impersonated identity, an identification-level token may only be looked at, not opened.
    if (!openAsSelf && t->level == SecurityIdentification) return failWith(win32(ERROR_BAD_IMPERSONATION_LEVEL));
    return giveHandle(t, access, token);
}

extern "C" BOOL GetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS kind, LPVOID buffer, DWORD length,
                                    PDWORD returnLength) {
    if (!returnLength) return failWith(win32(ERROR_NOACCESS));
    auto token = tokenFromHandle(handle, TOKEN_QUERY);
    if (!token) return failWith(token.hr());
    // The buffer may be null here: its address is used only for arithmetic until the copy below.
    auto info = tokenInformation(**token, kind, static_cast<BYTE*>(buffer));
    if (!info) return failWith(info.hr());
    *returnLength = DWORD(info->size());
    // The needed size is already stored at this point, so a caller can ask first without a buffer
    // and then allocate.
    if (!buffer || length < info->size()) return failWith(win32(ERROR_INSUFFICIENT_BUFFER));
    std::memcpy(buffer, info->data(), info->size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL ImpersonateLoggedOnUser(HANDLE handle) {
    // The type of the token decides which further right is needed: a primary token must be copied,
    // and an impersonation token is used as it is. The first lookup therefore asks only for the
    // right to query.
    auto any = tokenFromHandle(handle, TOKEN_QUERY);
    if (!any) return failWith(any.hr());
    TokenPtr t = *any;
    if (t->type == TokenPrimary) {
        auto primary = tokenFromHandle(handle, TOKEN_QUERY | TOKEN_DUPLICATE);
        if (!primary) return failWith(primary.hr());
        auto copy = duplicate(*t, TokenImpersonation, SecurityImpersonation);
        if (!copy) return failWith(copy.hr());
        t = *copy;
    } else {
        auto usable = tokenFromHandle(handle, TOKEN_QUERY | TOKEN_IMPERSONATE);
        if (!usable) return failWith(usable.hr());
    }
    (void)impersonate(t);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
    // Starts from the process token even when the thread is already impersonating, so the result
    // replaces that identity and does not build on it.
    auto self = processToken();
    if (!self) return failWith(self.hr());
    auto copy = duplicate(**self, TokenImpersonation, level);
    if (!copy) return failWith(copy.hr());
    (void)impersonate(*copy);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL SetThreadToken(PHANDLE thread, HANDLE handle) {
    // A null thread pointer means the calling thread, and no other thread can be given a token
    // here.
    if (thread && !isCurrentThread(*thread)) return failWith(win32(ERROR_INVALID_HANDLE));
    if (!handle) {
        (void)impersonate(nullptr);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    auto token = tokenFromHandle(handle, TOKEN_IMPERSONATE);
    if (!token) return failWith(token.hr());
    auto done = impersonate(*token);
    if (!done) return failWith(done.hr());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Succeeds also when the thread was not impersonating.
extern "C" BOOL RevertToSelf() {
    (void)impersonate(nullptr);
    return TRUE;
}

extern "C" BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES, SECURITY_IMPERSONATION_LEVEL level,
                                 TOKEN_TYPE type, PHANDLE out) {
    if (!out) return failWith(win32(ERROR_INVALID_PARAMETER));
    // Looks the object up directly instead of through tokenFromHandle, because the source handle's
    // rights are needed when the caller passes an access of 0.
    auto object = kernel::detail::lookup<TokenObject>(existing);
    if (!object) return failWith(win32(ERROR_INVALID_HANDLE));
    if (!(object->access & TOKEN_DUPLICATE)) return failWith(win32(ERROR_ACCESS_DENIED));
    auto copy = duplicate(*object->token, type, level);
    if (!copy) return failWith(copy.hr());
    return giveHandle(*copy, access ? access : object->access, out);
}

extern "C" BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE out) {
    return DuplicateTokenEx(existing, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, level, TokenImpersonation, out);
}

extern "C" BOOL IsValidSid(PSID sid) { return sidText(sid).has_value(); }

extern "C" DWORD GetLengthSid(PSID sid) { return sidText(sid) ? DWORD(sidLength(sid)) : 0; }

// Both a difference and an invalid SID return FALSE. The last error separates them, since it is
// set to ERROR_SUCCESS when the two were really compared.
extern "C" BOOL EqualSid(PSID a, PSID b) {
    if (!IsValidSid(a) || !IsValidSid(b)) return failWith(win32(ERROR_INVALID_SID));
    SetLastError(ERROR_SUCCESS);
    // The lengths are compared first, so memcmp does not read past the shorter SID.
    return sidLength(a) == sidLength(b) && std::memcmp(a, b, sidLength(a)) == 0;
}

extern "C" BOOL CopySid(DWORD length, PSID destination, PSID source) {
    // The source must be valid before its length is used for the size check and the copy.
    if (!IsValidSid(source)) return failWith(win32(ERROR_INVALID_SID));
    if (!destination || length < sidLength(source)) return failWith(win32(ERROR_INSUFFICIENT_BUFFER));
    std::memmove(destination, source, sidLength(source));
    return TRUE;
}
