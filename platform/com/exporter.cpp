// Stub managers and interface stubs of exported objects, and the exporter's side of the channel.
#include "com/exporter.h"

#include "com/call_error.h"
#include "com/call_identity.h"
#include "com/caller.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

namespace trellis::com {

namespace {

// Object identifiers start at 1. Relaxed increments are enough here and for nextIpid, because the
// numbers need only differ; no other data is published through them.
std::atomic<OID> nextOid{1};
std::atomic<uint32_t> nextIpid{1};

// IPIDs are unique in the process: a counter and the process's random part.
IPID newIpid() {
    static const GUID processPart = newGuid();
    IPID ipid = processPart;
    // Data1 is the only part that changes: the first two IPIDs have 1 and 2 there and share the
    // other 12 bytes.
    ipid.Data1 = nextIpid.fetch_add(1, std::memory_order_relaxed);
    return ipid;
}

// One interface of one exported object. The fields are fixed before the stub enters the table, so
// a holder of the shared_ptr may read them without the mutex, as invokeExported does.
struct InterfaceStub {
    IID iid;
    IPID ipid;
    ComPtr<IRpcStubBuffer> stub;  // null for IUnknown, which has no methods of its own to call
};

// One exported object in one apartment; exporting it from a second apartment makes a second
// manager. oid, apartment and identity stay fixed once set, while the other fields change under
// the table's mutex.
struct StubManager {
    OID oid;
    std::shared_ptr<Apartment> apartment;
    IUnknown* identity;           // the key; held through `object` while connected
    ComPtr<IUnknown> object;      // cleared at disconnect
    std::vector<std::shared_ptr<InterfaceStub>> interfaces;
    // References handed out in marshaled packets and through remote QueryInterface and AddRef.
    // Together with tableStrong this decides how long the manager stays.
    uint32_t publicRefs = 0;
    uint32_t tableStrong = 0;
    // Counted so that releases can be checked, but it does not keep the manager connected.
    uint32_t tableWeak = 0;
    bool disconnected = false;
};

// Holding both pointers keeps manager and stub valid after the mutex is released. They may be
// disconnected by then, so `disconnected` has to be tested again under the mutex.
struct Found {
    std::shared_ptr<StubManager> manager;
    std::shared_ptr<InterfaceStub> stub;
};

class Table {
public:
    std::mutex mutex;
    // Ordered with the apartment id first, so the managers of one apartment lie next to each
    // other; disconnectApartment depends on that.
    std::map<std::pair<uint64_t, IUnknown*>, std::shared_ptr<StubManager>> byIdentity;
    std::unordered_map<IPID, Found, GuidHash> byIpid;

