// Ledgerin, Haltmere, Swapwell and Guisewell as child processes under the headless desktop, each with a
// script, on a fresh machine; what they show is read from the desktop journal and what they write from
// the catalog.
// The platform's headers come before the test helpers: <fcntl.h>, which the helpers include, defines
// names (LOCK_WRITE) that the COM headers declare.
#include "base/text.h"
#include "com/com.h"
#include "common/admin_calls.h"
#include "complus/catalog.h"
#include "forms/journal.h"
#include "security/accounts.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "journal_view.h"
#include "machine_fixture.h"

namespace complus = trellis::complus;
namespace journal = trellis::forms::journal;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;

namespace {

// Also the text that Ledgerin puts in ComponentTxt while loading, which a test compares exactly.
// It keeps its backslashes and is relative to the program's directory.
const std::string kTallyvex = "..\\..\\Chapter1\\Tallyon\\VB\\Tallyvex.dll";
const std::string kTallyon = "..\\..\\Chapter1\\Tallyon\\Cpp\\Tallyon.dll";
// Written as the catalog keys are, with braces and capital letters, because component() compares
// the texts exactly.
const std::string kTallyvexClsid = "{11F36922-9521-4A1F-B1A0-4BEE7F4B1B95}";
const std::string kTallyonClsid = "{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}";

// Ledgerin's question for an application whose name is already in the catalog. It is answered by
// the script's "answer" lines, in the order the boxes appear.
const std::string kReusePrompt =
    "An Application of the same name already exists, add the specified component to the already existing "
    "Application";
// The same text covers a class that is installed already and a file that is no library, so the
// tests tell these apart by what the catalog holds afterwards.
const std::string kInstallFailed =
    "Error Adding component. \r\nThe specified component might already be configured in the COM+ Catalog. \r\n"
    "Or the specified file is not a COM component.";
// Shown when the catalog refuses a combination of settings at the save. A store that cannot be
// written gets a different text, with the error number in it.
const std::string kSaveRefused =
    "There was an error making the changes to the component. \r\nOne of the settings may be incompatible with the "
    "component.\r\nRemember that VB objects (as of this writing) do NOT support object pooling.";
const std::string kChanged = "Changes successfully made to the component.";

// A script line's text with its backslashes kept (the script reads "\\" as one).
std::string esc(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

std::string u8(const std::u16string& s) { return trellis::toUtf8(s); }

// What one run of a program left in the journal; its boxes with all their fields.
struct Shown : trellis::testing::Shown {
    std::vector<journal::Record> boxes() const { return all("box"); }
    std::vector<std::string> texts() const { return boxTexts(); }
};

std::string text(const complus::CatalogEntry& e, const char* property) {
    const complus::Value* v = e.find(property);
    return v ? u8(v->text) : "<none>";
}
int32_t number(const complus::CatalogEntry& e, const char* property) {
    // The fallback is a value that no test expects. A missing property therefore fails a
    // comparison with 0 or -1 instead of passing as false or true.
    const complus::Value* v = e.find(property);
    return v ? v->number : -12345;
}

// A test runs a program through run() and checks two things: the boxes and control records of that
// run, and the catalog read directly in the test process. Programs run one after another on the
// same machine, so what one writes is the starting state of the next.
class CatalogToolsTest : public trellis::testing::MachineTest {
protected:
    // Runs the staged program headless with the script, from the test's own directory (not the program's).
    Shown run(const std::string& program, const std::string& script) {
        // The counter keeps the files of repeated runs apart: the first two runs of Ledgerin in a
        // test are tagged Ledgerin0 and Ledgerin1.
        std::string tag = program + std::to_string(n_++);
        std::string file = machine_.dir() + "/" + tag + ".script";
        // The stream is a temporary, closed at the end of this statement. The script is therefore
        // complete on disk before the child starts to read it.
        std::ofstream(file) << script;
        // The journal grows through the whole test. The number of records before the start is the
        // offset from which this run's own records are read afterwards.
        size_t before = journal::read(journalFile()).size();
        // Both the working directory and the script are the test's own, so a relative path that
        // still works must have been resolved by the program itself.
        ChildResult r = runChild({stagePath("Chapter6/" + program + "/" + program), "--desktop=headless", "--script=" + file},
                                 machine_.dir(), tag);
        return Shown{{r, journal::read(journalFile(), before)}};
    }
    std::string journalFile() const { return machine_.dir() + "/desktop.journal"; }

    // Ledgerin's road: a new application of that name with the library installed.
    void addWithLedgerin(const std::string& application, const std::string& library = kTallyvex) {
        Shown r = run("Ledgerin", "set ApplicationTxt " + application + "\nset ComponentTxt " + esc(library) +
                                    "\nclick CmdAdd\n");
        // An ASSERT in a helper leaves the helper but not the test that called it. A failed set-up
        // is recorded, and the checks that follow may then fail as well.
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        // This is the text for a new application. The name must not be in the catalog yet, or
        // Ledgerin would ask about reusing it and the comparison would fail.
        ASSERT_EQ(r.texts(), std::vector<std::string>{"Component successfully added to \"" + application + "\""});
    }

    // The keys lead from the top of the catalog down to the collection: none for Applications, the
    // application's key for its Components. A read that fails is recorded, and the test goes on
    // with whatever was filled in.
    std::vector<complus::CatalogEntry> collection(const char* name, const std::vector<std::u16string>& keys = {}) {
        std::vector<complus::CatalogEntry> out;
        EXPECT_EQ(complus::readCollection(name, keys, out), S_OK) << name;
        return out;
    }
    std::vector<complus::CatalogEntry> applications() { return collection("Applications"); }
    std::vector<complus::CatalogEntry> components(const complus::CatalogEntry& app) {
        return collection("Components", {app.key});
    }
    // The component of that CLSID, wherever it is installed.
    complus::CatalogEntry component(const std::string& clsid) {
        for (const auto& app : applications())
            for (const auto& c : components(app))
                if (u8(c.key) == clsid) return c;
        ADD_FAILURE() << clsid << " is not installed";
        return {};
    }

    // The catalog store replaced by a database of some other program, which the catalog refuses.
    void foreignStore() {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((machine_.dir() + "/catalog.db").c_str(), &db), SQLITE_OK);
        // SQLite keeps application_id in the file's header, where a program can mark a database as
        // its own. The 7 and the unrelated table make this a valid database that does not belong
        // to the catalog.
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA application_id = 7; CREATE TABLE notes (line TEXT);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Closed before a program starts, so that what the program meets is the foreign content
        // and not a lock held by the test.
        sqlite3_close(db);
    }

    int n_ = 0;
};

// The administration objects in the test's own process, for what no tool of this topic writes.
class Admin {
public:
    // COM must be initialized before the catalog object can be created, which is why catalog_ is
    // set in the body and not in an initializer.
    Admin() {
        CoInitialize(nullptr);
        catalog_ = catalogtools::newCatalog();
    }
    ~Admin() {
        // Released by hand because members are destroyed after the destructor's body, which would
        // be after CoUninitialize.
        catalog_ = nullptr;
        CoUninitialize();
    }
    // A new application without components.
    void addApplication(const std::string& name, int32_t activation) {
        // Changes gather in the collection and reach the catalog with saveChanges. In the tests,
        // activation 1 makes a server application and 0 a library application.
        auto apps = catalogtools::getCollection(catalog_.get(), "Applications");
        catalogtools::populate(apps.get());
        auto app = catalogtools::add(apps.get());
        catalogtools::setValue(app.get(), "Name", trellis::forms::String(name));
        catalogtools::setValue(app.get(), "Activation", activation);
        catalogtools::saveChanges(apps.get());
    }
    // Writes the identity and password to the first application of that name; the error, if any.
    std::optional<trellis::forms::RuntimeError> setIdentity(const std::string& name, const std::string& account,
                                                            const std::string& password) {
        // The catalog calls report failure by throwing a RuntimeError. It is handed back as a
        // value, so that a test can compare it with what Guisewell shows for the same refusal.
        try {
            auto apps = catalogtools::getCollection(catalog_.get(), "Applications");
            catalogtools::populate(apps.get());
            for (auto& app : catalogtools::items(apps.get())) {
                // Names are compared exactly, letter case included. The search stops at the first
                // match, even if other applications share the name.
                if (catalogtools::objectName(app.get()).toString().utf8() != name) continue;
                catalogtools::setValue(app.get(), "Identity", trellis::forms::String(account));
                catalogtools::setValue(app.get(), "Password", trellis::forms::String(password));
                catalogtools::saveChanges(apps.get());
                return std::nullopt;
            }
            // A missing application is a mistake in the test's set-up. It is recorded as a failure
            // here, since the empty result alone would look like an accepted password.
            ADD_FAILURE() << "no application " << name;
        } catch (const trellis::forms::RuntimeError& e) {
            return e;
        }
        return std::nullopt;
    }

private:
    trellis::ComPtr<ICOMAdminCatalog> catalog_;
};

TEST_F(CatalogToolsTest, EachWindowOpensWithItsCaptionAndLoadTexts) {
    // The expected control texts are listed in the order in which the program sets them, and that
    // order is compared as well.
    struct Row {
        const char* program;
        const char* window;
        const char* caption;
        std::vector<std::pair<std::string, std::string>> loaded;  // control, text set while loading
    };
    const std::vector<Row> rows = {
        {"Ledgerin", "AddApplication", "Quarrendon, Add Application/Component",
         {{"ApplicationTxt", "Quarendale Chapter 6"}, {"ComponentTxt", kTallyvex}}},
        {"Haltmere", "ShutDown", "Quarrendon, ShutDown Application", {{"Text1", "Quarendale Chapter6"}}},
        // Swapwell's load also sets the prompt, to the text it already has.
        {"Swapwell", "ChangeFrm", "Quarrendon, Change Component", {{"IDTxt", "Tallyvex.Calc"}}},
        {"Guisewell", "IdentityFrm", "Quarrendon, Application Identity Change",
         {{"ApplicationTxt", "Quarendale Chapter6"}}},
    };
    for (const Row& row : rows) {
        // The script does nothing but close the window, so everything in the journal comes from
        // the program's own start.
        Shown r = run(row.program, "close\n");
        EXPECT_EQ(r.result.exitCode, 0) << row.program << ": " << r.result.err;
        std::string caption;
        std::vector<std::pair<std::string, std::string>> loaded;
        for (const auto& rec : r.records) {
            if (rec.kind() == "window-open") {
                caption = rec.get("caption");
                EXPECT_EQ(rec.get("window"), row.window) << row.program;
            }
            // An empty caption means that the window has not opened yet. Controls set up to then
            // belong to loading, and those set later are left out.
            if (rec.kind() == "control-set" && caption.empty())
                loaded.emplace_back(rec.get("control"), rec.get("value"));
        }
        EXPECT_EQ(caption, row.caption) << row.program;
        EXPECT_EQ(loaded, row.loaded) << row.program;
        // None of the four programs may show a box just for being opened and closed.
        EXPECT_TRUE(r.boxes().empty()) << row.program;
    }
}

TEST_F(CatalogToolsTest, LedgerinCreatesTheApplicationAndInstallsTallyvex) {
    // Started from elsewhere, the default relative path is still taken from the program's directory.
    Shown r = run("Ledgerin", "click CmdAdd\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    ASSERT_EQ(r.boxes().size(), 1u);
    // A copy, because boxes() returns a temporary vector: a reference to its first element would
    // dangle after this line.
    const journal::Record box = r.boxes()[0];
    EXPECT_EQ(box.get("text"), "Component successfully added to \"Quarendale Chapter 6\"");
    EXPECT_EQ(box.get("title"), "Ledgerin");
    EXPECT_EQ(box.get("buttons"), "OK");
    EXPECT_EQ(box.get("icon"), "");

    auto apps = applications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(text(apps[0], "Name"), "Quarendale Chapter 6");
    EXPECT_EQ(number(apps[0], "ShutdownAfter"), 0);
    // The catalog's true is -1, as in VARIANT_BOOL, not 1.
    EXPECT_EQ(number(apps[0], "3GigSupportEnabled"), -1);
    EXPECT_EQ(number(apps[0], "Activation"), 1);
    auto comps = components(apps[0]);
    ASSERT_EQ(comps.size(), 1u);
    EXPECT_EQ(u8(comps[0].key), kTallyvexClsid);
    EXPECT_EQ(text(comps[0], "ProgID"), "Tallyvex.Calc");
    // canonical() resolves links and dots to one absolute path. The match shows that the catalog
    // holds the library's full path and not the relative text that was typed.
    EXPECT_EQ(std::filesystem::path(text(comps[0], "DLL")),
              std::filesystem::canonical(stagePath("Chapter1/Tallyon/VB/Tallyvex.dll")));
}

TEST_F(CatalogToolsTest, LedgerinAsksBeforeReusingEachApplicationOfThatName) {
    // The first application now holds Tallyvex. Every later attempt in this test to install that
    // library must fail, which makes the remaining steps show what Ledgerin does around a failed
    // install.
    addWithLedgerin("Quarendale Chapter 6");
    const std::string prompt = kReusePrompt;

    // Yes: the library goes into the existing application.
    Shown yes = run("Ledgerin", "set ComponentTxt " + esc(kTallyon) + "\nanswer Yes\nclick CmdAdd\n");
    // Tallyon is a different class, so it can join Tallyvex, and the application ends with two
    // components.
    EXPECT_EQ(yes.texts(), (std::vector<std::string>{
                               prompt, "Component successfully added to the existing \"Quarendale Chapter 6\""}));
    ASSERT_EQ(yes.boxes().size(), 2u);
    EXPECT_EQ(yes.boxes()[0].get("buttons"), "YesNo");
    EXPECT_EQ(yes.boxes()[0].get("icon"), "");
    auto apps = applications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(components(apps[0]).size(), 2u);

    // No: a second application of the name; Tallyvex is a component already, so it stays empty.
    Shown no = run("Ledgerin", "answer No\nclick CmdAdd\n");
    // The new application is made before the library is installed, so the failed install leaves it
    // behind without components.
    EXPECT_EQ(no.texts(), (std::vector<std::string>{prompt, kInstallFailed}));
    apps = applications();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(text(apps[1], "Name"), "Quarendale Chapter 6");
    EXPECT_EQ(number(apps[1], "ShutdownAfter"), 0);
    EXPECT_TRUE(components(apps[1]).empty());

    // No to both: asked once per application in catalog order, then a third one.
    Shown noNo = run("Ledgerin", "answer No\nanswer No\nclick CmdAdd\n");
    // Two applications carry the name by now, hence two questions. Refusing both adds a third
    // application, and its install fails like the one before.
    EXPECT_EQ(noNo.texts(), (std::vector<std::string>{prompt, prompt, kInstallFailed}));
    EXPECT_EQ(applications().size(), 3u);

    // No, then Yes: the walk ends at the second application; nothing new is made.
    Shown noYes = run("Ledgerin", "answer No\nanswer Yes\nclick CmdAdd\n");
    EXPECT_EQ(noYes.texts(), (std::vector<std::string>{prompt, prompt, kInstallFailed}));
    apps = applications();
    // Still three, though the install failed again: after a Yes no application is created. The
    // component counts below show that the existing ones are as they were.
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(components(apps[0]).size(), 2u);
    EXPECT_TRUE(components(apps[1]).empty());
    EXPECT_TRUE(components(apps[2]).empty());
}

TEST_F(CatalogToolsTest, LedgerinChecksItsInputBeforeTouchingTheCatalog) {
    const std::string dir = machine_.dir();
    // A file of zero bytes. It exists, yet Ledgerin must treat it as missing, as it must the
    // directory made next.
    std::ofstream(dir + "/Empty.dll").close();
    std::filesystem::create_directory(dir + "/Folder.dll");
    const std::string askForAll = "Please specify an Application name, component location and component ProgID";
    // The message repeats the path as it was typed, without resolving it or changing its
    // separators.
    auto missing = [](const std::string& path) {
        return "The specified component: " + path + " does not exist. Please specify a valid component to add.";
    };
    struct Row {
        const char* name;
        std::string application, component, text;
    };
    // The empty texts are checked before the path, so a row without a name gets the general
    // request even though its library exists.
    const std::vector<Row> rows = {
        {"no application name", "", kTallyvex, askForAll},
        {"no component path", "Quarendale Chapter 6", "", askForAll},
        {"neither", "", "", askForAll},
        {"no such file", "Quarendale Chapter 6", dir + "/Missing.dll", missing(dir + "/Missing.dll")},
        {"no such directory", "Quarendale Chapter 6", "C:\\nowhere\\Tallyvex.dll", missing("C:\\nowhere\\Tallyvex.dll")},
        {"an empty file", "Quarendale Chapter 6", dir + "/Empty.dll", missing(dir + "/Empty.dll")},
        {"a directory", "Quarendale Chapter 6", dir + "/Folder.dll", missing(dir + "/Folder.dll")},
    };
    for (const Row& row : rows) {
        // An empty application or component leaves nothing after the control's name, which clears
        // the text that the program loaded there.
        Shown r = run("Ledgerin", "set ApplicationTxt " + row.application + "\nset ComponentTxt " + esc(row.component) +
                                    "\nclick CmdAdd\n");
        EXPECT_EQ(r.result.exitCode, 0) << row.name << ": " << r.result.err;
        EXPECT_EQ(r.texts(), std::vector<std::string>{row.text}) << row.name;
    }
    // Checked once after all seven rows: a single application created by any of them would show up
    // here.
    EXPECT_TRUE(applications().empty());
    // The check only looks: it makes no file and removes none.
    EXPECT_FALSE(std::filesystem::exists(dir + "/Missing.dll"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/Empty.dll"));
}

TEST_F(CatalogToolsTest, LedgerinKeepsTheNewApplicationWhenTheFileIsNoComponent) {
    const std::string notes = machine_.dir() + "/Notes.dll";
    // The file has content, so it passes the check that turns away an empty file. It is refused
    // later, when the catalog tries to install it.
    std::ofstream(notes) << "not a library\n";
    Shown r = run("Ledgerin", "set ComponentTxt " + esc(notes) + "\nclick CmdAdd\n");
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    EXPECT_EQ(r.texts(), std::vector<std::string>{kInstallFailed});
    auto apps = applications();
    // The application was created before the install was tried and is not taken back when the
    // install fails.
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(text(apps[0], "Name"), "Quarendale Chapter 6");
    EXPECT_TRUE(components(apps[0]).empty());
}

TEST_F(CatalogToolsTest, HaltmereShowsOneMessagePerClick) {
    addWithLedgerin("Quarendale Chapter6");
    // The application's key, which Haltmere accepts in place of the name. at(0) throws if the
    // set-up left no application, where an index would read past the end.
    const std::string id = u8(applications().at(0).key);
    struct Row {
        std::string typed, text;
    };
    // The name has to match exactly: one more space or a small first letter already counts as
    // another application. An empty text gets its own message before any search.
    const std::vector<Row> rows = {
        // Nothing of the application runs yet, or it is asked to end: either way the shut-down is under way.
        {"Quarendale Chapter6", "Application Shutdown initiated."},
        {id, "Application Shutdown initiated."},
        {"Quarendale Chapter 6", "The specified COM+ Application could not be found."},
        {"quarendale chapter6", "The specified COM+ Application could not be found."},
        {"", "You must specify an application to ShutDown."},
    };
    // The rows become one script for a single run. The boxes must then match the expected texts in
    // number and order, which proves one box per click.
    std::string script;
    std::vector<std::string> expected;
    for (const Row& row : rows) {
        script += "set Text1 " + row.typed + "\nclick IFincBtn\n";
        expected.push_back(row.text);
    }
    // The second click comes while the first shut-down may still be under way, and it must give
    // the same answer.
    Shown r = run("Haltmere", script);
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    EXPECT_EQ(r.texts(), expected);
}

TEST_F(CatalogToolsTest, SwapwellWritesTheSettingsThatItsCombosName) {
    addWithLedgerin("Quarendale Chapter 6");
    // The four values are the state of the catalog after the row, whether the click changed it or
    // not.
    struct Row {
        const char* name;
        std::string steps;  // script lines before the click
        std::string text;
        bool jit, pooled;
        int32_t sync, transaction;  // the component's settings afterwards
    };
    // Rows build on the catalog left by the row before, while the combos begin anew with their
    // start texts in each run. After the list picks leave 4 and 2, the two rows of unmatched texts
    // still report success and keep 4 and 2. "Ignored" then writes zeros, and the refused rows
    // must leave those zeros alone.
    const std::vector<Row> rows = {
        {"the start texts", "", kChanged, true, false, 3, 3},
        {"blanks around the texts", "set CmbJIT   Off \nset CmbSync None\nset CmbTrans  None \n", kChanged, false, false,
         1, 1},
        {"picked from the lists", "select CmbJIT 0\nselect CmbSync 4\nselect CmbTrans 2\n", kChanged, true, false, 4, 2},
        {"other letter case changes nothing",
         "set CmbJIT off\nset CmbObject ON\nset CmbSync required\nset CmbTrans requires new\n", kChanged, true, false, 4,
         2},
        {"unknown texts change nothing", "set CmbJIT\nset CmbObject Yes\nset CmbSync 3\nset CmbTrans Required!\n",
         kChanged, true, false, 4, 2},
        {"Ignored", "set CmbJIT Off\nset CmbSync Ignored\nset CmbTrans Ignored \n", kChanged, false, false, 0, 0},
        // Refused at the save: nothing of the click is written.
        {"pooling an apartment class", "set CmbObject On\n", kSaveRefused, false, false, 0, 0},
        {"just in time without synchronization", "set CmbSync None\n", kSaveRefused, false, false, 0, 0},
        {"a transaction without just in time", "set CmbJIT Off\nset CmbSync Required\n", kSaveRefused, false, false, 0,
         0},
    };
    for (const Row& row : rows) {
        Shown r = run("Swapwell", row.steps + "click Command1\n");
        EXPECT_EQ(r.result.exitCode, 0) << row.name << ": " << r.result.err;
        EXPECT_EQ(r.texts(), std::vector<std::string>{row.text}) << row.name;
        // Read from the catalog again after each run, so the check sees what was saved and not
        // what the program displays.
        complus::CatalogEntry c = component(kTallyvexClsid);
        // Compared with zero because true is stored as -1.
        EXPECT_EQ(number(c, "JustInTimeActivation") != 0, row.jit) << row.name;
        EXPECT_EQ(number(c, "ObjectPoolingEnabled") != 0, row.pooled) << row.name;
        EXPECT_EQ(number(c, "Synchronization"), row.sync) << row.name;
        EXPECT_EQ(number(c, "Transaction"), row.transaction) << row.name;
    }
}

TEST_F(CatalogToolsTest, SwapwellSearchesEveryApplicationByProgIdOrClsid) {
    // Two applications with one component each, so a search that stopped at the first application
    // would miss Tallyon.
    addWithLedgerin("Quarendale Chapter 6");
    addWithLedgerin("Second", kTallyon);
    const std::string clsidPrompt =
        "Specify the CLSID of the Component whose settings you wish to modify. (ie: "
        "{11F36922-9521-4A1F-B1A0-4BEE7F4B1B95} )";
    const std::string progIdPrompt =
        "Specify the ProgID of the Component whose settings you wish to modify. (ie: Tallyvex.Calc)";

    // The class of the second application, found by ProgID; a class registered "both" may be pooled.
    Shown byProgId = run("Swapwell", "set IDTxt Tallyon.Calc.1\nset CmbObject On\nclick Command1\n");
    EXPECT_EQ(byProgId.texts(), std::vector<std::string>{kChanged});
    // Pooling is accepted for this class, while the same setting on Tallyvex is refused in the
    // test above.
    EXPECT_EQ(number(component(kTallyonClsid), "ObjectPoolingEnabled"), -1);
    // The start texts turn just-in-time activation on. A 0 here shows that the save touched the
    // component found and not its neighbour.
    EXPECT_EQ(number(component(kTallyvexClsid), "JustInTimeActivation"), 0);

    // Five clicks in one run. The first searches with the loaded text "Tallyvex.Calc" as a CLSID,
    // because choosing the option does not change what is typed, and so finds nothing.
    Shown byClsid = run("Swapwell",
                      "choose CLSIDOption\nclick Command1\n"
                      "set IDTxt " + kTallyvexClsid + "\nclick Command1\n"
                      "set IDTxt {11f36922-9521-4a1f-b1a0-4bee7f4b1b95}\nclick Command1\n"
                      "choose ProgIDOption\nset IDTxt tallyvex.calc\nclick Command1\n"
                      "set IDTxt\nclick Command1\n");
    EXPECT_EQ(byClsid.result.exitCode, 0) << byClsid.result.err;
    // Both kinds of search are exact: the CLSID in small letters and the ProgID in small letters
    // are not found, though the same texts in their own spelling are.
    EXPECT_EQ(byClsid.texts(), (std::vector<std::string>{
                                   "A configured component with CLSID: Tallyvex.Calc was not found.",
                                   kChanged,
                                   "A configured component with CLSID: {11f36922-9521-4a1f-b1a0-4bee7f4b1b95} was "
                                   "not found.",
                                   "A configured component with ProgID: tallyvex.calc was not found.",
                                   "Please specify a ProgID or CLSID",
                               }));
    // Was 0 before this run. The second click, with the exact CLSID, is the one that wrote it.
    EXPECT_EQ(number(component(kTallyvexClsid), "JustInTimeActivation"), -1);
    // The option buttons change the prompt and leave the typed text alone.
    std::vector<std::string> prompts, typed;
    for (const auto& rec : byClsid.records) {
        if (rec.kind() != "control-set") continue;
        if (rec.get("control") == "IDCaption") prompts.push_back(rec.get("value"));
        if (rec.get("control") == "IDTxt") typed.push_back(rec.get("value"));
    }
    // One entry for each choice of an option button. The prompt for ProgIDs that stands there at
    // the start is not among the records, since setting it to its own text leaves none.
    EXPECT_EQ(prompts, (std::vector<std::string>{clsidPrompt, progIdPrompt}));
    // The first entry is the text set while loading, and the others are the script's own lines. An
    // extra entry would mean that an option button had rewritten the typed text.
    EXPECT_EQ(typed, (std::vector<std::string>{"Tallyvex.Calc", kTallyvexClsid, "{11f36922-9521-4a1f-b1a0-4bee7f4b1b95}",
                                               "tallyvex.calc", ""}));
}

TEST_F(CatalogToolsTest, SwapwellReportsAStoreThatCannotBeWritten) {
    addWithLedgerin("Quarendale Chapter 6");
    // Another writer holds the store through the whole run: reading goes on, the save waits and gives up.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((machine_.dir() + "/catalog.db").c_str(), &db), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write. The
    // transaction writes nothing; it just keeps other writers out until the ROLLBACK.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The save waits for the lock before it gives up, so the script is given a longer time limit
    // to let the program reach its message.
    Shown r = run("Swapwell", "timeout 120\nclick Command1\n");
    // Released before the checks, so that the reads of the catalog below do not run against the
    // test's own lock.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    ASSERT_EQ(r.texts().size(), 1u);
    const std::string prefix = "Error making changes to component: 80110474:";
    // The text after the number belongs to the catalog, so the test fixes the beginning and asks
    // just for something to follow.
    EXPECT_EQ(r.texts()[0].substr(0, prefix.size()), prefix);
    EXPECT_GT(r.texts()[0].size(), prefix.size()) << "the description follows";
    // The start texts would have set this to -1, so 0 shows that nothing of the failed save was
    // kept.
    EXPECT_EQ(number(component(kTallyvexClsid), "JustInTimeActivation"), 0);
}

TEST_F(CatalogToolsTest, GuisewellAsksForAllThreeTexts) {
    addWithLedgerin("Quarendale Chapter6");
    struct Row {
        const char* application;
        const char* account;
        const char* password;
    };
    // One row for each text missing alone and one for all three. The account is not created in
    // this test, as the check has to come before any use of it.
    const std::vector<Row> rows = {
        {"", "quarrel", "Wy5-opal-Kettle"},
        {"Quarendale Chapter6", "", "Wy5-opal-Kettle"},
        {"Quarendale Chapter6", "quarrel", ""},
        {"", "", ""},
    };
    for (const Row& row : rows) {
        // The first piece is made a std::string because two character pointers cannot be added.
        Shown r = run("Guisewell", std::string("set ApplicationTxt ") + row.application + "\nset AccountTxt " +
                                     row.account + "\nset PasswordTxt " + row.password + "\nclick Command1\n");
        EXPECT_EQ(r.texts(), std::vector<std::string>{"Please specify a valid COM+ Application, Account and Password"})
            << row.application << "/" << row.account;
    }
    // The identity a new application starts with, still in place after the four refused clicks.
    EXPECT_EQ(text(applications().at(0), "Identity"), "Interactive User");
}

TEST_F(CatalogToolsTest, GuisewellEndsWhenTheApplicationIsMissing) {
    // Differs from the text typed below in its capital letters alone.
    addWithLedgerin("Quarendale Chapter 6");
    // Letter case counts; the program ends at the box, so the second click never comes.
    Shown r = run("Guisewell",
                "set ApplicationTxt quarendale chapter 6\nset AccountTxt quarrel\nset PasswordTxt Wy5-opal-Kettle\n"
                "click Command1\nclick Command1\n");
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    // The search would fail the same way on a second click, so two equal boxes would appear if the
    // program went on after the first.
    EXPECT_EQ(r.texts(), std::vector<std::string>{"The Specified Application could not be Found."});
    // "End" marks that the program stopped itself. A window closed by the script's end is recorded
    // as "closed", as the refused-store test expects.
    EXPECT_EQ(r.endReason(), "End");
    EXPECT_EQ(text(applications().at(0), "Identity"), "Interactive User");
}

TEST_F(CatalogToolsTest, GuisewellSetsTheIdentityAndAsksForTheStart) {
    const std::string password = "Wy5-opal-Kettle";
    // The account has to exist with this very password before the run, since the catalog may check
    // the pair when the identity is saved.
    ASSERT_TRUE(trellis::security::addUser("quarrel", password).ok());
    addWithLedgerin("Quarendale Chapter6");
    // ApplicationTxt is left alone: the text Guisewell loads is already the name of the
    // application installed above.
    Shown r = run("Guisewell", "set AccountTxt quarrel\nset PasswordTxt " + password + "\nclick Command1\n");
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;

    auto apps = applications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(text(apps[0], "Identity"), "quarrel");
    // The catalog keeps the password only in a form it cannot be read back from.
    std::u16string wide = trellis::toUtf16(password);
    // The same password as the bytes of its UTF-16 form, two for each unit: 15 characters give 30
    // bytes. A search for the plain text alone would miss a wide copy.
    std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    for (const auto& f : std::filesystem::directory_iterator(machine_.dir())) {
        // Takes every file whose name begins with catalog.db, so the journal or log files that
        // SQLite keeps beside a database are searched too.
        if (f.path().filename().string().rfind("catalog.db", 0) != 0) continue;
        std::string bytes = trellis::testing::slurp(f.path().string());
        EXPECT_EQ(bytes.find(password), std::string::npos) << f.path();
        EXPECT_EQ(bytes.find(utf16), std::string::npos) << f.path();
    }

    // Whatever the start answered, the box is the one for that answer (retryable failures are never
    // shown as such), and it never names the password.
    ASSERT_EQ(r.texts().size(), 1u);
    const std::string box = r.texts()[0];
    EXPECT_EQ(box.find(password), std::string::npos);
    // A start that succeeds must do so at the first try, so a count other than 1 fails the
    // comparison.
    const std::string started =
        "The \"Quarendale Chapter6\" Application has been configured to run under the new identity. \r\nTried 1 "
        "time(s) to start the Application.";
    const std::string failed = "Could not start application: ";
    if (box.rfind(failed, 0) == 0) {
        // Cuts out what stands between the prefix and the next colon: "Could not start
        // application: 80004001: The application host..." gives "80004001".
        std::string number = box.substr(failed.size(), box.find(':', failed.size()) - failed.size());
        // These two are the RPC results for a call that failed and a server that is unavailable,
        // which Guisewell handles by trying again.
        EXPECT_NE(number, "800706BE");
        EXPECT_NE(number, "800706BA");
        if (number == "80004001") {
            EXPECT_EQ(box, failed + "80004001: The application host is not available");
        }
    } else if (box != "Identity Changed. Could not restart the Application.") {
        EXPECT_EQ(box, started);
    }

    // Ends whatever the start began.
    Shown halt = run("Haltmere", "click IFincBtn\n");
    // Haltmere gives this answer whether or not the application runs, so the check holds for every
    // outcome accepted above.
    EXPECT_EQ(halt.texts(), std::vector<std::string>{"Application Shutdown initiated."});
}

TEST_F(CatalogToolsTest, GuisewellReportsAStartThatIsNotRetried) {
    ASSERT_TRUE(trellis::security::addUser("quarrel", "Wy5-opal-Kettle").ok());
    {
        // The inner block ends the test's use of the administration objects before Guisewell opens
        // the catalog in its own process.
        Admin admin;
        // These two cannot be made with Ledgerin, which installs a component with each application
        // and creates server applications.
        admin.addApplication("Empty Server", 1);
        admin.addApplication("Library", 0);
    }
    struct Row {
        const char* application;
        std::string text;
    };
    // Both starts fail for a reason that another try cannot change, so the box shows the error
    // itself and no count of tries.
    const std::vector<Row> rows = {
        {"Empty Server", "Could not start application: 80110448: An application with no components cannot be started"},
        {"Library", "Could not start application: 8011044B: A library application cannot be started"},
    };
    for (const Row& row : rows) {
        Shown r = run("Guisewell", std::string("set ApplicationTxt ") + row.application +
                                     "\nset AccountTxt quarrel\nset PasswordTxt Wy5-opal-Kettle\nclick Command1\n");
        EXPECT_EQ(r.result.exitCode, 0) << row.application << ": " << r.result.err;
        EXPECT_EQ(r.texts(), std::vector<std::string>{row.text}) << row.application;
    }
    // The identity is saved before the start is tried, and the failed start does not undo it.
    for (const auto& app : applications()) EXPECT_EQ(text(app, "Identity"), "quarrel") << text(app, "Name");
}

TEST_F(CatalogToolsTest, GuisewellReportsARefusedAccount) {
    ASSERT_TRUE(trellis::security::addUser("quarrel", "Wy5-opal-Kettle").ok());
    addWithLedgerin("Quarendale Chapter6");
    std::optional<trellis::forms::RuntimeError> refusal;
    {
        Admin admin;
        // The same change is first made in the test process to learn how this catalog refuses it.
        // Guisewell's box is then checked against that error and not against a fixed text.
        refusal = admin.setIdentity("Quarendale Chapter6", "quarrel", "not-the-password");
    }
    // Without a refusal there is no message to compare, so the test is skipped and not counted as
    // passed.
    if (!refusal) GTEST_SKIP() << "the catalog takes any password for an account";
    Shown r = run("Guisewell", "set AccountTxt quarrel\nset PasswordTxt not-the-password\nclick Command1\n");
    // A wrong account or password has a sentence of its own. Any other refusal is shown as its
    // hexadecimal number, a colon and the catalog's description.
    const std::string expected = refusal->number() == int32_t(COMADMIN_E_USERPASSWDNOTVALID)
                                     ? "The User Account and Password given are invalid."
                                     : trellis::forms::Hex(refusal->number()).utf8() + ": " +
                                           refusal->description().utf8();
    EXPECT_EQ(r.texts(), std::vector<std::string>{expected});
}

TEST_F(CatalogToolsTest, EachProgramMeetsARefusedCatalogStore) {
    // Done before any program runs, so all four meet the same refused store at their first use of
    // the catalog.
    foreignStore();
    struct Row {
        const char* program;
        const char* steps;
        std::string prefix;  // the box's text up to the catalog's description
        int exitCode;
        const char* end;
    };
    // Both numbers are one value: 80110473 read as a signed 32-bit integer is -2146368397.
    const std::string unhandled = "Run-time error '-2146368397 (80110473)':\n\n";
    // The two endings differ in more than the text. An unhandled error gives exit code 1 and the
    // end reason "error", while the programs that show the failure themselves stay open until the
    // script closes them.
    const std::vector<Row> rows = {
        // Ledgerin and Swapwell leave such a failure to the run time, which ends them.
        {"Ledgerin", "click CmdAdd\n", unhandled, 1, "error"},
        {"Swapwell", "click Command1\n", unhandled, 1, "error"},
        {"Haltmere", "click IFincBtn\n", "Error 80110473: ", 0, "closed"},
        {"Guisewell", "set AccountTxt quarrel\nset PasswordTxt Wy5-opal-Kettle\nclick Command1\n", "80110473: ", 0,
         "closed"},
    };
    // Filled from the first program's box and compared with the boxes of the others, so the test
    // does not depend on the catalog's exact wording.
    std::string description;
    for (const Row& row : rows) {
        Shown r = run(row.program, row.steps);
        EXPECT_EQ(r.result.exitCode, row.exitCode) << row.program << ": " << r.result.err;
        EXPECT_EQ(r.endReason(), row.end) << row.program;
        // Must hold before the first box is read below, as an index into an empty list would be
        // undefined.
        ASSERT_EQ(r.boxes().size(), 1u) << row.program;
        EXPECT_EQ(r.boxes()[0].get("title"), row.program);
        const std::string box = r.texts()[0];
        // The prefix has to match before the rest is cut off by its length, or the remainder would
        // not be the description.
        ASSERT_EQ(box.substr(0, row.prefix.size()), row.prefix) << row.program << ": " << box;
        // Every program shows the description that the catalog gave.
        if (description.empty()) description = box.substr(row.prefix.size());
        EXPECT_FALSE(description.empty());
        EXPECT_EQ(box.substr(row.prefix.size()), description) << row.program;
    }
}

}  // namespace
