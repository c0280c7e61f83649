// CComModule: initialisation, class objects, registration through the registrar, the type library
//, and the interface-map walk.
#include <climits>
#include <string>

#include "automation/typelib.h"
#include "base/text.h"
#include "templates/atlbase.h"
#include "templates/atlcom.h"

// Keeps a module's object map usable from start to end: InitModule stores the map and handles,
// GetClassObject fills each entry's class object on demand, and Term releases them and runs the
// queued termination functions. Registration takes two routes: RegisterServer calls the entries'
// registry functions, which can come back through UpdateRegistryFromResource to a registrar
// object, while RegisterClassObjects announces the running class objects to COM and keeps the
// cookies in the map. The map ends at an entry with a null pclsid. The free functions at the end
// answer QueryInterface from an interface map and set the thread's error information.
CComModule::CComModule() = default;
CComModule::~CComModule() = default;

// The handles and the lock count are set before the loop, so a pfnObjectMain callback can already
// use the module. A null plibid leaves m_libid as it was.
HRESULT CComModule::InitModule(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, const GUID* plibid) {
    m_pObjMap = p;
    m_hInst = m_hInstResource = m_hInstTypeLib = h;
    if (plibid) m_libid = *plibid;
    __atomic_store_n(&m_nLockCnt, 0, __ATOMIC_RELEASE);
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e)
        if (e->pfnObjectMain) e->pfnObjectMain(true);
    return S_OK;
}

// Undoes InitModule in two stages: first the map's class objects and callbacks, then the
// termination functions. A termination function therefore runs when the cached class objects have
// already been released.
void CComModule::Term() {
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
        // The exchange empties the slot before the release, so the cached reference is given up
        // once even if Term runs again.
        IUnknown* cf = __atomic_exchange_n(&e->pCF, nullptr, __ATOMIC_ACQ_REL);
        if (cf) cf->Release();
        if (e->pfnObjectMain) e->pfnObjectMain(false);
    }
    TermFunc* list;
    {
        // The list is detached under the lock but run outside it. A termination function may then
        // call AddTermFunc without deadlocking; what it adds stays queued for a later Term.
        std::lock_guard lock(m_termLock);
        list = m_pTermFuncs;
        m_pTermFuncs = nullptr;
    }
    while (list) {
        // The link is read first because the node is deleted before the loop moves on.
        TermFunc* next = list->next;
        list->pFunc(list->dw);
        delete list;
        list = next;
    }
}

// Lock and Unlock return the count after the change, so a first Lock gives 1 and the matching
// Unlock gives 0.
LONG CComModule::Lock() { return __atomic_add_fetch(&m_nLockCnt, 1, __ATOMIC_ACQ_REL); }
LONG CComModule::Unlock() { return __atomic_sub_fetch(&m_nLockCnt, 1, __ATOMIC_ACQ_REL); }

// New entries go to the front of the list, so functions run in reverse order of registration: add
// A, then B, and Term calls B, then A. The module owns the node until Term deletes it.
HRESULT CComModule::AddTermFunc(_ATL_TERMFUNC* pFunc, DWORD_PTR dw) {
    auto* f = new (std::nothrow) TermFunc{pFunc, dw, nullptr};
    if (!f) return E_OUTOFMEMORY;
    std::lock_guard lock(m_termLock);
    f->next = m_pTermFuncs;
    m_pTermFuncs = f;
    return S_OK;
}

