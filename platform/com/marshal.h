// Marshaling of interface pointers between apartments: the system's functions (CoMarshalInterface, ...),
// IMarshal, and the boundary between the channel and the marshalers of interfaces (IPSFactoryBuffer makes
// an interface's proxy, IRpcProxyBuffer, and its stub, IRpcStubBuffer; both talk through IRpcChannelBuffer).
// How it works: docs/marshaling.md. The platform's own extension points are in com/channel.h.
#pragma once

#include "com/stream.h"

enum MSHLFLAGS : DWORD {
    MSHLFLAGS_NORMAL = 0,
    MSHLFLAGS_TABLESTRONG = 1,
    MSHLFLAGS_TABLEWEAK = 2,
    MSHLFLAGS_NOPING = 4,
};

enum MSHCTX : DWORD {
    MSHCTX_LOCAL = 0,
    MSHCTX_NOSHAREDMEM = 1,
    MSHCTX_DIFFERENTMACHINE = 2,
    MSHCTX_INPROC = 3,
    MSHCTX_CROSSCTX = 4,
};

inline constexpr IID IID_IMarshal{0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IStdMarshalInfo{0x00000018, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The standard marshaler: the unmarshal class of every standard OBJREF.
inline constexpr CLSID CLSID_StdMarshal{0x00000017, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IRpcChannelBuffer{0xD5F56B60, 0x593B, 0x101A, {0xB5, 0x69, 0x08, 0x00, 0x2B, 0x2D, 0xBF, 0x7A}};
inline constexpr IID IID_IRpcProxyBuffer{0xD5F56A34, 0x593B, 0x101A, {0xB5, 0x69, 0x08, 0x00, 0x2B, 0x2D, 0xBF, 0x7A}};
inline constexpr IID IID_IRpcStubBuffer{0xD5F56AFC, 0x593B, 0x101A, {0xB5, 0x69, 0x08, 0x00, 0x2B, 0x2D, 0xBF, 0x7A}};
inline constexpr IID IID_IPSFactoryBuffer{0xD5F569D0, 0x593B, 0x101A, {0xB5, 0x69, 0x08, 0x00, 0x2B, 0x2D, 0xBF, 0x7A}};

struct IMarshal : IUnknown {
    virtual HRESULT GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                      DWORD mshlflags, CLSID* pCid) = 0;
    virtual HRESULT GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                      DWORD mshlflags, DWORD* pSize) = 0;
    virtual HRESULT MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext,
                                     void* pvDestContext, DWORD mshlflags) = 0;
    virtual HRESULT UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) = 0;
    virtual HRESULT ReleaseMarshalData(IStream* pStm) = 0;
    virtual HRESULT DisconnectObject(DWORD dwReserved) = 0;
};
using LPMARSHAL = IMarshal*;

struct IStdMarshalInfo : IUnknown {
    virtual HRESULT GetClassForHandler(DWORD dwDestContext, void* pvDestContext, CLSID* pClsid) = 0;
};

// ---- The channel boundary.

using RPCOLEDATAREP = ULONG;
#define NDR_LOCAL_DATA_REPRESENTATION 0x00000010UL

// One call or reply: Buffer/cbBuffer hold the body (the interface's own encoding), iMethod the slot.
struct RPCOLEMESSAGE {
    void* reserved1;
    RPCOLEDATAREP dataRepresentation;
    void* Buffer;
    ULONG cbBuffer;
    ULONG iMethod;
    void* reserved2[5];
    ULONG rpcFlags;
};
using PRPCOLEMESSAGE = RPCOLEMESSAGE*;

struct IRpcChannelBuffer : IUnknown {
    // Makes pMessage->Buffer a buffer of pMessage->cbBuffer bytes for the request (proxy) or the reply
    // (stub, inside Invoke: the request's bytes are no longer readable afterwards).
    virtual HRESULT GetBuffer(RPCOLEMESSAGE* pMessage, REFIID riid) = 0;
    // Sends the request and waits; on success Buffer/cbBuffer are the reply. *pStatus: the stub's result.
    virtual HRESULT SendReceive(RPCOLEMESSAGE* pMessage, ULONG* pStatus) = 0;
    virtual HRESULT FreeBuffer(RPCOLEMESSAGE* pMessage) = 0;
    virtual HRESULT GetDestCtx(DWORD* pdwDestContext, void** ppvDestContext) = 0;
    virtual HRESULT IsConnected() = 0;
};

