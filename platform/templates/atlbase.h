// The server class library, part 1 (the system's names, after ATL 3.0's atlbase.h): threading models and
// critical sections, CComPtr / CComQIPtr / CComBSTR, the object map and the module object CComModule.
//
// A server library states only its data:
//
//   CComModule _Module;
//   BEGIN_OBJECT_MAP(ObjectMap)
//   OBJECT_ENTRY(CLSID_Calc, CCalc)
//   END_OBJECT_MAP()
//   extern "C" BOOL WINAPI DllMain(HINSTANCE h, DWORD reason, LPVOID) {
//       if (reason == DLL_PROCESS_ATTACH) { _Module.Init(ObjectMap, h, &LIBID_TALLYONLib); DisableThreadLibraryCalls(h); }
//       else if (reason == DLL_PROCESS_DETACH) _Module.Term();
//       return TRUE;
//   }
//   STDAPI DllCanUnloadNow() { return (_Module.GetLockCount() == 0) ? S_OK : S_FALSE; }
//   STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return _Module.GetClassObject(rclsid, riid, ppv); }
//   STDAPI DllRegisterServer() { return _Module.RegisterServer(TRUE); }
//   STDAPI DllUnregisterServer() { return _Module.UnregisterServer(TRUE); }
//
// The library's class templates (atlcom.h) reach the module through _pAtlModule, a pointer private to each
// library or program (hidden visibility), set by CComModule::Init: every server module in a process has its
// own lock count and object map although all share libtrellis_templates.so.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "base/oleauto.h"
#include "base/text.h"
#include "base/unknown.h"
#include "com/com.h"
#include "kernel/module.h"
#include "templates/atliface.h"

#ifndef WINAPI
#define WINAPI
#endif
#ifndef ATLASSERT
#define ATLASSERT(expr) ((void)0)
#endif
#define ATL_NO_VTABLE
#define _ATL_PACKING 8

using TCHAR = char;
using LPTSTR = char*;
using LPCTSTR = const char*;
#ifndef _T
#define _T(x) x
#endif

