// The two publisher filters of the events topic from the staging tree, with the topic's event classes and
// subscribers installed as its set-up installs them: each filter attached at run time to an event object
// (as the publishers attach them) or named by the event class in the catalog; what each shows goes to the
// headless desktop's journal, and what it fires shows as the subscriber's box.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "COMAdmin.h"
#include "Heraldine.h"
#include "Heraldix.h"
#include "Sievelet.h"
#include "base/object.h"
#include "base/text.h"
#include "com/com.h"
#include "complus/eventsystem.h"
#include "forms/journal.h"
#include "kernel/module.h"
#include "events_topic.h"
#include "machine_fixture.h"

using trellis::ComPtr;
using trellis::toUtf16;

namespace {

using namespace events_topic;

// The class of the Sievara filter; the ProgID test checks that Sievara.VBFilter leads to it.
inline constexpr CLSID CLSID_VBFilter{0x669FAFF7, 0x0A2C, 0x4CDF, {0xBF, 0xA7, 0xC1, 0xD7, 0x4B, 0x1D, 0xEA, 0x53}};

// The title on each of this filter's boxes, which also tells them from the subscribers' boxes in
// the journal.
const char* const kSievelet = "Quarrendon, C++ Publisher Filter";
const Box kConstructor{kSievelet, "C++ Filter: In Constructor"};
const Box kMultiInitialize{kSievelet, "C++ IMultiInterfacePublisherFilter: Initialize()!"};
// Shown by the multi-interface form before each delivery; the single-interface form shows one
// opening box per call instead.
const Box kFiringDemo{kSievelet, "C++ Filter. Firing on Subscription: C++ Subscription Demo"};
// The box for a call with the price 1.0, which is shown without decimals.
const Box kBondToListenvo{"Listenvo", "C++ Subscription: BondPriceChanged. cusip: DQE, price: 1"};

// An event control over a real one whose answers a test can spoil: GetSubscriptions failing, or a
// collection that counts more subscriptions than its enumerator gives.
class SpoiledControl final : public trellis::Object<IEventControl, IMultiInterfaceEventControl> {
public:
    // A failing `failure` ends GetSubscriptions before the real control is asked. With S_OK the
    // real answer passes through and `extra` is added to its count.
    SpoiledControl(ComPtr<IEventControl> real, HRESULT failure, int32_t extra)
        : real_(std::move(real)), failure_(failure), extra_(extra) {}

    // Only the two GetSubscriptions forms do any work. The other methods answer E_NOTIMPL, so a
    // filter under test can rely on nothing else from this control.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    HRESULT SetPublisherFilter(BSTR, IPublisherFilter*) override { return E_NOTIMPL; }
    HRESULT get_AllowInprocActivation(BOOL*) override { return E_NOTIMPL; }
    HRESULT put_AllowInprocActivation(BOOL) override { return E_NOTIMPL; }
    HRESULT SetDefaultQuery(BSTR, BSTR, int32_t*) override { return E_NOTIMPL; }
    HRESULT SetMultiInterfacePublisherFilter(IMultiInterfacePublisherFilter*) override { return E_NOTIMPL; }
    HRESULT SetDefaultQuery(REFIID, BSTR, BSTR, int32_t*) override { return E_NOTIMPL; }
    HRESULT get_FireInParallel(BOOL*) override { return E_NOTIMPL; }
    HRESULT put_FireInParallel(BOOL) override { return E_NOTIMPL; }
    HRESULT GetSubscriptions(REFIID, BSTR method, BSTR criteria, int32_t* errorIndex,
                             IEventObjectCollection** out) override {
        // The interface asked for is dropped, so both kinds of filter meet the same spoiled answer
        // whichever form they call.
        return GetSubscriptions(method, criteria, errorIndex, out);
    }
    HRESULT GetSubscriptions(BSTR method, BSTR criteria, int32_t* errorIndex, IEventObjectCollection** out) override {
        if (FAILED(failure_)) return failure_;
        ComPtr<IEventObjectCollection> real;
        // A failure of the real control is passed on as it is, and `out` is not written.
        if (HRESULT hr = real_->GetSubscriptions(method, criteria, errorIndex, real.put()); FAILED(hr)) return hr;
        *out = trellis::makeObject<Overcounted>(real, extra_);
        return S_OK;
    }

private:
    class Overcounted final : public trellis::Object<IEventObjectCollection> {
    public:
        Overcounted(ComPtr<IEventObjectCollection> real, int32_t extra) : real_(std::move(real)), extra_(extra) {}
        HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
        HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
        HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
        HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
            return E_NOTIMPL;
        }
        // The enumerators and items come from the real collection unchanged; the mismatch with
        // get_Count is the whole point of this wrapper.
        HRESULT get__NewEnum(IUnknown** out) override { return real_->get__NewEnum(out); }
        HRESULT get_Item(BSTR id, VARIANT* out) override { return real_->get_Item(id, out); }
        HRESULT get_NewEnum(IEnumEventObject** out) override { return real_->get_NewEnum(out); }
        HRESULT get_Count(int32_t* out) override {
            HRESULT hr = real_->get_Count(out);
            // Adjusted only on success, since the count means nothing after a failure. With one
            // real subscription and an extra of 1 the count is 2, while the enumerator still gives
            // one.
            if (SUCCEEDED(hr)) *out += extra_;
            return hr;
        }
        HRESULT Add(VARIANT*, BSTR) override { return E_NOTIMPL; }
        HRESULT Remove(BSTR) override { return E_NOTIMPL; }

