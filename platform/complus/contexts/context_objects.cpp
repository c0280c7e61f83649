// The COM objects over a context (IObjectContext, IObjectContextInfo, IContextState,
// IGetContextProperties) and the app object that Basic-style code calls for GetObjectContext().
#include <dlfcn.h>

#include <map>

#include "automation/dispatch.h"
#include "automation/typelib.h"
#include "base/text.h"
#include "com/activation.h"
#include "com/com.h"
#include "complus/contexts/context_impl.h"

namespace trellis::complus::contexts {

// Both are defined outside this file, so they are declared in the named namespace; inside the
// unnamed one below they would be different functions and fail to link.
HRESULT checkRole(const Context& context, BSTR role, BOOL* inRole);
HRESULT securityCallContext(IDispatch** out);

namespace {

// The names of a context's properties (none: no caller of the platform puts any there).
class NameEnumerator final : public Object<IEnumNames> {
public:
    explicit NameEnumerator(std::vector<std::u16string> names, size_t at = 0) : names_(std::move(names)), at_(at) {}

    HRESULT Next(ULONG celt, BSTR* out, ULONG* fetched) override {
        if (!out && celt) return E_POINTER;
        // The count may be left out only when one name is asked for, since S_OK or S_FALSE then
        // already tells whether it came.
        if (celt != 1 && !fetched) return E_POINTER;
        ULONG n = 0;
        // The position moves with each name stored, so the next call goes on from there. With
        // three names and at_ at 2, Next(2) stores one, reports 1 and answers S_FALSE. The caller
        // owns the strings.
        for (; n < celt && at_ < names_.size(); ++n, ++at_)
            out[n] = SysAllocStringLen(names_[at_].data(), UINT(names_[at_].size()));
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt) override {
        // at_ never passes the size, so this cannot wrap. With three names and at_ at 1, Skip(5)
        // finds 2 left, moves to 3 and answers S_FALSE.
        const size_t left = names_.size() - at_;
        at_ += std::min<size_t>(celt, left);
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        at_ = 0;
        return S_OK;
    }
    // The copy has its own names and starts at the current position; afterwards the two move
    // independently.
    HRESULT Clone(IEnumNames** out) override {
        if (!out) return E_POINTER;
        *out = makeObject<NameEnumerator>(names_, at_);
        return S_OK;
    }

private:
    const std::vector<std::u16string> names_;
    size_t at_;
};

// Keeps no state of its own beyond the shared context: votes are written straight into it, where
// the interceptor reads them once the call returns. Several of these objects over one context
// therefore see the same votes.
class ContextObject final
    : public Object<IObjectContext, IObjectContextInfo, IContextState, IGetContextProperties> {
public:
    explicit ContextObject(std::shared_ptr<Context> c) : c_(std::move(c)) {}

    // IObjectContext
    HRESULT CreateInstance(REFCLSID clsid, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Created from inside the context, whatever thread asks.
        ContextFrame frame(c_);
        // Placement takes the thread's top context as the creator, so the frame must stay until
        // this returns; its destructor then pops the context, on failure too.
        return CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, riid, ppv);
    }
    // SetComplete and SetAbort also ask for deactivation, while EnableCommit and DisableCommit
    // record only the transaction vote and keep the object. The done flag has effect only in a
    // context with just-in-time activation.
    HRESULT SetComplete() override { return vote(true, true); }
    HRESULT SetAbort() override { return vote(false, true); }
    HRESULT EnableCommit() override { return vote(true, false); }
    HRESULT DisableCommit() override { return vote(false, false); }
    BOOL IsInTransaction() override { return inTransaction(); }
    BOOL IsSecurityEnabled() override { return c_->securityEnabled(); }
    HRESULT IsCallerInRole(BSTR role, BOOL* inRole) override { return checkRole(*c_, role, inRole); }

    // IObjectContextInfo
    HRESULT GetTransaction(IUnknown** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        auto t = c_->transactionImpl();
        if (!t) return CONTEXT_E_NOTRANSACTION;
        return t->object(out);
    }
    HRESULT GetTransactionId(GUID* out) override {
        if (!out) return E_POINTER;
        auto t = c_->transactionImpl();
        *out = t ? t->id() : GUID_NULL;
        // The id is written in both cases, so a caller without a transaction gets GUID_NULL along
        // with the error.
        return t ? S_OK : CONTEXT_E_NOTRANSACTION;
    }
    HRESULT GetActivityId(GUID* out) override { return give(c_->activity, out); }
    HRESULT GetContextId(GUID* out) override { return give(c_->id, out); }