inline bool InlineIsEqualGUID(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool InlineIsEqualUnknown(REFGUID a) { return IsEqualGUID(a, IID_IUnknown); }

// ---- Critical sections (recursive, as the system's are) and threading models.
class CComCriticalSection {
public:
    void Lock() { m_sec.lock(); }
    void Unlock() { m_sec.unlock(); }
    HRESULT Init() { return S_OK; }
    void Term() {}
    std::recursive_mutex m_sec;
};
class CComAutoCriticalSection : public CComCriticalSection {};
class CComFakeCriticalSection {
public:
    void Lock() {}
    void Unlock() {}
    HRESULT Init() { return S_OK; }
    void Term() {}
};

class CComMultiThreadModelNoCS {
public:
    static ULONG WINAPI Increment(LONG* p) { return static_cast<ULONG>(__atomic_add_fetch(p, 1, __ATOMIC_ACQ_REL)); }
    static ULONG WINAPI Decrement(LONG* p) { return static_cast<ULONG>(__atomic_sub_fetch(p, 1, __ATOMIC_ACQ_REL)); }
    typedef CComFakeCriticalSection AutoCriticalSection;
    typedef CComFakeCriticalSection CriticalSection;
    typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};
class CComMultiThreadModel {
public:
    static ULONG WINAPI Increment(LONG* p) { return static_cast<ULONG>(__atomic_add_fetch(p, 1, __ATOMIC_ACQ_REL)); }
    static ULONG WINAPI Decrement(LONG* p) { return static_cast<ULONG>(__atomic_sub_fetch(p, 1, __ATOMIC_ACQ_REL)); }
    typedef CComAutoCriticalSection AutoCriticalSection;
    typedef CComCriticalSection CriticalSection;
    typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};
class CComSingleThreadModel {
public:
    static ULONG WINAPI Increment(LONG* p) { return static_cast<ULONG>(++(*p)); }
    static ULONG WINAPI Decrement(LONG* p) { return static_cast<ULONG>(--(*p)); }
    typedef CComFakeCriticalSection AutoCriticalSection;
    typedef CComFakeCriticalSection CriticalSection;
    typedef CComSingleThreadModel ThreadModelNoCS;
};
typedef CComMultiThreadModel CComObjectThreadModel;
typedef CComMultiThreadModel CComGlobalsThreadModel;

// ---- Smart pointers and BSTR.
template <class T>
class CComPtr {
public:
    typedef T _PtrClass;
    CComPtr() : p(nullptr) {}
    CComPtr(T* lp) : p(lp) {
        if (p) p->AddRef();
    }
    CComPtr(const CComPtr<T>& lp) : CComPtr(lp.p) {}
    ~CComPtr() {
        if (p) p->Release();
    }
    void Release() {
        T* temp = p;
        if (temp) {
            p = nullptr;
            temp->Release();
        }
    }
    operator T*() const { return p; }
    T& operator*() const { return *p; }
    // For an out-parameter: gives up what it holds first.
    T** operator&() {
        Release();
        return &p;
    }
    T* operator->() const { return p; }
    T* operator=(T* lp) {
        if (lp) lp->AddRef();
        if (p) p->Release();
        p = lp;
        return p;
    }
    T* operator=(const CComPtr<T>& lp) { return *this = lp.p; }
    bool operator!() const { return p == nullptr; }
    bool operator<(T* pT) const { return p < pT; }
    bool operator==(T* pT) const { return p == pT; }
    bool operator==(std::nullptr_t) const { return p == nullptr; }
    // Same COM identity?
    bool IsEqualObject(IUnknown* other) {
        if (!p && !other) return true;
        if (!p || !other) return false;
        CComPtr<IUnknown> a, b;
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
        other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
        return a.p == b.p;
    }
    void Attach(T* p2) {
        if (p) p->Release();
        p = p2;
    }
    T* Detach() {
        T* pt = p;
        p = nullptr;
        return pt;
    }
    HRESULT CopyTo(T** ppT) {
        if (!ppT) return E_POINTER;
        *ppT = p;
        if (p) p->AddRef();
        return S_OK;
    }
    HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) {
        Release();
        return ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, trellis::iidOf<T>(), reinterpret_cast<void**>(&p));
    }
    HRESULT CoCreateInstance(LPCOLESTR szProgID, LPUNKNOWN pUnkOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) {
        CLSID clsid;
        HRESULT hr = CLSIDFromProgID(szProgID, &clsid);
        if (FAILED(hr)) return hr;
        return CoCreateInstance(clsid, pUnkOuter, dwClsContext);
    }
    template <class Q>
    HRESULT QueryInterface(Q** pp) const {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        if (!p) return E_POINTER;
        return p->QueryInterface(trellis::iidOf<Q>(), reinterpret_cast<void**>(pp));
    }
    T* p;
};

template <class T, const IID* piid = &trellis::InterfaceTraits<T>::iid()>
class CComQIPtr : public CComPtr<T> {
public:
    CComQIPtr() = default;
    CComQIPtr(T* lp) : CComPtr<T>(lp) {}
    CComQIPtr(IUnknown* lp) {
        if (lp) lp->QueryInterface(*piid, reinterpret_cast<void**>(&this->p));
    }
    T* operator=(T* lp) { return CComPtr<T>::operator=(lp); }
};

