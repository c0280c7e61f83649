// The built-in marshaler of connection points: proxies and stubs for IConnectionPointContainer,
// IConnectionPoint and their two enumerators, so that a sink can be advised on an object of another
// apartment or process. Bodies (com/wire.h), per slot:
//   container  3 EnumConnectionPoints  -> hr, enumerator          4 FindConnectionPoint  guid -> hr, point
//   point      3 GetConnectionInterface -> hr, guid               4 GetConnectionPointContainer -> hr, container
//              5 Advise  sink -> hr, u32 cookie   6 Unadvise u32 -> hr   7 EnumConnections -> hr, enumerator
//   enumerator 3 Next u32 n -> hr, u32 fetched, fetched x (pointer [, u32 cookie])
//              4 Skip u32 -> hr   5 Reset -> hr   6 Clone -> hr, enumerator
#include "com/connection_marshalers.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "com/connection_point.h"
#include "com/proxy_base.h"
#include "com/wire.h"

namespace trellis::com {

namespace {

// The most items one Next may ask for (a bound against a hostile count).
constexpr uint32_t kMaxFetch = 4096;

// CreateStub and connectionMarshalerClass both rely on this test. CreateProxy has its own chain of
// comparisons, because there the iid also picks the proxy class. A further interface has to be
// added here, in CreateProxy and in ConnectionStub::Invoke, whose last else treats whatever iid
// remains as IEnumConnectionPoints.
bool isConnectionInterface(REFIID riid) {
    return IsEqualIID(riid, IID_IConnectionPointContainer) || IsEqualIID(riid, IID_IConnectionPoint) ||
           IsEqualIID(riid, IID_IEnumConnections) || IsEqualIID(riid, IID_IEnumConnectionPoints);
}

// ---- Proxies: aggregated by the proxy manager; the controlling IRpcProxyBuffer holds the channel.

using detail::ProxyBase;

// A call whose reply is the method's result and nothing else.
HRESULT plainCall(IRpcChannelBuffer* channel, REFIID iid, ULONG method, const uint32_t* argument = nullptr) {
    // Two kinds of failure share the return value: a failed send or an unreadable reply returns
    // early with its own code; otherwise the caller gets the hr the method itself produced.
    ProxyCall call(channel, iid, method);
    // A null argument sends an empty body, as Reset needs. The stub refuses a request with bytes
    // left over, so what is written here must match the slot exactly.
    if (argument) call.request().u32(*argument);
    TRELLIS_TRY(call.send());
    TRELLIS_TRY_ASSIGN(int32_t hr, call.reply().i32());
    return hr;
}

// A call whose reply is the result and one interface pointer.
HRESULT pointerCall(IRpcChannelBuffer* channel, REFIID iid, ULONG method, REFIID resultIid, void** ppv,
                    const GUID* argument = nullptr) {
    // With the out pointer cleared before the call is built, a failed send leaves the caller with
    // null and not with an old value.
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ProxyCall call(channel, iid, method);
    if (argument) call.request().guid(*argument);
    TRELLIS_TRY(call.send());
    TRELLIS_TRY_ASSIGN(int32_t hr, call.reply().i32());
    // The pointer is read even when hr is a failure, because the stub's resultAndPointer writes
    // one in both cases. resultIid must be the interface ppv really points to, since void** hides
    // a mismatch from the compiler.
    TRELLIS_TRY(call.reply().interfacePointer(resultIid, ppv));
    return hr;
}

// Client half of the container. Slots 0 to 2 belong to IUnknown, so the interface's own methods
// start at 3; the numbers must stay in step with ConnectionStub::container.
class ContainerProxy final : public IConnectionPointContainer, public ProxyBase {
public:
    explicit ContainerProxy(IUnknown* outer) : ProxyBase(outer, IID_IConnectionPointContainer) {}
    TRELLIS_DELEGATE_UNKNOWN
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        return pointerCall(channel().get(), iid_, 3, IID_IEnumConnectionPoints, reinterpret_cast<void**>(ppEnum));
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        // Three identifiers meet here: iid_ is the interface the call is made on,
        // IID_IConnectionPoint the type of the result, and riid the event interface being looked
        // for, sent as the argument.
        return pointerCall(channel().get(), iid_, 4, IID_IConnectionPoint, reinterpret_cast<void**>(ppCP), &riid);
    }
};

// Client half of a connection point. GetConnectionInterface and Advise build their calls by hand,
// because a guid or a cookie follows the result in their replies and neither plainCall nor
// pointerCall reads one.
class PointProxy final : public IConnectionPoint, public ProxyBase {
public:
    explicit PointProxy(IUnknown* outer) : ProxyBase(outer, IID_IConnectionPoint) {}
    TRELLIS_DELEGATE_UNKNOWN
    HRESULT GetConnectionInterface(IID* pIID) override {
        if (!pIID) return E_POINTER;
        ProxyCall call(channel().get(), iid_, 3);
        TRELLIS_TRY(call.send());
        TRELLIS_TRY_ASSIGN(int32_t hr, call.reply().i32());
        // The guid follows the result even after a failure. *pIID is written once the whole reply
        // has been read, so a short reply leaves the caller's value untouched.
        TRELLIS_TRY_ASSIGN(GUID iid, call.reply().guid());
        *pIID = iid;
        return hr;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
        return pointerCall(channel().get(), iid_, 4, IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
    }
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
        // This pointer is tested before the sink so that the cookie can be zeroed first: a call
        // with a null sink returns E_POINTER and cookie 0.
        if (!pdwCookie) return E_POINTER;
        *pdwCookie = 0;
        if (!pUnkSink) return E_POINTER;
        ProxyCall call(channel().get(), iid_, 5);
        // The sink goes out as plain IUnknown, the type Advise takes, and the stub must read it
        // with the same iid.
        TRELLIS_TRY(call.request().interfacePointer(pUnkSink, IID_IUnknown));
        TRELLIS_TRY(call.send());
        TRELLIS_TRY_ASSIGN(int32_t hr, call.reply().i32());
        // The stub sends a cookie of 0 with a failing result, so the field is there to be read
        // whatever hr says.
        TRELLIS_TRY_ASSIGN(uint32_t cookie, call.reply().u32());
        *pdwCookie = cookie;
        return hr;
    }
    HRESULT Unadvise(DWORD dwCookie) override {
        // plainCall takes the address of a uint32_t, hence the local copy.
        uint32_t cookie = dwCookie;
        return plainCall(channel().get(), iid_, 6, &cookie);
    }
    HRESULT EnumConnections(IEnumConnections** ppEnum) override {
        return pointerCall(channel().get(), iid_, 7, IID_IEnumConnections, reinterpret_cast<void**>(ppEnum));
    }
};

// Reads `fetched` items of a Next reply into out (count n at most); on failure releases what it read.
template <class Item, class ReadOne, class Drop>
HRESULT readItems(WireReader& r, uint32_t n, Item* out, ULONG* pcFetched, ReadOne readOne, Drop drop) {
    TRELLIS_TRY_ASSIGN(int32_t hr, r.i32());
    TRELLIS_TRY_ASSIGN(uint32_t fetched, r.u32());
    // out has room for n items, so a larger count is refused before the first one is stored.
    if (fetched > n) return RPC_E_INVALID_DATA;
    for (uint32_t i = 0; i < fetched; ++i) {
        HRESULT read = readOne(r, out[i]);
        if (FAILED(read)) {
            // Undoes a half-read reply. With fetched = 3 and a failure at i = 2, items 0 and 1 are
            // dropped here; item 2 is left to readOne, which must clean up after itself.
            // *pcFetched keeps the 0 that Next stored.
            for (uint32_t j = 0; j < i; ++j) drop(out[j]);
            return read;
        }
    }
    if (pcFetched) *pcFetched = fetched;
    // Passed on as it came, so a short fetch stays visible: 5 asked and 2 found arrives as S_FALSE
    // with *pcFetched = 2, if that is how the enumerator answered.
    return hr;
}

// The proxy keeps no position of its own. The cursor is in the enumerator behind the stub, so
// Next, Skip and Reset each make a call.
class EnumConnectionsProxy final : public IEnumConnections, public ProxyBase {
public:
    explicit EnumConnectionsProxy(IUnknown* outer) : ProxyBase(outer, IID_IEnumConnections) {}
    TRELLIS_DELEGATE_UNKNOWN
    HRESULT Next(ULONG cConnections, LPCONNECTDATA rgcd, ULONG* pcFetched) override {
        if (pcFetched) *pcFetched = 0;
        // pcFetched may be null for a request of exactly one item, where the result alone can tell
        // whether it was filled. For other counts the caller could not know how many entries hold
        // references.
        if (!rgcd || (cConnections != 1 && !pcFetched)) return E_POINTER;
        // The stub has the same limit but would answer RPC_E_INVALID_DATA. Testing here gives a
        // request for 4097 items E_INVALIDARG without a call.
        if (cConnections > kMaxFetch) return E_INVALIDARG;
        uint32_t n = cConnections;
        ProxyCall call(channel().get(), iid_, 3);
        call.request().u32(n);
        TRELLIS_TRY(call.send());
        return readItems(
            call.reply(), n, rgcd, pcFetched,
            [](WireReader& r, CONNECTDATA& d) -> HRESULT {
                d.pUnk = nullptr;
                TRELLIS_TRY(r.interfacePointer(IID_IUnknown, reinterpret_cast<void**>(&d.pUnk)));
                auto cookie = r.u32();
                if (!cookie) {
                    // The pointer of this item has been read and owns a reference, but readItems
                    // drops just the items before the failing one, so this one is released here.
                    if (d.pUnk) d.pUnk->Release();
                    d.pUnk = nullptr;
                    return cookie.hr();
                }
                d.dwCookie = *cookie;
                return S_OK;
            },
            [](CONNECTDATA& d) {
                if (d.pUnk) d.pUnk->Release();
                d.pUnk = nullptr;
            });
    }
    HRESULT Skip(ULONG cConnections) override {
        uint32_t n = cConnections;
        return plainCall(channel().get(), iid_, 4, &n);
    }
    HRESULT Reset() override { return plainCall(channel().get(), iid_, 5); }
    HRESULT Clone(IEnumConnections** ppEnum) override {
        return pointerCall(channel().get(), iid_, 6, IID_IEnumConnections, reinterpret_cast<void**>(ppEnum));
    }
};

// The same protocol as EnumConnectionsProxy, except that an item is a bare pointer with no cookie
// after it, so there is no second read whose failure would need undoing.
class EnumPointsProxy final : public IEnumConnectionPoints, public ProxyBase {
public:
    explicit EnumPointsProxy(IUnknown* outer) : ProxyBase(outer, IID_IEnumConnectionPoints) {}
    TRELLIS_DELEGATE_UNKNOWN
    HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) override {
        if (pcFetched) *pcFetched = 0;
        if (!ppCP || (cConnections != 1 && !pcFetched)) return E_POINTER;
        if (cConnections > kMaxFetch) return E_INVALIDARG;
        uint32_t n = cConnections;
        ProxyCall call(channel().get(), iid_, 3);
        call.request().u32(n);
        TRELLIS_TRY(call.send());
        return readItems(
            call.reply(), n, ppCP, pcFetched,
            [](WireReader& r, IConnectionPoint*& p) -> HRESULT {
                p = nullptr;
                return r.interfacePointer(IID_IConnectionPoint, reinterpret_cast<void**>(&p));
            },
            [](IConnectionPoint*& p) {
                if (p) p->Release();
                p = nullptr;
            });
    }
    HRESULT Skip(ULONG cConnections) override {
        uint32_t n = cConnections;
        return plainCall(channel().get(), iid_, 4, &n);
    }
    HRESULT Reset() override { return plainCall(channel().get(), iid_, 5); }
    HRESULT Clone(IEnumConnectionPoints** ppEnum) override {
        return pointerCall(channel().get(), iid_, 6, IID_IEnumConnectionPoints, reinterpret_cast<void**>(ppEnum));
    }
};


