// Proxy managers, their interface proxies and the client channel.
#include "com/importer.h"

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "com/call_error.h"
#include "com/call_identity.h"
#include "com/transports.h"

namespace trellis::com::importer {

namespace {

// {5B3E9D70-8C21-4E5A-B6F4-2D9A7C1E3F81}: answered by a proxy manager with itself.
constexpr IID IID_ProxyManagerInside{0x5B3E9D70, 0x8C21, 0x4E5A, {0xB6, 0xF4, 0x2D, 0x9A, 0x7C, 0x1E, 0x3F, 0x81}};

// A send that did not reach the stub leaves the status at this value.
constexpr ULONG kNotDelivered = 0xFFFFFFFF;

// Names one imported object as one apartment sees it, and is the key of the table of proxy
// managers. The same oxid and oid imported from two apartments give two keys, since home differs,
// and so two managers that share no proxies.
struct Key {
    uint64_t home;
    uint16_t tower;
    std::u16string address;
    OXID oxid;
    OID oid;
    friend bool operator<(const Key& a, const Key& b) {
        // Compares all five fields, so two keys are equivalent in the map only when they agree on
        // all of them. The string address comes last and is compared only when the numbers tie.
        return std::tie(a.home, a.oxid, a.oid, a.tower, a.address) < std::tie(b.home, b.oxid, b.oid, b.tower, b.address);
    }
};

// The channel of one interface proxy: the connection to the exporter and the interface's IPID.
class ClientChannel final : public trellis::Object<IRpcChannelBuffer> {
public:
    // The channel shares ownership of the connection, so a proxy that still holds its channel
    // can't outlive the connection it sends on.
    ClientChannel(std::shared_ptr<Connection> connection, const IPID& ipid, REFIID iid)
        : connection_(std::move(connection)), ipid_(ipid), iid_(iid) {}

    HRESULT GetBuffer(RPCOLEMESSAGE* m, REFIID) override {
        if (!m) return E_POINTER;
        // An empty request still gets one byte, so a null result can only mean that memory ran
        // out. The block must come from the COM task allocator because SendReceive and FreeBuffer
        // hand it to CoTaskMemFree.
        void* buffer = CoTaskMemAlloc(m->cbBuffer ? m->cbBuffer : 1);
        if (!buffer) return E_OUTOFMEMORY;
        m->Buffer = buffer;
        m->dataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
        return S_OK;
    }

    // Sends the request in m and, on success, leaves the reply in its place. Buffer ownership
    // depends on the outcome: if the send fails, the request stays in m for the proxy to free; if
    // the stub answers, the request is freed here and m holds the reply; if the answer is a
    // failure status, the reply is freed too and m is left empty.
    HRESULT SendReceive(RPCOLEMESSAGE* m, ULONG* pStatus) override {
        if (!m) return E_POINTER;
        if (disconnected_.load(std::memory_order_acquire)) return CO_E_OBJNOTCONNECTED;
        // Kept aside because a successful send puts the reply buffer into m->Buffer, and the
        // request could no longer be found to free it.
        void* request = m->Buffer;
        ULONG status = 0;
        // Works on a copy of the blanket, so a SetBlanket from another thread changes later calls
        // but not the one being prepared.
        auto security = detail::outgoingSecurity(blanket(), connection_->destContext() != MSHCTX_INPROC);
        if (!security) return security.hr();
        // Lives until the method returns, so the security settings cover the whole send.
        detail::OutgoingSecurityScope carrying(*security);
        // Drops any error left on this thread by an earlier call; otherwise the take after the
        // send could report it as belonging to this one.
        detail::takeReplyError();
        HRESULT hr = connection_->sendReceive(ipid_, iid_, *m, status);
        // What the failed call's object described goes on this thread before the proxy returns its result.
        auto error = detail::takeReplyError();
        if (FAILED(hr)) return hr;  // the request is still in m, for FreeBuffer
        if (error) detail::installCallError(*error);
        CoTaskMemFree(request);
        if (pStatus) *pStatus = status;
        // The status is read as an HRESULT, so only values with the top bit set end the call here.
        // For example, 0x80004005 is returned as E_FAIL with the reply discarded, while 1 goes to
        // the proxy through pStatus with the reply intact.
        if (FAILED(HRESULT(status))) {
            CoTaskMemFree(m->Buffer);
            m->Buffer = nullptr;
            m->cbBuffer = 0;
            return HRESULT(status);
        }
        return S_OK;
    }

