// Subscriptions as the event system hands them to publisher filters: snapshots of the catalog's
// SubscriptionsForComponent, their collections and enumerators.
#include <dlfcn.h>

#include <mutex>

#include "COMAdmin.h"
#include "automation/dispatch.h"
#include "base/result.h"
#include "base/text.h"
#include "complus/catalog.h"
#include "complus/events/event_system.h"
#include "complus/variant_enum.h"

namespace trellis::complus::events {

namespace {

// A property that is missing or is not a string reads as empty text. For method and interface
// names, covers() takes empty as "no restriction".
std::u16string text(const CatalogEntry& e, const char* property) {
    const Value* v = e.find(property);
    return v && v->vt == VT_BSTR ? v->text : std::u16string();
}

// Falls back to the caller's default when the property is absent or is not a VT_BOOL: a
// subscription without "Enabled" counts as enabled, one without "PerUser" as not per user.
bool flag(const CatalogEntry& e, const char* property, bool otherwise) {
    const Value* v = e.find(property);
    return v && v->vt == VT_BOOL ? v->isTrue() : otherwise;
}

// Compares parsed values, not spelling. Text that does not parse equals no GUID, not even
// GUID_NULL.
bool sameGuid(const std::u16string& text, REFGUID guid) {
    auto parsed = parseGuid(toUtf8(text));
    return parsed && IsEqualGUID(*parsed, guid);
}

HRESULT giveText(const std::u16string& s, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(s.data(), UINT(s.size()));
    // A null BSTR is a valid empty string, so a null result is a failure only when there was text
    // to copy.
    return *out || s.empty() ? S_OK : E_OUTOFMEMORY;
}

// Copies by the BSTR's stored length, so embedded nulls survive. The caller still owns the BSTR
// and must free it if it was given one.
std::u16string takeText(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// The library's directory: EventSystem.tlb lies beside libtrellis_complus.so.
std::string libraryDirectory() {
    Dl_info info{};
    // The address of a function in this library makes dladdr report this library's path, not the
    // host program's. If that fails, the current directory is used.
    if (!dladdr(reinterpret_cast<void*>(&libraryDirectory), &info) || !info.dli_fname) return ".";
    std::string file = info.dli_fname;
    size_t slash = file.rfind('/');
    // For "/opt/lib/x.so" this gives "/opt/lib". A file directly under the root gives an empty
    // string, which still forms a valid path once "/EventSystem.tlb" is appended.
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

// Holds its own copy of a record, so the put_ methods change this object and not the catalog. They
// can still affect delivery: FiringControl::FireSubscription asks the object for its
// SubscriberCLSID, so a filter that sets another class here redirects the call.
class Subscription final : public Object<IEventSubscription> {
public:
    explicit Subscription(SubscriptionRecord r) : r_(std::move(r)) {}

    TRELLIS_EVENTS_DISPATCH(IEventSubscription)

#define TEXT_PROPERTY(Name, member)                                                       \
    HRESULT get_##Name(BSTR* out) override { return giveText(r_.member, out); }          \
    HRESULT put_##Name(BSTR value) override {                                             \
        r_.member = takeText(value);                                                      \
        return S_OK;                                                                      \
    }
    TEXT_PROPERTY(SubscriptionID, id)
    TEXT_PROPERTY(SubscriptionName, name)
    TEXT_PROPERTY(PublisherID, publisherId)
    TEXT_PROPERTY(EventClassID, eventClassId)
    TEXT_PROPERTY(MethodName, methodName)
    TEXT_PROPERTY(SubscriberCLSID, subscriberClsid)
    TEXT_PROPERTY(Description, description)
    TEXT_PROPERTY(MachineName, machineName)
    TEXT_PROPERTY(InterfaceID, interfaceId)
#undef TEXT_PROPERTY

    HRESULT get_OwnerSID(BSTR* out) override { return giveText(u"", out); }
    HRESULT put_OwnerSID(BSTR) override { return E_NOTIMPL; }
    HRESULT get_SubscriberInterface(IUnknown** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;  // persistent subscriptions name a class, not a running object
        // Success with a null pointer: callers must test the pointer as well as the HRESULT.
        return S_OK;
    }
    HRESULT put_SubscriberInterface(IUnknown*) override { return E_NOTIMPL; }
    HRESULT get_PerUser(BOOL* out) override {
        if (!out) return E_POINTER;
        *out = r_.perUser;
        return S_OK;
    }
    HRESULT put_PerUser(BOOL value) override {
        r_.perUser = value != 0;
        return S_OK;
    }
    HRESULT get_Enabled(BOOL* out) override {
        if (!out) return E_POINTER;
        *out = r_.enabled;
        return S_OK;
    }
    HRESULT put_Enabled(BOOL value) override {
        // Changes only what get_Enabled reports. FireSubscription does not read it, so a filter
        // that wants to skip a subscription must not fire it.
        r_.enabled = value != 0;
        return S_OK;
    }

    // The catalog keeps no publisher or subscriber properties: every collection of them is empty.
    HRESULT GetPublisherProperty(BSTR, VARIANT* value) override { return noProperty(value); }
    HRESULT PutPublisherProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT RemovePublisherProperty(BSTR) override { return E_NOTIMPL; }
    HRESULT GetPublisherPropertyCollection(IEventObjectCollection** out) override { return emptyCollection(out); }
    HRESULT GetSubscriberProperty(BSTR, VARIANT* value) override { return noProperty(value); }
    HRESULT PutSubscriberProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT RemoveSubscriberProperty(BSTR) override { return E_NOTIMPL; }
    HRESULT GetSubscriberPropertyCollection(IEventObjectCollection** out) override { return emptyCollection(out); }

private:
    // S_FALSE passes SUCCEEDED(), so a caller tells "no such property" by that code or by the
    // VT_EMPTY value. VariantInit frees nothing, so the VARIANT passed in must not own a value.
    static HRESULT noProperty(VARIANT* value) {
        if (!value) return E_POINTER;
        VariantInit(value);
        return S_FALSE;
    }
    static HRESULT emptyCollection(IEventObjectCollection** out) {
        if (!out) return E_POINTER;
        *out = makeCollection({}).detach();
        return S_OK;
    }

    SubscriptionRecord r_;
};

using Items = std::vector<ComPtr<IUnknown>>;

// Walks a list shared with the collection and with its clones. The list is const, so the mutex has
// only the position to guard, and the shared pointer lets an enumerator outlive its collection.
class EventObjectEnum final : public Object<IEnumEventObject> {
public:
    EventObjectEnum(std::shared_ptr<const Items> items, size_t at) : items_(std::move(items)), at_(at) {}

    HRESULT Clone(IEnumEventObject** out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        *out = makeObject<EventObjectEnum>(items_, at_);
        return S_OK;
    }
    HRESULT Next(ULONG requested, IUnknown** out, ULONG* fetched) override {
        // The count may be omitted only when exactly one item is asked for, since the return code
        // then tells whether it was given.
        if (!out || (!fetched && requested != 1)) return E_POINTER;
        std::lock_guard lock(mutex_);
        ULONG n = 0;
        // With three items and the position at 2, a request for two gives one item, sets fetched
        // to 1 and returns S_FALSE. Each item handed out carries a reference that the caller
        // releases.
        for (; n < requested && at_ < items_->size(); ++n, ++at_) (*items_)[at_].copyTo(&out[n]);
        if (fetched) *fetched = n;
        return n == requested ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        std::lock_guard lock(mutex_);
        at_ = 0;
        return S_OK;
    }
    HRESULT Skip(ULONG count) override {
        std::lock_guard lock(mutex_);
        // Cannot wrap around, because neither Next nor Skip moves the position past the end.
        size_t left = items_->size() - at_;
        at_ += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }

private:
    const std::shared_ptr<const Items> items_;
    std::mutex mutex_;
    // Index of the next item, from 0 up to the list's size; the size itself means the end.
    size_t at_;
};

class Collection final : public Object<IEventObjectCollection> {
public:
    explicit Collection(Items items) : items_(std::make_shared<const Items>(std::move(items))) {}

    TRELLIS_EVENTS_DISPATCH(IEventObjectCollection)

    HRESULT get__NewEnum(IUnknown** out) override {
        std::vector<VARIANT> items;
        // Builds a separate list of VARIANTs for this enumerator, whereas get_NewEnum shares the
        // collection's own list.
        for (const ComPtr<IUnknown>& item : *items_) items.push_back(objectVariant(item.get()));
        return newVariantEnum(variantItems(std::move(items)), out);
    }
    HRESULT get_Item(BSTR objectID, VARIANT* out) override {
        if (!out) return E_POINTER;
        VariantInit(out);
        auto wanted = parseGuid(toUtf8(takeText(objectID)));
        for (const ComPtr<IUnknown>& item : *items_) {
            auto sub = item.as<IEventSubscription>();
            BSTR id = nullptr;
            // Items that are not subscriptions, or cannot give their ID, are passed over rather
            // than failing the lookup.
            if (!sub || FAILED(sub->get_SubscriptionID(&id))) continue;
            std::u16string idText = takeText(id);
            SysFreeString(id);
            // An ID that parses as a GUID is matched by value, any other by exact text. The first
            // match wins.
            if (wanted ? sameGuid(idText, *wanted) : idText == takeText(objectID)) {
                out->vt = VT_DISPATCH;
                return sub->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out->pdispVal));
            }
        }
        return E_INVALIDARG;
    }
    HRESULT get_NewEnum(IEnumEventObject** out) override {
        if (!out) return E_POINTER;
        *out = makeObject<EventObjectEnum>(items_, 0);
        return S_OK;
    }
    HRESULT get_Count(int32_t* out) override {
        if (!out) return E_POINTER;
        *out = int32_t(items_->size());
        return S_OK;
    }
    // A snapshot handed to a filter: changing it would change nothing in the catalog.
    HRESULT Add(VARIANT*, BSTR) override { return E_NOTIMPL; }
    HRESULT Remove(BSTR) override { return E_NOTIMPL; }

private:
    const std::shared_ptr<const Items> items_;
};

}  // namespace