    // The caller holds the mutex. An unknown ipid gives an empty Found, which callers recognize by
    // its null manager.
    Found find(const IPID& ipid) {
        auto it = byIpid.find(ipid);
        return it == byIpid.end() ? Found{} : it->second;
    }
    // Removes a disconnected manager from the maps; under mutex.
    void forget(const StubManager& m) {
        // This drops the maps' shared_ptrs, so the caller must hold one of its own while m is in
        // use.
        byIdentity.erase({m.apartment->id(), m.identity});
        for (const auto& s : m.interfaces) byIpid.erase(s->ipid);
    }
};

Table& table() {
    static Table* t = new Table;  // never destroyed: apartments may be torn down during exit
    return *t;
}

// Disconnects m: its stubs are disconnected and released, then its object. On m's apartment's thread.
void disconnectNow(const std::shared_ptr<StubManager>& m, bool onlyIfUnused) {
    // These take what must be let go after the mutex is released. Stub and object code runs then
    // and may come back into this table, whose mutex is not recursive.
    std::vector<std::shared_ptr<InterfaceStub>> stubs;
    ComPtr<IUnknown> object;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        // Whoever sets the flag first does the work; a second disconnect, posted or direct, ends
        // here.
        if (m->disconnected) return;
        // The counts are tested again because a posted disconnect runs later: a reference added in
        // between keeps the manager.
        if (onlyIfUnused && (m->publicRefs > 0 || m->tableStrong > 0)) return;
        m->disconnected = true;
        t.forget(*m);
        stubs = m->interfaces;
        object = std::move(m->object);
    }
    for (auto& s : stubs)
        if (s->stub) s->stub->Disconnect();
    stubs.clear();
    object.reset();
}

// m's counts have fallen to nothing that holds it: it goes, in its apartment.
void scheduleDisconnect(const std::shared_ptr<StubManager>& m) {
    // An object is let go in the apartment it was exported from, so from another thread the work
    // is posted there.
    if (m->apartment->isCurrent()) {
        disconnectNow(m, true);
        return;
    }
    // The copy of m in the lambda keeps the manager alive until the posted work has run.
    m->apartment->post([m] { disconnectNow(m, true); });
}

// Lowers public references; true when the manager is left unheld. Under the table's mutex.
bool dropRefs(StubManager& m, uint32_t refs) {
    // Clamped so that the unsigned count cannot wrap: releasing 5 of 3 references leaves 0.
    m.publicRefs -= std::min(refs, m.publicRefs);
    // On true the caller must leave the mutex before scheduleDisconnect, because disconnectNow
    // locks it again.
    return m.publicRefs == 0 && m.tableStrong == 0 && !m.disconnected;
}

// The interface stub of riid on m (made if needed: on m's apartment's thread).
Result<std::shared_ptr<InterfaceStub>> interfaceStub(const std::shared_ptr<StubManager>& m, REFIID riid) {
    Table& t = table();
    {
        std::lock_guard lock(t.mutex);
        if (m->disconnected) return Error{CO_E_OBJNOTCONNECTED};
        for (const auto& s : m->interfaces)
            if (IsEqualIID(s->iid, riid)) return s;
    }
    // The stub is built without the mutex, since QueryInterface and CreateStub run the object's
    // and the marshaler's code. The price is the second search below.
    auto made = std::make_shared<InterfaceStub>();
    made->iid = riid;
    made->ipid = newIpid();
    if (!IsEqualIID(riid, IID_IUnknown)) {
        ComPtr<IUnknown> check;
        // Asking the object first makes an unsupported interface fail with the object's own code,
        // before a marshaler is looked for. The reference in check is just a test and ends with
        // this block.
        TRELLIS_TRY(m->identity->QueryInterface(riid, check.putVoid()));
        ComPtr<IPSFactoryBuffer> factory;
        TRELLIS_TRY(getMarshaler(riid, factory));
        TRELLIS_TRY(factory->CreateStub(riid, m->identity, made->stub.put()));
        if (!made->stub) return Error{E_UNEXPECTED};
    }
    std::lock_guard lock(t.mutex);
    // The manager may have been disconnected while the mutex was free; a stub added now would
    // never be taken out of byIpid.
    if (m->disconnected) return Error{CO_E_OBJNOTCONNECTED};
    for (const auto& s : m->interfaces)  // made meanwhile by another thread of the MTA
        if (IsEqualIID(s->iid, riid)) return s;
    m->interfaces.push_back(made);
    // From here on calls can find the stub by its ipid.
    t.byIpid[made->ipid] = Found{m, made};
    return made;
}

// A server-side channel for one call: GetBuffer gives the reply buffer (CoTaskMemAlloc'd).
class ReplyChannel final : public IRpcChannelBuffer {
public:
    explicit ReplyChannel(DWORD destContext) : destContext_(destContext) {}
    ~ReplyChannel() { CoTaskMemFree(reply_); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IRpcChannelBuffer)) {
            *ppv = static_cast<IRpcChannelBuffer*>(this);
            // No reference is counted, because AddRef and Release do nothing here. A stub must not
            // keep this pointer after Invoke returns.
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }  // lives on the stack of one call
    ULONG Release() override { return 1; }

    HRESULT GetBuffer(RPCOLEMESSAGE* m, REFIID) override {
        if (!m) return E_POINTER;
        // At least one byte is allocated, so an empty reply still has a buffer that is not null.
        void* buffer = CoTaskMemAlloc(m->cbBuffer ? m->cbBuffer : 1);
        if (!buffer) return E_OUTOFMEMORY;
        // The old buffer goes only after the new one exists, so a failed allocation leaves the
        // earlier reply in place.
        CoTaskMemFree(reply_);
        reply_ = buffer;
        replySize_ = m->cbBuffer;
        m->Buffer = buffer;
        m->dataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
        return S_OK;
    }
    // This side only answers: the reply leaves through takeReply.
    HRESULT SendReceive(RPCOLEMESSAGE*, ULONG*) override { return E_NOTIMPL; }
    HRESULT FreeBuffer(RPCOLEMESSAGE* m) override {
        if (m && m->Buffer == reply_) {
            CoTaskMemFree(reply_);
            reply_ = nullptr;
            m->Buffer = nullptr;
        }
        return S_OK;
    }
    HRESULT GetDestCtx(DWORD* pdwDestContext, void** ppvDestContext) override {
        if (pdwDestContext) *pdwDestContext = destContext_;
        if (ppvDestContext) *ppvDestContext = nullptr;
        return S_OK;
    }
    HRESULT IsConnected() override { return S_OK; }

