// Interception: the class object that COM+ puts around a configured class's class object, which places each
// new object in a context (its own or its creator's, by the component's settings), and the interceptor a
// client holds instead of the object. Every interface of the object that has type information is presented
// with a vtable built from it; each call makes the object's context current on the calling thread, runs the
// call policies, calls the object, and deactivates it when its context voted so (just-in-time activation),
// which ends the transaction of a root object.

#include <map>
#include <optional>
#include <typeinfo>

#include "automation/runtime_vtable.h"
#include "automation/typelib.h"
#include "base/text.h"
#include "com/activation.h"
#include "com/marshal.h"
#include "complus/catalog.h"
#include "complus/class_answers.h"
#include "complus/contexts/context_impl.h"
#include "kernel/machine.h"

namespace trellis::complus::contexts {

using automation::runtime::Layout;
using automation::runtime::Method;

namespace {

// A configured class's settings, as the catalog has them.
struct Settings {
    GUID application{};
    CLSID clsid{};
    std::string file;  // the component's library, whose type library describes its interfaces
    int32_t transaction = NotSupported;
    int32_t synchronization = NotSupported;
    bool jit = false;
    bool pooling = false;
    bool eventTracking = true;
    bool componentChecks = false;
    bool clientContext = false;
    bool applicationChecks = false;
};

std::optional<Settings> settingsOf(REFCLSID clsid) {
    auto configured = findConfiguredClass(clsid);
    if (!configured) return std::nullopt;
    const CatalogEntry& c = configured->component;
    const CatalogEntry& a = configured->application;
    if (const Value* v = c.find("IsEventClass"); v && v->isTrue()) return std::nullopt;  // the event system's
    auto app = parseGuid(std::u16string_view(a.key));
    if (!app) return std::nullopt;
    auto number = [&](const CatalogEntry& e, const char* name, int32_t fallback) {
        const Value* v = e.find(name);
        return v ? v->number : fallback;
    };
    auto flag = [&](const CatalogEntry& e, const char* name, bool fallback) {
        const Value* v = e.find(name);
        return v ? v->isTrue() : fallback;
    };
    Settings s;
    s.application = *app;
    s.clsid = clsid;
    if (const Value* v = c.find("DLL")) s.file = toUtf8(v->text);
    s.transaction = number(c, "Transaction", NotSupported);
    s.synchronization = number(c, "Synchronization", NotSupported);
    s.jit = flag(c, "JustInTimeActivation", false);
    s.pooling = flag(c, "ObjectPoolingEnabled", false);
    s.eventTracking = flag(c, "EventTrackingEnabled", true);
    s.componentChecks = flag(c, "ComponentAccessChecksEnabled", false);
    s.clientContext = flag(c, "MustRunInClientContext", false);
    s.applicationChecks = flag(a, "ApplicationAccessChecksEnabled", false);
    return s;
}

// ---- Where a new object lives.

struct Placement {
    HRESULT result = S_OK;
    bool share = false;                // in its creator's context
    std::shared_ptr<Context> context;  // else its own
};

Placement place(const std::shared_ptr<Context>& creator, const Settings& s) {
    std::shared_ptr<TransactionImpl> creatorTransaction = creator ? creator->transactionImpl() : nullptr;
    if (creatorTransaction && creatorTransaction->state() != Transaction::State::Active) creatorTransaction = nullptr;
    std::shared_ptr<TransactionImpl> transaction;
    bool root = false;
    switch (s.transaction) {
        case RequiresNew: root = true; break;
        case Required:
            if (creatorTransaction)
                transaction = creatorTransaction;
            else
                root = true;
            break;
        case Supported:
        case Ignored: transaction = creatorTransaction; break;
        default: break;
    }
    const GUID creatorActivity = creator ? creator->activity : GUID_NULL;
    GUID activity = GUID_NULL;
    bool newActivity = false;
    switch (s.synchronization) {
        case RequiresNew: newActivity = true; break;
        case Required:
            if (creatorActivity != GUID_NULL)
                activity = creatorActivity;
            else
                newActivity = true;
            break;
        case Supported:
        case Ignored: activity = creatorActivity; break;
        default: break;
    }
    // A configured object shares its creator's context only when nothing about it needs an interceptor of
    // its own: statistics (event tracking), just-in-time activation, pooling and component-level access
    // checks all do, as do another application, transaction or activity.
    const bool share = creator && !root && !newActivity && transaction == creatorTransaction &&
                       activity == creatorActivity && creator->application == s.application && !s.jit &&
                       !s.pooling && !s.eventTracking && !(s.applicationChecks && s.componentChecks);
    Placement p;
    if (share) {
        p.share = true;
        return p;
    }
    if (s.clientContext) {
        p.result = CO_E_ATTEMPT_TO_CREATE_OUTSIDE_CLIENT_CONTEXT;
        return p;
    }
    auto c = std::make_shared<Context>();
    c->id = newGuid();
    c->activity = newActivity ? newGuid() : activity;
    c->application = s.application;
    c->clsid = s.clsid;
    c->security = s.applicationChecks;
    c->jit = s.jit;
    c->root = root;
    if (!root) c->setTransaction(transaction);
    p.context = std::move(c);
    return p;
}

// ---- Type information and layouts of intercepted interfaces.

class Interceptor;

// An interface pointer the client holds: the first word is the vtable.
struct Face {
    void** vtable;
    Interceptor* self;
    IID iid;
    std::shared_ptr<Layout> layout;  // typed faces only
};

void callHandler(ffi_cif* cif, void* ret, void** args, void* user);
const std::array<void*, 7>& faceSlots();

// The interface among the library's own types or those its classes name (interfaces a coclass implements
// from an imported library).
HRESULT findInLibrary(ITypeLib* lib, REFIID iid, ComPtr<ITypeInfo>& out) {
    if (SUCCEEDED(lib->GetTypeInfoOfGuid(iid, out.put()))) return S_OK;
    const UINT n = lib->GetTypeInfoCount();
    for (UINT i = 0; i < n; ++i) {
        TYPEKIND kind{};
        if (FAILED(lib->GetTypeInfoType(i, &kind)) || kind != TKIND_COCLASS) continue;
        ComPtr<ITypeInfo> coclass;
        if (FAILED(lib->GetTypeInfo(i, coclass.put()))) continue;
        TYPEATTR* a = nullptr;
        if (FAILED(coclass->GetTypeAttr(&a))) continue;
        const WORD impls = a->cImplTypes;
        coclass->ReleaseTypeAttr(a);
        for (UINT j = 0; j < impls; ++j) {
            HREFTYPE href = 0;
            ComPtr<ITypeInfo> info;
            if (FAILED(coclass->GetRefTypeOfImplType(j, &href)) || FAILED(coclass->GetRefTypeInfo(href, info.put())))
                continue;
            TYPEATTR* ia = nullptr;
            if (FAILED(info->GetTypeAttr(&ia))) continue;
            const bool match = IsEqualIID(ia->guid, iid);
            info->ReleaseTypeAttr(ia);
            if (match) {
                out = info;
                return S_OK;
            }
        }
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

// The interface's type information: the component's own type library, else the registered one.
HRESULT typeInfoFor(const std::string& file, REFIID iid, ComPtr<ITypeInfo>& out) {
    if (!file.empty()) {
        ComPtr<ITypeLib> lib;
        ComPtr<ITypeInfo> info;
        std::u16string path = toUtf16(file);
        if (SUCCEEDED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put())) && SUCCEEDED(findInLibrary(lib.get(), iid, info)) &&
            SUCCEEDED(automation::runtime::vtableTypeInfo(info))) {
            out = info;
            return S_OK;
        }
    }
    return automation::runtime::registeredTypeInfo(iid, out);
}

// One layout per interface for the process; an interface that cannot be described wholly has none (a slot
// that answered E_NOTIMPL would hide the object's own method).
HRESULT layoutFor(const std::string& file, REFIID iid, std::shared_ptr<Layout>& out) {
    static std::mutex mutex;
    static auto* layouts = new std::map<IID, std::shared_ptr<Layout>>;  // closures live with the process
    {
        std::lock_guard lock(mutex);
        if (auto it = layouts->find(iid); it != layouts->end()) {
            out = it->second;
            return S_OK;
        }
    }
    ComPtr<ITypeInfo> info;
    TRELLIS_TRY(typeInfoFor(file, iid, info));
    TYPEATTR* a = nullptr;
    TRELLIS_TRY(info->GetTypeAttr(&a));
    const TYPEKIND kind = a->typekind;
    info->ReleaseTypeAttr(a);
    if (kind != TKIND_INTERFACE) return E_NOINTERFACE;
    std::shared_ptr<Layout> layout;
    TRELLIS_TRY(automation::runtime::buildLayout(iid, info, faceSlots(), callHandler, layout));
    for (ULONG slot = layout->firstOwnSlot(); slot < layout->methods.size(); ++slot)
        if (!layout->methods[slot].supported) return E_NOINTERFACE;
    std::lock_guard lock(mutex);
    auto& kept = (*layouts)[iid];
    if (!kept) kept = std::move(layout);
    out = kept;
    return S_OK;
}

// Interfaces an interceptor never hands out: its own marshaling is the standard one, and the hooks of
// activation are the interceptor's to call.
bool refused(REFIID iid) {
    static const IID kMarshal{0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    static const IID kStdMarshalInfo{0x00000018, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    return IsEqualIID(iid, kMarshal) || IsEqualIID(iid, kStdMarshalInfo) || IsEqualIID(iid, IID_ObjectControl);
}

// ---- The interceptor.

class Interceptor {
public:
    // owner: the context was made for this object (its votes deactivate it, a root's end its transaction);
    // else the object lives in its creator's context.
    Interceptor(std::shared_ptr<Context> context, bool owner, ComPtr<IClassFactory> factory, std::string file)
        : context_(std::move(context)), owner_(owner), factory_(std::move(factory)), file_(std::move(file)) {
        identity_ = Face{identitySlots(), this, IID_IUnknown, nullptr};
        dispatch_ = Face{dispatchSlots(), this, IID_IDispatch, nullptr};
        errorInfo_ = Face{errorInfoSlots(), this, IID_ISupportErrorInfo, nullptr};
    }

    ULONG AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            deactivate(nullptr);
            delete this;
        }
        return left;
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) return give(&identity_, ppv);
        if (refused(riid)) return E_NOINTERFACE;
        {
            std::lock_guard lock(mutex_);
            if (auto it = faces_.find(riid); it != faces_.end()) return give(it->second, ppv);
        }
        // A new interface: the object must answer it.
        TRELLIS_TRY(activate());
        IUnknown* target = nullptr;
        TRELLIS_TRY(targetOf(riid, target));
        Face* face = nullptr;
        if (IsEqualIID(riid, IID_IDispatch)) {
            face = &dispatch_;
        } else if (IsEqualIID(riid, IID_ISupportErrorInfo)) {
            face = &errorInfo_;
        } else {
            std::shared_ptr<Layout> layout;
            if (FAILED(layoutFor(file_, riid, layout))) {
                // Nothing describes the interface, so no call on it can be carried: the object's own pointer,
                // whose calls do not enter the context (and whose QueryInterface is the object's).
                target->AddRef();
                *ppv = target;
                return S_OK;
            }
            std::lock_guard lock(mutex_);
            auto& owned = typed_[riid];
            if (!owned) owned = std::make_unique<Face>(Face{layout->vtable(), this, riid, layout});
            face = owned.get();
        }
        std::lock_guard lock(mutex_);
        faces_[riid] = face;
        return give(face, ppv);
    }

