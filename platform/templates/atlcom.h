// The server class library, part 2 (the system's names, after ATL 3.0's atlcom.h): object roots, the
// object classes (CComObject, CComAggObject, CComContainedObject, CComObjectCached, CComObjectNoLock,
// CComPolyObject), creators, interface maps, the class factory, CComCoClass, IDispatchImpl over the
// registered type library, ISupportErrorInfoImpl. Include atlbase.h first (this header does).
//
// A class states its data:
//
//   class ATL_NO_VTABLE CCalc : public IDispatchImpl<ICalc, &IID_ICalc, &LIBID_TALLYONLib>,
//                               public IDispatchImpl<IFinancial, &IID_IFinancial, &LIBID_TALLYONLib>,
//                               public ISupportErrorInfo,
//                               public CComObjectRootEx<CComMultiThreadModel>,
//                               public CComCoClass<CCalc, &CLSID_Calc> {
//   public:
//       DECLARE_REGISTRY_RESOURCEID(IDR_CALC)
//       BEGIN_COM_MAP(CCalc)
//           COM_INTERFACE_ENTRY2(IDispatch, ICalc)
//           COM_INTERFACE_ENTRY(ICalc)
//           ...
//       END_COM_MAP()
//   };
#pragma once

#include <cstddef>

#include "automation/typelib.h"
#include "templates/atlbase.h"

// Interface-map entries hold member offsets of classes that are not standard-layout, as the system's
// library computes them (offsetof of a member of the class, static_cast of a fake address for a base).
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// ---- Interface maps.
struct _ATL_INTMAP_ENTRY {
    const IID* piid;          // null: a blind entry (every IID reaches its function)
    DWORD_PTR dw;             // the table's offset in the object, or the function's argument
    _ATL_CREATORARGFUNC* pFunc;  // _ATL_SIMPLEMAPENTRY for a table offset, else the function
};
#define _ATL_SIMPLEMAPENTRY (reinterpret_cast<_ATL_CREATORARGFUNC*>(1))

struct _ATL_CACHEDATA {
    DWORD_PTR dwOffsetVar;
    _ATL_CREATORFUNC* pFunc;
};
template <class Creator, DWORD_PTR dwVar>
struct _CComCacheData {
    static inline _ATL_CACHEDATA data = {dwVar, Creator::CreateInstance};
};
struct _ATL_CHAINDATA {
    DWORD_PTR dwOffset;
    const _ATL_INTMAP_ENTRY* (*pFunc)();
};
template <class base, class derived>
struct _CComChainData {
    static inline _ATL_CHAINDATA data = {
        static_cast<DWORD_PTR>(reinterpret_cast<char*>(static_cast<base*>(reinterpret_cast<derived*>(_ATL_PACKING))) -
                               reinterpret_cast<char*>(_ATL_PACKING)),
        base::_GetEntries};
};

// The offset of base class `base` in `derived`, as the system's library computes it.
#define offsetofclass(base, derived)                                                                   \
    (static_cast<DWORD_PTR>(reinterpret_cast<char*>(static_cast<base*>(reinterpret_cast<derived*>(_ATL_PACKING))) - \
                            reinterpret_cast<char*>(_ATL_PACKING)))

// The walk of an interface map (QueryInterface of an object).
TRELLIS_EXPORT HRESULT WINAPI AtlInternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                                        void** ppvObject);

// ---- Object roots.
class CComObjectRootBase {
public:
    CComObjectRootBase() { m_dwRef = 0; }
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    // No count protection during FinalConstruct unless the class asks (DECLARE_PROTECT_FINAL_CONSTRUCT).
    void InternalFinalConstructAddRef() {}
    void InternalFinalConstructRelease() {}

