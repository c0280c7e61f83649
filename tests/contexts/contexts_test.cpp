// The object-context topic on a fresh machine: Ortavel7 writes the catalog, then the three dialogs run
// headless with scripts and what they and the components show (in the dialog's process or in the
// application's host) is read from the desktop journal. The configurations that the reports depend on are
// written to the catalog by the tests themselves.
// The platform's headers come before the test helpers: <fcntl.h>, which the helpers include, defines
// names (LOCK_WRITE) that the COM headers declare.
#include "Ambiscope.h"
#include "Birchon.h"
#include "Wardlet.h"
#include "base/guid.h"
#include "base/text.h"
#include "com/com.h"
#include "common/admin_calls.h"
#include "complus/application_host.h"
#include "complus/catalog.h"
#include "forms/journal.h"
#include "registry/registry.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "journal_view.h"
#include "machine_fixture.h"

namespace complus = trellis::complus;
namespace journal = trellis::forms::journal;
namespace fs = std::filesystem;
using trellis::testing::binPath;
using trellis::testing::Box;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;
using namespace catalogtools;

namespace {

const std::string kApplication = "Quarendale Chapter 7";
// These paths are relative to the directory of Ortavel7 and appear in its messages with
// backslashes, so patterns must pass them through lit(), and tree() turns the backslashes into
// slashes before it makes files.
const std::string kAmbiscope = "..\\Ambiscope\\Debug\\Ambiscope.dll";
const std::string kWardlet = "..\\Wardlet\\WardletComp\\Wardlet.dll";
const std::string kAlderon = "..\\VBGuid\\Alderon\\Alderon.dll";
// A pattern for lower-case digits without braces. It holds no capture group, so a test that wants
// the identifier puts its own parentheses around it and can count its groups from 1.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
// Plain text, not a pattern: its full stops would match other characters unless it goes through
// lit().
const std::string kNotConfigured =
    "The Ambiscope component has not been configured. \r\nRun the Ortavel7 sample program to configure it, or "
    "configure it manually.";
const std::string kInstalledAlready =
    "\r\nThe specified component might already be configured in the COM+ Catalog. \r\nOr the specified file is not "
    "a COM component.";

std::string u8(const std::u16string& s) { return trellis::toUtf8(s); }

// A text matched as it is written.
std::string lit(const std::string& text) {
    // Puts a backslash before each character that has a meaning in a pattern; in the replacement,
    // $& stands for the character found. "Alderon.dll" becomes "Alderon\.dll", and "(See" becomes
    // "\(See". The expression is static, so it is compiled once.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// A box as expected: its title, and a pattern for its whole text.
struct Expected {
    // The pattern is used as a regular expression as it stands. Text with brackets, full stops or
    // backslashes needs lit() first; text without special characters can be written directly.
    std::string title, pattern;
};

// Each box against its expectation, in order; a failure names the box.
void expectBoxes(const std::vector<Box>& boxes, const std::vector<Expected>& expected, const std::string& what) {
    // A wrong count does not stop the comparison: the loop runs to the shorter length, so the
    // boxes that are there still get reported. Callers that index into the boxes afterwards must
    // check the size themselves.
    EXPECT_EQ(boxes.size(), expected.size()) << what;
    for (size_t i = 0; i < std::min(boxes.size(), expected.size()); ++i) {
        EXPECT_EQ(boxes[i].title, expected[i].title) << what << ", box " << i << ": " << boxes[i].text;
        // regex_match has to cover the whole text, so extra words before or after the expected
        // ones fail as well.
        EXPECT_TRUE(std::regex_match(boxes[i].text, std::regex(expected[i].pattern)))
            << what << ", box " << i << ":\n" << boxes[i].text << "\nexpected the pattern:\n" << expected[i].pattern;
    }
}

// What one run of a program left in the journal, its own records and those of the hosts it called.
struct Shown : trellis::testing::Shown {
    // The values that the button's Enabled property took, in order. {"False", "True"} means it was
    // disabled and enabled again; a lone {"False"} means it stayed disabled.
    std::vector<std::string> buttonStates() const { return changes("CmdAdd", "Enabled"); }
};

// The last line gets its line break too, so the result can be compared with the whole log.
std::string lines(const std::vector<std::string>& each) {
    std::string out;
    for (const auto& l : each) out += l + "\r\n";
    return out;
}

class ContextsTopicTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        // CoInitialize answers S_FALSE when the thread is already initialized, which is a success
        // as well, so the test is not for S_OK.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        beginMachine();
    }
    void TearDown() override {
        // Must come before CoUninitialize, since it calls the catalog to stop applications and
        // then releases the pointer that the fixture holds.
        endMachine();
        CoUninitialize();
    }

    // The machine in use: the test's own, or a fresh one of a table's row (a ScopedMachine of its own).
    static std::string machineDir() { return std::getenv("TRELLIS_MACHINE"); }
    // Depends on machineDir(), which reads the environment at each call, so the machine must
    // already be switched when this runs. The pointer from an earlier machine is dropped, and
    // applications() makes a new one when it is next needed.
    void beginMachine() {
        std::ofstream(machineDir() + "/desktop.conf") << "desktop = headless\n";
        catalog_.reset();
    }
    // The hosts that the programs' calls started go with the machine.
    void endMachine() {
        std::vector<complus::CatalogEntry> apps;
        // Where nothing has written a catalog there is no catalog.db, and so no application to
        // stop; the administration object is then not created at all.
        if (fs::exists(machineDir() + "/catalog.db") && complus::readCollection("Applications", {}, apps) == S_OK) {
            ComPtr<ICOMAdminCatalog> catalog = newCatalog();
            // Applications are named by key, so two whose names differ only in letter case are
            // both stopped. The result is not looked at, so a failure for one does not keep the
            // rest from being asked.
            for (const auto& app : apps) catalog->ShutdownApplication(BstrArg(String(app.key)));
        }
        catalog_.reset();
    }

