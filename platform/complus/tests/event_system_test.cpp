// The event system with a fixture event class and two subscriber libraries installed through the
// administration objects: delivery in catalog order, result codes, [out] values, publisher filters
// attached at run time or named in the catalog, and the life of what the event object holds.
#include <filesystem>
#include <fstream>
#include <set>

#include "EventFixture.h"
#include "FirstListeners.h"
#include "SecondListeners.h"
#include "automation/typelib.h"
#include "catalog_support.h"
#include "child_process.h"
#include "complus/eventsystem.h"
#include "kernel/machine.h"

using namespace catalog_test;
using trellis::toUtf16;
using trellis::toUtf8;

namespace {

std::string fixture(const char* name) { return std::string(EVENT_FIXTURE_DIR) + "/" + name; }

// A file that does not exist reads as no lines, so a step in which nothing was logged gives an
// empty Log and not an error.
std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The length comes from the BSTR itself, so embedded null characters are kept. A null BSTR reads
// as an empty string.
std::u16string text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

using Log = std::vector<std::string>;

// SetUp makes the application; a test then calls install, subscribe and publisher, and compares
// takeLog with the lines it expects. install has to come before subscribe, because subscribe looks
// up the listener among the application's components.
class EventSystem : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        // A library application: the subscribers run in the test's process.
        auto apps = top(u"Applications");
        auto app = add(apps.get());
        ASSERT_EQ(set(app.get(), u"Name", Var::text(u"Events")), S_OK);
        ASSERT_EQ(set(app.get(), u"Activation", Var::i4(0)), S_OK);
        save(apps.get());
        // The helpers below find the application's components by this key, and install names the
        // application with it.
        app_ = key(app.get());
    }

    // With asEventClass false the same library goes in through InstallComponent, which makes
    // Quotes an ordinary component. The two listeners are installed alike in both cases. A failed
    // ASSERT here returns from this helper only; the test that called it goes on.
    void install(bool asEventClass = true) {
        auto dll = [](const char* n) { return Bstr(toUtf16(fixture(n))); };
        ASSERT_EQ(asEventClass ? catalog_->InstallHeraldine(Bstr(app_), dll("event_fixture_event_class.dll"), Bstr(u""), Bstr(u""))
                               : catalog_->InstallComponent(Bstr(app_), dll("event_fixture_event_class.dll"), Bstr(u""), Bstr(u"")),
                  S_OK)
            << toUtf8(errorDescription());
        ASSERT_EQ(catalog_->InstallComponent(Bstr(app_), dll("event_fixture_first.dll"), Bstr(u""), Bstr(u"")), S_OK)
            << toUtf8(errorDescription());
        ASSERT_EQ(catalog_->InstallComponent(Bstr(app_), dll("event_fixture_second.dll"), Bstr(u""), Bstr(u"")), S_OK)
            << toUtf8(errorDescription());
    }

    // The key of a component is its class identifier as text. ASSERT cannot be used in a function
    // that returns a value, so a miss is recorded with ADD_FAILURE and null goes back to the
    // caller, which has to check it.
    ComPtr<ICatalogObject> component(ICatalogCollection* comps, REFCLSID clsid) {
        for (int32_t i = 0; i < count(comps); ++i) {
            auto c = item(comps, i);
            if (key(c.get()) == trellis::guidToString16(clsid)) return c;
        }
        ADD_FAILURE() << "no component " << trellis::guidToString(clsid);
        return nullptr;
    }

    // A persistent subscription of the subscriber class to Quotes; extra properties as (name, text).
    void subscribe(REFCLSID subscriber, const std::u16string& name,
                   const std::vector<std::pair<std::u16string, std::u16string>>& extra = {}) {
        auto comps = child(top(u"Applications").get(), u"Components", app_);
        auto sub = component(comps.get(), subscriber);
        ASSERT_TRUE(sub);
        // The collection hangs below the subscriber's component, so the subscription belongs to
        // the listener and points to the event class through EventCLSID.
        auto subs = child(comps.get(), u"SubscriptionsForComponent", key(sub.get()));
        auto s = add(subs.get());
        ASSERT_EQ(set(s.get(), u"Name", Var::text(name)), S_OK);
        ASSERT_EQ(set(s.get(), u"EventCLSID", Var::text(trellis::guidToString16(CLSID_Quotes))), S_OK);
        // The extra properties are set on the new object before its first save, so the
        // subscription never stands in the catalog without its restriction.
        for (auto& [property, value] : extra) ASSERT_EQ(set(s.get(), property.c_str(), Var::text(value)), S_OK);
        save(subs.get());
    }

    // Works on the component of Quotes itself, not on a subscriber. The edit is pending until the
    // collection that handed out the object is saved.
    void setEventClassProperty(const char16_t* property, const std::u16string& value) {
        auto comps = child(top(u"Applications").get(), u"Components", app_);
        auto cls = component(comps.get(), CLSID_Quotes);
        ASSERT_TRUE(cls);
        ASSERT_EQ(set(cls.get(), property, Var::text(value)), S_OK);
        save(comps.get());
    }

    template <class I = IQuote>
    ComPtr<I> publisher() {
        ComPtr<I> p;
        // A failure is only recorded here, since the function returns a value. The pointer may
        // then be null, which is why the tests check it before they use it. Each call creates a
        // new object.
        EXPECT_EQ(CoCreateInstance(CLSID_Quotes, nullptr, CLSCTX_INPROC_SERVER, trellis::iidOf<I>(), p.putVoid()), S_OK);
        return p;
    }

    // What the fixture's objects logged since the last look.
    Log takeLog() {
        std::string file = trellis::machine::path("event-fixture.log");
        Log out = lines(file);
        // Removing the file is what empties the log, so each look covers just the calls since the
        // one before. Removing a file that is not there is no error for std::filesystem::remove.
        std::filesystem::remove(file);
        return out;
    }

    std::u16string app_;
};

