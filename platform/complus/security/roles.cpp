// Roles and the call they are asked about: the caller chain of the call being served, role membership
// from the catalog (Roles, UsersInRole), the component access check around intercepted calls, and the
// application host's security settings (Authentication, ImpersonationLevel).
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "complus/application_host.h"
#include "complus/catalog.h"
#include "complus/comadmin_errors.h"
#include "complus/contexts.h"
#include "complus/security/internal.h"
#include "complus/security/security_call_context.h"
#include "security/accounts.h"
#include "security/identity.h"

namespace trellis::complus::callsecurity {

namespace {

// The SID that stands in for a caller without a token, so that sidOf still has twelve bytes to
// return for it: one sub-authority, 7, under authority 5.
constexpr const char* kAnonymousSid = "S-1-5-7";
// userInRole puts this SID in its list by hand, because it works from an account name and has no
// token whose groups could carry it.
constexpr const char* kEveryoneSid = "S-1-1-0";

// The application this process hosts (a server application's host), for calls that no context names.
std::mutex hostedMutex;
// Empty until the host service registered below runs. Read and written only under hostedMutex.
std::optional<GUID> hosted;

// Returns a copy taken under the lock, so the caller can use it after the lock is gone.
std::optional<GUID> hostedApplication() {
    std::lock_guard lock(hostedMutex);
    return hosted;
}

// Turns SID text into the binary layout: revision, sub-authority count, six authority bytes with
// the high byte first, then four bytes per sub-authority with the low byte first. "S-1-5-7" gives
// parts {5, 7} and the bytes 01 01 00 00 00 00 00 05 07 00 00 00. Any malformed text gives
// nullopt.
std::optional<std::vector<BYTE>> sidBinary(std::string_view text) {
    // S-1-<authority>-<sub>...
    if (text.substr(0, 4) != "S-1-") return std::nullopt;
    std::vector<uint64_t> parts;
    size_t pos = 4;
    // The test is <= so that a trailing dash is seen: for "S-1-5-" pos reaches the size, the part
    // is empty and the text is refused.
    while (pos <= text.size()) {
        size_t dash = text.find('-', pos);
        std::string_view part = text.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos);
        // Fifteen digits hold the largest 48-bit authority, 281474976710655, and cannot overflow
        // the 64-bit sum below.
        if (part.empty() || part.size() > 15) return std::nullopt;
        uint64_t v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + uint64_t(c - '0');
        }
        parts.push_back(v);
        if (dash == std::string_view::npos) break;
        pos = dash + 1;
    }
    // Sixteen parts are the authority and the fifteen sub-authorities a SID may have at most. The
    // authority must fit its six bytes.
    if (parts.empty() || parts.size() > 16 || parts[0] >= (1ull << 48)) return std::nullopt;
    std::vector<BYTE> out{1, BYTE(parts.size() - 1)};
    for (int shift = 40; shift >= 0; shift -= 8) out.push_back(BYTE(parts[0] >> shift));
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] > 0xFFFFFFFFull) return std::nullopt;
        for (int b = 0; b < 4; ++b) out.push_back(BYTE(parts[i] >> (8 * b)));
    }
    return out;
}

// The inverse of sidBinary. The buffer may be longer than the SID, since only the bytes its count
// byte calls for are read. One too short for that count, or of another revision, gives an empty
// string.
std::string sidTextOf(const BYTE* sid, size_t size) {
    // The length is tested against 8 first, because sid[0] and sid[1] may be read only after that.
    if (size < 8 || sid[0] != 1 || size < 8 + 4 * size_t(sid[1])) return {};
    uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
    std::string out = "S-1-" + std::to_string(authority);
    for (size_t i = 0; i < sid[1]; ++i) {
        const BYTE* p = sid + 8 + 4 * i;
        uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        out += "-" + std::to_string(v);
    }
    return out;
}

