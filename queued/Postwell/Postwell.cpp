// Postwell: the project record (its one class) and the four exports, each handing the record to the run
// time's routine of the same purpose.
#include "FirstQueue.h"

using namespace trellis::forms;

namespace {
const Project kProject("Postwell", LIBID_Postwell, 1, 0, {basicClass<FirstQueue>("FirstQueue", CLSID_FirstQueue)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
