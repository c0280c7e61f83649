// Alderon: the project record (its one class) and the four exports.
#include "ContextA.h"

using namespace trellis::forms;

namespace {
const Project kProject("Alderon", LIBID_Alderon, 1, 0, {basicClass<ContextA>("ContextA", CLSID_ContextA)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
