// The security call context objects: the context of one call (its items), its callers and each caller's
// identity. A context is a snapshot of the call when it was asked for; it answers the same afterwards.
#include <dlfcn.h>

#include <mutex>
#include <vector>

#include "COMAdmin.h"
#include "automation/dispatch.h"
#include "automation/typelib.h"
#include "base/text.h"
#include "complus/contexts.h"
#include "complus/security/internal.h"
#include "complus/security/security_call_context.h"
#include "complus/variant_enum.h"
#include "security/identity.h"

namespace trellis::complus::callsecurity {

namespace {

// The interfaces' type information, from ComSvcsSecurity.tlb beside this library.
ITypeInfo* typeInfoOf(REFIID iid) {
    // One lock covers both the library and the list of type infos. The pointer returned is
    // borrowed from that list, so a caller that hands it on must add a reference, as GetTypeInfo
    // does.
    static std::mutex mutex;
    // Both objects are on the heap and are not deleted, so they remain usable while other static
    // objects are being destroyed.
    static auto* lib = new ComPtr<ITypeLib>;
    static auto* infos = new std::vector<std::pair<IID, ComPtr<ITypeInfo>>>;
    std::lock_guard lock(mutex);
    for (auto& [known, info] : *infos)
        if (IsEqualIID(known, iid)) return info.get();
    // The library is loaded at the first request. A failure adds nothing to the list, so a later
    // call tries again.
    if (!*lib) {
        Dl_info where{};
        // Asking dladdr about this function's own address gives the path of the library that
        // contains it, wherever that was installed.
        if (!dladdr(reinterpret_cast<void*>(&typeInfoOf), &where) || !where.dli_fname) return nullptr;
        std::string file = where.dli_fname;
        size_t slash = file.rfind('/');
        // "/opt/a/lib.so" has its last slash at 6, so the first 7 characters are kept and the
        // result is "/opt/a/ComSvcsSecurity.tlb". Without a slash the bare file name is used.
        file = (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) + "ComSvcsSecurity.tlb";
        if (FAILED(LoadTypeLibEx(toUtf16(file).c_str(), REGKIND_NONE, lib->put()))) return nullptr;
    }
    ComPtr<ITypeInfo> info;
    if (FAILED((*lib)->GetTypeInfoOfGuid(iid, info.put()))) return nullptr;
    // The list keeps its own reference, which outlives the local one. The list may move its
    // entries as it grows, but the type info itself stays where it is.
    infos->emplace_back(iid, info);
    return info.get();
}

// Gives a class the four IDispatch methods for interface I, driven by the type library. Without
// the library GetTypeInfoCount reports 0 and the other three return TYPE_E_CANTLOADLIBRARY. The
// cast to I* matters: DispInvoke calls through the method table that the type info describes, so
// it must get that interface and not another base of the object.
#define TRELLIS_SECURITY_DISPATCH(I)                                                                    \
    HRESULT GetTypeInfoCount(UINT* n) override {                                                        \
        if (!n) return E_POINTER;                                                                       \
        *n = typeInfoOf(IID_##I) ? 1 : 0;                                                               \
        return S_OK;                                                                                    \
    }                                                                                                   \
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** out) override {                                   \
        if (!out) return E_POINTER;                                                                     \
        *out = nullptr;                                                                                 \
        if (index != 0) return DISP_E_BADINDEX;                                                         \
        ITypeInfo* info = typeInfoOf(IID_##I);                                                          \
        if (!info) return TYPE_E_CANTLOADLIBRARY;                                                       \
        info->AddRef();                                                                                 \
        *out = info;                                                                                    \
        return S_OK;                                                                                    \
    }                                                                                                   \
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {            \
        ITypeInfo* info = typeInfoOf(IID_##I);                                                          \
        return info ? DispGetIDsOfNames(info, names, count, ids) : TYPE_E_CANTLOADLIBRARY;              \
    }                                                                                                   \
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,            \
                   EXCEPINFO* excep, UINT* argErr) override {                                           \
        ITypeInfo* info = typeInfoOf(IID_##I);                                                          \
        if (!info) return TYPE_E_CANTLOADLIBRARY;                                                       \
        return DispInvoke(static_cast<I*>(this), info, id, flags, params, result, excep, argErr);       \
    }

// For Each over a list of names.
template <size_t N>
HRESULT namesEnum(const char16_t* const (&names)[N], IUnknown** out) {
    // The enumeration yields item names, not values; a client passes each name to Item to get the
    // value. The strings made here move into the list with the vector, so they are not freed here.
    std::vector<VARIANT> items;
    for (const char16_t* n : names) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(n);
        items.push_back(v);
    }
    return newVariantEnum(variantItems(std::move(items)), out);
}

// get_Count and get__NewEnum use this list, while get_Item compares against its own literals. A
// new item has to be added in both places, and the same holds for kContextItems.
const char16_t* const kIdentityItems[] = {u"SID", u"AccountName", u"AuthenticationService", u"ImpersonationLevel",
                                          u"AuthenticationLevel"};
const char16_t* const kContextItems[] = {u"NumCallers", u"MinAuthenticationLevel", u"Callers", u"DirectCaller",
                                         u"OriginalCaller"};

// Overwrites without clearing, so v must not hold a string, an array or an object.
void setLong(VARIANT* v, int32_t n) {
    v->vt = VT_I4;
    v->lVal = n;
}

// Holds a copy of one caller's identity, so it stays usable after the context or the callers
// collection it came from is released. Items are worked out from that copy each time they are
// asked for.
class IdentityColl final : public Object<ISecurityIdentityColl, ISupportErrorInfo> {
public:
    explicit IdentityColl(com::CallerIdentity caller) : caller_(std::move(caller)) {}

    TRELLIS_SECURITY_DISPATCH(ISecurityIdentityColl)
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, IID_ISecurityIdentityColl) ? S_OK : S_FALSE;
    }

