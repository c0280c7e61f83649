// The machine's account store (accounts.db in the machine directory): users, the built-in groups, the
// interactive account, and the file protection table. What trellis-accounts and the tests administer;
// everything else reads accounts through security.h and identity.h. Failures are Win32 codes as HRESULTs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "security/security.h"

namespace trellis::security {

struct AccountInfo {
    std::string sid;
    std::string domain;  // the machine's name, or BUILTIN for the groups
    std::string name;
    SID_NAME_USE use = SidTypeUser;      // SidTypeUser or SidTypeAlias (a group)
    std::vector<std::string> groups;     // group names, for users
    bool interactive = false;            // the Linux user's own account
};

struct Protection {
    std::string path;                    // canonical
    std::vector<std::string> allowed;    // "DOMAIN\name" (or the SID of an account that is gone)
};

// The machine's name (the domain of its accounts), fixed when the store is made.
TRELLIS_EXPORT Result<std::string> machineName();

// A user with a password (kept only as a salted yescrypt hash) in the Users group and in `groups`
// (names of built-in groups: "Administrators", "Users", "Guests", with or without "BUILTIN\").
// ERROR_INVALID_ACCOUNT_NAME, ERROR_USER_EXISTS (also for the name of a group or a well-known account),
// ERROR_NO_SUCH_GROUP, ERROR_INVALID_PARAMETER (an empty password).
TRELLIS_EXPORT Result<AccountInfo> addUser(std::string_view name, std::string_view password,
                                           const std::vector<std::string>& groups = {});
// ERROR_NO_SUCH_USER; ERROR_SPECIAL_ACCOUNT for the interactive account and the groups. Its grants in the
// protection table go with it (a file it alone could open stays closed to all).
TRELLIS_EXPORT Result<void> removeUser(std::string_view name);
// Groups first, then users, each in creation order.
TRELLIS_EXPORT Result<std::vector<AccountInfo>> listAccounts();
// The account that the Linux user running this process is on the machine (created with the store).
TRELLIS_EXPORT Result<AccountInfo> interactiveAccount();

// Only the named accounts (users, groups, well-known groups such as Everyone) may open the file at `path`
// from now on; replaces an earlier list. The path must exist (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND);
// an unknown account is ERROR_NONE_MAPPED and changes nothing.
TRELLIS_EXPORT Result<void> protect(std::string_view path, const std::vector<std::string>& accounts);
// S_FALSE when the path was not protected.
TRELLIS_EXPORT Result<void> unprotect(std::string_view path);
TRELLIS_EXPORT Result<std::vector<Protection>> listProtections();

// A secret kept for checking only (a salted yescrypt hash; nullopt when hashing fails), and whether a
// secret is the one a hash was made of (in constant time; a missing hash matches nothing).
TRELLIS_EXPORT std::optional<std::string> hashPassword(std::string_view password);
TRELLIS_EXPORT bool passwordMatches(std::string_view password, const std::optional<std::string>& hash);

// The message of a failure of these functions, for tools ("the account already exists").
TRELLIS_EXPORT std::string describe(HRESULT hr);

}  // namespace trellis::security
