// The event object: what creating an event class gives a publisher. It presents the class's event
// interfaces with vtables built from the class's type information, and every call on them goes to the
// class's subscriptions, or to the publisher filter that chooses among them.
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "automation/dispatch.h"
#include "base/result.h"
#include "base/text.h"
#include "com/com.h"
#include "complus/events/event_system.h"

namespace trellis::complus::events {

using automation::runtime::Method;
using automation::runtime::Param;

namespace {

std::u16string takeText(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

bool isAllCriteria(BSTR criteria) {
    std::u16string c = takeText(criteria);
    if (c.empty()) return true;
    if (c.size() != 3) return false;
    for (size_t i = 0; i < 3; ++i)
        if (std::toupper(int(c[i])) != "ALL"[i]) return false;
    return true;
}

// A value of a parameter lives in a VARIANT-sized cell (a VARIANT whole, anything else in its value part).
void* cellOf(const Param& p, VARIANT& cell) {
    return p.kind == Param::Variant ? static_cast<void*>(&cell) : static_cast<void*>(&cell.llVal);
}
size_t valueSize(const Param& p) {
    if (p.kind == Param::Variant) return sizeof(VARIANT);
    return p.kind == Param::Scalar ? p.size : sizeof(void*);
}

// One call of a publisher, while it is being delivered: the arguments as the closure received them, what
// [out] values the subscribers gave, and how the deliveries went.
class Delivery {
public:
    Delivery(REFIID iid, const Method& m, void** args, bool allowInproc)
        : iid_(iid), m_(m), args_(args), allowInproc_(allowInproc), kept_(m.params.size()), have_(m.params.size()) {
        for (VARIANT& v : kept_) VariantInit(&v);
        // An [out]-only value starts empty, so that nothing is left to free when no subscriber answers.
        for (size_t i = 0; i < m_.params.size(); ++i)
            if (outOnly(i))
                if (void* dest = *static_cast<void**>(args_[i + 1])) automation::runtime::zeroValue(m_.params[i], dest);
    }
    ~Delivery() {
        for (size_t i = 0; i < kept_.size(); ++i)
            if (have_[i]) automation::runtime::clearValue(m_.params[i], cellOf(m_.params[i], kept_[i]));
    }

    // Creates an object of the subscriber's class and calls the method on it.
    HRESULT toSubscriber(const std::u16string& subscriberClsid) {
        HRESULT hr = E_INVALIDARG;
        if (auto clsid = parseGuid(toUtf8(subscriberClsid))) {
            const DWORD context = allowInproc_ ? CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER : CLSCTX_LOCAL_SERVER;
            ComPtr<IUnknown> subscriber;
            hr = CoCreateInstance(*clsid, nullptr, context, IID_IUnknown, subscriber.putVoid());
            if (SUCCEEDED(hr)) hr = callOn(subscriber.get());
        }
        std::lock_guard lock(mutex_);
        ++attempted_;
        if (FAILED(hr)) ++failed_;
        return hr;
    }

    // Calls the method on an object that answers the interface (a filter that implements it); not counted
    // as a delivery.
    HRESULT toObject(IUnknown* object) { return callOn(object); }

    // The publisher's result: how the deliveries went.
    HRESULT outcome() const {
        if (attempted_ == 0) return EVENT_S_NOSUBSCRIBERS;
        if (failed_ == 0) return S_OK;
        return failed_ == attempted_ ? EVENT_E_ALL_SUBSCRIBERS_FAILED : EVENT_S_SOME_SUBSCRIBERS_FAILED;
    }

    // Hands the [out] values of the last subscriber that succeeded to the publisher.
    void finish() {
        for (size_t i = 0; i < m_.params.size(); ++i) {
            if (!outOnly(i) || !have_[i]) continue;
            const Param& p = m_.params[i];
            void* cell = cellOf(p, kept_[i]);
            if (void* dest = *static_cast<void**>(args_[i + 1])) {
                std::memcpy(dest, cell, valueSize(p));
                automation::runtime::zeroValue(p, cell);
            }
            automation::runtime::clearValue(p, cell);
            have_[i] = false;
        }
    }

private:
    bool outOnly(size_t i) const { return m_.params[i].out && !m_.params[i].in && m_.params[i].byPointer; }

    // [in] and [in, out] arguments go as the publisher gave them (an [in, out] value is handed on from one
    // subscriber to the next); each [out]-only one gets fresh storage, and the publisher gets the last
    // successful subscriber's values.
    HRESULT callOn(IUnknown* object) {
        void* face = nullptr;
        TRELLIS_TRY(object->QueryInterface(iid_, &face));
        ComPtr<IUnknown> hold = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(face));
        const size_t n = m_.params.size();
        std::vector<VARIANT> fresh(n);
        std::vector<void*> pointers(n), argv(n + 1);
        argv[0] = &face;
        for (size_t i = 0; i < n; ++i) {
            if (outOnly(i)) {
                VariantInit(&fresh[i]);
                pointers[i] = cellOf(m_.params[i], fresh[i]);
                argv[i + 1] = &pointers[i];
            } else {
                argv[i + 1] = args_[i + 1];
            }
        }
        void* fn = (*static_cast<void***>(face))[m_.slot];
        uint64_t result = 0;
        ffi_call(const_cast<ffi_cif*>(&m_.cif), FFI_FN(fn), &result, argv.data());
        const HRESULT hr = m_.returns == VT_HRESULT ? HRESULT(int32_t(uint32_t(result))) : S_OK;
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < n; ++i) {
            if (!outOnly(i)) continue;
            const Param& p = m_.params[i];
            if (FAILED(hr)) {
                automation::runtime::clearValue(p, pointers[i]);
                continue;
            }
            void* kept = cellOf(p, kept_[i]);
            if (have_[i]) automation::runtime::clearValue(p, kept);
            std::memcpy(kept, pointers[i], valueSize(p));
            have_[i] = true;
        }
        return hr;
    }

