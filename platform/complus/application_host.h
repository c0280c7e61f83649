// The seam between the catalog and the application host: starting, ending and listing the processes of
// COM+ server applications. The catalog's StartApplication and ShutdownApplication and the MtsGrp object
// come through here; the host process (tools/apphost) supplies the part that runs the processes.
#pragma once

#include <string>
#include <vector>

#include "base/guid.h"
#include "base/hresult.h"

namespace trellis::complus {

struct RunningApplication {
    GUID appId;
    std::u16string name;  // the application's Name in the catalog
    int32_t processId;
};

// Starts the host process of a server application. COMADMIN_E_OBJECT_DOES_NOT_EXIST for an unknown
// application, COMADMIN_E_CAN_NOT_START_APP for a library application, COMADMIN_E_START_APP_NEEDS_COMPONENTS
// for one without components; E_NOTIMPL while no application host is part of the platform.
TRELLIS_EXPORT HRESULT startApplication(const GUID& appId);
// Asks the application's host process to end. S_OK when it does not run; COMADMIN_E_OBJECT_DOES_NOT_EXIST
// for an unknown application.
TRELLIS_EXPORT HRESULT shutdownApplication(const GUID& appId);
// The server applications whose host processes run now, in the order they started.
TRELLIS_EXPORT std::vector<RunningApplication> runningApplications();

}  // namespace trellis::complus