    private:
        ComPtr<IEventObjectCollection> real_;
        int32_t extra_;
    };

    ComPtr<IEventControl> real_;
    HRESULT failure_;
    int32_t extra_;
};

ComPtr<IMultiInterfaceEventControl> spoiled(ComPtr<IEventControl> real, HRESULT failure, int32_t extra = 0) {
    // The object derives from two control interfaces, so the cast selects the one returned; a test
    // that needs IEventControl asks the result for it.
    return ComPtr<IMultiInterfaceEventControl>::adopt(static_cast<IMultiInterfaceEventControl*>(
        trellis::makeObject<SpoiledControl>(std::move(real), failure, extra)));
}

// The events topic's fixture with both filter DLLs registered as well. Nothing is attached and no
// application exists until a test calls setUpTopic, so tests of the filters alone can skip that
// step.
class PublisherFilters : public events_topic::EventsTopicTest {
protected:
    void SetUp() override {
        // The base set-up comes first: it selects the headless desktop and initialises COM before
        // any filter DLL is loaded.
        EventsTopicTest::SetUp();
        registerServer("Chapter11/Sievelet/Sievelet.dll");
        registerServer("Chapter11/Sievara/Sievara.dll");
    }

    // Registers a DLL by loading it and calling its exported DllRegisterServer, as regsvr32 does.
    // The module is left loaded.
    void registerServer(const char* staged) {
        std::string file = std::filesystem::canonical(trellis::testing::stagePath(staged)).string();
        HMODULE module = LoadLibraryA(file.c_str());
        ASSERT_NE(module, nullptr) << staged;
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK) << staged;
    }

    // What Heraldcall's catalog association writes: the event class's multi-interface filter.
    void nameCatalogFilter(const std::u16string& clsid) {
        // `comps` has to stay alive beside the component, since the new value reaches the catalog
        // only through its SaveChanges.
        ComPtr<ICatalogCollection> comps;
        auto comp = component(u"Heraldine.TradeTicker.1", comps);
        ASSERT_TRUE(comp);
        VARIANT v = text(clsid);
        // Tests call this before they create the event object that should use the filter.
        ASSERT_EQ(comp->put_Value(Bstr(u"MultiInterfacePublisherFilterCLSID"), v), S_OK);
        VariantClear(&v);
        int32_t changed = 0;
        ASSERT_EQ(comps->SaveChanges(&changed), S_OK);
    }

    // A filter attached at run time holds the event object's control, and the event object holds the
    // filter: each test detaches its filter at the end, so that the two are freed.
    template <class I>
    ComPtr<I> create(REFCLSID clsid) {
        ComPtr<I> p;
        // EXPECT is used because ASSERT cannot leave a function that returns a value. On failure
        // the pointer comes back empty and the test has to check it.
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, trellis::iidOf<I>(), p.putVoid()), S_OK);
        return p;
    }
};

// The parameter says whether the topic's application is a server one (true) or a library one
// (false).
class PublisherFiltersIn : public PublisherFilters, public ::testing::WithParamInterface<bool> {};