    static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                                 void** ppvObject) {
        return AtlInternalQueryInterface(pThis, pEntries, iid, ppvObject);
    }
    ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) { return m_pOuterUnknown->QueryInterface(iid, ppvObject); }
    void SetVoid(void*) {}

    static void WINAPI ObjectMain(bool /*bStarting*/) {}
    static const struct _ATL_CATMAP_ENTRY* GetCategoryMap() { return nullptr; }

    // Entry functions of interface maps.
    static HRESULT WINAPI _Delegate(void* pv, REFIID iid, void** ppvObject, DWORD_PTR dw) {
        HRESULT hRes = E_NOINTERFACE;
        IUnknown* p = *reinterpret_cast<IUnknown**>(static_cast<char*>(pv) + dw);
        if (p) hRes = p->QueryInterface(iid, ppvObject);
        return hRes;
    }
    static HRESULT WINAPI _Chain(void* pv, REFIID iid, void** ppvObject, DWORD_PTR dw) {
        auto* pcd = reinterpret_cast<_ATL_CHAINDATA*>(dw);
        void* p = static_cast<char*>(pv) + pcd->dwOffset;
        return InternalQueryInterface(p, pcd->pFunc(), iid, ppvObject);
    }
    static HRESULT WINAPI _NoInterface(void*, REFIID, void**, DWORD_PTR) { return E_NOINTERFACE; }

    union {
        LONG m_dwRef;
        IUnknown* m_pOuterUnknown;
    };
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    typedef ThreadModel _ThreadModel;
    typedef typename ThreadModel::AutoCriticalSection _CritSec;
    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
    void Lock() { m_critsec.Lock(); }
    void Unlock() { m_critsec.Unlock(); }

private:
    _CritSec m_critsec;
};
typedef CComObjectRootEx<CComObjectThreadModel> CComObjectRoot;

// Holds the object's lock for a scope: CComObjectLock<CCalc> lock(this);
template <class T>
class CComObjectLock {
public:
    explicit CComObjectLock(T* p) : m_p(p) {
        if (m_p) m_p->Lock();
    }
    ~CComObjectLock() {
        if (m_p) m_p->Unlock();
    }

private:
    T* m_p;
};

#define DECLARE_PROTECT_FINAL_CONSTRUCT()                         \
    void InternalFinalConstructAddRef() { this->InternalAddRef(); } \
    void InternalFinalConstructRelease() { this->InternalRelease(); }

// The controlling IUnknown: the object's own, or the outer object's when it is aggregated.
#define DECLARE_GET_CONTROLLING_UNKNOWN() \
public:                                   \
    virtual IUnknown* GetControllingUnknown() { return GetUnknown(); }

#define BEGIN_COM_MAP(x)                                                                                  \
public:                                                                                                   \
    typedef x _ComMapClass;                                                                               \
    static HRESULT WINAPI _Cache(void* pv, REFIID iid, void** ppvObject, DWORD_PTR dw) {                 \
        HRESULT hRes = E_FAIL;                                                                            \
        _ATL_CACHEDATA* pcd = reinterpret_cast<_ATL_CACHEDATA*>(dw);                                      \
        IUnknown** pp = reinterpret_cast<IUnknown**>(static_cast<char*>(pv) + pcd->dwOffsetVar);          \
        if (*pp == nullptr) {                                                                             \
            _ComMapClass* p = static_cast<_ComMapClass*>(pv);                                             \
            p->Lock();                                                                                    \
            if (*pp == nullptr) hRes = pcd->pFunc(pv, IID_IUnknown, reinterpret_cast<void**>(pp));        \
            p->Unlock();                                                                                  \
        }                                                                                                 \
        if (*pp != nullptr) hRes = (*pp)->QueryInterface(iid, ppvObject);                                 \
        return hRes;                                                                                      \
    }                                                                                                     \
    IUnknown* _GetRawUnknown() { return reinterpret_cast<IUnknown*>(reinterpret_cast<char*>(this) + _GetEntries()->dw); } \
    IUnknown* GetUnknown() { return _GetRawUnknown(); }                                                   \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) {                                       \
        return this->InternalQueryInterface(this, _GetEntries(), iid, ppvObject);                         \
    }                                                                                                     \
    static const _ATL_INTMAP_ENTRY* WINAPI _GetEntries() {                                                \
        static const _ATL_INTMAP_ENTRY _entries[] = {
#define END_COM_MAP()                                            \
    { nullptr, 0, nullptr }                                      \
    }                                                            \
    ;                                                            \
    return _entries;                                             \
    }                                                            \
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;                \
    virtual ULONG STDMETHODCALLTYPE Release() = 0;               \
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) = 0;

