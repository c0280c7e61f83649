// Mimicorvex: the project record (its one class) and the four exports.
#include "ImpersonateVB.h"

using namespace trellis::forms;

namespace {
const Project kProject("Mimicoral", LIBID_Mimicoral, 2, 0,
                       {basicClass<ImpersonateVB>("ImpersonateVB", CLSID_ImpersonateVB)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