    // Runs a program headless with the script, from the test's own directory (not the program's).
    Shown run(const std::string& program, const std::string& script) {
        // Gives each run names of its own, run0, run1 and so on, so that a later run in the same
        // test does not overwrite the script of an earlier one.
        const std::string tag = "run" + std::to_string(n_++);
        const std::string file = machineDir() + "/" + tag + ".script";
        std::ofstream(file) << "timeout 60\n" << script;
        // The journal goes on growing over the runs on one machine. The number of records before
        // the start is the offset from which this run's records are read afterwards, so boxes of
        // earlier runs are not counted again.
        const size_t before = journal::read(journalFile()).size();
        ChildResult r = runChild({program, "--desktop=headless", "--script=" + file}, machineDir(), tag);
        return Shown{{r, journal::read(journalFile(), before)}};
    }
    Shown runStaged(const std::string& program, const std::string& script) {
        return run(stagePath("Chapter7/" + program), script);
    }
    std::string journalFile() const { return machineDir() + "/desktop.journal"; }

    // Registration alone: the library's classes can be created, but they belong to no application
    // in the catalog. The tests of unconfigured components rest on this difference. A failed
    // ASSERT leaves this helper, not the test that called it.
    void registerServer(const std::string& staged) {
        ChildResult r = runChild({binPath("regsvr"), stagePath("Chapter7/" + staged)}, machineDir(), "regsvr");
        ASSERT_EQ(r.exitCode, 0) << staged << ": " << r.err;
    }

    // The topic's set-up, as a user runs it first, and the two servers that stay out of the catalog.
    void setUpTopic() {
        // Works through the real program and not through the catalog helpers, so each test that
        // begins here depends on Ortavel7. The number of boxes is asserted before the first one is
        // read.
        Shown r = runStaged("Ortavel7/Ortavel7", "click CmdAdd\n");
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        ASSERT_EQ(r.boxes().size(), 1u);
        ASSERT_EQ(r.boxes()[0].text, "Setup for Chapter 7 complete.");
        registerServer("VBGuid/Ambitag/Ambitag.dll");
        registerServer("VBGuid/Birchon/Birchon.dll");
    }

    ComPtr<ICatalogCollection> applications() {
        // Created on first use and then kept, because installInTopic() calls InstallComponent on
        // the same object after it has come through here. The collection is made and filled anew
        // at each call, so it includes what Ortavel7 has written in the meantime.
        if (!catalog_) catalog_ = newCatalog();
        ComPtr<ICatalogCollection> apps = getCollection(catalog_.get(), "Applications");
        populate(apps.get());
        return apps;
    }
    // The object found belongs to the collection passed in, and a property set on it is stored by
    // saving that same collection. The caller therefore has to keep both. Without a match the
    // pointer is empty, which callers assert against before using it.
    ComPtr<ICatalogObject> topicApplication(ICatalogCollection* apps) {
        for (auto& app : items(apps))
            if (value(app.get(), "Name").toString() == String(kApplication)) return app;
        return {};
    }
    // Reads the stored catalog directly, not through the administration objects. A file that does
    // not exist counts as a catalog without applications, which is what the tests of a stopped
    // set-up expect.
    std::vector<complus::CatalogEntry> catalogApplications() {
        std::vector<complus::CatalogEntry> out;
        if (fs::exists(machineDir() + "/catalog.db")) {
            EXPECT_EQ(complus::readCollection("Applications", {}, out), S_OK);
        }
        return out;
    }

    // An application of that name, made before the set-up runs.
    void addApplication(const std::string& name, int16_t shutdownAfter) {
        auto apps = applications();
        auto app = add(apps.get());
        setValue(app.get(), "Name", String(name));
        setValue(app.get(), "ShutdownAfter", shutdownAfter);
        // The new application and its properties are pending in the collection until this call;
        // without it the program under test would not find them.
        saveChanges(apps.get());
    }

    void setApplication(const std::string& property, const Variant& v) {
        auto apps = applications();
        auto app = topicApplication(apps.get());
        ASSERT_TRUE(app);
        setValue(app.get(), String(property), v);
        saveChanges(apps.get());
    }

    // Writes the properties, in order, to the topic application's component of that ProgID.
    void setComponent(const std::string& progId, const std::vector<std::pair<std::string, Variant>>& properties) {
        // Goes from the applications to the topic's application, and by its key to its components.
        // The properties are set on the first component with the ProgID and saved through the
        // component collection, not the application collection. An unknown ProgID is reported as a
        // failure, since otherwise the test would go on with settings that were never written.
        auto apps = applications();
        auto app = topicApplication(apps.get());
        ASSERT_TRUE(app);
        auto comps = getCollection(apps.get(), "Components", objectKey(app.get()));
        populate(comps.get());
        for (auto& comp : items(comps.get())) {
            if (value(comp.get(), "ProgID").toString() != String(progId)) continue;
            for (const auto& [name, v] : properties) setValue(comp.get(), String(name), v);
            saveChanges(comps.get());
            return;
        }
        ADD_FAILURE() << "no component " << progId;
    }

    // Installs a staged library into the topic's application, as a user configuring it by hand would.
    void installInTopic(const std::string& staged) {
        auto apps = applications();
        auto app = topicApplication(apps.get());
        ASSERT_TRUE(app);
        // An absolute path, so the catalog's entry does not depend on the directory from which a
        // test or a host runs. The catalog_ used below is set by the call of applications() above.
        std::string file = fs::canonical(stagePath("Chapter7/" + staged)).string();
        check(catalog_->InstallComponent(BstrArg(objectKey(app.get()).toString()), BstrArg(String(file)), BstrArg(""),
                                         BstrArg("")),
              catalog_.get(), IID_ICOMAdminCatalog);
    }

