// The set-up programs as child processes under the headless desktop on a fresh machine: what they log and
// show is read from the desktop journal, what they write from the catalog and the message queues.
// The platform's headers come before the test helpers: <fcntl.h>, which the helpers include, defines
// names (LOCK_WRITE) that the COM headers declare.
#include "Heraldine.h"
#include "base/text.h"
#include "com/com.h"
#include "common/admin_calls.h"
#include "complus/catalog.h"
#include "forms/journal.h"
#include "msmq/queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "journal_view.h"
#include "machine_fixture.h"

namespace complus = trellis::complus;
namespace journal = trellis::forms::journal;
namespace fs = std::filesystem;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;

namespace {

std::string u8(const std::u16string& s) { return trellis::toUtf8(s); }

// The tail of the log line for a component the catalog refuses. It opens with CR LF, so it follows
// the path directly and splits the entry over several lines of the log. The tests expect the same
// text for a component that is installed already and for a file that is no library, so the log
// alone does not tell the two apart.
const std::string kInstalledAlready =
    "\r\nThe specified component might already be configured in the COM+ Catalog. \r\nOr the specified file is not "
    "a COM component.";

// What one run of a program left in the journal.
struct Shown : trellis::testing::Shown {
    std::vector<std::string> boxes() const { return boxTexts(); }
    // The log as it stood at the end of the run, whichever property set it.
    std::string log() const { return lastSet("Text1"); }
    // Each change of CmdAdd's Enabled, in order.
    std::vector<std::string> buttonStates() const { return changes("CmdAdd", "Enabled"); }
};

// The log lines, each with its CR LF.
std::string lines(const std::vector<std::string>& each) {
    // The last line gets its CR LF too, so the result equals a log that was built by appending
    // whole lines. CR LF inside an entry, as in the error texts, is left as it is.
    std::string out;
    for (const auto& l : each) out += l + "\r\n";
    return out;
}

std::string text(const complus::CatalogEntry& e, const char* property) {
    const complus::Value* v = e.find(property);
    return v ? u8(v->text) : "<none>";
}
int32_t number(const complus::CatalogEntry& e, const char* property) {
    // The fallback differs from 0, 1, 4 and -1, the values the tests compare with, so a missing
    // property fails an equality check instead of passing as a zero.
    const complus::Value* v = e.find(property);
    return v ? v->number : -12345;
}

// A component file of the tree: its path relative to the set-up program's directory, and where it comes from.
struct TreeFile {
    std::string relative;
    // An empty source means that no file is copied; the directory that would hold it is still
    // made.
    std::string source;
};

// Each test gets a machine directory that holds its scripts, journal, catalog and trees. Tests
// start a program through run(), which returns only that run's journal records, and then read the
// catalog from the test process through collection() and applications(). State on the machine
// survives from one run to the next within a test, which the second-run tests depend on.
class SetupTest : public trellis::testing::MachineTest {
protected:
    // Runs the program headless with the script, from the test's own directory (not the program's).
    Shown run(const std::string& program, const std::string& script) {
        // The number keeps apart the script files, and the tags handed to runChild, of several
        // runs in one test.
        std::string tag = "run" + std::to_string(n_++);
        std::string file = machine_.dir() + "/" + tag + ".script";
        std::ofstream(file) << script;
        // The journal is shared by all runs of a test and grows. The records already there are
        // counted before the child starts and skipped afterwards, so the second run of a test does
        // not see the boxes of the first.
        size_t before = journal::read(journalFile()).size();
        ChildResult r = runChild({program, "--desktop=headless", "--script=" + file}, machine_.dir(), tag);
        // The inner braces initialise the base class, which holds the result and the records. This
        // is aggregate initialisation, so giving Shown a constructor of its own would break it.
        return Shown{{r, journal::read(journalFile(), before)}};
    }
    std::string journalFile() const { return machine_.dir() + "/desktop.journal"; }

    // A tree of the test's own: the program copied to <chapter>/<name>/<name> and each file copied to its
    // relative path from there. Returns the program's path.
    std::string tree(const std::string& chapter, const std::string& name, const std::vector<TreeFile>& files) {
        // copy_file throws when the target exists, so the same chapter and name can be built only
        // once per test unless the tree directory is removed in between.
        fs::path dir = fs::path(machine_.dir()) / "tree" / chapter / name;
        fs::create_directories(dir);
        fs::copy_file(stagePath(chapter + "/" + name + "/" + name), dir / name);
        for (const TreeFile& f : files) {
            fs::path to = dir / f.relative;
            // The directories are made even for a file that is left out. The relative paths climb
            // out of the program's directory with "..", and with the directories in place the
            // missing file is the only thing that differs from a complete tree.
            fs::create_directories(to.parent_path());
            if (!f.source.empty()) fs::copy_file(f.source, to);
        }
        return (dir / name).string();
    }

    std::vector<complus::CatalogEntry> collection(const char* name, const std::vector<std::u16string>& keys = {}) {
        std::vector<complus::CatalogEntry> out;
        // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void.
        // After a failed read the caller goes on with whatever is in the list, so callers check
        // the size before they index it.
        EXPECT_EQ(complus::readCollection(name, keys, out), S_OK) << name;
        return out;
    }
    std::vector<complus::CatalogEntry> applications() {
        // Without a store file the answer is an empty list and the catalog is not called at all.
        // The tests in which the click stops early rely on this when they check that no
        // application was made.
        if (!fs::exists(machine_.dir() + "/catalog.db")) return {};
        return collection("Applications");
    }

