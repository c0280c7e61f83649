// The probe classes of the contexts tests: each object reports what its object context says, votes, and
// enlists resources that write what happens to them to <machine>/contexts-fixture.log (one line each, so
// that a test sees what happened in any process).
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ContextsFixture.h"
#include "automation/dispatch.h"
#include "automation/typelib.h"
#include "base/object.h"
#include "fixture_class_object.h"
#include "base/result.h"
#include "base/text.h"
#include "com/com.h"
#include "complus/contexts.h"
#include "kernel/module.h"
#include "registry/registry.h"

namespace {

using trellis::ComPtr;

// Implements small in-process COM classes that report the object context they run in. Probe
// answers for three CLSIDs, so each can be configured differently; while being constructed it
// makes two Helpers, and its methods ask the runtime for the current context anew on each call
// that needs it. Resources enlisted by a Probe and its activation callbacks append lines to one
// log file, which other processes can read. IDispatch is driven by the type library found in this
// module, the same one DllRegisterServer registers beside the classes.
void log(const std::string& line) {
    const char* machine = std::getenv("TRELLIS_MACHINE");
    // Without the variable the line is dropped silently, so an empty log can also mean that the
    // process had no machine directory.
    if (!machine) return;
    const std::string file = std::string(machine) + "/contexts-fixture.log", out = line + "\n";
    // Appended whole: one write of a short line, whichever process writes.
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fwrite(out.data(), 1, out.size(), f);
        // Closing flushes the line before log returns, so a reader that looks after the call finds
        // it.
        std::fclose(f);
    }
}

// The caller owns the result. Empty text becomes a non-null BSTR of length zero.
BSTR bstr(const std::string& s) {
    std::u16string w = trellis::toUtf16(s);
    return SysAllocStringLen(w.data(), UINT(w.size()));
}

// Finds the module by the address of one of its own functions, so it names this library and not
// the executable that loaded it.
std::string selfPath() {
    return trellis::kernel::moduleFileName(trellis::kernel::moduleFromAddress(reinterpret_cast<void*>(&log)));
}

// Loads the library at the first call and keeps it; after a failed load the pointer is still null,
// so the next call tries again. A null result means that the library could not be loaded or gave
// no description of iid.
ITypeInfo* typeInfo(REFIID iid) {
    // Allocated and never deleted, so no static destructor releases the library while the process
    // exits.
    static ComPtr<ITypeLib>* lib = new ComPtr<ITypeLib>;
    if (!*lib) {
        std::u16string path = trellis::toUtf16(selfPath());
        // REGKIND_NONE loads without writing to the registry; only DllRegisterServer registers.
        if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib->put()))) return nullptr;
    }
    ITypeInfo* info = nullptr;
    (*lib)->GetTypeInfoOfGuid(iid, &info);
    return info;  // the caller's reference
}