// Registration: each filter's ProgIDs name its class, so that publishers and the catalog can find it.
TEST_F(PublisherFilters, TheFiltersRegisterTheirProgIDs) {
    // Sievelet has a ProgID with a version and one without, and both have to give the same class.
    struct Row {
        const char16_t* progId;
        CLSID clsid;
    } rows[] = {
        {u"Sievelet.Filter.1", CLSID_Filter},
        {u"Sievelet.Filter", CLSID_Filter},
        {u"Sievara.VBFilter", CLSID_VBFilter},
    };
    for (const Row& r : rows) {
        // Zeroed for each row, so a lookup that fails cannot pass with the class found for the row
        // before.
        CLSID found{};
        EXPECT_EQ(CLSIDFromProgID(r.progId, &found), S_OK) << trellis::toUtf8(r.progId);
        EXPECT_TRUE(IsEqualCLSID(found, r.clsid)) << trellis::toUtf8(r.progId);
    }
}

TEST_F(PublisherFilters, SieveletAnswersItsInterfaceMap) {
    // Asks for IUnknown only, so that each interface in the table is reached by a QueryInterface
    // of its own. No application is needed for this.
    auto filter = create<IUnknown>(CLSID_Filter);
    ASSERT_TRUE(filter);
    // The last row matters to other tests too: since the filter has no IEventControl, it can stand
    // for an object that is no event object.
    struct Row {
        const char* name;
        IID iid;
        HRESULT expected;
    } rows[] = {
        {"IUnknown", IID_IUnknown, S_OK},
        {"IDispatch", IID_IDispatch, S_OK},
        {"I_Filter", IID_I_Filter, S_OK},
        {"ISupportErrorInfo", IID_ISupportErrorInfo, S_OK},
        {"IMultiInterfacePublisherFilter", IID_IMultiInterfacePublisherFilter, S_OK},
        {"IPublisherFilter", IID_IPublisherFilter, S_OK},
        {"IEventControl", IID_IEventControl, E_NOINTERFACE},
    };
    for (const Row& r : rows) {
        // A new pointer for each row, so the interface just obtained is released before the next
        // is asked for.
        ComPtr<IUnknown> p;
        EXPECT_EQ(filter->QueryInterface(r.iid, p.putVoid()), r.expected) << r.name;
    }
    auto info = filter.as<ISupportErrorInfo>();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_I_Filter), S_OK);
    // S_FALSE means that the interface is known not to give rich error information; only the
    // filter's own interface is said to.
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IMultiInterfacePublisherFilter), S_FALSE);
    // One box for all the queries above: they reached one object, constructed once.
    EXPECT_EQ(takeBoxes(), std::vector<Box>{kConstructor});
}