// The SID of an account as the catalog names it ("Everyone", "MACHINE\user", "BUILTIN\Users", "user"),
// empty when it names nobody on this machine.
std::string sidOfName(std::u16string_view name) {
    // Any failed lookup comes back as an empty string, which callers must test before comparing,
    // as it stands for no account.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD cb = sizeof sid;
    char domain[256];
    DWORD cch = sizeof domain;
    SID_NAME_USE use{};
    std::string text = toUtf8(name);
    if (!LookupAccountNameA(nullptr, text.c_str(), sid, &cb, domain, &cch, &use)) return {};
    return sidTextOf(sid, cb);
}

// The token's user or one of its enabled groups.
bool tokenHas(const security::Token& token, const std::string& sid) {
    if (token.sid == sid) return true;
    // A group the token lists without SE_GROUP_ENABLED gives no membership.
    for (const security::GroupEntry& g : token.groups)
        if (g.sid == sid && (g.attributes & SE_GROUP_ENABLED)) return true;
    return false;
}

// The result points into `entries`, so it is good only while that vector lives unchanged. Null
// when no key matches.
const CatalogEntry* findByKey(const std::vector<CatalogEntry>& entries, std::u16string_view key) {
    for (const CatalogEntry& e : entries)
        if (equalsNoCase(e.key, key)) return &e;
    return nullptr;
}

// The entry is copied out because `apps`, which findByKey points into, ends with this function.
// The key comparison ignores case, so the case of the GUID's hex digits does not matter.
HRESULT applicationEntry(const GUID& appId, CatalogEntry& out) {
    std::vector<CatalogEntry> apps;
    HRESULT hr = readCollection("Applications", {}, apps);
    if (FAILED(hr)) return hr;
    const CatalogEntry* app = findByKey(apps, guidToString16(appId));
    if (!app) return COMADMIN_E_OBJECT_DOES_NOT_EXIST;
    out = *app;
    return S_OK;
}

// An application without the property counts as having its checks off.
bool checksOn(const CatalogEntry& app) {
    const Value* v = app.find("ApplicationAccessChecksEnabled");
    return v && v->isTrue();
}

// A property that is missing or is not a VT_I4 gives `otherwise`.
int32_t numberOf(const CatalogEntry& e, const char* property, int32_t otherwise) {
    const Value* v = e.find(property);
    return v && v->vt == VT_I4 ? v->number : otherwise;
}

// Whether `has` answers for a member of the role (a role the application has, checks on).
HRESULT roleHas(const CatalogEntry& app, const CatalogEntry& role, const std::function<bool(const std::string&)>& has,
                bool& inRole) {
    // Members are compared as SIDs, not as names, so different spellings of one account match
    // alike. Each name is looked up anew at every check, and the first match ends the search.
    inRole = false;
    std::vector<CatalogEntry> users;
    HRESULT hr = readCollection("UsersInRole", {app.key, role.key}, users);
    if (FAILED(hr)) return hr;
    for (const CatalogEntry& u : users) {
        const Value* name = u.find("User");
        if (!name) continue;
        std::string sid = sidOfName(name->text);
        // A name that resolves to nobody is passed over, so `has` is never asked about an empty
        // SID.
        if (!sid.empty() && has(sid)) {
            inRole = true;
            return S_OK;
        }
    }
    return S_OK;
}

// The one path by which callerInRole, userInRole and isTokenInRole reach a role; they differ only
// in the `has` they pass. The order matters: with the checks off the answer is true before the
// role is looked up, so even a role the application lacks gives S_OK and true.
HRESULT inRoleOf(const GUID& appId, std::u16string_view roleName, const std::function<bool(const std::string&)>& has,
                 bool& inRole) {
    inRole = false;
    CatalogEntry app;
    HRESULT hr = applicationEntry(appId, app);
    if (FAILED(hr)) return hr;
    if (!checksOn(app)) {
        inRole = true;
        return S_OK;
    }
    std::vector<CatalogEntry> roles;
    hr = readCollection("Roles", {app.key}, roles);
    if (FAILED(hr)) return hr;
    for (const CatalogEntry& role : roles) {
        const Value* name = role.find("Name");
        // Role names must match exactly, including case. The first role of that name decides.
        if (name && name->text == roleName) return roleHas(app, role, has, inRole);
    }
    return CONTEXT_E_ROLENOTFOUND;
}

