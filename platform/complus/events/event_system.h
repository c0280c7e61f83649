// Internal to libtrellis_complus: the event system's pieces (docs/events.md). Publishers reach them only
// through COM: creating an event class gives an event object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "automation/runtime_vtable.h"
#include "base/object.h"
#include "complus/eventsystem.h"

namespace trellis::complus::events {

// One subscription as the catalog holds it; the subscriber is the component the subscription hangs below.
struct SubscriptionRecord {
    std::u16string id, name, eventClassId, methodName, interfaceId, publisherId, description, machineName,
        subscriberClsid;
    bool enabled = true, perUser = false;
};

// The enabled subscriptions of an event class in catalog order (applications, their components, their
// subscriptions). An unreadable catalog is its failure; none at all is S_OK with nothing.
HRESULT subscriptionsOf(REFCLSID eventClass, std::vector<SubscriptionRecord>& out);

// Does the subscription take calls of that method (empty: every subscription) of that interface
// (IID_NULL: any)?
bool covers(const SubscriptionRecord& s, const std::u16string& method, REFIID iid);

// A subscription object over a snapshot of the record.
ComPtr<IEventSubscription> makeSubscription(SubscriptionRecord record);
// A collection over a snapshot of objects (each answering IDispatch).
ComPtr<IEventObjectCollection> makeCollection(std::vector<ComPtr<IUnknown>> items);

// The event system's own interfaces, described by EventSystem.tlb beside the library (what their
// IDispatch reads); null when it cannot be read.
ITypeInfo* eventSystemTypeInfo(REFIID iid);

// One event interface of an event class: its vtable made from the class's type information.
struct EventInterface {
    IID iid = IID_NULL;
    ComPtr<ITypeInfo> info;  // the vtable part (what DispInvoke calls through)
    std::shared_ptr<automation::runtime::Layout> layout;
};

struct EventClass {
    CLSID clsid = CLSID_NULL;
    std::vector<EventInterface> interfaces;  // the coclass's incoming interfaces, in its order
};

// The event class described by the type library of its file (kept for the process: the vtables' closures
// live as long as any event object may use them).
HRESULT eventClassOf(REFCLSID clsid, const std::string& file, std::shared_ptr<const EventClass>& out);

// An event object of the class; multiFilter is the class's MultiInterfacePublisherFilterCLSID ("" none).
HRESULT makeEventObject(std::shared_ptr<const EventClass> cls, const std::u16string& multiFilter, REFIID riid,
                        void** ppv);

}  // namespace trellis::complus::events

// IDispatch's four operations of one of the event system's dual interfaces, from EventSystem.tlb.
#define TRELLIS_EVENTS_DISPATCH(I)                                                                        \
    HRESULT GetTypeInfoCount(UINT* n) override {                                                          \
        if (!n) return E_POINTER;                                                                         \
        *n = 1;                                                                                           \
        return S_OK;                                                                                      \
    }                                                                                                     \
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** out) override {                                     \
        if (!out) return E_POINTER;                                                                       \
        *out = nullptr;                                                                                   \
        if (index != 0) return DISP_E_BADINDEX;                                                           \
        ITypeInfo* info = ::trellis::complus::events::eventSystemTypeInfo(IID_##I);                        \
        if (!info) return TYPE_E_CANTLOADLIBRARY;                                                         \
        info->AddRef();                                                                                   \
        *out = info;                                                                                      \
        return S_OK;                                                                                      \
    }                                                                                                     \
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {         \
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;                                  \
        ITypeInfo* info = ::trellis::complus::events::eventSystemTypeInfo(IID_##I);                        \
        if (!info) return TYPE_E_CANTLOADLIBRARY;                                                         \
        return DispGetIDsOfNames(info, names, count, ids);                                                \
    }                                                                                                     \
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,         \
                   EXCEPINFO* excep, UINT* argErr) override {                                             \
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;                                  \
        ITypeInfo* info = ::trellis::complus::events::eventSystemTypeInfo(IID_##I);                        \
        if (!info) return TYPE_E_CANTLOADLIBRARY;                                                         \
        return DispInvoke(static_cast<I*>(this), info, id, flags, params, result, excep, argErr);         \
    }