    const IID iid_;
    const Method& m_;
    void** const args_;
    const bool allowInproc_;
    std::mutex mutex_;  // the counts and kept values; never held during a call
    std::vector<VARIANT> kept_;
    std::vector<bool> have_;
    int attempted_ = 0, failed_ = 0;
};

// The firing control a filter gets for one call: it delivers that call, and nothing once the call is over.
class FiringControl final : public Object<IFiringControl> {
public:
    explicit FiringControl(Delivery* delivery) : delivery_(delivery) {}

    TRELLIS_EVENTS_DISPATCH(IFiringControl)

    HRESULT FireSubscription(IEventSubscription* subscription) override {
        if (!subscription) return E_POINTER;
        BSTR clsid = nullptr;
        TRELLIS_TRY(subscription->get_SubscriberCLSID(&clsid));
        std::u16string subscriber = takeText(clsid);
        SysFreeString(clsid);
        std::lock_guard lock(mutex_);
        if (!delivery_) return E_UNEXPECTED;
        return delivery_->toSubscriber(subscriber);
    }

    void expire() {
        std::lock_guard lock(mutex_);
        delivery_ = nullptr;
    }

private:
    std::recursive_mutex mutex_;
    Delivery* delivery_;
};

// What an event object and the control handed to the filters it makes share.
struct EventState {
    std::shared_ptr<const EventClass> cls;
    std::u16string catalogFilter;  // MultiInterfacePublisherFilterCLSID of the class

    std::mutex mutex;
    ComPtr<IMultiInterfacePublisherFilter> multiFilter;       // attached at run time
    ComPtr<IMultiInterfacePublisherFilter> madeFilter;        // made from the catalog
    std::map<std::u16string, ComPtr<IPublisherFilter>> filters;  // by method name; "" every method
    bool allowInproc = true;
    bool fireInParallel = false;