// Heraldcall's run-time association: a new event object, the filter attached and initialised with the
// event object's multi-interface control, then each call fired through the filter.
TEST_F(PublisherFilters, SieveletAttachedAtRunTimeFiresEverySubscriptionAfresh) {
    setUpTopic();
    auto ticker = create<ITradeTicker>(CLSID_TradeTicker);
    ASSERT_TRUE(ticker);
    auto control = ticker.as<IMultiInterfaceEventControl>();
    ASSERT_TRUE(control);
    auto filter = create<IMultiInterfacePublisherFilter>(CLSID_Filter);
    ASSERT_TRUE(filter);
    // Attaching does not initialise the filter here. The test makes both calls, whereas a filter
    // named in the catalog is initialised by the event object.
    ASSERT_EQ(control->SetMultiInterfacePublisherFilter(filter.get()), S_OK);
    ASSERT_EQ(filter->Initialize(control.get()), S_OK);
    // The constructor's box dates from create. Only the C++ subscription is listed, because the
    // Visual Basic one belongs to the other event class.
    EXPECT_EQ(takeBoxes(),
              (std::vector<Box>{kConstructor, kMultiInitialize,
                                {kSievelet,
                                 "C++ IMultiInterfacePublisher Filter: Subscribers to this event class are:\r\n\r\n"
                                 " C++ Subscription Demo\r\n\r\n"}}));

    EXPECT_EQ(ticker->BondPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    // A second event interface of the same event object; its calls pass through the same filter
    // with no further set-up.
    auto match = ticker.as<ITradeMatch>();
    ASSERT_TRUE(match);
    EXPECT_EQ(match->BuyerFound(Bstr(u"SecurityString"), Bstr(u"349827"), 44.0), S_OK);
    // Two calls with one subscription give two pairs, each the filter's announcement followed by
    // the subscriber's own box.
    EXPECT_EQ(takeBoxes(),
              (std::vector<Box>{kFiringDemo, kBondToListenvo, kFiringDemo,
                                {"Listenvo", "C++ Subscription: BuyerFound. Security: SecurityString, TraderID: "
                                             "349827, BidPrice: 44"}}));

    // A subscription added after Initialize is taken by the next call.
    subscribe(u"Listenvo.CppSubScribe", u"Second", u"{858A98E7-EC63-4761-91DA-B848222B5836}");
    EXPECT_EQ(ticker->BondPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    // Both subscriptions lead to the same component, so its box comes twice, each time after the
    // announcement that names the subscription being fired.
    EXPECT_EQ(takeBoxes(), (std::vector<Box>{kFiringDemo, kBondToListenvo,
                                             {kSievelet, "C++ Filter. Firing on Subscription: Second"},
                                             kBondToListenvo}));
    control->SetMultiInterfacePublisherFilter(nullptr);
}

// The single-interface form of the same filter fires only what its last Initialize counted.
TEST_F(PublisherFilters, SieveletAsPublisherFilterFiresTheSubscriptionsOfItsInitialize) {
    setUpTopic();
    auto ticker = create<ITradeTicker>(CLSID_TradeTicker);
    ASSERT_TRUE(ticker);
    auto control = ticker.as<IEventControl>();
    ASSERT_TRUE(control);
    auto filter = create<IPublisherFilter>(CLSID_Filter);
    ASSERT_TRUE(filter);
    // This form is attached through IEventControl, and its Initialize takes the control as a plain
    // IDispatch, which the filter has to query itself.
    ASSERT_EQ(control->SetPublisherFilter(Bstr(u""), filter.get()), S_OK);
    ASSERT_EQ(filter->Initialize(Bstr(u""), control.get()), S_OK);
    // Shown once per call, however many subscriptions follow; this form does not name them one by
    // one.
    const Box prepare{kSievelet, "C++ IPublisherFilter: PrepareToFire() \r\n\r\nFiring to all subscribers."};
    // The list of subscribers is the same as in the multi-interface form, under a different
    // heading.
    EXPECT_EQ(takeBoxes(), (std::vector<Box>{kConstructor,
                                             {kSievelet, "C++ IPublisherFilter: Initialize()"},
                                             {kSievelet,
                                              "C++ IPublisherFilter: Subscribers to this event class are:\r\n\r\n"
                                              " C++ Subscription Demo\r\n\r\n"}}));
    EXPECT_EQ(ticker->BondPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    EXPECT_EQ(takeBoxes(), (std::vector<Box>{prepare, kBondToListenvo}));

    subscribe(u"Listenvo.CppSubScribe", u"Second", u"{858A98E7-EC63-4761-91DA-B848222B5836}");
    EXPECT_EQ(ticker->BondPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    // The whole list is compared, so a delivery to the second subscription would show as another
    // kBondToListenvo and fail the test.
    EXPECT_EQ(takeBoxes(), (std::vector<Box>{prepare, kBondToListenvo}));

    // An object that is no event object: refused with its own box.
    ComPtr<IDispatch> notControl = filter.as<IDispatch>();
    // The filter itself serves as the wrong object, since it has IDispatch but no IEventControl.
    // Sievara, given the same mistake, returns S_OK.
    EXPECT_EQ(filter->Initialize(Bstr(u""), notControl.get()), E_NOINTERFACE);
    EXPECT_EQ(takeBoxes(), (std::vector<Box>{{kSievelet, "C++ IPublisherFilter: Initialize()"},
                                             {kSievelet, "C++ Publisher Filter: Couldn't get the IEventControl interface."}}));
    control->SetPublisherFilter(Bstr(u""), nullptr);
}

TEST_F(PublisherFilters, SieveletWithoutSubscriptionsFiresNothing) {
    // The event classes are installed, but nothing subscribes to them.
    setUpTopic(false);
    auto ticker = create<ITradeTicker>(CLSID_TradeTicker);
    ASSERT_TRUE(ticker);
    auto control = ticker.as<IMultiInterfaceEventControl>();
    auto filter = create<IMultiInterfacePublisherFilter>(CLSID_Filter);
    ASSERT_TRUE(control && filter);
    ASSERT_EQ(control->SetMultiInterfacePublisherFilter(filter.get()), S_OK);
    // Having no subscribers is no failure: Initialize shows its box for that case and still
    // returns S_OK.
    ASSERT_EQ(filter->Initialize(control.get()), S_OK);
    const Box none{kSievelet, "C++ Publisher Filter: No subscribers for this event class."};
    EXPECT_EQ(takeBoxes(), (std::vector<Box>{kConstructor, kMultiInitialize, none}));
    // The multi-interface form shows nothing; the other its opening box.
    EXPECT_EQ(ticker->StockPriceChanged(Bstr(u"DQE"), 1.0), EVENT_S_NOSUBSCRIBERS);
    EXPECT_EQ(takeBoxes(), std::vector<Box>{});

    // Another interface of the same filter object, which is why no second constructor box is
    // expected below.
    auto single = filter.as<IPublisherFilter>();
    // The multi-interface attachment is taken off first, so that the next call passes through the
    // single-interface form alone.
    ASSERT_EQ(control->SetMultiInterfacePublisherFilter(nullptr), S_OK);
    ASSERT_EQ(ticker.as<IEventControl>()->SetPublisherFilter(Bstr(u""), single.get()), S_OK);
    // The event object itself is passed; the filter obtains IEventControl from it.
    ASSERT_EQ(single->Initialize(Bstr(u""), ticker.get()), S_OK);
    // EVENT_S_NOSUBSCRIBERS is a success code, so the exact value is compared: a check with
    // SUCCEEDED could not tell it from an ordinary delivery.
    EXPECT_EQ(ticker->StockPriceChanged(Bstr(u"DQE"), 1.0), EVENT_S_NOSUBSCRIBERS);
    // The first two boxes come from Initialize. The third comes from the call, which opens in the
    // usual way even with nothing to fire.
    EXPECT_EQ(takeBoxes(),
              (std::vector<Box>{{kSievelet, "C++ IPublisherFilter: Initialize()"},
                                none,
                                {kSievelet, "C++ IPublisherFilter: PrepareToFire() \r\n\r\nFiring to all subscribers."}}));
    ticker.as<IEventControl>()->SetPublisherFilter(Bstr(u""), nullptr);
}

// Heraldcall's catalog association: the event object makes the named filter at its first call and
// initialises it itself.
// The filter runs in the publisher's process; the subscribers it fires in this one or in the host.
TEST_P(PublisherFiltersIn, SieveletNamedByTheCatalogIsMadeByTheEventObject) {
    setUpTopic(true, GetParam());
    // Written before the event object is created, so that the object finds the filter at its first
    // call.
    nameCatalogFilter(u"{C02560AA-95B6-419D-AD0E-8E4F7FFF6493}");
    auto ticker = create<ITradeTicker>(CLSID_TradeTicker);
    ASSERT_TRUE(ticker);
    // Creating the event object does not yet make the filter, or its constructor's box would be
    // here.
    EXPECT_EQ(takeBoxes(), std::vector<Box>{});
    EXPECT_EQ(ticker->BondPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    const std::string self = std::to_string(::getpid());
    // Read directly because Box values are compared without a process id. seen_ is left where it
    // was, so takeBoxes below still returns these same records.
    const auto records = trellis::forms::journal::read();
    std::string filterPid, subscriberPid;
    // Sorts the new boxes by title: the filter's process goes to filterPid, any other box's to
    // subscriberPid. If there are several of one kind, the last one's is kept.
    for (size_t i = seen_; i < records.size(); ++i)
        if (records[i].kind() == "box")
            (records[i].get("title") == kSievelet ? filterPid : subscriberPid) = records[i].get("pid");
    EXPECT_EQ(filterPid, self);
    // For a library application GetParam() is false, so the subscriber must run in this process;
    // for a server one it is true, and the process must be a different one.
    EXPECT_EQ(subscriberPid == self, !GetParam()) << "subscriber's box shown by process " << subscriberPid;
    EXPECT_EQ(takeBoxes(),
              (std::vector<Box>{kConstructor, kMultiInitialize,
                                {kSievelet,
                                 "C++ IMultiInterfacePublisher Filter: Subscribers to this event class are:\r\n\r\n"
                                 " C++ Subscription Demo\r\n\r\n"},
                                kFiringDemo, kBondToListenvo}));
    // The same event object keeps its filter.
    EXPECT_EQ(ticker->BondPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    // Neither the constructor's nor Initialize's box comes again, which shows that the filter was
    // not made a second time.
    EXPECT_EQ(takeBoxes(), (std::vector<Box>{kFiringDemo, kBondToListenvo}));
    // The old event object still has its filter, so a new one is needed to see the changed
    // catalog.
    ticker.reset();

    // Cleared again: the calls go straight to the subscriber.
    nameCatalogFilter(u"");
    ticker = create<ITradeTicker>(CLSID_TradeTicker);
    ASSERT_TRUE(ticker);
    EXPECT_EQ(ticker->BondPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    EXPECT_EQ(takeBoxes(), std::vector<Box>{kBondToListenvo});
}

// Runs the test once per kind of application, with /Library or /Server at the end of its name.
INSTANTIATE_TEST_SUITE_P(Applications, PublisherFiltersIn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Server" : "Library"; });

// Heraldixcall's run-time association: the filter attached through IEventControl and initialised with the
// event object itself; the event system calls PrepareToFire and then the filter's own event method.
TEST_F(PublisherFilters, SievaraShowsEachCallAndFiresItToEverySubscription) {
    setUpTopic();
    auto vb = create<_VBHeraldine>(CLSID_VBHeraldine);
    ASSERT_TRUE(vb);
    auto control = vb.as<IEventControl>();
    auto filter = create<IPublisherFilter>(CLSID_VBFilter);
    ASSERT_TRUE(control && filter);
    ASSERT_EQ(control->SetPublisherFilter(Bstr(u""), filter.get()), S_OK);
    // The event object is passed rather than the control obtained above; the filter queries it for
    // what it needs.
    ASSERT_EQ(filter->Initialize(Bstr(u""), vb.get()), S_OK);
    // Initialize shows a properties box for the one subscription, then the list of names. The C++
    // subscription is missing because it belongs to the other event class.
    EXPECT_EQ(takeBoxes(),
              (std::vector<Box>{{"Sievara", "VBPublisher Filter: In Initialize()."},
                                {"Sievara", "Publisher properties for Subscription:\"Visual Basic Subscription Demo\"\r\n\r\n"},
                                {"Sievara", "VBPublisher Filter: Subscribers to the event class:\r\n\r\n"
                                            "Visual Basic Subscription Demo\r\n"}}));

    EXPECT_EQ(vb->StockPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    // Three boxes per call in a fixed order: PrepareToFire names the method, the filter's own
    // event method shows the arguments, and the subscriber reports the delivery.
    EXPECT_EQ(takeBoxes(),
              (std::vector<Box>{{"Sievara", "VBPublisher Filter: In PrepareToFire(), method: StockPriceChanged"},
                                {"Sievara", "VB Publisher Filter \r\nStockPriceChanged(\"DQE\",1) called.\r\n\r\n"
                                            "Press any key to fire the event to all subscribers of this method."},
                                {"Listenby", "VBHeraldine: StockPriceChanged method fired.  Symbol: DQE, Price: 1"}}));
    // A different method with a fractional price and no new Initialize: the subscriptions already
    // held serve every method, and 2.5 keeps its decimals where 1.0 is shown as 1.
    EXPECT_EQ(vb->BondPriceChanged(Bstr(u"912828"), 2.5), S_OK);
    EXPECT_EQ(takeBoxes(),
              (std::vector<Box>{{"Sievara", "VBPublisher Filter: In PrepareToFire(), method: BondPriceChanged"},
                                {"Sievara", "VB Publisher Filter \r\nBondPriceChanged(\"912828\",2.5) called.\r\n\r\n"
                                            "Press any key to fire the event to all subscribers of this method."},
                                {"Listenby", "VBHeraldine: BondPriceChanged method fired.  cusip: 912828, Price: 2.5"}}));
    control->SetPublisherFilter(Bstr(u""), nullptr);
}

TEST_F(PublisherFilters, SievaraWithoutSubscriptionsListsOnlyTheHeading) {
    setUpTopic(false);
    auto vb = create<_VBHeraldine>(CLSID_VBHeraldine);
    auto filter = create<IPublisherFilter>(CLSID_VBFilter);
    ASSERT_TRUE(vb && filter);
    ASSERT_EQ(vb.as<IEventControl>()->SetPublisherFilter(Bstr(u""), filter.get()), S_OK);
    ASSERT_EQ(filter->Initialize(Bstr(u""), vb.get()), S_OK);
    // With no subscription there is no properties box, and the list is its heading alone. Sievelet
    // shows a special message in this case instead.
    EXPECT_EQ(takeBoxes(), (std::vector<Box>{{"Sievara", "VBPublisher Filter: In Initialize()."},
                                             {"Sievara", "VBPublisher Filter: Subscribers to the event class:\r\n\r\n"}}));
    EXPECT_EQ(vb->StockPriceChanged(Bstr(u"DQE"), 1.0), EVENT_S_NOSUBSCRIBERS);
    auto boxes = takeBoxes();
    // The filter's two boxes still appear, but none from a subscriber. The size is asserted before
    // boxes[1] is read.
    ASSERT_EQ(boxes.size(), 2u);
    // rfind with position 0 can match only at the start, so this tests a prefix: the arguments and
    // the rest of the text are not compared.
    EXPECT_EQ(boxes[1].text.rfind("VB Publisher Filter \r\nStockPriceChanged(", 0), 0u) << boxes[1].text;
    vb.as<IEventControl>()->SetPublisherFilter(Bstr(u""), nullptr);
}

TEST_F(PublisherFilters, SievaraReportsItsFailures) {
    setUpTopic();
    auto filter = create<IPublisherFilter>(CLSID_VBFilter);
    ASSERT_TRUE(filter);
    // Called before any Initialize or PrepareToFire: the box, then error 91 to the caller.
    auto own = filter.as<_VBHeraldine>();
    ASSERT_TRUE(own);
    // The low part of the code is 0x5B, which is 5 * 16 + 11 = 91, Visual Basic's number for an
    // object variable that is not set.
    EXPECT_EQ(own->StockPriceChanged(Bstr(u"DQE"), 1.0), HRESULT(0x800A005B));
    // Counts everything since the filter was created, so creating it shows no box. It also moves
    // the mark past this box for the exact comparison below.
    EXPECT_EQ(takeBoxes().size(), 1u);

    // An object that is no event object: a type mismatch, reported in a box; Initialize still succeeds.
    ComPtr<IDispatch> notControl = filter.as<IDispatch>();
    EXPECT_EQ(filter->Initialize(Bstr(u""), notControl.get()), S_OK);
    // The number at the end is in hexadecimal: D is 13, Visual Basic's type mismatch.
    EXPECT_EQ(takeBoxes(), (std::vector<Box>{{"Sievara", "VBPublisher Filter: In Initialize()."},
                                             {"Sievara", "Problem in Initialize Filter: Type mismatch -  D"}}));
}

// Failures of the event system's objects, each reported with the box of the step that met it.
TEST_F(PublisherFilters, SieveletReportsWhatTheEventSystemRefuses) {
    setUpTopic();
    auto ticker = create<ITradeTicker>(CLSID_TradeTicker);
    auto filter = create<IMultiInterfacePublisherFilter>(CLSID_Filter);
    ASSERT_TRUE(ticker && filter);
    auto real = ticker.as<IEventControl>();
    // The two texts differ only in "Publisher" and "IPublisher": the first comes from listing the
    // subscriptions in Initialize, the second from firing them.
    const Box problemListing{kSievelet, "C++ Publisher Filter: Problem Obtaining Event Object."};
    const Box problemFiring{kSievelet, "C++ IPublisher Filter: Problem Obtaining Event Object."};
    // Drops the constructor's box, so that the comparisons below begin with Initialize.
    takeBoxes();

    // GetSubscriptions fails: its failure is Initialize's.
    EXPECT_EQ(filter->Initialize(spoiled(real, EVENT_E_QUERYSYNTAX).get()), EVENT_E_QUERYSYNTAX);
    EXPECT_EQ(takeBoxes(),
              (std::vector<Box>{kMultiInitialize,
                                {kSievelet, "C++ Publisher Filter: Could not get IEventControlCollection interface"}}));

    // The enumerator gives fewer subscriptions than the collection counts: S_FALSE, and no list box.
    auto overcounted = spoiled(real, S_OK, 1);
    EXPECT_EQ(filter->Initialize(overcounted.get()), S_FALSE);
    EXPECT_EQ(takeBoxes(), (std::vector<Box>{kMultiInitialize, problemListing}));
    // Each form of PrepareToFire fires the subscriptions before the missing one, then gives up.
    auto firing = [&](IMultiInterfacePublisherFilter* f) {
        // An ASSERT in a lambda leaves the lambda only, so the test itself would go on after a
        // failure here.
        ASSERT_EQ(ticker.as<IMultiInterfaceEventControl>()->SetMultiInterfacePublisherFilter(f), S_OK);
    };
    // (S_FALSE is a success: the publisher gets the outcome of the one delivery.)
    firing(filter.get());
    EXPECT_EQ(ticker->BondPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    // The one real subscription is announced and delivered before the filter asks for the second
    // and finds none.
    EXPECT_EQ(takeBoxes(), (std::vector<Box>{kFiringDemo, kBondToListenvo, problemFiring}));
    // Detached before the same object is attached through its other interface, so that one call
    // does not meet both forms.
    firing(nullptr);
    auto single = filter.as<IPublisherFilter>();
    ASSERT_EQ(real->SetPublisherFilter(Bstr(u""), single.get()), S_OK);
    EXPECT_EQ(ticker->BondPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    // The same mismatch in the single-interface form: the opening box replaces the announcement,
    // and the real subscription is again delivered before the problem is shown.
    EXPECT_EQ(takeBoxes(),
              (std::vector<Box>{{kSievelet, "C++ IPublisherFilter: PrepareToFire() \r\n\r\nFiring to all subscribers."},
                                kBondToListenvo, problemFiring}));
    real->SetPublisherFilter(Bstr(u""), nullptr);
}

TEST_F(PublisherFilters, SievaraKeepsItsSubscriptionsWhenGetSubscriptionsFails) {
    setUpTopic();
    auto vb = create<_VBHeraldine>(CLSID_VBHeraldine);
    auto filter = create<IPublisherFilter>(CLSID_VBFilter);
    ASSERT_TRUE(vb && filter);
    auto real = vb.as<IEventControl>();
    ASSERT_EQ(real->SetPublisherFilter(Bstr(u""), filter.get()), S_OK);
    // This Initialize uses the real control and lists the one Visual Basic subscription, which has
    // to survive the failure below.
    ASSERT_EQ(filter->Initialize(Bstr(u""), vb.get()), S_OK);
    // Drops the boxes of the successful Initialize, which another test already checks in full.
    takeBoxes();

    // Sievara works through IEventControl, so that interface of the spoiled control is handed
    // over.
    auto failing = spoiled(real, EVENT_E_QUERYSYNTAX).as<IEventControl>();
    // The failure shows only in the box; the caller still gets S_OK, unlike Sievelet, whose
    // Initialize returns the failure.
    EXPECT_EQ(filter->Initialize(Bstr(u""), failing.get()), S_OK);
    auto boxes = takeBoxes();
    // Asserted because the next lines index both boxes.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "VBPublisher Filter: In Initialize().");
    EXPECT_EQ(boxes[1].text.rfind("Problem in Initialize Filter: ", 0), 0u) << boxes[1].text;
    // The error is EVENT_E_QUERYSYNTAX, 0x80040203, in hexadecimal without a prefix. Only the
    // start and end of the text are compared, which leaves the description between them open.
    EXPECT_TRUE(boxes[1].text.ends_with(" -  80040203")) << boxes[1].text;

    // The subscriptions of the last Initialize that listed them are still fired.
    EXPECT_EQ(vb->StockPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    boxes = takeBoxes();
    // back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(boxes.empty());
    // The filter's own boxes come before the delivery, so the last box is enough to show that the
    // subscriber was reached.
    EXPECT_EQ(boxes.back(), (Box{"Listenby", "VBHeraldine: StockPriceChanged method fired.  Symbol: DQE, Price: 1"}));
    real->SetPublisherFilter(Bstr(u""), nullptr);
}

}  // namespace