#define _ATL_IIDOF(x) (trellis::iidOf<x>())
#define COM_INTERFACE_ENTRY(x) {&_ATL_IIDOF(x), offsetofclass(x, _ComMapClass), _ATL_SIMPLEMAPENTRY},
#define COM_INTERFACE_ENTRY_IID(iid, x) {&iid, offsetofclass(x, _ComMapClass), _ATL_SIMPLEMAPENTRY},
// Interface x reached through base x2 (x is a base of x2): the table of x2.
#define COM_INTERFACE_ENTRY2(x, x2)                                                                            \
    {&_ATL_IIDOF(x),                                                                                           \
     static_cast<DWORD_PTR>(reinterpret_cast<char*>(static_cast<x*>(static_cast<x2*>(                          \
                                reinterpret_cast<_ComMapClass*>(_ATL_PACKING)))) - reinterpret_cast<char*>(_ATL_PACKING)), \
     _ATL_SIMPLEMAPENTRY},
#define COM_INTERFACE_ENTRY2_IID(iid, x, x2)                                                                   \
    {&iid,                                                                                                     \
     static_cast<DWORD_PTR>(reinterpret_cast<char*>(static_cast<x*>(static_cast<x2*>(                          \
                                reinterpret_cast<_ComMapClass*>(_ATL_PACKING)))) - reinterpret_cast<char*>(_ATL_PACKING)), \
     _ATL_SIMPLEMAPENTRY},
// An inner object held in member punk (an IUnknown*), asked for iid.
#define COM_INTERFACE_ENTRY_AGGREGATE(iid, punk) \
    {&iid, static_cast<DWORD_PTR>(offsetof(_ComMapClass, punk)), _Delegate},
#define COM_INTERFACE_ENTRY_AGGREGATE_BLIND(punk) \
    {nullptr, static_cast<DWORD_PTR>(offsetof(_ComMapClass, punk)), _Delegate},
// An inner object of class clsid, created on demand (with the object's lock held) into member punk.
#define COM_INTERFACE_ENTRY_AUTOAGGREGATE(iid, punk, clsid)                                                  \
    {&iid,                                                                                                   \
     reinterpret_cast<DWORD_PTR>(                                                                            \
         &_CComCacheData<CComAggregateCreator<_ComMapClass, &clsid>, static_cast<DWORD_PTR>(offsetof(_ComMapClass, punk))>::data), \
     _Cache},
#define COM_INTERFACE_ENTRY_AUTOAGGREGATE_BLIND(punk, clsid)                                                 \
    {nullptr,                                                                                                \
     reinterpret_cast<DWORD_PTR>(                                                                            \
         &_CComCacheData<CComAggregateCreator<_ComMapClass, &clsid>, static_cast<DWORD_PTR>(offsetof(_ComMapClass, punk))>::data), \
     _Cache},
#define COM_INTERFACE_ENTRY_CHAIN(classname) \
    {nullptr, reinterpret_cast<DWORD_PTR>(&_CComChainData<classname, _ComMapClass>::data), _Chain},
#define COM_INTERFACE_ENTRY_FUNC(iid, dw, func) {&iid, dw, func},
#define COM_INTERFACE_ENTRY_FUNC_BLIND(dw, func) {nullptr, dw, func},
#define COM_INTERFACE_ENTRY_NOINTERFACE(x) {&_ATL_IIDOF(x), 0, _NoInterface},