    HRESULT get_Count(int32_t* out) override {
        if (!out) return E_POINTER;
        *out = int32_t(std::size(kIdentityItems));
        return S_OK;
    }
    HRESULT get_Item(BSTR name, VARIANT* out) override {
        if (!out) return E_POINTER;
        // VariantInit does not release anything, so out must not own a value on entry. It also
        // means that a failure leaves out empty.
        VariantInit(out);
        // A null name is treated as the empty text, which matches no item and ends in
        // E_INVALIDARG. Names compare without regard to case.
        std::u16string_view n = name ? std::u16string_view(name) : std::u16string_view();
        if (equalsNoCase(n, u"SID")) {
            std::vector<BYTE> sid = sidOf(caller_);
            // The SID goes out as an array of bytes counted from 0. An empty SID gives an array of
            // length 0, not an error.
            SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, ULONG(sid.size()));
            if (!a) return E_OUTOFMEMORY;
            void* data = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(a, &data))) {
                if (!sid.empty()) std::memcpy(data, sid.data(), sid.size());
                SafeArrayUnaccessData(a);
            }
            // The type is set once the array exists, so running out of memory above leaves out
            // empty.
            out->vt = VT_ARRAY | VT_UI1;
            out->parray = a;
        } else if (equalsNoCase(n, u"AccountName")) {
            out->vt = VT_BSTR;
            out->bstrVal = SysAllocString(toUtf16(accountNameOf(caller_)).c_str());
        } else if (equalsNoCase(n, u"AuthenticationService")) {
            setLong(out, int32_t(caller_.authnSvc));
        } else if (equalsNoCase(n, u"ImpersonationLevel")) {
            setLong(out, int32_t(caller_.impLevel));
        } else if (equalsNoCase(n, u"AuthenticationLevel")) {
            setLong(out, int32_t(caller_.authnLevel));
        } else {
            return E_INVALIDARG;
        }
        return S_OK;
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        return namesEnum(kIdentityItems, out);
    }