    HRESULT FreeBuffer(RPCOLEMESSAGE* m) override {
        if (!m) return E_POINTER;
        CoTaskMemFree(m->Buffer);
        // Cleared so that a second FreeBuffer on the same message is harmless: CoTaskMemFree
        // ignores null.
        m->Buffer = nullptr;
        return S_OK;
    }

    HRESULT GetDestCtx(DWORD* pdwDestContext, void** ppvDestContext) override {
        if (pdwDestContext) *pdwDestContext = connection_->destContext();
        if (ppvDestContext) *ppvDestContext = nullptr;
        return S_OK;
    }

    // S_FALSE is a success code, so callers must compare with S_OK; SUCCEEDED is true in both
    // cases.
    HRESULT IsConnected() override { return disconnected_.load(std::memory_order_acquire) ? S_FALSE : S_OK; }

    // One way: nothing sets the flag back. Later SendReceive calls fail before touching the
    // connection, but a call already past the check runs to its end.
    void disconnect() { disconnected_.store(true, std::memory_order_release); }

    detail::Blanket blanket() {
        std::lock_guard lock(blanketMutex_);
        return blanket_;
    }
    void setBlanket(detail::Blanket b) {
        std::lock_guard lock(blanketMutex_);
        blanket_ = std::move(b);
    }

private:
    std::shared_ptr<Connection> connection_;
    IPID ipid_;
    IID iid_;
    std::atomic<bool> disconnected_{false};
    // Guards only blanket_. ProxyManager takes it while holding its own mutex_, so code under this
    // lock must not call back into the manager.
    std::mutex blanketMutex_;
    detail::Blanket blanket_ = detail::defaultBlanket();
};

class Table;
Table& table();

}  // namespace

// Stands for one remote object in one apartment. It is the outer unknown of the interface proxies
// it creates, so references taken on any of their interfaces count here, and the last Release
// tears everything down through destroy. It also records how many public references it holds at
// the exporter, to give them back once.
class ProxyManager final : public IMarshal, public IClientSecurity {
public:
    ProxyManager(Key key, std::shared_ptr<Connection> connection, ResolverAddress resolver, const IPID& ipid,
                 uint32_t refs)
        : key_(std::move(key)),
          connection_(std::move(connection)),
          resolver_(std::move(resolver)),
          anyIpid_(ipid),
          remoteRefs_(refs) {}

    // Both bases derive from IUnknown, so the cast has to pick one. It picks IMarshal, the same
    // pointer QueryInterface returns for IID_IUnknown; COM identity comparisons rely on the two
    // agreeing.
    IUnknown* identity() { return static_cast<IUnknown*>(static_cast<IMarshal*>(this)); }
    const Key& key() const { return key_; }
    Connection& connection() { return *connection_; }