// Creates the class object on first request and caches it in the entry. The cached reference
// belongs to the map until Term; the caller gets its own through QueryInterface.
HRESULT CComModule::GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    HRESULT hRes = S_OK;
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
        // Entries without a pfnGetClassObject cannot be created from outside and are passed over,
        // even when their CLSID matches.
        if (!e->pfnGetClassObject || !IsEqualCLSID(rclsid, *e->pclsid)) continue;
        IUnknown* cf = __atomic_load_n(&e->pCF, __ATOMIC_ACQUIRE);
        if (!cf) {
            m_csObjMap.Lock();
            // Checked again under the lock, since another thread may have filled the slot between
            // the first test and Lock. Without this, two class objects could be made and one
            // reference lost.
            cf = __atomic_load_n(&e->pCF, __ATOMIC_ACQUIRE);
            if (!cf) {
                hRes = e->pfnGetClassObject(reinterpret_cast<void*>(e->pfnCreateInstance), IID_IUnknown,
                                            reinterpret_cast<void**>(&cf));
                // The release store pairs with the acquire loads above, so a thread that sees the
                // pointer also sees a fully built object.
                if (SUCCEEDED(hRes) && cf) __atomic_store_n(&e->pCF, cf, __ATOMIC_RELEASE);
                else cf = nullptr;
            }
            m_csObjMap.Unlock();
        }
        if (cf) hRes = cf->QueryInterface(riid, ppv);
        break;
    }
    // S_OK with no pointer means that no entry matched. A creation or QueryInterface failure has
    // already set hRes and is returned unchanged.
    if (*ppv == nullptr && hRes == S_OK) hRes = CLASS_E_CLASSNOTAVAILABLE;
    return hRes;
}

std::string CComModule::ModuleFileName() const {
    char path[PATH_MAX + 1];
    DWORD n = GetModuleFileNameA(m_hInst, path, sizeof path);
    // A length that fills the buffer means the path was cut off. That counts as failure, and the
    // result is an empty string.
    if (n == 0 || n >= sizeof path) return std::string();
    return std::string(path, n);
}

// Stops at the first failure and leaves the entries already registered in place. A pCLSID that
// matches nothing is not an error.
HRESULT CComModule::RegisterServer(BOOL bRegTypeLib, const CLSID* pCLSID) {
    HRESULT hRes = S_OK;
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
        if (pCLSID == nullptr) {
            // An entry with a description is left out when the whole map is registered, but is
            // still registered when its CLSID is asked for by name.
            if (e->pfnGetObjectDescription && e->pfnGetObjectDescription() != nullptr) continue;
        } else if (!IsEqualGUID(*pCLSID, *e->pclsid)) {
            continue;
        }
        hRes = e->pfnUpdateRegistry(TRUE);
        if (FAILED(hRes)) return hRes;
    }
    if (bRegTypeLib) hRes = RegisterTypeLib();
    return hRes;
}

// Selects entries as RegisterServer does but ignores individual failures, so one broken entry does
// not keep the rest registered. The result is S_OK in either case.
HRESULT CComModule::UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID) {
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
        if (pCLSID == nullptr) {
            if (e->pfnGetObjectDescription && e->pfnGetObjectDescription() != nullptr) continue;
        } else if (!IsEqualGUID(*pCLSID, *e->pclsid)) {
            continue;
        }
        e->pfnUpdateRegistry(FALSE);
    }
    if (bUnRegTypeLib) UnRegisterTypeLib();
    return S_OK;
}

namespace {

// A non-null id selects the resource by name and nID is then ignored; otherwise nID is used. Each
// call creates its own registrar, so replacements do not carry over from one script to the next.
HRESULT runRegistryResource(CComModule& module, LPCOLESTR id, UINT nID, BOOL bRegister, _ATL_REGMAP_ENTRY* entries) {
    IRegistrar* registrar = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IRegistrar,
                                  reinterpret_cast<void**>(&registrar));
    if (FAILED(hr)) return hr;
    std::u16string path = trellis::toUtf16(module.ModuleFileName());
    registrar->AddReplacement(u"Module", path.c_str());
    // The map's entries follow "Module", so an entry with that key, in any case, overrides the
    // module path. Null data becomes an empty string because AddReplacement refuses null.
    for (_ATL_REGMAP_ENTRY* e = entries; e && e->szKey; ++e) registrar->AddReplacement(e->szKey, e->szData ? e->szData : u"");
    if (id)
        hr = bRegister ? registrar->ResourceRegisterSz(path.c_str(), id, u"REGISTRY")
                       : registrar->ResourceUnregisterSz(path.c_str(), id, u"REGISTRY");
    else
        hr = bRegister ? registrar->ResourceRegister(path.c_str(), nID, u"REGISTRY")
                       : registrar->ResourceUnregister(path.c_str(), nID, u"REGISTRY");
    registrar->Release();
    return hr;
}

}  // namespace

HRESULT CComModule::UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries) {
    return runRegistryResource(*this, nullptr, nResID, bRegister, pMapEntries);
}