class CComBSTR {
public:
    BSTR m_str = nullptr;
    CComBSTR() = default;
    CComBSTR(LPCOLESTR src) : m_str(src ? SysAllocString(src) : nullptr) {}
    CComBSTR(int nSize, LPCOLESTR sz) : m_str(SysAllocStringLen(sz, static_cast<UINT>(nSize))) {}
    CComBSTR(const CComBSTR& src) : m_str(src.Copy()) {}
    CComBSTR(CComBSTR&& src) noexcept : m_str(src.m_str) { src.m_str = nullptr; }
    CComBSTR& operator=(const CComBSTR& src) {
        if (this != &src) {
            SysFreeString(m_str);
            m_str = src.Copy();
        }
        return *this;
    }
    CComBSTR& operator=(LPCOLESTR src) {
        SysFreeString(m_str);
        m_str = src ? SysAllocString(src) : nullptr;
        return *this;
    }
    ~CComBSTR() { SysFreeString(m_str); }
    unsigned int Length() const { return SysStringLen(m_str); }
    operator BSTR() const { return m_str; }
    BSTR* operator&() { return &m_str; }
    BSTR Copy() const { return m_str ? SysAllocStringLen(m_str, SysStringLen(m_str)) : nullptr; }
    HRESULT CopyTo(BSTR* pbstr) const {
        if (!pbstr) return E_POINTER;
        *pbstr = Copy();
        return (m_str && !*pbstr) ? E_OUTOFMEMORY : S_OK;
    }
    void Attach(BSTR src) {
        SysFreeString(m_str);
        m_str = src;
    }
    BSTR Detach() {
        BSTR s = m_str;
        m_str = nullptr;
        return s;
    }
    void Empty() {
        SysFreeString(m_str);
        m_str = nullptr;
    }
    bool operator!() const { return m_str == nullptr; }
    HRESULT Append(LPCOLESTR text, int len) {
        UINT old = Length();
        BSTR joined = SysAllocStringLen(nullptr, old + static_cast<UINT>(len));
        if (!joined) return E_OUTOFMEMORY;
        for (UINT i = 0; i < old; ++i) joined[i] = m_str[i];
        for (int i = 0; i < len; ++i) joined[old + static_cast<UINT>(i)] = text[i];
        Attach(joined);
        return S_OK;
    }
    HRESULT Append(LPCOLESTR text) { return Append(text, static_cast<int>(trellis::length16(text))); }
};

// ---- The object map.
typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);
typedef HRESULT(WINAPI _ATL_CREATORARGFUNC)(void* pv, REFIID riid, LPVOID* ppv, DWORD_PTR dw);
typedef LPCTSTR(WINAPI _ATL_DESCRIPTIONFUNC)();
typedef GUID CATID;
struct _ATL_CATMAP_ENTRY {
    int iType;
    const CATID* pcatid;
};
#define _ATL_CATMAP_ENTRY_END 0
#define _ATL_CATMAP_ENTRY_IMPLEMENTED 1
#define _ATL_CATMAP_ENTRY_REQUIRED 2
typedef const struct _ATL_CATMAP_ENTRY*(_ATL_CATMAPFUNC)();

// One class the module can create; the fields in the system's order.
struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;                            // 1. the class identifier
    HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);  // 2. runs the class's registry script
    _ATL_CREATORFUNC* pfnGetClassObject;            // 3. makes the class object
    _ATL_CREATORFUNC* pfnCreateInstance;            // 4. makes the objects (given to the class object)
    IUnknown* pCF;                                  // 5. the cached class object
    DWORD dwRegister;                               // 6. cookie of CoRegisterClassObject (programs)
    _ATL_DESCRIPTIONFUNC* pfnGetObjectDescription;  // 7. null description: part of whole-module registration
    _ATL_CATMAPFUNC* pfnGetCategoryMap;             // 8. component categories
    void(WINAPI* pfnObjectMain)(bool bStarting);    // 9. start/stop hook
};

#define BEGIN_OBJECT_MAP(x) static _ATL_OBJMAP_ENTRY x[] = {
#define END_OBJECT_MAP() {nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr}};
#define OBJECT_ENTRY(clsid, class)                                                                             \
    {&clsid, class ::UpdateRegistry, class ::_ClassFactoryCreatorClass::CreateInstance,                      \
     class ::_CreatorClass::CreateInstance, nullptr, 0, class ::GetObjectDescription, class ::GetCategoryMap, \
     class ::ObjectMain},
#define OBJECT_ENTRY_NON_CREATEABLE(class)                                                                  \
    {&CLSID_NULL, class ::UpdateRegistry, nullptr, nullptr, nullptr, 0, nullptr, class ::GetCategoryMap, \
     class ::ObjectMain},

// A replacement for UpdateRegistryFromResource besides "Module".
struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

typedef void(WINAPI _ATL_TERMFUNC)(DWORD_PTR dw);

struct ITypeLib;