#define FIXTURE_DISPATCH(I)                                                                                \
    HRESULT GetTypeInfoCount(UINT* n) override {                                                           \
        if (!n) return E_POINTER;                                                                          \
        *n = 1;                                                                                            \
        return S_OK;                                                                                       \
    }                                                                                                      \
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** out) override {                                            \
        if (!out) return E_POINTER;                                                                        \
        *out = typeInfo(IID_##I);                                                                          \
        return *out ? S_OK : TYPE_E_CANTLOADLIBRARY;                                                       \
    }                                                                                                      \
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {               \
        ComPtr<ITypeInfo> info = ComPtr<ITypeInfo>::adopt(typeInfo(IID_##I));                             \
        return info ? DispGetIDsOfNames(info.get(), names, count, ids) : TYPE_E_CANTLOADLIBRARY;           \
    }                                                                                                      \
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* e, \
                   UINT* argErr) override {                                                                \
        ComPtr<ITypeInfo> info = ComPtr<ITypeInfo>::adopt(typeInfo(IID_##I));                             \
        if (!info) return TYPE_E_CANTLOADLIBRARY;                                                          \
        return DispInvoke(static_cast<I*>(this), info.get(), id, flags, params, result, e, argErr);        \
    }

// The current context's identifier as text, or the failure of GetObjectContext.
HRESULT currentContextId(std::string& out) {
    ComPtr<IObjectContextInfo> info;
    HRESULT hr = CoGetObjectContext(IID_IObjectContextInfo, info.putVoid());
    if (FAILED(hr)) return hr;
    GUID id{};
    TRELLIS_TRY(info->GetContextId(&id));
    out = trellis::guidToUuidString(id);
    return S_OK;
}

// Has no state of its own: it reads the context current during the call, so its answer shows where
// the instance lives.
class Helper final : public trellis::Object<IContextHelper> {
public:
    FIXTURE_DISPATCH(IContextHelper)
    HRESULT ContextId(BSTR* id) override {
        if (!id) return E_POINTER;
        *id = nullptr;
        std::string text;
        TRELLIS_TRY(currentContextId(text));
        *id = bstr(text);
        return S_OK;
    }
};

// Its name is both the label in the log and the switch for its vote in prepare.
class Resource final : public trellis::complus::TransactionResource {
public:
    explicit Resource(std::string name) : name_(std::move(name)) {}
    HRESULT prepare() override {
        log(name_ + " prepare");
        // rfind with position 0 tests for a prefix: "refuse-w" answers E_FAIL, "w" answers S_OK.
        // The call is logged either way.
        return name_.rfind("refuse", 0) == 0 ? E_FAIL : S_OK;
    }
    void commit() override { log(name_ + " commit"); }
    void abort() override { log(name_ + " abort"); }

private:
    const std::string name_;
};

// Counts the probes of one process, starting at 1, so serials compare only within a process.
// Atomic because objects may be constructed on several threads.
std::atomic<int32_t> serials{0};

// One instance serves one activation. Its serial therefore tells a caller whether a later call
// reached the same object or a new one behind the same interface pointer.
class Probe final : public trellis::Object<IContextProbe, ObjectControl> {
public:
    Probe() : serial_(++serials) {
        // A constructor cannot return an HRESULT, so empty text records that no context was
        // current.
        if (FAILED(currentContextId(constructedIn_))) constructedIn_.clear();
        // Created here, not on demand, so that the helpers show which context is current during
        // construction. A failed creation leaves a null pointer, which Made reports.
        for (auto* helper : {&first_, &second_})
            CoCreateInstance(CLSID_Helper, nullptr, CLSCTX_INPROC_SERVER, IID_IContextHelper, helper->putVoid());
    }

    FIXTURE_DISPATCH(IContextProbe)

    HRESULT Ids(BSTR* context, BSTR* activity, BSTR* transaction) override {
        if (!context || !activity || !transaction) return E_POINTER;
        *context = *activity = *transaction = nullptr;
        ComPtr<IObjectContext> oc;
        TRELLIS_TRY(GetObjectContext(oc.put()));
        ComPtr<IObjectContextInfo> info;
        TRELLIS_TRY(oc->QueryInterface(IID_IObjectContextInfo, info.putVoid()));
        GUID c{}, a{}, t{};
        TRELLIS_TRY(info->GetContextId(&c));
        // GUID_NULL stands for no activity and is turned into empty text below.
        TRELLIS_TRY(info->GetActivityId(&a));
        // The transaction id is asked for only inside a transaction, so an object without one
        // succeeds with empty text.
        const bool inTransaction = oc->IsInTransaction();
        if (inTransaction) TRELLIS_TRY(info->GetTransactionId(&t));
        *context = bstr(trellis::guidToUuidString(c));
        *activity = bstr(IsEqualGUID(a, GUID_NULL) ? "" : trellis::guidToUuidString(a));
        *transaction = bstr(inTransaction ? trellis::guidToUuidString(t) : "");
        return S_OK;
    }
    HRESULT Made(BSTR* constructedIn, BSTR* firstHelper, BSTR* secondHelper) override {
        if (!constructedIn || !firstHelper || !secondHelper) return E_POINTER;
        *constructedIn = bstr(constructedIn_);
        *firstHelper = *secondHelper = nullptr;
        // Reports here a helper creation that failed in the constructor.
        if (!first_ || !second_) return E_UNEXPECTED;
        TRELLIS_TRY(first_->ContextId(firstHelper));
        return second_->ContextId(secondHelper);
    }
    // Makes another probe from inside this object, so the new object's settings are weighed
    // against this context. The context id is read before and after, because a creation that left
    // another context current would mislead every later call on this thread.
    HRESULT Create(BSTR clsid, IContextProbe** probe) override {
        if (!probe) return E_POINTER;
        *probe = nullptr;
        // The length is taken from the BSTR, and SysStringLen gives 0 for null, so a null clsid is
        // parsed as empty text.
        auto id = trellis::parseGuid(std::u16string_view(clsid, SysStringLen(clsid)));
        if (!id) return E_INVALIDARG;
        std::string before, after;
        TRELLIS_TRY(currentContextId(before));
        // In-process only, so a probe living in an application's host makes the new object in that
        // host too.
        TRELLIS_TRY(CoCreateInstance(*id, nullptr, CLSCTX_INPROC_SERVER, IID_IContextProbe, reinterpret_cast<void**>(probe)));
        // The new object's construction ran in its own context; this call is back in this object's.
        if (FAILED(currentContextId(after)) || after != before) {
            (*probe)->Release();
            *probe = nullptr;
            // The new object has been released and the pointer cleared, as a caller does not
            // release what a failed call returns.
            return E_UNEXPECTED;
        }
        return S_OK;
    }
    // Maps a number to one context call. SetComplete and SetAbort vote and also ask for
    // deactivation; EnableCommit and DisableCommit change only the vote and keep the object. Codes
    // 5 and 6 touch only the deactivation flag, and 7 only the transaction vote.
    HRESULT Vote(int32_t how) override {
        ComPtr<IObjectContext> oc;
        TRELLIS_TRY(GetObjectContext(oc.put()));
        ComPtr<IContextState> state;
        // Queried before the switch, so an object context without IContextState fails for codes 1
        // to 4 as well.
        TRELLIS_TRY(oc->QueryInterface(IID_IContextState, state.putVoid()));
        switch (how) {
            case 1: return oc->SetComplete();
            case 2: return oc->SetAbort();
            case 3: return oc->EnableCommit();
            case 4: return oc->DisableCommit();
            case 5: return state->SetDeactivateOnReturn(VARIANT_TRUE);
            case 6: return state->SetDeactivateOnReturn(VARIANT_FALSE);
            case 7: return state->SetMyTransactionVote(TxAbort);
            default: return E_INVALIDARG;
        }
    }
    HRESULT Enlist(BSTR name) override {
        auto t = trellis::complus::currentTransaction();
        if (!t) return CONTEXT_E_NOTRANSACTION;
        // The resource is shared with the transaction, which later calls its prepare, commit or
        // abort. The name chooses its behaviour: one starting with "refuse" makes a commit fail.
        return t->enlist(std::make_shared<Resource>(trellis::toUtf8(std::u16string(name, SysStringLen(name)))));
    }
    // The process id goes with the serial because serials start again in each process.
    HRESULT Instance(int32_t* process, int32_t* serial) override {
        if (!process || !serial) return E_POINTER;
        *process = int32_t(getpid());
        *serial = serial_;
        return S_OK;
    }
    HRESULT TransactionInfo(BSTR* uow, int32_t* isoLevel, int32_t* commitFlags) override {
        if (!uow || !isoLevel || !commitFlags) return E_POINTER;
        *uow = nullptr;
        ComPtr<IObjectContextInfo> info;
        TRELLIS_TRY(CoGetObjectContext(IID_IObjectContextInfo, info.putVoid()));
        ComPtr<IUnknown> unknown;
        TRELLIS_TRY(info->GetTransaction(unknown.put()));
        ComPtr<ITransaction> transaction;
        TRELLIS_TRY(unknown->QueryInterface(IID_ITransaction, transaction.putVoid()));
        XACTTRANSINFO x{};
        TRELLIS_TRY(transaction->GetTransactionInfo(&x));
        GUID g{};
        // The unit of work is a plain byte array, so it is copied into a GUID; equal sizes keep
        // the copy within both.
        static_assert(sizeof g == sizeof x.uow.rgb);
        std::memcpy(&g, x.uow.rgb, sizeof g);
        *uow = bstr(trellis::guidToUuidString(g));
        *isoLevel = x.isoLevel;
        *commitFlags = int32_t(x.grfTCSupported);
        return S_OK;
    }
    HRESULT Security(BSTR role, VARIANT_BOOL* inRole, VARIANT_BOOL* enabled) override {
        if (!inRole || !enabled) return E_POINTER;
        ComPtr<IObjectContext> oc;
        TRELLIS_TRY(GetObjectContext(oc.put()));
        *enabled = oc->IsSecurityEnabled() ? VARIANT_TRUE : VARIANT_FALSE;
        // Starts FALSE, so a role check that fails without writing an answer reports the caller as
        // not in the role. The HRESULT of the check still reaches the caller.
        BOOL in = FALSE;
        HRESULT hr = oc->IsCallerInRole(role, &in);
        *inRole = in ? VARIANT_TRUE : VARIANT_FALSE;
        return hr;
    }

    // ObjectControl
    HRESULT Activate() override {
        log("activate " + std::to_string(serial_));
        return S_OK;
    }
    void Deactivate() override { log("deactivate " + std::to_string(serial_)); }
    // Refusing the pool means that a deactivated object is discarded, and the next activation
    // constructs a new one with a new serial.
    BOOL CanBePooled() override { return FALSE; }

private:
    const int32_t serial_;
    std::string constructedIn_;
    ComPtr<IContextHelper> first_, second_;
};

}  // namespace

extern "C" TRELLIS_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Three CLSIDs share one class, so a test can give the creating and the created object
    // different settings without separate code.
    if (IsEqualCLSID(clsid, CLSID_ProbeA) || IsEqualCLSID(clsid, CLSID_ProbeB) || IsEqualCLSID(clsid, CLSID_ProbeC))
        return trellis::testing::fixtureClassObject<Probe>(riid, ppv);
    if (IsEqualCLSID(clsid, CLSID_Helper)) return trellis::testing::fixtureClassObject<Helper>(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Every class in-process (ThreadingModel Both, ProbeC Apartment) and the type library with its interfaces.
extern "C" TRELLIS_EXPORT HRESULT DllRegisterServer() {
    namespace registry = trellis::registry;
    const std::string self = selfPath();
    for (const CLSID& clsid : {CLSID_ProbeA, CLSID_ProbeB, CLSID_ProbeC, CLSID_Helper}) {
        std::string key = "HKCR\\CLSID\\" + trellis::guidToString(clsid) + "\\InprocServer32";
        TRELLIS_TRY(registry::setValue(key, "", self));
        // "Both" lets an object live in its creator's apartment. "Apartment" makes a creation from
        // the multithreaded apartment go to a single-threaded one.
        TRELLIS_TRY(registry::setValue(key, "ThreadingModel", IsEqualCLSID(clsid, CLSID_ProbeC) ? "Apartment" : "Both"));
    }
    ComPtr<ITypeLib> lib;
    std::u16string path = trellis::toUtf16(self);
    // REGKIND_REGISTER loads and registers in one step, and its result becomes the result of the
    // whole registration.
    return LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, lib.put());
}
