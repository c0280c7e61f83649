// What the call context objects and the role checks share (internal to libtrellis_complus).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/guid.h"
#include "com/call_security.h"

namespace trellis::complus::callsecurity {

// The call a security call context describes: its callers (original first, direct last; never empty) and
// the application whose roles answer.
struct CallView {
    std::vector<com::CallerIdentity> callers;
    GUID appId{};
    bool securityEnabled = false;
};
// The call this thread serves inside COM+; CONTEXT_E_NOCONTEXT outside.
HRESULT currentCall(CallView& view);

// IsCallerInRole of the call's direct caller; IsUserInRole of an account named as the catalog names it.
HRESULT callerInRole(const CallView& view, std::u16string_view role, bool& inRole);
HRESULT userInRole(const GUID& appId, std::u16string_view user, std::u16string_view role, bool& inRole);

// "DOMAIN\name" of the caller ("NT AUTHORITY\ANONYMOUS LOGON" for an unauthenticated one), its binary SID.
std::string accountNameOf(const com::CallerIdentity& caller);
std::vector<BYTE> sidOf(const com::CallerIdentity& caller);

}  // namespace trellis::complus::callsecurity