// ---- Stubs.

class ConnectionStub final : public detail::StubBase {
public:
    // One class serves the four interfaces, and iid chooses among them for the stub's whole life.
    // Slot numbers overlap (slot 3 is a different method in each), so Invoke has to look at iid_
    // before iMethod.
    explicit ConnectionStub(REFIID iid) : StubBase(iid) {}

    HRESULT Invoke(RPCOLEMESSAGE* message, IRpcChannelBuffer* channel) override {
        if (!message || !channel) return E_INVALIDARG;
        // The local reference holds the server while its method runs.
        ComPtr<IUnknown> server = this->server();
        if (!server) return CO_E_OBJNOTCONNECTED;
        WireReader r(message->Buffer, message->cbBuffer);
        WireWriter w(destContextOf(channel));
        HRESULT hr = E_UNEXPECTED;
        // These casts start from IUnknown without a QueryInterface, so server() must be the
        // object's pointer for iid_ itself. Its identity pointer could lead to the wrong method
        // table.
        if (IsEqualIID(iid_, IID_IConnectionPointContainer))
            hr = container(reinterpret_cast<IConnectionPointContainer*>(server.get()), message->iMethod, r, w);
        else if (IsEqualIID(iid_, IID_IConnectionPoint))
            hr = point(reinterpret_cast<IConnectionPoint*>(server.get()), message->iMethod, r, w);
        else if (IsEqualIID(iid_, IID_IEnumConnections))
            hr = enumConnections(reinterpret_cast<IEnumConnections*>(server.get()), message->iMethod, r, w);
        else
            hr = enumPoints(reinterpret_cast<IEnumConnectionPoints*>(server.get()), message->iMethod, r, w);
        // A failure here concerns the call: a malformed request or a reply that could not be
        // written. A failure of the method itself is not seen here; it travels as the first i32 of
        // an ordinary reply.
        if (FAILED(hr)) return hr;
        return sendReply(message, channel, iid_, w);
    }

private:
    // Writes the result and the interface pointer the method gave (taking over its reference).
    template <class I>
    static HRESULT resultAndPointer(WireWriter& w, HRESULT hr, I* p, REFIID iid) {
        // A failed method leaves nothing to take over.
        auto held = ComPtr<IUnknown>::adopt(SUCCEEDED(hr) ? static_cast<IUnknown*>(p) : nullptr);
        // Both fields are written in either case, because pointerCall reads both. If
        // FindConnectionPoint fails with CONNECT_E_NOCONNECTION, the body is that code followed by
        // a null pointer.
        w.i32(hr);
        return w.interfacePointer(held.get(), iid);
    }

