// VBFilter: the publisher filter of VBHeraldine. Initialize lists the event class's subscriptions with
// their publisher properties, PrepareToFire keeps the firing control, and each _VBHeraldine method shows
// the call and fires it to every subscription listed by the last Initialize.
#pragma once

#include "base/object.h"
#include "complus/eventsystem.h"

#include "Sievara.h"
#include "forms/app.h"
#include "forms/component.h"
#include "forms/variant.h"

// Two base classes each bring their own IUnknown methods, so the class overrides QueryInterface,
// AddRef and Release once for both. The COM methods convert their strings and enter the private
// handlers through procedure, each with the IID of its own interface.
class VBFilter : public trellis::forms::BasicClass<VBFilter, _VBFilter, _VBHeraldine>, public IPublisherFilter {
    using Base = trellis::forms::BasicClass<VBFilter, _VBFilter, _VBHeraldine>;

public:
    // IPublisherFilter is no dispatch interface: answered here beside the run time's interfaces.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // A null ppv fails this test and is left to Base to answer. IUnknown goes to Base as well,
        // so the object's identity pointer has a single source.
        if (ppv && riid == IID_IPublisherFilter) {
            *ppv = static_cast<IPublisherFilter*>(this);
            AddRef();
            return S_OK;
        }
        return Base::QueryInterface(riid, ppv);
    }
    // Both forward to Base, so references taken through IPublisherFilter and through the dispatch
    // interfaces share one count.
    ULONG AddRef() override { return Base::AddRef(); }
    ULONG Release() override { return Base::Release(); }

    HRESULT Initialize(BSTR methodName, IDispatch* dispUserDefined) override {
        return procedure(IID_IPublisherFilter, [&] { IPublisherFilter_Initialize(text(methodName), dispUserDefined); });
    }
    HRESULT PrepareToFire(BSTR methodName, IFiringControl* firingControl) override {
        return procedure(IID_IPublisherFilter, [&] { IPublisherFilter_PrepareToFire(text(methodName), firingControl); });
    }
    HRESULT StockPriceChanged(BSTR Symbol, double Price) override {
        return procedure(IID__VBHeraldine, [&] { VBHeraldine_StockPriceChanged(text(Symbol), Price); });
    }
    HRESULT BondPriceChanged(BSTR cusip, double Price) override {
        return procedure(IID__VBHeraldine, [&] { VBHeraldine_BondPriceChanged(text(cusip), Price); });
    }

private:
    // Null stands for an empty string in COM and gives an empty String; otherwise SysStringLen
    // supplies the length, so embedded null characters survive.
    static trellis::forms::String text(BSTR b) {
        return b ? trellis::forms::String(std::u16string(b, SysStringLen(b))) : trellis::forms::String();
    }
    void IPublisherFilter_Initialize(const trellis::forms::String& methodName, IDispatch* dispUserDefined);
    void IPublisherFilter_PrepareToFire(const trellis::forms::String& methodName, IFiringControl* firingControl);
    void VBHeraldine_StockPriceChanged(const trellis::forms::String& Symbol, double Price);
    void VBHeraldine_BondPriceChanged(const trellis::forms::String& cusip, double Price);
    void FireAll(const trellis::forms::String& method, const trellis::forms::String& argument, double price);

    trellis::ComPtr<IEventControl> eventControl_;
    // Set by Initialize and walked again by FireAll at every event.
    trellis::ComPtr<IEventObjectCollection> subscriptions_;
    // The current element of whichever walk is running, in Initialize or FireAll; it keeps the
    // last one afterwards.
    trellis::ComPtr<IEventSubscription> subscription_;
    trellis::ComPtr<IEventObjectCollection> properties_;
    trellis::forms::Variant property_;
    // Shared by Initialize and FireAll, each of which starts it anew before adding to it.
    trellis::forms::String listText_;
    trellis::forms::String propertyText_;
    // Replaced at each PrepareToFire and used by the event method that follows.
    trellis::ComPtr<IFiringControl> firingControl_;
};