// The predicate keeps its own copy of the pointer, so it may outlive the argument. A null token,
// that of an unauthenticated caller, answers false for every SID, even that of "Everyone".
std::function<bool(const std::string&)> sidsOfToken(const security::TokenPtr& token) {
    return [token](const std::string& sid) { return token && tokenHas(*token, sid); };
}

// The caller of the call this thread serves, or the thread's own identity for a call that came within
// the process without the channel (a direct call into a context).
HRESULT callersNow(std::vector<com::CallerIdentity>& out) {
    if (auto s = com::servingCallSecurity()) {
        out = s->callers();
        return S_OK;
    }
    auto token = security::effectiveToken();
    if (!token) return token.hr();
    // The chain then has one entry, which is both the original and the direct caller. The levels
    // are the process's own, as no channel negotiated any.
    out = {com::CallerIdentity{*token, RPC_C_AUTHN_WINNT, com::processAuthnLevel(), com::processImpLevel()}};
    return S_OK;
}

// A caller in none of the application's roles may not create or call a component that checks access
// (the application checking at the component level).
HRESULT checkComponentAccess(const ObjectContext& context) {
    if (!context.securityEnabled()) return S_OK;
    CatalogEntry app;
    if (FAILED(applicationEntry(context.applicationId(), app)) || !checksOn(app)) return S_OK;
    // An application that does not set the level counts as level 1, so the check goes on.
    if (numberOf(app, "AccessChecksLevel", 1) != 1) return S_OK;
    auto configured = findConfiguredClass(context.componentClsid());
    if (!configured) return S_OK;
    const Value* componentChecks = configured->component.find("ComponentAccessChecksEnabled");
    if (!componentChecks || !componentChecks->isTrue()) return S_OK;
    std::vector<com::CallerIdentity> callers;
    // From here on the component does check access, so a failure to learn the callers or the roles
    // denies the call.
    if (FAILED(callersNow(callers))) return E_ACCESSDENIED;
    auto has = sidsOfToken(callers.back().token);
    std::vector<CatalogEntry> roles;
    if (FAILED(readCollection("Roles", {app.key}, roles))) return E_ACCESSDENIED;
    // Membership in any one role is enough. A role whose users cannot be read counts as one the
    // caller is not in, and an application without roles admits nobody.
    for (const CatalogEntry& role : roles) {
        bool in = false;
        if (SUCCEEDED(roleHas(app, role, has, in)) && in) return S_OK;
    }
    return E_ACCESSDENIED;
}

// The hooks go with the library (a program may unload it); the host service lives in the library itself.
struct Registration {
    // The number addCallPolicy gave, kept because removeCallPolicy needs it when the library goes.
    int policy = 0;
    // Runs while the library loads, as `registration` is a namespace-scope object. It stands below
    // hostedMutex and hosted, so both exist before the host service can touch them.
    Registration() {
        CallPolicy access;
        access.enter = [](const InterceptedCall& call) { return checkComponentAccess(call.context); };
        // Nothing to undo, as entering only checks and keeps no state.
        access.leave = [](const InterceptedCall&, HRESULT) {};
        access.create = [](const ObjectContext& context) { return checkComponentAccess(context); };
        policy = addCallPolicy(std::move(access));
        setRoleCheck([](const ObjectContext& context, BSTR role, BOOL* inRole) -> HRESULT {
            if (!inRole) return E_POINTER;
            *inRole = FALSE;
            CallView view;
            view.appId = context.applicationId();
            view.securityEnabled = context.securityEnabled();
            // This must succeed before callerInRole, which takes the last caller without testing
            // for an empty list.
            HRESULT hr = callersNow(view.callers);
            if (FAILED(hr)) return hr;
            bool in = false;
            // A null BSTR is taken as the empty role name, since a string_view must not be built
            // from a null pointer.
            hr = callerInRole(view, role ? std::u16string_view(role) : std::u16string_view(), in);
            if (FAILED(hr)) return hr;
            *inRole = in ? TRUE : FALSE;
            return S_OK;
        });
        // A server application's host serves at its application's levels.
        addHostService([](const GUID& appId) -> std::function<void()> {
            {
                // The inner scope frees the lock before the catalog is read, so hostedApplication
                // never waits for that read.
                std::lock_guard lock(hostedMutex);
                hosted = appId;
            }
            CatalogEntry app;
            if (SUCCEEDED(applicationEntry(appId, app)))
                com::setProcessSecurity(DWORD(numberOf(app, "Authentication", RPC_C_AUTHN_LEVEL_PKT)),
                                        DWORD(numberOf(app, "ImpersonationLevel", RPC_C_IMP_LEVEL_IMPERSONATE)));
            return {};
        });
    }
    ~Registration() {
        removeCallPolicy(policy);
        setRoleCheck(nullptr);
    }
} registration;

}  // namespace