    static HRESULT container(IConnectionPointContainer* c, ULONG method, WireReader& r, WireWriter& w) {
        if (method == 3) {
            // The request is checked to its end before the object is called, so a malformed one
            // has no effect on it. The other slots keep the same order.
            if (!r.atEnd()) return RPC_E_INVALID_DATA;
            IEnumConnectionPoints* e = nullptr;
            HRESULT hr = c->EnumConnectionPoints(&e);
            return resultAndPointer(w, hr, e, IID_IEnumConnectionPoints);
        }
        if (method == 4) {
            TRELLIS_TRY_ASSIGN(GUID riid, r.guid());
            if (!r.atEnd()) return RPC_E_INVALID_DATA;
            IConnectionPoint* p = nullptr;
            HRESULT hr = c->FindConnectionPoint(riid, &p);
            return resultAndPointer(w, hr, p, IID_IConnectionPoint);
        }
        return RPC_E_INVALID_DATA;
    }

    static HRESULT point(IConnectionPoint* p, ULONG method, WireReader& r, WireWriter& w) {
        switch (method) {
            case 3: {
                if (!r.atEnd()) return RPC_E_INVALID_DATA;
                // Gives the reply a defined guid when the method fails without storing one.
                IID iid = IID_NULL;
                HRESULT hr = p->GetConnectionInterface(&iid);
                w.i32(hr).guid(iid);
                return S_OK;
            }
            case 4: {
                if (!r.atEnd()) return RPC_E_INVALID_DATA;
                IConnectionPointContainer* c = nullptr;
                HRESULT hr = p->GetConnectionPointContainer(&c);
                return resultAndPointer(w, hr, c, IID_IConnectionPointContainer);
            }
            case 5: {
                IUnknown* sink = nullptr;
                TRELLIS_TRY(r.interfacePointer(IID_IUnknown, reinterpret_cast<void**>(&sink)));
                // Taking over the reference at once means the return below and the end of the case
                // both release it. A point that keeps the sink must take its own reference inside
                // Advise.
                auto held = ComPtr<IUnknown>::adopt(sink);
                if (!r.atEnd()) return RPC_E_INVALID_DATA;
                DWORD cookie = 0;
                HRESULT hr = p->Advise(held.get(), &cookie);
                w.i32(hr).u32(SUCCEEDED(hr) ? cookie : 0);
                return S_OK;
            }
            case 6: {
                TRELLIS_TRY_ASSIGN(uint32_t cookie, r.u32());
                if (!r.atEnd()) return RPC_E_INVALID_DATA;
                w.i32(p->Unadvise(cookie));
                return S_OK;
            }
            case 7: {
                if (!r.atEnd()) return RPC_E_INVALID_DATA;
                IEnumConnections* e = nullptr;
                HRESULT hr = p->EnumConnections(&e);
                return resultAndPointer(w, hr, e, IID_IEnumConnections);
            }
            default: return RPC_E_INVALID_DATA;
        }
    }

