// The catalog's side of the application host: each operation checks the application against the
// catalog; running the host processes is the application host's part, which comes with tools/apphost.
// Until then no server application runs: starting one answers E_NOTIMPL, ending one has nothing to end.
#include "complus/application_host.h"

#include "base/guid.h"
#include "complus/comadmin_errors.h"
#include "complus/store.h"

namespace trellis::complus {

namespace {

struct Application {
    int64_t row = 0;
    bool server = true;
    bool hasComponents = false;
};

HRESULT lookUp(const GUID& appId, Application& app) {
    return withConnection([&](Connection& c) -> HRESULT {
        auto row = c.find("Applications", 0, guidToString16(appId));
        if (!row) return COMADMIN_E_OBJECT_DOES_NOT_EXIST;
        app.row = *row;
        auto stored = c.loadOne(*row);
        if (stored) {
            auto activation = stored->values.find("Activation");
            app.server = activation == stored->values.end() || activation->second.number == 1;
        }
        app.hasComponents = !c.load("Components", *row).empty();
        return S_OK;
    });
}

}  // namespace

HRESULT startApplication(const GUID& appId) {
    Application app;
    if (HRESULT hr = lookUp(appId, app); FAILED(hr)) return hr;
    if (!app.server) return COMADMIN_E_CAN_NOT_START_APP;
    if (!app.hasComponents) return COMADMIN_E_START_APP_NEEDS_COMPONENTS;
    // The host process that would run it is the application host's, not yet part of the platform.
    return E_NOTIMPL;
}

HRESULT shutdownApplication(const GUID& appId) {
    Application app;
    if (HRESULT hr = lookUp(appId, app); FAILED(hr)) return hr;
    // No host process runs any application yet, so there is nothing to end.
    return S_OK;
}

std::vector<RunningApplication> runningApplications() { return {}; }

}  // namespace trellis::complus