    // One call into the context: the checks of the transaction, activation, the policies, the call, and
    // deactivation when the context voted so. body gets the object's own pointer of the interface.
    template <class Body>
    HRESULT frame(REFIID iid, ULONG slot, std::u16string_view method, Body&& body) {
        AddRef();  // the interceptor stays while its call runs
        HRESULT hr = admit();
        if (SUCCEEDED(hr)) {
            // Counted from before the activation, so that another thread's deactivation leaves the object be.
            {
                std::lock_guard lock(mutex_);
                ++calls_;
            }
            hr = activate();
            IUnknown* target = nullptr;
            if (SUCCEEDED(hr)) hr = targetOf(iid, target);
            if (SUCCEEDED(hr)) {
                ContextFrame current(context_);
                const std::vector<CallPolicy> policies = callPolicies();
                const InterceptedCall call{*context_, iid, slot, method};
                size_t entered = 0;
                for (; entered < policies.size(); ++entered) {
                    if (!policies[entered].enter) continue;
                    hr = policies[entered].enter(call);
                    if (FAILED(hr)) break;
                }
                if (SUCCEEDED(hr)) hr = body(target);
                for (size_t i = entered; i-- > 0;)
                    if (policies[i].leave) policies[i].leave(call, hr);
            }
            {
                std::lock_guard lock(mutex_);
                --calls_;
            }
            if (owner_ && context_->jit && context_->done) deactivate(&hr);
        }
        Release();
        return hr;
    }

