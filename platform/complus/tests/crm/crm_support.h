// What the CRM tests and their writer process share: a transaction that the test ends by hand, and a
// compensator (a class of the test program) that writes every call it gets to a journal file.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/object.h"
#include "base/text.h"
#include "com/com.h"
#include "com/activation.h"
#include "complus/crm.h"
#include "complus/crm/testing.h"

namespace crm_test {

using trellis::ComPtr;
namespace complus = trellis::complus;

// A transaction ended by the test: prepare every resource, then commit them all, or abort them all when
// one prepare fails (or the transaction is doomed).
class ManualTransaction final : public complus::Transaction {
public:
    GUID id() const override { return id_; }
    HRESULT enlist(std::shared_ptr<complus::TransactionResource> r) override {
        std::lock_guard lock(mutex_);
        if (state_ != State::Active) return XACT_E_NOTRANSACTION;
        if (doomed_) return CONTEXT_E_ABORTING;
        resources_.push_back(std::move(r));
        return S_OK;
    }
    void doom() override { doomed_ = true; }
    bool isDoomed() const override { return doomed_; }
    State state() const override { return state_; }

    // Ends the transaction as its root would: true when it committed.
    bool end(bool commit) {
        std::vector<std::shared_ptr<complus::TransactionResource>> resources;
        {
            std::lock_guard lock(mutex_);
            resources.swap(resources_);
        }
        bool ok = commit && !doomed_;
        if (ok)
            for (auto& r : resources)
                if (FAILED(r->prepare())) ok = false;
        state_ = ok ? State::Committed : State::Aborted;
        for (auto& r : resources) ok ? r->commit() : r->abort();
        return ok;
    }

private:
    GUID id_ = trellis::newGuid();
    std::mutex mutex_;
    std::vector<std::shared_ptr<complus::TransactionResource>> resources_;
    std::atomic<bool> doomed_{false};
    std::atomic<State> state_{State::Active};
};

// {5E2B7C3A-91D4-4B8E-A6F0-3C7D2E1B9A40}: the recording compensator; its "ProgID" is the CLSID's text.
inline constexpr CLSID CLSID_RecordingCompensator{
    0x5E2B7C3A, 0x91D4, 0x4B8E, {0xA6, 0xF0, 0x3C, 0x7D, 0x2E, 0x1B, 0x9A, 0x40}};
inline const char16_t* const kCompensator = u"{5E2B7C3A-91D4-4B8E-A6F0-3C7D2E1B9A40}";

// How the recording compensator behaves; the same for every object of the process.
struct Behaviour {
    std::string journal;                  // the file its calls are appended to
    bool prepareVote = true;              // what EndPrepareVariants answers
    std::atomic<bool> holdRecovery{false};  // BeginAbortVariants(True) waits until released
    bool dieInCommit = false;             // the process kills itself at BeginCommitVariants(False)
    std::mutex mutex;
    std::condition_variable released;
    std::condition_variable noted;  // after every call written to the journal
};
inline Behaviour& behaviour() {
    static Behaviour* b = new Behaviour;
    return *b;
}
inline void releaseRecovery() {
    {
        std::lock_guard lock(behaviour().mutex);
        behaviour().holdRecovery = false;
    }
    behaviour().released.notify_all();
}

// A record's values as text: "1,7,100,a.xml" (byte arrays as their bytes in hexadecimal).
inline std::string describe(const VARIANT* record) {
    if (!record || record->vt != (VT_ARRAY | VT_VARIANT) || !record->parray) return "<not a record>";
    std::ostringstream out;
    const SAFEARRAY* psa = record->parray;
    const auto* cells = static_cast<const VARIANT*>(psa->pvData);
    for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
        if (i) out << ",";
        const VARIANT& v = cells[i];
        switch (v.vt) {
            case VT_I2: out << v.iVal; break;
            case VT_I4: out << v.lVal; break;
            case VT_R8: out << v.dblVal; break;
            case VT_BOOL: out << (v.boolVal ? "True" : "False"); break;
            case VT_BSTR: out << trellis::toUtf8(v.bstrVal); break;
            case VT_EMPTY: out << "Empty"; break;
            case VT_ARRAY | VT_UI1: {
                static const char* hex = "0123456789abcdef";
                const auto* b = static_cast<const uint8_t*>(v.parray->pvData);
                out << "bytes:";
                for (ULONG k = 0; k < v.parray->rgsabound[0].cElements; ++k) out << hex[b[k] >> 4] << hex[b[k] & 15];
                break;
            }
            default: out << "vt" << v.vt; break;
        }
    }
    return out.str();
}