struct IRpcProxyBuffer : IUnknown {
    virtual HRESULT Connect(IRpcChannelBuffer* pRpcChannelBuffer) = 0;
    virtual void Disconnect() = 0;
};

struct IRpcStubBuffer : IUnknown {
    virtual HRESULT Connect(IUnknown* pUnkServer) = 0;
    virtual void Disconnect() = 0;
    virtual HRESULT Invoke(RPCOLEMESSAGE* _prpcmsg, IRpcChannelBuffer* _pRpcChannelBuffer) = 0;
    virtual IRpcStubBuffer* IsIIDSupported(REFIID riid) = 0;
    virtual ULONG CountRefs() = 0;
    virtual HRESULT DebugServerQueryInterface(void** ppv) = 0;
    virtual void DebugServerRelease(void* pv) = 0;
};

struct IPSFactoryBuffer : IUnknown {
    // The proxy of riid aggregated by pUnkOuter (the proxy manager): *ppProxy its controlling IRpcProxyBuffer,
    // *ppv the interface (one reference, counted on pUnkOuter).
    virtual HRESULT CreateProxy(IUnknown* pUnkOuter, REFIID riid, IRpcProxyBuffer** ppProxy, void** ppv) = 0;
    // The stub of riid over pUnkServer (null: unconnected).
    virtual HRESULT CreateStub(REFIID riid, IUnknown* pUnkServer, IRpcStubBuffer** ppStub) = 0;
};

TRELLIS_DECLARE_IID(IMarshal, IID_IMarshal);
TRELLIS_DECLARE_IID(IStdMarshalInfo, IID_IStdMarshalInfo);
TRELLIS_DECLARE_IID(IRpcChannelBuffer, IID_IRpcChannelBuffer);
TRELLIS_DECLARE_IID(IRpcProxyBuffer, IID_IRpcProxyBuffer);
TRELLIS_DECLARE_IID(IRpcStubBuffer, IID_IRpcStubBuffer);
TRELLIS_DECLARE_IID(IPSFactoryBuffer, IID_IPSFactoryBuffer);

extern "C" {
// Writes an OBJREF for pUnk's riid into pStm (standard, or custom when pUnk has its own IMarshal). On
// failure nothing is written. REGDB_E_IIDNOTREG when riid has no marshaler; E_NOINTERFACE when pUnk lacks riid.
TRELLIS_EXPORT HRESULT CoMarshalInterface(LPSTREAM pStm, REFIID riid, LPUNKNOWN pUnk, DWORD dwDestContext,
                                          LPVOID pvDestContext, DWORD mshlflags);
// Reads one OBJREF and gives riid of the object it names: the object itself in its own apartment, else a
// proxy. RPC_E_INVALID_OBJREF for bytes that are no OBJREF; CO_E_NOTINITIALIZED on a thread without COM;
// CO_E_OBJNOTCONNECTED when the object is gone.
TRELLIS_EXPORT HRESULT CoUnmarshalInterface(LPSTREAM pStm, REFIID riid, LPVOID* ppv);
// Gives back what one OBJREF holds (its references, its table entry) without unmarshaling it.
TRELLIS_EXPORT HRESULT CoReleaseMarshalData(LPSTREAM pStm);
TRELLIS_EXPORT HRESULT CoGetMarshalSizeMax(ULONG* pulSize, REFIID riid, LPUNKNOWN pUnk, DWORD dwDestContext,
                                           LPVOID pvDestContext, DWORD mshlflags);
// A new memory stream holding riid of pUnk marshaled for another apartment of this process.
TRELLIS_EXPORT HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm);
// Unmarshals from the stream (from its current position) and releases the stream, also on failure.
TRELLIS_EXPORT HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv);
// Cuts every connection to pUnk from other apartments: their calls fail, their references are dropped.
TRELLIS_EXPORT HRESULT CoDisconnectObject(LPUNKNOWN pUnk, DWORD dwReserved);
// The standard marshaler for pUnk (what CoMarshalInterface uses when pUnk has no IMarshal of its own).
TRELLIS_EXPORT HRESULT CoGetStandardMarshal(REFIID riid, LPUNKNOWN pUnk, DWORD dwDestContext, LPVOID pvDestContext,
                                            DWORD mshlflags, LPMARSHAL* ppMarshal);
// The proxy/stub class of riid: HKCR\Interface\{riid}\ProxyStubClsid32, or the built-in marshaler's
// identifier for the platform's own interfaces; REGDB_E_IIDNOTREG when there is none.
TRELLIS_EXPORT HRESULT CoGetPSClsid(REFIID riid, CLSID* pClsid);
}
