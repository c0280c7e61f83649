// The marshalers built into COM for the platform's own interfaces: IUnknown (the proxy manager itself),
// IClassFactory, ISupportErrorInfo, and IDispatch (also for every interface whose ProxyStubClsid32 names the IDispatch
// marshaler). Internal to libtrellis_com.
#pragma once

#include "base/object.h"
#include "com/marshal.h"

namespace trellis::com {

// The identifiers the system gives these marshalers (what CoGetPSClsid answers for the interfaces).
inline constexpr CLSID CLSID_PSFactoryBuffer{0x00000320, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr CLSID CLSID_PSDispatch{0x00020420, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The built-in marshaler's class for riid, or null when riid has none built in.
const CLSID* builtinMarshalerClass(REFIID riid);
// The built-in marshaler with that class (CLSID_PSFactoryBuffer, CLSID_PSDispatch); null for others.
IPSFactoryBuffer* builtinMarshaler(REFCLSID clsid);

// The class object of CLSID_StdMarshal (DllGetClassObject's signature): the standard marshaler, which
// unmarshals standard OBJREFs.
HRESULT standardMarshalerClassObject(REFCLSID clsid, REFIID riid, void** ppv);

}  // namespace trellis::com
