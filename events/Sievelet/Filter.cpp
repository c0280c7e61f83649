// Filter's operations: listing the subscriptions and firing every one of them.
#include "Filter.h"

#include <cstdio>
#include <string>

#include "base/guid.h"
#include "base/text.h"
#include "forms/app.h"

using trellis::ComPtr;
using trellis::forms::String;

namespace {

// Boxes of the filter: no owner, OK only, no icon, the filter's own title.
void Box(const String& text) {
    trellis::forms::MsgBox(text, trellis::forms::vbOKOnly, String("Quarrendon, C++ Publisher Filter"));
}

// A null BSTR becomes an empty String, as COM treats the two alike. The caller still owns b and
// frees it.
String Text(BSTR b) { return b ? String(std::u16string(b, SysStringLen(b))) : String(); }

const String kCrLf("\r\n");

// GetSubscriptions with no method name and the criteria "ALL": every subscription of the event class.
HRESULT AllSubscriptions(IEventControl* control, ComPtr<IEventObjectCollection>& out) {
    BSTR all = SysAllocString(u"ALL");
    int32_t errorIndex = 0;
    ComPtr<IEventObjectCollection> collection;
    HRESULT hr = control->GetSubscriptions(nullptr, all, &errorIndex, collection.put());
    SysFreeString(all);
    // The output changes only on success, so after a failure the caller's earlier collection is
    // still there.
    if (SUCCEEDED(hr)) out = collection;
    return hr;
}

}  // namespace

// The box appears while the object is being built, before any interface has been asked of it.
Filter::Filter() { Box(String("C++ Filter: In Constructor")); }

HRESULT WINAPI Filter::InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                              void** ppvObject) {
    // The lookup runs first so that the trace line can tell its outcome; the result is passed on
    // unchanged.
    HRESULT hr = CComObjectRootBase::InternalQueryInterface(pThis, pEntries, iid, ppvObject);
    // The debugger output of the system: nothing reads it.
    std::fprintf(stderr, "Filter - %s%s\n", trellis::guidToString(iid).c_str(), FAILED(hr) ? " - failed" : "");
    return hr;
}

STDMETHODIMP Filter::InterfaceSupportsErrorInfo(REFIID riid) {
    // S_FALSE is the protocol's answer for an interface without rich error information, so only
    // I_Filter is reported as having it.
    return InlineIsEqualGUID(IID_I_Filter, riid) ? S_OK : S_FALSE;
}

STDMETHODIMP Filter::Initialize(IMultiInterfaceEventControl* pEIC) {
    Box(String("C++ IMultiInterfacePublisherFilter: Initialize()!"));
    ComPtr<IEventControl> control;
    // A null control is turned into E_POINTER and so takes the same path as a refused interface: a
    // box, then the failure. m_eventControl is replaced only after this test and keeps its earlier
    // value otherwise.
    HRESULT hr = pEIC ? pEIC->QueryInterface(IID_IEventControl, control.putVoid()) : E_POINTER;
    if (FAILED(hr)) {
        Box(String("Couldn't get the IEventControl interface"));
        return hr;
    }
    m_eventControl = control;
    return LoadSubscriptions(true);
}

STDMETHODIMP Filter::Initialize(BSTR /*methodName*/, IDispatch* dispUserDefined) {
    Box(String("C++ IPublisherFilter: Initialize()"));
    ComPtr<IEventControl> control;
    // The control arrives here as a plain IDispatch; a null one is handled as E_POINTER, like a
    // refusal.
    HRESULT hr = dispUserDefined ? dispUserDefined->QueryInterface(IID_IEventControl, control.putVoid()) : E_POINTER;
    if (FAILED(hr)) {
        Box(String("C++ Publisher Filter: Couldn't get the IEventControl interface."));
        return hr;
    }
    m_eventControl = control;
    return LoadSubscriptions(false);
}

// The common end of both Initialize methods; the flag only chooses the heading of the list. It
// needs m_eventControl to be set, and it leaves m_collection and m_enum behind for the
// single-interface PrepareToFire.
HRESULT Filter::LoadSubscriptions(bool multiInterface) {
    HRESULT hr = AllSubscriptions(m_eventControl.get(), m_collection);
    if (FAILED(hr)) {
        Box(String("C++ Publisher Filter: Could not get IEventControlCollection interface"));
        return hr;
    }
    int32_t count = 0;
    if (FAILED(hr = m_collection->get_Count(&count))) return hr;
    if (count == 0) {
        // Nothing to walk: a later IPublisherFilter::PrepareToFire fires nothing.
        m_enum.reset();
        Box(String("C++ Publisher Filter: No subscribers for this event class."));
        return S_OK;
    }
    ComPtr<IEnumEventObject> enumerator;
    if (FAILED(hr = m_collection->get_NewEnum(enumerator.put()))) {
        Box(String("C++ Publisher Filter: Could not get IEnumEventObject."));
        return hr;
    }
    // Kept beyond this method. The walk below moves it to the end, so whoever uses it next has to
    // reset it first.
    m_enum = enumerator;

    String list(multiInterface ? "C++ IMultiInterfacePublisher Filter: Subscribers to this event class are:"
                               : "C++ IPublisherFilter: Subscribers to this event class are:");
    list = list + kCrLf + kCrLf;
    // The count bounds the walk, so the enumerator's end is never expected inside it: S_FALSE from
    // Next means fewer elements than counted and is handled like a failure.
    for (int32_t i = 0; i < count; ++i) {
        ULONG fetched = 0;
        // Emptied before its address is handed out, so that the previous reference is released and
        // not overwritten.
        m_object.reset();
        hr = m_enum->Next(1, m_object.put(), &fetched);
        if (hr != S_OK) {
            Box(String("C++ Publisher Filter: Problem Obtaining Event Object."));
            return hr;
        }
        m_subscription.reset();
        if (FAILED(hr = m_object->QueryInterface(IID_IEventSubscription, m_subscription.putVoid()))) {
            Box(String("C++ Publisher Filter: Problem Obtaining IEventSubscription pointer."));
            return hr;
        }
        BSTR name = nullptr;
        if (FAILED(hr = m_subscription->get_SubscriptionName(&name))) return hr;
        // For two subscriptions named A and B the box shows the heading, an empty line, then A and
        // B on lines of their own, each after one space.
        list = list + String(" ") + Text(name) + kCrLf;
        SysFreeString(name);
        m_subscription.reset();
        m_object.reset();
    }
    list = list + kCrLf;
    Box(list);
    return S_OK;
}

