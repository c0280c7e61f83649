// Call security: the process's defaults, the identity an outgoing call carries, its bytes between
// processes (signed credentials, checked on arrival), the call a thread serves and impersonation of its
// caller, which ends with the call.
#include "com/call_security.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "com/call_identity.h"
#include "com/com.h"
#include "security/identity.h"

namespace trellis::com {

using security::TokenPtr;

namespace {

std::atomic<DWORD> g_authnLevel{RPC_C_AUTHN_LEVEL_CONNECT};
std::atomic<DWORD> g_impLevel{RPC_C_IMP_LEVEL_IMPERSONATE};
// Set by the first CoInitializeSecurity that passes its argument checks, and by
// setProcessSecurity; from then on CoInitializeSecurity answers RPC_E_TOO_LATE.
std::atomic<bool> g_initialized{false};
std::atomic<CallContextProvider> g_provider{nullptr};

// The three marks are per thread and follow a call: t_outgoing holds what a send carries,
// t_incoming what a transport received, and t_serving the call whose method is running. The scope
// classes below set and restore them, so scopes must end in reverse order on the thread that made
// them.
thread_local CallSecurityPtr t_outgoing;
thread_local CallSecurityPtr t_incoming;
thread_local CallSecurityPtr t_serving;
// The served call whose caller the thread impersonates through CoImpersonateClient (for IsImpersonating).
thread_local const CallSecurity* t_impersonatingFor = nullptr;

// Credentials are keyed with the machine's secret: the machine in use is part of every cache key.
std::string machineKey() {
    std::string key;
    for (const char* name : {"TRELLIS_MACHINE", "HOME"}) {
        const char* v = std::getenv(name);
        key += v ? v : "";
        // The zero after each value keeps the boundaries apart: "ab" with "c" and "a" with "bc"
        // give different keys. An unset variable counts as an empty one.
        key += '\0';
    }
    return key;
}

// A token's credential, made once per token (making one reads the account store).
Result<std::string> credentialOf(const security::Token& token) {
    struct Entry {
        uint64_t tokenId;
        std::string machine, credential;
    };
    thread_local std::vector<Entry> cache;
    std::string machine = machineKey();
    for (const Entry& e : cache)
        if (e.tokenId == token.tokenId && e.machine == machine) return e.credential;
    TRELLIS_TRY_ASSIGN(std::string credential, security::credential(token));
    // At most eight entries per thread; the oldest goes first, whether or not it was used lately.
    // Being thread-local, the cache needs no lock.
    if (cache.size() >= 8) cache.erase(cache.begin());
    cache.push_back({token.tokenId, std::move(machine), credential});
    return credential;
}

// The token a credential stands for, checked once per credential (a logon session's credential names the
// same account for as long as the session is known here).
Result<TokenPtr> verifiedToken(std::string_view credential) {
    static std::mutex mutex;
    // Allocated once and not deleted, so threads still running while the process exits don't find
    // a destroyed map.
    static auto* cache = new std::unordered_map<std::string, TokenPtr>;
    std::string key = machineKey();
    key.append(credential);
    {
        std::lock_guard lock(mutex);
        auto it = cache->find(key);
        if (it != cache->end()) return it->second;
    }
    // Checked without the lock, so a slow check doesn't hold up other threads. Two threads may
    // check the same new credential at once; the later one then just replaces the entry.
    auto token = security::fromCredential(credential, TokenPrimary, SecurityAnonymous);
    // Each reason for a refusal becomes E_ACCESSDENIED. Failures are not cached, so the same
    // credential is checked again next time.
    if (!token) return Error{E_ACCESSDENIED};
    std::lock_guard lock(mutex);
    // The whole map is emptied at 256 entries, which bounds its size at the cost of new checks.
    // Tokens in use live on through their shared pointers.
    if (cache->size() >= 256) cache->clear();
    (*cache)[key] = *token;
    return *token;
}

SECURITY_IMPERSONATION_LEVEL tokenLevel(DWORD impLevel) {
    switch (impLevel) {
    case RPC_C_IMP_LEVEL_IDENTIFY: return SecurityIdentification;
    case RPC_C_IMP_LEVEL_IMPERSONATE: return SecurityImpersonation;
    case RPC_C_IMP_LEVEL_DELEGATE: return SecurityDelegation;
    default: return SecurityAnonymous;
    }
}

// Puts a duplicate of the direct caller's token on the thread; upstream callers are not
// considered. It needs a served call, a token and at least the identify level, so an anonymous
// caller gets E_ACCESSDENIED.
HRESULT impersonateCaller(const CallSecurityPtr& s) {
    if (!s) return RPC_E_CALL_COMPLETE;
    const CallerIdentity& caller = s->direct;
    if (!caller.token || caller.impLevel < RPC_C_IMP_LEVEL_IDENTIFY) return E_ACCESSDENIED;
    SECURITY_IMPERSONATION_LEVEL level = tokenLevel(caller.impLevel);
    // An impersonation token can't be raised above its own level: a caller that allows
    // RPC_C_IMP_LEVEL_IMPERSONATE but whose token is at SecurityIdentification is impersonated at
    // identification only.
    if (caller.token->type == TokenImpersonation) level = std::min(level, caller.token->level);
    auto token = security::duplicate(*caller.token, TokenImpersonation, level);
    if (!token) return token.hr();
    auto done = security::impersonate(*token);
    if (!done) return done.hr();
    // Noted only after the token is on the thread. The raw pointer is just compared, not followed,
    // and ServingSecurityScope clears it before it lets the call go.
    t_impersonatingFor = s.get();
    return S_OK;
}

// Clears the thread's token whether or not CoImpersonateClient set it, so a second revert during
// the same call also succeeds.
HRESULT revert(const CallSecurityPtr& s) {
    if (!s) return RPC_E_CALL_COMPLETE;
    (void)security::impersonate(nullptr);
    t_impersonatingFor = nullptr;
    return S_OK;
}

// Each output may be null and is then skipped. The levels are those of the direct caller as
// stored, so for a call from another process the authentication level can be higher than the one
// sent.
void queryBlanket(const CallSecurity& s, DWORD* pAuthnSvc, DWORD* pAuthzSvc, OLECHAR** pServerPrincName,
                  DWORD* pAuthnLevel, DWORD* pImpLevel, void** pPrivs, DWORD* pCapabilities) {
    if (pAuthnSvc) *pAuthnSvc = s.direct.authnSvc;
    if (pAuthzSvc) *pAuthzSvc = RPC_C_AUTHZ_NONE;
    if (pServerPrincName) *pServerPrincName = nullptr;
    if (pAuthnLevel) *pAuthnLevel = s.direct.authnLevel;
    if (pImpLevel) *pImpLevel = s.direct.impLevel;
    if (pPrivs) *pPrivs = nullptr;  // the caller's name is not handed out as a privilege handle here
    if (pCapabilities) *pCapabilities = EOAC_NONE;
}

// The call context of one served call; its answers hold only while that call is served on this thread.
class ServerSecurity final : public Object<IServerSecurity> {
public:
    explicit ServerSecurity(CallSecurityPtr s) : call_(std::move(s)) {}

