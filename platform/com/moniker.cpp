/*
 * Turns display names into objects. Libraries register a parser for each name prefix in a table
 * shared by the process; MkParseDisplayName picks the parser whose prefix starts the name and lets
 * it make the moniker. If none fits, it loads the platform's COM+ library and looks once more.
 * CoGetObject runs the whole path: it creates a bind context, applies the caller's options, parses
 * the name and binds the moniker. The table is guarded by a reader-writer lock, and each bind
 * context guards its own contents with a mutex.
 */
#include "com/moniker.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/object.h"
#include "base/result.h"
#include "base/text.h"
#include "com/activation.h"
#include "com/com.h"

#include <dlfcn.h>

#ifndef MK_E_NOTBOUND
#define MK_E_NOTBOUND TRELLIS_HR(0x800401E9)
#endif

namespace trellis::com {

namespace {

struct Provider {
    std::u16string prefix;
    MonikerParser parse;
};

std::shared_mutex& providersMutex() {
    // Allocated and never freed, like the table below, so that libraries can still register and
    // unregister while the process's static objects are being constructed or destroyed.
    static auto* m = new std::shared_mutex;
    return *m;
}
std::vector<Provider>& providers() {
    static auto* p = new std::vector<Provider>;
    return *p;
}

// What one binding operation keeps: its options, the objects bound on its way (released with it) and
// named parameters.
class BindContext final : public Object<IBindCtx> {
public:
    HRESULT RegisterObjectBound(IUnknown* punk) override {
        if (!punk) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        // Duplicates are kept: an object registered twice is held twice and takes two calls of
        // RevokeObjectBound, which removes one entry at a time.
        bound_.emplace_back(punk);
        return S_OK;
    }
    HRESULT RevokeObjectBound(IUnknown* punk) override {
        std::lock_guard lock(mutex_);
        for (auto it = bound_.begin(); it != bound_.end(); ++it)
            if (it->get() == punk) {
                bound_.erase(it);
                return S_OK;
            }
        return MK_E_NOTBOUND;
    }
    HRESULT ReleaseBoundObjects() override {
        // The list is emptied under the lock, but the objects are released after it, when gone is
        // destroyed. A last release may run code that calls this context again, and the mutex is
        // not recursive.
        std::vector<ComPtr<IUnknown>> gone;
        {
            std::lock_guard lock(mutex_);
            gone.swap(bound_);
        }
        return S_OK;
    }
    HRESULT SetBindOptions(BIND_OPTS* options) override {
        if (!options || options->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        options_ = *options;
        // A caller may pass a longer, extended structure; only the BIND_OPTS part is copied, and
        // the stored size says so.
        options_.cbStruct = sizeof(BIND_OPTS);
        return S_OK;
    }
    HRESULT GetBindOptions(BIND_OPTS* options) override {
        if (!options || options->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        // The caller's own size survives the copy: one that passes an extended structure of 32
        // bytes reads 32 again, and the fields beyond BIND_OPTS stay untouched.
        const DWORD size = options->cbStruct;
        *options = options_;
        options->cbStruct = size;
        return S_OK;
    }
    HRESULT GetRunningObjectTable(IRunningObjectTable** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT RegisterObjectParam(LPOLESTR key, IUnknown* punk) override {
        if (!key || !punk) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        // A second registration under the same key replaces the first. Keys are compared exactly,
        // including case, unlike moniker prefixes.
        params_[key] = punk;
        return S_OK;
    }
    HRESULT GetObjectParam(LPOLESTR key, IUnknown** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!key) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        auto it = params_.find(key);
        if (it == params_.end()) return E_FAIL;
        return it->second.copyTo(out);
    }
    HRESULT EnumObjectParam(IEnumString** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT RevokeObjectParam(LPOLESTR key) override {
        if (!key) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        return params_.erase(key) ? S_OK : S_FALSE;
    }

private:
    std::mutex mutex_;
    BIND_OPTS options_{sizeof(BIND_OPTS), 0, 0x2 /* STGM_READWRITE */, 0};
    std::vector<ComPtr<IUnknown>> bound_;
    std::map<std::u16string, ComPtr<IUnknown>> params_;
};

// The first match in registration order wins, not the longest. With "a:" registered before "a:b:",
// the name "A:B:x" goes to the parser of "a:". The parser is returned as a copy, so it can run
// after the lock is gone.
com::MonikerParser findParser(std::u16string_view name) {
    std::shared_lock lock(providersMutex());
    for (const Provider& p : providers())
        if (name.size() >= p.prefix.size() && equalsNoCase(name.substr(0, p.prefix.size()), p.prefix)) return p.parse;
    return {};
}

// The platform's own kinds of display name are served by COM+ (queue monikers), which a process that does
// not link it gets by loading it once, as activation does.
void loadPlatformProviders() {
    static std::once_flag once;
    // Must run with the table unlocked, since the library registers its prefixes while loading.
    // The load is attempted once per process; if it fails, the name simply finds no parser and the
    // caller gets MK_E_SYNTAX.
    std::call_once(once, [] {
        const std::string library = platformLibraryDirectory() + "/libtrellis_complus.so";
        dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
    });
}

}  // namespace

void registerMonikerPrefix(std::u16string prefix, MonikerParser parser) {
    std::unique_lock lock(providersMutex());
    // Registering a known prefix again swaps the parser in place, so there is one entry per prefix
    // and its rank in the search stays the same.
    for (Provider& p : providers())
        if (equalsNoCase(p.prefix, prefix)) {
            p.parse = std::move(parser);
            return;
        }
    providers().push_back(Provider{std::move(prefix), std::move(parser)});
}

void unregisterMonikerPrefix(std::u16string_view prefix) {
    std::unique_lock lock(providersMutex());
    auto& all = providers();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (equalsNoCase(it->prefix, prefix)) {
            all.erase(it);
            return;
        }
}

}  // namespace trellis::com

using namespace trellis;

extern "C" HRESULT CreateBindCtx(DWORD reserved, IBindCtx** ppbc) {
    if (!ppbc) return E_POINTER;
    *ppbc = nullptr;
    if (reserved != 0) return E_INVALIDARG;
    *ppbc = makeObject<com::BindContext>();
    return S_OK;
}

extern "C" HRESULT MkParseDisplayName(IBindCtx* pbc, LPCOLESTR szUserName, ULONG* pchEaten, IMoniker** ppmk) {
    // The outputs are cleared before the arguments are judged, so they are defined even when the
    // call is refused.
    if (pchEaten) *pchEaten = 0;
    if (ppmk) *ppmk = nullptr;
    if (!pbc || !szUserName || !pchEaten || !ppmk) return E_INVALIDARG;
    const std::u16string_view name(szUserName);
    com::MonikerParser parse = com::findParser(name);
    if (!parse) {
        com::loadPlatformProviders();
        parse = com::findParser(name);
    }
    if (!parse) return MK_E_SYNTAX;
    // The provider runs without the table's lock: it may load libraries that register prefixes of their own.
    HRESULT hr = parse(pbc, name, pchEaten, ppmk);
    // Holds providers to the usual contract: a failure leaves no moniker behind, and a success
    // without one becomes E_UNEXPECTED. CoGetObject depends on this when it uses the moniker
    // unchecked.
    if (FAILED(hr) && *ppmk) {
        (*ppmk)->Release();
        *ppmk = nullptr;
    }
    if (SUCCEEDED(hr) && !*ppmk) hr = E_UNEXPECTED;
    return hr;
}

extern "C" HRESULT CoGetObject(LPCOLESTR pszName, BIND_OPTS* pBindOptions, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!pszName) return E_INVALIDARG;
    ComPtr<IBindCtx> context;
    TRELLIS_TRY(CreateBindCtx(0, context.put()));
    // Without options the context keeps its defaults, which open for reading and writing.
    if (pBindOptions) TRELLIS_TRY(context->SetBindOptions(pBindOptions));
    ULONG eaten = 0;
    ComPtr<IMoniker> moniker;
    TRELLIS_TRY(MkParseDisplayName(context.get(), pszName, &eaten, moniker.put()));
    return moniker->BindToObject(context.get(), nullptr, riid, ppv);
}
