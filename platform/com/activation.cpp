// The activation chain and the system's activation entry points.
#include "com/activation.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/text.h"
#include "com/inproc_activator.h"
#include "com/local_server.h"
#include "kernel/machine.h"
#include "registry/registry.h"

namespace trellis::com {

ThreadingModel parseThreadingModel(std::string_view text) {
    if (equalsNoCase(text, "Apartment")) return ThreadingModel::Apartment;
    if (equalsNoCase(text, "Free")) return ThreadingModel::Free;
    if (equalsNoCase(text, "Both")) return ThreadingModel::Both;
    if (equalsNoCase(text, "Neutral")) return ThreadingModel::Neutral;
    return ThreadingModel::None;
}

const char* threadingModelName(ThreadingModel model) {
    switch (model) {
        case ThreadingModel::Apartment: return "Apartment";
        case ThreadingModel::Free: return "Free";
        case ThreadingModel::Both: return "Both";
        case ThreadingModel::Neutral: return "Neutral";
        case ThreadingModel::None: break;
    }
    return "";
}

namespace {

struct Chain {
    struct Place {
        int place;
        std::shared_ptr<Activator> activator;
    };
    std::vector<Place> activators;  // sorted by place, stable
    std::vector<std::shared_ptr<ActivationInterceptor>> interceptors;
};

// The chain is replaced whole on change, so an activation runs on one consistent snapshot without a lock.
// Each change moves the version, by which a thread knows that the snapshot it keeps is still the chain.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<const Chain> chain;
    std::atomic<uint64_t> version{1};

    Registry() {
        auto c = std::make_shared<Chain>();
        c->activators.push_back({order::InProcess, std::make_shared<InProcessActivator>()});
        c->activators.push_back({order::LocalServer, makeLocalServerActivator()});
        chain = std::move(c);
    }

    std::shared_ptr<const Chain> snapshot() {
        std::lock_guard lock(mutex);
        return chain;
    }

    template <class F>
    void change(F&& f) {
        std::lock_guard lock(mutex);
        auto c = std::make_shared<Chain>(*chain);
        f(*c);
        chain = std::move(c);
        version.fetch_add(1, std::memory_order_release);
    }
};

Registry& chainRegistry() {
    static Registry* r = new Registry;  // never destroyed: activation may run during exit
    return *r;
}

// Configured (COM+) classes are served by the activator that libtrellis_complus adds to the chain when it
// loads. A process that does not link it loads it once the machine has a catalog. Every configured class
// is registered too (installation runs the library's registration), so the catalog needs looking for only
// when the registry has changed: a warm activation pays one generation check.
void loadConfiguredActivation(uint64_t generation) {
    static std::atomic<bool> loaded{false};
    static std::atomic<uint64_t> checkedAt{~uint64_t(0)};
    if (loaded.load(std::memory_order_acquire)) return;
    if (checkedAt.load(std::memory_order_relaxed) == generation) return;
    checkedAt.store(generation, std::memory_order_relaxed);
    std::string catalog;
    try {
        catalog = machine::path("catalog.db");
    } catch (const std::exception&) {
        return;
    }
    struct stat st;
    if (stat(catalog.c_str(), &st) != 0) return;
    const std::string library = platformLibraryDirectory() + "/libtrellis_complus.so";
    if (dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL)) loaded.store(true, std::memory_order_release);
}

// The chain as this thread saw it last, used without a lock or a reference count while the version stands.
// Replaced only by the outermost activation of the thread: a nested one (an activator or a server that
// activates) must not free the snapshot its outer activation is walking.
struct ThreadChain {
    uint64_t version = 0;
    std::shared_ptr<const Chain> chain;
    unsigned depth = 0;
    const ActivationScope* scope = nullptr;  // of the activation running on the thread
    WarmServers* warm = makeWarmServers();

    ThreadChain() = default;
    ThreadChain(const ThreadChain&) = delete;
    ThreadChain& operator=(const ThreadChain&) = delete;
    ~ThreadChain() { dropWarmServers(warm); }
};

