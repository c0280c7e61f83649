// Recovery at the start of an application's host: the clerks that an earlier process of the application
// left in the log get the phase their transaction's outcome calls for (abort when it had none), with
// bRecovery True; meanwhile RegisterCompensator answers XACT_E_RECOVERYINPROGRESS.
#include <cstdio>
#include <set>

#include "complus/application_host.h"
#include "complus/crm/clerk.h"
#include "complus/crm/testing.h"

namespace trellis::complus::crm {

namespace {

struct Recovering {
    std::mutex mutex;
    std::set<GUID> applications;
};
Recovering& table() {
    static auto* t = new Recovering;
    return *t;
}

void setRecovering(const GUID& application, bool on) {
    std::lock_guard lock(table().mutex);
    if (on)
        table().applications.insert(application);
    else
        table().applications.erase(application);
}

std::function<void()> recover(const GUID& application) {
    std::vector<LoggedClerk> clerks;
    if (HRESULT hr = orphanedClerks(application, clerks); FAILED(hr))
        fprintf(stderr, "CRM: the log of application %s cannot be read (0x%08X)\n", guidToString(application).c_str(),
                unsigned(hr));
    if (!clerks.empty()) {
        setRecovering(application, true);
        postDelivery([application, clerks = std::move(clerks)] {
            for (const LoggedClerk& c : clerks) {
                auto state = std::make_shared<ClerkState>();
                state->header = c.header;
                state->registered = true;
                state->ending = true;  // a recovered clerk takes no more records
                PhaseWork work;
                work.header = c.header;
                work.records = c.records;
                work.logged = true;
                work.logControl = makeClerk(state);
                finishPhase(work, c.outcome == Outcome::Commit ? Outcome::Commit : Outcome::Abort, true);
            }
            setRecovering(application, false);
        });
    }
    // The host ends only once every phase handed over in it has run.
    return [] { testing::waitForDeliveries(); };
}

const bool registered = [] {
    addHostService([](const GUID& application) -> std::function<void()> {
        if (!crmEnabled(application)) return {};
        return recover(application);
    });
    return true;
}();

}  // namespace

bool recovering(const GUID& application) {
    std::lock_guard lock(table().mutex);
    return table().applications.count(application) != 0;
}

std::function<void()> testing::startRecovery(const GUID& application) { return recover(application); }

}  // namespace trellis::complus::crm