    // ---- IUnknown: the identity of the imported object.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        // Acquire-release ordering makes what other threads did before their Release visible to
        // the thread that runs destroy.
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) destroy();
        return left;
    }
    // AddRef unless the last reference is already gone (a manager being destroyed is not revived).
    bool tryAddRef() {
        // A failed exchange reloads n, so the loop retries with the current count: 2 becomes 3,
        // but once 0 is seen the answer is false. Table lookups need this because a manager stays
        // in the table for a moment after its count reaches zero.
        ULONG n = refs_.load(std::memory_order_relaxed);
        while (n > 0)
            if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        return false;
    }

    // ---- IMarshal: marshaling a proxy names the object itself.
    HRESULT GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* pCid) override {
        if (!pCid) return E_POINTER;
        *pCid = CLSID_StdMarshal;
        return S_OK;
    }
    HRESULT GetMarshalSizeMax(REFIID riid, void*, DWORD, void*, DWORD, DWORD* pSize) override {
        if (!pSize) return E_POINTER;
        // The size is found by encoding a sample OBJREF with this object's resolver address, whose
        // length varies.
        ObjRef o;
        o.iid = riid;
        o.resolver = resolver_;
        *pSize = DWORD(encodeObjRef(o).size());
        return S_OK;
    }
    HRESULT MarshalInterface(IStream* pStm, REFIID riid, void*, DWORD, void*, DWORD mshlflags) override {
        if (!pStm) return E_INVALIDARG;
        // The marshaled OBJREF already owns one reference at the exporter, taken by marshal, so
        // from here on it must either reach the stream or be given back.
        auto o = marshal(riid, mshlflags);
        if (!o) return o.hr();
        auto bytes = encodeObjRef(*o);
        ULONG written = 0;
        HRESULT hr = pStm->Write(bytes.data(), ULONG(bytes.size()), &written);
        // A short write counts as a failure even when the stream reports success: nobody could
        // unmarshal the truncated OBJREF, and its reference would stay held at the exporter.
        if (FAILED(hr) || written != bytes.size()) {
            connection_->remRelease(o->std.ipid, o->std.publicRefs);
            return FAILED(hr) ? hr : STG_E_MEDIUMFULL;
        }
        return S_OK;
    }
    HRESULT UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        auto bytes = readObjRefBytes(pStm);
        if (!bytes) return bytes.hr();
        return trellis::com::unmarshalInterface(*bytes, riid, ppv);
    }
    HRESULT ReleaseMarshalData(IStream* pStm) override {
        auto bytes = readObjRefBytes(pStm);
        if (!bytes) return bytes.hr();
        return trellis::com::releaseMarshalData(*bytes);
    }
    HRESULT DisconnectObject(DWORD) override { return S_OK; }

    // ---- IClientSecurity: the settings of the interface proxy pProxy (of the manager's own unknown when
    // pProxy is no interface proxy of it).
    HRESULT QueryBlanket(IUnknown* pProxy, DWORD* pAuthnSvc, DWORD* pAuthzSvc, OLECHAR** pServerPrincName,
                         DWORD* pAuthnLevel, DWORD* pImpLevel, void** pAuthInfo, DWORD* pCapabilites) override {
        if (!pProxy) return E_INVALIDARG;
        // Matching is by pointer value, so the caller must pass the interface pointer itself. The
        // manager's IUnknown or IMarshal matches no entry and yields unknownBlanket_.
        detail::Blanket b = blanketOf(pProxy);
        if (pAuthnSvc) *pAuthnSvc = b.authnSvc;
        if (pAuthzSvc) *pAuthzSvc = b.authzSvc;
        if (pServerPrincName) *pServerPrincName = detail::copyPrincipal(b.principal);
        if (pAuthnLevel) *pAuthnLevel = b.authnLevel;
        if (pImpLevel) *pImpLevel = b.impLevel;
        if (pAuthInfo) *pAuthInfo = nullptr;
        if (pCapabilites) *pCapabilites = b.capabilities;
        return S_OK;
    }
    HRESULT SetBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                       DWORD dwAuthnLevel, DWORD dwImpLevel, void*, DWORD dwCapabilities) override {
        if (!pProxy) return E_INVALIDARG;
        // Changes are applied to a copy and stored only on success, so rejected settings leave the
        // current blanket untouched.
        detail::Blanket b = blanketOf(pProxy);
        HRESULT hr = detail::applyBlanket(b, dwAuthnSvc, dwAuthzSvc, pServerPrincName, dwAuthnLevel, dwImpLevel,
                                          dwCapabilities);
        if (FAILED(hr)) return hr;
        // Lock order is mutex_ first, then the channel's blanketMutex_ inside setBlanket;
        // blanketOf follows the same order.
        std::lock_guard lock(mutex_);
        for (auto& i : interfaces_)
            if (i.pointer == pProxy) {
                i.channel->setBlanket(std::move(b));
                return S_OK;
            }
        unknownBlanket_ = std::move(b);
        return S_OK;
    }
    HRESULT CopyProxy(IUnknown*, IUnknown** ppCopy) override {
        if (ppCopy) *ppCopy = nullptr;
        return E_NOTIMPL;
    }

    // ---- The manager's own work.

    // The interface proxy of riid for the exporter's interface ipid, made unless there is one.
    HRESULT addInterface(REFIID riid, const IPID& ipid);
    void addRemoteRefs(uint32_t refs) {
        std::lock_guard lock(mutex_);
        remoteRefs_ += refs;
    }
    // Moves the count out, leaving zero, so that the later disconnect of this manager releases
    // nothing. unmarshal uses it when a duplicate manager hands its references to the one already
    // in the table.
    uint32_t takeRemoteRefs() {
        std::lock_guard lock(mutex_);
        return std::exchange(remoteRefs_, 0);
    }
    Result<ObjRef> marshal(REFIID riid, DWORD mshlflags);
    // Gives the references back and cuts the proxies off their channels (the home apartment goes).
    void disconnect();