    // The reply, handed over to the caller.
    void* takeReply(ULONG& size) {
        void* r = reply_;
        size = replySize_;
        // Ownership passes to the caller; with the field null, the destructor has nothing left to
        // free.
        reply_ = nullptr;
        return r;
    }

private:
    DWORD destContext_;
    void* reply_ = nullptr;
    ULONG replySize_ = 0;
};

}  // namespace

// ---- Exporting and local unmarshaling.

namespace exporter {

Result<ObjRef> exportInterface(IUnknown* object, REFIID riid, DWORD mshlflags) {
    auto apartment = currentApartment();
    if (!apartment) return Error{CO_E_NOTINITIALIZED};
    if (!apartment->alive()) return Error{CO_E_NOTINITIALIZED};
    ComPtr<IUnknown> identity;
    // COM requires QueryInterface for IUnknown to give the same pointer each time, so different
    // interface pointers of one object lead to the same manager.
    TRELLIS_TRY(object->QueryInterface(IID_IUnknown, identity.putVoid()));
    Table& t = table();
    std::shared_ptr<StubManager> m;
    bool made = false;
    {
        std::lock_guard lock(t.mutex);
        auto& slot = t.byIdentity[{apartment->id(), identity.get()}];
        if (!slot) {
            slot = std::make_shared<StubManager>();
            slot->oid = nextOid.fetch_add(1, std::memory_order_relaxed);
            slot->apartment = apartment;
            slot->identity = identity.get();
            slot->object = identity;
            made = true;
        }
        m = slot;
    }
    auto stub = interfaceStub(m, riid);
    // interfaceStub takes the mutex itself, so it was free in between and m may have been
    // disconnected since.
    std::lock_guard lock(t.mutex);
    if (!stub || m->disconnected) {
        // A manager made for this attempt and holding nothing goes again.
        if (made && !m->disconnected && m->interfaces.empty() && m->publicRefs == 0 && m->tableStrong == 0 &&
            m->tableWeak == 0) {
            // The other conditions spare a manager that another thread has begun to use. m is
            // declared before lock and so outlives it, which keeps the object's release out of the
            // mutex.
            m->disconnected = true;
            t.forget(*m);
        }
        return Error{stub ? CO_E_OBJNOTCONNECTED : stub.hr()};
    }
    ObjRef o;
    o.flags = OBJREF_STANDARD;
    o.iid = riid;
    o.std.oxid = apartment->id();
    o.std.oid = m->oid;
    o.std.ipid = (*stub)->ipid;
    if (mshlflags & MSHLFLAGS_TABLESTRONG) {
        // A table packet carries no public references. unmarshalLocal therefore takes nothing from
        // it, and it can be unmarshaled repeatedly until releaseMarshalData.
        ++m->tableStrong;
        o.std.flags = SORF_TABLESTRONG;
    } else if (mshlflags & MSHLFLAGS_TABLEWEAK) {
        ++m->tableWeak;
        o.std.flags = SORF_TABLEWEAK;
    } else {
        // The packet itself owns one reference. For a fresh object publicRefs goes from 0 to 1
        // here; unmarshalLocal takes it back to 0, and the manager goes if no strong table packet
        // holds it.
        ++m->publicRefs;
        o.std.publicRefs = 1;
    }
    if (mshlflags & MSHLFLAGS_NOPING) o.std.flags |= SORF_NOPING;
    o.resolver = localResolverAddress();
    return o;
}

HRESULT unmarshalLocal(const ObjRef& objref, REFIID riid, void** ppv) {
    *ppv = nullptr;
    Table& t = table();
    ComPtr<IUnknown> object;
    std::shared_ptr<StubManager> unheld;
    {
        std::lock_guard lock(t.mutex);
        Found f = t.find(objref.std.ipid);
        if (!f.manager || f.manager->disconnected) return CO_E_OBJNOTCONNECTED;
        // The ipid alone finds the stub; the apartment and object numbers must agree with it, or
        // the packet is refused.
        if (f.manager->apartment->id() != objref.std.oxid || f.manager->oid != objref.std.oid)
            return RPC_E_INVALID_OBJREF;
        // This reference is taken before the count drops, so the object survives for the
        // QueryInterface below even if its manager is disconnected at once.
        object = f.manager->object;
        if (!(objref.std.flags & (SORF_TABLESTRONG | SORF_TABLEWEAK)) && dropRefs(*f.manager, objref.std.publicRefs))
            unheld = f.manager;
    }
    if (unheld) scheduleDisconnect(unheld);
    return object->QueryInterface(riid, ppv);
}

HRESULT releaseMarshalData(const StdObjRef& objref) {
    Table& t = table();
    std::shared_ptr<StubManager> unheld;
    {
        std::lock_guard lock(t.mutex);
        Found f = t.find(objref.ipid);
        if (!f.manager || f.manager->disconnected) return CO_E_OBJNOTCONNECTED;
        if (f.manager->apartment->id() != objref.oxid || f.manager->oid != objref.oid) return RPC_E_INVALID_OBJREF;
        StubManager& m = *f.manager;
        bool release = false;
        if (objref.flags & SORF_TABLESTRONG) {
            // Releasing more table packets than were made is an error, and the test keeps the
            // count from wrapping below 0.
            if (m.tableStrong == 0) return E_INVALIDARG;
            --m.tableStrong;
            release = m.publicRefs == 0 && m.tableStrong == 0;
        } else if (objref.flags & SORF_TABLEWEAK) {
            if (m.tableWeak == 0) return E_INVALIDARG;
            --m.tableWeak;
            release = m.publicRefs == 0 && m.tableStrong == 0;
        } else {
            release = dropRefs(m, objref.publicRefs);
        }
        if (release) unheld = f.manager;
    }
    if (unheld) scheduleDisconnect(unheld);
    return S_OK;
}

HRESULT disconnectObject(IUnknown* object) {
    auto apartment = currentApartment();
    if (!apartment) return CO_E_NOTINITIALIZED;
    ComPtr<IUnknown> identity;
    if (FAILED(object->QueryInterface(IID_IUnknown, identity.putVoid()))) return E_INVALIDARG;
    std::shared_ptr<StubManager> m;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        // Only the export from the calling apartment is looked up; one made from another apartment
        // stays.
        auto it = t.byIdentity.find({apartment->id(), identity.get()});
        if (it == t.byIdentity.end()) return S_OK;  // nobody outside holds it
        m = it->second;
    }
    // Passing false disconnects even while references are outstanding; later calls on the old
    // ipids get CO_E_OBJNOTCONNECTED.
    disconnectNow(m, false);
    return S_OK;
}