// A plain pointer, so that the hot path reads it without a thread-local initialisation check; what owns
// it is touched only at the thread's first activation, and frees it when the thread ends.
thread_local ThreadChain* threadChainNow = nullptr;

struct ThreadChainOwner {
    std::unique_ptr<ThreadChain> chain;
    ~ThreadChainOwner() {
        threadChainNow = nullptr;
        chain.reset();
    }
};

ThreadChain& threadChain() {
    if (ThreadChain* mine = threadChainNow) return *mine;
    static thread_local ThreadChainOwner owner;
    if (!owner.chain) owner.chain = std::make_unique<ThreadChain>();
    threadChainNow = owner.chain.get();
    return *threadChainNow;
}

// Sets the thread's scope for one activation, giving the outer one back after it.
class ScopeSetting {
public:
    ScopeSetting(ThreadChain& thread, const ActivationScope& scope) : thread_(thread), outer_(thread.scope) {
        thread_.scope = &scope;
    }
    ~ScopeSetting() { thread_.scope = outer_; }
    ScopeSetting(const ScopeSetting&) = delete;
    ScopeSetting& operator=(const ScopeSetting&) = delete;

private:
    ThreadChain& thread_;
    const ActivationScope* outer_;
};

class Depth {
public:
    explicit Depth(ThreadChain& chain) : chain_(chain) { ++chain_.depth; }
    ~Depth() { --chain_.depth; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

private:
    ThreadChain& chain_;
};

// record: the caller reads more of result than the class object. fresh: result is a new ClassObject.
HRESULT activate(const ActivationRequest& request, ClassObject& result, bool record, bool fresh) {
    if (!fresh) result = ClassObject();
    if (!request.apartment) return CO_E_NOTINITIALIZED;
    ActivationScope scope;
    scope.generation = registry::generation();  // once for the whole activation, before anything is read
    loadConfiguredActivation(scope.generation);

    ThreadChain& mine = threadChain();
    Depth depth(mine);
    Registry& registry = chainRegistry();
    const Chain* chain;
    std::shared_ptr<const Chain> held;
    if (mine.chain && mine.version == registry.version.load(std::memory_order_acquire)) {
        chain = mine.chain.get();
    } else if (mine.depth == 1) {
        std::lock_guard lock(registry.mutex);
        mine.chain = registry.chain;
        mine.version = registry.version.load(std::memory_order_relaxed);
        chain = mine.chain.get();
    } else {
        held = registry.snapshot();
        chain = held.get();
    }
    // Interceptors look at the whole record.
    scope.record = record || !chain->interceptors.empty();
    scope.warm = mine.warm;
    ScopeSetting setting(mine, scope);

    HRESULT hr = REGDB_E_CLASSNOTREG;
    for (const auto& entry : chain->activators) {
        hr = entry.activator->getClassObject(request, result);
        if (hr == REGDB_E_CLASSNOTREG) {
            result = ClassObject();
            continue;
        }
        if (FAILED(hr) || !result.object) {
            result = ClassObject();
            return FAILED(hr) ? hr : E_UNEXPECTED;
        }
        if (scope.record) {
            if (result.activator.empty()) result.activator = std::string(entry.activator->name());
            if (!result.apartment) result.apartment = request.apartment;
        }
        break;
    }
    if (FAILED(hr)) return hr;
    for (const auto& interceptor : chain->interceptors) {
        HRESULT ihr = interceptor->classObject(request, result);
        if (FAILED(ihr) || !result.object) {
            result = ClassObject();
            return FAILED(ihr) ? ihr : E_UNEXPECTED;
        }
    }
    return hr;
}

}  // namespace

const ActivationScope* currentActivationScope() {
    const ThreadChain* mine = threadChainNow;
    return mine ? mine->scope : nullptr;
}

void addActivator(int place, std::shared_ptr<Activator> activator) {
    if (!activator) return;
    chainRegistry().change([&](Chain& c) {
        auto at = std::upper_bound(c.activators.begin(), c.activators.end(), place,
                                   [](int p, const Chain::Place& e) { return p < e.place; });
        c.activators.insert(at, {place, std::move(activator)});
    });
}

