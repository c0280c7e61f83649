// The marshaler built into COM for connection points (IConnectionPointContainer, IConnectionPoint,
// IEnumConnections, IEnumConnectionPoints). Internal to libtrellis_com: the built-in marshalers ask it.
#pragma once

#include "com/marshal.h"

namespace trellis::com {

// The identifier the system gives this marshaler (what CoGetPSClsid answers for the four interfaces).
inline constexpr CLSID CLSID_PSConnectionPoints{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// CLSID_PSConnectionPoints for the four interfaces, else null.
const CLSID* connectionMarshalerClass(REFIID riid);
// The marshaler for CLSID_PSConnectionPoints, else null.
IPSFactoryBuffer* connectionMarshaler(REFCLSID clsid);

}  // namespace trellis::com