private:
    // One connected interface proxy. The entry owns proxy and channel, but pointer is borrowed: it
    // stays valid because proxy is kept alive beside it.
    struct Interface {
        IID iid;
        IPID ipid;
        ComPtr<IRpcProxyBuffer> proxy;
        void* pointer;  // the interface, its references counted on this manager
        ComPtr<ClientChannel> channel;
    };

    ~ProxyManager() = default;
    void destroy();
    detail::Blanket blanketOf(IUnknown* pProxy) {
        std::lock_guard lock(mutex_);
        for (auto& i : interfaces_)
            if (i.pointer == pProxy) return i.channel->blanket();
        return unknownBlanket_;
    }
    // The interface riid if a proxy for it is here (AddRef'd), else null; under mutex_.
    void* findLocked(REFIID riid) {
        for (auto& i : interfaces_)
            if (IsEqualIID(i.iid, riid)) {
                static_cast<IUnknown*>(i.pointer)->AddRef();
                return i.pointer;
            }
        return nullptr;
    }

    const Key key_;
    const std::shared_ptr<Connection> connection_;
    const ResolverAddress resolver_;
    const IPID anyIpid_;  // an interface of the object, for asking and counting
    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    // Public references held at the exporter, summed over the object's interfaces; guarded by
    // mutex_. Importing with 5 references and then querying one new interface makes 6, which
    // disconnect returns in a single remRelease.
    uint32_t remoteRefs_;
    // Set once under mutex_ and not reset. It makes disconnect run its work a single time and
    // keeps addInterface from adding proxies afterwards.
    bool disconnected_ = false;
    std::vector<Interface> interfaces_;
    detail::Blanket unknownBlanket_ = detail::defaultBlanket();
};

namespace {

class Table {
public:
    // Guards managers. It must not be held across a ProxyManager::Release, because a last Release
    // runs destroy, which locks it again.
    std::mutex mutex;
    // Holds plain pointers without a reference: an entry doesn't keep its manager alive. Readers
    // must use tryAddRef under mutex before using one outside the lock; destroy removes the entry
    // before deleting.
    std::map<Key, ProxyManager*> managers;
};

Table& table() {
    static Table* t = new Table;  // never destroyed: proxies may be released during exit
    return *t;
}

}  // namespace