    HRESULT QueryBlanket(DWORD* pAuthnSvc, DWORD* pAuthzSvc, OLECHAR** pServerPrincName, DWORD* pAuthnLevel,
                         DWORD* pImpLevel, void** pPrivs, DWORD* pCapabilities) override {
        if (!serving()) return RPC_E_CALL_COMPLETE;
        queryBlanket(*call_, pAuthnSvc, pAuthzSvc, pServerPrincName, pAuthnLevel, pImpLevel, pPrivs, pCapabilities);
        return S_OK;
    }
    HRESULT ImpersonateClient() override { return serving() ? impersonateCaller(call_) : RPC_E_CALL_COMPLETE; }
    HRESULT RevertToSelf() override { return serving() ? revert(call_) : RPC_E_CALL_COMPLETE; }
    BOOL IsImpersonating() override {
        // The token test also covers a thread whose token was removed by some way other than this
        // context or CoRevertToSelf.
        return serving() && t_impersonatingFor == call_.get() && security::threadToken() != nullptr;
    }

private:
    // Compares the identity of the call, not its contents. Holding call_ keeps its address from
    // being reused, so a context kept past its call can't match a later one. While a nested call
    // runs on this thread the outer call's context answers RPC_E_CALL_COMPLETE, and it works again
    // once the nested scope ends.
    bool serving() const { return t_serving == call_; }
    CallSecurityPtr call_;
};

}  // namespace

// ---- The process's defaults.

DWORD processAuthnLevel() { return g_authnLevel.load(); }
DWORD processImpLevel() { return g_impLevel.load(); }

void setProcessSecurity(DWORD authnLevel, DWORD impLevel) {
    // DEFAULT has to be resolved before the limits below, which only cap values from above: a
    // level of 9 becomes PKT_PRIVACY, while an unresolved 0 would be stored as it is.
    if (authnLevel == RPC_C_AUTHN_LEVEL_DEFAULT) authnLevel = RPC_C_AUTHN_LEVEL_CONNECT;
    if (impLevel == RPC_C_IMP_LEVEL_DEFAULT) impLevel = RPC_C_IMP_LEVEL_IMPERSONATE;
    g_authnLevel = std::min<DWORD>(authnLevel, RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
    g_impLevel = std::min<DWORD>(impLevel, RPC_C_IMP_LEVEL_DELEGATE);
    g_initialized = true;
}

CallSecurityPtr servingCallSecurity() { return t_serving; }

void setCallContextProvider(CallContextProvider provider) { g_provider = provider; }

namespace detail {

// The caller frees the copy with CoTaskMemFree. Null also means that the allocation failed, so it
// does not prove that the name was empty.
OLECHAR* copyPrincipal(const std::u16string& s) {
    if (s.empty()) return nullptr;
    auto* p = static_cast<OLECHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size() * sizeof(OLECHAR));
    p[s.size()] = 0;
    return p;
}

Blanket defaultBlanket() {
    Blanket b;
    // Copied at this moment: a later change of the process's defaults does not reach a blanket
    // already made.
    b.authnLevel = processAuthnLevel();
    b.impLevel = processImpLevel();
    return b;
}

HRESULT applyBlanket(Blanket& b, DWORD authnSvc, DWORD authzSvc, const OLECHAR* principal, DWORD authnLevel,
                     DWORD impLevel, DWORD capabilities) {
    if (authnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || impLevel > RPC_C_IMP_LEVEL_DELEGATE) return E_INVALIDARG;
    if ((capabilities & EOAC_STATIC_CLOAKING) && (capabilities & EOAC_DYNAMIC_CLOAKING)) return E_INVALIDARG;
    // Work goes on in a copy, so a failure to get the cloaking token leaves b as it was.
    Blanket next = b;
    next.authnSvc = authnSvc == RPC_C_AUTHN_DEFAULT ? RPC_C_AUTHN_WINNT : authnSvc;
    next.authzSvc = authzSvc == RPC_C_AUTHZ_DEFAULT ? RPC_C_AUTHZ_NONE : authzSvc;
    // COLE_DEFAULT_PRINCIPAL is a marker and must not be read as a string, so it is compared by
    // address first. A null name, by contrast, clears the stored one.
    if (principal != COLE_DEFAULT_PRINCIPAL) next.principal = principal ? std::u16string(principal) : std::u16string();
    next.authnLevel = authnLevel == RPC_C_AUTHN_LEVEL_DEFAULT ? processAuthnLevel() : authnLevel;
    next.impLevel = impLevel == RPC_C_IMP_LEVEL_DEFAULT ? processImpLevel() : impLevel;
    // Comes after the level is resolved so that it wins: no authentication service means no
    // authentication, whatever level was asked for.
    if (next.authnSvc == RPC_C_AUTHN_NONE) next.authnLevel = RPC_C_AUTHN_LEVEL_NONE;
    next.capabilities = capabilities;
    // The copy still holds the token of an earlier static cloaking; without this it would stay
    // after a switch to other capabilities.
    next.cloaked = nullptr;
    if (capabilities & EOAC_STATIC_CLOAKING) {
        auto token = security::effectiveToken();
        if (!token) return token.hr();
        next.cloaked = *token;
    }
    b = std::move(next);
    return S_OK;
}

// Picks the token in this order: none at level NONE; the thread's effective token within the
// process or with dynamic cloaking; the stored token with static cloaking; otherwise the process's
// token. So impersonation on the thread shows in another process only through cloaking, while
// calls within the process carry it whatever the capabilities.
Result<CallSecurityPtr> outgoingSecurity(const Blanket& b, bool crossProcess) {
    auto s = std::make_shared<CallSecurity>();
    s->crossProcess = crossProcess;
    CallerIdentity& direct = s->direct;
    direct.authnLevel = b.authnLevel;
    direct.impLevel = b.impLevel;
    if (b.authnLevel == RPC_C_AUTHN_LEVEL_NONE) {
        direct.authnSvc = RPC_C_AUTHN_NONE;
    } else if (!crossProcess || (b.capabilities & EOAC_DYNAMIC_CLOAKING)) {
        TRELLIS_TRY_ASSIGN(direct.token, security::effectiveToken());
    } else if ((b.capabilities & EOAC_STATIC_CLOAKING) && b.cloaked) {
        direct.token = b.cloaked;
    } else {
        TRELLIS_TRY_ASSIGN(direct.token, security::processToken());
    }
    // A call made while none is served starts a chain of its own, with upstream left empty.
    if (const CallSecurityPtr& serving = t_serving) {
        // The trimming below leaves kMaxChain - 1 entries, the most encodeCallSecurity accepts.
        // With 20 callers it keeps entry 0 and the last 14, so 15 in all.
        s->upstream = crossProcess ? serving->callers() : serving->upstream;
        // A chain too long to send keeps its original caller and its latest hops.
        if (s->upstream.size() >= kMaxChain)
            s->upstream.erase(s->upstream.begin() + 1, s->upstream.end() - (kMaxChain - 2));
    }
    return CallSecurityPtr(std::move(s));
}

CallSecurityPtr outgoingCallSecurity() { return t_outgoing; }
// The old mark moves into the scope, so nested sends each see their own security and the outer one
// returns when the inner scope ends.
OutgoingSecurityScope::OutgoingSecurityScope(CallSecurityPtr s) : previous_(std::move(t_outgoing)) {
    t_outgoing = std::move(s);
}
OutgoingSecurityScope::~OutgoingSecurityScope() { t_outgoing = std::move(previous_); }

CallSecurityPtr incomingCallSecurity() { return t_incoming; }
IncomingSecurityScope::IncomingSecurityScope(CallSecurityPtr s) : previous_(std::move(t_incoming)) {
    t_incoming = std::move(s);
}
IncomingSecurityScope::~IncomingSecurityScope() { t_incoming = std::move(previous_); }

ServingSecurityScope::ServingSecurityScope(CallSecurityPtr s)
    : previousServing_(std::move(t_serving)), previousIncoming_(std::move(t_incoming)),
      previousToken_(security::threadToken()) {
    // The initializers have already moved the old marks out, so this assignment loses nothing.
    t_serving = std::move(s);
    // The request's mark is used up once its call is being served; left in place, it could be
    // taken for the security of another call dispatched on this thread in the meantime.
    t_incoming = nullptr;
    // The call runs under the process's identity until it impersonates.
    if (previousToken_) (void)security::impersonate(nullptr);
}

ServingSecurityScope::~ServingSecurityScope() {
    // Must run before t_serving is replaced, while it still names the ending call. A mark that
    // belongs to another call is left alone.
    if (t_impersonatingFor == t_serving.get()) t_impersonatingFor = nullptr;
    (void)security::impersonate(previousToken_);  // an impersonation token: never refused
    // Restored after the token, so when the destructor ends the thread has both the outer call and
    // the identity it had when this scope began.
    t_serving = std::move(previousServing_);
    t_incoming = std::move(previousIncoming_);
}

// ---- Bytes.

namespace {

// Appends nothing for this caller until its credential is known to fit. A caller without a token
// is written with size 0, which the reader takes as anonymous.
Result<void> encodeCaller(const CallerIdentity& c, std::vector<uint8_t>& out) {
    std::string credential;
    if (c.token) TRELLIS_TRY_ASSIGN(credential, credentialOf(*c.token));
    if (credential.size() > kMaxCredentialBytes) return Error{E_UNEXPECTED};
    out.push_back(uint8_t(c.authnLevel));
    out.push_back(uint8_t(c.impLevel));
    // Low byte first, in two bytes because the limit of 512 doesn't fit in one: a size of 300
    // (0x012C) is sent as 0x2C, 0x01.
    out.push_back(uint8_t(credential.size() & 0xFF));
    out.push_back(uint8_t(credential.size() >> 8));
    out.insert(out.end(), credential.begin(), credential.end());
    return S_OK;
}

// A cursor over borrowed bytes. Each read checks the bounds before it moves, so pos never passes
// the end and the subtraction in text() can't wrap. Views from text() point into data and are
// valid only as long as those bytes are.
struct Bytes {
    std::span<const uint8_t> data;
    size_t pos = 0;
    Result<uint8_t> u8() {
        if (pos + 1 > data.size()) return Error{RPC_E_INVALID_DATA};
        return data[pos++];
    }
    Result<uint16_t> u16() {
        if (pos + 2 > data.size()) return Error{RPC_E_INVALID_DATA};
        uint16_t v = uint16_t(data[pos] | (data[pos + 1] << 8));
        pos += 2;
        return v;
    }
    Result<std::string_view> text(size_t n) {
        if (n > data.size() - pos) return Error{RPC_E_INVALID_DATA};
        std::string_view v(reinterpret_cast<const char*>(data.data() + pos), n);
        pos += n;
        return v;
    }
};

// The caller's fields as sent; the credential is checked after the whole block has been read.
struct SentCaller {
    uint8_t authnLevel, impLevel;
    std::string_view credential;
};

Result<SentCaller> readCaller(Bytes& in) {
    SentCaller c{};
    TRELLIS_TRY_ASSIGN(c.authnLevel, in.u8());
    TRELLIS_TRY_ASSIGN(c.impLevel, in.u8());
    TRELLIS_TRY_ASSIGN(uint16_t size, in.u16());
    // Checked before the credential is read. Both lower bounds are 1, so the DEFAULT value 0 is
    // refused: a sender must resolve its levels first.
    if (c.authnLevel < RPC_C_AUTHN_LEVEL_NONE || c.authnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY ||
        c.impLevel < RPC_C_IMP_LEVEL_ANONYMOUS || c.impLevel > RPC_C_IMP_LEVEL_DELEGATE || size > kMaxCredentialBytes)
        return Error{RPC_E_INVALID_DATA};
    TRELLIS_TRY_ASSIGN(c.credential, in.text(size));
    return c;
}

// Turns the sent fields into an identity. Without a credential the authentication level sent is
// ignored and becomes NONE, though the impersonation level is kept.
Result<CallerIdentity> checkCaller(const SentCaller& c) {
    CallerIdentity out;
    out.authnLevel = c.authnLevel;
    out.impLevel = c.impLevel;
    if (c.credential.empty()) {
        out.authnSvc = RPC_C_AUTHN_NONE;
        out.authnLevel = RPC_C_AUTHN_LEVEL_NONE;
        return out;
    }
    // A credential at level NONE contradicts itself, since outgoingSecurity attaches no token at
    // that level.
    if (c.authnLevel == RPC_C_AUTHN_LEVEL_NONE) return Error{RPC_E_INVALID_DATA};
    TRELLIS_TRY_ASSIGN(out.token, verifiedToken(c.credential));
    return out;
}

}  // namespace

Result<void> encodeCallSecurity(const CallSecurity& s, std::vector<uint8_t>& out) {
    // Checked before the first byte is written. If encoding a caller fails later, out keeps what
    // was appended until then, so the buffer is not usable as a message.
    if (s.upstream.size() >= kMaxChain) return Error{E_INVALIDARG};
    out.push_back(kSecurityVersion);
    TRELLIS_TRY(encodeCaller(s.direct, out));
    out.push_back(uint8_t(s.upstream.size()));
    for (const CallerIdentity& c : s.upstream) TRELLIS_TRY(encodeCaller(c, out));
    return S_OK;
}

// Works in two passes: the whole block is parsed first and credentials are checked after that, so
// malformed bytes are refused before any account lookup.
Result<CallSecurityPtr> decodeCallSecurity(std::span<const uint8_t> bytes, size_t& used) {
    Bytes in{bytes};
    TRELLIS_TRY_ASSIGN(uint8_t version, in.u8());
    if (version != kSecurityVersion) return Error{RPC_E_INVALID_DATA};
    TRELLIS_TRY_ASSIGN(SentCaller direct, readCaller(in));
    TRELLIS_TRY_ASSIGN(uint8_t count, in.u8());
    if (count >= kMaxChain) return Error{RPC_E_INVALID_DATA};
    std::vector<SentCaller> upstream;
    for (uint8_t i = 0; i < count; ++i) {
        TRELLIS_TRY_ASSIGN(SentCaller c, readCaller(in));
        upstream.push_back(c);
    }
    // Set once the layout is known to be good, so it is valid even when a credential is then
    // refused with E_ACCESSDENIED; for malformed bytes it stays untouched.
    used = in.pos;
    auto s = std::make_shared<CallSecurity>();
    s->crossProcess = true;
    TRELLIS_TRY_ASSIGN(s->direct, checkCaller(direct));
    // One upstream credential that fails refuses the whole call, while an anonymous upstream
    // caller is accepted. The minimum level below applies to the direct caller only.
    for (const SentCaller& c : upstream) {
        TRELLIS_TRY_ASSIGN(CallerIdentity checked, checkCaller(c));
        s->upstream.push_back(std::move(checked));
    }
    // The call is protected at least as this process asks (the two sides' levels meet at the higher); an
    // unauthenticated call reaches only a process that accepts those.
    const DWORD least = processAuthnLevel();
    if (!s->direct.token) {
        if (least > RPC_C_AUTHN_LEVEL_NONE) return Error{E_ACCESSDENIED};
    } else {
        // For example, a call sent at CONNECT to a process whose default is PKT_PRIVACY is
        // recorded as PKT_PRIVACY.
        s->direct.authnLevel = std::max(s->direct.authnLevel, least);
    }
    return CallSecurityPtr(std::move(s));
}

}  // namespace detail

}  // namespace trellis::com