void disconnectApartment(const Apartment& apartment) {
    std::vector<std::shared_ptr<StubManager>> managers;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        // A null pointer sorts before the real ones, so for apartment 5 the walk starts at its
        // first manager and stops at the first key of a higher apartment.
        for (auto it = t.byIdentity.lower_bound({apartment.id(), nullptr});
             it != t.byIdentity.end() && it->first.first == apartment.id(); ++it)
            managers.push_back(it->second);
    }
    // Done after the walk, because disconnectNow locks the mutex and erases from the map being
    // walked.
    for (auto& m : managers) disconnectNow(m, false);
}

}  // namespace exporter

// ---- The exporter's side of the channel.

namespace {

// One incoming call, carried into the object's apartment. It is built on the transport's thread,
// run in the apartment, and its results are read after execute returns.
class InvokeWork final : public ApartmentWork {
public:
    InvokeWork(const Found& target, RPCOLEMESSAGE& message, DWORD destContext)
        : target_(target), message_(message), channel_(destContext) {}
    void run() override {
        ComPtr<IUnknown> object;
        {
            // Tested again because the object may have been disconnected while the call waited for
            // its apartment.
            std::lock_guard lock(table().mutex);
            if (target_.manager->disconnected) {
                status = CO_E_OBJNOTCONNECTED;
                return;
            }
            object = target_.manager->object;
        }
        // Invoke works on a copy, because GetBuffer replaces Buffer and the caller's message must
        // go on describing the request.
        RPCOLEMESSAGE m = message_;
        ServingCallScope serving(caller_);
        detail::ServingSecurityScope servingSecurity(security_);
        detail::ServingErrorScope servingError;
        status = target_.stub->stub->Invoke(&m, &channel_);
        // The local reference keeps the object alive up to here, even if the call itself caused it
        // to be disconnected.
        error = servingError.take(object.get(), target_.stub->iid);
        reply = channel_.takeReply(replySize);
    }
    HRESULT status = S_OK;
    void* reply = nullptr;
    ULONG replySize = 0;
    std::optional<detail::CallError> error;  // what the failed call left for its caller

private:
    Found target_;
    RPCOLEMESSAGE& message_;
    ReplyChannel channel_;
    const uint32_t caller_ = incomingCallerProcessId();  // read on the transport's thread
    const CallSecurityPtr security_ = detail::incomingCallSecurity();
};

}  // namespace

