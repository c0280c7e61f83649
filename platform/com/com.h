// The COM run time, in-process part: apartments (CoInitialize/CoUninitialize), activation of in-process
// servers (CoGetClassObject, CoCreateInstance), ProgIDs, the task allocator, and (com/marshal.h, included
// at the end) streams and marshaling between apartments. The system's names and values. The platform's
// own extension points are in com/activation.h (activators, system classes) and com/channel.h (transports).
#pragma once

#include "base/guid.h"
#include "base/unknown.h"
#include "kernel/module.h"

// ---- CoInitializeEx flags.
enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

// ---- Class contexts.
enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_INPROC_SERVER16 = 0x8,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_INPROC_HANDLER16 = 0x20,
    CLSCTX_NO_CODE_DOWNLOAD = 0x400,
    CLSCTX_NO_CUSTOM_MARSHAL = 0x1000,
    CLSCTX_ENABLE_CODE_DOWNLOAD = 0x2000,
    CLSCTX_NO_FAILURE_LOG = 0x4000,
    CLSCTX_DISABLE_AAA = 0x8000,
    CLSCTX_ENABLE_AAA = 0x10000,
    CLSCTX_FROM_DEFAULT_CONTEXT = 0x20000,
    CLSCTX_ACTIVATE_32_BIT_SERVER = 0x40000,
    CLSCTX_ACTIVATE_64_BIT_SERVER = 0x80000,
    CLSCTX_ENABLE_CLOAKING = 0x100000,
};
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// ---- CoRegisterClassObject flags (class objects of server programs; served by a later piece).
enum REGCLS : DWORD {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
    REGCLS_SURROGATE = 8,
    REGCLS_AGILE = 0x10,
};

// ---- Apartment types (CoGetApartmentType).
enum APTTYPE : int32_t {
    APTTYPE_CURRENT = -1,
    APTTYPE_STA = 0,
    APTTYPE_MTA = 1,
    APTTYPE_NA = 2,
    APTTYPE_MAINSTA = 3,
};
enum APTTYPEQUALIFIER : int32_t {
    APTTYPEQUALIFIER_NONE = 0,
    APTTYPEQUALIFIER_IMPLICIT_MTA = 1,
    APTTYPEQUALIFIER_NA_ON_MTA = 2,
    APTTYPEQUALIFIER_NA_ON_STA = 3,
    APTTYPEQUALIFIER_NA_ON_IMPLICIT_MTA = 4,
    APTTYPEQUALIFIER_NA_ON_MAINSTA = 5,
    APTTYPEQUALIFIER_APPLICATION_STA = 6,
};

#define MEMCTX_TASK 1

// Success codes of this layer (failures are in base/hresult.h).
#ifndef CO_S_NOTALLINTERFACES
#define CO_S_NOTALLINTERFACES TRELLIS_HR(0x00080012)
#endif

// ---- Remote activation records (accepted; only this machine is served).
struct COAUTHINFO;
struct COSERVERINFO {
    DWORD dwReserved1;
    LPWSTR pwszName;
    COAUTHINFO* pAuthInfo;
    DWORD dwReserved2;
};

struct MULTI_QI {
    const IID* pIID;
    IUnknown* pItf;
    HRESULT hr;
};

// ---- The task allocator.
inline constexpr IID IID_IMalloc{0x00000002, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
struct IMalloc : IUnknown {
    virtual void* Alloc(SIZE_T cb) = 0;
    virtual void* Realloc(void* pv, SIZE_T cb) = 0;
    virtual void Free(void* pv) = 0;
    virtual SIZE_T GetSize(void* pv) = 0;
    virtual int DidAlloc(void* pv) = 0;
    virtual void HeapMinimize() = 0;
};
using LPMALLOC = IMalloc*;
TRELLIS_DECLARE_IID(IMalloc, IID_IMalloc);

// The signatures of the two exports of an in-process server that COM calls.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using LPFNCANUNLOADNOW = HRESULT (*)();

extern "C" {
// Apartments.
TRELLIS_EXPORT HRESULT CoInitialize(LPVOID pvReserved);
TRELLIS_EXPORT HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
TRELLIS_EXPORT void CoUninitialize();
TRELLIS_EXPORT HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier);
// A number unique to the calling thread among all threads this process has had (never reused).
TRELLIS_EXPORT DWORD CoGetCurrentProcess();

// Activation.
TRELLIS_EXPORT HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                                        LPVOID* ppv);
TRELLIS_EXPORT HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                                        LPVOID* ppv);
TRELLIS_EXPORT HRESULT CoCreateInstanceEx(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsCtx,
                                          COSERVERINFO* pServerInfo, DWORD dwCount, MULTI_QI* pResults);
// A class object of this process, found by CoGetClassObject here and (CLSCTX_LOCAL_SERVER) from other
// processes until revoked.
TRELLIS_EXPORT HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                             DWORD* lpdwRegister);
TRELLIS_EXPORT HRESULT CoRevokeClassObject(DWORD dwRegister);
TRELLIS_EXPORT void CoFreeUnusedLibraries();
TRELLIS_EXPORT void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);
TRELLIS_EXPORT HINSTANCE CoLoadLibrary(LPOLESTR lpszLibName, BOOL bAutoFree);
TRELLIS_EXPORT void CoFreeLibrary(HINSTANCE hInst);

// ProgIDs and identifier texts.
TRELLIS_EXPORT HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
TRELLIS_EXPORT HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
// "{...}" in a CoTaskMemAlloc'd string.
TRELLIS_EXPORT HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
TRELLIS_EXPORT HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);

// The task allocator (malloc underneath).
TRELLIS_EXPORT LPVOID CoTaskMemAlloc(SIZE_T cb);
TRELLIS_EXPORT LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
TRELLIS_EXPORT void CoTaskMemFree(LPVOID pv);
TRELLIS_EXPORT HRESULT CoGetMalloc(DWORD dwMemContext, LPMALLOC* ppMalloc);
}

#include "com/marshal.h"
#include "com/running_objects.h"
#include "com/connection_point.h"