// A context on the thread comes first. The hosted application answers only while a call from the
// channel is being served, so other threads of a host get CONTEXT_E_NOCONTEXT. When callersNow
// fails the view is already partly filled, so use it only on success.
HRESULT currentCall(CallView& view) {
    if (auto context = currentContext()) {
        view.appId = context->applicationId();
        view.securityEnabled = context->securityEnabled();
    } else if (auto app = hostedApplication(); app && com::servingCallSecurity()) {
        view.appId = *app;
        CatalogEntry entry;
        view.securityEnabled = SUCCEEDED(applicationEntry(*app, entry)) && checksOn(entry);
    } else {
        return CONTEXT_E_NOCONTEXT;
    }
    return callersNow(view.callers);
}

// The direct caller is the last of the chain, which must not be empty. view.securityEnabled is not
// looked at: inRoleOf reads the application's setting from the catalog.
HRESULT callerInRole(const CallView& view, std::u16string_view role, bool& inRole) {
    return inRoleOf(view.appId, role, sidsOfToken(view.callers.back().token), inRole);
}

// There is no token for a named account, so its SIDs are gathered here: Everyone, its own, and
// those of its groups. If the accounts cannot be listed, only the first two are left.
HRESULT userInRole(const GUID& appId, std::u16string_view user, std::u16string_view role, bool& inRole) {
    std::vector<std::string> sids{kEveryoneSid};
    std::string own = sidOfName(user);
    if (!own.empty()) {
        sids.push_back(own);
        auto accounts = security::listAccounts();
        for (const auto& a : accounts ? *accounts : std::vector<security::AccountInfo>{}) {
            if (a.sid != own) continue;
            for (const auto& g : a.groups) {
                // A group without a domain part is a built-in one, so "Users" is looked up as
                // "BUILTIN\Users". A group that does not resolve is left out.
                const std::string group = g.find('\\') == std::string::npos ? "BUILTIN\\" + g : g;
                if (std::string gs = sidOfName(toUtf16(group)); !gs.empty()) sids.push_back(gs);
            }
        }
    }
    auto has = [&](const std::string& sid) { return std::find(sids.begin(), sids.end(), sid) != sids.end(); };
    return inRoleOf(appId, role, has, inRole);
}

std::string accountNameOf(const com::CallerIdentity& caller) {
    return caller.token ? caller.token->accountName() : "NT AUTHORITY\\ANONYMOUS LOGON";
}

// Empty when the token's SID text does not parse.
std::vector<BYTE> sidOf(const com::CallerIdentity& caller) {
    return sidBinary(caller.token ? std::string_view(caller.token->sid) : std::string_view(kAnonymousSid))
        .value_or(std::vector<BYTE>{});
}

// The token is captured by reference, which holds because inRoleOf uses the predicate only during
// this call.
HRESULT isTokenInRole(const GUID& appId, const security::Token& token, std::u16string_view role, bool& inRole) {
    return inRoleOf(appId, role, [&](const std::string& sid) { return tokenHas(token, sid); }, inRole);
}

}  // namespace trellis::complus::callsecurity