    // A copy of Ortavel7 at Chapter7/Ortavel7/ of a tree of the test's own, with the component files given
    // (relative path, staged source or "" for an empty file). Returns the program's path.
    std::string tree(const std::vector<std::pair<std::string, std::string>>& files) {
        // The depth matters because the component paths begin with "..": from Chapter7/Ortavel7,
        // "..\Wardlet\WardletComp\Wardlet.dll" leads to Chapter7/Wardlet/WardletComp/Wardlet.dll
        // inside this tree, and not to the staged files.
        fs::path dir = fs::path(machineDir()) / "tree" / "Chapter7" / "Ortavel7";
        fs::create_directories(dir);
        // copy_file fails if the target is already there, so a caller that builds a second tree on
        // the same machine must remove the first.
        fs::copy_file(stagePath("Chapter7/Ortavel7/Ortavel7"), dir / "Ortavel7");
        for (const auto& [relative, source] : files) {
            std::string path = relative;
            std::replace(path.begin(), path.end(), '\\', '/');
            fs::path to = dir / path;
            fs::create_directories(to.parent_path());
            // Opening the stream for writing and dropping it at once leaves a file of length zero.
            if (source.empty()) std::ofstream(to.string());
            else fs::copy_file(stagePath("Chapter7/" + source), to);
        }
        return (dir / "Ortavel7").string();
    }

    // The topic application's roles, each with the users given ("Everyone" puts every caller in it);
    // roles it had before go.
    void setRoles(const std::vector<std::pair<std::string, std::vector<std::string>>>& roles) {
        auto apps = applications();
        auto app = topicApplication(apps.get());
        ASSERT_TRUE(app);
        auto existing = getCollection(apps.get(), "Roles", objectKey(app.get()));
        populate(existing.get());
        int32_t count = 0;
        ASSERT_EQ(existing->get_Count(&count), S_OK);
        // Goes from the last index down, because removing an item moves those behind it forward.
        // With three roles the indices are 2, 1, 0; going upward, removing 0 would turn the old 1
        // into 0, and the loop would skip it.
        for (int32_t i = count - 1; i >= 0; --i) ASSERT_EQ(existing->Remove(i), S_OK);
        saveChanges(existing.get());
        for (const auto& [name, users] : roles) {
            auto all = getCollection(apps.get(), "Roles", objectKey(app.get()));
            populate(all.get());
            auto role = add(all.get());
            setValue(role.get(), "Name", String(name));
            // The role is saved before its users are asked for, because UsersInRole is reached
            // through the name of a role that the catalog must already hold.
            saveChanges(all.get());
            auto members = getCollection(all.get(), "UsersInRole", String(name));
            populate(members.get());
            // An empty list adds nobody and leaves a role without members, which is how
            // EnterTrade's rows express that the caller is not in it.
            for (const std::string& user : users) setValue(add(members.get()).get(), "User", String(user));
            saveChanges(members.get());
        }
    }

    // A fresh machine for one row of a table, its hosts ended with it.
    struct RowMachine {
        // The order here depends on machine_ being a member: it is constructed before this body
        // runs and destroyed after the destructor's body. Both beginMachine() and endMachine()
        // therefore work on the row's machine, and its applications are stopped while its catalog
        // can still be read.
        explicit RowMachine(ContextsTopicTest* test) : test_(test) { test_->beginMachine(); }
        ~RowMachine() { test_->endMachine(); }
        trellis::testing::ScopedMachine machine_;
        ContextsTopicTest* test_;
    };

    // Belongs to the machine in use and must not outlive it; beginMachine() and endMachine() both
    // clear it.
    ComPtr<ICOMAdminCatalog> catalog_;
    int n_ = 0;
};

// For a new application and kWardlet this gives: ..\Wardlet\WardletComp\Wardlet.dll successfully
// added to the "Quarendale Chapter 7" Application. The word "existing" is the one difference in
// the other case.
std::string installedLine(const std::string& path, bool existing) {
    return path + (existing ? " successfully added to the existing \"" : " successfully added to the \"") + kApplication +
           "\" Application.";
}

// ---- Registration of the two C++ servers