    // Makes the object when there is none (at creation, and at the first call after a deactivation).
    HRESULT activate() {
        std::lock_guard activation(activating_);
        {
            std::lock_guard lock(mutex_);
            if (object_) return S_OK;
        }
        std::shared_ptr<TransactionImpl> begun;
        if (owner_ && context_->root) {
            auto t = context_->transactionImpl();
            if (!t || t->state() != Transaction::State::Active) {
                begun = std::make_shared<TransactionImpl>();
                context_->setTransaction(begun);
            }
        }
        if (owner_) {
            context_->done = false;
            context_->consistent = true;
        }
        ComPtr<IUnknown> object;
        HRESULT hr = S_OK;
        {
            // What the object's construction creates lives in its context.
            ContextFrame current(context_);
            hr = factory_->CreateInstance(nullptr, IID_IUnknown, object.putVoid());
            if (SUCCEEDED(hr)) {
                ComPtr<ObjectControl> control;
                if (SUCCEEDED(object->QueryInterface(IID_ObjectControl, control.putVoid()))) hr = control->Activate();
            }
            if (FAILED(hr)) object = nullptr;
        }
        if (FAILED(hr)) {
            if (begun) {
                begun->doom();
                begun->end();
            }
            return hr;
        }
        ComPtr<IUnknown> extra;  // a call dispatched while the constructor waited may have made one first
        {
            std::lock_guard lock(mutex_);
            if (object_)
                extra = std::move(object);
            else
                object_ = std::move(object);
        }
        return S_OK;
    }

