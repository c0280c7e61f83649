// A subscriber of Quotes. Built twice: FIXTURE_FIRST gives FirstListener (IQuote and IDeal) and the
// publisher filter ChosenSieve; otherwise SecondListener (IQuote only). Every call is logged with the
// listener's name; a symbol "fail <name>" or "fail all" makes the call fail after it is logged.
#include "complus/eventsystem.h"
#if defined(FIXTURE_FIRST)
#include "FirstListeners.h"
#else
#include "SecondListeners.h"
#endif
#include "fixture_support.h"

namespace {

using namespace event_fixture;

#if defined(FIXTURE_FIRST)
constexpr const char* kWho = "first";
// The two builds add in different decimal places, so a value passed through Bump shows which
// listeners changed it.
constexpr int32_t kBid = 1, kStep = 10;
#define LISTENER_INTERFACES IQuote, IDeal
#else
constexpr const char* kWho = "second";
constexpr int32_t kBid = 2, kStep = 100;
#define LISTENER_INTERFACES IQuote
#endif

class Listener final : public trellis::Object<LISTENER_INTERFACES> {
public:
    EVENT_FIXTURE_NO_DISPATCH
    HRESULT PriceChanged(BSTR symbol, double price) override {
        log(std::string(kWho) + " PriceChanged " + text(symbol) + " " + number(price));
        return failing(kWho, symbol) ? E_FAIL : S_OK;
    }
    HRESULT Ask(BSTR symbol, int32_t* bid, BSTR* note) override {
        // Both pointers are checked before the call is logged, so a call refused here leaves no
        // line in the log.
        if (!bid || !note) return E_POINTER;
        log(std::string(kWho) + " Ask " + text(symbol));
        // The failure comes before either out value is written, so a failing listener hands back
        // no string and *bid keeps what it held.
        if (failing(kWho, symbol)) return E_FAIL;
        *bid = kBid;
        *note = SysAllocString(trellis::toUtf16(kWho).c_str());
        return S_OK;
    }
    HRESULT Bump(BSTR symbol, int32_t* value) override {
        if (!value) return E_POINTER;
        log(std::string(kWho) + " Bump " + std::to_string(*value));
        *value += kStep;
        // The step has been added by now, so a Bump that reports failure has still changed the
        // value. The log line above shows the value as it arrived.
        return failing(kWho, symbol) ? E_FAIL : S_OK;
    }
#if defined(FIXTURE_FIRST)
    // Unlike the IQuote methods, Matched does not consult failing: a security named "fail first"
    // is logged and still gives S_OK.
    HRESULT Matched(BSTR security, int32_t trader) override {
        log(std::string(kWho) + " Matched " + text(security) + " " + std::to_string(trader));
        return S_OK;
    }
#endif
};

#if defined(FIXTURE_FIRST)
// A filter for the catalog: fires, of all subscriptions, those whose name begins with "chosen".
class ChosenSieve final : public trellis::Object<IMultiInterfacePublisherFilter> {
public:
    ChosenSieve() { log("sieve made"); }
    ~ChosenSieve() override { log("sieve released"); }

    HRESULT Initialize(IMultiInterfaceEventControl* control) override {
        log("sieve Initialize");
        // Cleared first, so that Initialize with null drops the control held until now, and
        // PrepareToFire answers E_UNEXPECTED until a new one is given.
        control_ = nullptr;
        if (!control) return E_POINTER;
        // The filter arrives with the multi-interface control but keeps IEventControl, whose
        // GetSubscriptions takes no interface identifier. The list in PrepareToFire is therefore
        // not narrowed to the iid of the call.
        return control->QueryInterface(IID_IEventControl, control_.putVoid());
    }
    HRESULT PrepareToFire(REFIID iid, BSTR methodName, IFiringControl* firing) override {
        log("sieve PrepareToFire " + text(methodName) + (IsEqualIID(iid, IID_IQuote) ? " IQuote" : " other"));
        if (!control_ || !firing) return E_UNEXPECTED;
        BSTR all = SysAllocString(u"ALL");
        int32_t errorIndex = -1;
        trellis::ComPtr<IEventObjectCollection> subscriptions;
        HRESULT hr = control_->GetSubscriptions(nullptr, all, &errorIndex, subscriptions.put());
        // Freed before the result is looked at, so the early return on failure does not leak the
        // string.
        SysFreeString(all);
        if (FAILED(hr)) return hr;
        trellis::ComPtr<IEnumEventObject> walk;
        if (HRESULT e = subscriptions->get_NewEnum(walk.put()); FAILED(e)) return e;
        IUnknown* item = nullptr;
        ULONG fetched = 0;
        while (walk->Next(1, &item, &fetched) == S_OK) {
            // Next hands over a reference. Adopting it takes that reference without adding one, so
            // each pass releases its element, also when it leaves through continue.
            auto element = trellis::ComPtr<IUnknown>::adopt(item);
            auto subscription = element.as<IEventSubscription>();
            BSTR name = nullptr;
            if (!subscription || FAILED(subscription->get_SubscriptionName(&name))) continue;
            // rfind from position 0 is a test for a prefix: "chosen one" gives 0, "other" gives
            // npos. The result of FireSubscription is dropped, so one failing subscriber does not
            // end the walk.
            if (text(name).rfind("chosen", 0) == 0) firing->FireSubscription(subscription.get());
            SysFreeString(name);
        }
        return S_OK;
    }

private:
    trellis::ComPtr<IEventControl> control_;
};
#endif

}  // namespace

extern "C" TRELLIS_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
#if defined(FIXTURE_FIRST)
    // Each build answers to its own class identifiers only; any other falls through to
    // CLASS_E_CLASSNOTAVAILABLE with *ppv already null.
    if (IsEqualCLSID(clsid, CLSID_FirstListener)) return trellis::testing::fixtureClassObject<Listener>(riid, ppv);
    if (IsEqualCLSID(clsid, CLSID_ChosenSieve)) return trellis::testing::fixtureClassObject<ChosenSieve>(riid, ppv);
#else
    if (IsEqualCLSID(clsid, CLSID_SecondListener)) return trellis::testing::fixtureClassObject<Listener>(riid, ppv);
#endif
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" TRELLIS_EXPORT HRESULT DllRegisterServer() {
#if defined(FIXTURE_FIRST)
    return registerClasses(reinterpret_cast<void*>(&DllRegisterServer), {CLSID_FirstListener, CLSID_ChosenSieve});
#else
    return registerClasses(reinterpret_cast<void*>(&DllRegisterServer), {CLSID_SecondListener});
#endif
}
