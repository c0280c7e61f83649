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
#include "events_topic.h"
#include "machine_fixture.h"

using trellis::ComPtr;
using trellis::toUtf16;

namespace {

using namespace events_topic;

// The processes that showed boxes since the last look.
std::set<std::string> boxPids(const std::vector<trellis::forms::journal::Record>& records, size_t from) {
    std::set<std::string> out;
    for (size_t i = from; i < records.size(); ++i)
        if (records[i].kind() == "box") out.insert(records[i].get("pid"));
    return out;
}

class EventsTopic : public events_topic::EventsTopicTest {};

class EventsTopicIn : public EventsTopic, public ::testing::WithParamInterface<int32_t> {};

TEST_P(EventsTopicIn, EachCallOnAnEventClassReachesItsSubscriber) {
    setUpTopic(true, GetParam() == 1);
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