    // Lets the object go (ObjectControl's Deactivate first); the votes go to the transaction, and a root's
    // deactivation ends it. *result becomes CONTEXT_E_ABORTED when the root wanted to commit and could not.
    // Nothing happens while a call is still running in the object (a nested or another thread's call): the
    // last one to return deactivates.
    void deactivate(HRESULT* result) {
        ComPtr<IUnknown> object;
        std::map<IID, ComPtr<IUnknown>> targets;
        {
            std::lock_guard lock(mutex_);
            if (calls_ > 0) return;
            object = std::move(object_);
            targets = std::move(targets_);
        }
        const bool consistent = context_->consistent;
        if (object) {
            ContextFrame current(context_);
            ComPtr<ObjectControl> control;
            if (SUCCEEDED(object->QueryInterface(IID_ObjectControl, control.putVoid()))) control->Deactivate();
            control = nullptr;
            targets.clear();
            object = nullptr;  // its termination still runs in its context
        }
        if (!owner_) return;  // the votes are the context's owner's
        context_->done = false;
        context_->consistent = true;
        auto t = context_->transactionImpl();
        if (!t || t->state() != Transaction::State::Active) return;
        if (!consistent) t->doom();
        if (context_->root && t->end() == Transaction::State::Aborted && consistent && result && SUCCEEDED(*result))
            *result = CONTEXT_E_ABORTED;
    }

    static Face* faceOf(void* p) { return static_cast<Face*>(p); }

private:
    ~Interceptor() = default;

    HRESULT give(Face* face, void** ppv) {
        AddRef();
        *ppv = face;
        return S_OK;
    }

    // A sub-object of a transaction that its root can no longer commit refuses calls.
    HRESULT admit() {
        if (context_->root) return S_OK;
        auto t = context_->transactionImpl();
        if (!t) return S_OK;
        switch (t->state()) {
            case Transaction::State::Aborted: return CONTEXT_E_ABORTED;
            case Transaction::State::Committed: return XACT_E_NOTRANSACTION;
            case Transaction::State::Active: return t->isDoomed() ? CONTEXT_E_ABORTING : S_OK;
        }
        return S_OK;
    }

    // The object's own pointer of the interface (kept until the object is let go); activate first.
    HRESULT targetOf(REFIID iid, IUnknown*& out) {
        ComPtr<IUnknown> object;
        {
            std::lock_guard lock(mutex_);
            if (auto it = targets_.find(iid); it != targets_.end()) {
                out = it->second.get();
                return S_OK;
            }
            object = object_;
        }
        if (!object) return CO_E_OBJNOTCONNECTED;
        ComPtr<IUnknown> target;
        TRELLIS_TRY(object->QueryInterface(iid, target.putVoid()));
        std::lock_guard lock(mutex_);
        auto& kept = targets_[iid];
        if (!kept) kept = std::move(target);
        out = kept.get();
        return S_OK;
    }

    static void** identitySlots();
    static void** dispatchSlots();
    static void** errorInfoSlots();

    std::atomic<ULONG> refs_{1};
    const std::shared_ptr<Context> context_;
    const bool owner_;
    const ComPtr<IClassFactory> factory_;
    const std::string file_;
    Face identity_{}, dispatch_{}, errorInfo_{};

