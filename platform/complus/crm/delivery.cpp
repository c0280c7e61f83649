// The delivery thread and the phases it runs on the compensators.
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "base/text.h"
#include "com/apartment.h"
#include "com/com.h"
#include "complus/crm/clerk.h"
#include "complus/crm/record.h"
#include "complus/crm/testing.h"
#include "kernel/message.h"
#include "kernel/sync.h"

namespace trellis::complus::crm {

namespace {

// Runs compensator work on one apartment thread, so each compensator is created, called and
// released where it belongs. Work arrives either through post, which queues it and returns, or
// through run, which waits for its result; both start the thread on first use. The prepare phase
// comes through run because its vote is needed at once, and a live clerk's commit or abort comes
// through post. A count of posted work, guarded by the mutex, lets waitIdle tell when the queue
// has drained. The phase functions below assume they are already on this thread.
class Delivery {
public:
    static Delivery& instance() {
        static Delivery* d = new Delivery;  // never destroyed: its thread runs until the process ends
        return *d;
    }

    void post(std::function<void()> work) {
        {
            // Counted before queueing, so waitIdle cannot see zero while this work is on its way.
            // The lock ends here because apartment() takes the same mutex.
            std::lock_guard lock(mutex_);
            ++pending_;
        }
        auto apartment = this->apartment();
        bool queued = apartment && apartment->post([this, work = std::move(work)] {
            work();
            done();
        });
        // The count must still come down for work that will not run, or waitIdle would wait
        // forever.
        if (!queued) {
            fprintf(stderr, "CRM: the delivery thread is gone; a phase was not run\n");
            done();
        }
    }

    // A failure to reach the thread takes precedence over the work's own result. This work is not
    // counted in pending_, so waitIdle does not wait for it.
    HRESULT run(const std::function<HRESULT()>& work) {
        auto apartment = this->apartment();
        if (!apartment) return E_UNEXPECTED;
        HRESULT result = E_UNEXPECTED;
        HRESULT hr = apartment->execute([&] { result = work(); });
        return FAILED(hr) ? hr : result;
    }

    void waitIdle() {
        {
            std::lock_guard lock(mutex_);
            if (pending_ == 0) return;
        }
        auto apartment = this->apartment();
        if (apartment && apartment->isCurrent()) return;  // work waiting for work of its own thread
        // The event can still be signalled from an earlier drain, so the count decides and the
        // event merely wakes the waiter.
        com::waitDispatching(idle_, [this] {
            std::lock_guard lock(mutex_);
            return pending_ == 0;
        });
    }

private:
    Delivery() : idle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

    // Blocks the first callers until the thread has tried to enter its apartment. Null means it
    // could not, and later calls get null as well because the thread is started once. Must be
    // called without the mutex held.
    std::shared_ptr<com::Apartment> apartment() {
        std::call_once(started_, [this] {
            std::thread([this] {
                HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                {
                    std::lock_guard lock(mutex_);
                    if (SUCCEEDED(hr)) apartment_ = com::currentApartment();
                    // Set on failure too, otherwise callers would wait forever for an apartment
                    // that will not come.
                    ready_ = true;
                }
                ready_cv_.notify_all();
                if (FAILED(hr)) return;
                MSG msg;
                // GetMessageW returns 0 for WM_QUIT and -1 for an error; both end the loop.
                while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
            }).detach();
        });
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [this] { return ready_; });
        return apartment_;
    }

    void done() {
        std::lock_guard lock(mutex_);
        if (--pending_ == 0) SetEvent(idle_);
    }

    std::once_flag started_;
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    std::shared_ptr<com::Apartment> apartment_;
    int pending_ = 0;
    HANDLE idle_;
};

void report(const PhaseWork& work, const char* what, HRESULT hr) {
    fprintf(stderr, "CRM: compensator %s of clerk %s: %s failed with 0x%08X\n", toUtf8(work.header.progId).c_str(),
            guidToString(work.header.clerk).c_str(), what, unsigned(hr));
}

// Does nothing if the prepare phase already left a compensator, so the same object sees both
// phases. A failed SetLogControlVariants is reported but does not count as failure, and the phase
// goes on.
HRESULT makeCompensator(PhaseWork& work) {
    if (work.compensator) return S_OK;
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(work.header.progId.c_str(), &clsid);
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_ICrmCompensatorVariants, work.compensator.putVoid());
    if (FAILED(hr)) {
        report(work, "creation", hr);
        return hr;
    }
    if (HRESULT set = work.compensator->SetLogControlVariants(work.logControl.get()); FAILED(set))
        report(work, "SetLogControlVariants", set);
    return S_OK;
}

