// An object with one connection point, written as an application's object would be: a client Advises a
// sink for ITestEvents and each Fire(n) calls the sink's member kFired(n) on every connection, during
// the Fire call. Used by the running-object and connection-point tests and by their server program.
#pragma once

#include <mutex>
#include <vector>

#include "base/object.h"
#include "base/oleauto.h"
#include "com/com.h"

namespace trellis::testing {

// {7A3C21E0-5D4B-4F6E-8A19-2C7B9E0D4F20}: the class the running-object server registers as running.
inline constexpr CLSID CLSID_RunningTest{0x7A3C21E0, 0x5D4B, 0x4F6E, {0x8A, 0x19, 0x2C, 0x7B, 0x9E, 0x0D, 0x4F, 0x20}};
// {7A3C21E0-5D4B-4F6E-8A19-2C7B9E0D4F21}: the event dispinterface (marshaled as IDispatch).
inline constexpr IID DIID_ITestEvents{0x7A3C21E0, 0x5D4B, 0x4F6E, {0x8A, 0x19, 0x2C, 0x7B, 0x9E, 0x0D, 0x4F, 0x21}};

// kFire takes one argument and returns the number of sinks that accepted it; kConnections returns
// the number of connections. kRevoke exists only for a source built with a callback.
enum EventSourceMember : DISPID { kFire = 1, kConnections = 2, kRevoke = 3 };
inline constexpr DISPID kFired = 7;

// Holds the connection list itself; an EventPoint is a thin front that refers to its source and
// keeps no state. The source does not refer back to its points, so they form no reference cycle.
// mutex_ guards connections_ and next_.
class EventSource final : public Object<IDispatch, IConnectionPointContainer> {
public:
    // revoke: what kRevoke does (the server program revokes its registration).
    explicit EventSource(void (*revoke)() = nullptr) : revoke_(revoke) {}

    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** p) override {
        *p = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO*, UINT*) override {
        VARIANT ignored;
        // A caller may pass null when it wants no result. The local variable then takes the
        // writes, so the members below need no check of their own.
        if (!result) result = &ignored;
        VariantInit(result);
        if (id == kFire) {
            if (p->cArgs != 1) return DISP_E_BADPARAMCOUNT;
            // The sinks are copied under the lock and called after it is released. A sink may call
            // back into Advise, Unadvise or kConnections, which would deadlock on the
            // non-recursive mutex. The copies also keep a sink alive that is unadvised meanwhile;
            // it may still receive this event.
            std::vector<ComPtr<IDispatch>> sinks;
            {
                std::lock_guard lock(mutex_);
                for (auto& c : connections_) sinks.push_back(c.sink);
            }
            LONG called = 0;
            for (auto& s : sinks) {
                // A shallow copy for each sink: the caller still owns what the argument refers to,
                // so it is not cleared here.
                VARIANT arg = p->rgvarg[0];
                DISPPARAMS params{&arg, nullptr, 1, 0};
                // A sink that fails does not stop the others and is not counted: with three sinks,
                // one of them failing, kFire returns 2.
                if (SUCCEEDED(s->Invoke(kFired, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr)))
                    ++called;
            }
            result->vt = VT_I4;
            result->lVal = called;
            return S_OK;
        }
        if (id == kConnections) {
            std::lock_guard lock(mutex_);
            result->vt = VT_I4;
            result->lVal = LONG(connections_.size());
            return S_OK;
        }
        if (id == kRevoke && revoke_) {
            revoke_();
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // Cookies start at 1, so the 0 stored first marks a failed attempt. The sink is queried before
    // the lock is taken, because QueryInterface runs the sink's code.
    HRESULT advise(IUnknown* sink, DWORD* cookie) {
        if (!sink || !cookie) return E_POINTER;
        *cookie = 0;
        ComPtr<IDispatch> events;
        if (FAILED(sink->QueryInterface(DIID_ITestEvents, events.putVoid()))) return CONNECT_E_CANNOTCONNECT;
        std::lock_guard lock(mutex_);
        connections_.push_back({next_, std::move(events)});
        *cookie = next_++;
        return S_OK;
    }
    HRESULT unadvise(DWORD cookie) {
        // Declared before the lock and so destroyed after it: the sink's last Release, which may
        // run its destructor, happens with the mutex free.
        ComPtr<IDispatch> gone;
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->cookie == cookie) {
                gone = std::move(it->sink);
                connections_.erase(it);
                return S_OK;
            }
        }
        return CONNECT_E_NOCONNECTION;
    }
    // Each entry carries a reference that the receiver has to release; SnapshotEnum takes them
    // over in EnumConnections.
    std::vector<CONNECTDATA> connections() {
        std::vector<CONNECTDATA> out;
        std::lock_guard lock(mutex_);
        for (auto& c : connections_) {
            c.sink->AddRef();
            out.push_back({c.sink.get(), c.cookie});
        }
        return out;
    }

private:
    struct Connection {
        DWORD cookie;
        ComPtr<IDispatch> sink;
    };
    void (*revoke_)();
    std::mutex mutex_;
    DWORD next_ = 1;
    std::vector<Connection> connections_;
};