    HRESULT subscriptions(BSTR method, BSTR criteria, int32_t* errorIndex, REFIID iid, IEventObjectCollection** out) {
        if (errorIndex) *errorIndex = 0;
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!isAllCriteria(criteria)) return EVENT_E_QUERYSYNTAX;  // only "ALL" is understood
        std::vector<SubscriptionRecord> records;
        TRELLIS_TRY(subscriptionsOf(cls->clsid, records));
        std::vector<ComPtr<IUnknown>> items;
        const std::u16string name = takeText(method);
        for (SubscriptionRecord& r : records)
            if (covers(r, name, iid)) items.push_back(ComPtr<IUnknown>(makeSubscription(std::move(r))));
        *out = makeCollection(std::move(items)).detach();
        return S_OK;
    }
    HRESULT setFilter(BSTR method, IPublisherFilter* filter) {
        std::lock_guard lock(mutex);
        if (filter)
            filters[takeText(method)] = filter;
        else
            filters.erase(takeText(method));
        return S_OK;
    }
    HRESULT setMultiFilter(IMultiInterfacePublisherFilter* filter) {
        std::lock_guard lock(mutex);
        multiFilter = filter;
        return S_OK;
    }
    void dropFilters() {
        ComPtr<IMultiInterfacePublisherFilter> a, b;
        std::map<std::u16string, ComPtr<IPublisherFilter>> c;
        {
            std::lock_guard lock(mutex);
            a = std::move(multiFilter), b = std::move(madeFilter), c = std::move(filters);
        }
        // Released outside the lock: a filter's last Release may call back.
    }
};

// The control interfaces over a state: the event object's own, and the one the filters it makes from the
// catalog get (so that such a filter holding its control does not keep the event object alive).
template <class Base>
class ControlOf : public Base {
protected:
    virtual EventState& state() = 0;

public:
    TRELLIS_EVENTS_DISPATCH(IEventControl)

    HRESULT SetPublisherFilter(BSTR methodName, IPublisherFilter* filter) override {
        return state().setFilter(methodName, filter);
    }
    HRESULT get_AllowInprocActivation(BOOL* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(state().mutex);
        *out = state().allowInproc;
        return S_OK;
    }
    HRESULT put_AllowInprocActivation(BOOL value) override {
        std::lock_guard lock(state().mutex);
        state().allowInproc = value != 0;
        return S_OK;
    }
    HRESULT GetSubscriptions(BSTR methodName, BSTR criteria, int32_t* errorIndex,
                             IEventObjectCollection** out) override {
        return state().subscriptions(methodName, criteria, errorIndex, IID_NULL, out);
    }
    HRESULT SetDefaultQuery(BSTR, BSTR, int32_t* errorIndex) override {
        if (errorIndex) *errorIndex = 0;
        return E_NOTIMPL;
    }

    HRESULT SetMultiInterfacePublisherFilter(IMultiInterfacePublisherFilter* filter) override {
        return state().setMultiFilter(filter);
    }
    HRESULT GetSubscriptions(REFIID iid, BSTR methodName, BSTR criteria, int32_t* errorIndex,
                             IEventObjectCollection** out) override {
        return state().subscriptions(methodName, criteria, errorIndex, iid, out);
    }
    HRESULT SetDefaultQuery(REFIID, BSTR, BSTR, int32_t* errorIndex) override {
        if (errorIndex) *errorIndex = 0;
        return E_NOTIMPL;
    }
    HRESULT get_FireInParallel(BOOL* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(state().mutex);
        *out = state().fireInParallel;
        return S_OK;
    }
    // Accepted and kept; calls are delivered one after the other all the same.
    HRESULT put_FireInParallel(BOOL value) override {
        std::lock_guard lock(state().mutex);
        state().fireInParallel = value != 0;
        return S_OK;
    }
};

class FilterControl final : public ControlOf<Object<IEventControl, IMultiInterfaceEventControl>> {
public:
    explicit FilterControl(std::shared_ptr<EventState> state) : state_(std::move(state)) {}

protected:
    EventState& state() override { return *state_; }

private:
    const std::shared_ptr<EventState> state_;
};

void fireHandler(ffi_cif*, void* ret, void** args, void* user);

}  // namespace

class EventObject final : public ControlOf<Object<IEventControl, IMultiInterfaceEventControl>> {
public:
    // An event interface as the publisher holds it: the first word is the vtable.
    struct Face {
        void** vtable;
        EventObject* self;
        const EventInterface* event;
    };

