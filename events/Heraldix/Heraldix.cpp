// Heraldix: the project record (its one class) and the four exports.
#include "VBHeraldine.h"

using namespace trellis::forms;

namespace {
const Project kProject("Heraldix", LIBID_Heraldix, 2, 0, {basicClass<VBHeraldine>("VBHeraldine", CLSID_VBHeraldine)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
