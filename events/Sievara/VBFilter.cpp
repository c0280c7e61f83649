/*
 * Lists an event class's subscriptions and later fires each event to them, telling the user of
 * every stage in a message box. Initialize fills subscriptions_, PrepareToFire stores
 * firingControl_, and the two event methods pass through FireAll, which needs both, so the calls
 * must come in that order. Errors met while listing are shown and end there, while those met while
 * firing leave FireAll.
 */
#include "VBFilter.h"

#include <functional>

#include "COMAdmin.h"

#include "forms/conversions.h"
#include "forms/errors.h"
#include "forms/objects.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

const String kCrLf("\r\n");
const String kQuote("\"");

// For Each element In collection: the collection's _NewEnum walked one element at a time.
void ForEach(IEventObjectCollection* collection, const std::function<void(const Variant&)>& body) {
    // The collection hands out its enumerator as a plain IUnknown, so the IEnumVARIANT interface
    // has to be obtained from it before the walk.
    ComPtr<IUnknown> unknown;
    check(Use(collection)->get__NewEnum(unknown.put()), collection, IID_IEventObjectCollection);
    ComPtr<IEnumVARIANT> items = Set<IEnumVARIANT>(unknown);
    for (;;) {
        VARIANT v;
        VariantInit(&v);
        ULONG fetched = 0;
        HRESULT hr = Use(items)->Next(1, &v, &fetched);
        // Next reports the end of the collection with S_FALSE, which is a success code, while a
        // real failure goes to check. Either way v is cleared first.
        if (hr != S_OK || fetched != 1) {
            VariantClear(&v);
            check(hr);
            return;
        }
        Variant element = Variant::fromVARIANT(v);
        // The VARIANT is cleared before body runs, so an exception thrown by body leaves nothing
        // here to free.
        VariantClear(&v);
        body(element);
    }
}

String SubscriptionName(IEventSubscription* subscription) {
    BSTR name = nullptr;
    check(Use(subscription)->get_SubscriptionName(&name), subscription, IID_IEventSubscription);
    // A null name gives an empty String. The BSTR returned by the getter belongs to this function
    // and is freed once its characters are copied.
    String out = name ? String(std::u16string(name, SysStringLen(name))) : String();
    SysFreeString(name);
    return out;
}

}  // namespace

void VBFilter::IPublisherFilter_Initialize(const String& /*methodName*/, IDispatch* dispUserDefined) {
    try {
        MsgBox("VBPublisher Filter: In Initialize().");
        eventControl_ = Set<IEventControl>(dispUserDefined);
        BSTR all = SysAllocString(u"ALL");
        int32_t errorIndex = 0;
        ComPtr<IEventObjectCollection> collection;
        HRESULT hr = Use(eventControl_)->GetSubscriptions(nullptr, all, &errorIndex, collection.put());
        // Freed before the result is checked, because an exception from check would skip any later
        // release.
        SysFreeString(all);
        check(hr, eventControl_.get(), IID_IEventControl);
        // Stored before the listing starts, so an error in the walk below still leaves the
        // collection in place for FireAll.
        subscriptions_ = collection;
        if (!subscriptions_) {
            MsgBox("VB Publisher Filter: Didn't get EventObjectCollection.");
            return;
        }
        listText_ = String("VBPublisher Filter: Subscribers to the event class:") + kCrLf + kCrLf;
        ForEach(subscriptions_.get(), [&](const Variant& element) {
            subscription_ = Set<IEventSubscription>(element.object());
            listText_ = listText_ + SubscriptionName(subscription_.get()) + kCrLf;
            ComPtr<IEventObjectCollection> properties;
            check(subscription_->GetPublisherPropertyCollection(properties.put()), subscription_.get(),
                  IID_IEventSubscription);
            properties_ = properties;
            // Started afresh for each subscription, whereas listText_ grows over the whole walk.
            // Two subscriptions therefore give two property boxes and then one box with both
            // names.
            propertyText_ = String("Publisher properties for Subscription:") + kQuote +
                            SubscriptionName(subscription_.get()) + kQuote + kCrLf + kCrLf;
            ForEach(properties_.get(), [&](const Variant& p) {
                property_ = p;
                propertyText_ = propertyText_ + CStr(Get(property_, "Name")) + " - " + CStr(Get(property_, "Value")) +
                                kCrLf;
            });
            MsgBox(propertyText_);
        });
        MsgBox(listText_);
    } catch (const RuntimeError& e) {
        // The error ends here and does not reach procedure. The number is shown in hexadecimal,
        // the usual way to write an HRESULT.
        MsgBox(String("Problem in Initialize Filter: ") + e.description() + " -  " + Hex(Variant(e.number())));
    }
}

void VBFilter::IPublisherFilter_PrepareToFire(const String& methodName, IFiringControl* firingControl) {
    firingControl_ = firingControl;
    MsgBox(String("VBPublisher Filter: In PrepareToFire(), method: ") + methodName);
}

void VBFilter::VBHeraldine_StockPriceChanged(const String& Symbol, double Price) {
    // The name passed here only goes into the text of the box; it does not select which
    // subscriptions are fired.
    FireAll("StockPriceChanged", Symbol, Price);
}

void VBFilter::VBHeraldine_BondPriceChanged(const String& cusip, double Price) {
    FireAll("BondPriceChanged", cusip, Price);
}

// Shows the call, then fires it to every subscription of the last Initialize through the firing control
// of the last PrepareToFire; a failing FireSubscription ends the walk and is the method's failure.
void VBFilter::FireAll(const String& method, const String& argument, double price) {
    listText_ = String("VB Publisher Filter ") + kCrLf;
    // For StockPriceChanged with the symbol ABC and the price 12 the second line reads:
    // StockPriceChanged("ABC",12) called.
    listText_ = listText_ + method + "(" + kQuote + argument + kQuote + "," + CStr(Variant(price)) + ") called." +
                kCrLf + kCrLf + "Press any key to fire the event to all subscribers of this method.";
    MsgBox(listText_);
    // ForEach asks the collection for a new enumerator on each call, so the walk does not depend
    // on where an earlier one stopped.
    ForEach(Use(subscriptions_).get(), [&](const Variant& element) {
        subscription_ = Set<IEventSubscription>(element.object());
        check(Use(firingControl_)->FireSubscription(subscription_.get()), firingControl_.get(), IID_IFiringControl);
    });
}