    EventObject(std::shared_ptr<const EventClass> cls, std::u16string catalogFilter)
        : state_(std::make_shared<EventState>()), faces_(cls->interfaces.size()) {
        for (size_t i = 0; i < faces_.size(); ++i)
            faces_[i] = Face{cls->interfaces[i].layout->vtable(), this, &cls->interfaces[i]};
        state_->cls = std::move(cls);
        state_->catalogFilter = std::move(catalogFilter);
    }

    // IDispatch is the first event interface when that one is dual (what a late-bound publisher calls);
    // IEventControl's otherwise.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv && IsEqualIID(riid, IID_IDispatch) && !faces_.empty() && faces_[0].event->layout->dispatch) {
            AddRef();
            *ppv = &faces_[0];
            return S_OK;
        }
        return ControlOf::QueryInterface(riid, ppv);
    }

    HRESULT fire(const Face& face, const Method& m, void** args);

protected:
    ~EventObject() override { state_->dropFilters(); }
    EventState& state() override { return *state_; }
    void* queryExtra(REFIID riid) override {
        for (Face& f : faces_)
            if (IsEqualIID(riid, f.event->iid)) return &f;
        return nullptr;
    }

private:
    HRESULT catalogFilter(ComPtr<IMultiInterfacePublisherFilter>& out);

    const std::shared_ptr<EventState> state_;
    std::vector<Face> faces_;  // never resized: publishers hold their addresses
};

// The filter the catalog names, made at the object's first call and kept while it lives.
HRESULT EventObject::catalogFilter(ComPtr<IMultiInterfacePublisherFilter>& out) {
    {
        std::lock_guard lock(state_->mutex);
        out = state_->madeFilter;
    }
    if (out) return S_OK;
    if (state_->catalogFilter.empty()) return S_FALSE;
    auto clsid = parseGuid(toUtf8(state_->catalogFilter));
    if (!clsid) return S_FALSE;
    ComPtr<IMultiInterfacePublisherFilter> filter;
    TRELLIS_TRY(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                 IID_IMultiInterfacePublisherFilter, filter.putVoid()));
    auto control = ComPtr<IMultiInterfaceEventControl>::adopt(
        static_cast<IMultiInterfaceEventControl*>(makeObject<FilterControl>(state_)));
    TRELLIS_TRY(filter->Initialize(control.get()));
    std::lock_guard lock(state_->mutex);
    if (!state_->madeFilter) state_->madeFilter = filter;
    out = state_->madeFilter;
    return S_OK;
}

HRESULT EventObject::fire(const Face& face, const Method& m, void** args) {
    const IID iid = face.event->iid;
    ComPtr<IMultiInterfacePublisherFilter> multi;
    ComPtr<IPublisherFilter> single;
    bool allowInproc = true;
    {
        std::lock_guard lock(state_->mutex);
        multi = state_->multiFilter;
        if (auto it = state_->filters.find(m.name); it != state_->filters.end())
            single = it->second;
        else if (auto all = state_->filters.find(u""); all != state_->filters.end())
            single = all->second;
        allowInproc = state_->allowInproc;
    }
    if (!multi && !single) TRELLIS_TRY(catalogFilter(multi));

    Delivery delivery(iid, m, args, allowInproc);
    BSTR method = SysAllocStringLen(m.name.data(), UINT(m.name.size()));
    struct FreeName {
        BSTR b;
        ~FreeName() { SysFreeString(b); }
    } freeName{method};

    if (multi || single) {
        // The filter delivers what it chooses through the firing control; a filter that also implements
        // the event interface gets the call itself after PrepareToFire and may fire from inside it.
        auto control = ComPtr<FiringControl>::adopt(makeObject<FiringControl>(&delivery));
        HRESULT hr = multi ? multi->PrepareToFire(iid, method, control.get())
                           : single->PrepareToFire(method, control.get());
        if (SUCCEEDED(hr) && !multi) {
            ComPtr<IUnknown> implementation;
            if (SUCCEEDED(single->QueryInterface(iid, implementation.putVoid()))) hr = delivery.toObject(single.get());
        }
        control->expire();
        if (FAILED(hr)) return hr;
    } else {
        std::vector<SubscriptionRecord> records;
        TRELLIS_TRY(subscriptionsOf(state_->cls->clsid, records));
        for (const SubscriptionRecord& r : records)
            if (covers(r, m.name, iid)) delivery.toSubscriber(r.subscriberClsid);
    }
    delivery.finish();
    return delivery.outcome();
}