// The connection point; holds its container.
class EventPoint final : public Object<IConnectionPoint> {
public:
    explicit EventPoint(EventSource* source) : source_(source) {}
    HRESULT GetConnectionInterface(IID* iid) override {
        if (!iid) return E_POINTER;
        *iid = DIID_ITestEvents;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** pp) override {
        if (!pp) return E_POINTER;
        *pp = source_.get();
        (*pp)->AddRef();
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override { return source_->advise(sink, cookie); }
    HRESULT Unadvise(DWORD cookie) override { return source_->unadvise(cookie); }
    HRESULT EnumConnections(IEnumConnections** pp) override;

private:
    ComPtr<EventSource> source_;
};

// An enumerator over a snapshot (items hold a reference each).
template <class Enum, class Item>
class SnapshotEnum final : public Object<Enum> {
public:
    // Takes over one reference for each item; the destructor gives it back. The two functions tell
    // it how to count, since an item may be a plain interface pointer or a CONNECTDATA with the
    // pointer inside.
    SnapshotEnum(std::vector<Item> items, void (*addRef)(Item&), void (*release)(Item&))
        : items_(std::move(items)), addRef_(addRef), release_(release) {}
    ~SnapshotEnum() override {
        for (auto& i : items_) release_(i);
    }
    // The caller gets a reference of its own for each item returned. With two items left, Next(3)
    // returns both, sets fetched to 2 and answers S_FALSE.
    HRESULT Next(ULONG n, Item* out, ULONG* fetched) override {
        ULONG got = 0;
        while (got < n && at_ < items_.size()) {
            out[got] = items_[at_++];
            addRef_(out[got++]);
        }
        if (fetched) *fetched = got;
        return got == n ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG n) override {
        at_ = std::min(items_.size(), at_ + n);
        return at_ < items_.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        at_ = 0;
        return S_OK;
    }
    HRESULT Clone(Enum** pp) override {
        std::vector<Item> copy = items_;
        // The copied vector duplicates only the pointers. Each needs its own reference because
        // both enumerators release their items when they are destroyed. The clone continues from
        // the same position.
        for (auto& i : copy) addRef_(i);
        auto* e = makeObject<SnapshotEnum>(std::move(copy), addRef_, release_);
        e->at_ = at_;
        *pp = e;
        return S_OK;
    }

private:
    std::vector<Item> items_;
    size_t at_ = 0;
    void (*addRef_)(Item&);
    void (*release_)(Item&);
};

// Lists the connections as they are now; a later Advise or Unadvise does not change an enumerator
// already handed out.
inline HRESULT EventPoint::EnumConnections(IEnumConnections** pp) {
    if (!pp) return E_POINTER;
    *pp = makeObject<SnapshotEnum<IEnumConnections, CONNECTDATA>>(
        source_->connections(), [](CONNECTDATA& d) { d.pUnk->AddRef(); }, [](CONNECTDATA& d) { d.pUnk->Release(); });
    return S_OK;
}

inline HRESULT EventSource::FindConnectionPoint(REFIID riid, IConnectionPoint** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (!IsEqualIID(riid, DIID_ITestEvents)) return CONNECT_E_NOCONNECTION;
    *pp = makeObject<EventPoint>(this);
    return S_OK;
}

inline HRESULT EventSource::EnumConnectionPoints(IEnumConnectionPoints** pp) {
    if (!pp) return E_POINTER;
    // The reference from makeObject passes to the enumerator, so it is not released here.
    std::vector<IConnectionPoint*> points{makeObject<EventPoint>(this)};
    *pp = makeObject<SnapshotEnum<IEnumConnectionPoints, IConnectionPoint*>>(
        std::move(points), [](IConnectionPoint*& p) { p->AddRef(); }, [](IConnectionPoint*& p) { p->Release(); });
    return S_OK;
}

// A sink that records the values of the kFired calls it receives.
class RecordingSink final : public Object<IDispatch> {
public:
    // Returns a copy made under the lock, as Invoke may be adding values on another thread.
    std::vector<LONG> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** p) override {
        *p = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        // A call of another shape is refused and not recorded, so the source does not count it as
        // delivered.
        if (id != kFired || p->cArgs != 1 || p->rgvarg[0].vt != VT_I4) return DISP_E_MEMBERNOTFOUND;
        std::lock_guard lock(mutex_);
        received_.push_back(p->rgvarg[0].lVal);
        return S_OK;
    }

protected:
    void* queryExtra(REFIID riid) override {
        // The base class list names only IDispatch. Without this answer for the event interface,
        // EventSource::advise would refuse the sink with CONNECT_E_CANNOTCONNECT. A dispinterface
        // is called through IDispatch, so the same pointer serves.
        return IsEqualIID(riid, DIID_ITestEvents) ? static_cast<IDispatch*>(this) : nullptr;
    }

private:
    std::mutex mutex_;
    std::vector<LONG> received_;
};

}  // namespace trellis::testing
