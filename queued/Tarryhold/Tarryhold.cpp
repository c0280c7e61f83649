// Tarryhold: the project record (its one class) and the four exports, each handing the record to the run
// time's routine of the same purpose.
#include "Tarryholde.h"

using namespace trellis::forms;

namespace {
const Project kProject("Tarryhal", LIBID_Tarryhal, 1, 0, {basicClass<Tarryholde>("Tarryholde", CLSID_Tarryholde)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