    // The catalog store replaced by a database of some other program, which the catalog refuses.
    void foreignStore() {
        // Call this before the program runs. sqlite3_open creates the file if it is not there, and
        // the catalog then meets a valid database whose application id and table are not its own.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((machine_.dir() + "/catalog.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA application_id = 7; CREATE TABLE notes (line TEXT);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Closed before the child process starts, so the test holds no handle on the store while
        // the program tries to open it.
        sqlite3_close(db);
    }

    // Starts at 0 in each test, since the framework makes a new fixture object for every one.
    int n_ = 0;
};

// The administration objects in the test's own process, for what the set-up programs meet already there.
class Admin {
public:
    Admin() {
        // COM has to be initialised on this thread before the catalog object can be created, and
        // it stays so for the lifetime of the Admin object.
        CoInitialize(nullptr);
        catalog_ = catalogtools::newCatalog();
    }
    ~Admin() {
        // Members are destroyed only after the destructor's body has run, so the pointer is
        // cleared by hand here. Otherwise the catalog object would be released after
        // CoUninitialize.
        catalog_ = nullptr;
        CoUninitialize();
    }
    void addApplication(const std::string& name) {
        auto apps = catalogtools::getCollection(catalog_.get(), "Applications");
        catalogtools::populate(apps.get());
        auto app = catalogtools::add(apps.get());
        catalogtools::setValue(app.get(), "Name", trellis::forms::String(name));
        // The new entry and its name are pending in the collection until this call writes them to
        // the catalog.
        catalogtools::saveChanges(apps.get());
    }
    // Writes the properties to every application.
    void setOnEveryApplication(const std::vector<std::pair<std::string, trellis::forms::Variant>>& values) {
        auto apps = catalogtools::getCollection(catalog_.get(), "Applications");
        // The collection is empty until it is populated; without this the loop would find no
        // applications and change nothing.
        catalogtools::populate(apps.get());
        for (auto& app : catalogtools::items(apps.get()))
            for (const auto& [property, value] : values)
                catalogtools::setValue(app.get(), trellis::forms::String(property), value);
        // One save writes the changes of all applications together. Tests read a value back
        // afterwards to be sure that it arrived.
        catalogtools::saveChanges(apps.get());
    }

private:
    trellis::ComPtr<ICOMAdminCatalog> catalog_;
};

// ---- the events topic -------------------------------------------------------------------------------------

const std::string kEventsApp = "Quarendale Chapter 11 (Events)";
// The paths are written as the program's table has them, with backslashes and relative to the
// program's directory. They appear unchanged in the log and the message boxes, and the tests turn
// the backslashes round only where they touch the file system.
const std::string kHeraldine = "..\\Heraldine\\c++\\Heraldine\\Debug\\Heraldine.dll";
const std::string kListenvo = "..\\Heraldine\\c++\\Subscriber\\Listenvo.dll";
const std::string kHeraldix = "..\\Heraldine\\Visual Basic\\Heraldine\\Heraldix.dll";
const std::string kListenby = "..\\Heraldine\\Visual Basic\\Subscriber\\Listenby.dll";
// The class ids of the two event classes, as the subscriptions' EventCLSID should name them. The
// comparison is textual, so braces and upper case matter.
const std::string kTradeTicker = "{858A98E7-EC63-4761-91DA-B848222B5836}";
const std::string kVBHeraldine = "{59F91EA4-A5E9-4E17-86C8-A5B8C231D0A1}";

// The order is the program's order of work: the application, then each file, with a subscriber's
// subscription straight after its component. Texts are compared character for character, trailing
// blanks included. One test replaces entry 1, the first component, by index, so a line inserted
// before it would shift that test. The strings used here must be defined above, because globals of
// one source file are initialised from top to bottom.
const std::vector<std::string> kEventsFirstRun = {
    "\"" + kEventsApp + "\" added to the Catalog. ",
    "Added component: " + kHeraldine + " To the COM+ Catalog, as an EVENT Class. ",
    "Added component: " + kListenvo + " To the COM+ Catalog. ",
    "Sucessfully created Subscription: \"C++ Subscription Demo\" on component: Listenvo.CppSubScribe",
    "Added component: " + kHeraldix + " To the COM+ Catalog, as an EVENT Class. ",
    "Added component: " + kListenby + " To the COM+ Catalog. ",
    "Sucessfully created Subscription: \"Visual Basic Subscription Demo\" on component: Listenby.Listenbyr",
};
// Five entries against the first run's seven: a component that is refused as installed is followed
// by no subscription line.
const std::vector<std::string> kEventsAgain = {
    "\"" + kEventsApp + "\" already exists in the Catalog. ",
    "Error Adding component: " + kHeraldine + kInstalledAlready,
    "Error Adding component: " + kListenvo + kInstalledAlready,
    "Error Adding component: " + kHeraldix + kInstalledAlready,
    "Error Adding component: " + kListenby + kInstalledAlready,
};

// The tests run either the staged program in place, with the staged components around it, or a
// copy in a tree of their own in which single files are missing or replaced.
// expectTopicConfigured() then checks the catalog the same way after a first and after a repeated
// run.
class EventsSetupTest : public SetupTest {
protected:
    std::string staged() const { return stagePath("Chapter11/Ortavel11/Ortavel11"); }