HRESULT ProxyManager::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMarshal) || IsEqualIID(riid, IID_ProxyManagerInside)) {
        AddRef();
        *ppv = static_cast<IMarshal*>(this);
        return S_OK;
    }
    if (IsEqualIID(riid, IID_IClientSecurity)) {
        AddRef();
        *ppv = static_cast<IClientSecurity*>(this);
        return S_OK;
    }
    {
        // Interfaces already here are answered locally, even after a disconnect; only a new one
        // needs the exporter. The lock ends before the remote call, so other threads aren't held
        // up by it.
        std::lock_guard lock(mutex_);
        if ((*ppv = findLocked(riid))) return S_OK;
        if (disconnected_) return CO_E_OBJNOTCONNECTED;
    }
    IPID ipid;
    HRESULT hr = connection_->remQueryInterface(anyIpid_, riid, 1, ipid);
    if (FAILED(hr)) return hr;
    // Recorded before the proxy is built, so that if addInterface fails the reference just taken
    // is still counted and goes back with the others.
    addRemoteRefs(1);
    hr = addInterface(riid, ipid);
    if (FAILED(hr)) return hr;
    // Looked up again because addInterface also succeeds when another thread's proxy for riid got
    // in first; callers then share the one that was kept.
    std::lock_guard lock(mutex_);
    *ppv = findLocked(riid);
    return *ppv ? S_OK : E_NOINTERFACE;
}

HRESULT ProxyManager::addInterface(REFIID riid, const IPID& ipid) {
    if (IsEqualIID(riid, IID_IUnknown)) return S_OK;  // the manager itself
    {
        // An early check that saves building a proxy. It doesn't settle the matter, since the lock
        // is released while the proxy is created and connected; the check is repeated before the
        // entry is added.
        std::lock_guard lock(mutex_);
        for (auto& i : interfaces_)
            if (IsEqualIID(i.iid, riid)) return S_OK;
    }
    ComPtr<IPSFactoryBuffer> factory;
    HRESULT hr = getMarshaler(riid, factory);
    if (FAILED(hr)) return hr;
    ComPtr<IRpcProxyBuffer> proxy;
    void* pointer = nullptr;
    hr = factory->CreateProxy(identity(), riid, proxy.put(), &pointer);
    if (FAILED(hr)) return hr;
    if (!proxy || !pointer) {
        if (pointer) static_cast<IUnknown*>(pointer)->Release();
        return E_UNEXPECTED;
    }
    auto channel = ComPtr<ClientChannel>::adopt(makeObject<ClientChannel>(connection_, ipid, riid));
    hr = proxy->Connect(channel.get());
    bool kept = false;
    if (SUCCEEDED(hr)) {
        std::lock_guard lock(mutex_);
        bool present = false;
        // Two threads may both have built a proxy for riid. The first to get here keeps its own;
        // the other's is disconnected below, and its caller still gets success.
        for (auto& i : interfaces_) present = present || IsEqualIID(i.iid, riid);
        if (!present && !disconnected_) {
            interfaces_.push_back({riid, ipid, proxy, pointer, channel});
            kept = true;
        }
    }
    if (!kept) {
        proxy->Disconnect();
        channel->disconnect();
    }
    // The reference that CreateProxy counted on this manager for `pointer`: the manager keeps the pointer
    // without it (the caller's own reference keeps the manager alive here).
    static_cast<IUnknown*>(pointer)->Release();
    return hr;
}

Result<ObjRef> ProxyManager::marshal(REFIID riid, DWORD mshlflags) {
    // A table entry lives in the exporter's process, so a proxy can only produce an OBJREF with
    // normal references.
    if (mshlflags & (MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK)) return Error{E_INVALIDARG};
    ComPtr<IUnknown> check;
    // Makes sure the object supports riid and that its proxy, and so its IPID, is in interfaces_.
    // Interfaces the manager answers itself, such as IUnknown, have no entry and fall back to
    // anyIpid_.
    TRELLIS_TRY(QueryInterface(riid, check.putVoid()));
    IPID ipid = anyIpid_;
    {
        std::lock_guard lock(mutex_);
        if (disconnected_) return Error{CO_E_OBJNOTCONNECTED};
        for (auto& i : interfaces_)
            if (IsEqualIID(i.iid, riid)) ipid = i.ipid;
    }
    // The new OBJREF gets a reference of its own instead of sharing this manager's, so it stays
    // usable after the manager gives its own back.
    TRELLIS_TRY(connection_->remAddRef(ipid, 1));
    ObjRef o;
    o.flags = OBJREF_STANDARD;
    o.iid = riid;
    o.std.publicRefs = 1;
    o.std.oxid = key_.oxid;
    o.std.oid = key_.oid;
    o.std.ipid = ipid;
    o.resolver = resolver_;
    return o;
}

