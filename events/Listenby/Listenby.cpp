// Listenby: the project record (its one class) and the four exports.
#include "Listenbyr.h"

using namespace trellis::forms;

namespace {
const Project kProject("Listenby", LIBID_Listenby, 5, 0, {basicClass<Listenbyr>("Listenbyr", CLSID_Listenbyr)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