    std::recursive_mutex activating_;  // one activation at a time; the object's constructor may call back
    std::mutex mutex_;                 // what follows; never held during a call into the object
    ComPtr<IUnknown> object_;          // the current activation's object, null while deactivated
    std::map<IID, ComPtr<IUnknown>> targets_;
    std::map<IID, std::unique_ptr<Face>> typed_;
    std::map<IID, Face*> faces_;  // every interface handed out, for the object's life
    int calls_ = 0;
};

// ---- The slots.

HRESULT faceQueryInterface(void* self, REFIID riid, void** ppv) {
    return Interceptor::faceOf(self)->self->QueryInterface(riid, ppv);
}
ULONG faceAddRef(void* self) { return Interceptor::faceOf(self)->self->AddRef(); }
ULONG faceRelease(void* self) { return Interceptor::faceOf(self)->self->Release(); }

// IDispatch of a face goes to the object's IDispatch of the same interface, inside the context.
HRESULT faceGetTypeInfoCount(void* self, UINT* n) {
    Face* f = Interceptor::faceOf(self);
    return f->self->frame(f->iid, 3, u"GetTypeInfoCount",
                          [&](IUnknown* t) { return static_cast<IDispatch*>(t)->GetTypeInfoCount(n); });
}
HRESULT faceGetTypeInfo(void* self, UINT index, LCID lcid, ITypeInfo** out) {
    Face* f = Interceptor::faceOf(self);
    return f->self->frame(f->iid, 4, u"GetTypeInfo",
                          [&](IUnknown* t) { return static_cast<IDispatch*>(t)->GetTypeInfo(index, lcid, out); });
}
HRESULT faceGetIDsOfNames(void* self, REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
    Face* f = Interceptor::faceOf(self);
    return f->self->frame(f->iid, 5, u"GetIDsOfNames", [&](IUnknown* t) {
        return static_cast<IDispatch*>(t)->GetIDsOfNames(riid, names, count, lcid, ids);
    });
}
HRESULT faceInvoke(void* self, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) {
    Face* f = Interceptor::faceOf(self);
    return f->self->frame(f->iid, 6, u"Invoke", [&](IUnknown* t) {
        return static_cast<IDispatch*>(t)->Invoke(id, riid, lcid, flags, params, result, excep, argErr);
    });
}

HRESULT faceInterfaceSupportsErrorInfo(void* self, REFIID riid) {
    Face* f = Interceptor::faceOf(self);
    return f->self->frame(f->iid, 3, u"InterfaceSupportsErrorInfo", [&](IUnknown* t) {
        return static_cast<ISupportErrorInfo*>(t)->InterfaceSupportsErrorInfo(riid);
    });
}

const std::array<void*, 7>& faceSlots() {
    static const std::array<void*, 7> slots{
        reinterpret_cast<void*>(&faceQueryInterface), reinterpret_cast<void*>(&faceAddRef),
        reinterpret_cast<void*>(&faceRelease),        reinterpret_cast<void*>(&faceGetTypeInfoCount),
        reinterpret_cast<void*>(&faceGetTypeInfo),    reinterpret_cast<void*>(&faceGetIDsOfNames),
        reinterpret_cast<void*>(&faceInvoke)};
    return slots;
}

// Fixed vtables laid out as the C++ ABI lays them (offset to top and type information before the slots),
// so that checked builds accept calls through them.
template <size_t N>
struct FixedTable {
    void* offsetToTop = nullptr;
    const std::type_info* type;
    void* slots[N];
};

void** Interceptor::identitySlots() {
    static FixedTable<3> table{nullptr, &typeid(IUnknown),
                               {reinterpret_cast<void*>(&faceQueryInterface), reinterpret_cast<void*>(&faceAddRef),
                                reinterpret_cast<void*>(&faceRelease)}};
    return table.slots;
}

void** Interceptor::dispatchSlots() {
    static FixedTable<7> table = [] {
        FixedTable<7> t{nullptr, &typeid(IDispatch), {}};
        for (size_t i = 0; i < 7; ++i) t.slots[i] = faceSlots()[i];
        return t;
    }();
    return table.slots;
}

void** Interceptor::errorInfoSlots() {
    static FixedTable<4> table{nullptr, &typeid(ISupportErrorInfo),
                               {reinterpret_cast<void*>(&faceQueryInterface), reinterpret_cast<void*>(&faceAddRef),
                                reinterpret_cast<void*>(&faceRelease),
                                reinterpret_cast<void*>(&faceInterfaceSupportsErrorInfo)}};
    return table.slots;
}

// A described slot: the same arguments go to the object's slot, inside the context.
void callHandler(ffi_cif*, void* ret, void** args, void* user) {
    const Method& m = *static_cast<const Method*>(user);
    Face* face = Interceptor::faceOf(*static_cast<void**>(args[0]));
    uint64_t result = 0;
    HRESULT hr = face->self->frame(face->iid, m.slot, m.name, [&](IUnknown* target) {
        std::vector<void*> argv(args, args + m.params.size() + 1);
        void* self = target;
        argv[0] = &self;
        void* fn = (*reinterpret_cast<void***>(target))[m.slot];
        ffi_call(const_cast<ffi_cif*>(&m.cif), FFI_FN(fn), &result, argv.data());
        return m.returns == VT_HRESULT ? HRESULT(int32_t(uint32_t(result))) : S_OK;
    });
    automation::runtime::storeReturn(m, ret, m.returns == VT_HRESULT ? uint64_t(uint32_t(hr)) : result);
}

// ---- The class object around a configured class's own.

class ContextFactory final : public Object<IClassFactory> {
public:
    ContextFactory(ComPtr<IClassFactory> real, Settings settings)
        : real_(std::move(real)), settings_(std::move(settings)) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        Placement p = place(topContext(), settings_);
        TRELLIS_TRY(p.result);
        const bool owner = !p.share;
        if (owner) {
            ContextFrame current(p.context);
            for (const CallPolicy& policy : callPolicies())
                if (policy.create) TRELLIS_TRY(policy.create(*p.context));
        }
        auto* interceptor = new Interceptor(owner ? std::move(p.context) : topContext(), owner, real_, settings_.file);
        HRESULT hr = interceptor->activate();
        if (SUCCEEDED(hr)) hr = interceptor->QueryInterface(riid, ppv);
        interceptor->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override { return real_->LockServer(lock); }

private:
    const ComPtr<IClassFactory> real_;
    const Settings settings_;
};

class ContextActivation final : public com::ActivationInterceptor {
public:
    HRESULT classObject(const com::ActivationRequest& request, com::ClassObject& result) override {
        // Objects made in this process; a class object of another process is wrapped there.
        if (result.servedContext != CLSCTX_INPROC_SERVER || !result.object) return S_OK;
        if (!IsEqualIID(request.iid, IID_IUnknown) && !IsEqualIID(request.iid, IID_IClassFactory)) return S_OK;
        auto settings = cache_.lookUp(request.clsid, settingsOf);
        if (!settings) return S_OK;
        if (result.apartment && request.apartment && result.apartment != request.apartment)
            return fromItsApartment(request, result);
        ComPtr<IClassFactory> real;
        if (FAILED(result.object->QueryInterface(IID_IClassFactory, real.putVoid()))) return S_OK;
        auto wrapper = ComPtr<IClassFactory>::adopt(makeObject<ContextFactory>(std::move(real), std::move(*settings)));
        ComPtr<IUnknown> asked;
        TRELLIS_TRY(wrapper->QueryInterface(request.iid, asked.putVoid()));
        result.object = std::move(asked);
        return S_OK;
    }

private:
    // The class's objects live in another apartment (by its threading model): the context-making class
    // object is made there, so that an object's construction runs with its context current, and the caller
    // gets it marshaled.
    static HRESULT fromItsApartment(const com::ActivationRequest& request, com::ClassObject& result) {
        IStream* stream = nullptr;
        HRESULT answer = E_UNEXPECTED;
        TRELLIS_TRY(result.apartment->execute([&] {
            com::ActivationRequest there = request;
            there.apartment = result.apartment;
            com::ClassObject made;
            answer = com::getClassObject(there, made);
            if (SUCCEEDED(answer))
                answer = CoMarshalInterThreadInterfaceInStream(request.iid, made.object.get(), &stream);
        }));
        TRELLIS_TRY(answer);
        void* p = nullptr;
        TRELLIS_TRY(CoGetInterfaceAndReleaseStream(stream, request.iid, &p));
        result.object = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(p));
        return S_OK;
    }

    ClassAnswers<Settings> cache_;
};

const bool registered = [] {
    com::addInterceptor(std::make_shared<ContextActivation>());
    return true;
}();

}  // namespace

}  // namespace trellis::complus::contexts