void ProxyManager::disconnect() {
    std::vector<Interface> interfaces;
    uint32_t refs = 0;
    {
        std::lock_guard lock(mutex_);
        if (disconnected_) return;
        disconnected_ = true;
        refs = remoteRefs_;
        remoteRefs_ = 0;
        // Copied so the proxies and the exporter can be called without mutex_ held, while the
        // entries stay in place for findLocked.
        interfaces = interfaces_;
    }
    for (auto& i : interfaces) {
        i.channel->disconnect();
        i.proxy->Disconnect();
    }
    if (refs) connection_->remRelease(anyIpid_, refs);
}

void ProxyManager::destroy() {
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.managers.find(key_);
        // The entry may already belong to a newer manager: once this count reached zero, an import
        // of the same object replaces the slot. Erasing without the comparison would drop that
        // manager from the table.
        if (it != t.managers.end() && it->second == this) t.managers.erase(it);
    }
    // Comes after the table entry is gone, so no import can find a manager that is giving its
    // references back. It does nothing if the apartment's teardown already disconnected this one.
    disconnect();
    std::vector<Interface> interfaces;
    {
        std::lock_guard lock(mutex_);
        interfaces.swap(interfaces_);
    }
    interfaces.clear();  // the proxies go, then their channels
    delete this;
}

ProxyManager* proxyManagerOf(IUnknown* pUnk) {
    if (!pUnk) return nullptr;
    IMarshal* inside = nullptr;
    if (FAILED(pUnk->QueryInterface(IID_ProxyManagerInside, reinterpret_cast<void**>(&inside))) || !inside)
        return nullptr;
    // Valid because QueryInterface answers this IID with the IMarshal base of a ProxyManager; both
    // casts must go through the same base.
    auto* manager = static_cast<ProxyManager*>(inside);
    manager->Release();  // the caller holds pUnk, which holds the manager
    return manager;
}

Result<ObjRef> marshalProxy(ProxyManager* manager, REFIID riid, DWORD mshlflags) {
    return manager->marshal(riid, mshlflags);
}