TEST_F(ContextsTopicTest, TheServersRegisterTheirClassesAndTypeLibrariesAndRemoveThemAgain) {
    namespace registry = trellis::registry;
    struct Case {
        std::string staged, progId, className, clsid, libid, libraryName, iid;
    } cases[] = {
        {"Ambiscope/Debug/Ambiscope.dll", "Ambiscope.Ambiscope", "Ambiscope Class",
         "{609BA668-188C-47F7-BBA9-33797E02FBA5}", "{7ACA5391-3F5E-4DB5-A57D-0DDB808B104E}",
         "Ambiscope 1.0 Type Library", "{BE6780BA-D8EE-4C3B-AA78-320ED69AB7A3}"},
        {"VBGuid/Ambitag/Ambitag.dll", "Ambitag.VBGUID", "VBGUID Class", "{7D11C790-137E-4A99-8AD2-B8FE5C325757}",
         "{7E93D319-B548-4675-8978-5824BB9E51BD}", "Ambitag 1.0 Type Library", "{4D38DB1E-5368-46E7-B8A0-67B220861A94}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.staged);
        registerServer(c.staged);
        const std::string key = "HKCR\\CLSID\\" + c.clsid;
        // The versioned and the version-independent ProgID must both lead to the class, while the
        // class itself names the versioned one under ProgID and the other under
        // VersionIndependentProgID.
        for (const std::string& progId : {c.progId + ".1", c.progId}) {
            EXPECT_EQ(registry::getValue("HKCR\\" + progId), c.className);
            EXPECT_EQ(registry::getValue("HKCR\\" + progId + "\\CLSID"), c.clsid);
        }
        EXPECT_EQ(registry::getValue(key), c.className);
        EXPECT_EQ(registry::getValue(key + "\\ProgID"), c.progId + ".1");
        EXPECT_EQ(registry::getValue(key + "\\VersionIndependentProgID"), c.progId);
        EXPECT_EQ(registry::getValue(key + "\\InprocServer32"), fs::canonical(stagePath("Chapter7/" + c.staged)).string());
        EXPECT_EQ(registry::getValue(key + "\\InprocServer32", "ThreadingModel"), "both");
        EXPECT_EQ(registry::getValue("HKCR\\TypeLib\\" + c.libid + "\\1.0"), c.libraryName);
        EXPECT_TRUE(registry::keyExists("HKCR\\Interface\\" + c.iid));

        // Removal is checked in the same round, so the keys that must be gone are ones just seen
        // to exist; an absence check alone would also pass if registration had written nothing.
        ChildResult r = runChild({binPath("regsvr"), "/u", stagePath("Chapter7/" + c.staged)}, machineDir(), "regsvr");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(registry::keyExists(key));
        EXPECT_FALSE(registry::keyExists("HKCR\\" + c.progId));
        EXPECT_FALSE(registry::keyExists("HKCR\\" + c.progId + ".1"));
        EXPECT_FALSE(registry::keyExists("HKCR\\TypeLib\\" + c.libid));
        // The key the script never removes.
        EXPECT_TRUE(registry::keyExists("HKCR\\CLSID"));
    }
}

// ---- Ortavel7

TEST_F(ContextsTopicTest, SetupMakesOrFindsTheApplicationAndInstallsTheThreeComponents) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int16_t>> before;  // applications made first: name, ShutdownAfter
        std::string firstLine;
        bool existing;
        // A new application gets 1, while one that was there keeps the 5 it was made with.
        // Together with threeGig this shows that the set-up leaves the properties of an existing
        // application alone.
        int16_t shutdownAfter;  // of the topic's application afterwards
        bool threeGig;
    } cases[] = {
        {"a catalog without the application", {}, "\"Quarendale Chapter 7\"Added to the COM+ Catalog ", false, 1, true},
        {"the application already there, its idle time changed by hand",
         {{kApplication, 5}},
         "The \"Quarendale Chapter 7\" Application already exists in the Catalog. Attempting to add components to it.",
         true, 5, false},
        {"an application whose name differs in letter case only",
         {{"quarendale chapter 7", 5}},
         "\"Quarendale Chapter 7\"Added to the COM+ Catalog ", false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a catalog of its own, since the application made for one row would be
        // found by the next.
        RowMachine machine(this);
        for (const auto& [name, minutes] : c.before) addApplication(name, minutes);

        Shown r = runStaged("Ortavel7/Ortavel7", "click CmdAdd\n");
        EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
        expectBoxes(r.boxes(), {{"Ortavel7", "Setup for Chapter 7 complete."}}, c.name);
        EXPECT_EQ(r.log(), lines({c.firstLine, installedLine(kAmbiscope, c.existing), installedLine(kWardlet, c.existing),
                                  installedLine(kAlderon, c.existing)}));
        EXPECT_EQ(r.buttonStates(), (std::vector<std::string>{"False", "True"}));

        std::vector<complus::CatalogEntry> apps = catalogApplications();
        // An application that was found adds nothing, one that was not found adds one. The second
        // row stays at 1 + 0 = 1; the third ends with 1 + 1 = 2, because a name in other letter
        // case does not count as the same application.
        EXPECT_EQ(apps.size(), c.before.size() + (c.existing ? 0 : 1));
        const complus::CatalogEntry* topic = nullptr;
        for (const auto& app : apps)
            if (app.find("Name") && u8(app.find("Name")->text) == kApplication) topic = &app;
        // Stops the test before the pointer is used. It points into apps, which must therefore
        // stay unchanged until the last use.
        ASSERT_TRUE(topic);
        EXPECT_EQ(topic->find("ShutdownAfter")->number, c.shutdownAfter);
        EXPECT_EQ(topic->find("3GigSupportEnabled")->number != 0, c.threeGig);
        std::vector<complus::CatalogEntry> comps;
        ASSERT_EQ(complus::readCollection("Components", {topic->key}, comps), S_OK);
        std::vector<std::string> progIds;
        for (const auto& comp : comps) progIds.push_back(u8(comp.find("ProgID")->text));
        EXPECT_EQ(progIds, (std::vector<std::string>{"Ambiscope.Ambiscope.1", "Wardlet.SecurityContext", "Alderon.ContextA"}));
        // Nothing else of the components is set.
        for (const auto& comp : comps) EXPECT_EQ(comp.find("Transaction")->number, 1) << u8(comp.find("ProgID")->text);
    }
}