// These must match, character for character, what the listeners write for the symbol DQE and the
// price 1.5.
const std::string kFirst = "first PriceChanged DQE 1.5", kSecond = "second PriceChanged DQE 1.5";

TEST_F(EventSystem, OneCallReachesEverySubscriberInCatalogOrder) {
    install();
    subscribe(CLSID_FirstListener, u"one");
    subscribe(CLSID_SecondListener, u"two");
    auto quotes = publisher();
    ASSERT_TRUE(quotes);
    EXPECT_EQ(quotes->PriceChanged(Bstr(u"DQE"), 1.5), S_OK);
    EXPECT_EQ(takeLog(), (Log{kFirst, kSecond}));

    // A late-bound call goes the same way.
    ComPtr<IDispatch> late;
    ASSERT_EQ(quotes->QueryInterface(IID_IDispatch, late.putVoid()), S_OK);
    // DISPPARAMS carries the arguments last to first: the price, the second parameter, is in slot
    // 0 and the symbol in slot 1.
    Var args[2];
    args[1].v.vt = VT_BSTR, args[1].v.bstrVal = SysAllocString(u"DQE");
    args[0].v.vt = VT_R8, args[0].v.dblVal = 1.5;
    // These are plain copies of the two VARIANTs and share the one BSTR with args, so argv must
    // not be cleared on its own.
    VARIANT argv[2] = {args[0].v, args[1].v};
    DISPPARAMS params{argv, nullptr, 2, 0};
    EXPECT_EQ(late->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(takeLog(), (Log{kFirst, kSecond}));
}

TEST_F(EventSystem, TheResultTellsHowTheSubscribersDid) {
    install();
    subscribe(CLSID_FirstListener, u"one");
    subscribe(CLSID_SecondListener, u"two");
    // With two subscribers, one failure gives EVENT_S_SOME_SUBSCRIBERS_FAILED, which is a success
    // code: FAILED() does not see it, so a publisher has to compare the value. Only when both fail
    // does the call itself fail.
    struct Row {
        const char16_t* symbol;
        HRESULT expected;
    } rows[] = {
        {u"DQE", S_OK},
        {u"fail first", EVENT_S_SOME_SUBSCRIBERS_FAILED},
        {u"fail second", EVENT_S_SOME_SUBSCRIBERS_FAILED},
        {u"fail all", EVENT_E_ALL_SUBSCRIBERS_FAILED},
    };
    for (const Row& row : rows) {
        // A new event object for each row, so no row can depend on what an earlier call left in
        // it.
        auto quotes = publisher();
        ASSERT_TRUE(quotes);
        EXPECT_EQ(quotes->PriceChanged(Bstr(row.symbol), 2), row.expected) << toUtf8(row.symbol);
        // A subscriber that fails does not keep the call from the ones after it.
        std::string s = toUtf8(row.symbol);
        EXPECT_EQ(takeLog(), (Log{"first PriceChanged " + s + " 2", "second PriceChanged " + s + " 2"})) << s;
    }
}

TEST_F(EventSystem, WhoGetsACallDependsOnTheSubscriptions) {
    install();
    // Made before there is any subscription and used to the end of the test. The later calls on
    // this same object must see what has been subscribed, disabled or added since.
    auto quotes = publisher();
    ASSERT_TRUE(quotes);
    // No subscription at all: the event class's own code does not run either.
    EXPECT_EQ(quotes->PriceChanged(Bstr(u"DQE"), 1.5), EVENT_S_NOSUBSCRIBERS);
    EXPECT_EQ(takeLog(), Log{});

    subscribe(CLSID_FirstListener, u"one");
    subscribe(CLSID_SecondListener, u"asks only", {{u"MethodName", u"Ask"}});
    subscribe(CLSID_SecondListener, u"disabled", {});
    {
        auto comps = child(top(u"Applications").get(), u"Components", app_);
        auto second = component(comps.get(), CLSID_SecondListener);
        auto subs = child(comps.get(), u"SubscriptionsForComponent", key(second.get()));
        // The second listener has "asks only" and "disabled" by now. The count is checked first
        // because the next line picks the latter by its index, 1.
        ASSERT_EQ(count(subs.get()), 2);
        ASSERT_EQ(set(item(subs.get(), 1).get(), u"Enabled", Var::boolean(false)), S_OK);
        save(subs.get());
    }
    // Only "one" is left for this method: "asks only" is bound to Ask and "disabled" is switched
    // off. Subscriptions passed over in this way do not count as failures, so the result is a
    // plain S_OK.
    EXPECT_EQ(quotes->PriceChanged(Bstr(u"DQE"), 1.5), S_OK);
    EXPECT_EQ(takeLog(), Log{kFirst});
    int32_t bid = -1;
    BSTR note = nullptr;
    // "one" names no method and so gets Ask as well; "asks only" gets the method it names.
    EXPECT_EQ(quotes->Ask(Bstr(u"DQE"), &bid, &note), S_OK);
    SysFreeString(note);
    EXPECT_EQ(takeLog(), (Log{"first Ask DQE", "second Ask DQE"}));

    // A subscriber that lacks the interface of the call counts as one that failed.
    subscribe(CLSID_SecondListener, u"every method");
    auto deal = quotes.as<IDeal>();
    ASSERT_TRUE(deal);
    // FirstListener implements IDeal and succeeds; SecondListener offers IQuote only. One success
    // and one failure make the mixed result, and only the first has anything to log.
    EXPECT_EQ(deal->Matched(Bstr(u"SecurityString"), 349827), EVENT_S_SOME_SUBSCRIBERS_FAILED);
    EXPECT_EQ(takeLog(), Log{"first Matched SecurityString 349827"});
}

TEST_F(EventSystem, OutValuesComeFromTheLastSubscriberThatSucceeded) {
    install();
    subscribe(CLSID_FirstListener, u"one");
    subscribe(CLSID_SecondListener, u"two");
    // The first listener answers 1 and "first", the second 2 and "second". When the second fails,
    // the first's pair stands; when the first fails, the second's does. When both fail the caller
    // gets 0 and null, not the -1 and the string it passed in.
    struct Row {
        const char16_t* symbol;
        HRESULT expected;
        int32_t bid;
        const char16_t* note;  // nullptr: none
    } rows[] = {
        {u"DQE", S_OK, 2, u"second"},
        {u"fail second", EVENT_S_SOME_SUBSCRIBERS_FAILED, 1, u"first"},
        {u"fail first", EVENT_S_SOME_SUBSCRIBERS_FAILED, 2, u"second"},
        {u"fail all", EVENT_E_ALL_SUBSCRIBERS_FAILED, 0, nullptr},
    };
    auto quotes = publisher();
    ASSERT_TRUE(quotes);
    for (const Row& row : rows) {
        int32_t bid = -1;
        BSTR note = SysAllocString(u"left over");  // an [out] value is not read: the caller owns nothing yet
        // Ask replaces the pointer in note without freeing the old string, so a second pointer is
        // kept to free it. After the call note and given are separate strings, and each is freed
        // once.
        BSTR given = note;
        EXPECT_EQ(quotes->Ask(Bstr(row.symbol), &bid, &note), row.expected) << toUtf8(row.symbol);
        EXPECT_EQ(bid, row.bid) << toUtf8(row.symbol);
        if (row.note)
            EXPECT_EQ(text(note), row.note) << toUtf8(row.symbol);
        else
            EXPECT_EQ(note, nullptr) << toUtf8(row.symbol);
        SysFreeString(note);
        SysFreeString(given);
    }
    // Drops the lines of the Ask calls, so that the check after Bump sees that call alone.
    takeLog();

    // An [in, out] value goes from one subscriber to the next.
    int32_t value = 1;
    EXPECT_EQ(quotes->Bump(Bstr(u"DQE"), &value), S_OK);
    // 1 + 10 = 11 from the first listener, then 11 + 100 = 111 from the second. The log confirms
    // the order, because each listener writes the value it received.
    EXPECT_EQ(value, 111);
    EXPECT_EQ(takeLog(), (Log{"first Bump 1", "second Bump 11"}));
}

TEST_F(EventSystem, AClassNotInstalledAsAnEventClassIsItsOwnObject) {
    install(false);
    // The subscription is there to show that it makes no difference: the call runs the component's
    // own code and the first listener hears nothing.
    subscribe(CLSID_FirstListener, u"one");
    auto quotes = publisher();
    ASSERT_TRUE(quotes);
    EXPECT_EQ(quotes->PriceChanged(Bstr(u"DQE"), 1.5), S_OK);
    EXPECT_EQ(takeLog(), Log{"event class PriceChanged DQE 1.5"});
    ComPtr<IEventControl> control;
    // The control interface comes with the event object, which this class does not get when it is
    // installed as a plain component.
    EXPECT_EQ(quotes->QueryInterface(IID_IEventControl, control.putVoid()), E_NOINTERFACE);
}

TEST_F(EventSystem, TheControlListsTheClassesSubscriptions) {
    install();
    // Bound to IDeal, so the listing by interface further down has something to leave out.
    subscribe(CLSID_FirstListener, u"one", {{u"InterfaceID", trellis::guidToString16(IID_IDeal)}});
    subscribe(CLSID_SecondListener, u"two");
    auto control = publisher<IEventControl>();
    ASSERT_TRUE(control);
    // Reads the names in one request for four elements. The expected S_FALSE holds only while the
    // collection has fewer than four, so a test that lists more subscriptions needs a larger
    // array.
    auto names = [](IEventObjectCollection* c) {
        std::vector<std::u16string> out;
        ComPtr<IEnumEventObject> walk;
        EXPECT_EQ(c->get_NewEnum(walk.put()), S_OK);
        IUnknown* items[4] = {};
        ULONG fetched = 0;
        EXPECT_EQ(walk->Next(4, items, &fetched), S_FALSE);  // fewer than asked for
        for (ULONG i = 0; i < fetched; ++i) {
            // Each element fetched carries a reference, which is adopted here and released at the
            // end of the pass.
            auto element = ComPtr<IUnknown>::adopt(items[i]);
            auto sub = element.as<IEventSubscription>();
            BSTR name = nullptr;
            EXPECT_TRUE(sub && sub->get_SubscriptionName(&name) == S_OK);
            out.push_back(text(name));
            SysFreeString(name);
        }
        return out;
    };
    ComPtr<IEventObjectCollection> all;
    int32_t errorIndex = -1;
    // This form takes no interface, so both names come back although "one" was subscribed for
    // IDeal.
    ASSERT_EQ(control->GetSubscriptions(nullptr, Bstr(u"ALL"), &errorIndex, all.put()), S_OK);
    int32_t n = 0;
    EXPECT_EQ(all->get_Count(&n), S_OK);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(names(all.get()), (std::vector<std::u16string>{u"one", u"two"}));

    // For Each walks the same objects.
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(all->get__NewEnum(unknown.put()), S_OK);
    auto variants = unknown.as<IEnumVARIANT>();
    ASSERT_TRUE(variants);
    VARIANT v;
    // The count pointer may be null because exactly one element is asked for. The VARIANT returned
    // owns a reference to its object, which VariantClear releases.
    EXPECT_EQ(variants->Next(1, &v, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_DISPATCH);
    VariantClear(&v);

    // The multi-interface form leaves out what was subscribed for another interface.
    auto multi = control.as<IMultiInterfaceEventControl>();
    ASSERT_TRUE(multi);
    ComPtr<IEventObjectCollection> quoteOnes;
    // Null is accepted here for both the method and the criterion. The interface alone narrows the
    // list: "one" belongs to IDeal, so "two" is left.
    ASSERT_EQ(multi->GetSubscriptions(IID_IQuote, nullptr, nullptr, &errorIndex, quoteOnes.put()), S_OK);
    EXPECT_EQ(names(quoteOnes.get()), std::vector<std::u16string>{u"two"});

    ComPtr<IEventObjectCollection> none;
    // A criterion that compares a property is refused as a syntax error, and the collection
    // pointer stays null.
    EXPECT_EQ(control->GetSubscriptions(nullptr, Bstr(u"SubscriptionName = 'one'"), &errorIndex, none.put()),
              EVENT_E_QUERYSYNTAX);
    EXPECT_FALSE(none);
}

TEST_F(EventSystem, AProgramThatLinksOnlyComGetsTheEventObject) {
    install();
    subscribe(CLSID_FirstListener, u"one");
    subscribe(CLSID_SecondListener, u"two");
    // The child is given the test machine's directory, so it finds the same catalog. Its
    // subscribers write to the log file that takeLog reads here.
    auto run = trellis::testing::runChild({TRELLIS_EVENT_PUBLISHER}, trellis::machine::directory(), "publisher");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The publisher prints eight zeros for S_OK. Had the object not been created, the line would
    // begin with "create" and the exit code would be 1.
    EXPECT_EQ(run.out, "00000000\n");
    EXPECT_EQ(takeLog(), (Log{kFirst, kSecond}));
}

// A filter attached at run time through IMultiInterfaceEventControl: fires the subscriptions named in
// `fire`, records what the event system asked of it, and may refuse the call.
class MultiFilter final : public trellis::Object<IMultiInterfacePublisherFilter> {
public:
    MultiFilter(std::set<std::u16string> fire, HRESULT answer, bool* destroyed)
        : fire_(std::move(fire)), answer_(answer), destroyed_(destroyed) {}
    ~MultiFilter() override {
        // The flag belongs to the test and has to outlive the filter. Tests that do not watch the
        // filter's end pass null.
        if (destroyed_) *destroyed_ = true;
    }

    // Takes a counted reference to the control while the event object holds the filter, so the two
    // keep each other alive. Calling this again with null breaks the circle.
    HRESULT Initialize(IMultiInterfaceEventControl* control) override {
        control_ = control;
        return S_OK;
    }
    HRESULT PrepareToFire(REFIID iid, BSTR methodName, IFiringControl* firing) override {
        seen.push_back(toUtf8(text(methodName)) + (IsEqualIID(iid, IID_IQuote) ? " IQuote" : " other"));
        // Kept beyond the call on purpose, so the test can try to fire with it once the call is
        // over.
        kept = firing;
        // The refusal comes after the call has been recorded and before anything is fired, so seen
        // has its entry even when no subscriber is reached.
        if (FAILED(answer_)) return answer_;
        ComPtr<IEventObjectCollection> subs;
        int32_t errorIndex = 0;
        // Needs the control from Initialize. Asking with the iid of the call lists only the
        // subscriptions that apply to that interface.
        if (HRESULT hr = control_->GetSubscriptions(iid, nullptr, Bstr(u"ALL"), &errorIndex, subs.put()); FAILED(hr))
            return hr;
        ComPtr<IEnumEventObject> walk;
        subs->get_NewEnum(walk.put());
        IUnknown* element = nullptr;
        ULONG fetched = 0;
        while (walk->Next(1, &element, &fetched) == S_OK) {
            auto sub = ComPtr<IUnknown>::adopt(element).as<IEventSubscription>();
            BSTR name = nullptr;
            sub->get_SubscriptionName(&name);
            // The result is not looked at, so a failing subscriber does not keep the next one from
            // being fired. The publisher still learns of the failure from the result of its own
            // call.
            if (fire_.count(text(name))) firing->FireSubscription(sub.get());
            SysFreeString(name);
        }
        return answer_;
    }

    std::vector<std::string> seen;
    ComPtr<IFiringControl> kept;

private:
    std::set<std::u16string> fire_;
    HRESULT answer_;
    bool* destroyed_;
    ComPtr<IMultiInterfaceEventControl> control_;
};

TEST_F(EventSystem, AFilterAttachedAtRunTimeChoosesTheSubscribers) {
    install();
    subscribe(CLSID_FirstListener, u"one");
    subscribe(CLSID_SecondListener, u"two");
    // answer is what PrepareToFire returns and expected is what the publisher gets. A filter that
    // agrees but fires nobody gives EVENT_S_NOSUBSCRIBERS, although two subscriptions exist. A
    // filter that refuses has its own code handed to the publisher.
    struct Row {
        const char* name;
        std::set<std::u16string> fire;
        const char16_t* symbol;
        HRESULT answer, expected;
        Log log;
    } rows[] = {
        {"the second only", {u"two"}, u"DQE", S_OK, S_OK, {kSecond}},
        {"none", {}, u"DQE", S_OK, EVENT_S_NOSUBSCRIBERS, {}},
        {"both, one failing", {u"one", u"two"}, u"fail first", S_OK, EVENT_S_SOME_SUBSCRIBERS_FAILED,
         {"first PriceChanged fail first 1.5", "second PriceChanged fail first 1.5"}},
        {"the filter refuses", {u"one"}, u"DQE", E_ACCESSDENIED, E_ACCESSDENIED, {}},
    };
    for (const Row& row : rows) {
        auto quotes = publisher();
        ASSERT_TRUE(quotes);
        auto multi = quotes.as<IMultiInterfaceEventControl>();
        ASSERT_TRUE(multi);
        // makeObject gives back a new object with one reference, which the pointer adopts rather
        // than adding a second.
        auto filter = ComPtr<MultiFilter>::adopt(trellis::makeObject<MultiFilter>(row.fire, row.answer, nullptr));
        ASSERT_EQ(multi->SetMultiInterfacePublisherFilter(filter.get()), S_OK);
        // PrepareToFire asks its control for the subscriptions, so the filter must have one before
        // the first event is fired.
        ASSERT_EQ(filter->Initialize(multi.get()), S_OK);  // as a publisher does
        EXPECT_EQ(quotes->PriceChanged(Bstr(row.symbol), 1.5), row.expected) << row.name;
        EXPECT_EQ(takeLog(), row.log) << row.name;
        EXPECT_EQ(filter->seen, Log{"PriceChanged IQuote"}) << row.name;
        // The firing control of a call that is over delivers nothing.
        ComPtr<IEventObjectCollection> subs;
        int32_t errorIndex = 0;
        ASSERT_EQ(multi->GetSubscriptions(IID_IQuote, nullptr, nullptr, &errorIndex, subs.put()), S_OK);
        VARIANT first;
        // An item cannot be fetched without a selector; the loop-free walk below gets the first
        // subscription instead.
        ASSERT_EQ(subs->get_Item(nullptr, &first), E_INVALIDARG);
        ComPtr<IEnumEventObject> walk;
        subs->get_NewEnum(walk.put());
        IUnknown* element = nullptr;
        ULONG fetched = 0;
        ASSERT_EQ(walk->Next(1, &element, &fetched), S_OK);
        auto sub = ComPtr<IUnknown>::adopt(element).as<IEventSubscription>();
        // The subscription is valid and enabled, so the refusal can only come from the firing
        // control, whose PriceChanged call has returned.
        EXPECT_EQ(filter->kept->FireSubscription(sub.get()), E_UNEXPECTED) << row.name;
        EXPECT_EQ(takeLog(), Log{}) << row.name;
        // The filter holds the event object's control (as a filter does) until it lets it go.
        filter->Initialize(nullptr);
    }
}

// A filter attached through IEventControl that also implements the event interface: it keeps the firing
// control of PrepareToFire and fires every subscription when the event system calls the method on it.
class SingleFilter final : public trellis::Object<IPublisherFilter, IQuote> {
public:
    // IQuote brings the methods of IDispatch with it, so the class has to define them. They are
    // stubs: no type information and no late binding, which leaves only direct calls on the
    // interface.
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

    // Expects the event object itself as userDefined and asks it for IEventControl. Only the
    // collection is kept; the reference to the control ends with this method. The old collection
    // is dropped first, so a failure leaves none behind.
    HRESULT Initialize(BSTR, IDispatch* userDefined) override {
        subs_ = nullptr;
        ComPtr<IEventControl> control;
        if (HRESULT hr = userDefined->QueryInterface(IID_IEventControl, control.putVoid()); FAILED(hr)) return hr;
        int32_t errorIndex = 0;
        return control->GetSubscriptions(nullptr, Bstr(u"ALL"), &errorIndex, subs_.put());
    }
    // Fires nothing itself. It keeps the firing control for PriceChanged, which the event system
    // calls next.
    HRESULT PrepareToFire(BSTR methodName, IFiringControl* firing) override {
        seen.push_back("PrepareToFire " + toUtf8(text(methodName)));
        firing_ = firing;
        return S_OK;
    }
    HRESULT PriceChanged(BSTR symbol, double) override {
        seen.push_back("PriceChanged " + toUtf8(text(symbol)));
        // Both earlier steps are required: Initialize supplies the subscriptions and PrepareToFire
        // the firing control.
        if (!firing_ || !subs_) return E_UNEXPECTED;
        ComPtr<IEnumEventObject> walk;
        subs_->get_NewEnum(walk.put());
        IUnknown* element = nullptr;
        ULONG fetched = 0;
        while (walk->Next(1, &element, &fetched) == S_OK) {
            auto sub = ComPtr<IUnknown>::adopt(element).as<IEventSubscription>();
            // Unlike MultiFilter, this one stops at the first fire that fails and returns its
            // code.
            if (HRESULT hr = firing_->FireSubscription(sub.get()); FAILED(hr)) return hr;
        }
        return S_OK;
    }
    HRESULT Ask(BSTR, int32_t*, BSTR*) override { return E_NOTIMPL; }
    HRESULT Bump(BSTR, int32_t*) override { return E_NOTIMPL; }

    std::vector<std::string> seen;

private:
    ComPtr<IEventObjectCollection> subs_;
    ComPtr<IFiringControl> firing_;
};

TEST_F(EventSystem, AFilterThatImplementsTheEventInterfaceGetsTheCall) {
    install();
    subscribe(CLSID_FirstListener, u"one");
    subscribe(CLSID_SecondListener, u"two");
    auto quotes = publisher();
    ASSERT_TRUE(quotes);
    auto control = quotes.as<IEventControl>();
    ASSERT_TRUE(control);
    auto filter = ComPtr<SingleFilter>::adopt(trellis::makeObject<SingleFilter>());
    ASSERT_EQ(control->SetPublisherFilter(Bstr(u""), filter.get()), S_OK);
    ComPtr<IDispatch> self;
    ASSERT_EQ(quotes->QueryInterface(IID_IDispatch, self.putVoid()), S_OK);
    // The event object is passed to its own filter as the IDispatch from which Initialize gets the
    // control.
    ASSERT_EQ(filter->Initialize(Bstr(u""), self.get()), S_OK);
    EXPECT_EQ(quotes->PriceChanged(Bstr(u"DQE"), 1.5), S_OK);
    // Two steps for one event: PrepareToFire with the method's name, then the method itself on the
    // filter with the publisher's arguments.
    EXPECT_EQ(filter->seen, (Log{"PrepareToFire PriceChanged", "PriceChanged DQE"}));
    EXPECT_EQ(takeLog(), (Log{kFirst, kSecond}));

    // A method the filter does not carry out: PrepareToFire alone, so nobody gets it.
    filter->seen.clear();
    int32_t value = 1;
    // The filter's own E_NOTIMPL becomes the publisher's result. Both subscriptions cover Bump,
    // yet neither listener is called, because only the filter could have fired them.
    EXPECT_EQ(quotes->Bump(Bstr(u"DQE"), &value), E_NOTIMPL);
    EXPECT_EQ(takeLog(), Log{});
}

TEST_F(EventSystem, TheFilterNamedInTheCatalogIsMadeUsedAndReleased) {
    install();
    subscribe(CLSID_FirstListener, u"other");
    subscribe(CLSID_SecondListener, u"chosen one");
    // Written to the catalog before the publisher is created, so the event object finds the filter
    // there.
    setEventClassProperty(u"MultiInterfacePublisherFilterCLSID", trellis::guidToString16(CLSID_ChosenSieve));
    auto quotes = publisher();
    ASSERT_TRUE(quotes);
    EXPECT_EQ(takeLog(), Log{});  // made at the first call, not before
    EXPECT_EQ(quotes->PriceChanged(Bstr(u"DQE"), 1.5), S_OK);
    EXPECT_EQ(quotes->PriceChanged(Bstr(u"DQE"), 1.5), S_OK);
    // The sieve is made and initialized once for the two calls, while PrepareToFire runs for each.
    // Only the second listener is reached, because "chosen one" has the prefix and "other" has
    // not.
    EXPECT_EQ(takeLog(), (Log{"sieve made", "sieve Initialize", "sieve PrepareToFire PriceChanged IQuote", kSecond,
                              "sieve PrepareToFire PriceChanged IQuote", kSecond}));
    // The sieve still holds the control it got in Initialize. That must not keep the event object
    // alive: dropping the test's only reference has to release the sieve.
    quotes.reset();
    EXPECT_EQ(takeLog(), Log{"sieve released"});

    // A filter attached at run time takes the place of the catalog's.
    quotes = publisher();
    auto multi = quotes.as<IMultiInterfaceEventControl>();
    // Picks "other", the subscription that the sieve would pass over. The log then has the first
    // listener's line and none from the sieve, not even that it was made.
    auto filter = ComPtr<MultiFilter>::adopt(trellis::makeObject<MultiFilter>(std::set<std::u16string>{u"other"}, S_OK, nullptr));
    ASSERT_EQ(multi->SetMultiInterfacePublisherFilter(filter.get()), S_OK);
    ASSERT_EQ(filter->Initialize(multi.get()), S_OK);
    EXPECT_EQ(quotes->PriceChanged(Bstr(u"DQE"), 1.5), S_OK);
    EXPECT_EQ(takeLog(), Log{kFirst});
    filter->Initialize(nullptr);
}

TEST_F(EventSystem, ReleasingTheEventObjectReleasesItsFilters) {
    install();
    bool destroyed = false;
    auto quotes = publisher();
    ASSERT_TRUE(quotes);
    auto multi = quotes.as<IMultiInterfaceEventControl>();
    auto control = quotes.as<IEventControl>();
    ASSERT_TRUE(multi && control);
    {
        // The test's own reference ends with this block, so the event object alone keeps the
        // filter alive. The filter is never initialized and so holds no control that would keep
        // the event object alive in turn.
        auto filter = ComPtr<MultiFilter>::adopt(trellis::makeObject<MultiFilter>(std::set<std::u16string>{}, S_OK, &destroyed));
        ASSERT_EQ(multi->SetMultiInterfacePublisherFilter(filter.get()), S_OK);
    }
    auto single = ComPtr<SingleFilter>::adopt(trellis::makeObject<SingleFilter>());
    ASSERT_EQ(control->SetPublisherFilter(Bstr(u"PriceChanged"), single.get()), S_OK);
    // Release returns the count that remains, so an AddRef and Release pair reads the count
    // without changing it.
    single->AddRef();
    const ULONG held = single->Release();
    EXPECT_FALSE(destroyed);
    // All three pointers refer to the same event object, so each must be reset before it can go.
    quotes.reset();
    multi.reset();
    control.reset();
    EXPECT_TRUE(destroyed);
    single->AddRef();
    // One reference fewer than before: the event object gave up its hold, and the test's own
    // pointer still keeps this filter alive.
    EXPECT_EQ(single->Release(), held - 1);
}

}  // namespace