HRESULT unmarshal(const ObjRef& objref, REFIID riid, void** ppv) {
    *ppv = nullptr;
    auto home = currentApartment();
    if (!home) return CO_E_NOTINITIALIZED;
    StringBinding binding;
    auto transport = findTransport(objref.resolver, binding);
    if (!transport) return CO_E_OBJNOTCONNECTED;
    // Decides how references are accounted for. A normal OBJREF with 5 public references hands
    // over those 5, and remAddRef with 0 only checks the object; a table entry brings none, so 1
    // is requested and recorded.
    const bool tableEntry = objref.std.flags & (SORF_TABLESTRONG | SORF_TABLEWEAK);
    Key key{home->id(), binding.towerId, binding.address, objref.std.oxid, objref.std.oid};
    Table& t = table();

    ProxyManager* manager = nullptr;
    {
        std::lock_guard lock(t.mutex);
        auto it = t.managers.find(key);
        if (it != t.managers.end() && it->second->tryAddRef()) manager = it->second;
    }
    if (manager) {
        // As for a new import: the OBJREF must still name a connected object.
        HRESULT hr = manager->connection().remAddRef(objref.std.ipid, tableEntry ? 1 : 0);
        if (SUCCEEDED(hr)) {
            manager->addRemoteRefs(tableEntry ? 1 : objref.std.publicRefs);
            if (!tableEntry) manager->connection().adoptRefs(objref.std.ipid, objref.std.publicRefs);
            manager->addInterface(objref.iid, objref.std.ipid);  // a failure shows in the QueryInterface
            hr = manager->QueryInterface(riid, ppv);
        }
        // Drops the reference from tryAddRef. The caller's own came from QueryInterface, so if
        // that failed this may be the last one and destroy the manager.
        manager->Release();
        return hr;
    }

    std::shared_ptr<Connection> connection;
    // Connecting and building the first proxy happen without the table lock, so another thread may
    // import the same object meanwhile; that race is settled below.
    HRESULT hr = transport->connect(binding, objref.std.oxid, connection);
    if (FAILED(hr)) return hr;
    if (!connection) return E_UNEXPECTED;
    // A table entry gives no references of its own; an OBJREF that does is checked to still name a
    // connected object (adding none).
    hr = connection->remAddRef(objref.std.ipid, tableEntry ? 1 : 0);
    if (FAILED(hr)) return hr;
    if (!tableEntry) connection->adoptRefs(objref.std.ipid, objref.std.publicRefs);
    manager = new ProxyManager(key, connection, objref.resolver, objref.std.ipid,
                               tableEntry ? 1 : objref.std.publicRefs);
    hr = manager->addInterface(objref.iid, objref.std.ipid);
    if (FAILED(hr)) {
        manager->Release();  // gives the references back
        return hr;
    }
    ProxyManager* winner = nullptr;
    {
        std::lock_guard lock(t.mutex);
        // Creates a null slot if there is none. A slot whose manager has dropped to zero fails
        // tryAddRef and is overwritten like an empty one.
        auto& slot = t.managers[key];
        if (slot && slot->tryAddRef())
            winner = slot;  // another thread of this apartment (the MTA) imported the object meanwhile
        else
            slot = manager;
    }
    if (winner) {
        // One identity: the first manager takes this one's references, and this one goes.
        winner->addRemoteRefs(manager->takeRemoteRefs());
        manager->Release();
        manager = winner;
    }
    hr = manager->QueryInterface(riid, ppv);
    // Drops the reference held since construction, or the winner's from tryAddRef; the caller
    // keeps only what QueryInterface added.
    manager->Release();
    return hr;
}

HRESULT releaseMarshalData(const ObjRef& objref) {
    if (objref.std.flags & (SORF_TABLESTRONG | SORF_TABLEWEAK)) return E_NOTIMPL;  // only the exporter's process
    StringBinding binding;
    auto transport = findTransport(objref.resolver, binding);
    if (!transport) return CO_E_OBJNOTCONNECTED;
    std::shared_ptr<Connection> connection;
    // Connects directly and makes no proxy manager, so this also works on a thread without an
    // apartment.
    HRESULT hr = transport->connect(binding, objref.std.oxid, connection);
    if (FAILED(hr)) return hr;
    if (objref.std.publicRefs) connection->remRelease(objref.std.ipid, objref.std.publicRefs);
    return S_OK;
}

void disconnectApartment(const Apartment& apartment) {
    std::vector<ProxyManager*> managers;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        // Only references are taken under the table lock. Disconnecting and releasing wait until
        // it is dropped, since Release may reach destroy, which locks the same mutex.
        for (auto& [key, m] : t.managers)
            if (key.home == apartment.id() && m->tryAddRef()) managers.push_back(m);
    }
    for (ProxyManager* m : managers) {
        m->disconnect();
        m->Release();
    }
}

}  // namespace trellis::com::importer

namespace trellis::com {

size_t importedObjectCount() {
    auto home = currentApartment();
    if (!home) return 0;
    auto& t = importer::table();
    std::lock_guard lock(t.mutex);
    size_t n = 0;
    // Adds 1 for each manager whose home is the calling thread's apartment. Disconnected managers
    // still count while someone holds a reference to them.
    for (auto& [key, m] : t.managers) n += key.home == home->id();
    return n;
}

}  // namespace trellis::com