namespace {

EventObject::Face* faceOf(void* self) { return static_cast<EventObject::Face*>(self); }

IUnknown* faceOwner(EventObject::Face* f) { return static_cast<IEventControl*>(f->self); }
ITypeInfo* faceTypeInfo(EventObject::Face* f) { return f->event->info.get(); }
using Slots = automation::runtime::FaceSlots<EventObject::Face, &faceOwner, &faceTypeInfo>;

void fireHandler(ffi_cif*, void* ret, void** args, void* user) {
    const Method& m = *static_cast<const Method*>(user);
    EventObject::Face* face = faceOf(*static_cast<void**>(args[0]));
    HRESULT hr = face->self->fire(*face, m, args);
    automation::runtime::storeReturn(m, ret, m.returns == VT_HRESULT ? uint64_t(uint32_t(hr)) : 0);
}

const std::array<void*, 7>& faceSlots() { return Slots::table(); }

HRESULT describeClass(REFCLSID clsid, const std::string& file, EventClass& out) {
    out.clsid = clsid;
    ComPtr<ITypeLib> lib;
    std::u16string path = toUtf16(file);
    TRELLIS_TRY(LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put()));
    ComPtr<ITypeInfo> coclass;
    TRELLIS_TRY(lib->GetTypeInfoOfGuid(clsid, coclass.put()));
    TYPEATTR* a = nullptr;
    TRELLIS_TRY(coclass->GetTypeAttr(&a));
    const TYPEATTR attr = *a;
    coclass->ReleaseTypeAttr(a);
    if (attr.typekind != TKIND_COCLASS) return TYPE_E_UNSUPFORMAT;
    for (UINT i = 0; i < attr.cImplTypes; ++i) {
        INT flags = 0;
        HREFTYPE href = 0;
        ComPtr<ITypeInfo> info;
        if (FAILED(coclass->GetImplTypeFlags(i, &flags)) || (flags & IMPLTYPEFLAG_FSOURCE)) continue;
        TRELLIS_TRY(coclass->GetRefTypeOfImplType(i, &href));
        TRELLIS_TRY(coclass->GetRefTypeInfo(href, info.put()));
        TRELLIS_TRY(automation::runtime::vtableTypeInfo(info));
        TYPEATTR* ia = nullptr;
        TRELLIS_TRY(info->GetTypeAttr(&ia));
        const IID iid = ia->guid;
        const TYPEKIND kind = ia->typekind;
        info->ReleaseTypeAttr(ia);
        // A pure dispinterface has no slots of its own to present.
        if (kind != TKIND_INTERFACE || IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) continue;
        EventInterface e;
        e.iid = iid;
        e.info = info;
        TRELLIS_TRY(automation::runtime::buildLayout(iid, info, faceSlots(), fireHandler, e.layout));
        out.interfaces.push_back(std::move(e));
    }
    return S_OK;
}

}  // namespace

HRESULT eventClassOf(REFCLSID clsid, const std::string& file, std::shared_ptr<const EventClass>& out) {
    static std::mutex mutex;
    static auto* classes = new std::map<std::pair<CLSID, std::string>, std::shared_ptr<const EventClass>>;
    std::lock_guard lock(mutex);
    auto& slot = (*classes)[{clsid, file}];
    if (!slot) {
        auto cls = std::make_shared<EventClass>();
        if (HRESULT hr = describeClass(clsid, file, *cls); FAILED(hr)) {
            classes->erase({clsid, file});
            return hr;
        }
        slot = std::move(cls);
    }
    out = slot;
    return S_OK;
}

HRESULT makeEventObject(std::shared_ptr<const EventClass> cls, const std::u16string& multiFilter, REFIID riid,
                        void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* object = makeObject<EventObject>(std::move(cls), multiFilter);
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

}  // namespace trellis::complus::events