// ---- Object classes.

// A plain object: its own count; one module lock while it lives.
template <class Base>
class CComObject final : public Base {
public:
    typedef Base _BaseClass;
    CComObject(void* = nullptr) {
        if (_pAtlModule) _pAtlModule->Lock();
    }
    ~CComObject() {
        this->m_dwRef = 1;
        this->FinalRelease();
        if (_pAtlModule) _pAtlModule->Unlock();
    }
    STDMETHOD_(ULONG, AddRef)() { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() {
        ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) { return this->_InternalQueryInterface(iid, ppvObject); }
    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(trellis::iidOf<Q>(), reinterpret_cast<void**>(pp));
    }
    // A new object with count 0 (FinalConstruct run); *pp null on failure.
    static HRESULT WINAPI CreateInstance(CComObject<Base>** pp);
};

template <class Base>
HRESULT WINAPI CComObject<Base>::CreateInstance(CComObject<Base>** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    auto* p = new (std::nothrow) CComObject<Base>();
    if (!p) return E_OUTOFMEMORY;
    p->SetVoid(nullptr);
    p->InternalFinalConstructAddRef();
    HRESULT hRes = p->FinalConstruct();
    p->InternalFinalConstructRelease();
    if (hRes != S_OK) {
        delete p;
        return hRes;
    }
    *pp = p;
    return hRes;
}

// The class object: counted under its own lock; holds one module lock while anyone but the module holds it
// (count 2 or more).
template <class Base>
class CComObjectCached final : public Base {
public:
    typedef Base _BaseClass;
    CComObjectCached(void* = nullptr) {}
    ~CComObjectCached() {
        this->m_dwRef = 1;
        this->FinalRelease();
    }
    STDMETHOD_(ULONG, AddRef)() {
        m_csCached.Lock();
        ULONG l = this->InternalAddRef();
        if (l == 2 && _pAtlModule) _pAtlModule->Lock();
        m_csCached.Unlock();
        return l;
    }
    STDMETHOD_(ULONG, Release)() {
        m_csCached.Lock();
        ULONG l = this->InternalRelease();
        m_csCached.Unlock();
        if (l == 0) delete this;
        else if (l == 1 && _pAtlModule) _pAtlModule->Unlock();
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) { return this->_InternalQueryInterface(iid, ppvObject); }
    CComGlobalsThreadModel::AutoCriticalSection m_csCached;
};

// An object that holds no module lock (class objects of server programs).
template <class Base>
class CComObjectNoLock final : public Base {
public:
    typedef Base _BaseClass;
    CComObjectNoLock(void* = nullptr) {}
    ~CComObjectNoLock() {
        this->m_dwRef = 1;
        this->FinalRelease();
    }
    STDMETHOD_(ULONG, AddRef)() { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() {
        ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) { return this->_InternalQueryInterface(iid, ppvObject); }
};

// The object's interfaces inside an aggregate: counting and QueryInterface go to the outer object; when the
// outer object refuses an interface, the object's own map answers.
template <class Base>
class CComContainedObject : public Base {
public:
    typedef Base _BaseClass;
    CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }
    STDMETHOD_(ULONG, AddRef)() { return this->OuterAddRef(); }
    STDMETHOD_(ULONG, Release)() { return this->OuterRelease(); }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) {
        HRESULT hr = this->OuterQueryInterface(iid, ppvObject);
        if (FAILED(hr) && this->_GetRawUnknown() != this->m_pOuterUnknown) hr = this->_InternalQueryInterface(iid, ppvObject);
        return hr;
    }
    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(trellis::iidOf<Q>(), reinterpret_cast<void**>(pp));
    }
    IUnknown* GetControllingUnknown() { return this->m_pOuterUnknown; }
};

