// The event class Quotes: its own methods do nothing but say that they ran (which they must not, once
// the class is installed as an event class: the event system answers for it then).
#include "fixture_support.h"

namespace {

using namespace event_fixture;

class Quotes final : public trellis::Object<IQuote, IDeal> {
public:
    EVENT_FIXTURE_NO_DISPATCH
    HRESULT PriceChanged(BSTR symbol, double price) override {
        log("event class PriceChanged " + text(symbol) + " " + number(price));
        return S_OK;
    }
    HRESULT Ask(BSTR, int32_t* bid, BSTR* note) override {
        if (bid) *bid = 0;
        if (note) *note = nullptr;
        log("event class Ask");
        return S_OK;
    }
    HRESULT Bump(BSTR, int32_t*) override {
        log("event class Bump");
        return S_OK;
    }
    HRESULT Matched(BSTR, int32_t) override {
        log("event class Matched");
        return S_OK;
    }
};

}  // namespace

extern "C" TRELLIS_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_Quotes)) return CLASS_E_CLASSNOTAVAILABLE;
    return trellis::testing::fixtureClassObject<Quotes>(riid, ppv);
}

extern "C" TRELLIS_EXPORT HRESULT DllRegisterServer() {
    return registerClasses(reinterpret_cast<void*>(&DllRegisterServer), {CLSID_Quotes});
}