    // IContextState
    HRESULT SetDeactivateOnReturn(VARIANT_BOOL deactivate) override {
        // The interceptor looks at done only when jit is set, so the request is refused here
        // instead of being silently ignored.
        if (!c_->jit) return CONTEXT_E_NOJIT;
        c_->done = deactivate != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT GetDeactivateOnReturn(VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        *out = c_->done ? VARIANT_TRUE : VARIANT_FALSE;
        // The flag has been stored by now, even when the answer is CONTEXT_E_NOJIT.
        return c_->jit ? S_OK : CONTEXT_E_NOJIT;
    }
    HRESULT SetMyTransactionVote(TransactionVote vote) override {
        if (vote != TxCommit && vote != TxAbort) return E_INVALIDARG;
        if (!c_->transactionImpl()) return CONTEXT_E_NOTRANSACTION;
        // Leaves done as it was, unlike SetComplete and SetAbort, which set both flags.
        c_->consistent = vote == TxCommit;
        return S_OK;
    }
    HRESULT GetMyTransactionVote(TransactionVote* out) override {
        if (!out) return E_POINTER;
        *out = c_->consistent ? TxCommit : TxAbort;
        return c_->transactionImpl() ? S_OK : CONTEXT_E_NOTRANSACTION;
    }

    // IGetContextProperties: a context of the platform carries no named properties.
    HRESULT Count(int32_t* out) override {
        if (!out) return E_POINTER;
        *out = 0;
        return S_OK;
    }
    HRESULT GetProperty(BSTR, VARIANT* out) override {
        if (!out) return E_POINTER;
        // The result is VT_EMPTY despite the error, so a caller that clears it frees nothing.
        VariantInit(out);
        return E_INVALIDARG;
    }
    HRESULT EnumNames(IEnumNames** out) override {
        if (!out) return E_POINTER;
        *out = makeObject<NameEnumerator>(std::vector<std::u16string>{});
        return S_OK;
    }

private:
    // Overwrites both flags, so the last vote before the call returns wins: SetAbort followed by
    // EnableCommit leaves consistent true and done false.
    HRESULT vote(bool consistent, bool done) {
        c_->consistent = consistent;
        c_->done = done;
        return S_OK;
    }
    BOOL inTransaction() const {
        auto t = c_->transactionImpl();
        // A context can still hold a transaction that has ended; that counts as not being in one.
        return t && t->state() == Transaction::State::Active;
    }
    static HRESULT give(const GUID& g, GUID* out) {
        if (!out) return E_POINTER;
        *out = g;
        return S_OK;
    }

    const std::shared_ptr<Context> c_;
};

// Asks the loader which file holds this very function, so the type library is looked for beside
// the library wherever it is installed. Falls back to the working directory when the path is
// unknown or has no slash.
std::string libraryDirectory() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&libraryDirectory), &info) || !info.dli_fname) return ".";
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The pointer is borrowed: the static keeps the reference, and whoever hands it out must add one.
ITypeInfo* appServerTypeInfo() {
    static std::mutex mutex;
    static auto* info = new ComPtr<ITypeInfo>;  // never destroyed: objects may outlive static destruction
    std::lock_guard lock(mutex);
    // Only success is kept. After a failed load info stays null and the next call tries again.
    if (!*info) {
        ComPtr<ITypeLib> lib;
        std::u16string file = toUtf16(libraryDirectory() + "/ComSvcs.tlb");
        if (FAILED(LoadTypeLibEx(file.c_str(), REGKIND_NONE, lib.put()))) return nullptr;
        if (FAILED(lib->GetTypeInfoOfGuid(IID_IAppServer, info->put()))) return nullptr;
    }
    return info->get();
}

class AppServer final : public Object<IAppServer> {
public:
    // The leading :: is needed; without it the name would find this method, which would call
    // itself forever.
    HRESULT GetObjectContext(IObjectContext** out) override { return ::GetObjectContext(out); }
    HRESULT GetSecurityCallContext(IDispatch** out) override { return securityCallContext(out); }

    HRESULT GetTypeInfoCount(UINT* n) override {
        if (!n) return E_POINTER;
        *n = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        ITypeInfo* info = appServerTypeInfo();
        if (!info) return TYPE_E_CANTLOADLIBRARY;
        // The caller will release what it gets, and the static's reference must survive that.
        info->AddRef();
        *out = info;
        return S_OK;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        // The riid parameter is reserved in IDispatch and must be IID_NULL; the same check guards
        // Invoke.
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info = appServerTypeInfo();
        if (!info) return TYPE_E_CANTLOADLIBRARY;
        return DispGetIDsOfNames(info, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT* argErr) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info = appServerTypeInfo();
        if (!info) return TYPE_E_CANTLOADLIBRARY;
        // The cast picks the IAppServer pointer because DispInvoke calls through the vtable that
        // the type information describes.
        return DispInvoke(static_cast<IAppServer*>(this), info, id, flags, params, result, excep, argErr);
    }
};

class AppServerFactory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // adopt takes over the reference the new object starts with, and QueryInterface adds the
        // caller's. If the interface is refused, the object goes away on return.
        auto app = ComPtr<IAppServer>::adopt(makeObject<AppServer>());
        return app->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

HRESULT appServerClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_AppServer)) return CLASS_E_CLASSNOTAVAILABLE;
    auto factory = ComPtr<IClassFactory>::adopt(makeObject<AppServerFactory>());
    return factory->QueryInterface(riid, ppv);
}

// The app object is a class of the platform, served in-process wherever this library is loaded.
const bool registered = [] {
    // Runs during the library's static initialization; the constant exists only to make that
    // happen.
    com::registerSystemClass(CLSID_AppServer, &appServerClassObject, com::ThreadingModel::Both);
    return true;
}();

}  // namespace

// Makes a new COM object on each call, so two calls for one context give different identities over
// the same votes.
HRESULT contextObject(std::shared_ptr<Context> context, REFIID riid, void** ppv) {
    auto object = ComPtr<IObjectContext>::adopt(makeObject<ContextObject>(std::move(context)));
    return object->QueryInterface(riid, ppv);
}

}  // namespace trellis::complus::contexts
