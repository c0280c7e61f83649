// Wardlet (this chapter's): the project record (its one class) and the four exports.
#include "SecurityContext.h"

using namespace trellis::forms;

namespace {
const Project kProject("Wardlet", LIBID_Wardlet, 1, 0,
                       {basicClass<SecurityContext>("SecurityContext", CLSID_SecurityContext)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
