// Bastion: the project record (its one class) and the four exports.
#include "SecurityA.h"

using namespace trellis::forms;

namespace {
const Project kProject("Bastion", LIBID_Bastion, 1, 0, {basicClass<SecurityA>("SecurityA", CLSID_SecurityA)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