private:
    com::CallerIdentity caller_;
};

// Going through ISecurityIdentityColl picks the IDispatch that belongs to the identity's own
// interface. The caller receives the new object's reference.
IDispatch* identityOf(const com::CallerIdentity& caller) {
    return static_cast<ISecurityIdentityColl*>(makeObject<IdentityColl>(caller));
}

// The callers are in call order: index 0 is the original caller and the last one is the direct
// caller, which matches the use of front and back in SecurityCallContext.
class CallersColl final : public Object<ISecurityCallersColl, ISupportErrorInfo> {
public:
    explicit CallersColl(std::vector<com::CallerIdentity> callers) : callers_(std::move(callers)) {}

    TRELLIS_SECURITY_DISPATCH(ISecurityCallersColl)
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, IID_ISecurityCallersColl) ? S_OK : S_FALSE;
    }

    HRESULT get_Count(int32_t* out) override {
        if (!out) return E_POINTER;
        *out = int32_t(callers_.size());
        return S_OK;
    }
    HRESULT get_Item(int32_t index, ISecurityIdentityColl** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // With two callers, 0 and 1 are valid; -1 and 2 return E_INVALIDARG with a null out.
        if (index < 0 || size_t(index) >= callers_.size()) return E_INVALIDARG;
        *out = makeObject<IdentityColl>(callers_[size_t(index)]);
        return S_OK;
    }
    // Unlike the other two collections, this one enumerates objects, not names. An identity object
    // is made for each caller now, before the client asks for the first.
    HRESULT get__NewEnum(IUnknown** out) override {
        std::vector<VARIANT> items;
        for (const auto& c : callers_) {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_DISPATCH;
            v.pdispVal = identityOf(c);  // the reference is the list's
            items.push_back(v);
        }
        return newVariantEnum(variantItems(std::move(items)), out);
    }

private:
    std::vector<com::CallerIdentity> callers_;
};

// Answers from the CallView it was given and does not ask for the current call again. Identities
// and the callers collection are new objects at each request, so asking twice for DirectCaller
// gives two objects with the same content.
class SecurityCallContext final : public Object<ISecurityCallContext, ISupportErrorInfo> {
public:
    explicit SecurityCallContext(CallView view) : view_(std::move(view)) {}