    // The topic's application, components and subscriptions as the first run leaves them.
    void expectTopicConfigured(const complus::CatalogEntry& app) {
        EXPECT_EQ(text(app, "Name"), kEventsApp);
        EXPECT_EQ(number(app, "ApplicationAccessChecksEnabled"), 0);
        EXPECT_EQ(number(app, "Authentication"), 1);
        // A null subscription marks an event class, which must have no subscriptions; the other
        // rows must have exactly one.
        struct Row {
            const char* progId;
            bool eventClass;
            const char* subscription;
            std::string eventClsid;
        };
        // Compared with the catalog by position, so the rows stand in the order in which the
        // program installs the files.
        const std::vector<Row> rows = {
            {"Heraldine.TradeTicker.1", true, nullptr, ""},
            {"Listenvo.CppSubScribe", false, "C++ Subscription Demo", kTradeTicker},
            {"Heraldix.VBHeraldine", true, nullptr, ""},
            {"Listenby.Listenbyr", false, "Visual Basic Subscription Demo", kVBHeraldine},
        };
        auto comps = collection("Components", {app.key});
        // The loop indexes comps by the rows' count, so a different size must end the helper here.
        // ASSERT leaves only this helper; the calling test goes on with its next statement.
        ASSERT_EQ(comps.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            EXPECT_EQ(text(comps[i], "ProgID"), row.progId) << i;
            // Reduced to yes or no before comparing, since a true value in the catalog reads as -1
            // and not as 1.
            EXPECT_EQ(number(comps[i], "IsEventClass") != 0, row.eventClass) << row.progId;
            EXPECT_EQ(number(comps[i], "ComponentAccessChecksEnabled"), 0) << row.progId;
            auto subs = collection("SubscriptionsForComponent", {app.key, comps[i].key});
            if (!row.subscription) {
                EXPECT_TRUE(subs.empty()) << row.progId;
                continue;
            }
            // Exactly one, so the check also catches a repeated run that adds the same
            // subscription again.
            ASSERT_EQ(subs.size(), 1u) << row.progId;
            EXPECT_EQ(text(subs[0], "Name"), row.subscription);
            EXPECT_EQ(text(subs[0], "EventCLSID"), row.eventClsid);
            EXPECT_EQ(text(subs[0], "MethodName"), "");
            EXPECT_EQ(text(subs[0], "InterfaceID"), "");
            EXPECT_EQ(number(subs[0], "Enabled"), -1);
        }
    }