    // Skip, Reset and Clone of either enumerator.
    template <class E>
    static HRESULT enumCommon(E* e, ULONG method, WireReader& r, WireWriter& w, REFIID iid) {
        // Slots 4 to 6 have the same numbers and bodies in both enumerators. Next never arrives
        // here, since both callers handle slot 3 themselves; anything else falls to the default.
        switch (method) {
            case 4: {
                TRELLIS_TRY_ASSIGN(uint32_t n, r.u32());
                if (!r.atEnd()) return RPC_E_INVALID_DATA;
                w.i32(e->Skip(n));
                return S_OK;
            }
            case 5:
                if (!r.atEnd()) return RPC_E_INVALID_DATA;
                w.i32(e->Reset());
                return S_OK;
            case 6: {
                if (!r.atEnd()) return RPC_E_INVALID_DATA;
                E* clone = nullptr;
                HRESULT hr = e->Clone(&clone);
                return resultAndPointer(w, hr, clone, iid);
            }
            default: return RPC_E_INVALID_DATA;
        }
    }

    static HRESULT enumConnections(IEnumConnections* e, ULONG method, WireReader& r, WireWriter& w) {
        if (method != 3) return enumCommon(e, method, r, w, IID_IEnumConnections);
        TRELLIS_TRY_ASSIGN(uint32_t n, r.u32());
        // The count is bounded before it sizes the vector: 4096 passes, 4097 is refused.
        if (!r.atEnd() || n > kMaxFetch) return RPC_E_INVALID_DATA;
        // Entries start as null, so one that Next counts but does not fill is sent as a null
        // pointer and not as garbage.
        std::vector<CONNECTDATA> items(n, CONNECTDATA{nullptr, 0});
        ULONG fetched = 0;
        // A request for zero items is answered S_OK with a count of 0, without calling the object.
        HRESULT hr = n ? e->Next(n, items.data(), &fetched) : S_OK;
        // Guards the loops below against reading past items: if n is 2 and the enumerator claims
        // 3, the reply says 0.
        if (FAILED(hr) || fetched > n) fetched = 0;
        // Every item's reference is the stub's now, whatever happens below.
        std::vector<ComPtr<IUnknown>> held;
        // The references are adopted before the first is written. If writing item 1 of 3 fails,
        // the early return still releases all three.
        for (ULONG i = 0; i < fetched; ++i) held.push_back(ComPtr<IUnknown>::adopt(items[i].pUnk));
        w.i32(hr).u32(fetched);
        for (ULONG i = 0; i < fetched; ++i) {
            TRELLIS_TRY(w.interfacePointer(held[i].get(), IID_IUnknown));
            w.u32(items[i].dwCookie);
        }
        return S_OK;
    }

