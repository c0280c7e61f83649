// The CRM clerk (CRMClerk, ICrmLogControl) and the resource it enlists in its transaction.
#include "complus/crm/clerk.h"

#include <algorithm>
#include <cstdio>

#include "com/com.h"
#include "complus/catalog.h"
#include "complus/crm/record.h"
#include "complus/crm/testing.h"

namespace trellis::complus::crm {

namespace {

// Gathers a worker's log records in one shared state and carries them to a compensator when the
// transaction ends. RegisterCompensator opens the state for records by enlisting a resource in the
// caller's transaction; before that, writes are refused. Records wait in memory until ForceLog or
// the prepare phase writes them to the log. Commit or abort then copies the state into a PhaseWork
// and queues it for the delivery thread. The state's mutex guards these steps, but it is released
// before compensator code runs, because that code may call back through a clerk over the same
// state.
constexpr LONG kKnownFlags = CRMREGFLAG_ALLPHASES | CRMREGFLAG_FAILIFINDOUBTSREMAIN;

std::mutex& sourceLock() {
    static std::mutex m;
    return m;
}
std::function<std::optional<testing::Work>()>& workSource() {
    // Allocated once and not freed, so a call made late in process exit still finds a live
    // function object.
    static auto* source = new std::function<std::optional<testing::Work>()>();
    return *source;
}

std::u16string textOf(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// The clerk's part in the transaction: the prepare phase as the vote, then the commit or abort phase on
// the delivery thread.
class ClerkResource final : public TransactionResource {
public:
    explicit ClerkResource(std::shared_ptr<ClerkState> state) : state_(std::move(state)) {}

    // A failure returned here is a vote against the commit: TransactionImpl::end stops at the
    // first one and then aborts every enlisted resource, including those it had not yet prepared.
    HRESULT prepare() override {
        PhaseWork work;
        {
            std::lock_guard lock(state_->mutex);
            // What was written reaches the log before any phase can act on it.
            if (HRESULT hr = state_->forceLocked(); FAILED(hr)) return hr;
            // Without a prepare phase no compensator is asked, and having the records in the log
            // is enough for a yes vote.
            if (!(state_->header.flags & CRMREGFLAG_PREPAREPHASE)) return S_OK;
            work = workLocked();
        }
        // The mutex must be free here. The compensator runs on another thread while this one
        // waits, so a call it makes on its log control would otherwise deadlock.
        HRESULT vote = runDelivery([&] { return preparePhase(work); });
        std::lock_guard lock(state_->mutex);
        // Keep only the records the compensator did not forget, and the compensator for the next phase.
        std::erase_if(state_->records, [&](const ClerkState::Record& r) {
            return std::none_of(work.records.begin(), work.records.end(),
                                [&](const LoggedRecord& kept) { return kept.sequence == r.sequence; });
        });
        state_->compensator = std::move(work.compensator);
        return vote;
    }
    void commit() override { finish(Outcome::Commit); }
    void abort() override { finish(Outcome::Abort); }

private:
    // Copies the state for a phase; the caller holds the mutex. The log control is a new clerk
    // over the same state, so what a compensator does through it acts on the live clerk and not on
    // this copy.
    PhaseWork workLocked() {
        PhaseWork work;
        work.header = state_->header;
        work.logged = state_->logged;
        for (const auto& r : state_->records) work.records.push_back({r.sequence, r.bytes});
        work.compensator = state_->compensator;
        work.logControl = makeClerk(state_);
        return work;
    }

    // Abort can arrive without a prepare, when the work was doomed or an earlier resource voted
    // no. Records may then be unforced and the clerk absent from the log; the phase still gets
    // them from memory, and no outcome is logged.
    void finish(Outcome outcome) {
        auto work = std::make_shared<PhaseWork>();
        {
            std::lock_guard lock(state_->mutex);
            if (state_->ending) return;  // one outcome per clerk
            state_->ending = true;
            state_->transaction.reset();
            // The outcome is durable before the phase starts, so that a host that dies in the middle
            // finishes the same phase at its next start.
            if (state_->logged && FAILED(logOutcome(state_->header.clerk, outcome)))
                fprintf(stderr, "CRM: the outcome of a clerk could not be logged\n");
            *work = workLocked();
            // The work now holds the reference, so the last release can happen on the delivery
            // thread. This also breaks the cycle formed when a compensator keeps its log control,
            // which holds this state.
            state_->compensator = nullptr;
        }
        // Queued without waiting, so the transaction's end can return before the compensator has
        // run. The shared pointer keeps copies of the function from duplicating the compensator
        // reference.
        postDelivery([work, outcome] { finishPhase(*work, outcome, false); });
    }

    std::shared_ptr<ClerkState> state_;
};

class Clerk final : public Object<ICrmLogControl> {
public:
    explicit Clerk(std::shared_ptr<ClerkState> state) : state_(std::move(state)) {}

    HRESULT get_TransactionUOW(BSTR* pVal) override {
        if (!pVal) return E_POINTER;
        *pVal = nullptr;
        GUID uow;
        {
            std::lock_guard lock(state_->mutex);
            // Once registered, the clerk answers with the unit of work it enlisted in, even if the
            // caller now runs in another context. Before that it answers for the caller's current
            // transaction.
            if (state_->registered) {
                uow = state_->header.unitOfWork;
            } else {
                auto work = currentWork();
                if (!work || !work->transaction) return XACT_E_NOTRANSACTION;
                uow = work->transaction->id();
            }
        }
        std::u16string text = guidToString16(uow);
        *pVal = SysAllocStringLen(text.data(), UINT(text.size()));
        return *pVal ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT RegisterCompensator(LPCWSTR progId, LPCWSTR description, LONG flags) override {
        if (!progId || !*progId) return E_INVALIDARG;
        // Two tests: no unknown bit, and at least one phase. CRMREGFLAG_FAILIFINDOUBTSREMAIN alone
        // passes the first but fails the second, since it names no phase.
        if ((flags & ~kKnownFlags) || !(flags & CRMREGFLAG_ALLPHASES)) return E_INVALIDARG;
        std::lock_guard lock(state_->mutex);
        if (state_->registered || state_->ending) return E_UNEXPECTED;
        auto work = currentWork();
        if (!work || !work->transaction) return XACT_E_NOTRANSACTION;
        if (!crmEnabled(work->application)) return E_FAIL;
        if (recovering(work->application)) return XACT_E_RECOVERYINPROGRESS;
        CLSID clsid;
        if (HRESULT hr = CLSIDFromProgID(progId, &clsid); FAILED(hr)) return hr;

        // The header is filled before enlisting, as the resource reads it through the shared
        // state. If enlisting fails, registered stays false, so these values are not used and a
        // later attempt overwrites them.
        ClerkHeader& h = state_->header;
        h.application = work->application;
        h.unitOfWork = work->transaction->id();
        h.progId = textOf(progId);
        h.description = textOf(description);
        h.flags = flags;
        h.ownerPid = selfPid();
        h.ownerStart = selfStart();
        // Refuses a transaction that has ended or is doomed, and that code goes back to the
        // caller. The transaction's own mutex is taken inside this one; TransactionImpl::end calls
        // resources without holding its mutex, so the order is not reversed.
        if (HRESULT hr = work->transaction->enlist(std::make_shared<ClerkResource>(state_)); FAILED(hr))
            return hr;
        state_->transaction = work->transaction;
        state_->registered = true;
        return S_OK;
    }

    HRESULT WriteLogRecordVariants(VARIANT* record) override {
        // Encoding comes before the lock and the registration check, so a record that cannot be
        // encoded reports that error even on an unregistered clerk.
        auto bytes = encodeRecord(record);
        if (!bytes) return bytes.hr();
        return append(std::move(*bytes));
    }

    HRESULT ForceLog() override {
        std::lock_guard lock(state_->mutex);
        if (!state_->registered) return E_UNEXPECTED;
        return state_->forceLocked();
    }

    HRESULT ForgetLogRecord() override {
        std::lock_guard lock(state_->mutex);
        if (!state_->registered || state_->ending || state_->records.empty()) return E_UNEXPECTED;
        const ClerkState::Record last = state_->records.back();
        // A forced record must leave the log first. If that fails, it stays in memory too and the
        // two still agree; an unforced record exists in memory alone.
        if (last.forced)
            if (HRESULT hr = forgetLoggedRecord(state_->header.clerk, last.sequence); FAILED(hr)) return hr;
        state_->records.pop_back();
        return S_OK;
    }

    HRESULT ForceTransactionToAbort() override {
        std::shared_ptr<Transaction> transaction;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->ending) return E_UNEXPECTED;
            // Null if the clerk has not registered or the transaction is gone; the caller's
            // current transaction is then used. Dooming happens after the lock is released, and
            // the work still ends when its root does.
            transaction = state_->transaction.lock();
        }
        if (!transaction) {
            auto work = currentWork();
            if (work) transaction = work->transaction;
        }
        if (!transaction) return XACT_E_NOTRANSACTION;
        transaction->doom();
        return S_OK;
    }

    HRESULT WriteLogRecord(BLOB* blobs, ULONG count) override {
        auto bytes = encodeBlobs(blobs, count);
        if (!bytes) return bytes.hr();
        return append(std::move(*bytes));
    }

private:
    HRESULT append(std::vector<uint8_t> bytes) {
        std::lock_guard lock(state_->mutex);
        if (!state_->registered || state_->ending) return E_UNEXPECTED;
        // Numbers are not reused after a record is forgotten: write 1, 2 and 3, forget 3, and the
        // next record is 4. Sequence therefore identifies a record within its clerk, in the log
        // and in prepare's comparison.
        state_->records.push_back({state_->nextSequence++, std::move(bytes), false});
        return S_OK;
    }

    std::shared_ptr<ClerkState> state_;
};

class ClerkFactory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto state = std::make_shared<ClerkState>();
        state->header.clerk = newGuid();
        // The temporary pointer drops the creation reference when the statement ends. The caller
        // keeps the one from QueryInterface, and if that fails the new clerk is destroyed.
        return makeClerk(std::move(state))->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }  // the platform library is never unloaded
};

}  // namespace