// An aggregated object: its own (inner) IUnknown and count; its other interfaces are those of
// CComContainedObject.
template <class contained>
class CComAggObject final : public IUnknown,
                            public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
public:
    typedef contained _BaseClass;
    CComAggObject(void* pv) : m_contained(pv) {
        if (_pAtlModule) _pAtlModule->Lock();
    }
    ~CComAggObject() {
        this->m_dwRef = 1;
        FinalRelease();
        if (_pAtlModule) _pAtlModule->Unlock();
    }
    // The inner count is protected while the contained class's FinalConstruct runs.
    HRESULT FinalConstruct() {
        this->InternalAddRef();
        HRESULT hr = m_contained.FinalConstruct();
        this->InternalRelease();
        return hr;
    }
    void FinalRelease() { m_contained.FinalRelease(); }
    STDMETHOD_(ULONG, AddRef)() { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() {
        ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) {
        if (!ppvObject) return E_POINTER;
        *ppvObject = nullptr;
        if (InlineIsEqualUnknown(iid)) {
            *ppvObject = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained._InternalQueryInterface(iid, ppvObject);
    }
    CComContainedObject<contained> m_contained;
};

// One class for both cases: aggregated when given an outer object, plain otherwise.
template <class contained>
class CComPolyObject final : public IUnknown,
                             public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
public:
    typedef contained _BaseClass;
    CComPolyObject(void* pv) : m_contained(pv ? pv : static_cast<IUnknown*>(this)) {
        if (_pAtlModule) _pAtlModule->Lock();
    }
    ~CComPolyObject() {
        this->m_dwRef = 1;
        FinalRelease();
        if (_pAtlModule) _pAtlModule->Unlock();
    }
    HRESULT FinalConstruct() {
        this->InternalAddRef();
        HRESULT hr = m_contained.FinalConstruct();
        this->InternalRelease();
        return hr;
    }
    void FinalRelease() { m_contained.FinalRelease(); }
    STDMETHOD_(ULONG, AddRef)() { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() {
        ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) {
        if (!ppvObject) return E_POINTER;
        *ppvObject = nullptr;
        if (InlineIsEqualUnknown(iid)) {
            *ppvObject = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained._InternalQueryInterface(iid, ppvObject);
    }
    CComContainedObject<contained> m_contained;
};

// ---- Creators: HRESULT CreateInstance(void* outer, REFIID, void** ppv).
template <class T1>
class CComCreator {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        T1* p = new (std::nothrow) T1(pv);
        if (!p) return E_OUTOFMEMORY;
        p->SetVoid(pv);
        p->InternalFinalConstructAddRef();
        HRESULT hRes = p->FinalConstruct();
        p->InternalFinalConstructRelease();
        if (hRes == S_OK) hRes = p->QueryInterface(riid, ppv);
        if (hRes != S_OK) {
            if (ppv) *ppv = nullptr;
            delete p;
        }
        return hRes;
    }
};

// T1 without an outer object, T2 with one.
template <class T1, class T2>
class CComCreator2 {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
    }
};

template <HRESULT hr>
class CComFailCreator {
public:
    static HRESULT WINAPI CreateInstance(void*, REFIID, LPVOID* ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        return hr;
    }
};

// Creates the inner object of class *pclsid for T's controlling IUnknown (COM_INTERFACE_ENTRY_AUTOAGGREGATE).
template <class T, const CLSID* pclsid>
class CComAggregateCreator {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID /*riid*/, LPVOID* ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        T* p = static_cast<T*>(pv);
        // A class that aggregates on demand declares DECLARE_GET_CONTROLLING_UNKNOWN().
        return CoCreateInstance(*pclsid, p->GetControllingUnknown(), CLSCTX_INPROC, IID_IUnknown, ppv);
    }
};

#define DECLARE_AGGREGATABLE(x)                                                                    \
public:                                                                                            \
    typedef CComCreator2<CComCreator<CComObject<x> >, CComCreator<CComAggObject<x> > > _CreatorClass;