// ---- The module object.
class TRELLIS_EXPORT CComModule {
public:
    CComModule();
    virtual ~CComModule();
    CComModule(const CComModule&) = delete;
    CComModule& operator=(const CComModule&) = delete;

    // Stores the map, the instance (also used for resources and the type library) and the LIBID, sets
    // the lock count to 0 and calls every entry's start hook. Makes this the module of the calling
    // library's templates.
    HRESULT Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, const GUID* plibid = nullptr);
    // Releases the cached class objects (stop hook per entry, in map order), then the term functions
    // (the cached type information).
    void Term();

    virtual LONG Lock();
    virtual LONG Unlock();
    LONG GetLockCount() const { return __atomic_load_n(&m_nLockCnt, __ATOMIC_ACQUIRE); }

    HINSTANCE GetModuleInstance() const { return m_hInst; }
    HINSTANCE GetResourceInstance() const { return m_hInstResource; }
    HINSTANCE GetTypeLibInstance() const { return m_hInstTypeLib; }

    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

    // Runs the registry scripts of every class without a description (or of pCLSID alone), then
    // registers the type library when asked.
    HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr);
    // Unregisters the classes' scripts and the type library; always S_OK.
    HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID = nullptr);
    HRESULT UnregisterServer(const CLSID* pCLSID = nullptr) { return UnregisterServer(FALSE, pCLSID); }

    // Runs REGISTRY resource nResID of this module through the registrar, with "Module" = the module's path.
    HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries = nullptr);
    HRESULT UpdateRegistryFromResource(LPCSTR lpszRes, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries = nullptr);
    HRESULT UpdateRegistryFromResourceD(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries = nullptr) {
        return UpdateRegistryFromResource(nResID, bRegister, pMapEntries);
    }

    // The type library: resource TYPELIB 1 of the module's file, else the sibling ".tlb".
    HRESULT RegisterTypeLib();
    HRESULT UnRegisterTypeLib();
    HRESULT LoadTypeLib(BSTR* pbstrPath, ITypeLib** ppTypeLib);

    // Server programs: the class objects of the map, registered with COM for other processes.
    HRESULT RegisterClassObjects(DWORD dwClsContext, DWORD dwFlags);
    HRESULT RevokeClassObjects();

    // Called at Term, last added first.
    HRESULT AddTermFunc(_ATL_TERMFUNC* pFunc, DWORD_PTR dw);

    // The module's full path as the loader reports it.
    std::string ModuleFileName() const;

    HINSTANCE m_hInst = nullptr;
    HINSTANCE m_hInstResource = nullptr;
    HINSTANCE m_hInstTypeLib = nullptr;
    _ATL_OBJMAP_ENTRY* m_pObjMap = nullptr;
    LONG m_nLockCnt = 0;
    GUID m_libid = GUID_NULL;
    CComCriticalSection m_csTypeInfoHolder;
    CComCriticalSection m_csObjMap;
    CComCriticalSection m_csStaticDataInit;

private:
    HRESULT InitModule(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, const GUID* plibid);
    struct TermFunc {
        _ATL_TERMFUNC* pFunc;
        DWORD_PTR dw;
        TermFunc* next;
    };
    TermFunc* m_pTermFuncs = nullptr;
    std::mutex m_termLock;
};

// The module of this library or program (one per module: hidden visibility).
__attribute__((visibility("hidden"))) inline CComModule* _pAtlModule = nullptr;

inline HRESULT CComModule::Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, const GUID* plibid) {
    _pAtlModule = this;
    return InitModule(p, h, plibid);
}

// Error information for a class (ATL's AtlReportError): source = the class's ProgID, description, the
// interface's IID; returns hRes (DISP_E_EXCEPTION when 0).
TRELLIS_EXPORT HRESULT AtlReportError(REFCLSID clsid, LPCOLESTR lpszDesc, REFIID iid = GUID_NULL, HRESULT hRes = 0);
TRELLIS_EXPORT HRESULT AtlReportError(REFCLSID clsid, LPCSTR lpszDesc, REFIID iid = GUID_NULL, HRESULT hRes = 0);
