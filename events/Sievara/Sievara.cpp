// Sievara: the project record (its one class) and the four exports.
#include "VBFilter.h"

using namespace trellis::forms;

namespace {
const Project kProject("Sievara", LIBID_Sievara, 2, 0, {basicClass<VBFilter>("VBFilter", CLSID_VBFilter)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
