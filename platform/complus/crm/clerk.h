// Inside the CRM: a clerk's state, shared by the clerk objects that callers and compensators hold and by
// the resource the clerk enlists in its transaction; the thread that runs the compensators; recovery.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/object.h"
#include "complus/contexts.h"
#include "complus/crm.h"
#include "complus/crm/log.h"

namespace trellis::complus::crm {

// The application and transaction of the calling code (from its object context); nullopt outside any.
struct CurrentWork {
    GUID application{};
    std::shared_ptr<Transaction> transaction;  // null: the context has none
};
std::optional<CurrentWork> currentWork();

struct ClerkState {
    std::mutex mutex;
    ClerkHeader header;
    bool registered = false;
    // Weak: the transaction holds the clerk's resource, which holds this state.
    std::weak_ptr<Transaction> transaction;
    struct Record {
        int64_t sequence;
        std::vector<uint8_t> bytes;
        bool forced;
    };
    std::vector<Record> records;  // in order of writing; forgotten ones are gone
    int64_t nextSequence = 1;
    bool logged = false;  // the clerk has a row in the log
    bool ending = false;  // the transaction is ending: no more records
    // The compensator made for the prepare phase, kept for the phase that follows (CRM thread only).
    ComPtr<ICrmCompensatorVariants> compensator;

    // Writes the records not yet forced (and the clerk's row); holds mutex.
    HRESULT forceLocked();
};

// A clerk object over a state (the one a worker creates, or the one handed to a compensator).
ComPtr<ICrmLogControl> makeClerk(std::shared_ptr<ClerkState> state);

// The thread of the process that creates the compensators and calls them: a single-threaded apartment
// that dispatches messages while it waits, so that compensators may show message boxes and be called.
// post() queues work; run() runs work there and waits (dispatching, from a single-threaded caller).
void postDelivery(std::function<void()> work);
HRESULT runDelivery(const std::function<HRESULT()>& work);

// What a phase needs, whether the clerk is live or recovered from the log.
struct PhaseWork {
    ClerkHeader header;
    std::vector<LoggedRecord> records;
    bool logged = false;
    ComPtr<ICrmCompensatorVariants> compensator;  // made on first need
    ComPtr<ICrmLogControl> logControl;            // handed to the compensator
};
// On the delivery thread. The prepare phase: its vote (S_OK or a failure that aborts the transaction);
// records the compensator forgets are dropped from work.records (and the log).
HRESULT preparePhase(PhaseWork& work);
// Commit or abort phase, then the clerk leaves the log (unless the compensator cannot be made, when
// the clerk stays for the next recovery).
void finishPhase(PhaseWork& work, Outcome outcome, bool recovery);

// Whether the catalog has the application with its CRM switched on.
bool crmEnabled(const GUID& application);

// Whether the application's CRM is recovering in this process now.
bool recovering(const GUID& application);

}  // namespace trellis::complus::crm
