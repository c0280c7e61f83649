// How the channel carries call security (internal to libtrellis_com): a proxy's settings, the identity
// chosen for an outgoing call, its bytes between processes, and the marks a transport and the thread that
// runs a call set (as com/caller.h does for the caller's process id).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "com/call_security.h"

namespace trellis::com::detail {

// The settings of one interface proxy (CoSetProxyBlanket).
struct Blanket {
    DWORD authnSvc = RPC_C_AUTHN_WINNT;
    DWORD authzSvc = RPC_C_AUTHZ_NONE;
    std::u16string principal;
    DWORD authnLevel = RPC_C_AUTHN_LEVEL_CONNECT;
    DWORD impLevel = RPC_C_IMP_LEVEL_IMPERSONATE;
    DWORD capabilities = EOAC_NONE;
    std::shared_ptr<const security::Token> cloaked;  // static cloaking: the token when the settings were made
};
// A new proxy's settings: the process's defaults.
Blanket defaultBlanket();
// Applies CoSetProxyBlanket's arguments to b (DEFAULT values resolve, COLE_DEFAULT_PRINCIPAL keeps the
// name); E_INVALIDARG for levels out of range or both cloakings.
HRESULT applyBlanket(Blanket& b, DWORD authnSvc, DWORD authzSvc, const OLECHAR* principal, DWORD authnLevel,
                     DWORD impLevel, DWORD capabilities);

// A CoTaskMemAlloc'd copy (null for an empty name).
OLECHAR* copyPrincipal(const std::u16string& s);

// The security of a call made now on this thread under b: the token by the cloaking rules, and the chain
// of the call the thread serves. crossProcess: the call leaves the process (the chain grows by the
// caller); within the process the direct caller is replaced.
Result<CallSecurityPtr> outgoingSecurity(const Blanket& b, bool crossProcess);

// Set by the client channel around a send: what the transport sends.
CallSecurityPtr outgoingCallSecurity();
class OutgoingSecurityScope {
public:
    explicit OutgoingSecurityScope(CallSecurityPtr s);
    ~OutgoingSecurityScope();
    OutgoingSecurityScope(const OutgoingSecurityScope&) = delete;
    OutgoingSecurityScope& operator=(const OutgoingSecurityScope&) = delete;

private:
    CallSecurityPtr previous_;
};

// Set by a transport around the dispatch of a request it received; read by the exporter on that thread.
CallSecurityPtr incomingCallSecurity();
class IncomingSecurityScope {
public:
    explicit IncomingSecurityScope(CallSecurityPtr s);
    ~IncomingSecurityScope();
    IncomingSecurityScope(const IncomingSecurityScope&) = delete;
    IncomingSecurityScope& operator=(const IncomingSecurityScope&) = delete;

private:
    CallSecurityPtr previous_;
};

// The thread that runs a call: the call is served under s (null: none known) and under the process's own
// identity; whatever the call leaves on the thread (an impersonation not reverted) ends with the scope.
class ServingSecurityScope {
public:
    explicit ServingSecurityScope(CallSecurityPtr s);
    ~ServingSecurityScope();
    ServingSecurityScope(const ServingSecurityScope&) = delete;
    ServingSecurityScope& operator=(const ServingSecurityScope&) = delete;

private:
    CallSecurityPtr previousServing_, previousIncoming_;
    std::shared_ptr<const security::Token> previousToken_;
};

// ---- Between processes. The bytes of a call's security (little-endian; see docs/marshaling.md):
//   u8 version (1), then the direct caller, u8 count (at most kMaxChain - 1), count upstream callers,
//   original caller first. A caller: u8 authn level, u8 impersonation level, u16 size (at most
//   kMaxCredentialBytes; 0: anonymous), then the signed credential of its token.
inline constexpr uint8_t kSecurityVersion = 1;
inline constexpr size_t kMaxChain = 16;
inline constexpr size_t kMaxCredentialBytes = 512;

Result<void> encodeCallSecurity(const CallSecurity& s, std::vector<uint8_t>& out);
// RPC_E_INVALID_DATA for short or malformed bytes (and an unknown version); E_ACCESSDENIED for an identity
// whose credential does not check, and for a call less authenticated than this process accepts. `used`
// is the count of bytes read.
Result<CallSecurityPtr> decodeCallSecurity(std::span<const uint8_t> bytes, size_t& used);

}  // namespace trellis::com::detail