// Works on what the last Initialize stored and asks the event system for no new list, unlike the
// multi-interface form below.
STDMETHODIMP Filter::PrepareToFire(BSTR /*methodName*/, IFiringControl* firingControl) {
    Box(String("C++ IPublisherFilter: PrepareToFire() ") + kCrLf + kCrLf + String("Firing to all subscribers."));
    // The subscriptions counted by the last Initialize.
    if (!m_collection || !m_enum) return S_OK;
    int32_t count = 0;
    HRESULT hr = m_collection->get_Count(&count);
    if (FAILED(hr)) return hr;
    // The enumerator stands at its end after the listing or an earlier firing; without the reset
    // the first Next would find no element.
    if (FAILED(hr = m_enum->Reset())) return hr;
    for (int32_t i = 0; i < count; ++i) {
        ULONG fetched = 0;
        m_object.reset();
        hr = m_enum->Next(1, m_object.put(), &fetched);
        if (hr != S_OK) {
            Box(String("C++ IPublisher Filter: Problem Obtaining Event Object."));
            return hr;
        }
        m_subscription.reset();
        if (FAILED(hr = m_object->QueryInterface(IID_IEventSubscription, m_subscription.putVoid()))) {
            Box(String("C++ Publisher Filter: Problem Obtaining IEventSubscription pointer."));
            return hr;
        }
        // One subscriber's failure does not keep the others from being fired. With a null control
        // the walk still runs but fires nothing.
        if (firingControl) firingControl->FireSubscription(m_subscription.get());  // its result is not looked at
        m_subscription.reset();
        m_object.reset();
    }
    return S_OK;
}

// Needs only m_eventControl from Initialize, since the collection and the enumerator are both
// obtained again here.
STDMETHODIMP Filter::PrepareToFire(REFIID /*iid*/, BSTR /*methodName*/, IFiringControl* firingControl) {
    // The subscriptions afresh at each call, so that one added since Initialize is fired too.
    if (!m_eventControl) return E_UNEXPECTED;
    HRESULT hr = AllSubscriptions(m_eventControl.get(), m_collection);
    // Without a new collection there is nothing sound to walk: the call fails with that failure.
    if (FAILED(hr)) return hr;
    int32_t count = 0;
    if (FAILED(hr = m_collection->get_Count(&count))) return hr;
    // An empty collection is a success with nothing to fire, and m_enum is left as it was.
    if (count == 0) return S_OK;
    ComPtr<IEnumEventObject> enumerator;
    if (FAILED(hr = m_collection->get_NewEnum(enumerator.put()))) return hr;
    // Replaces the enumerator that LoadSubscriptions stored, so the single-interface form would
    // walk this newer one together with the newer m_collection.
    m_enum = enumerator;
    if (FAILED(hr = m_enum->Reset())) return hr;
    for (int32_t i = 0; i < count; ++i) {
        ULONG fetched = 0;
        m_object.reset();
        hr = m_enum->Next(1, m_object.put(), &fetched);
        if (hr != S_OK) {
            Box(String("C++ IPublisher Filter: Problem Obtaining Event Object."));
            return hr;
        }
        m_subscription.reset();
        hr = m_object->QueryInterface(IID_IEventSubscription, m_subscription.putVoid());
        // Released before the result is tested, so neither outcome leaves it held; the
        // subscription pointer carries its own reference.
        m_object.reset();
        if (FAILED(hr)) {
            Box(String("C++ Publisher Filter: Problem Obtaining IEventSubscription pointer."));
            return hr;
        }
        BSTR name = nullptr;
        if (FAILED(hr = m_subscription->get_SubscriptionName(&name))) return hr;
        // The box comes before the call, so each subscription is fired only after the user has
        // closed its box: three subscriptions take three confirmations.
        Box(String("C++ Filter. Firing on Subscription: ") + Text(name));
        // The getter passed ownership of the name to this method, and its characters are already
        // in the text just shown.
        SysFreeString(name);
        if (firingControl) firingControl->FireSubscription(m_subscription.get());  // its result is not looked at
        m_subscription.reset();
    }
    return S_OK;
}
