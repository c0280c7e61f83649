// Names and SIDs (internal): the well-known groups that every machine has without storing them, the
// built-in groups the store is made with, account-name rules, and SID text <-> binary.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/security.h"

namespace trellis::security::detail {

struct WellKnown {
    const char* sid;
    const char* domain;
    const char* name;
};
// Everyone, NT AUTHORITY\INTERACTIVE, NETWORK, BATCH, SERVICE, ANONYMOUS LOGON, Authenticated Users, SYSTEM.
std::span<const WellKnown> wellKnownGroups();
// By name, in the given domain ("" matches any).
const WellKnown* wellKnownByName(std::string_view domain, std::string_view name);
const WellKnown* wellKnownBySid(std::string_view sid);
// The group a logon of this type adds to a token (S-1-5-4 for interactive, ...), or null.
const char* logonTypeGroup(DWORD logonType);
inline constexpr const char* kEveryone = "S-1-1-0";
inline constexpr const char* kAuthenticatedUsers = "S-1-5-11";

struct BuiltinGroup {
    const char* sid;
    const char* name;
};
// BUILTIN\Administrators, Users, Guests.
std::span<const BuiltinGroup> builtinGroups();

// 1 to 20 characters, none of "/\[]:;|=,+*?<>@ nor control characters, not only dots and blanks.
bool validAccountName(std::string_view name);

// "S-1-5-21-1-2-3-1000" <-> the binary layout. Text that is not a SID gives nullopt.
std::optional<std::vector<BYTE>> sidBytes(std::string_view text);
// A binary SID (checked: revision 1, at most 15 sub-authorities) as text; nullopt when not valid.
std::optional<std::string> sidText(const void* sid);
size_t sidLength(const void* sid);  // of a valid SID

}  // namespace trellis::security::detail
