// The two publisher dialogs of the events topic, run headless with scripts on a fresh machine that the
// topic's set-up has configured: what they fire reaches the subscribers (whose boxes, shown in the
// application's host, are in the desktop journal), what Heraldcall writes is in the catalog afterwards,
// and their errors read as the user sees them.
// The platform's headers come before the test helpers: <fcntl.h>, which the helpers include, defines
// names (LOCK_WRITE) that the COM headers declare.
#include "base/text.h"
#include "com/com.h"
#include "common/admin_calls.h"
#include "complus/catalog.h"
#include "forms/journal.h"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "journal_view.h"
#include "machine_fixture.h"

namespace complus = trellis::complus;
using trellis::testing::Box;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;
namespace journal = trellis::forms::journal;
using namespace catalogtools;

namespace {

// Passed as text to addFailingSubscription, which writes it as a subscription's EventCLSID. In
// this file kTradeTicker goes with Heraldcall and kVBHeraldine with Heraldixcall.
const std::string kTradeTicker = "{858A98E7-EC63-4761-91DA-B848222B5836}";
const std::string kVBHeraldine = "{59F91EA4-A5E9-4E17-86C8-A5B8C231D0A1}";
// Compared as plain text with what filterOfTradeTicker reads from the catalog, so braces and upper
// case have to match exactly.
const std::string kFilterClsid = "{C02560AA-95B6-419D-AD0E-8E4F7FFF6493}";
const std::string kAssociated = "Publisher filter has been associated with the event class.";
const std::string kDisassociated = "Publisher filter has been disassociated with the event class.";
// After a click the button's caption names the opposite action: a successful association leaves
// kRemoveCaption on it, a disassociation brings kAssociateCaption back.
const std::string kRemoveCaption = "Remove the Publisher filter from the event Class";
const std::string kAssociateCaption = "Associate Event Class with Filter using Administrative Objects";
const std::string kCannotCreate = "Run-time error '429':\n\nActiveX component can't create object";
const std::string kStockFired = "VBHeraldine: StockPriceChanged method fired.  Symbol: DQE, Price: 1";

// One control-set record of the journal cut down to the three fields the tests compare. The
// defaulted comparison is what lets EXPECT_EQ work on whole vectors of them, so both order and
// number of the changes are checked.
struct Setting {
    std::string control, property, value;
    bool operator==(const Setting&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Setting. A failed comparison then prints lines such as "Ask.Caption = Sell Price".
void PrintTo(const Setting& s, std::ostream* os) { *os << s.control << "." << s.property << " = " << s.value; }

// What one run of a program left in the journal, its own records and those of the hosts it called.
struct Shown : trellis::testing::Shown {
    // Keeps the journal's order and drops the other properties, so a test can check the captions
    // and the enabled states as two separate sequences although one click may change both.
    std::vector<Setting> settings(const std::string& property) const {
        std::vector<Setting> out;
        for (const auto& r : all("control-set"))
            if (r.get("property") == property) out.push_back({r.get("control"), property, r.get("value")});
        return out;
    }
    // How the program ended, not the hosts it called.
    std::string endReason() const {
        // The base's function has to be named in full: this struct's endReason hides it. The
        // filter leaves out the records of "apphost", whose own end would otherwise be mixed with
        // that of the program under test.
        return trellis::testing::Shown::endReason(trellis::testing::notFromProgram("apphost"));
    }
};

std::string u8(const std::u16string& s) { return trellis::toUtf8(s); }

// Runs the real programs as child processes and looks at the catalog from the test's own process
// between runs. A test normally calls setUpTopic first, then changes the catalog with the helpers,
// then calls run and compares the boxes. Tests that leave setUpTopic out do so to get a machine
// without the event classes.
class PublishersTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        // Has to be on disk before the first program starts, since run passes no desktop option on
        // the command line. The temporary stream is closed at the end of the statement, which
        // flushes it.
        std::ofstream(machine_.dir() + "/desktop.conf") << "desktop = headless\n";
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override {
        // The hosts that the programs' calls started go with the test.
        std::vector<complus::CatalogEntry> apps;
        // With an unreadable or empty catalog there is nothing to shut down, and TearDown goes
        // straight on to the release.
        if (complus::readCollection("Applications", {}, apps) == S_OK && !apps.empty()) {
            ComPtr<ICOMAdminCatalog> catalog = newCatalog();
            for (const auto& app : apps) catalog->ShutdownApplication(BstrArg(String(app.key)));
        }
        // Interface pointers have to be released before CoUninitialize. The local catalog above is
        // gone with its block; this member would otherwise outlive the COM library's shutdown, as
        // it is destroyed only with the fixture.
        catalog_.reset();
        CoUninitialize();
    }

    // Writes the script to a file, runs the program to its end and returns its result together
    // with the journal records added meanwhile. Hosts write to the same journal, which is why the
    // subscribers' boxes appear in the result too.
    Shown run(const std::string& program, const std::string& script) {
        // The running number keeps script and tag apart when a test runs the same program again:
        // the set-up is "Ortavel110" (program Ortavel11, run 0) and a following Heraldcall is
        // "Heraldcall1".
        const std::string tag = program + std::to_string(n_++);
        const std::string file = machine_.dir() + "/" + tag + ".script";
        std::ofstream(file) << "timeout 60\n" << script;
        // The journal grows over the whole test. Its length before the run is the starting point
        // of the read below, so with 12 records present the result starts at the 13th and boxes of
        // earlier runs are not counted again.
        const size_t before = journal::read(journalFile()).size();
        ChildResult r = runChild({stagePath("Chapter11/" + program + "/" + program), "--script=" + file},
                                 machine_.dir(), tag);
        // The inner braces initialise the base struct (result, then records), the outer ones the
        // derived struct, which adds no fields of its own.
        return Shown{{r, journal::read(journalFile(), before)}};
    }
    std::string journalFile() const { return machine_.dir() + "/desktop.journal"; }

    // The topic's set-up, as a user runs it first.
    void setUpTopic() {
        // The helper returns void because the ASSERT macros leave the enclosing function with a
        // plain return.
        Shown r = run("Ortavel11", "click CmdAdd\n");
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        ASSERT_EQ(r.boxes(), (std::vector<Box>{{"Ortavel11", "Setup for Chapter 11 complete."}}));
    }

    // The catalog object is made at the first call and kept until TearDown, but the collection is
    // fetched and populated anew each time, so it shows what a program run in between has written.
    ComPtr<ICatalogCollection> applications() {
        if (!catalog_) catalog_ = newCatalog();
        ComPtr<ICatalogCollection> apps = getCollection(catalog_.get(), "Applications");
        populate(apps.get());
        return apps;
    }
    // Finds the application by the name the set-up gives it, and returns a null pointer when there
    // is none. After renameTopicApplication it no longer matches, so subscriptions and the helpers
    // built on it have to be used before the renaming.
    ComPtr<ICatalogObject> topicApplication(ICatalogCollection* apps) {
        for (auto& app : items(apps))
            if (value(app.get(), "Name").toString() == "Quarendale Chapter 11 (Events)") return app;
        return {};
    }
    // Gives the set-up's application the name Heraldcall searches for. The new name is set on an
    // object of this very collection, and saveChanges on the same collection is what writes it to
    // the catalog.
    void renameTopicApplication(const std::string& name) {
        auto apps = applications();
        auto app = topicApplication(apps.get());
        ASSERT_TRUE(app);
        setValue(app.get(), "Name", String(name));
        saveChanges(apps.get());
    }
    void addEmptyApplication(const std::string& name) {
        auto apps = applications();
        auto app = add(apps.get());
        setValue(app.get(), "Name", String(name));
        saveChanges(apps.get());
    }

    // The event class's filter property, wherever it is installed.
    std::string filterOfTradeTicker() {
        std::vector<complus::CatalogEntry> apps;
        EXPECT_EQ(complus::readCollection("Applications", {}, apps), S_OK);
        for (const auto& app : apps) {
            std::vector<complus::CatalogEntry> comps;
            EXPECT_EQ(complus::readCollection("Components", {app.key}, comps), S_OK);
            for (const auto& c : comps) {
                // A component may have no ProgID at all; find then gives null, and the test for it
                // has to come before the text is read.
                const complus::Value* progId = c.find("ProgID");
                if (!progId || u8(progId->text) != "Heraldine.TradeTicker.1") continue;
                const complus::Value* v = c.find("MultiInterfacePublisherFilterCLSID");
                return v ? u8(v->text) : "<none>";
            }
        }
        return "<no event class>";
    }

    // The subscriptions of the subscriber component of that ProgID in the topic's application.
    ComPtr<ICatalogCollection> subscriptions(const std::string& progId) {
        // Goes down from the application to its components and to the subscriptions of the
        // matching one, populating each collection before looking through it. The result is null
        // when the application or the component is missing, so callers check it first. They edit
        // the returned collection and save that same one.
        auto apps = applications();
        auto app = topicApplication(apps.get());
        if (!app) return {};
        auto comps = getCollection(apps.get(), "Components", objectKey(app.get()));
        populate(comps.get());
        for (auto& comp : items(comps.get())) {
            if (value(comp.get(), "ProgID").toString() != String(progId)) continue;
            auto subs = getCollection(comps.get(), "SubscriptionsForComponent", objectKey(comp.get()));
            populate(subs.get());
            return subs;
        }
        return {};
    }
    // Switches all subscriptions of the component, including one that addFailingSubscription has
    // put there. The last row of HeraldixcallTellsTheEventSystemsResultsApart depends on this to
    // silence the failing one.
    void enableSubscriptions(const std::string& progId, bool enabled) {
        auto subs = subscriptions(progId);
        ASSERT_TRUE(subs) << progId;
        for (auto& sub : items(subs.get())) setValue(sub.get(), "Enabled", enabled);
        saveChanges(subs.get());
    }
    // A subscription to the event class on a subscriber that lacks its interface: each delivery fails.
    void addFailingSubscription(const std::string& subscriber, const std::string& eventClsid) {
        // The subscriber named must be a component that does not implement the event class's
        // interface: the C++ subscriber for the automation event class, and the automation
        // subscriber for the C++ one.
        auto subs = subscriptions(subscriber);
        ASSERT_TRUE(subs);
        auto sub = add(subs.get());
        setValue(sub.get(), "Name", String("Failing"));
        setValue(sub.get(), "EventCLSID", String(eventClsid));
        saveChanges(subs.get());
    }

    // Null until applications is first called.
    ComPtr<ICOMAdminCatalog> catalog_;
    // Counts the runs of one test, the set-up's included.
    int n_ = 0;
};

// Five firings in one window, with an option click before all but the first. The Enabled list has
// ten entries for four option clicks: StockPrice and SellerFOUND need the boxes that are already
// enabled, while BuyerFOUND and BondPrice each switch all five.
TEST_F(PublishersTest, HeraldcallFiresTheChosenMethodWithItsEnabledBoxes) {
    setUpTopic();
    // The first JustRun comes before an option is chosen and shows the window's initial state:
    // BondPriceChanged with DQE and 1. Texts survive a change of option, so the last firing still
    // sends QRS and 2.5, typed for the stock price.
    Shown r = run("Heraldcall",
                  "click JustRun\n"
                  "click StockPrice\nset SymText QRS\nset PriceText 2.5\nclick JustRun\n"
                  "click BuyerFOUND\nclick JustRun\n"
                  "click SellerFOUND\nset TraderText 12\nset AskText 3\nclick JustRun\n"
                  "click BondPrice\nclick JustRun\n"
                  "close\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    EXPECT_EQ(r.endReason(), "closed");
    // Points into r.records, so it is valid as long as r is. If several windows had opened, the
    // last one would be checked.
    const journal::Record* open = nullptr;
    for (const auto& rec : r.records)
        if (rec.kind() == "window-open") open = &rec;
    ASSERT_TRUE(open);
    EXPECT_EQ(open->get("window"), "EventClientApp");
    EXPECT_EQ(open->get("caption"), "Quarrendon, Chapter 11 - C++ Event Class Client");
    EXPECT_EQ(open->get("width"), "6225");
    EXPECT_EQ(open->get("height"), "6630");
    EXPECT_EQ(r.boxes(),
              (std::vector<Box>{
                  {"Listenvo", "C++ Subscription: BondPriceChanged. cusip: DQE, price: 1"},
                  {"Listenvo", "C++ Subscription: StockPriceChanged. Symbol: QRS, price: 2.5"},
                  // The label says "Sell Price"; the value is the method's BidPrice.
                  {"Listenvo", "C++ Subscription: BuyerFound. Security: SecurityString, TraderID: 349827, BidPrice: 44"},
                  {"Listenvo", "C++ Subscription: SellerFound. Security: SecurityString, TraderID: 12, AskPrice: 3"},
                  {"Listenvo", "C++ Subscription: BondPriceChanged. cusip: QRS, price: 2.5"},
              }));
    // One caption change per option click, in script order: StockPrice, BuyerFOUND, SellerFOUND,
    // BondPrice. The first JustRun sets none.
    EXPECT_EQ(r.settings("Caption"), (std::vector<Setting>{
                                         {"Symb", "Caption", "Stock Symbol"},
                                         {"Ask", "Caption", "Sell Price"},
                                         {"Ask", "Caption", "Ask Price"},
                                         {"Symb", "Caption", "cuspid"},
                                     }));
    // Each option leaves exactly its own method's boxes enabled; the journal has the changes only.
    EXPECT_EQ(r.settings("Enabled"), (std::vector<Setting>{
                                         {"SymText", "Enabled", "False"},
                                         {"PriceText", "Enabled", "False"},
                                         {"SecText", "Enabled", "True"},
                                         {"TraderText", "Enabled", "True"},
                                         {"AskText", "Enabled", "True"},
                                         {"SymText", "Enabled", "True"},
                                         {"PriceText", "Enabled", "True"},
                                         {"SecText", "Enabled", "False"},
                                         {"TraderText", "Enabled", "False"},
                                         {"AskText", "Enabled", "False"},
                                     }));
}

TEST_F(PublishersTest, HeraldcallAssociateNeedsItsOwnApplicationAndEventClass) {
    setUpTopic();
    struct Row {
        const char* name;
        std::string firstApplication;  // added ahead of the topic's ("" none)
        std::string box;
    };
    // The rows share one machine and build on each other: the second adds its application to the
    // catalog the first one used, so a new row sees what the earlier ones left.
    const std::vector<Row> rows = {
        // The set-up's application has another name than the one the program looks for.
        {"only the set-up's application", "",
         "Did not find the specified COM+ Application: \"Quarrendon Chapter 11\""},
        // The first application of that name wins, even without the event class.
        {"an empty application of the name", "Quarrendon Chapter 11",
         "Did not find the C++ event class: \"Quarrendon Chapter 11\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.firstApplication.empty()) addEmptyApplication(row.firstApplication);
        Shown r = run("Heraldcall", "click Associate\nclose\n");
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        EXPECT_EQ(r.boxes(), (std::vector<Box>{{"Heraldcall", row.box}}));
        EXPECT_EQ(r.settings("Caption"), std::vector<Setting>{});
        // Empty rather than "<no event class>": the event class is installed, and the failed
        // search has written no filter to it.
        EXPECT_EQ(filterOfTradeTicker(), "");
    }
}

TEST_F(PublishersTest, HeraldcallAssociateAlternatesByTheWindowsOwnMemory) {
    setUpTopic();
    // Without this the program stops at "Did not find the specified COM+ Application", as the test
    // above shows.
    renameTopicApplication("Quarrendon Chapter 11");

    Shown once = run("Heraldcall", "click Associate\nclose\n");
    ASSERT_EQ(once.result.exitCode, 0) << once.result.err;
    EXPECT_EQ(once.boxes(), (std::vector<Box>{{"Heraldcall", kAssociated}}));
    EXPECT_EQ(once.settings("Caption"), (std::vector<Setting>{{"Associate", "Caption", kRemoveCaption}}));
    EXPECT_EQ(filterOfTradeTicker(), kFilterClsid);

    // A new window starts by writing again, whatever the catalog holds.
    Shown thrice = run("Heraldcall", "click Associate\nclick Associate\nclick Associate\nclose\n");
    ASSERT_EQ(thrice.result.exitCode, 0) << thrice.result.err;
    // The catalog still holds the filter from the run before, yet the first click reports an
    // association and not a removal. Three clicks therefore go on, off, on, and the filter is set
    // at the end.
    EXPECT_EQ(thrice.boxes(), (std::vector<Box>{{"Heraldcall", kAssociated},
                                                {"Heraldcall", kDisassociated},
                                                {"Heraldcall", kAssociated}}));
    EXPECT_EQ(thrice.settings("Caption"), (std::vector<Setting>{{"Associate", "Caption", kRemoveCaption},
                                                                {"Associate", "Caption", kAssociateCaption},
                                                                {"Associate", "Caption", kRemoveCaption}}));
    EXPECT_EQ(filterOfTradeTicker(), kFilterClsid);

    Shown twice = run("Heraldcall", "click Associate\nclick Associate\nclose\n");
    ASSERT_EQ(twice.result.exitCode, 0) << twice.result.err;
    EXPECT_EQ(twice.boxes(), (std::vector<Box>{{"Heraldcall", kAssociated}, {"Heraldcall", kDisassociated}}));
    EXPECT_EQ(filterOfTradeTicker(), "");
}

// Heraldcall catches nothing: the run time's report, and the program ends without running the rest.
TEST_F(PublishersTest, HeraldcallFailuresEndTheProgram) {
    struct Row {
        const char* name;
        bool setUp;
        std::function<void()> change;  // to the catalog before the run
        std::string script;
        std::string box;
    };
    // Order matters, as the catalog is not reset between rows. The row without event classes must
    // come before the first one with setUp. The last row changes the subscriptions and would spoil
    // later ones. Its error number is the signed form of the HRESULT: 0x80040201 is 2147746305,
    // and minus 4294967296 that gives -2147220991.
    const std::vector<Row> rows = {
        {"no event class on the machine", false, [] {}, "click JustRun\n", kCannotCreate},
        {"a price that is no number", true, [] {}, "set PriceText abc\nclick JustRun\n",
         "Run-time error '13':\n\nType mismatch"},
        {"an ask price that is no number", true, [] {}, "click SellerFOUND\nset AskText 4x\nclick JustRun\n",
         "Run-time error '13':\n\nType mismatch"},
        {"every subscriber fails", true,
         [&] {
             // Disabling the working subscriber first leaves the failing subscription added next
             // as the one that is delivered, so no subscriber succeeds and the call itself returns
             // an error.
             enableSubscriptions("Listenvo.CppSubScribe", false);
             addFailingSubscription("Listenby.Listenbyr", kTradeTicker);
         },
         "click JustRun\n", "Run-time error '-2147220991 (80040201)':\n\nAutomation error"},
    };
    bool configured = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.setUp && !configured) {
            setUpTopic();
            configured = true;
        }
        // Runs after the set-up, because the helpers it calls look for the topic's application.
        row.change();
        // The extra JustRun proves that the program has ended: had it survived the first error, a
        // second box would follow. The exit code 1 and the reason "error" confirm the same.
        Shown r = run("Heraldcall", row.script + "click JustRun\nclose\n");
        EXPECT_EQ(r.result.exitCode, 1);
        EXPECT_EQ(r.endReason(), "error");
        EXPECT_EQ(r.boxes(), (std::vector<Box>{{"Heraldcall", row.box}}));
    }
}

TEST_F(PublishersTest, HeraldixcallTellsTheEventSystemsResultsApart) {
    setUpTopic();
    const Box fired{"Listenby", kStockFired};
    struct Row {
        const char* name;
        std::function<void()> change;  // to the catalog before the run
        std::vector<Box> boxes;
    };
    // Each row starts from the catalog the previous one left. Row two adds a failing subscription
    // beside the working one, row three disables the working one so that just the failing one
    // remains, and row four disables that too. Moving a row changes the result of those after it.
    const std::vector<Row> rows = {
        {"every subscriber succeeds", [] {}, {fired}},
        {"one of two fails", [&] { addFailingSubscription("Listenvo.CppSubScribe", kVBHeraldine); },
         {fired, {"Heraldixcall", "Error executing event class. Some of the subscribers failed."}}},
        {"the only one fails", [&] { enableSubscriptions("Listenby.Listenbyr", false); },
         {{"Heraldixcall", "Error executing event class. All of the subscribers failed."}}},
        {"none is enabled", [&] { enableSubscriptions("Listenvo.CppSubScribe", false); },
         {{"Heraldixcall", "Error executing event class.  There are not subscribers."}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.change();
        Shown r = run("Heraldixcall", "click JustRun\nclose\n");
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        EXPECT_EQ(r.boxes(), row.boxes);
    }
}

// Errors inside the handler are shown with their number in hexadecimal and the window stays open:
// 13 appears as D and 429 as 1AD. AssociateIE is clicked while StockPrice still holds "abc", but
// the box reports the failed creation, not a type mismatch. The last click shows that firing works
// again after both errors.
TEST_F(PublishersTest, HeraldixcallFiresItsLoadedInputsAndReportsFailuresInTheWindow) {
    setUpTopic();
    // The option buttons are not read: StockPriceChanged whatever they show.
    Shown r = run("Heraldixcall",
                  "click Option2\nclick JustRun\n"
                  "set StockPrice abc\nclick JustRun\n"
                  "click AssociateIE\n"
                  "set StockPrice 1\nclick JustRun\nclose\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    EXPECT_EQ(r.endReason(), "closed");
    const journal::Record* open = nullptr;
    for (const auto& rec : r.records)
        if (rec.kind() == "window-open") open = &rec;
    ASSERT_TRUE(open);
    EXPECT_EQ(open->get("caption"), "Quarrendon, Chapter 11 -- VB Event Class Client");
    std::vector<Box> expected = {
        {"Listenby", kStockFired},
        {"Heraldixcall", "Error executing event class. D: Type mismatch"},
    };
    // Without the filter's class on the machine, its creation fails inside the handler's reach.
    expected.push_back({"Heraldixcall", "1AD - ActiveX component can't create object"});
    expected.push_back({"Listenby", kStockFired});
    EXPECT_EQ(r.boxes(), expected);
}

// No set-up here, so the event class is missing. Unlike the filter's failed creation in the test
// above, this error is not handled in the window: it ends the program with the run time's report.
TEST_F(PublishersTest, HeraldixcallEndsWhenTheEventClassCannotBeCreated) {
    Shown r = run("Heraldixcall", "click JustRun\nclose\n");
    EXPECT_EQ(r.result.exitCode, 1);
    EXPECT_EQ(r.endReason(), "error");
    EXPECT_EQ(r.boxes(), (std::vector<Box>{{"Heraldixcall", kCannotCreate}}));
}

#ifdef TRELLIS_HAVE_SIEVELET
// With the C++ filter registered: attached at run time by AssociateIE, or named in the catalog by
// Associate and made by the event system at the next call.
TEST_F(PublishersTest, HeraldcallFiresThroughTheCppFilter) {
    setUpTopic();
    ChildResult reg = runChild({trellis::testing::binPath("regsvr"), stagePath("Chapter11/Sievelet/Sievelet.dll")},
                               machine_.dir(), "regsvr");
    ASSERT_EQ(reg.exitCode, 0) << reg.err;
    const std::string title = "Quarrendon, C++ Publisher Filter";
    // The boxes are listed in the order in which one filtered call shows them: construction,
    // initialisation, the list of subscribers, the firing, and last the subscriber's own box.
    const Box constructed{title, "C++ Filter: In Constructor"};
    const Box initialized{title, "C++ IMultiInterfacePublisherFilter: Initialize()!"};
    const Box listed{title,
                     "C++ IMultiInterfacePublisher Filter: Subscribers to this event class are:\r\n\r\n C++ Subscription "
                     "Demo\r\n\r\n"};
    const Box firing{title, "C++ Filter. Firing on Subscription: C++ Subscription Demo"};
    const Box stock{"Listenvo", "C++ Subscription: StockPriceChanged. Symbol: DQE, price: 1"};

    // One filter for the window: its constructor's box at the first click only.
    Shown attached = run("Heraldcall", "click StockPrice\nclick AssociateIE\nclick AssociateIE\nclose\n");
    ASSERT_EQ(attached.result.exitCode, 0) << attached.result.err;
    // Nine boxes for two clicks: one from the constructor, then four for each click.
    EXPECT_EQ(attached.boxes(),
              (std::vector<Box>{constructed, initialized, listed, firing, stock, initialized, listed, firing, stock}));

    // Needed for Associate, which searches by this name; AssociateIE above worked without it.
    renameTopicApplication("Quarrendon Chapter 11");
    Shown named = run("Heraldcall", "click StockPrice\nclick Associate\nclick JustRun\nclose\n");
    ASSERT_EQ(named.result.exitCode, 0) << named.result.err;
    // The constructor's box comes after the association's, so writing the class id to the catalog
    // creates no filter yet; that happens at JustRun.
    EXPECT_EQ(named.boxes(), (std::vector<Box>{{"Heraldcall", kAssociated}, constructed, initialized, listed, firing,
                                               stock}));
}
#endif

#ifdef TRELLIS_HAVE_SIEVARA
// With the automation filter registered: AssociateIE initialises it and the event system hands it the call,
// which it passes on to the subscriber; one filter serves every click.
TEST_F(PublishersTest, HeraldixcallFiresThroughTheAutomationFilter) {
    setUpTopic();
    ChildResult reg = runChild({trellis::testing::binPath("regsvr"), stagePath("Chapter11/Sievara/Sievara.dll")},
                               machine_.dir(), "regsvr");
    ASSERT_EQ(reg.exitCode, 0) << reg.err;
    Shown r = run("Heraldixcall", "click AssociateIE\nclick AssociateIE\nclose\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    const std::vector<Box> boxes = r.boxes();
    // Guards front and back below, and has to be checked apart from the parity, since an empty
    // list has an even size too.
    ASSERT_FALSE(boxes.empty());
    ASSERT_EQ(boxes.size() % 2, 0u);
    // Two equal clicks must give two equal halves: with six boxes, for instance, 0 to 2 are
    // compared with 3 to 5. This checks the repetition without fixing the number of boxes the
    // filter shows.
    const std::vector<Box> first(boxes.begin(), boxes.begin() + boxes.size() / 2);
    const std::vector<Box> second(boxes.begin() + boxes.size() / 2, boxes.end());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.front(), (Box{"Sievara", "VBPublisher Filter: In Initialize()."}));
    EXPECT_EQ(first.back(), (Box{"Listenby", kStockFired}));
    // Heraldixcall shows boxes of its own to report errors, so one under its title would mean a
    // failed call.
    for (const Box& b : first) EXPECT_NE(b.title, "Heraldixcall") << b.text;
}
#endif

}  // namespace
