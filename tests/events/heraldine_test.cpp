// The event classes and subscribers of the events topic from the staging tree: installed as the topic's
// set-up installs them (event classes with InstallHeraldine, one persistent subscription per subscriber),
// then fired; the subscribers' boxes go to the headless desktop's journal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

#include "COMAdmin.h"
#include "Heraldine.h"
#include "Heraldix.h"
#include "base/object.h"
#include "base/text.h"
#include "com/com.h"
#include "forms/journal.h"
#include "kernel/module.h"
#include "machine_fixture.h"

using trellis::ComPtr;
using trellis::toUtf16;

namespace {

struct Bstr {
    BSTR b;
    explicit Bstr(const std::u16string& s) : b(SysAllocStringLen(s.data(), UINT(s.size()))) {}
    ~Bstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
};

VARIANT text(const std::u16string& s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
    return v;
}

struct Box {
    std::string title, text;
    bool operator==(const Box&) const = default;
};

// The processes that showed boxes since the last look.
std::set<std::string> boxPids(const std::vector<trellis::forms::journal::Record>& records, size_t from) {
    std::set<std::string> out;
    for (size_t i = from; i < records.size(); ++i)
        if (records[i].kind() == "box") out.insert(records[i].get("pid"));
    return out;
}
void PrintTo(const Box& b, std::ostream* os) { *os << "[" << b.title << "] " << b.text; }

class EventsTopic : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        std::ofstream(machine_.dir() + "/desktop.conf") << "desktop = headless\n";
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_EQ(CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER, IID_ICOMAdminCatalog,
                                   catalog_.putVoid()),
                  S_OK);
    }
    void TearDown() override {
        // A server application's host goes with the test.
        if (!appKey_.empty()) {
            EXPECT_EQ(catalog_->ShutdownApplication(Bstr(appKey_)), S_OK);
        }
        apps_.reset();
        catalog_.reset();
        CoUninitialize();
    }

    ComPtr<ICatalogCollection> collection(IDispatch* d) {
        ComPtr<ICatalogCollection> c;
        if (d) d->QueryInterface(IID_ICatalogCollection, c.putVoid());
        return c;
    }
    ComPtr<ICatalogObject> object(IDispatch* d) {
        ComPtr<ICatalogObject> o;
        if (d) d->QueryInterface(IID_ICatalogObject, o.putVoid());
        return o;
    }

    // The topic's application, its two event classes and its two subscribers with their subscriptions. In
    // a server application the subscribers run in the application's host process.
    void setUpTopic(int32_t activation) {
        ComPtr<IDispatch> d;
        ASSERT_EQ(catalog_->GetCollection(Bstr(u"Applications"), d.put()), S_OK);
        apps_ = collection(d.get());
        ASSERT_EQ(apps_->Populate(), S_OK);
        ASSERT_EQ(apps_->Add(d.put()), S_OK);
        auto app = object(d.get());
        VARIANT name = text(u"Quarendale Chapter 11 (Events)"), library{};
        library.vt = VT_I4, library.lVal = activation;
        ASSERT_EQ(app->put_Value(Bstr(u"Name"), name), S_OK);
        ASSERT_EQ(app->put_Value(Bstr(u"Activation"), library), S_OK);
        VariantClear(&name);
        int32_t changed = 0;
        ASSERT_EQ(apps_->SaveChanges(&changed), S_OK);
        VARIANT key{};
        ASSERT_EQ(app->get_Key(&key), S_OK);
        appKey_ = std::u16string(key.bstrVal, SysStringLen(key.bstrVal));
        VariantClear(&key);

        install("Chapter11/Heraldine/c++/Heraldine/Debug/Heraldine.dll", true);
        install("Chapter11/Heraldine/c++/Subscriber/Listenvo.dll", false);
        subscribe(u"Listenvo.CppSubScribe", u"C++ Subscription Demo", u"{858A98E7-EC63-4761-91DA-B848222B5836}");
        install("Chapter11/Heraldine/Visual Basic/Heraldine/Heraldix.dll", true);
        install("Chapter11/Heraldine/Visual Basic/Subscriber/Listenby.dll", false);
        subscribe(u"Listenby.Listenbyr", u"Visual Basic Subscription Demo", u"{59F91EA4-A5E9-4E17-86C8-A5B8C231D0A1}");
    }

    void install(const char* staged, bool asEventClass) {
        Bstr file(toUtf16(std::filesystem::canonical(trellis::testing::stagePath(staged)).string()));
        Bstr none(u"");
        HRESULT hr = asEventClass ? catalog_->InstallHeraldine(Bstr(appKey_), file, none, none)
                                  : catalog_->InstallComponent(Bstr(appKey_), file, none, none);
        ASSERT_EQ(hr, S_OK) << staged;
    }

    void subscribe(const std::u16string& progId, const std::u16string& name, const std::u16string& eventClsid) {
        ComPtr<IDispatch> d;
        VARIANT key = text(appKey_);
        ASSERT_EQ(apps_->GetCollection(Bstr(u"Components"), key, d.put()), S_OK);
        VariantClear(&key);
        auto comps = collection(d.get());
        ASSERT_EQ(comps->Populate(), S_OK);
        int32_t n = 0;
        comps->get_Count(&n);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(comps->get_Item(i, d.put()), S_OK);
            auto comp = object(d.get());
            VARIANT p{};
            comp->get_Value(Bstr(u"ProgID"), &p);
            bool found = p.vt == VT_BSTR && std::u16string(p.bstrVal, SysStringLen(p.bstrVal)) == progId;
            VariantClear(&p);
            if (!found) continue;
            VARIANT compKey{};
            comp->get_Key(&compKey);
            ASSERT_EQ(comps->GetCollection(Bstr(u"SubscriptionsForComponent"), compKey, d.put()), S_OK);
            VariantClear(&compKey);
            auto subs = collection(d.get());
            ASSERT_EQ(subs->Populate(), S_OK);
            ASSERT_EQ(subs->Add(d.put()), S_OK);
            auto sub = object(d.get());
            VARIANT v = text(name), c = text(eventClsid);
            ASSERT_EQ(sub->put_Value(Bstr(u"Name"), v), S_OK);
            ASSERT_EQ(sub->put_Value(Bstr(u"EventCLSID"), c), S_OK);
            VariantClear(&v);
            VariantClear(&c);
            int32_t changed = 0;
            ASSERT_EQ(subs->SaveChanges(&changed), S_OK);
            return;
        }
        FAIL() << "no component " << trellis::toUtf8(progId);
    }

    // The boxes shown since the last look.
    std::vector<Box> takeBoxes() {
        std::vector<Box> out;
        auto records = trellis::forms::journal::read();
        for (size_t i = seen_; i < records.size(); ++i)
            if (records[i].kind() == "box") out.push_back({records[i].get("title"), records[i].get("text")});
        seen_ = records.size();
        return out;
    }

    ComPtr<ICOMAdminCatalog> catalog_;
    ComPtr<ICatalogCollection> apps_;
    std::u16string appKey_;
    size_t seen_ = 0;
};

