// Rampell: the project record (its one class) and the four exports.
#include "SecurityB.h"

using namespace trellis::forms;

namespace {
const Project kProject("Rampell", LIBID_Rampell, 1, 0, {basicClass<SecurityB>("SecurityB", CLSID_SecurityB)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