TEST_F(ContextsTopicTest, SetupRunAgainReportsEachInstalledComponentInABox) {
    // Both clicks are in one run, so the second one meets the three components that the first
    // installed. Each refusal gets its box, yet the set-up goes on to the next component and ends
    // with its usual message.
    Shown r = runStaged("Ortavel7/Ortavel7", "click CmdAdd\nclick CmdAdd\n");
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    expectBoxes(r.boxes(),
                {{"Ortavel7", "Setup for Chapter 7 complete."},
                 {"Ortavel7", lit("Error Adding component: " + kAmbiscope + kInstalledAlready)},
                 {"Ortavel7", lit("Error Adding component: " + kWardlet + kInstalledAlready)},
                 {"Ortavel7", lit("Error Adding component: " + kAlderon + kInstalledAlready)},
                 {"Ortavel7", "Setup for Chapter 7 complete."}},
                "second click");
    // The log starts afresh at each click.
    EXPECT_EQ(r.log(), lines({"The \"Quarendale Chapter 7\" Application already exists in the Catalog. Attempting to "
                              "add components to it."}));
    // The second click used the application it found and did not make another of the same name.
    EXPECT_EQ(catalogApplications().size(), 1u);
}

TEST_F(ContextsTopicTest, SetupStopsAtTheFirstMissingOrEmptyFileBeforeTheCatalog) {
    const std::pair<std::string, std::string> ambiscope{kAmbiscope, "Ambiscope/Debug/Ambiscope.dll"},
        wardlet{kWardlet, "Wardlet/WardletComp/Wardlet.dll"}, alderon{kAlderon, "VBGuid/Alderon/Alderon.dll"};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        // The first file in the order Ambiscope, Wardlet, Alderon that is absent or empty. Later
        // files are not named, even when they are missing too, as in the first row.
        std::string missing;
    } cases[] = {
        {"no files", {}, kAmbiscope},
        {"the second missing", {ambiscope, alderon}, kWardlet},
        {"the second empty", {ambiscope, {kWardlet, ""}, alderon}, kWardlet},
        {"the last missing", {ambiscope, wardlet}, kAlderon},
    };
    for (const Case& c : cases) {
        // The rows share one machine, so the tree of the row before has to go: its files would
        // hide a missing one, and copying over them would fail.
        fs::remove_all(fs::path(machineDir()) / "tree");
        Shown r = run(tree(c.files), "click CmdAdd\nclick CmdAdd\n");
        EXPECT_EQ(r.result.exitCode, 0) << c.name << ": " << r.result.err;
        // The second click finds the button disabled.
        expectBoxes(r.boxes(), {{"Ortavel7", lit("Could not find: " + c.missing)}}, c.name);
        EXPECT_EQ(r.log(), "") << c.name;
        EXPECT_EQ(r.buttonStates(), (std::vector<std::string>{"False"})) << c.name;
        EXPECT_TRUE(catalogApplications().empty()) << c.name;
    }
}

// ---- Ambiscopeform

std::string contextPattern(bool activity, bool transaction, bool security) {
    // The activity, transaction and security flags each decide one line. An identifier that the
    // context lacks must read "N/A", so a context that has more than its configuration asks for
    // fails too.
    return "Context Information\n\nContextID: " + kUuid + "\nActivityID: " + (activity ? kUuid : "N/A") +
           "\nTransactionID: " + (transaction ? kUuid : "N/A") + "\nRole based security on: " + (security ? "YES" : "NO");
}
const std::string kNotInTransaction = lit("TransactionInformation: This component is not partcipating in a transaction.");
// The unit of work has 16 to 32 digits because its 16 bytes are written without leading zeros, one
// or two digits each. At least one isolation level must be listed.
const std::string kTransactionReport =
    "Transaction Information: \n\nUnit of Work: [0-9a-f]{16,32}\n\nIsolation Levels of the transaction: \n"
    "(\tISOLATIONLEVEL_[A-Z]+\n)+\nTransaction Capabilities: \n\tSynchronous Committs allowed: (YES|NO)\n"
    "\tAsynchronous Committs allowed: (YES|NO)\n";
// Eight groups of one or two digits: seven followed by a hyphen, and the last without one.
const std::string kApartment = "APARTMENT GUID \\(OXID\\) = ([0-9a-f]{1,2}-){7}[0-9a-f]{1,2}";

TEST_F(ContextsTopicTest, AmbiscopeformWithoutTheSetUpSaysTheComponentIsNotConfigured) {
    // The class is registered but not in the catalog, so the object is created without a context.
    // The two buttons that need one give two boxes each, the component's own and then the form's
    // advice; the apartment report works all the same.
    registerServer("Ambiscope/Debug/Ambiscope.dll");
    Shown r = runStaged("Ambiscope/Ambiscopeform/Ambiscopeform",
                        "click ContextInfoBtn\nclick TransactionInfoBtn\nclick ApartmentInfoBtn\n");
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    expectBoxes(r.boxes(),
                {{"Context Information", "ContextInformation: Could not get IObjectContext"},
                 {"Ambiscopeform", lit(kNotConfigured)},
                 {"Transaction Information", "TransactionInformation: Could not get IObjectContext"},
                 {"Ambiscopeform", lit(kNotConfigured)},
                 {"Apartment Information", kApartment}},
                "unconfigured");
}

TEST_F(ContextsTopicTest, AmbiscopeformThatCannotCreateItsObjectEnds) {
    // Here not even the registration is done. Creating the object fails, the program ends with
    // exit code 1, and the scripted click brings no box of its own.
    Shown r = runStaged("Ambiscope/Ambiscopeform/Ambiscopeform", "click ContextInfoBtn\n");
    EXPECT_EQ(r.result.exitCode, 1);
    expectBoxes(r.boxes(), {{"Ambiscopeform", lit("Run-time error '429':\n\nActiveX component can't create object")}},
                "not registered");
}