#define DECLARE_NOT_AGGREGATABLE(x)                                                                           \
public:                                                                                                       \
    typedef CComCreator2<CComCreator<CComObject<x> >, CComFailCreator<CLASS_E_NOAGGREGATION> > _CreatorClass;
#define DECLARE_ONLY_AGGREGATABLE(x)                                                               \
public:                                                                                            \
    typedef CComCreator2<CComFailCreator<E_FAIL>, CComCreator<CComAggObject<x> > > _CreatorClass;
#define DECLARE_POLY_AGGREGATABLE(x) \
public:                              \
    typedef CComCreator<CComPolyObject<x> > _CreatorClass;

// ---- The class factory.
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) {
        if (!ppvObj) return E_POINTER;
        *ppvObj = nullptr;
        // An aggregated object can hand its outer object only its inner IUnknown.
        if (pUnkOuter && !InlineIsEqualUnknown(riid)) return CLASS_E_NOAGGREGATION;
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
    }
    STDMETHOD(LockServer)(BOOL fLock) {
        if (_pAtlModule) {
            if (fLock) _pAtlModule->Lock();
            else _pAtlModule->Unlock();
        }
        return S_OK;
    }
    void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }
    _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

#define DECLARE_CLASSFACTORY_EX(cf) typedef CComCreator<CComObjectCached<cf> > _ClassFactoryCreatorClass;
#define DECLARE_CLASSFACTORY() DECLARE_CLASSFACTORY_EX(CComClassFactory)

