// The proxy/stub tables of INonOle2, in the interpreted form: the run time (rpc/) makes the proxy of
// MakeName2 and carries out its stub from the two format strings below.
//
//   HRESULT MakeName2([in] long sizein, [in, out, size_is(sizein)] _Name* ArrayOfNames);
//   _Name: char FirstName[25], LastName[25], FullName[60] (110 bytes, byte-aligned)
#include <cstring>

#include "rpc/rpcproxy.h"

#include "Pairwellrelay.h"

extern "C" const IID IID_INonOle2 = {0xEBDC285C, 0xDC9B, 0x42C5, {0xA7, 0x98, 0x59, 0xBF, 0xB4, 0x93, 0xA3, 0xF7}};

namespace {

constexpr int kProcFormatStringSize = 36;
constexpr int kTypeFormatStringSize = 52;

struct ProcFormatString {
    short Pad;
    unsigned char Format[kProcFormatStringSize];
};
struct TypeFormatString {
    short Pad;
    unsigned char Format[kTypeFormatStringSize];
};

const ProcFormatString procFormatString = {
    0,
    {
        // Procedure MakeName2
        0x33,                    // automatic handle
        0x6c,                    // Oi flags: object, V2 interpreter, RPC flags, new init routines
        0x00, 0x00, 0x00, 0x00,  // RPC flags
        0x03, 0x00,              // method 3
        0x10, 0x00,              // stack size 16
        0x08, 0x00,              // client buffer size
        0x08, 0x00,              // server buffer size
        0x07,                    // Oi2 flags: server must size, client must size, has return
        0x03,                    // 3 parameters

        // sizein
        0x48, 0x00,  // in, base type
        0x04, 0x00,  // stack offset 4
        0x08,        // long
        0x00,

        // ArrayOfNames
        0x1b, 0x01,  // must size, must free, in, out, simple reference
        0x08, 0x00,  // stack offset 8
        0x24, 0x00,  // type offset 36

        // return value
        0x70, 0x00,  // out, return, base type
        0x0c, 0x00,  // stack offset 12
        0x08,        // long
        0x00,

        0x00, 0x00,
    },
};

const TypeFormatString typeFormatString = {
    0,
    {
        0x00, 0x00,
        /*  2 */ 0x11, 0x00,              // reference pointer
        /*  4 */ 0x20, 0x00,              // to offset 36
        /*  6 */ 0x1d, 0x00,              // fixed array, byte-aligned
        /*  8 */ 0x19, 0x00,              // 25 bytes
        /* 10 */ 0x02, 0x5b,              // char, end
        /* 12 */ 0x1d, 0x00,              // fixed array, byte-aligned
        /* 14 */ 0x3c, 0x00,              // 60 bytes
        /* 16 */ 0x02, 0x5b,              // char, end
        /* 18 */ 0x15, 0x00,              // simple structure, byte-aligned
        /* 20 */ 0x6e, 0x00,              // 110 bytes
        /* 22 */ 0x4c, 0x00, 0xee, 0xff,  // embedded: offset 6 (FirstName)
        /* 26 */ 0x4c, 0x00, 0xea, 0xff,  // embedded: offset 6 (LastName)
        /* 30 */ 0x4c, 0x00, 0xec, 0xff,  // embedded: offset 12 (FullName)
        /* 34 */ 0x5c, 0x5b,              // pad, end
        /* 36 */ 0x1b, 0x00,              // conformant array, byte-aligned
        /* 38 */ 0x6e, 0x00,              // 110-byte elements
        /* 40 */ 0x28, 0x00, 0x04, 0x00,  // count: the long at stack offset 4, directly (sizein)
        /* 44 */ 0x4c, 0x00, 0xe4, 0xff,  // element: offset 18
        /* 48 */ 0x5c, 0x5b,              // pad, end
        0x00, 0x00,
    },
};

const MIDL_STUB_DESC Object_StubDesc = {
    nullptr,
    NdrOleAllocate,
    NdrOleFree,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    typeFormatString.Format,
    1,          // bounds checking
    0x20000,    // NDR version 2.0
    nullptr,
    0x5030118,  // compiler version 5.03.0280
    nullptr,
    nullptr,
    nullptr,
    0x1,        // flags
    nullptr,
    nullptr,
    nullptr,
};

// From method 3 on.
const unsigned short INonOle2_FormatStringOffsetTable[] = {0};

const MIDL_STUBLESS_PROXY_INFO INonOle2_ProxyInfo = {
    &Object_StubDesc, procFormatString.Format, INonOle2_FormatStringOffsetTable, nullptr, 0, nullptr,
};

const MIDL_SERVER_INFO INonOle2_ServerInfo = {
    &Object_StubDesc, nullptr, procFormatString.Format, INonOle2_FormatStringOffsetTable, nullptr, nullptr, 0, nullptr,
};

const CINTERFACE_PROXY_VTABLE(4) _INonOle2ProxyVtbl = {
    {&INonOle2_ProxyInfo, &IID_INonOle2},
    {
        reinterpret_cast<const void*>(IUnknown_QueryInterface_Proxy),
        reinterpret_cast<const void*>(IUnknown_AddRef_Proxy),
        reinterpret_cast<const void*>(IUnknown_Release_Proxy),
        reinterpret_cast<const void*>(intptr_t(-1)),  // INonOle2::MakeName2
    },
};

const CInterfaceStubVtbl _INonOle2StubVtbl = {
    {&IID_INonOle2, &INonOle2_ServerInfo, 4, nullptr},
    {
        CStdStubBuffer_QueryInterface,
        CStdStubBuffer_AddRef,
        CStdStubBuffer_Release,
        CStdStubBuffer_Connect,
        CStdStubBuffer_Disconnect,
        CStdStubBuffer_Invoke,
        CStdStubBuffer_IsIIDSupported,
        CStdStubBuffer_CountRefs,
        CStdStubBuffer_DebugServerQueryInterface,
        CStdStubBuffer_DebugServerRelease,
    },
};

const CInterfaceProxyVtbl* const _Pairwell_ProxyVtblList[] = {
    reinterpret_cast<const CInterfaceProxyVtbl*>(&_INonOle2ProxyVtbl),
    nullptr,
};

const CInterfaceStubVtbl* const _Pairwell_StubVtblList[] = {
    &_INonOle2StubVtbl,
    nullptr,
};

const char* const _Pairwell_InterfaceNamesList[] = {
    "INonOle2",
    nullptr,
};

int _Pairwell_IID_Lookup(const IID* pIID, int* pIndex) {
    if (std::memcmp(pIID, &IID_INonOle2, sizeof(IID)) != 0) return 0;
    *pIndex = 0;
    return 1;
}

}  // namespace

extern "C" const ProxyFileInfo Pairwell_ProxyFileInfo = {
    _Pairwell_ProxyVtblList,
    _Pairwell_StubVtblList,
    _Pairwell_InterfaceNamesList,
    nullptr,  // no delegation
    _Pairwell_IID_Lookup,
    1,
    2,
    nullptr,
    0,
    0,
    0,
};