    // A tree with the topic's four files, but for the ones given.
    std::string treeWithout(const std::map<std::string, std::string>& replaced) {
        std::vector<TreeFile> files;
        // The map is looked up with the path in the table's form, with backslashes; only the copy
        // in relative is converted for the file system.
        for (const std::string& path : {kHeraldine, kListenvo, kHeraldix, kListenby}) {
            std::string relative = path;
            std::replace(relative.begin(), relative.end(), '\\', '/');
            auto it = replaced.find(path);
            std::string source = stagePath("Chapter11/Ortavel11/" + relative);
            // A path that is not in the map comes from the staging tree. One mapped to "" is left
            // out, because tree() copies nothing for an empty source, and one mapped to a file
            // gets that file under the component's name.
            files.push_back({relative, it == replaced.end() ? source : it->second});
        }
        return tree("Chapter11", "Ortavel11", files);
    }
};

TEST_F(EventsSetupTest, OneClickConfiguresTheTopicFromTheStagedFiles) {
    // Started from elsewhere, the relative paths are still taken from the program's directory.
    Shown r = run(staged(), "click CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    const journal::Record* open = r.first("window-open");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->get("window"), "SetupFrm");
    EXPECT_EQ(open->get("caption"), "Quarrendon, Setup for Chapter 11");
    EXPECT_EQ(open->get("width"), "7845");
    EXPECT_EQ(open->get("height"), "5475");
    EXPECT_EQ(r.log(), lines(kEventsFirstRun));
    // The button is disabled when the click starts and enabled again when it ends, so one
    // completed click leaves exactly these two changes.
    EXPECT_EQ(r.buttonStates(), (std::vector<std::string>{"False", "True"}));
    EXPECT_EQ(r.boxes(), std::vector<std::string>{"Setup for Chapter 11 complete."});
    const journal::Record* box = r.first("box");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->get("title"), "Ortavel11");
    EXPECT_EQ(box->get("buttons"), "OK");
    EXPECT_EQ(box->get("icon"), "");

    auto apps = applications();
    ASSERT_EQ(apps.size(), 1u);
    expectTopicConfigured(apps[0]);
}

TEST_F(EventsSetupTest, AfterTheSetUpAnEventReachesItsSubscriber) {
    // run() asks for the headless desktop by an argument to the set-up program. The subscriber's
    // box comes from another process, which does not get that argument, so the machine's own
    // setting has to name the desktop as well.
    std::ofstream(machine_.dir() + "/desktop.conf") << "desktop = headless\n";
    ASSERT_EQ(run(staged(), "click CmdAdd\n").result.exitCode, 0);
    // Counted after the set-up run, so that its completion box is not among the boxes read below.
    const size_t before = journal::read(journalFile()).size();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    {
        // The inner block releases the event object before CoUninitialize at the end of the test.
        trellis::ComPtr<ITradeTicker> ticker;
        ASSERT_EQ(CoCreateInstance(CLSID_TradeTicker, nullptr, CLSCTX_INPROC_SERVER, IID_ITradeTicker,
                                   ticker.putVoid()),
                  S_OK);
        BSTR symbol = SysAllocString(u"DQE");
        // The journal is read right after this call without waiting, so the test also expects the
        // subscriber to have shown its box by the time the call returns.
        EXPECT_EQ(ticker->StockPriceChanged(symbol, 1.0), S_OK);
        SysFreeString(symbol);
    }
    std::vector<std::string> boxes;
    for (const auto& b : trellis::testing::boxesOf(journal::read(journalFile(), before)))
        boxes.push_back(b.title + ": " + b.text);
    // One box only: the event is fired on the C++ event class, and the Visual Basic subscription
    // belongs to the other one. The price 1.0 is shown as "1".
    EXPECT_EQ(boxes, std::vector<std::string>{"Listenvo: C++ Subscription: StockPriceChanged. Symbol: DQE, price: 1"});
    // The subscriber ran in the application's host, which goes with the test.
    {
        auto catalog = catalogtools::newCatalog();
        BSTR key = SysAllocString(applications().at(0).key.c_str());
        EXPECT_EQ(catalog->ShutdownApplication(key), S_OK);
        SysFreeString(key);
    }
    CoUninitialize();
}

TEST_F(EventsSetupTest, LaterClicksAndRunsFindTheApplicationAndAddNoSubscription) {
    // Both clicks happen in one process, so the first has completed and enabled the button again
    // before the second is played.
    Shown first = run(staged(), "click CmdAdd\nclick CmdAdd\n");
    ASSERT_EQ(first.result.exitCode, 0) << first.result.err;
    // The log is never cleared: the second click's lines follow the first's.
    std::vector<std::string> both = kEventsFirstRun;
    both.insert(both.end(), kEventsAgain.begin(), kEventsAgain.end());
    EXPECT_EQ(first.log(), lines(both));
    EXPECT_EQ(first.boxes(), (std::vector<std::string>{"Setup for Chapter 11 complete.", "Setup for Chapter 11 complete."}));

    // Another run rewrites the application's properties, whatever they became meanwhile.
    {
        // The Admin object lives in its own block, so its catalog object is released before the
        // next child process starts.
        Admin admin;
        admin.setOnEveryApplication({{"ApplicationAccessChecksEnabled", trellis::forms::Variant(true)},
                                     {"Authentication", trellis::forms::Variant(int32_t(4))}});
    }
    // Proves that the change reached the catalog. Without it the final check for 1 could pass
    // although nothing had ever been altered.
    ASSERT_EQ(number(applications().at(0), "Authentication"), 4);
    Shown second = run(staged(), "click CmdAdd\n");
    ASSERT_EQ(second.result.exitCode, 0) << second.result.err;
    // The log belongs to the process: a new run starts with an empty one and shows only its own
    // five entries.
    EXPECT_EQ(second.log(), lines(kEventsAgain));
    auto apps = applications();
    ASSERT_EQ(apps.size(), 1u);
    expectTopicConfigured(apps[0]);
}

TEST_F(EventsSetupTest, AnApplicationNamedInOtherLettersIsNotTheTopics) {
    {
        Admin admin;
        // Differs from the topic's name in letter case only. The program must compare names
        // exactly, so it makes a second application instead of using this one.
        admin.addApplication("quarendale chapter 11 (events)");
    }
    Shown r = run(staged(), "click CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    EXPECT_EQ(r.log(), lines(kEventsFirstRun));
    auto apps = applications();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(text(apps[0], "Name"), "quarendale chapter 11 (events)");
    // The application that was there first stays without components; everything went into the new
    // one at index 1.
    EXPECT_TRUE(collection("Components", {apps[0].key}).empty());
    expectTopicConfigured(apps[1]);
}

TEST_F(EventsSetupTest, AMissingOrEmptyFileStopsTheClickBeforeTheCatalog) {
    const std::string empty = machine_.dir() + "/empty.dll";
    // Creates a file of zero bytes. It exists, yet the program is expected to report it with the
    // same text as a missing one.
    std::ofstream(empty).close();
    struct Row {
        const char* name;
        std::map<std::string, std::string> replaced;  // table path -> file put there ("" for none)
        std::string reported;
    };
    // In the second row both the first and the last file are missing and only the first is
    // reported: the check follows the table's order and stops at the first failure.
    const std::vector<Row> rows = {
        {"the last file missing", {{kListenby, ""}}, kListenby},
        {"the first file missing", {{kHeraldine, ""}, {kListenby, ""}}, kHeraldine},
        {"an empty file", {{kListenvo, empty}}, kListenvo},
    };
    for (const Row& row : rows) {
        // The trees of all rows have the same path, and copying onto an existing file throws, so
        // the previous row's tree goes first.
        fs::remove_all(machine_.dir() + "/tree");
        std::string program = treeWithout(row.replaced);
        // The button stays disabled: the second click is ignored.
        Shown r = run(program, "click CmdAdd\nclick CmdAdd\n");
        EXPECT_EQ(r.result.exitCode, 0) << row.name << ": " << r.result.err;
        EXPECT_EQ(r.boxes(),
                  std::vector<std::string>{row.reported + " does not exist. \r\nPlease specify a valid path name"})
            << row.name;
        // A single "False" with no "True" after it: the click ended early without enabling the
        // button. A second click that got through would have added another change and another box.
        EXPECT_EQ(r.buttonStates(), std::vector<std::string>{"False"}) << row.name;
        EXPECT_EQ(r.log(), "") << row.name;
        EXPECT_TRUE(applications().empty()) << row.name;
        std::string relative = row.reported;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // The place where the program looked, with ".." still in the path. The reported path is a
        // key of the row's map in every row, so the at() below finds it.
        fs::path checked = fs::path(program).parent_path() / relative;
        // The check leaves the file system as it found it.
        if (row.replaced.at(row.reported).empty())
            EXPECT_FALSE(fs::exists(checked)) << row.name;
        else
            EXPECT_TRUE(fs::is_regular_file(checked)) << row.name;
    }
}

TEST_F(EventsSetupTest, AFileThatIsNoComponentDoesNotStopTheOthers) {
    const std::string notes = machine_.dir() + "/notes.dll";
    // The file has content, so it passes the check at the start of the click and fails only when
    // the catalog tries to install it.
    std::ofstream(notes) << "not a library\n";
    // The first event class cannot be installed; its subscriber is installed and subscribes to it all the same.
    Shown r = run(treeWithout({{kHeraldine, notes}}), "click CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    std::vector<std::string> expected = kEventsFirstRun;
    // Entry 1 is the first component's line. The other six stay as they are, the subscription to
    // the class that was not installed among them.
    expected[1] = "Error Adding component: " + kHeraldine + kInstalledAlready;
    EXPECT_EQ(r.log(), lines(expected));
    auto apps = applications();
    ASSERT_EQ(apps.size(), 1u);
    auto comps = collection("Components", {apps[0].key});
    // Three of the four: with the first event class absent, its subscriber moves up to index 0.
    ASSERT_EQ(comps.size(), 3u);
    EXPECT_EQ(text(comps[0], "ProgID"), "Listenvo.CppSubScribe");
    auto subs = collection("SubscriptionsForComponent", {apps[0].key, comps[0].key});
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(text(subs[0], "EventCLSID"), kTradeTicker);
}

TEST_F(EventsSetupTest, ARefusedCatalogFailsTheApplicationStepAndTheClickStillEnds) {
    // Has to come before the run, so that the program's first contact with the catalog is already
    // refused.
    foreignStore();
    Shown r = run(staged(), "click CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    auto boxes = r.boxes();
    ASSERT_EQ(boxes.size(), 2u);
    const std::string prefix = "80110473: ";
    ASSERT_EQ(boxes[0].substr(0, prefix.size()), prefix);
    // The wording after the code is not fixed by the test. It is taken from the box, must not be
    // empty, and must come back identically in the log, where "- " follows the code instead of ":
    // ".
    const std::string description = boxes[0].substr(prefix.size());
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(boxes[1], "Setup for Chapter 11 complete.");
    // The whole log is this one entry: with no application to put them in, the components are not
    // tried and leave no lines.
    EXPECT_EQ(r.log(), lines({"\"" + kEventsApp + "\" could NOT be added to the Catalog, \r\nError: 80110473- " +
                              description}));
    // The button is enabled again, unlike after a missing file, where it stays disabled.
    EXPECT_EQ(r.buttonStates(), (std::vector<std::string>{"False", "True"}));
}

// ---- the queued topics ------------------------------------------------------------------------------------

const std::string kPostwell = "..\\Postwell\\PostwellComponent\\Postwell.dll";
const std::string kTarryhold = "..\\Persistence\\Tarryholde\\Tarryhold.dll";
const std::string kServer = "..\\Callbacks\\Server\\server.dll";
const std::string kCallback = "..\\Callbacks\\Callback\\callback.dll";
// The two path names of the same queue: ".\" means the local computer, and "private$" marks a
// private queue. Which one the program creates depends on the machine's mode.
const std::string kPublicQueue = ".\\PostmereApp (Quarren Dale Ch 10)";
const std::string kPrivateQueue = ".\\private$\\PostmereApp (Quarren Dale Ch 10)";
// Follows the application's text on the same log line, so the tail passed to
// queuedApplicationsRun() has to end in a blank.
const std::string kQueueEnabled = "Application has been made Queue Enabled.";

// Builds the application part of the log; the queue's lines come before it and are added by the
// tests. With installed true each of the four components gives two lines, which with the four
// application lines makes 12. With installed false each gives one refusal, which makes 8. The last
// application has no component.
std::vector<std::string> queuedApplicationsRun(const std::string& appTail, bool installed) {
    auto app = [&](const std::string& name) { return "\"" + name + "\"" + appTail + kQueueEnabled; };
    auto component = [&](const std::string& path, const std::string& itf, const std::string& progId) {
        if (!installed) return std::vector<std::string>{"Error Adding component: " + path + kInstalledAlready};
        return std::vector<std::string>{"Added component: " + path + " To the COM+ Catalog. ",
                                        "Interface: " + itf + " on component: " + progId + " marked Queueable."};
    };
    std::vector<std::string> out;
    auto append = [&](const std::vector<std::string>& more) { out.insert(out.end(), more.begin(), more.end()); };
    out.push_back(app("Postwellform (Quarren Dale Ch 10)"));
    append(component(kPostwell, "_FirstQueue", "Postwell.FirstQueue"));
    append(component(kTarryhold, "_Tarryholde", "Tarryhal.Tarryholde"));
    out.push_back(app("ServerApp (Quarren Dale Ch 10)"));
    append(component(kServer, "_ServerCallback", "Server.ServerCallback"));
    out.push_back(app("Echoform(QuarrendaleCh10)"));
    append(component(kCallback, "_CallBackObj", "CallBack.CallBackObj"));
    out.push_back(app("PostmereApp (Quarren Dale Ch 10)"));
    return out;
}

// The tests copy the program into a tree of their own, choose the machine's mode before the run,
// and check three things afterwards: the log, the applications with their queued interfaces, and
// the queues. Workgroup mode applies unless domainMode() was called.
class QueuedSetupTest : public SetupTest {
protected:
    // The topic's tree: Tarryhold from where the staging tree puts it for the set-up, the other three
    // from their builds (or stand-ins); a path mapped to "" is left out.
    std::string queuedTree(const std::map<std::string, std::string>& replaced = {}) {
        const std::vector<std::pair<std::string, std::string>> table = {
            {kPostwell, built("Postwell")},
            {kTarryhold, stagePath("Chapter10/Ortavel10/../Persistence/Tarryholde/Tarryhold.dll")},
            {kServer, built("Server")},
            {kCallback, built("CallBack")},
        };
        std::vector<TreeFile> files;
        for (const auto& [path, source] : table) {
            std::string relative = path;
            std::replace(relative.begin(), relative.end(), '\\', '/');
            auto it = replaced.find(path);
            files.push_back({relative, it == replaced.end() ? source : it->second});
        }
        return tree("Chapter10", "Ortavel10", files);
    }
    // A component library of the build by its name in the test's list (the real one or a stand-in).
    static std::string built(const std::string& name) {
        // The build passes the list as name=path entries separated by commas.
        const std::string list = SETUP_QUEUED_COMPONENTS;
        for (size_t at = 0; at < list.size();) {
            // The last entry has no comma after it, so find gives npos and the minimum becomes the
            // list's length. For "A=/x,B=/y" the first round ends at 4 and yields "A=/x"; the
            // second starts at 5, ends at 9 and yields "B=/y"; then at is 10 and the loop stops.
            size_t end = std::min(list.find(',', at), list.size());
            std::string entry = list.substr(at, end - at);
            // The whole name before the first "=" must match, so a name that merely begins like
            // another is not taken for it.
            if (entry.substr(0, entry.find('=')) == name) return entry.substr(entry.find('=') + 1);
            at = end + 1;
        }
        // Marks the test as failed but does not stop it. The empty path returned here makes tree()
        // leave the file out.
        ADD_FAILURE() << "no library " << name;
        return {};
    }

    void domainMode() {
        // Must be called before the program runs, since the mode is read from this file in the
        // machine's settings.
        fs::create_directories(machine_.dir() + "/settings");
        std::ofstream(machine_.dir() + "/settings/msmq") << "mode=domain\n";
    }

    void expectTopicConfigured() {
        auto apps = applications();
        struct Row {
            const char* name;
            std::vector<std::pair<const char*, const char*>> components;  // ProgID, queued interface
        };
        // In the order in which the program makes the applications; they and their components are
        // matched by position.
        const std::vector<Row> rows = {
            {"Postwellform (Quarren Dale Ch 10)",
             {{"Postwell.FirstQueue", "_FirstQueue"}, {"Tarryhal.Tarryholde", "_Tarryholde"}}},
            {"ServerApp (Quarren Dale Ch 10)", {{"Server.ServerCallback", "_ServerCallback"}}},
            {"Echoform(QuarrendaleCh10)", {{"CallBack.CallBackObj", "_CallBackObj"}}},
            {"PostmereApp (Quarren Dale Ch 10)", {}},
        };
        ASSERT_EQ(apps.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            EXPECT_EQ(text(apps[i], "Name"), row.name);
            EXPECT_EQ(number(apps[i], "ApplicationAccessChecksEnabled"), 0) << row.name;
            EXPECT_EQ(number(apps[i], "Authentication"), 1) << row.name;
            // True in the catalog is -1, so these checks ask for the exact stored value.
            EXPECT_EQ(number(apps[i], "QueuingEnabled"), -1) << row.name;
            EXPECT_EQ(number(apps[i], "QueueListenerEnabled"), -1) << row.name;
            auto comps = collection("Components", {apps[i].key});
            ASSERT_EQ(comps.size(), row.components.size()) << row.name;
            for (size_t j = 0; j < comps.size(); ++j) {
                const auto& [progId, queued] = row.components[j];
                EXPECT_EQ(text(comps[j], "ProgID"), progId);
                // Checks every interface of the component: the named one must be queued and any
                // other must not be.
                for (const auto& itf : collection("InterfacesForComponent", {apps[i].key, comps[j].key}))
                    EXPECT_EQ(number(itf, "QueuingEnabled") != 0, text(itf, "Name") == queued)
                        << progId << " " << text(itf, "Name");
            }
        }
    }

    void expectSecondRun(const std::vector<std::string>& queueLines);

    void expectQueue(const std::string& path, bool there) {
        // Looked up from the test process, which sees the queues that the child left on the
        // machine. If the queue should be absent, the failed lookup is the whole check.
        auto q = trellis::msmq::findQueue(trellis::toUtf16(path));
        EXPECT_EQ(q.ok(), there) << path;
        if (q.ok()) {
            EXPECT_FALSE(q.value().transactional) << path;
            EXPECT_FALSE(q.value().worldReadable) << path;
        }
    }
};

TEST_F(QueuedSetupTest, OneClickInWorkgroupModeMakesThePrivateQueueAndTheApplications) {
    Shown r = run(queuedTree(), "click CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    const journal::Record* open = r.first("window-open");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->get("caption"), "Quarrendon, Setup for Chapter 10");
    std::vector<std::string> expected = {"Computer is in Workgroup mode.  Trying to create private queue.",
                                         "Sucessfully created the non-transactional queue: " + kPrivateQueue};
    // The queue comes first in the log because the program creates it before it turns to the
    // catalog.
    auto apps = queuedApplicationsRun(" added to the Catalog. ", true);
    expected.insert(expected.end(), apps.begin(), apps.end());
    EXPECT_EQ(r.log(), lines(expected));
    EXPECT_EQ(r.boxes(), std::vector<std::string>{"Setup for Chapter 10 complete."});
    EXPECT_EQ(r.first("box")->get("title"), "Ortavel10");
    EXPECT_EQ(r.buttonStates(), (std::vector<std::string>{"False", "True"}));
    expectTopicConfigured();
    expectQueue(kPrivateQueue, true);
}

#ifdef SETUP_QUEUED_STAGED
// The staging tree itself: every component path of the table leads from the staged program to a staged
// component, so the click runs to its end.
TEST_F(QueuedSetupTest, OneClickConfiguresTheTopicFromTheStagedFiles) {
    Shown r = run(stagePath("Chapter10/Ortavel10/Ortavel10"), "click CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    std::vector<std::string> expected = {"Computer is in Workgroup mode.  Trying to create private queue.",
                                         "Sucessfully created the non-transactional queue: " + kPrivateQueue};
    auto apps = queuedApplicationsRun(" added to the Catalog. ", true);
    expected.insert(expected.end(), apps.begin(), apps.end());
    EXPECT_EQ(r.log(), lines(expected));
    EXPECT_EQ(r.boxes(), std::vector<std::string>{"Setup for Chapter 10 complete."});
    EXPECT_EQ(r.buttonStates(), (std::vector<std::string>{"False", "True"}));
    expectTopicConfigured();
    expectQueue(kPrivateQueue, true);
}
#endif

TEST_F(QueuedSetupTest, InDomainModeThePublicQueueIsMade) {
    domainMode();
    Shown r = run(queuedTree(), "click CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    // The line about workgroup mode is missing here, and the private queue must not have been made
    // as well.
    std::vector<std::string> expected = {"Sucessfully created the non-transactional queue: " + kPublicQueue};
    auto apps = queuedApplicationsRun(" added to the Catalog. ", true);
    expected.insert(expected.end(), apps.begin(), apps.end());
    EXPECT_EQ(r.log(), lines(expected));
    expectQueue(kPublicQueue, true);
    expectQueue(kPrivateQueue, false);
}

// A second run: the queue's line, then the applications found and every component refused as installed;
// the properties changed meanwhile are written again.
void QueuedSetupTest::expectSecondRun(const std::vector<std::string>& queueLines) {
    std::string program = queuedTree();
    // The first run makes the queue and the applications that the second one is to find. Its log
    // is not checked here, as other tests cover it.
    ASSERT_EQ(run(program, "click CmdAdd\n").result.exitCode, 0);
    {
        Admin admin;
        admin.setOnEveryApplication({{"QueuingEnabled", trellis::forms::Variant(false)},
                                     {"Authentication", trellis::forms::Variant(int32_t(4))}});
    }
    // Shows that the changed values are in the catalog, so that expectTopicConfigured() at the end
    // can pass only if the second run wrote them again.
    ASSERT_EQ(number(applications().at(0), "QueuingEnabled"), 0);
    Shown again = run(program, "click CmdAdd\n");
    EXPECT_EQ(again.result.exitCode, 0) << again.result.err;
    std::vector<std::string> expected = queueLines;
    // The existing queue does not stop the click: its failure is one log line, and the
    // applications are still gone through.
    auto apps = queuedApplicationsRun(" already exists in the Catalog. ", false);
    expected.insert(expected.end(), apps.begin(), apps.end());
    EXPECT_EQ(again.log(), lines(expected));
    EXPECT_EQ(again.boxes(), std::vector<std::string>{"Setup for Chapter 10 complete."});
    expectTopicConfigured();
}

TEST_F(QueuedSetupTest, ASecondRunInWorkgroupModeReportsTheExistingPrivateQueue) {
    expectSecondRun({"Computer is in Workgroup mode.  Trying to create private queue.",
                     "Could not create " + kPrivateQueue +
                         " queue: C00E0005: A queue with the same path name already exists."});
}

TEST_F(QueuedSetupTest, ASecondRunInDomainModeReportsTheExistingPublicQueue) {
    domainMode();
    expectSecondRun(
        {"Could not create " + kPublicQueue + " queue: C00E0005: A queue with the same path name already exists."});
}

TEST_F(QueuedSetupTest, AMissingFileStopsTheClickBeforeTheQueueAndTheCatalog) {
    // The file left out is the last in the table, so all four are checked before the first change
    // is made. The second click shows that the button stays disabled.
    Shown r = run(queuedTree({{kCallback, ""}}), "click CmdAdd\nclick CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    EXPECT_EQ(r.boxes(), std::vector<std::string>{kCallback + " does not exist. \r\nPlease specify a valid path name"});
    EXPECT_EQ(r.buttonStates(), std::vector<std::string>{"False"});
    EXPECT_EQ(r.log(), "");
    EXPECT_TRUE(applications().empty());
    // Together with the empty application list this fixes the order: files are checked first, then
    // the queue is made, then the catalog is changed.
    expectQueue(kPrivateQueue, false);
}

TEST_F(QueuedSetupTest, AComponentThatFailsToInstallGetsNoInterfaceLine) {
    const std::string notes = machine_.dir() + "/notes.dll";
    std::ofstream(notes) << "not a library\n";
    Shown r = run(queuedTree({{kServer, notes}}), "click CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    std::vector<std::string> expected = {"Computer is in Workgroup mode.  Trying to create private queue.",
                                         "Sucessfully created the non-transactional queue: " + kPrivateQueue};
    auto apps = queuedApplicationsRun(" added to the Catalog. ", true);
    // Row 2's component: the failure text in place of its two lines.
    auto at = std::find(apps.begin(), apps.end(), "Added component: " + kServer + " To the COM+ Catalog. ");
    ASSERT_NE(at, apps.end());
    // erase returns the position after the two removed lines, and the refusal is inserted there,
    // so it takes their place in the sequence.
    at = apps.erase(at, at + 2);
    apps.insert(at, "Error Adding component: " + kServer + kInstalledAlready);
    expected.insert(expected.end(), apps.begin(), apps.end());
    EXPECT_EQ(r.log(), lines(expected));
    auto all = applications();
    ASSERT_EQ(all.size(), 4u);
    // Index 1 is ServerApp. It is still made and queue enabled although its only component was
    // refused.
    EXPECT_TRUE(collection("Components", {all[1].key}).empty());
}

TEST_F(QueuedSetupTest, InstalledComponentsThatCannotBeMarkedQueuedSayWhy) {
    // Three libraries that do install, each put under the name of a component it does not fully
    // match. They lead to three different outcomes: no component with the expected ProgID, an
    // interface that cannot be queued, and a component without the expected interface.
    Shown r = run(queuedTree({{kPostwell, built("SetupOddProgId")},
                              {kServer, built("SetupTwoWay")},
                              {kCallback, built("SetupOtherInterface")}}),
                  "click CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    auto expected = queuedApplicationsRun(" added to the Catalog. ", true);
    auto replace = [&](const std::string& was, const std::string& now) {
        // Looks for the complete line. A failed ASSERT inside a lambda leaves only the lambda, so
        // the test goes on and the log comparison below fails as well.
        auto at = std::find(expected.begin(), expected.end(), was);
        ASSERT_NE(at, expected.end()) << was;
        *at = now;
    };
    replace("Interface: _FirstQueue on component: Postwell.FirstQueue marked Queueable.",
            "Did not find a component with ProgID: Postwell.FirstQueue");
    replace("Interface: _ServerCallback on component: Server.ServerCallback marked Queueable.",
            "Interface: _ServerCallback on component: Server.ServerCallback is not Queueable.");
    replace("Interface: _CallBackObj on component: CallBack.CallBackObj marked Queueable.",
            "Did not find the _CallBackObj interface in the Component with ProgId CallBack.CallBackObj");
    // Added last, in front of everything; the replacements above search by text and so do not
    // depend on positions.
    expected.insert(expected.begin(), {"Computer is in Workgroup mode.  Trying to create private queue.",
                                       "Sucessfully created the non-transactional queue: " + kPrivateQueue});
    EXPECT_EQ(r.log(), lines(expected));
    // Only Tarryhold's interface is queued.
    auto apps = applications();
    ASSERT_EQ(apps.size(), 4u);
    for (const auto& app : apps) {
        for (const auto& comp : collection("Components", {app.key})) {
            for (const auto& itf : collection("InterfacesForComponent", {app.key, comp.key}))
                EXPECT_EQ(number(itf, "QueuingEnabled") != 0, text(itf, "Name") == "_Tarryholde") << text(itf, "Name");
        }
    }
}

TEST_F(QueuedSetupTest, ARefusedCatalogFailsEveryApplicationStep) {
    foreignStore();
    Shown r = run(queuedTree(), "click CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    auto boxes = r.boxes();
    // One error box for each of the four applications, then the completion box: a failed
    // application does not keep the next from being tried.
    ASSERT_EQ(boxes.size(), 5u);
    const std::string prefix = "80110473: ";
    ASSERT_EQ(boxes[0].substr(0, prefix.size()), prefix);
    const std::string description = boxes[0].substr(prefix.size());
    // The queue is made all the same, since it does not depend on the catalog.
    std::vector<std::string> expected = {"Computer is in Workgroup mode.  Trying to create private queue.",
                                         "Sucessfully created the non-transactional queue: " + kPrivateQueue};
    for (const char* name : {"Postwellform (Quarren Dale Ch 10)", "ServerApp (Quarren Dale Ch 10)",
                             "Echoform(QuarrendaleCh10)", "PostmereApp (Quarren Dale Ch 10)"}) {
        // The same code and description appear in each application's entry. No component lines
        // follow, because there is no application to install into.
        expected.push_back("\"" + std::string(name) +
                           "\" could NOT be added to the Catalog, \r\nor could NOT be made Queue Enabled: Error: "
                           "80110473- " + description);
    }
    EXPECT_EQ(r.log(), lines(expected));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(boxes[i], boxes[0]) << i;
    EXPECT_EQ(boxes[4], "Setup for Chapter 10 complete.");
}

}  // namespace
