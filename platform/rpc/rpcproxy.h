// The run time of proxy/stub libraries: the table shapes such a library fills in (the proxy file
// description, proxy and stub tables, stub descriptor, format strings) and the routines it hands them to.
// The library holds only data; the engine (ndr.h) interprets its format strings, so the proxies and
// stubs made here work for any interface whose tables use the format codes the engine knows.
//
// Table conventions of this platform:
// - The offset table of a procedure format string starts at the first method after IUnknown's three:
//   entry 0 describes method 3.
// - A proxy table's entry of (void*)-1 is a method whose proxy the run time makes from the format strings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"
#include "com/com.h"
#include "com/marshal.h"
#include "kernel/module.h"

using PFORMAT_STRING = const unsigned char*;

// MIDL's format strings come as a struct with a leading pad.
struct MIDL_TYPE_FORMAT_STRING_HEAD {
    short Pad;
};

struct MIDL_STUB_DESC {
    void* RpcInterfaceInformation;
    void* (*pfnAllocate)(size_t);
    void (*pfnFree)(void*);
    void* pImplicitHandleInfo;
    const void* apfnNdrRundownRoutines;
    const void* aGenericBindingRoutinePairs;
    const void* apfnExprEval;
    const void* aXmitQuintuple;
    PFORMAT_STRING pFormatTypes;
    int fCheckBounds;
    uint32_t Version;
    void* pMallocFreeStruct;
    int32_t MIDLVersion;
    const void* CommFaultOffsets;
    const void* aUserMarshalQuadruple;
    const void* NotifyRoutineTable;
    uintptr_t mFlags;
    const void* CsRoutineTables;
    void* ProxyServerInfo;
    const void* pExprInfo;
};

struct MIDL_STUBLESS_PROXY_INFO {
    const MIDL_STUB_DESC* pStubDesc;
    PFORMAT_STRING ProcFormatString;
    const unsigned short* FormatStringOffset;  // entry 0: method 3
    const void* pTransferSyntax;
    uintptr_t nCount;
    const void* pSyntaxInfo;
};

struct MIDL_SERVER_INFO {
    const MIDL_STUB_DESC* pStubDesc;
    const void* const* DispatchTable;
    PFORMAT_STRING ProcString;
    const unsigned short* FmtStringOffset;  // entry 0: method 3
    const void* ThunkTable;
    const void* pTransferSyntax;
    uintptr_t nCount;
    const void* pSyntaxInfo;
};

struct CInterfaceProxyHeader {
    const MIDL_STUBLESS_PROXY_INFO* pStublessProxyInfo;
    const IID* piid;
};

// A proxy table of n slots: the header, then one entry per method (IUnknown's three first).
#define CINTERFACE_PROXY_VTABLE(n) \
    struct {                       \
        CInterfaceProxyHeader header; \
        const void* Vtbl[n];       \
    }

struct CInterfaceProxyVtbl {
    CInterfaceProxyHeader header;
    const void* Vtbl[1];  // as many as the interface has methods
};

// The stub's operations, as C functions over the stub object (slot order of IRpcStubBuffer).
struct IRpcStubBufferVtbl {
    HRESULT (*QueryInterface)(IRpcStubBuffer* This, REFIID riid, void** ppv);
    ULONG (*AddRef)(IRpcStubBuffer* This);
    ULONG (*Release)(IRpcStubBuffer* This);
    HRESULT (*Connect)(IRpcStubBuffer* This, IUnknown* pUnkServer);
    void (*Disconnect)(IRpcStubBuffer* This);
    HRESULT (*Invoke)(IRpcStubBuffer* This, RPCOLEMESSAGE* pMessage, IRpcChannelBuffer* pChannel);
    IRpcStubBuffer* (*IsIIDSupported)(IRpcStubBuffer* This, REFIID riid);
    ULONG (*CountRefs)(IRpcStubBuffer* This);
    HRESULT (*DebugServerQueryInterface)(IRpcStubBuffer* This, void** ppv);
    void (*DebugServerRelease)(IRpcStubBuffer* This, void* pv);
};