HRESULT CComModule::UpdateRegistryFromResource(LPCSTR lpszRes, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries) {
    // Null has to be caught first, as IS_INTRESOURCE would take it for the integer resource 0.
    if (!lpszRes) return E_INVALIDARG;
    if (IS_INTRESOURCE(lpszRes))
        return UpdateRegistryFromResource(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpszRes)), bRegister, pMapEntries);
    std::u16string id = trellis::toUtf16(lpszRes);
    return runRegistryResource(*this, id.c_str(), 0, bRegister, pMapEntries);
}

// The type library of the module: its file's TYPELIB resource 1, else the file with its extension (from the
// last "." of the file name on; a name without one is extended) replaced by ".tlb".
HRESULT CComModule::LoadTypeLib(BSTR* pbstrPath, ITypeLib** ppTypeLib) {
    // On success the caller owns both results: the path to free with SysFreeString and the library
    // to release. On failure neither is handed over by this method.
    if (!pbstrPath || !ppTypeLib) return E_POINTER;
    *pbstrPath = nullptr;
    *ppTypeLib = nullptr;
    char buffer[PATH_MAX + 1];
    DWORD n = GetModuleFileNameA(m_hInstTypeLib, buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    std::string path(buffer, n);
    std::u16string wide = trellis::toUtf16(path);
    HRESULT hr = ::LoadTypeLib(wide.c_str(), ppTypeLib);
    if (FAILED(hr)) {
        size_t slash = path.find_last_of('/');
        size_t dot = path.find_last_of('.');
        // A dot before the last slash belongs to a directory, not to an extension. "/opt/x.d/foo"
        // becomes "/opt/x.d/foo.tlb", while "/opt/x.d/foo.so" becomes "/opt/x.d/foo.tlb" by
        // replacement.
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
        path = path.substr(0, dot) + ".tlb";
        wide = trellis::toUtf16(path);
        hr = ::LoadTypeLib(wide.c_str(), ppTypeLib);
    }
    if (SUCCEEDED(hr)) {
        *pbstrPath = SysAllocString(wide.c_str());
        // The caller needs both results, so a library without its path is released again.
        if (!*pbstrPath) {
            (*ppTypeLib)->Release();
            *ppTypeLib = nullptr;
            hr = E_OUTOFMEMORY;
        }
    }
    return hr;
}

HRESULT CComModule::RegisterTypeLib() {
    BSTR path = nullptr;
    ITypeLib* typeLib = nullptr;
    HRESULT hr = LoadTypeLib(&path, &typeLib);
    if (SUCCEEDED(hr)) {
        // The help directory is the directory part of the path.
        std::u16string dir(path, SysStringLen(path));
        size_t slash = dir.find_last_of(u'/');
        // For "/opt/app/foo.tlb" this gives "/opt/app"; a path without a slash gives an empty
        // directory.
        dir = slash == std::u16string::npos ? std::u16string() : dir.substr(0, slash);
        hr = ::RegisterTypeLib(typeLib, path, dir.data());
        typeLib->Release();
    }
    SysFreeString(path);
    return hr;
}

HRESULT CComModule::UnRegisterTypeLib() {
    BSTR path = nullptr;
    ITypeLib* typeLib = nullptr;
    HRESULT hr = LoadTypeLib(&path, &typeLib);
    // Only the library is needed here. Freeing the path before the test covers success and failure
    // alike, since SysFreeString accepts null.
    SysFreeString(path);
    if (FAILED(hr)) return hr;
    TLIBATTR* attr = nullptr;
    hr = typeLib->GetLibAttr(&attr);
    if (SUCCEEDED(hr) && attr) {
        // As the system's library does: the unregistration function of the automation library, by name.
        using Unregister = HRESULT (*)(REFGUID, WORD, WORD, LCID, SYSKIND);
        HMODULE oleaut = LoadLibraryA("oleaut32.dll");
        if (oleaut) {
            auto fn = reinterpret_cast<Unregister>(GetProcAddress(oleaut, "UnRegisterTypeLib"));
            // The identity comes from the library just loaded, not from m_libid, so the version,
            // locale and system kind match what RegisterTypeLib read from the same file.
            if (fn) hr = fn(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
            else hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
            FreeLibrary(oleaut);
        } else {
            hr = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        }
        // The attributes belong to the library and must go back to it before its last reference is
        // released.
        typeLib->ReleaseTLibAttr(attr);
    }
    typeLib->Release();
    return hr;
}

// Entries that already hold a cookie are skipped, so a repeated call registers only what is
// missing.
HRESULT CComModule::RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags) {
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
        if (!e->pfnGetClassObject || e->dwRegister != 0) continue;
        IUnknown* cf = nullptr;
        HRESULT hr = GetClassObject(*e->pclsid, IID_IUnknown, reinterpret_cast<void**>(&cf));
        if (SUCCEEDED(hr)) {
            hr = CoRegisterClassObject(*e->pclsid, cf, dwClsContext, dwFlags, &e->dwRegister);
            // COM holds its own reference from here on, and the map keeps the cached one.
            cf->Release();
        }
        if (FAILED(hr)) {
            RevokeClassObjects();  // all or none
            return hr;
        }
    }
    return S_OK;
}

