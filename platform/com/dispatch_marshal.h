// IDispatch's methods (slots 3 to 6) between apartments: the built-in IDispatch marshaler uses these,
// and so does the type-library marshaler for the IDispatch part of a dual interface, so that both speak
// one encoding. iid is the interface the proxy stands for (IID_IDispatch, or a dual interface).
#pragma once

#include "com/wire.h"

struct ITypeInfo;

namespace trellis::com::dispatch {

inline constexpr ULONG kGetTypeInfoCount = 3;
inline constexpr ULONG kGetTypeInfo = 4;
inline constexpr ULONG kGetIDsOfNames = 5;
inline constexpr ULONG kInvoke = 6;

TRELLIS_EXPORT HRESULT proxyGetTypeInfoCount(IRpcChannelBuffer* channel, REFIID iid, UINT* pctinfo);
TRELLIS_EXPORT HRESULT proxyGetTypeInfo(IRpcChannelBuffer* channel, REFIID iid, UINT iTInfo, LCID lcid,
                                        ITypeInfo** ppTInfo);
TRELLIS_EXPORT HRESULT proxyGetIDsOfNames(IRpcChannelBuffer* channel, REFIID iid, REFIID riid, LPOLESTR* rgszNames,
                                          UINT cNames, LCID lcid, DISPID* rgDispId);
// [in, out] arguments (VT_BYREF) get the values the object left in them.
TRELLIS_EXPORT HRESULT proxyInvoke(IRpcChannelBuffer* channel, REFIID iid, DISPID dispIdMember, REFIID riid,
                                   LCID lcid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                   EXCEPINFO* pExcepInfo, UINT* puArgErr);

// Carries out message (method 3 to 6) on object and writes the reply; RPC_E_INVALID_DATA for another
// method or a malformed request.
TRELLIS_EXPORT HRESULT stubInvoke(IDispatch* object, REFIID iid, RPCOLEMESSAGE* message, IRpcChannelBuffer* channel);

}  // namespace trellis::com::dispatch
