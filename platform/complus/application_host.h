// The application host: the processes of COM+ server applications (tools/apphost), one per running
// application, and the machine's table of them (<machine>/applications/, docs/apphost.md). The catalog's
// StartApplication and ShutdownApplication, the MtsGrp object and the activator of configured classes
// come through here; the host program uses the host's side below.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/hresult.h"

namespace trellis::complus {

struct RunningApplication {
    GUID appId;
    std::u16string name;  // the application's Name in the catalog when its host started
    int32_t processId;
};

// Starts the host process of a server application and waits (bounded) until it serves its classes;
// S_OK at once when it runs. COMADMIN_E_OBJECT_DOES_NOT_EXIST for an unknown application,
// COMADMIN_E_CAN_NOT_START_APP for a library application, COMADMIN_E_START_APP_NEEDS_COMPONENTS for one
// without components, COMADMIN_E_USERPASSWDNOTVALID when its identity cannot be logged on,
// CO_E_SERVER_EXEC_FAILURE when the host does not come up.
TRELLIS_EXPORT HRESULT startApplication(const GUID& appId);
// Asks the application's host process to end and waits (bounded) until it has. S_OK when it does not run;
// COMADMIN_E_OBJECT_DOES_NOT_EXIST for an unknown application.
TRELLIS_EXPORT HRESULT shutdownApplication(const GUID& appId);
// The server applications whose host processes run now, in the order they started. Entries of hosts
// that died are dropped (and removed from the table).
TRELLIS_EXPORT std::vector<RunningApplication> runningApplications();

// For the activator of configured classes: makes sure the application's host runs (starting it as
// startApplication does, CO_E_RUNAS_LOGON_FAILURE when its identity cannot be logged on) and runs
// `whileRunning` while the host cannot end (its start lock is held), so that a class object fetched
// there is held before the host could decide it is idle. Returns whileRunning's result.
TRELLIS_EXPORT HRESULT withRunningHost(const GUID& appId, const std::function<HRESULT()>& whileRunning);

// ---- The host's side (tools/apphost).

// Makes this process the host of the application: ERROR_ALREADY_EXISTS as an HRESULT when another process
// hosts it. Kept until withdrawHost or the end of the process.
TRELLIS_EXPORT HRESULT claimHost(const GUID& appId);
// Whether this process hosts the application (its classes are then served in-process here).
TRELLIS_EXPORT bool hostsApplication(const GUID& appId);
// Enters the host in the machine's table: it serves its classes from now on.
TRELLIS_EXPORT HRESULT publishHost(const GUID& appId, std::u16string_view name);
// The application's start lock, held while it lives: starters hold it while they look for a host or start
// one; a host holds it while it ends, so that no activation is half-way through.
class TRELLIS_EXPORT StartLock {
public:
    explicit StartLock(const GUID& appId);  // blocks until held
    ~StartLock();
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
// Removes the host's entry from the table and gives up the claim (call holding the start lock).
TRELLIS_EXPORT void withdrawHost(const GUID& appId);

// The host program's file: "apphost" beside the platform libraries, else in the bin/ beside their
// directory (the build's layout).
TRELLIS_EXPORT std::string hostProgram();

// Services that run in an application's host beside its class objects (a queue listener, the recovery of
// unfinished work). Each is offered every host once its class objects are registered and before it says it
// is ready; what it returns is called as the host ends, before the class objects are revoked (nothing, when
// the service has nothing to do for this application).
using HostService = std::function<std::function<void()>(const GUID& appId)>;
TRELLIS_EXPORT void addHostService(HostService service);
// The host's side: starts every service for the application and gives back their ends, in reverse order.
TRELLIS_EXPORT std::vector<std::function<void()>> startHostServices(const GUID& appId);

}  // namespace trellis::complus