// Answers false when the catalog cannot be read, the application is not listed or the setting is
// absent, so registration is refused in each case. Entries whose key is not a GUID are skipped.
bool crmEnabled(const GUID& application) {
    std::vector<CatalogEntry> applications;
    if (FAILED(readCollection("Applications", {}, applications))) return false;
    for (const CatalogEntry& a : applications) {
        auto id = parseGuid(std::u16string_view(a.key));
        if (!id || *id != application) continue;
        const Value* enabled = a.find("CRMEnabled");
        return enabled && enabled->isTrue();
    }
    return false;
}

HRESULT ClerkState::forceLocked() {
    std::vector<LoggedRecord> unforced;
    for (const Record& r : records)
        if (!r.forced) unforced.push_back({r.sequence, r.bytes});
    // A first call with no records still goes on, because the clerk's own row has to be written.
    // With records 1 and 2 forced and 3 new, just 3 is sent. A failed write changes no flag, so
    // the next call sends the same records again.
    if (logged && unforced.empty()) return S_OK;
    if (HRESULT hr = logRecords(header, unforced); FAILED(hr)) return hr;
    logged = true;
    for (Record& r : records) r.forced = true;
    return S_OK;
}

ComPtr<ICrmLogControl> makeClerk(std::shared_ptr<ClerkState> state) {
    return ComPtr<ICrmLogControl>::adopt(makeObject<Clerk>(std::move(state)));
}

std::optional<CurrentWork> currentWork() {
    {
        std::lock_guard lock(sourceLock());
        // An installed source replaces the object context entirely, even when it answers nullopt.
        // It runs under the source lock, which is not recursive, so it must not call setWorkSource
        // or currentWork.
        if (workSource()) {
            auto w = workSource()();
            if (!w) return std::nullopt;
            return CurrentWork{w->application, w->transaction};
        }
    }
    auto context = currentContext();
    if (!context) return std::nullopt;
    return CurrentWork{context->applicationId(), context->transaction()};
}

void testing::setWorkSource(std::function<std::optional<Work>()> source) {
    std::lock_guard lock(sourceLock());
    workSource() = std::move(source);
}

}  // namespace trellis::complus::crm

// The class object of CRMClerk, served to COM as a system class (platform/com/system_classes.cpp).
extern "C" TRELLIS_EXPORT HRESULT TrellisCrmGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    using namespace trellis;
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_CRMClerk)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = makeObject<complus::crm::ClerkFactory>();
    HRESULT hr = factory->QueryInterface(riid, ppv);
    // Gives up the creation reference; after a failed QueryInterface this destroys the factory.
    factory->Release();
    return hr;
}
