// Call security: the identity every call between apartments and processes carries, the proxy's settings
// that choose it (IClientSecurity, CoSetProxyBlanket), and the server's view of the call it serves
// (IServerSecurity, CoGetCallContext, CoImpersonateClient). docs/callsecurity.md describes the rules.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/object.h"
#include "base/types.h"
#include "base/unknown.h"

// Authentication levels: what a call is protected with (the platform signs the identity at every level
// above NONE; the levels are recorded and compared, the bytes are not encrypted).
#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT 4
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6

#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_ANONYMOUS 1
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define RPC_C_IMP_LEVEL_DELEGATE 4

#define RPC_C_AUTHN_NONE 0
#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHZ_NAME 1
#define RPC_C_AUTHZ_DEFAULT 0xFFFFFFFFu

// What CoSetProxyBlanket's pServerPrincName and pAuthInfo take to keep the current value.
#define COLE_DEFAULT_PRINCIPAL (reinterpret_cast<OLECHAR*>(-1))
#define COLE_DEFAULT_AUTHINFO (reinterpret_cast<void*>(-1))

// Capabilities (EOLE_AUTHENTICATION_CAPABILITIES).
#define EOAC_NONE 0x0
#define EOAC_MUTUAL_AUTH 0x1
#define EOAC_SECURE_REFS 0x2
#define EOAC_ACCESS_CONTROL 0x4
#define EOAC_APPID 0x8
#define EOAC_DYNAMIC 0x10
#define EOAC_STATIC_CLOAKING 0x20
#define EOAC_DYNAMIC_CLOAKING 0x40
#define EOAC_ANY_AUTHORITY 0x80
#define EOAC_MAKE_FULLSIC 0x100
#define EOAC_DEFAULT 0x800
#define EOAC_DISABLE_AAA 0x1000
#define EOAC_NO_CUSTOM_MARSHAL 0x2000

// The platform's answers.
#ifndef RPC_E_CALL_COMPLETE
#define RPC_E_CALL_COMPLETE TRELLIS_HR(0x80010117)  // no call is being served on this thread
#endif
#ifndef RPC_E_TOO_LATE
#define RPC_E_TOO_LATE TRELLIS_HR(0x80010119)  // CoInitializeSecurity a second time
#endif

using RPC_AUTH_IDENTITY_HANDLE = void*;
using RPC_AUTHZ_HANDLE = void*;
struct SOLE_AUTHENTICATION_SERVICE {
    DWORD dwAuthnSvc;
    DWORD dwAuthzSvc;
    OLECHAR* pPrincipalName;
    HRESULT hr;
};