TEST_F(ContextsTopicTest, AmbiscopeReportsWhatTheConfigurationGivesItsContext) {
    setUpTopic();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Variant>> component;
        bool accessChecks;
        // Whether the context report must show an identifier or "N/A". The transaction flag also
        // chooses which of the two texts the second button has to give.
        bool activity, transaction;
    } cases[] = {
        {"as the set-up leaves it", {}, false, false, false},
        {"synchronization required", {{"Synchronization", int32_t(3)}}, false, true, false},
        {"transaction required",
         {{"Synchronization", int32_t(3)}, {"JustInTimeActivation", true}, {"Transaction", int32_t(3)}}, false, true, true},
        {"transaction requires new",
         {{"Synchronization", int32_t(3)}, {"JustInTimeActivation", true}, {"Transaction", int32_t(4)}}, false, true, true},
        // On top of the row before; every caller is in a role of the application, so the calls get in.
        {"role-based security on as well", {}, true, true, true},
    };
    // Each row's settings are written over the ones before.
    for (const Case& c : cases) {
        // The last row has no component settings of its own and so keeps the required-new
        // transaction of the row before, to which it adds the access checks.
        if (!c.component.empty()) setComponent("Ambiscope.Ambiscope.1", c.component);
        // No row turns the checks off again, so a row that expects "NO" for role-based security
        // has to come before this one.
        if (c.accessChecks) {
            setRoles({{"Everyone Role", {"Everyone"}}});
            setApplication("ApplicationAccessChecksEnabled", true);
        }
        Shown r = runStaged("Ambiscope/Ambiscopeform/Ambiscopeform",
                            "click ContextInfoBtn\nclick TransactionInfoBtn\nclick ApartmentInfoBtn\n");
        EXPECT_EQ(r.result.exitCode, 0) << c.name << ": " << r.result.err;
        std::vector<Box> boxes = r.boxes();
        expectBoxes(boxes,
                    {{"Context Information", contextPattern(c.activity, c.transaction, c.accessChecks)},
                     {"Transaction Information", c.transaction ? kTransactionReport : kNotInTransaction},
                     {"Apartment Information", kApartment}},
                    c.name);
        // expectBoxes() does not stop the test on a wrong count, so the size is checked before
        // boxes 0 and 1 are read.
        if (c.transaction && boxes.size() == 3) {
            // The unit of work is the transaction's identifier, byte by byte.
            std::smatch id;
            ASSERT_TRUE(std::regex_search(boxes[0].text, id, std::regex("TransactionID: (" + kUuid + ")")));
            std::optional<GUID> g = trellis::parseGuid(id[1].str(), true);
            ASSERT_TRUE(g);
            std::string uow;
            for (size_t i = 0; i < 16; ++i) {
                char hex[3];
                // Takes the bytes as they lie in memory and writes them without padding. On a
                // little-endian machine an identifier that begins 0a1b2c3d has the bytes 3d 2c 1b
                // 0a and gives "3d2c1ba", so the text is neither in the identifier's order nor of
                // fixed length.
                snprintf(hex, sizeof hex, "%x", unsigned(reinterpret_cast<const uint8_t*>(&*g)[i]));
                uow += hex;
            }
            EXPECT_NE(boxes[1].text.find("Unit of Work: " + uow + "\n"), std::string::npos) << c.name;
        }
        // The next configuration reaches a new host.
        ComPtr<ICOMAdminCatalog> catalog = newCatalog();
        catalog->ShutdownApplication(BstrArg(String(kApplication)));
    }
}

TEST_F(ContextsTopicTest, GetContextInterfacesCountsThePropertiesAndWritesNowhere) {
    registerServer("Ambiscope/Debug/Ambiscope.dll");
    struct Case {
        const char* name;
        bool configured;
        HRESULT result;
        Expected box;
    } cases[] = {
        {"outside COM+", false, HRESULT(0x8004E004), {"Context Information", "Could not get IObjectContext"}},
        {"in its application, outside any ASP page", true, S_OK, {"Context Information", "Num : 0\n"}},
    };
    for (const Case& c : cases) {
        // Nothing undoes the set-up, so the unconfigured row has to come first.
        if (c.configured) setUpTopic();
        ComPtr<IAmbiscope> scope;
        // The same call serves both rows: CLSCTX_SERVER allows a server in this process as well as
        // one in a host, and the catalog entry decides which it is.
        ASSERT_EQ(CoCreateInstance(CLSID_Ambiscope, nullptr, CLSCTX_SERVER, IID_IAmbiscope, scope.putVoid()), S_OK)
            << c.name;
        // Taken after the object is created and, in the second row, after the set-up has shown its
        // box, so that just the box of the method call is compared.
        const size_t before = journal::read(journalFile()).size();
        EXPECT_EQ(scope->GetContextInterfaces(), c.result) << c.name;
        expectBoxes(trellis::testing::boxesOf(journal::read(journalFile(), before)), {c.box}, c.name);
    }
}

bool topicHostRuns() {
    for (const auto& app : complus::runningApplications())
        if (u8(app.name) == kApplication) return true;
    return false;
}

TEST_F(ContextsTopicTest, AmbiscopesLookAtItsOwnReferenceLeavesNothingThatKeepsItsHostRunning) {
    setUpTopic();
    // Has to be set before the form starts the host. With the 1 minute that the set-up writes, the
    // host would outlast the 30 seconds that the loop below waits.
    setApplication("ShutdownAfter", int32_t(0));
    // Two clicks, so a reference left behind by a single look, or by looking again, would keep the
    // host alive.
    Shown r = runStaged("Ambiscope/Ambiscopeform/Ambiscopeform", "click ApartmentInfoBtn\nclick ApartmentInfoBtn\n");
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    expectBoxes(r.boxes(), {{"Apartment Information", kApartment}, {"Apartment Information", kApartment}}, "twice");
    // With its client gone and nothing of it marshaled any more, the host ends at its first idle look.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (topicHostRuns() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asks again instead of relying on how the loop ended, which may be the host's end or the time
    // limit.
    EXPECT_FALSE(topicHostRuns());
}