// Goes on after a failure and returns the last one seen. The cookie is cleared either way, so the
// entry can be registered again.
HRESULT CComModule::RevokeClassObjects() {
    HRESULT result = S_OK;
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e) {
        if (e->dwRegister == 0) continue;
        HRESULT hr = CoRevokeClassObject(e->dwRegister);
        if (FAILED(hr)) result = hr;
        e->dwRegister = 0;
    }
    return result;
}

// ---- The interface-map walk.
HRESULT WINAPI AtlInternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid, void** ppvObject) {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (!pThis || !pEntries) return E_NOINTERFACE;
    char* base = static_cast<char*>(pThis);
    if (InlineIsEqualUnknown(iid)) {  // the first entry is always a table
        // QueryInterface for IUnknown must give the same pointer each time, as COM compares
        // objects by it. Using the first entry's offset ensures that.
        IUnknown* unk = reinterpret_cast<IUnknown*>(base + pEntries->dw);
        unk->AddRef();
        *ppvObject = unk;
        return S_OK;
    }
    for (; pEntries->pFunc != nullptr; ++pEntries) {
        // A null piid marks an entry that is tried for every interface, for example to forward the
        // request to another object.
        bool blind = pEntries->piid == nullptr;
        if (!blind && !InlineIsEqualGUID(*pEntries->piid, iid)) continue;
        // This value is a marker rather than a function to call: dw is then the offset of the
        // interface within the object.
        if (pEntries->pFunc == _ATL_SIMPLEMAPENTRY) {
            IUnknown* unk = reinterpret_cast<IUnknown*>(base + pEntries->dw);
            unk->AddRef();
            *ppvObject = unk;
            return S_OK;
        }
        HRESULT hRes = pEntries->pFunc(pThis, iid, ppvObject, pEntries->dw);
        // A failure from an entry that names the interface is final, while a failure from a blind
        // entry lets the search go on. A success code other than S_OK also continues the walk.
        if (hRes == S_OK || (!blind && FAILED(hRes))) return hRes;
    }
    return E_NOINTERFACE;
}

// ---- Error information.
HRESULT AtlReportError(REFCLSID clsid, LPCOLESTR lpszDesc, REFIID iid, HRESULT hRes) {
    ICreateErrorInfo* create = nullptr;
    // Error information is a best-effort extra: if any step here fails, the caller still gets the
    // same HRESULT.
    if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
        create->SetGUID(iid);
        LPOLESTR progId = nullptr;
        if (SUCCEEDED(ProgIDFromCLSID(clsid, &progId)) && progId) {
            create->SetSource(progId);
            CoTaskMemFree(progId);
        }
        std::u16string desc = lpszDesc ? std::u16string(lpszDesc) : std::u16string();
        create->SetDescription(desc.data());
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    // A zero hRes would read as success, so it is turned into DISP_E_EXCEPTION.
    return hRes == 0 ? DISP_E_EXCEPTION : hRes;
}

HRESULT AtlReportError(REFCLSID clsid, LPCSTR lpszDesc, REFIID iid, HRESULT hRes) {
    std::u16string desc = trellis::toUtf16(lpszDesc ? lpszDesc : "");
    return AtlReportError(clsid, desc.c_str(), iid, hRes);
}
