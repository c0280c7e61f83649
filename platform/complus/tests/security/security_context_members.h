// The members (DISPIDs) of the security tests' reporting object (security_context_server.cpp).
#pragma once

#include "base/oleauto.h"

namespace trellis::security_test {

enum Member : DISPID {
    kWhoCalledMe = 1,  // () -> "count:account;account" from the security call context's Callers
    kItemNames,        // () -> the names For Each yields over the context, "a;b;..."
    // () -> "MinAuthenticationLevel,AuthenticationService,ImpersonationLevel,AuthenticationLevel,sid <bytes>"
    kDirectCaller,
    kIsCallerInRole,   // (role) -> "yes", "no" or "error <hr>"
    kRelay,            // (IDispatch target, member) -> target.member()
    kIsUserInRole,     // (user, role) -> "yes", "no" or "error <hr>"
};

}  // namespace trellis::security_test