class EventsTopicIn : public EventsTopic, public ::testing::WithParamInterface<int32_t> {};

TEST_P(EventsTopicIn, EachCallOnAnEventClassReachesItsSubscriber) {
    setUpTopic(GetParam());
    ComPtr<ITradeTicker> ticker;
    ASSERT_EQ(CoCreateInstance(CLSID_TradeTicker, nullptr, CLSCTX_INPROC_SERVER, IID_ITradeTicker, ticker.putVoid()),
              S_OK);
    auto match = [&] {
        ComPtr<ITradeMatch> m;
        EXPECT_EQ(ticker->QueryInterface(IID_ITradeMatch, m.putVoid()), S_OK);
        return m;
    }();
    ASSERT_TRUE(match);
    EXPECT_EQ(ticker->StockPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    // The event object is in this process; the subscriber in this one or in the application's host.
    const std::string self = std::to_string(::getpid());
    const auto pids = boxPids(trellis::forms::journal::read(), seen_);
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(*pids.begin() == self, GetParam() == 0) << "boxes shown by process " << *pids.begin();
    EXPECT_EQ(ticker->BondPriceChanged(Bstr(u""), 1.0), S_OK);
    EXPECT_EQ(match->SellerFound(Bstr(u"SecurityString"), Bstr(u"349827"), 44.0), S_OK);
    EXPECT_EQ(match->BuyerFound(Bstr(u"SecurityString"), Bstr(u"349827"), 44.0), S_OK);
    EXPECT_EQ(takeBoxes(),
              (std::vector<Box>{
                  {"Listenvo", "C++ Subscription: StockPriceChanged. Symbol: DQE, price: 1"},
                  {"Listenvo", "C++ Subscription: BondPriceChanged. cusip: , price: 1"},
                  {"Listenvo", "C++ Subscription: SellerFound. Security: SecurityString, TraderID: 349827, AskPrice: 44"},
                  {"Listenvo", "C++ Subscription: BuyerFound. Security: SecurityString, TraderID: 349827, BidPrice: 44"},
              }));

    // The automation event class: by slot and by DISPID, StockPriceChanged in slot 7 either way.
    ComPtr<_VBHeraldine> vb;
    ASSERT_EQ(CoCreateInstance(CLSID_VBHeraldine, nullptr, CLSCTX_INPROC_SERVER, IID__VBHeraldine, vb.putVoid()), S_OK);
    EXPECT_EQ(vb->StockPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    VARIANT args[2];
    args[0].vt = VT_R8, args[0].dblVal = 1.0;
    args[1] = text(u"DQE");
    DISPPARAMS params{args, nullptr, 2, 0};
    EXPECT_EQ(vb->Invoke(0x60030000, IID_NULL, 1033, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    VariantClear(&args[1]);
    EXPECT_EQ(vb->BondPriceChanged(Bstr(u"912828"), 1.0), S_OK);
    const Box stock{"Listenby", "VBHeraldine: StockPriceChanged method fired.  Symbol: DQE, Price: 1"};
    EXPECT_EQ(takeBoxes(),
              (std::vector<Box>{stock, stock,
                                {"Listenby", "VBHeraldine: BondPriceChanged method fired.  cusip: 912828, Price: 1"}}));
}

INSTANTIATE_TEST_SUITE_P(Applications, EventsTopicIn, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int32_t>& i) { return i.param ? "Server" : "Library"; });

TEST_F(EventsTopic, AnEventClassThatIsNotInstalledReachesNobody) {
    // Registered, not installed: the class's own object, whose methods return S_OK.
    Bstr none(u"");
    ComPtr<ITradeTicker> ticker;
    std::string file = std::filesystem::canonical(trellis::testing::stagePath("Chapter11/Heraldine/c++/Heraldine/Debug/Heraldine.dll")).string();
    HMODULE module = LoadLibraryA(file.c_str());
    ASSERT_NE(module, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_TradeTicker, nullptr, CLSCTX_INPROC_SERVER, IID_ITradeTicker, ticker.putVoid()),
              S_OK);
    EXPECT_EQ(ticker->StockPriceChanged(Bstr(u"DQE"), 1.0), S_OK);
    EXPECT_EQ(takeBoxes(), std::vector<Box>{});
}

}  // namespace