using namespace trellis;
using namespace trellis::com;

extern "C" {

HRESULT CoInitializeSecurity(void*, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD dwAuthnLevel,
                             DWORD dwImpLevel, void*, DWORD, void*) {
    // Arguments are checked before the flag is touched, so a call with bad ones doesn't use up the
    // single chance to initialize.
    if (cAuthSvc < -1 || dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || dwImpLevel > RPC_C_IMP_LEVEL_DELEGATE)
        return E_INVALIDARG;
    // The exchange is atomic: of several threads calling at once, exactly one goes on to set the
    // levels.
    if (g_initialized.exchange(true)) return RPC_E_TOO_LATE;
    setProcessSecurity(dwAuthnLevel, dwImpLevel);
    return S_OK;
}

HRESULT CoQueryProxyBlanket(IUnknown* pProxy, DWORD* pwAuthnSvc, DWORD* pAuthzSvc, OLECHAR** pServerPrincName,
                            DWORD* pAuthnLevel, DWORD* pImpLevel, RPC_AUTH_IDENTITY_HANDLE* pAuthInfo,
                            DWORD* pCapabilites) {
    // The settings are kept by the proxy and reached through its IClientSecurity; an object
    // without that interface gives back the failure of QueryInterface.
    if (!pProxy) return E_INVALIDARG;
    ComPtr<IClientSecurity> security;
    HRESULT hr = pProxy->QueryInterface(IID_IClientSecurity, security.putVoid());
    if (FAILED(hr)) return hr;
    return security->QueryBlanket(pProxy, pwAuthnSvc, pAuthzSvc, pServerPrincName, pAuthnLevel, pImpLevel, pAuthInfo,
                                  pCapabilites);
}

HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                          DWORD dwAuthnLevel, DWORD dwImpLevel, RPC_AUTH_IDENTITY_HANDLE pAuthInfo,
                          DWORD dwCapabilities) {
    if (!pProxy) return E_INVALIDARG;
    ComPtr<IClientSecurity> security;
    HRESULT hr = pProxy->QueryInterface(IID_IClientSecurity, security.putVoid());
    if (FAILED(hr)) return hr;
    return security->SetBlanket(pProxy, dwAuthnSvc, dwAuthzSvc, pServerPrincName, dwAuthnLevel, dwImpLevel, pAuthInfo,
                                dwCapabilities);
}

