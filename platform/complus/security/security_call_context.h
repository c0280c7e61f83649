// COM+ call security (docs/callsecurity.md): the security call context of a call served inside COM+
// (ISecurityCallContext, its callers and their identities), roles from the catalog, and the component
// access check. The interfaces are those of ComSvcsSecurity.idl, whose type library lies beside
// libtrellis_complus as ComSvcsSecurity.tlb.
#pragma once

#include <string>
#include <string_view>

#include "ComSvcsSecurity.h"
#include "base/guid.h"
#include "com/call_security.h"

namespace trellis::complus {

// The security call context of the call this thread serves inside COM+ (what Basic code gets from
// GetSecurityCallContext, and CoGetCallContext(IID_ISecurityCallContext) answers). CONTEXT_E_NOCONTEXT
// (0x8004E004) outside COM+. Its items, in this order: "NumCallers", "MinAuthenticationLevel", "Callers",
// "DirectCaller", "OriginalCaller"; each caller's: "SID", "AccountName", "AuthenticationService",
// "ImpersonationLevel", "AuthenticationLevel".
TRELLIS_EXPORT HRESULT GetSecurityCallContext(ISecurityCallContext** out);

namespace callsecurity {

// Whether the token is in the application's role: by the role's UsersInRole entries (users, groups and
// well-known groups such as "Everyone", matched against the token's user and groups). TRUE for every role
// when the application's access checks are off. CONTEXT_E_ROLENOTFOUND for a role the application does
// not have (checks on); COMADMIN_E_OBJECT_DOES_NOT_EXIST for an unknown application.
TRELLIS_EXPORT HRESULT isTokenInRole(const GUID& appId, const security::Token& token, std::u16string_view role,
                                     bool& inRole);

}  // namespace callsecurity

}  // namespace trellis::complus