HRESULT subscriptionsOf(REFCLSID eventClass, std::vector<SubscriptionRecord>& out) {
    out.clear();
    std::vector<CatalogEntry> apps;
    TRELLIS_TRY(readCollection("Applications", {}, apps));
    for (const CatalogEntry& app : apps) {
        std::vector<CatalogEntry> comps;
        // An application removed meanwhile by another writer holds nothing any more.
        if (FAILED(readCollection("Components", {app.key}, comps))) continue;
        for (const CatalogEntry& comp : comps) {
            std::vector<CatalogEntry> subs;
            if (FAILED(readCollection("SubscriptionsForComponent", {app.key, comp.key}, subs))) continue;
            for (const CatalogEntry& s : subs) {
                // Disabled subscriptions are dropped here, so every record returned keeps the
                // default enabled = true.
                if (!sameGuid(text(s, "EventCLSID"), eventClass) || !flag(s, "Enabled", true)) continue;
                SubscriptionRecord r;
                r.id = s.key;
                r.name = text(s, "Name");
                r.eventClassId = text(s, "EventCLSID");
                r.methodName = text(s, "MethodName");
                r.interfaceId = text(s, "InterfaceID");
                r.publisherId = text(s, "PublisherID");
                r.description = text(s, "Description");
                r.machineName = text(s, "MachineName");
                r.perUser = flag(s, "PerUser", false);
                // Delivery::toSubscriber parses this key back into the CLSID it creates.
                r.subscriberClsid = comp.key;
                out.push_back(std::move(r));
            }
        }
    }
    return S_OK;
}