// ---- Ambitagform, Alderon, Birchon, Ambitag

TEST_F(ContextsTopicTest, AmbitagformComparesTheContextsThatTheCatalogGivesTheTwoObjects) {
    struct Case {
        const char* name;
        bool setUp, birchonConfigured;
        // the comparison box: whether the two identifiers are equal; no comparison: the failure boxes
        std::optional<bool> equal;
    } cases[] = {
        {"Alderon configured, Birchon not", true, false, true},
        {"both configured", true, true, false},
        {"neither configured", false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows need machines of their own because components installed for one row would still
        // be configured in the next.
        RowMachine machine(this);
        if (c.setUp) {
            setUpTopic();
        } else {
            registerServer("VBGuid/Ambitag/Ambitag.dll");
            registerServer("VBGuid/Birchon/Birchon.dll");
            registerServer("VBGuid/Alderon/Alderon.dll");
        }
        // Comes after setUpTopic(), which makes the application it installs into; a row that asks
        // for this without the set-up would fail in installInTopic().
        if (c.birchonConfigured) installInTopic("VBGuid/Birchon/Birchon.dll");

        Shown r = runStaged("VBGuid/Ambitagform/Ambitagform", "click Command1\nclick Command1\n");
        EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
        std::vector<Box> boxes = r.boxes();
        if (!c.equal) {
            const Expected failure = {"Alderon", lit("Alderon: Problem in ContextDemo().\r\nMake sure Alderon is configured "
                                                     "in the Catalog. \r\n(See the Ortavel7 program for automatic "
                                                     "configuration).")};
            expectBoxes(boxes, {{"Context Information", "Could not get IObjectContext"}, failure,
                                {"Context Information", "Could not get IObjectContext"}, failure},
                        c.name);
        } else {
            // The parentheses are capture groups and not part of the text shown. Group 1 is the
            // identifier of object A, group 2 that of object B, and the check below relies on
            // there being no group before them.
            const std::string comparison = "Comparison of Object Contexts: \r\n\r\nContext GUID of Object A: (" + kUuid +
                                           ")\r\nContext GUID of Object B: (" + kUuid + ")\r\n";
            expectBoxes(boxes, {{"Alderon", comparison}, {"Alderon", comparison}}, c.name);
            if (boxes.size() == 2) {
                std::smatch m;
                ASSERT_TRUE(std::regex_match(boxes[0].text, m, std::regex(comparison)));
                EXPECT_EQ(m[1].str() == m[2].str(), *c.equal) << boxes[0].text;
                // One object keeps its objects and their contexts from click to click.
                EXPECT_EQ(boxes[1].text, boxes[0].text);
            }
        }
    }
}

TEST_F(ContextsTopicTest, BirchonOutsideAnyContextShowsItsBoxAndAnswersAnEmptyText) {
    registerServer("VBGuid/Ambitag/Ambitag.dll");
    registerServer("VBGuid/Birchon/Birchon.dll");
    ComPtr<_ContextB> b;
    ASSERT_EQ(CoCreateInstance(CLSID_ContextB, nullptr, CLSCTX_INPROC_SERVER, IID__ContextB, b.putVoid()), S_OK);
    // Counted after the object is created, so that the boxes compared below come from the call of
    // GetContextGuid alone.
    const size_t before = journal::read(journalFile()).size();
    BSTR text = nullptr;
    ASSERT_EQ(b->GetContextGuid(&text), S_OK);
    // SysStringLen gives 0 for a null pointer as well, so null is turned into 99 to make it fail:
    // the method has to answer a real string of length 0.
    EXPECT_EQ(text ? SysStringLen(text) : 99u, 0u);
    SysFreeString(text);
    expectBoxes(trellis::testing::boxesOf(journal::read(journalFile(), before)),
                {{"Context Information", "Could not get IObjectContext"},
                 {"Birchon", lit("Birchon: Problem in GetContextGuid.\r\nMake sure Alderon is configured in the "
                                 "Catalog. \r\n(See the Ortavel7 program for Chapter for automatic configuration).")}},
                "Birchon alone");
}

// ---- Wardletform and Wardlet

TEST_F(ContextsTopicTest, WardletformListsTheItemsOfTheSecurityCallContextNumberedFromOneEachTime) {
    setUpTopic();
    // Both clicks come from the same run of the form, so a counter that is not set back would
    // number the second list from 6.
    Shown r = runStaged("Wardlet/Wardletform/Wardletform", "click Command1\nclick Command1\n");
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    // The items of a call's security call context, in the platform's order.
    const std::string list = lit(
        "Items in the SecurityCallContext collection: \r\n\r\n1.) NumCallers\r\n2.) MinAuthenticationLevel\r\n"
        "3.) Callers\r\n4.) DirectCaller\r\n5.) OriginalCaller\r\n");
    // Each click numbers its items from 1 again.
    expectBoxes(r.boxes(), {{"Wardlet", list}, {"Wardlet", list}}, "configured");
}

TEST_F(ContextsTopicTest, WardletformWithoutTheSetUpShowsTheComponentsErrorBox) {
    // Without a catalog entry there is no security call context to list. The component reports
    // this in a box of its own, and the form adds none and still ends with exit code 0.
    registerServer("Wardlet/WardletComp/Wardlet.dll");
    Shown r = runStaged("Wardlet/Wardletform/Wardletform", "click Command1\n");
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    expectBoxes(r.boxes(),
                {{"Wardlet", lit("Wardlet component: Problem executing securityinfo(). \r\nMake sure this component has "
                                 "been configured in the COM+ Catalog")}},
                "unconfigured");
}

struct Trade {
    double price;
    // What the table expects for a caller with the row's roles; the call's result and its error
    // object are both checked against it.
    bool accepted;
};

TEST_F(ContextsTopicTest, EnterTradeAcceptsByTheCallersRolesAndThePrice) {
    setUpTopic();
    struct Case {
        const char* name;
        bool accessChecks, trader, headTrader;
        // The prices sit on both sides of each limit. A trader gets 999999.99 through but not
        // 1000000, a head trader 4999999.99 but not 5000000, and with both roles the higher limit
        // holds. Negative prices pass for either role, and without a role even 1.0 is refused.
        std::vector<Trade> trades;
    } cases[] = {
        {"a trader", true, true, false, {{999999.99, true}, {1000000.0, false}, {-5.0, true}, {4999999.99, false}}},
        {"a head trader", true, false, true, {{1000000.0, true}, {4999999.99, true}, {5000000.0, false}, {-5.0, true}}},
        {"a trader and head trader", true, true, true, {{999999.0, true}, {4999999.99, true}, {5000000.0, false}}},
        {"in neither role", true, false, false, {{1.0, false}, {-5.0, false}}},
        // Without role-based security every caller is in every role.
        {"access checks off", false, false, false, {{4999999.99, true}, {5000000.0, false}}},
    };
    for (const Case& c : cases) {
        // Every caller is in a role of its own, so that the application lets it in at all.
        std::vector<std::pair<std::string, std::vector<std::string>>> roles = {{"Everyone Role", {"Everyone"}}};
        // Both roles exist in every row and just their membership changes, so a refusal comes from
        // the caller's not being in a role and not from the role's absence.
        roles.push_back({"Traders", c.trader ? std::vector<std::string>{"Everyone"} : std::vector<std::string>{}});
        roles.push_back({"HeadTraders", c.headTrader ? std::vector<std::string>{"Everyone"} : std::vector<std::string>{}});
        setRoles(roles);
        // Written in each row, on or off, so the result does not depend on the order of the rows.
        setApplication("ApplicationAccessChecksEnabled", c.accessChecks);
        ComPtr<ICOMAdminCatalog> catalog = newCatalog();
        // Ends the host left from the row before, so that the object created next is served by one
        // that starts under the new roles and access setting.
        catalog->ShutdownApplication(BstrArg(String(kApplication)));

        ComPtr<_SecurityContext> trader;
        ASSERT_EQ(CoCreateInstance(CLSID_SecurityContext, nullptr, CLSCTX_SERVER, IID__SecurityContext,
                                   trader.putVoid()),
                  S_OK)
            << c.name;
        for (const Trade& t : c.trades) {
            // The method takes the string by address, so each trade gets a fresh one, which is
            // freed after its value has been compared.
            BSTR cusip = SysAllocString(u"DQE");
            int16_t qty = 100;
            double price = t.price;
            // Clears the error object of this thread. Otherwise one left by an earlier call could
            // be taken for this trade's, and an accepted trade would seem to have reported an
            // error.
            SetErrorInfo(0, nullptr);
            HRESULT hr = trader->EnterTrade(&cusip, &qty, &price);
            // The low part of the refusal code, 0x46, is 4 * 16 + 6 = 70, the run time's number
            // for "Permission denied".
            EXPECT_EQ(hr, t.accepted ? S_OK : HRESULT(0x800A0046)) << c.name << " at " << t.price;
            // A refusal brings the component's description of error 70 from its process; a trade that goes
            // through leaves no error object.
            IErrorInfo* info = nullptr;
            // Takes the error object off the thread and hands over a reference, which is released
            // below. S_FALSE means that there was none, which is expected after an accepted trade.
            HRESULT taken = GetErrorInfo(0, &info);
            EXPECT_EQ(taken, t.accepted ? S_FALSE : S_OK) << c.name << " at " << t.price;
            if (taken == S_OK && info) {
                BSTR description = nullptr;
                info->GetDescription(&description);
                // A null description has length 0 and becomes an empty text, so it fails the
                // comparison instead of being read through a null pointer.
                EXPECT_EQ(u8(std::u16string(description ? description : u"", SysStringLen(description))),
                          "Permission denied")
                    << c.name << " at " << t.price;
                SysFreeString(description);
                info->Release();
            }
            // The trade's values come back as they went.
            EXPECT_EQ(u8(std::u16string(cusip, SysStringLen(cusip))), "DQE") << c.name;
            EXPECT_EQ(qty, 100) << c.name;
            EXPECT_EQ(price, t.price) << c.name;
            SysFreeString(cusip);
        }
    }
}

TEST_F(ContextsTopicTest, EnterTradeOutsideComPlusFailsWithTheMissingContext) {
    registerServer("Wardlet/WardletComp/Wardlet.dll");
    ComPtr<_SecurityContext> trader;
    // Asks for a server in this process, where the registered but unconfigured component runs
    // without an object context.
    ASSERT_EQ(CoCreateInstance(CLSID_SecurityContext, nullptr, CLSCTX_INPROC_SERVER, IID__SecurityContext,
                               trader.putVoid()),
              S_OK);
    BSTR cusip = SysAllocString(u"DQE");
    int16_t qty = 1;
    double price = 1.0;
    // The price of 1.0 is below both limits, so the failure is not a refusal of the trade: the
    // code is the one for a missing context, 0x8004E004, and not the 0x800A0046 of a refused
    // caller.
    EXPECT_EQ(trader->EnterTrade(&cusip, &qty, &price), HRESULT(0x8004E004));
    SysFreeString(cusip);
}

}  // namespace
