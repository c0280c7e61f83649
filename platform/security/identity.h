// The platform's own view of tokens, for the parts above (the COM channel, COM+ security): a token is an
// immutable value (an account's SID and names, its groups, type, impersonation level, logon session) that
// may be held, queried, carried to another process as a credential, and put on a thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "security/security.h"

namespace trellis::security {

struct GroupEntry {
    std::string sid;  // "S-1-5-32-544"
    DWORD attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
};

struct Token {
    std::string sid;     // the user, "S-1-5-21-a-b-c-1001"
    std::string domain;  // the machine's name for its accounts
    std::string name;    // the user name
    std::vector<GroupEntry> groups;
    TOKEN_TYPE type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;  // meaningful for impersonation tokens
    uint64_t tokenId = 0;                                    // unique per token made
    uint64_t logonId = 0;                                    // the logon session (shared by its duplicates)
    DWORD logonType = LOGON32_LOGON_INTERACTIVE;

    // "DOMAIN\name", as the security call context and GetUserNameEx show it.
    std::string accountName() const { return domain + "\\" + name; }
    // The user or one of the groups.
    bool hasSid(std::string_view sid) const;
};
using TokenPtr = std::shared_ptr<const Token>;

// The process's primary token: the account a starter gave the process (see docs/security.md), else the
// machine's interactive account. Made on first use (per machine directory), then kept.
TRELLIS_EXPORT Result<TokenPtr> processToken();
// The calling thread's impersonation token, or null when it is not impersonating.
TRELLIS_EXPORT TokenPtr threadToken();
// The identity the thread acts under: its impersonation, else the process's. Cheap: no store access once
// the process token is known.
TRELLIS_EXPORT Result<TokenPtr> effectiveToken();
// Puts an impersonation token on the calling thread (null: stop impersonating). A primary token is
// refused (ERROR_BAD_TOKEN_TYPE as an HRESULT).
TRELLIS_EXPORT Result<void> impersonate(TokenPtr token);

// A copy of type `type` at `level` (a new token id, the same logon session). Raising an impersonation
// token's level, or making a primary token of an identification or anonymous one, is
// ERROR_BAD_IMPERSONATION_LEVEL.
TRELLIS_EXPORT Result<TokenPtr> duplicate(const Token& token, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level);

// Handles: a new handle in the kernel's table, opened for `access` (TOKEN_*); the token behind a handle,
// if the handle was opened with every right of `needed` (ERROR_ACCESS_DENIED otherwise, ERROR_INVALID_HANDLE
// for a handle that is not a token).
TRELLIS_EXPORT HANDLE newTokenHandle(TokenPtr token, DWORD access);
TRELLIS_EXPORT Result<TokenPtr> tokenFromHandle(HANDLE handle, DWORD needed);

// A credential: the text that lets another process of this machine hold the token's account and logon
// session (a keyed digest with the machine's secret key, which only the account store knows). Passing it
// is what hands an identity over; it holds no password.
TRELLIS_EXPORT Result<std::string> credential(const Token& token);
// The token a credential stands for, of the given type and level, with the account's current groups.
// ERROR_LOGON_FAILURE for a malformed or forged credential or an account that no longer exists.
TRELLIS_EXPORT Result<TokenPtr> fromCredential(std::string_view credential, TOKEN_TYPE type,
                                               SECURITY_IMPERSONATION_LEVEL level);

// The environment variable through which a starter gives a child process its account, and the
// "NAME=value" entry that makes a child run under the token's account (put it in the child's environment
// in place of any inherited one). The child checks it when the library loads and ends at once (exit
// status kRefusedLogonExit, a line on standard error) if it is not valid.
inline constexpr const char* kLogonVariable = "TRELLIS_LOGON";
inline constexpr int kRefusedLogonExit = 125;
TRELLIS_EXPORT Result<std::string> childEnvironmentEntry(const Token& token);
// The calling process's environment with that entry in place of any TRELLIS_LOGON entry, for exec.
TRELLIS_EXPORT Result<std::vector<std::string>> childEnvironment(const Token& token);

// Whether the calling thread's effective identity may open the file at `path` (the protection table of
// the account store): ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_BAD_IMPERSONATION_LEVEL (an identification
// or anonymous impersonation opens nothing), ERROR_PATH_NOT_FOUND, or a store failure (the store cannot be
// read: access is refused). For file functions of other libraries (the forms run time's Open).
TRELLIS_EXPORT DWORD checkFileAccess(std::string_view path);

}  // namespace trellis::security
