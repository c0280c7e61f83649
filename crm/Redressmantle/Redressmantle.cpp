// Redressmantle: the project record (its one class) and the four exports.
#include "XMLWrapper.h"

using namespace trellis::forms;

namespace {
const Project kProject("Redressmantle", LIBID_Redressmantle, 1, 0,
                       {basicClass<XMLWrapper>("XMLWrapper", CLSID_XMLWrapper)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
