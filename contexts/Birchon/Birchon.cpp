// Birchon: the project record (its one class) and the four exports.
#include "ContextB.h"

using namespace trellis::forms;

namespace {
const Project kProject("Birchon", LIBID_Birchon, 1, 0, {basicClass<ContextB>("ContextB", CLSID_ContextB)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
