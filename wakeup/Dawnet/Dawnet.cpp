// Dawnet: the relay component. WakeupClass passes every WakeupProcedure call on to the IWakeup object
// its owner handed it with SetAppWakeUp; without one the call fails with run-time error 91.
#include "Dawnet.h"
#include "forms/component.h"
#include "forms/objects.h"

using namespace trellis::forms;

namespace {

class WakeupClass : public BasicClass<WakeupClass, _WakeupClass, IWakeup> {
public:
    HRESULT SetAppWakeUp(IWakeup* p) override {
        return procedure(IID__WakeupClass, [&] { m_App = p; });
    }
    HRESULT WakeupProcedure() override {
        return procedure(IID_IWakeup, [&] {
            IWakeup* app = Use(m_App).get();
            HRESULT hr = app->WakeupProcedure();
            if (FAILED(hr)) check(hr, app, IID_IWakeup);
        });
    }

private:
    ComPtr<IWakeup> m_App;
};

const Project kProject("Dawnet", LIBID_Dawnet, 1, 0, {basicClass<WakeupClass>("WakeupClass", CLSID_WakeupClass)});

}  // namespace

STDAPI DllCanUnloadNow() { return kProject.canUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return kProject.getClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return kProject.registerServer(); }
STDAPI DllUnregisterServer() { return kProject.unregisterServer(); }