HRESULT invokeExported(const IPID& ipid, REFIID riid, RPCOLEMESSAGE& message, ULONG& status) {
    Found target;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        target = t.find(ipid);
        if (!target.manager || target.manager->disconnected) return CO_E_OBJNOTCONNECTED;
    }
    // An ipid stands for one interface, so riid must agree with it. The IUnknown stub has no stub
    // object and cannot be called this way.
    if (!IsEqualIID(target.stub->iid, riid) || !target.stub->stub) return E_NOINTERFACE;
    InvokeWork work(target, message, MSHCTX_INPROC);
    HRESULT hr = target.manager->apartment->execute(work);
    if (FAILED(hr)) {
        // No reply is handed over on this path, so whatever run may have produced is freed here.
        CoTaskMemFree(work.reply);
        return hr;
    }
    // S_OK from this function means the call was carried out; what Invoke returned, possibly a
    // failure, goes into status.
    status = ULONG(work.status);
    // The caller now owns the reply buffer and frees it with CoTaskMemFree. The request's pointer
    // is overwritten, so a caller that must free it needs its own copy.
    message.Buffer = work.reply;
    message.cbBuffer = work.replySize;
    detail::setReplyError(std::move(work.error));
    return S_OK;
}

HRESULT remQueryInterfaceExported(const IPID& ipid, REFIID riid, uint32_t refs, IPID& result) {
    std::shared_ptr<StubManager> m;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        Found f = t.find(ipid);
        if (!f.manager || f.manager->disconnected) return CO_E_OBJNOTCONNECTED;
        m = f.manager;
    }
    HRESULT answer = E_UNEXPECTED;
    // Runs in the object's apartment because interfaceStub may query the object. The lambda uses
    // locals by reference, so it has to finish before execute returns.
    HRESULT hr = m->apartment->execute([&] {
        auto stub = interfaceStub(m, riid);
        if (!stub) {
            answer = stub.hr();
            return;
        }
        std::lock_guard lock(table().mutex);
        if (m->disconnected) {
            answer = CO_E_OBJNOTCONNECTED;
            return;
        }
        // The references are added under the same lock as the disconnected test, so they cannot
        // land on a manager that has already left the table.
        m->publicRefs += refs;
        result = (*stub)->ipid;
        answer = S_OK;
    });
    return FAILED(hr) ? hr : answer;
}

HRESULT remAddRefExported(const IPID& ipid, uint32_t refs) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Found f = t.find(ipid);
    if (!f.manager || f.manager->disconnected) return CO_E_OBJNOTCONNECTED;
    // Only a count changes, so no switch to the object's apartment is needed.
    f.manager->publicRefs += refs;
    return S_OK;
}

void remReleaseExported(const IPID& ipid, uint32_t refs) {
    std::shared_ptr<StubManager> unheld;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        Found f = t.find(ipid);
        // An unknown or disconnected ipid is ignored: the references went with the manager.
        if (!f.manager || f.manager->disconnected) return;
        if (dropRefs(*f.manager, refs)) unheld = f.manager;
    }
    if (unheld) scheduleDisconnect(unheld);
}

std::vector<ExportedObject> exportedObjects() {
    std::vector<ExportedObject> out;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // The counts are copied under one lock, so the list shows a single moment and may be out of
    // date once returned.
    for (const auto& [key, m] : t.byIdentity)
        out.push_back({m->oid, m->apartment->id(), m->publicRefs, m->tableStrong, m->tableWeak});
    return out;
}

}  // namespace trellis::com