class RecordingCompensator final : public trellis::Object<ICrmCompensatorVariants> {
public:
    HRESULT SetLogControlVariants(ICrmLogControl* control) override {
        logControl_ = control;
        return note(control ? "SetLogControlVariants" : "SetLogControlVariants null");
    }
    HRESULT BeginPrepareVariants() override { return note("BeginPrepareVariants"); }
    HRESULT PrepareRecordVariants(VARIANT* r, VARIANT_BOOL* forget) override {
        return record("PrepareRecordVariants", r, forget);
    }
    HRESULT EndPrepareVariants(VARIANT_BOOL* ok) override {
        *ok = behaviour().prepareVote ? VARIANT_TRUE : VARIANT_FALSE;
        return note("EndPrepareVariants");
    }
    HRESULT BeginCommitVariants(VARIANT_BOOL recovery) override {
        if (behaviour().dieInCommit && !recovery) kill(getpid(), SIGKILL);
        return note(std::string("BeginCommitVariants ") + (recovery ? "True" : "False"));
    }
    HRESULT CommitRecordVariants(VARIANT* r, VARIANT_BOOL* forget) override {
        return record("CommitRecordVariants", r, forget);
    }
    HRESULT EndCommitVariants() override { return note("EndCommitVariants"); }
    HRESULT BeginAbortVariants(VARIANT_BOOL recovery) override {
        HRESULT hr = note(std::string("BeginAbortVariants ") + (recovery ? "True" : "False"));
        if (recovery) {
            std::unique_lock lock(behaviour().mutex);
            behaviour().released.wait(lock, [] { return !behaviour().holdRecovery; });
        }
        return hr;
    }
    HRESULT AbortRecordVariants(VARIANT* r, VARIANT_BOOL* forget) override {
        return record("AbortRecordVariants", r, forget);
    }
    HRESULT EndAbortVariants() override { return note("EndAbortVariants"); }

private:
    static HRESULT note(const std::string& line) {
        {
            std::lock_guard lock(behaviour().mutex);
            std::ofstream(behaviour().journal, std::ios::app) << line << "\n";
        }
        behaviour().noted.notify_all();
        return S_OK;
    }
    // A record whose first value is the text "forget" is forgotten; one whose first value is "fail"
    // fails the call.
    static HRESULT record(const char* call, VARIANT* r, VARIANT_BOOL* forget) {
        const std::string text = describe(r);
        note(std::string(call) + " " + text);
        *forget = text.rfind("forget", 0) == 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return text.rfind("fail", 0) == 0 ? E_FAIL : S_OK;
    }

    ComPtr<ICrmLogControl> logControl_;
};

class CompensatorFactory final : public trellis::Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* c = trellis::makeObject<RecordingCompensator>();
        HRESULT hr = c->QueryInterface(riid, ppv);
        c->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

inline HRESULT compensatorClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!IsEqualCLSID(clsid, CLSID_RecordingCompensator)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* f = trellis::makeObject<CompensatorFactory>();
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}

inline void installCompensator(const std::string& journal) {
    behaviour().journal = journal;
    trellis::com::registerSystemClass(CLSID_RecordingCompensator, compensatorClassObject);
}

// The caller's work, as the CRM sees it: set by the test, read by the clerk on any thread.
struct CurrentWork {
    std::mutex mutex;
    std::optional<complus::crm::testing::Work> work;
};
inline CurrentWork& current() {
    static CurrentWork* w = new CurrentWork;
    return *w;
}
inline void setWork(std::optional<complus::crm::testing::Work> w) {
    std::lock_guard lock(current().mutex);
    current().work = std::move(w);
}
inline void useManualWork() {
    complus::crm::testing::setWorkSource([] {
        std::lock_guard lock(current().mutex);
        return current().work;
    });
}

// A record of VARIANTs (VT_ARRAY | VT_VARIANT) that the test owns.
class Record {
public:
    Record() { VariantInit(&v_); }
    ~Record() { VariantClear(&v_); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    // (command, account, balance, path): the shape of the account worker's records.
    static std::unique_ptr<Record> account(int16_t command, int32_t account, double balance, const char16_t* path) {
        auto r = std::make_unique<Record>();
        r->v_.vt = VT_ARRAY | VT_VARIANT;
        r->v_.parray = SafeArrayCreateVector(VT_VARIANT, 0, 4);
        auto* c = static_cast<VARIANT*>(r->v_.parray->pvData);
        c[0].vt = VT_I2, c[0].iVal = command;
        c[1].vt = VT_I4, c[1].lVal = account;
        c[2].vt = VT_R8, c[2].dblVal = balance;
        c[3].vt = VT_BSTR, c[3].bstrVal = SysAllocString(path);
        return r;
    }
    static std::unique_ptr<Record> text(const char16_t* first) {
        auto r = std::make_unique<Record>();
        r->v_.vt = VT_ARRAY | VT_VARIANT;
        r->v_.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
        auto* c = static_cast<VARIANT*>(r->v_.parray->pvData);
        c[0].vt = VT_BSTR, c[0].bstrVal = SysAllocString(first);
        return r;
    }
    VARIANT* get() { return &v_; }
    // The same record by reference, as a Basic caller hands it over.
    VARIANT byReference() {
        VARIANT r;
        VariantInit(&r);
        r.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
        r.pparray = &v_.parray;
        return r;
    }

private:
    VARIANT v_;
};

inline ComPtr<ICrmLogControl> newClerk() {
    ComPtr<ICrmLogControl> clerk;
    CoCreateInstance(CLSID_CRMClerk, nullptr, CLSCTX_INPROC_SERVER, IID_ICrmLogControl, clerk.putVoid());
    return clerk;
}

}  // namespace crm_test