struct CInterfaceStubHeader {
    const IID* piid;
    const MIDL_SERVER_INFO* pServerInfo;
    uint32_t DispatchTableCount;  // the interface's method count
    const void* const* pDispatchTable;
};

struct CInterfaceStubVtbl {
    CInterfaceStubHeader header;
    IRpcStubBufferVtbl Vtbl;
};

using IIDLookupRtn = int (*)(const IID* pIID, int* pIndex);

struct ProxyFileInfo {
    const CInterfaceProxyVtbl* const* pProxyVtblList;
    const CInterfaceStubVtbl* const* pStubVtblList;
    const char* const* pNamesArray;
    const IID* const* pDelegatedIIDs;
    IIDLookupRtn pIIDLookupRtn;
    unsigned short TableSize;
    unsigned short TableVersion;
    const IID* const* pAsyncIIDLookup;
    intptr_t Filler2;
    intptr_t Filler3;
    intptr_t Filler4;
};

// The library's factory record: a zero-initialised global that the run time fills in on first use.
// RefCount counts the factory's own references and every live proxy and stub.
struct CStdPSFactoryBuffer {
    const void* lpVtbl;
    long RefCount;
    const ProxyFileInfo* const* pProxyFileList;
    long Filler1;
};

extern "C" {
TRELLIS_EXPORT HRESULT NdrDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv,
                                            const ProxyFileInfo* const* pProxyFileList, const CLSID* pclsid,
                                            CStdPSFactoryBuffer* pPSFactoryBuffer);
TRELLIS_EXPORT HRESULT NdrDllCanUnloadNow(CStdPSFactoryBuffer* pPSFactoryBuffer);
// Writes HKCR\Interface\{IID} (name, NumMethods, ProxyStubClsid32) for every interface of the list, and
// HKCR\CLSID\{pclsid} with the library as its in-process server, in one registry transaction.
TRELLIS_EXPORT HRESULT NdrDllRegisterProxy(HMODULE hDll, const ProxyFileInfo* const* pProxyFileList,
                                           const CLSID* pclsid);
TRELLIS_EXPORT HRESULT NdrDllUnregisterProxy(HMODULE hDll, const ProxyFileInfo* const* pProxyFileList,
                                             const CLSID* pclsid);
TRELLIS_EXPORT ULONG NdrCStdStubBuffer_Release(IRpcStubBuffer* This, IPSFactoryBuffer* pPSF);

TRELLIS_EXPORT HRESULT CStdStubBuffer_QueryInterface(IRpcStubBuffer* This, REFIID riid, void** ppv);
TRELLIS_EXPORT ULONG CStdStubBuffer_AddRef(IRpcStubBuffer* This);
TRELLIS_EXPORT HRESULT CStdStubBuffer_Connect(IRpcStubBuffer* This, IUnknown* pUnkServer);
TRELLIS_EXPORT void CStdStubBuffer_Disconnect(IRpcStubBuffer* This);
TRELLIS_EXPORT HRESULT CStdStubBuffer_Invoke(IRpcStubBuffer* This, RPCOLEMESSAGE* pMessage,
                                             IRpcChannelBuffer* pChannel);
TRELLIS_EXPORT IRpcStubBuffer* CStdStubBuffer_IsIIDSupported(IRpcStubBuffer* This, REFIID riid);
TRELLIS_EXPORT ULONG CStdStubBuffer_CountRefs(IRpcStubBuffer* This);
TRELLIS_EXPORT HRESULT CStdStubBuffer_DebugServerQueryInterface(IRpcStubBuffer* This, void** ppv);
TRELLIS_EXPORT void CStdStubBuffer_DebugServerRelease(IRpcStubBuffer* This, void* pv);

TRELLIS_EXPORT HRESULT IUnknown_QueryInterface_Proxy(IUnknown* This, REFIID riid, void** ppv);
TRELLIS_EXPORT ULONG IUnknown_AddRef_Proxy(IUnknown* This);
TRELLIS_EXPORT ULONG IUnknown_Release_Proxy(IUnknown* This);

TRELLIS_EXPORT void* NdrOleAllocate(size_t size);
TRELLIS_EXPORT void NdrOleFree(void* p);
}