    static HRESULT enumPoints(IEnumConnectionPoints* e, ULONG method, WireReader& r, WireWriter& w) {
        if (method != 3) return enumCommon(e, method, r, w, IID_IEnumConnectionPoints);
        TRELLIS_TRY_ASSIGN(uint32_t n, r.u32());
        if (!r.atEnd() || n > kMaxFetch) return RPC_E_INVALID_DATA;
        std::vector<IConnectionPoint*> items(n, nullptr);
        ULONG fetched = 0;
        HRESULT hr = n ? e->Next(n, items.data(), &fetched) : S_OK;
        if (FAILED(hr) || fetched > n) fetched = 0;
        std::vector<ComPtr<IConnectionPoint>> held;
        // The same rule as in enumConnections: every reference gets an owner before a write can
        // fail.
        for (ULONG i = 0; i < fetched; ++i) held.push_back(ComPtr<IConnectionPoint>::adopt(items[i]));
        w.i32(hr).u32(fetched);
        for (ULONG i = 0; i < fetched; ++i) TRELLIS_TRY(w.interfacePointer(held[i].get(), IID_IConnectionPoint));
        return S_OK;
    }
};

// Makes both halves of a connection: CreateProxy the client's side, CreateStub the side next to
// the object. The two must accept the same interfaces.
class ConnectionFactory final : public trellis::Object<IPSFactoryBuffer> {
public:
    HRESULT CreateProxy(IUnknown* pUnkOuter, REFIID riid, IRpcProxyBuffer** ppProxy, void** ppv) override {
        if (!ppProxy || !ppv) return E_POINTER;
        *ppProxy = nullptr;
        *ppv = nullptr;
        // The proxies exist only as part of an outer object, to which they delegate their
        // IUnknown, so none can be made without one.
        if (!pUnkOuter) return E_INVALIDARG;
        if (IsEqualIID(riid, IID_IConnectionPointContainer)) {
            // Two pointers to one object go out: the controller, for the proxy manager, and the
            // interface, for clients. The static_cast matters because the class has two bases and
            // a void* must hold the address of the right one.
            auto* p = new ContainerProxy(pUnkOuter);
            *ppProxy = p->controller();
            *ppv = static_cast<IConnectionPointContainer*>(p);
        } else if (IsEqualIID(riid, IID_IConnectionPoint)) {
            auto* p = new PointProxy(pUnkOuter);
            *ppProxy = p->controller();
            *ppv = static_cast<IConnectionPoint*>(p);
        } else if (IsEqualIID(riid, IID_IEnumConnections)) {
            auto* p = new EnumConnectionsProxy(pUnkOuter);
            *ppProxy = p->controller();
            *ppv = static_cast<IEnumConnections*>(p);
        } else if (IsEqualIID(riid, IID_IEnumConnectionPoints)) {
            auto* p = new EnumPointsProxy(pUnkOuter);
            *ppProxy = p->controller();
            *ppv = static_cast<IEnumConnectionPoints*>(p);
        } else {
            return E_NOINTERFACE;
        }
        // Reached only after a proxy was made, so the E_NOINTERFACE path leaves the outer count
        // alone.
        pUnkOuter->AddRef();  // the reference *ppv carries
        return S_OK;
    }
    HRESULT CreateStub(REFIID riid, IUnknown* pUnkServer, IRpcStubBuffer** ppStub) override {
        if (!ppStub) return E_POINTER;
        *ppStub = nullptr;
        if (!isConnectionInterface(riid)) return E_NOINTERFACE;
        // The ComPtr owns the stub until detach, so a failing Connect releases it and *ppStub
        // stays null.
        auto stub = ComPtr<ConnectionStub>::adopt(makeObject<ConnectionStub>(riid));
        // A null server is accepted and gives a stub that is not yet connected; Connect can supply
        // the object later.
        if (pUnkServer) TRELLIS_TRY(stub->Connect(pUnkServer));
        *ppStub = stub.detach();
        return S_OK;
    }
};

}  // namespace

// The result points to a constant with static lifetime, so the caller has nothing to free.
const CLSID* connectionMarshalerClass(REFIID riid) {
    return isConnectionInterface(riid) ? &CLSID_PSConnectionPoints : nullptr;
}

IPSFactoryBuffer* connectionMarshaler(REFCLSID clsid) {
    // Made once, never released: proxies of it may be released during exit.
    static IPSFactoryBuffer* const factory = makeObject<ConnectionFactory>();
    // No reference is added for the caller: the pointer is borrowed from the static one.
    return IsEqualCLSID(clsid, CLSID_PSConnectionPoints) ? factory : nullptr;
}

}  // namespace trellis::com