inline constexpr IID IID_IClientSecurity{0x0000013D, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IServerSecurity{0x0000013E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Answered by every proxy (any of its interfaces). pProxy names the interface whose settings are meant.
struct IClientSecurity : IUnknown {
    virtual HRESULT QueryBlanket(IUnknown* pProxy, DWORD* pAuthnSvc, DWORD* pAuthzSvc, OLECHAR** pServerPrincName,
                                 DWORD* pAuthnLevel, DWORD* pImpLevel, void** pAuthInfo, DWORD* pCapabilites) = 0;
    virtual HRESULT SetBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                               DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthInfo, DWORD dwCapabilities) = 0;
    virtual HRESULT CopyProxy(IUnknown* pProxy, IUnknown** ppCopy) = 0;
};
TRELLIS_DECLARE_IID(IClientSecurity, IID_IClientSecurity);

// The call being served, from CoGetCallContext(IID_IServerSecurity). Valid for the length of that call.
struct IServerSecurity : IUnknown {
    virtual HRESULT QueryBlanket(DWORD* pAuthnSvc, DWORD* pAuthzSvc, OLECHAR** pServerPrincName, DWORD* pAuthnLevel,
                                 DWORD* pImpLevel, void** pPrivs, DWORD* pCapabilities) = 0;
    virtual HRESULT ImpersonateClient() = 0;
    virtual HRESULT RevertToSelf() = 0;
    virtual BOOL IsImpersonating() = 0;
};
TRELLIS_DECLARE_IID(IServerSecurity, IID_IServerSecurity);

extern "C" {
// The process's defaults: the authentication level its proxies start with and below which it refuses
// calls, and the impersonation level it grants servers. Once per process, before its first call in or
// out (RPC_E_TOO_LATE after). Without it: CONNECT and IMPERSONATE. pSecDesc, the services and pReserved*
// are accepted and not used.
TRELLIS_EXPORT HRESULT CoInitializeSecurity(void* pSecDesc, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
                                            void* pReserved1, DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                                            DWORD dwCapabilities, void* pReserved3);

// Through the proxy's IClientSecurity; E_NOINTERFACE for an object that is not a proxy. The principal
// name comes back in CoTaskMemAlloc'd memory (the caller frees it; null when pServerPrincName is null).
TRELLIS_EXPORT HRESULT CoQueryProxyBlanket(IUnknown* pProxy, DWORD* pwAuthnSvc, DWORD* pAuthzSvc,
                                           OLECHAR** pServerPrincName, DWORD* pAuthnLevel, DWORD* pImpLevel,
                                           RPC_AUTH_IDENTITY_HANDLE* pAuthInfo, DWORD* pCapabilites);
TRELLIS_EXPORT HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc,
                                         OLECHAR* pServerPrincName, DWORD dwAuthnLevel, DWORD dwImpLevel,
                                         RPC_AUTH_IDENTITY_HANDLE pAuthInfo, DWORD dwCapabilities);
// A new proxy manager for the same object, whose settings are its own.
TRELLIS_EXPORT HRESULT CoCopyProxy(IUnknown* pProxy, IUnknown** ppCopy);

// The call this thread serves: IID_IServerSecurity here (COM+ registers more, e.g. ISecurityCallContext).
// RPC_E_CALL_COMPLETE when the thread serves no call (a direct call has no call context).
TRELLIS_EXPORT HRESULT CoGetCallContext(REFIID riid, void** ppInterface);
// The thread takes the caller's identity until CoRevertToSelf or the served call's return, whichever is
// first. RPC_E_CALL_COMPLETE outside a served call; E_ACCESSDENIED for an anonymous caller (an
// unauthenticated call, or one that allowed anonymity only). A caller that allowed identification only
// gives an identification token: it names the caller but opens nothing.
TRELLIS_EXPORT HRESULT CoImpersonateClient();
TRELLIS_EXPORT HRESULT CoRevertToSelf();
TRELLIS_EXPORT HRESULT CoQueryClientBlanket(DWORD* pAuthnSvc, DWORD* pAuthzSvc, OLECHAR** pServerPrincName,
                                            DWORD* pAuthnLevel, DWORD* pImpLevel, RPC_AUTHZ_HANDLE* pPrivs,
                                            DWORD* pCapabilities);
}

// ---- The platform's own view (the channel, COM+). Tokens are security::Token values (security/identity.h);
// they are kept opaque here so that users of this header need not include the accounts library.
namespace trellis::security {
struct Token;
}

namespace trellis::com {

// One caller in a chain: the identity a call ran under and how it was authenticated.
struct CallerIdentity {
    std::shared_ptr<const security::Token> token;  // null: anonymous (an unauthenticated call)
    DWORD authnSvc = RPC_C_AUTHN_WINNT;
    DWORD authnLevel = RPC_C_AUTHN_LEVEL_CONNECT;
    DWORD impLevel = RPC_C_IMP_LEVEL_IMPERSONATE;
};

// What the server side knows of the call it serves: its direct caller, and the callers before it, the
// first (original) caller first. The direct caller is the last of callers().
struct CallSecurity {
    CallerIdentity direct;
    std::vector<CallerIdentity> upstream;  // the chain that came with the call, without the direct caller
    bool crossProcess = false;              // arrived from another process

    std::vector<CallerIdentity> callers() const {
        auto all = upstream;
        all.push_back(direct);
        return all;
    }
};
using CallSecurityPtr = std::shared_ptr<const CallSecurity>;

// The call the calling thread serves now (null outside a served call). Nested calls answer for
// themselves, the outer one again once they return.
TRELLIS_EXPORT CallSecurityPtr servingCallSecurity();

// A provider of further call-context interfaces (COM+'s ISecurityCallContext): asked by CoGetCallContext
// for an IID other than IServerSecurity, on the serving thread. E_NOINTERFACE when it has none.
using CallContextProvider = HRESULT (*)(REFIID riid, void** ppv);
TRELLIS_EXPORT void setCallContextProvider(CallContextProvider provider);

// The process's defaults (CoInitializeSecurity, or what it would have set). setProcessSecurity is for a
// host that takes them from its configuration (a COM+ application's Authentication and
// ImpersonationLevel); it may be called again, and makes a later CoInitializeSecurity RPC_E_TOO_LATE.
TRELLIS_EXPORT DWORD processAuthnLevel();
TRELLIS_EXPORT DWORD processImpLevel();
TRELLIS_EXPORT void setProcessSecurity(DWORD authnLevel, DWORD impLevel);

}  // namespace trellis::com
