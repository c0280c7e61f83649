// callback: the project record (its one class) and the four exports, each handing the record to the run
// time's routine of the same purpose.
#include "CallBackObj.h"

using namespace trellis::forms;

namespace {
const Project kProject("CallBack", LIBID_CallBack, 1, 0, {basicClass<CallBackObj>("CallBackObj", CLSID_CallBackObj)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