    TRELLIS_SECURITY_DISPATCH(ISecurityCallContext)
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, IID_ISecurityCallContext) ? S_OK : S_FALSE;
    }

    HRESULT get_Count(int32_t* out) override {
        if (!out) return E_POINTER;
        *out = int32_t(std::size(kContextItems));
        return S_OK;
    }
    HRESULT get_Item(BSTR name, VARIANT* out) override {
        if (!out) return E_POINTER;
        VariantInit(out);
        std::u16string_view n = name ? std::u16string_view(name) : std::u16string_view();
        const auto& callers = view_.callers;
        if (equalsNoCase(n, u"NumCallers")) {
            setLong(out, int32_t(callers.size()));
        } else if (equalsNoCase(n, u"MinAuthenticationLevel")) {
            // Starts at the highest level, 6, and goes down to the weakest link of the chain:
            // callers at 6, 2 and 4 give 2.
            DWORD least = RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
            for (const auto& c : callers) least = std::min(least, c.authnLevel);
            setLong(out, int32_t(least));
        } else if (equalsNoCase(n, u"Callers")) {
            out->vt = VT_DISPATCH;
            // The collection gets its own copy of the callers, so it may outlive this context.
            out->pdispVal = static_cast<ISecurityCallersColl*>(makeObject<CallersColl>(callers));
        } else if (equalsNoCase(n, u"DirectCaller")) {
            out->vt = VT_DISPATCH;
            // The last caller is the direct one and the first is the original one. With a single
            // caller both items describe the same identity. The view must hold at least one caller
            // for either.
            out->pdispVal = identityOf(callers.back());
        } else if (equalsNoCase(n, u"OriginalCaller")) {
            out->vt = VT_DISPATCH;
            out->pdispVal = identityOf(callers.front());
        } else {
            return E_INVALIDARG;
        }
        return S_OK;
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        return namesEnum(kContextItems, out);
    }
    // The answer is set to False before the question is asked, so a failed check does not leave
    // True behind. A null role is passed on as the empty text.
    HRESULT IsCallerInRole(BSTR role, VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        *out = VARIANT_FALSE;
        bool in = false;
        HRESULT hr = callerInRole(view_, role ? std::u16string_view(role) : std::u16string_view(), in);
        if (FAILED(hr)) return hr;
        *out = in ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT IsSecurityEnabled(VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        *out = view_.securityEnabled ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Asks about any named user, not about the callers: of the view, just the application's
    // identifier is used. As in IsCallerInRole, out is False until the check has succeeded.
    HRESULT IsUserInRole(VARIANT* user, BSTR role, VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        *out = VARIANT_FALSE;
        if (!user) return E_INVALIDARG;
        VARIANT name;
        VariantInit(&name);
        // Any value that converts to text is accepted as the user's name. The converted copy
        // belongs to this method, and the caller's VARIANT is left as it was.
        if (FAILED(VariantChangeType(&name, user, 0, VT_BSTR))) return E_INVALIDARG;
        bool in = false;
        HRESULT hr = userInRole(view_.appId, name.bstrVal ? std::u16string_view(name.bstrVal) : std::u16string_view(),
                                role ? std::u16string_view(role) : std::u16string_view(), in);
        // userInRole was given a view into this string, so it must not be cleared earlier.
        // Clearing it before hr is tested frees it on failure too.
        VariantClear(&name);
        if (FAILED(hr)) return hr;
        *out = in ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

private:
    CallView view_;
};

// What CoGetCallContext answers for the interfaces of this library.
HRESULT provideCallContext(REFIID riid, void** ppv) {
    // IDispatch is accepted as well, because the context is an automation object. For any other
    // interface the error tells two cases apart: E_NOINTERFACE while a call is being served,
    // RPC_E_CALL_COMPLETE when there is none.
    if (!IsEqualIID(riid, IID_ISecurityCallContext) && !IsEqualIID(riid, IID_IDispatch))
        return com::servingCallSecurity() ? E_NOINTERFACE : RPC_E_CALL_COMPLETE;
    ComPtr<ISecurityCallContext> context;
    // Each request makes a new context. The local reference is dropped on return, and the one that
    // QueryInterface puts in ppv keeps the object alive.
    HRESULT hr = GetSecurityCallContext(context.put());
    if (FAILED(hr)) return hr;
    return context->QueryInterface(riid, ppv);
}

// com keeps a pointer into this library: it goes when the library does (a program may unload it).
struct ProviderRegistration {
    // Runs as the library's static objects are set up, so loading the library is enough to make
    // CoGetCallContext answer for it.
    ProviderRegistration() { com::setCallContextProvider(&provideCallContext); }
    ~ProviderRegistration() { com::setCallContextProvider(nullptr); }
} providerRegistration;

}  // namespace

}  // namespace trellis::complus::callsecurity

namespace trellis::complus {

// The shared way in, for direct callers and for provideCallContext. An error from currentCall is
// returned as it is, with out already null. On success the view moves into the new object, and the
// caller owns its reference.
HRESULT GetSecurityCallContext(ISecurityCallContext** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    callsecurity::CallView view;
    HRESULT hr = callsecurity::currentCall(view);
    if (FAILED(hr)) return hr;
    *out = makeObject<callsecurity::SecurityCallContext>(std::move(view));
    return S_OK;
}

}  // namespace trellis::complus