// Each test applies only when both sides name something. A subscription with method "OnPrice" and
// no interface takes OnPrice of any interface and refuses OnTrade; with both blank it takes every
// call. Method names compare exactly, case included.
bool covers(const SubscriptionRecord& s, const std::u16string& method, REFIID iid) {
    if (!method.empty() && !s.methodName.empty() && s.methodName != method) return false;
    if (!IsEqualIID(iid, IID_NULL) && !s.interfaceId.empty() && !sameGuid(s.interfaceId, iid)) return false;
    return true;
}

ComPtr<IEventSubscription> makeSubscription(SubscriptionRecord record) {
    return ComPtr<IEventSubscription>::adopt(makeObject<Subscription>(std::move(record)));
}

ComPtr<IEventObjectCollection> makeCollection(std::vector<ComPtr<IUnknown>> items) {
    return ComPtr<IEventObjectCollection>::adopt(makeObject<Collection>(std::move(items)));
}

// Returns a borrowed pointer: the cache keeps the reference, so a caller that hands it on must
// AddRef first, as GetTypeInfo does. Failures are not cached, so a later call tries again.
ITypeInfo* eventSystemTypeInfo(REFIID iid) {
    static std::mutex mutex;
    static auto* lib = new ComPtr<ITypeLib>;  // never destroyed: objects may outlive static destruction
    static auto* infos = new std::map<GUID, ComPtr<ITypeInfo>>;
    std::lock_guard lock(mutex);
    if (auto it = infos->find(iid); it != infos->end()) return it->second.get();
    if (!*lib) {
        std::u16string file = toUtf16(libraryDirectory() + "/EventSystem.tlb");
        // REGKIND_NONE loads the type library without registering it.
        if (FAILED(LoadTypeLibEx(file.c_str(), REGKIND_NONE, lib->put()))) return nullptr;
    }
    ComPtr<ITypeInfo> info;
    if (FAILED((*lib)->GetTypeInfoOfGuid(iid, info.put()))) return nullptr;
    // Storing it in the map first keeps the pointer valid after the local reference goes; entries
    // are never removed.
    return ((*infos)[iid] = info).get();
}

}  // namespace trellis::complus::events