using RecordCall = HRESULT (ICrmCompensatorVariants::*)(VARIANT*, VARIANT_BOOL*);

// Hands every record over in the order written; a record the compensator forgets leaves the clerk.
void deliverRecords(PhaseWork& work, RecordCall call, const char* what) {
    for (auto it = work.records.begin(); it != work.records.end();) {
        VARIANT record;
        HRESULT hr = decodeRecord(it->bytes, &record);
        // An unreadable record is reported and kept, and the ones after it are still delivered.
        if (FAILED(hr)) {
            report(work, "reading a logged record", hr);
            ++it;
            continue;
        }
        VARIANT_BOOL forget = VARIANT_FALSE;
        hr = (work.compensator.get()->*call)(&record, &forget);
        VariantClear(&record);
        if (FAILED(hr)) report(work, what, hr);
        // The forget flag counts only if the call succeeded. With records 1, 2 and 3 and a forget
        // on 2, erase moves on to 3 and leaves 1 and 3 for the next phase.
        if (SUCCEEDED(hr) && forget) {
            if (work.logged) forgetLoggedRecord(work.header.clerk, it->sequence);
            it = work.records.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void postDelivery(std::function<void()> work) { Delivery::instance().post(std::move(work)); }

HRESULT runDelivery(const std::function<HRESULT()>& work) { return Delivery::instance().run(work); }

void testing::waitForDeliveries() { Delivery::instance().waitIdle(); }

// The vote depends on creating the compensator and on its Begin and End calls. A failure on a
// single record is reported without changing the vote.
HRESULT preparePhase(PhaseWork& work) {
    if (HRESULT hr = makeCompensator(work); FAILED(hr)) return hr;
    if (HRESULT hr = work.compensator->BeginPrepareVariants(); FAILED(hr)) {
        report(work, "BeginPrepareVariants", hr);
        return hr;
    }
    deliverRecords(work, &ICrmCompensatorVariants::PrepareRecordVariants, "PrepareRecordVariants");
    // Starts as a no, so a compensator that succeeds without setting it aborts the transaction.
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (HRESULT hr = work.compensator->EndPrepareVariants(&ok); FAILED(hr)) {
        report(work, "EndPrepareVariants", hr);
        return hr;
    }
    return ok ? S_OK : E_FAIL;
}

void finishPhase(PhaseWork& work, Outcome outcome, bool recovery) {
    const bool commit = outcome == Outcome::Commit;
    const int32_t wanted = commit ? CRMREGFLAG_COMMITPHASE : CRMREGFLAG_ABORTPHASE;
    // A phase the clerk did not register for needs no compensator: with CRMREGFLAG_COMMITPHASE
    // alone, an abort goes straight to the cleanup below and the clerk leaves the log.
    if (work.header.flags & wanted) {
        if (FAILED(makeCompensator(work))) {
            // Left in the log: the next start of the application's host tries again.
            work.logControl = nullptr;
            return;
        }
        const VARIANT_BOOL recovering = recovery ? VARIANT_TRUE : VARIANT_FALSE;
        ICrmCompensatorVariants* c = work.compensator.get();
        if (commit) {
            // Failures from here on are reported and passed over, since the outcome is already
            // decided and the remaining records still need their call.
            if (HRESULT hr = c->BeginCommitVariants(recovering); FAILED(hr)) report(work, "BeginCommitVariants", hr);
            deliverRecords(work, &ICrmCompensatorVariants::CommitRecordVariants, "CommitRecordVariants");
            if (HRESULT hr = c->EndCommitVariants(); FAILED(hr)) report(work, "EndCommitVariants", hr);
        } else {
            if (HRESULT hr = c->BeginAbortVariants(recovering); FAILED(hr)) report(work, "BeginAbortVariants", hr);
            deliverRecords(work, &ICrmCompensatorVariants::AbortRecordVariants, "AbortRecordVariants");
            if (HRESULT hr = c->EndAbortVariants(); FAILED(hr)) report(work, "EndAbortVariants", hr);
        }
    }
    // Released here, on the thread the compensator was made on.
    work.compensator = nullptr;
    work.logControl = nullptr;
    // Removal comes last, so a host that dies during the phase leaves the clerk in the log. A
    // compensator must therefore accept being given the same record again.
    if (work.logged)
        if (HRESULT hr = removeClerk(work.header.clerk); FAILED(hr)) report(work, "removing the finished clerk", hr);
}

}  // namespace trellis::complus::crm