HRESULT CoCopyProxy(IUnknown* pProxy, IUnknown** ppCopy) {
    if (!pProxy || !ppCopy) return E_INVALIDARG;
    *ppCopy = nullptr;
    ComPtr<IClientSecurity> security;
    HRESULT hr = pProxy->QueryInterface(IID_IClientSecurity, security.putVoid());
    if (FAILED(hr)) return hr;
    return security->CopyProxy(pProxy, ppCopy);
}

HRESULT CoGetCallContext(REFIID riid, void** ppInterface) {
    if (!ppInterface) return E_INVALIDARG;
    *ppInterface = nullptr;
    if (IsEqualIID(riid, IID_IServerSecurity) || IsEqualIID(riid, IID_IUnknown)) {
        if (!t_serving) return RPC_E_CALL_COMPLETE;
        // adopt() takes over the new object's first reference and QueryInterface adds the
        // caller's, so an unsupported interface leaks nothing. Each request makes a new context,
        // but all contexts of one call share its CallSecurity.
        auto object = ComPtr<ServerSecurity>::adopt(makeObject<ServerSecurity>(t_serving));
        return object->QueryInterface(riid, ppInterface);
    }
    // Other interfaces go to the provider even when no call is served. Without a provider the
    // error tells the two cases apart: no such interface, or no call.
    if (CallContextProvider provider = g_provider.load()) return provider(riid, ppInterface);
    return t_serving ? E_NOINTERFACE : RPC_E_CALL_COMPLETE;
}

HRESULT CoImpersonateClient() { return impersonateCaller(t_serving); }

HRESULT CoRevertToSelf() { return revert(t_serving); }

HRESULT CoQueryClientBlanket(DWORD* pAuthnSvc, DWORD* pAuthzSvc, OLECHAR** pServerPrincName, DWORD* pAuthnLevel,
                             DWORD* pImpLevel, RPC_AUTHZ_HANDLE* pPrivs, DWORD* pCapabilities) {
    // The outputs are left untouched when the thread serves no call.
    if (!t_serving) return RPC_E_CALL_COMPLETE;
    queryBlanket(*t_serving, pAuthnSvc, pAuthzSvc, pServerPrincName, pAuthnLevel, pImpLevel, pPrivs, pCapabilities);
    return S_OK;
}

}  // extern "C"