void removeActivator(const Activator* activator) {
    chainRegistry().change([&](Chain& c) {
        std::erase_if(c.activators, [&](const Chain::Place& e) { return e.activator.get() == activator; });
    });
}

void addInterceptor(std::shared_ptr<ActivationInterceptor> interceptor) {
    if (!interceptor) return;
    chainRegistry().change([&](Chain& c) { c.interceptors.push_back(std::move(interceptor)); });
}

void removeInterceptor(const ActivationInterceptor* interceptor) {
    chainRegistry().change([&](Chain& c) {
        std::erase_if(c.interceptors, [&](const auto& e) { return e.get() == interceptor; });
    });
}

HRESULT getClassObject(const ActivationRequest& request, ClassObject& result) {
    return activate(request, result, true, false);
}

}  // namespace trellis::com

// ---- The system's entry points.

namespace {

// The bits that name where a class may be served; a context with none of them asks for nothing.
constexpr DWORD kServerContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                                  CLSCTX_INPROC_SERVER16 | CLSCTX_REMOTE_SERVER | CLSCTX_INPROC_HANDLER16;

HRESULT classObjectFor(REFCLSID rclsid, DWORD context, COSERVERINFO* server, REFIID riid,
                       trellis::com::ClassObject& result) {
    trellis::com::ActivationRequest request;
    request.apartment = trellis::com::currentApartment();
    if (!request.apartment) return CO_E_NOTINITIALIZED;
    if ((context & kServerContexts) == 0) return E_INVALIDARG;
    request.clsid = rclsid;
    request.context = context;
    request.server = server;
    request.iid = riid;
    // The entry points hand out the class object alone.
    return trellis::com::activate(request, result, false, true);
}

}  // namespace

extern "C" {

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    trellis::com::ClassObject result;
    HRESULT hr = classObjectFor(rclsid, dwClsContext, pServerInfo, riid, result);
    if (FAILED(hr)) return hr;
    *ppv = result.object.detach();
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    trellis::com::ClassObject result;
    HRESULT hr = classObjectFor(rclsid, dwClsContext, nullptr, IID_IClassFactory, result);
    if (FAILED(hr)) return hr;
    auto* factory = static_cast<IClassFactory*>(result.object.get());  // the object is of the asked interface
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    if (FAILED(hr)) *ppv = nullptr;
    return hr;  // the class object is released with result
}

HRESULT CoCreateInstanceEx(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                           DWORD dwCount, MULTI_QI* pResults) {
    if (dwCount == 0 || !pResults) return E_INVALIDARG;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (!pResults[i].pIID) return E_INVALIDARG;
        pResults[i].pItf = nullptr;
        pResults[i].hr = E_NOINTERFACE;
    }
    trellis::com::ClassObject result;
    HRESULT hr = classObjectFor(rclsid, dwClsCtx, pServerInfo, IID_IClassFactory, result);
    IUnknown* object = nullptr;
    if (SUCCEEDED(hr)) {
        auto* factory = static_cast<IClassFactory*>(result.object.get());
        hr = factory->CreateInstance(pUnkOuter, IID_IUnknown, reinterpret_cast<void**>(&object));
        if (SUCCEEDED(hr) && !object) hr = E_UNEXPECTED;
    }
    if (FAILED(hr)) {
        for (DWORD i = 0; i < dwCount; ++i) pResults[i].hr = hr;
        return hr;
    }
    DWORD found = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
        pResults[i].hr = object->QueryInterface(*pResults[i].pIID, reinterpret_cast<void**>(&pResults[i].pItf));
        if (FAILED(pResults[i].hr))
            pResults[i].pItf = nullptr;
        else
            ++found;
    }
    object->Release();
    if (found == dwCount) return S_OK;
    return found == 0 ? E_NOINTERFACE : CO_S_NOTALLINTERFACES;
}

}  // extern "C"
