// What the library's files share (internal): making tokens, name lookups, canonical paths, last errors.
#pragma once

#include <string>
#include <string_view>

#include "security/identity.h"
#include "security/store.h"

namespace trellis::security::detail {

// A token for the account with its current groups, Everyone, the logon type's group and Authenticated
// Users; a fresh token id.
TokenPtr buildToken(Connection& c, const AccountRow& account, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level,
                    uint64_t logonId, DWORD logonType);
// A locally unique identifier: 63 random bits, never 0.
uint64_t newLuid();

struct Found {
    std::string sid, domain, name;
    SID_NAME_USE use = SidTypeUser;
};
// A SID or a name ("name" or "DOMAIN\name") of this machine: well-known groups, its domain and BUILTIN,
// its accounts. ERROR_NONE_MAPPED when there is none.
Result<Found> lookupSid(Connection& c, std::string_view sid);
Result<Found> lookupName(Connection& c, std::string_view name);
// lpSystemName of the lookups: null, "" or this machine (with or without a leading "\\").
bool isThisMachine(Connection& c, std::string_view systemName);

// The path a protection entry is kept under: the real path of an existing file, else the real path of its
// directory and the name. ERROR_FILE_NOT_FOUND (mustExist) / ERROR_PATH_NOT_FOUND.
Result<std::string> canonicalPath(std::string_view path, bool mustExist);

// Sets the thread's last error to the Win32 code of hr and answers FALSE.
BOOL failWith(HRESULT hr);

}  // namespace trellis::security::detail
