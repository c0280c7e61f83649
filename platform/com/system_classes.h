// The platform's own classes, "installed with the platform": served in-process when the registry has no
// InprocServer32 for them. Internal to libtrellis_com; the registration functions are in activation.h.
#pragma once

#include <optional>
#include <string_view>

#include "com/activation.h"

namespace trellis::com {

// The class object of a system class, as riid. REGDB_E_CLASSNOTREG when clsid is no system class; the
// loader's failure (CO_E_DLLNOTFOUND, CO_E_ERRORINDLL) when its platform library or export is missing.
HRESULT getSystemClassObject(REFCLSID clsid, REFIID riid, ClassObject& result);
// The threading model of a system class; REGDB_E_CLASSNOTREG when clsid is none.
HRESULT systemClassModel(REFCLSID clsid, ThreadingModel& model);

// The built-in class of a ProgID (either form, any case), for when the registry has none of that name.
std::optional<CLSID> systemClassOfProgID(std::string_view progId);
// The versioned ProgID of a built-in class; nullptr when it has none.
const char* systemProgIDOf(REFCLSID clsid);

}  // namespace trellis::com
