// Redressa: the project record (the worker and its compensator) and the four exports.
#include "XMLCompensatorVB.h"
#include "XMLWorkerVB.h"

using namespace trellis::forms;

namespace {
// The worker registers its compensator by the text Redressa.XMLCompensatorVB, which is the project
// name and the class name given here joined by a dot; keep the three in step when renaming.
const Project kProject("Redressa", LIBID_Redressa, 1, 0,
                       {basicClass<XMLWorkerVB>("XMLWorkerVB", CLSID_XMLWorkerVB),
                        basicClass<XMLCompensatorVB>("XMLCompensatorVB", CLSID_XMLCompensatorVB)});
}

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
