// Listenvo: the project record (its one class) and the four exports.
#include "CppSubScribe.h"

using namespace trellis::forms;

namespace {
const Project kProject("Listenvo", LIBID_Listenvo, 3, 0, {basicClass<CppSubScribe>("CppSubScribe", CLSID_CppSubScribe)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
