// Connection points: how an object hands its outgoing (event) calls to sinks that clients give it. A
// client asks the object's IConnectionPointContainer for the point of an event interface and Advises it
// with a sink; the object then calls the sink's methods until Unadvise. The system's names and values.
// Both interfaces (and their enumerators) are marshaled by COM itself, so an object of another apartment
// or process is connected the same way.
#pragma once

#include "base/guid.h"
#include "base/hresult.h"
#include "base/unknown.h"

#ifndef CONNECT_E_NOCONNECTION
#define CONNECT_E_NOCONNECTION TRELLIS_HR(0x80040200)
#define CONNECT_E_ADVISELIMIT TRELLIS_HR(0x80040201)
#define CONNECT_E_CANNOTCONNECT TRELLIS_HR(0x80040202)
#define CONNECT_E_OVERRIDDEN TRELLIS_HR(0x80040203)
#endif

inline constexpr IID IID_IConnectionPointContainer{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints{0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnections{0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

struct IConnectionPoint;
struct IConnectionPointContainer;

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};
using LPCONNECTDATA = CONNECTDATA*;

struct IEnumConnections : IUnknown {
    virtual HRESULT Next(ULONG cConnections, LPCONNECTDATA rgcd, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

struct IEnumConnectionPoints : IUnknown {
    virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

using LPCONNECTIONPOINT = IConnectionPoint*;
using LPCONNECTIONPOINTCONTAINER = IConnectionPointContainer*;

TRELLIS_DECLARE_IID(IEnumConnections, IID_IEnumConnections);
TRELLIS_DECLARE_IID(IConnectionPoint, IID_IConnectionPoint);
TRELLIS_DECLARE_IID(IEnumConnectionPoints, IID_IEnumConnectionPoints);
TRELLIS_DECLARE_IID(IConnectionPointContainer, IID_IConnectionPointContainer);