#define DECLARE_REGISTRY_RESOURCEID(x) \
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) { return _pAtlModule->UpdateRegistryFromResource(x, bRegister); }
#define DECLARE_REGISTRY_RESOURCE(x) \
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) { return _pAtlModule->UpdateRegistryFromResource(#x, bRegister); }
#define DECLARE_NO_REGISTRY() \
    static HRESULT WINAPI UpdateRegistry(BOOL /*bRegister*/) { return S_OK; }

// The class's class-object support: the standard class factory, aggregatable objects, its CLSID, no
// description (so it takes part in whole-module registration), error reporting.
template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
public:
    DECLARE_CLASSFACTORY()
    DECLARE_AGGREGATABLE(T)
    typedef T _CoClass;
    static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
    static LPCTSTR WINAPI GetObjectDescription() { return nullptr; }
    static HRESULT WINAPI Error(LPCOLESTR lpszDesc, const IID& iid = GUID_NULL, HRESULT hRes = 0) {
        return AtlReportError(GetObjectCLSID(), lpszDesc, iid, hRes);
    }
    static HRESULT WINAPI Error(LPCSTR lpszDesc, const IID& iid = GUID_NULL, HRESULT hRes = 0) {
        return AtlReportError(GetObjectCLSID(), lpszDesc, iid, hRes);
    }
    template <class Q>
    static HRESULT CreateInstance(IUnknown* punkOuter, Q** pp) {
        return T::_CreatorClass::CreateInstance(punkOuter, trellis::iidOf<Q>(), reinterpret_cast<void**>(pp));
    }
    template <class Q>
    static HRESULT CreateInstance(Q** pp) {
        return T::_CreatorClass::CreateInstance(nullptr, trellis::iidOf<Q>(), reinterpret_cast<void**>(pp));
    }
};

// ---- IDispatch from the registered type library.

// The type information of one interface, loaded at the first dispatch call (LoadRegTypeLib by LIBID and
// version, then GetTypeInfoOfGuid) under the module's type-information lock, with a cache of member
// names -> DISPIDs; released at module Term. A library that is not registered is tried again next call.
class TRELLIS_EXPORT CComTypeInfoHolder {
public:
    // plibid null: the LIBID the module was initialised with.
    constexpr CComTypeInfoHolder(const GUID* pguid, const GUID* plibid, WORD wMajor, WORD wMinor)
        : m_pguid(pguid), m_plibid(plibid), m_wMajor(wMajor), m_wMinor(wMinor) {}

    HRESULT GetTypeInfo(UINT /*itinfo*/, LCID lcid, ITypeInfo** pptinfo) {
        if (!pptinfo) return E_POINTER;
        *pptinfo = nullptr;
        return GetTI(lcid, pptinfo);
    }
    // Each name is looked up exactly in the cache first, then by the type information (without regard to
    // case). With more than one name (a member and its named arguments) the type information answers all.
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgdispid) {
        ITypeInfo* info;
        HRESULT hr = EnsureTI(lcid, &info);
        if (FAILED(hr)) return hr;
        return Lookup(info, riid, rgszNames, cNames, rgdispid);
    }
    // p: the instance whose table the type information describes (the interface pointer).
    HRESULT Invoke(void* p, DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pdispparams,
                   VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info;
        HRESULT hr = EnsureTI(lcid, &info);
        if (FAILED(hr)) return hr;
        return info->Invoke(p, dispidMember, wFlags, pdispparams, pvarResult, pexcepinfo, puArgErr);
    }
    // The type information with a reference for the caller.
    HRESULT GetTI(LCID lcid, ITypeInfo** ppInfo) {
        if (!ppInfo) return E_POINTER;
        *ppInfo = nullptr;
        ITypeInfo* info;
        HRESULT hr = EnsureTI(lcid, &info);
        if (FAILED(hr)) return hr;
        info->AddRef();
        *ppInfo = info;
        return S_OK;
    }
    // The loaded type information (no reference), loading it first if needed.
    HRESULT EnsureTI(LCID lcid, ITypeInfo** info) {
        *info = __atomic_load_n(&m_pInfo, __ATOMIC_ACQUIRE);
        return *info ? S_OK : Load(_pAtlModule, lcid, info);
    }
    // Releases the type information and the name cache (module Term).
    static void WINAPI Cleanup(DWORD_PTR dw);

    struct NameEntry;

    const GUID* m_pguid;
    const GUID* m_plibid;
    WORD m_wMajor;
    WORD m_wMinor;
    ITypeInfo* m_pInfo = nullptr;
    NameEntry* m_pMap = nullptr;
    int m_nCount = 0;

private:
    HRESULT Load(CComModule* module, LCID lcid, ITypeInfo** info);
    HRESULT Lookup(ITypeInfo* info, REFIID riid, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid);
};

// IDispatch of dual interface T (IID *piid) from the registered type library *plibid (null: the module's),
// version wMajor.wMinor.
template <class T, const IID* piid, const GUID* plibid = nullptr, WORD wMajor = 1, WORD wMinor = 0,
          class tihclass = CComTypeInfoHolder>
class ATL_NO_VTABLE IDispatchImpl : public T {
public:
    typedef tihclass _tihclass;
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) { return _tih.GetTypeInfo(itinfo, lcid, pptinfo); }
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgdispid) {
        return _tih.GetIDsOfNames(riid, rgszNames, cNames, lcid, rgdispid);
    }
    STDMETHOD(Invoke)(DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pdispparams,
                      VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
        return _tih.Invoke(static_cast<void*>(static_cast<T*>(this)), dispidMember, riid, lcid, wFlags,
                           pdispparams, pvarResult, pexcepinfo, puArgErr);
    }

protected:
    static inline tihclass _tih{piid, plibid, wMajor, wMinor};
    static HRESULT GetTI(LCID lcid, ITypeInfo** ppInfo) { return _tih.GetTI(lcid, ppInfo); }
};

// ---- Error information support for one interface.
template <const IID* piid>
class ATL_NO_VTABLE ISupportErrorInfoImpl : public ISupportErrorInfo {
public:
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) { return InlineIsEqualGUID(riid, *piid) ? S_OK : S_FALSE; }
};
