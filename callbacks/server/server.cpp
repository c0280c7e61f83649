// server: the project record (its one class) and the four exports, each handing the record to the run
// time's routine of the same purpose.
#include "ServerCallback.h"

using namespace trellis::forms;

namespace {
const Project kProject("Server", LIBID_Server, 1, 0,
                       {basicClass<ServerCallback>("ServerCallback", CLSID_ServerCallback)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
