// The security topic on a fresh machine: two accounts made here with random passwords, Ortavel12 run
// headless with them, then the dialogs headless and the components through COM. The servers run in the
// applications' hosts under those accounts; what they show is read from the desktop journal, what
// Mimicor2 writes from its log file.
// The platform's headers come before the test helpers: <fcntl.h>, which the helpers include, defines
// names (LOCK_WRITE) that the COM headers declare.
#include "Mimicor1.h"
#include "Mimicor2.h"
#include "com/call_security.h"
#include "VBSecurityContext.h"
#include "base/text.h"
#include "com/com.h"
#include "common/admin_calls.h"
#include "complus/catalog.h"
#include "forms/journal.h"
#include "security/accounts.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "journal_view.h"
#include "machine_fixture.h"

namespace complus = trellis::complus;
namespace journal = trellis::forms::journal;
namespace fs = std::filesystem;
using trellis::ComPtr;
using trellis::testing::Box;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;
using namespace catalogtools;

namespace {

// The three application names serve twice: as text in the set-up's log and as the names by which
// entryNamed and application find the catalog entries. A change to one of them therefore affects
// both the log checks and the lookups.
const std::string kSecurityApp = "Quarendale Chapter 12 (Security)";
const std::string kApp1 = "SecurityApp1 (Quarendale Chapter 12)";
const std::string kApp2 = "SecurityApp2 (Quarendale Chapter 12)";
// The component paths stand exactly as the set-up logs them, with backslashes and relative to the
// Ortavel12 folder. Tests that open, remove or register the same files spell them separately with
// forward slashes, below Chapter12 or the stage.
const std::string kWardlet = "..\\Visual Basic\\SecurityContext\\VBSecurityContext\\Wardlet.dll";
const std::string kBastion = "..\\Visual Basic\\SecurityBoundary\\SecurityA\\Bastion.dll";
const std::string kMimicorvex = "..\\Visual Basic\\Impersonate\\ImpersonateComponent\\Mimicorvex.dll";
const std::string kMimicor1 = "..\\c++\\Cloaking\\Mimicor1\\Debug\\Mimicor1.dll";
const std::string kRampell = "..\\Visual Basic\\SecurityBoundary\\SecurityB\\Rampell.dll";
const std::string kMimicor2 = "..\\c++\\Cloaking\\Mimicor2\\Debug\\Mimicor2.dll";
const std::string kComplete = "Setup for Chapter 12 complete.";
const std::string kNeedAccounts = "You must provide two User Accounts and their passwords for the Chapter 12 setup.";
// What the component step logs after the path when the catalog refuses a file (already there, or no component).
const std::string kNotInstalled =
    "\r\nThe specified component might already be configured in the COM+ Catalog. \r\nOr the specified file is not "
    "a COM component.";

// What one run of a program left in the journal: its own records and those of the hosts it called.
struct Shown : trellis::testing::Shown {
    // The log box as it stood at the end, whichever property set it.
    std::string log() const { return lastSet("Text1"); }
    // How the program ended, not the hosts it called.
    std::string endReason() const {
        return trellis::testing::Shown::endReason(trellis::testing::notFromProgram("apphost"));
    }
};

// Each entry gets its own \r\n, the last one included, so {"a", "b"} becomes "a\r\nb\r\n" and an
// empty list becomes "". An entry may hold line breaks itself: one that ends in kNotInstalled
// covers three lines of the log.
std::string lines(const std::vector<std::string>& each) {
    std::string out;
    for (const auto& l : each) out += l + "\r\n";
    return out;
}

std::string u8(const std::u16string& s) { return trellis::toUtf8(s); }

// A password nobody chose: 16 random bytes in hexadecimal.
std::string randomPassword() {
    // The bytes are unsigned so that %02x prints two digits for each of them; a negative char
    // would be widened and print more. Sixteen bytes give 32 characters, and hex needs room for
    // two digits and the terminator. The result holds only 0-9 and a-f, which is why setupScript
    // can write passwords without escaping them.
    unsigned char bytes[16];
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
    std::string out;
    char hex[3];
    for (unsigned char b : bytes) std::snprintf(hex, sizeof hex, "%02x", b), out += hex;
    return out;
}

// Binary mode keeps the \r\n pairs that the log comparisons expect. A file that can't be opened
// reads as an empty string, so a caller that must tell a missing file from an empty one has to ask
// fs::exists.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The plain name is what addUser gets; the qualified one is what the tests type into Ortavel12 and
// expect back as an application's identity or as a caller. The password stays in memory here so
// that a test can type it and later search files for it.
struct Account {
    std::string name, password;
    std::string qualified;  // MACHINE\name
};

// A test usually runs setUpTopic first, then drives a dialog through run or calls a component from
// its own process, and compares journal records, log files or catalog entries. Up to three
// identities are in play: interactive_ is the client, first_ runs the hosts of SecurityApp1 and
// second_ those of SecurityApp2.
class SecurityTopicTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        // The setting has to be in the machine directory before the first program starts, because
        // the tests read all boxes from the journal that the headless desktop keeps.
        std::ofstream(machine_.dir() + "/desktop.conf") << "desktop = headless\n";
        // The test process is a COM client too: it reads the catalog and creates components
        // itself. TearDown has the matching CoUninitialize.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        auto machine = trellis::security::machineName();
        ASSERT_TRUE(machine.ok());
        // This comes before the accounts are made, since makeAccount puts machineName_ in front of
        // each name.
        machineName_ = machine.value();
        first_ = makeAccount("Ch12First");
        second_ = makeAccount("Ch12Second");
        // The account that the test process runs under, which the dialogs it starts share. The
        // tests expect it wherever a component reports its original caller.
        auto me = trellis::security::interactiveAccount();
        ASSERT_TRUE(me.ok());
        interactive_ = me.value().domain + "\\" + me.value().name;
    }
    void TearDown() override {
        // The hosts that the calls started go with the test.
        std::vector<complus::CatalogEntry> apps;
        // A test that never touched the catalog may have no catalog.db, and then there is nothing
        // to read. The results of the shutdowns are not checked, so an application that can't be
        // shut down does not keep the others from being tried.
        if (fs::exists(machine_.dir() + "/catalog.db") && complus::readCollection("Applications", {}, apps) == S_OK) {
            ComPtr<ICOMAdminCatalog> catalog = newCatalog();
            for (const auto& app : apps) catalog->ShutdownApplication(BstrArg(String(app.key)));
        }
        // Interface pointers have to be released before CoUninitialize. The catalog_ member would
        // otherwise live until the fixture is destroyed, which is after TearDown.
        catalog_.reset();
        CoUninitialize();
    }

    // EXPECT is used because ASSERT can't stand in a function that returns a value. A failed
    // addUser is recorded, and the account is still returned.
    Account makeAccount(const std::string& name) {
        Account a{name, randomPassword(), machineName_ + "\\" + name};
        auto added = trellis::security::addUser(name, a.password);
        EXPECT_TRUE(added.ok()) << name;
        return a;
    }

    // A program sits in a folder of its own name, so "Ortavel12" becomes
    // Chapter12/Ortavel12/Ortavel12 below the stage.
    Shown run(const std::string& program, const std::string& script) {
        return runAt(stagePath("Chapter12/" + program + "/" + program), script);
    }
    // Runs one program to its end with the given script and returns what was added to the journal
    // meanwhile. Tests that run a copy of a program outside the stage call this directly with the
    // copy's path.
    Shown runAt(const std::string& path, const std::string& script) {
        // The counter keeps repeated runs of one program apart: the first two runs of Ortavel12 in
        // a test get the tags Ortavel120 and Ortavel121, hence separate script files.
        const std::string tag = fs::path(path).filename().string() + std::to_string(n_++);
        const std::string file = machine_.dir() + "/" + tag + ".script";
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before the program that reads it starts.
        std::ofstream(file) << "timeout 60\n" << script;
        // The journal grows through the whole test. With 12 records there before the run, the read
        // afterwards starts behind those 12, so boxes and log texts of earlier runs can't be
        // mistaken for this one's. Records that hosts write during the run are included.
        const size_t before = journal::read(journalFile()).size();
        ChildResult r = runChild({path, "--script=" + file}, machine_.dir(), tag);
        return Shown{{r, journal::read(journalFile(), before)}};
    }
    std::string journalFile() const { return machine_.dir() + "/desktop.journal"; }

    // Ortavel12's script: the four inputs typed as given (a backslash is escaped in a script), then the button.
    static std::string setupScript(const std::string& user1, const std::string& password1, const std::string& user2,
                                   const std::string& password2) {
        // Each backslash is doubled for the script's escaping: MACHINE\Ch12First is written as
        // MACHINE\\Ch12First and reaches the text box with a single one. Blanks are passed on
        // unchanged, which the tests use to check trimming.
        auto typed = [](const std::string& s) {
            std::string out;
            for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
            return out;
        };
        // The click comes last because it starts the set-up with whatever the four boxes hold at
        // that moment.
        return "set UserID1 " + typed(user1) + "\nset UserPassword1 " + password1 + "\nset UserID2 " + typed(user2) +
               "\nset UserPassword2 " + password2 + "\nclick CmdAdd\n";
    }
    // Brings the machine to the state most tests start from: the three applications are in the
    // catalog, with SecurityApp1 under the first account and SecurityApp2 under the second. The
    // completion box must be the only box of the run; if it is not, the failure message carries
    // the set-up's log.
    void setUpTopic() {
        Shown r = run("Ortavel12", setupScript(first_.qualified, first_.password, second_.qualified, second_.password));
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        ASSERT_EQ(r.boxes(), (std::vector<Box>{{"Ortavel12", kComplete}})) << r.log();
    }

    // The catalog object is made on first use and kept in catalog_, but the collection is fetched
    // and populated anew on each call. A caller thus sees the catalog as it is now, including
    // changes saved through an earlier collection.
    ComPtr<ICatalogCollection> applications() {
        if (!catalog_) catalog_ = newCatalog();
        ComPtr<ICatalogCollection> apps = getCollection(catalog_.get(), "Applications");
        populate(apps.get());
        return apps;
    }
    // Gives an empty pointer when no application has the name, so callers assert on the result
    // before they use it.
    ComPtr<ICatalogObject> application(ICatalogCollection* apps, const std::string& name) {
        for (auto& app : items(apps))
            if (objectName(app.get()).toString() == String(name)) return app;
        return {};
    }
    // The keys lead down to the wanted collection: none for Applications, the application's key
    // for Components and Roles, and the application's key followed by the role's for UsersInRole.
    // The entries come from complus::readCollection, not through the administration objects that
    // applications() uses.
    std::vector<complus::CatalogEntry> entries(const char* collection, const std::vector<std::u16string>& keys = {}) {
        std::vector<complus::CatalogEntry> out;
        EXPECT_EQ(complus::readCollection(collection, keys, out), S_OK) << collection;
        return out;
    }
    static std::string text(const complus::CatalogEntry& e, const char* property) {
        const complus::Value* v = e.find(property);
        return v ? u8(v->text) : "<none>";
    }
    // The result points into the vector passed in, so that vector must outlive it; the callers
    // keep theirs in a local variable. It is null when no entry has the name.
    const complus::CatalogEntry* entryNamed(const std::vector<complus::CatalogEntry>& all, const std::string& name) {
        for (const auto& e : all)
            if (text(e, "Name") == name) return &e;
        return nullptr;
    }

    // A file in the machine directory that only the named account may open.
    std::string protectedFile(const std::string& account) {
        // The text is written before the protection goes on, because the account admitted
        // afterwards need not be the test's own. Each call uses the same path, so a second call in
        // a test changes who may open that one file.
        std::string path = machine_.dir() + "/protected.txt";
        std::ofstream(path) << "only for one\n";
        auto done = trellis::security::protect(path, {account});
        EXPECT_TRUE(done.ok());
        return path;
    }

    // The application's host goes, so that the next call starts it again with the catalog as it is now.
    void restart(const std::string& name) {
        // This call must come first: it creates catalog_ if need be, and the shutdown below goes
        // through that pointer.
        auto apps = applications();
        auto app = application(apps.get(), name);
        ASSERT_TRUE(app);
        ASSERT_EQ(catalog_->ShutdownApplication(BstrArg(objectKey(app.get()).toString())), S_OK);
    }

    std::string machineName_, interactive_;
    Account first_, second_;
    // Stays empty until applications() is first called. Code that uses it directly, such as
    // restart, has to call applications() before.
    ComPtr<ICOMAdminCatalog> catalog_;
    int n_ = 0;
};

// ---- Ortavel12 ------------------------------------------------------------------------------------------

TEST_F(SecurityTopicTest, SetupCreatesTheApplicationsUnderTheTypedAccountsWithRoles) {
    // Blanks around a password are not part of it.
    Shown r = run("Ortavel12", setupScript("  " + first_.qualified, " " + first_.password + "  ", second_.qualified,
                                           second_.password));
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    EXPECT_EQ(r.boxes(), (std::vector<Box>{{"Ortavel12", kComplete}}));
    // The log is compared as a whole, so the order counts too: each application is followed by its
    // components, and the roles come after the first application's component. Only one "Added
    // User" line appears, which agrees with the role check below, where only Everyone Role has a
    // member.
    EXPECT_EQ(r.log(), lines({
                           "\"" + kSecurityApp + "\" added to the Catalog. ",
                           "Added component: " + kWardlet + " To the COM+ Catalog. ",
                           "Added: \"Traders\" role to COM+ Application.",
                           "Added: \"HeadTraders\" role to COM+ Application.",
                           "Added: \"Everyone Role\" role to COM+ Application.",
                           "Added User: \"Everyone\" to Role.",
                           "\"" + kApp1 + "\" added to the Catalog. ",
                           "Added component: " + kBastion + " To the COM+ Catalog. ",
                           "Added component: " + kMimicorvex + " To the COM+ Catalog. ",
                           "Added component: " + kMimicor1 + " To the COM+ Catalog. ",
                           "\"" + kApp2 + "\" added to the Catalog. ",
                           "Added component: " + kRampell + " To the COM+ Catalog. ",
                           "Added component: " + kMimicor2 + " To the COM+ Catalog. ",
                       }));

    auto apps = entries("Applications");
    struct Expected {
        std::string name, identity;
        std::vector<std::string> progIds;
    };
    // Each row ties an application to the identity it must run under and to the ProgIDs of its
    // components, in the order in which the set-up logged their files. The file Mimicorvex.dll
    // shows up here as Mimicoral.ImpersonateVB.
    for (const Expected& e : std::vector<Expected>{
             {kSecurityApp, "Interactive User", {"Wardlet.SecurityContext"}},
             {kApp1, first_.qualified, {"Bastion.SecurityA", "Mimicoral.ImpersonateVB", "Mimicor1.Mimicor1.1"}},
             {kApp2, second_.qualified, {"Rampell.SecurityB", "Mimicor2.Mimicor2.1"}},
         }) {
        SCOPED_TRACE(e.name);
        const complus::CatalogEntry* app = entryNamed(apps, e.name);
        ASSERT_TRUE(app);
        EXPECT_EQ(text(*app, "Identity"), e.identity);
        EXPECT_EQ(app->find("Authentication")->number, 4);
        // The trade tests build on this value. While access checks are off every role answers
        // true, so TradesFollowTheCallersRoles has to turn them on before roles make a difference.
        EXPECT_FALSE(app->find("ApplicationAccessChecksEnabled")->isTrue());
        std::vector<std::string> progIds;
        for (const auto& c : entries("Components", {app->key})) progIds.push_back(text(c, "ProgID"));
        EXPECT_EQ(progIds, e.progIds);
    }
    const complus::CatalogEntry* security = entryNamed(apps, kSecurityApp);
    ASSERT_TRUE(security);
    std::vector<std::string> roles;
    // The role's key is only good together with its application's, so both are passed to reach the
    // role's users. The names are gathered in the order read and compared after the loop, which
    // also catches a role too many.
    for (const auto& role : entries("Roles", {security->key})) {
        roles.push_back(text(role, "Name"));
        std::vector<std::string> users;
        for (const auto& u : entries("UsersInRole", {security->key, role.key})) users.push_back(text(u, "User"));
        EXPECT_EQ(users, text(role, "Name") == "Everyone Role" ? std::vector<std::string>{"Everyone"}
                                                               : std::vector<std::string>{});
    }
    EXPECT_EQ(roles, (std::vector<std::string>{"Traders", "HeadTraders", "Everyone Role"}));

    // The passwords were typed into password boxes and kept by the catalog: neither the journal of any
    // process nor the catalog's store holds them as typed.
    for (const std::string& file : {journalFile(), machine_.dir() + "/catalog.db", machine_.dir() + "/catalog.db-wal"}) {
        SCOPED_TRACE(file);
        const std::string all = fileText(file);
        EXPECT_EQ(all.find(first_.password), std::string::npos);
        EXPECT_EQ(all.find(second_.password), std::string::npos);
    }
}

TEST_F(SecurityTopicTest, SetupAgainGivesTheApplicationsTheAccountsTypedThisTime) {
    setUpTopic();
    // The two accounts are swapped. With the same ones typed again, an identity that was updated
    // could not be told from one that was left alone.
    Shown r = run("Ortavel12", setupScript(second_.qualified, second_.password, first_.qualified, first_.password));
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    EXPECT_EQ(r.boxes(), (std::vector<Box>{{"Ortavel12", kComplete}}));
    // Compared with a first run, the role and user lines are gone, and each component is refused
    // because it is already in the catalog. None of this stops the set-up, which still ends with
    // its completion box.
    EXPECT_EQ(r.log(), lines({
                           "\"" + kSecurityApp + "\" already exists in the Catalog. ",
                           "Error Adding component: " + kWardlet + kNotInstalled,
                           "\"" + kApp1 + "\" already exists in the Catalog. ",
                           "Error Adding component: " + kBastion + kNotInstalled,
                           "Error Adding component: " + kMimicorvex + kNotInstalled,
                           "Error Adding component: " + kMimicor1 + kNotInstalled,
                           "\"" + kApp2 + "\" already exists in the Catalog. ",
                           "Error Adding component: " + kRampell + kNotInstalled,
                           "Error Adding component: " + kMimicor2 + kNotInstalled,
                       }));
    auto apps = entries("Applications");
    // Three applications after two runs show that the second run reused the existing ones. The
    // role count below shows the same for the roles.
    ASSERT_EQ(apps.size(), 3u);
    // The identities are now crossed: SecurityApp1 has the second account and SecurityApp2 the
    // first.
    EXPECT_EQ(text(*entryNamed(apps, kApp1), "Identity"), second_.qualified);
    EXPECT_EQ(text(*entryNamed(apps, kApp2), "Identity"), first_.qualified);
    EXPECT_EQ(entries("Roles", {entryNamed(apps, kSecurityApp)->key}).size(), 3u);
}

TEST_F(SecurityTopicTest, SetupRefusesMissingInputsAndReportsARefusedAccount) {
    struct Row {
        const char* name;
        std::string user1, password1, user2, password2;
        std::vector<Box> boxes;
        std::vector<std::string> log;
        std::vector<std::string> applications;  // in the catalog afterwards
    };
    // A fresh random value can't match the real password except by a vanishing chance, and it is
    // distinctive enough to be searched for in the journal afterwards.
    const std::string wrong = randomPassword();
    // The rows share one machine, so their order matters. The first two leave no application
    // behind and expect none; the last adds two. If it ran earlier, the rows after it would find
    // its applications in the catalog.
    const std::vector<Row> rows = {
        {"an empty password", first_.qualified, first_.password, second_.qualified, "",
         {{"Ortavel12", kNeedAccounts}}, {}, {}},
        {"an account of blanks only", "   ", first_.password, second_.qualified, second_.password,
         {{"Ortavel12", kNeedAccounts}}, {}, {}},
        // The second account's password is wrong: its application is not written, the others are.
        {"a refused password", first_.qualified, first_.password, second_.qualified, wrong,
         {{"Ortavel12", kComplete}},
         {"\"" + kSecurityApp + "\" added to the Catalog. ", "Added component: " + kWardlet + " To the COM+ Catalog. ",
          "Added: \"Traders\" role to COM+ Application.", "Added: \"HeadTraders\" role to COM+ Application.",
          "Added: \"Everyone Role\" role to COM+ Application.", "Added User: \"Everyone\" to Role.",
          "\"" + kApp1 + "\" added to the Catalog. ", "Added component: " + kBastion + " To the COM+ Catalog. ",
          "Added component: " + kMimicorvex + " To the COM+ Catalog. ",
          "Added component: " + kMimicor1 + " To the COM+ Catalog. ",
          "\"" + kApp2 + "\" could NOT be added to the Catalog, \r\nEnsure the provided UserIDs and Passwords are correct"},
         {kSecurityApp, kApp1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Shown r = run("Ortavel12", setupScript(row.user1, row.password1, row.user2, row.password2));
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        EXPECT_EQ(r.boxes(), row.boxes);
        EXPECT_EQ(r.log(), row.log.empty() ? "" : lines(row.log));
        std::vector<std::string> names;
        // A refused set-up may leave no catalog store at all. The list of names then stays empty,
        // which is what such a row expects.
        if (fs::exists(machine_.dir() + "/catalog.db"))
            for (const auto& app : entries("Applications")) names.push_back(text(app, "Name"));
        EXPECT_EQ(names, row.applications);
        // The button is usable again after the click, whatever ended it.
        std::string lastEnabled;
        // Later records overwrite earlier ones, so the value after the loop is the last one set.
        // If the property was never set the string stays empty, and the check fails as well.
        for (const auto& rec : r.records)
            if (rec.kind() == "control-set" && rec.get("control") == "CmdAdd" && rec.get("property") == "Enabled")
                lastEnabled = rec.get("value");
        EXPECT_EQ(lastEnabled, "True");
        EXPECT_EQ(fileText(journalFile()).find(wrong), std::string::npos);
    }
}

TEST_F(SecurityTopicTest, SetupFromATreeWithAMissingOrBrokenComponentFile) {
    // Trees of the test's own: Chapter12 as staged, with one file taken out or replaced.
    struct Row {
        const char* name;
        std::string file;  // relative to Chapter12
        bool remove;       // else replaced by a file that is no component
        std::vector<Box> boxes;
        std::vector<std::string> logStart;  // the log's first lines
    };
    // The rows show two kinds of trouble. A missing file is found before anything is added, so
    // there is one box and no log. A file that is there but is no component costs only its own
    // line in the log, and the set-up goes on to its completion box.
    const std::vector<Row> rows = {
        {"Mimicor2 missing", "c++/Cloaking/Mimicor2/Debug/Mimicor2.dll", true,
         {{"Ortavel12", kMimicor2 + " does not exist. \r\nPlease specify a valid path name"}}, {}},
        // The roles of the first application are added although its component is not.
        {"Wardlet no component", "Visual Basic/SecurityContext/VBSecurityContext/Wardlet.dll", false,
         {{"Ortavel12", kComplete}},
         {"\"" + kSecurityApp + "\" added to the Catalog. ", "Error Adding component: " + kWardlet + kNotInstalled,
          "Added: \"Traders\" role to COM+ Application.", "Added: \"HeadTraders\" role to COM+ Application.",
          "Added: \"Everyone Role\" role to COM+ Application.", "Added User: \"Everyone\" to Role."}},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a full copy of its own, tree0/Chapter12 and tree1/Chapter12, so one row's
        // damage does not reach the next or the stage. The program has to be run from inside the
        // copy, since it looks for the components relative to its own folder.
        fs::path tree = fs::path(machine_.dir()) / ("tree" + std::to_string(n++)) / "Chapter12";
        // The copy creates the Chapter12 folder itself but not the folders above it.
        fs::create_directories(tree.parent_path());
        fs::copy(stagePath("Chapter12"), tree, fs::copy_options::recursive);
        fs::remove(tree / row.file);
        if (!row.remove) std::ofstream(tree / row.file) << "not a library\n";
        Shown r = runAt((tree / "Ortavel12/Ortavel12").string(),
                        setupScript(first_.qualified, first_.password, second_.qualified, second_.password));
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        EXPECT_EQ(r.boxes(), row.boxes);
        const std::string expected = row.logStart.empty() ? "" : lines(row.logStart);
        // Only the start of the log is compared; the lines of the other two applications are
        // covered by the first set-up test. In the row with a missing file the expected start is
        // empty, which any log would match, so the check below demands an empty log.
        EXPECT_EQ(r.log().substr(0, expected.size()), expected);
        if (row.remove) {
            EXPECT_EQ(r.log(), "");
        }
    }
}

TEST_F(SecurityTopicTest, EachProgramOpensItsWindow) {
    // The set-up has to come first because Wardletcall creates its component while it loads and
    // ends with an error if it can't.
    setUpTopic();
    struct Row {
        std::string program, window, caption, width, height;
    };
    const std::vector<Row> rows = {
        {"Ortavel12", "SetupFrm", "Quarrendon, Setup for Chapter 12", "7815", "6840"},
        {"Shroudcall", "ShroudcallFrm", "Quarrendon, Chapter 12 -- Mimicoral Client", "6510", "4005"},
        {"Mimicorcall", "VBMimicrocall", "Quarrendon, Chapter 12 -- Mimicoral Client", "6600", "5250"},
        {"Marchland", "SecurityClient", "Quarrendon, Chapter 12 -- Security Boundary Client", "4680", "3450"},
        {"Wardletcall", "VBSecurityClientFrm", "Quarrendon, Chapter 12 -- Wardletcall", "5145", "3210"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program);
        Shown r = run(row.program, "close\n");
        EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
        const journal::Record* open = nullptr;
        // A later window-open record replaces an earlier one, so the last window opened in the run
        // is the one compared. The sizes are compared as the text the journal holds.
        for (const auto& rec : r.records)
            if (rec.kind() == "window-open") open = &rec;
        ASSERT_TRUE(open);
        EXPECT_EQ(open->get("window"), row.window);
        EXPECT_EQ(open->get("caption"), row.caption);
        EXPECT_EQ(open->get("width"), row.width);
        EXPECT_EQ(open->get("height"), row.height);
    }
}

// ---- Cloaking: Shroudcall -> Mimicor1 (first account) -> Mimicor2 (second account) ------------------------

std::string mimicor2Log(const std::string& before, const std::string& after, const std::string& file,
                        bool openBefore, bool openAfter) {
    // Builds the whole log of one successful Mimicor2 call: the account and an attempt to open the
    // file, then the same again after impersonation. For a caller who may open the file while the
    // component's account may not, the first attempt reads "Could not open" and the second
    // "Successfully opened".
    auto open = [&](bool ok) { return std::string(ok ? "Mimicor2: Successfully opened " : "Mimicor2: Could not open ") + file; };
    // The spellings Mimicro2 and Mimicor2 both occur in the component's text, and the comparison
    // is exact, so they have to stay as they are.
    return lines({
        "Mimicro2: Account credentials BEFORE Impersonation: " + before,
        "Mimicor2: Trying to open " + file,
        open(openBefore),
        "",
        "",
        "Mimicor2: Successfully Impersonated Caller.",
        "",
        "Mimicro2: Account credentials AFTER impersonation: " + after,
        "Mimicor2: Trying to open " + file,
        open(openAfter),
    });
}

TEST_F(SecurityTopicTest, CloakingDecidesWhichIdentityReachesMimicor2) {
    setUpTopic();
    // With the file reserved for the client, the result of the second attempt shows whose identity
    // arrived. Without cloaking Mimicor2 impersonates the first account and is refused; with it
    // the client's account arrives and the file opens.
    const std::string file = protectedFile(interactive_);
    const std::string logFile = machine_.dir() + "/cloaking.log";
    struct Row {
        const char* name;
        int cloaking;   // 0 and 1 from the dialog's check box; others only through the interface
        std::string after;
    };
    const std::vector<Row> rows = {
        {"no cloaking: the relay's own account", 0, first_.qualified},
        {"static cloaking: the client's account", 1, interactive_},
        {"dynamic cloaking: the client's account", 2, interactive_},
        {"any other value is dynamic cloaking", -1, interactive_},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The old text has to be gone afterwards, because the whole file is compared. A log that
        // was appended to would fail.
        std::ofstream(logFile) << "left from before\n";
        if (row.cloaking == 0 || row.cloaking == 1) {
            // Both paths are typed with extra blanks around them. The expected log names the file
            // without any, so the row also checks that they are trimmed.
            Shown r = run("Shroudcall", "set Text1  " + logFile + " \nset Text2 " + file + "  \ncheck Cloaking " +
                                            std::to_string(row.cloaking) + "\nclick Command1\nclose\n");
            ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
            EXPECT_EQ(r.boxes(), (std::vector<Box>{{"Shroudcall",
                                                    "Cloaking components have been run. Examine the log file for "
                                                    "results."}}));
        } else {
            // Here the test process takes the dialog's place as the client. It runs under the same
            // interactive account, so the expected identities are those of the dialog rows.
            ComPtr<IMimicor1> relay;
            ASSERT_EQ(CoCreateInstance(CLSID_Mimicor1, nullptr, CLSCTX_ALL, IID_IMimicor1, relay.putVoid()), S_OK);
            ASSERT_EQ(relay->CallMimicor2(BstrArg(String(file)), BstrArg(String(logFile)), row.cloaking), S_OK);
        }
        // Only the client may open the file: Mimicor2's own account never can.
        EXPECT_EQ(fileText(logFile), mimicor2Log(second_.qualified, row.after, file, false, row.after == interactive_));
    }
}

TEST_F(SecurityTopicTest, Mimicor2OutsideAServedCallLogsItsProcessAccountAndTheRefusal) {
    // Registered, not configured, created in this process: nobody called it through COM, so there is no
    // caller to impersonate and the thread has no token of its own.
    ChildResult reg = runChild({std::string(TRELLIS_TEST_BIN) + "/regsvr",
                                stagePath("Chapter12/c++/Cloaking/Mimicor2/Debug/Mimicor2.dll")},
                               machine_.dir(), "regsvr");
    ASSERT_EQ(reg.exitCode, 0) << reg.err;
    ComPtr<IMimicor2> logger;
    // The in-process context makes the component run right here, which is why the log names the
    // interactive account instead of the second one.
    ASSERT_EQ(CoCreateInstance(CLSID_Mimicor2, nullptr, CLSCTX_INPROC_SERVER, IID_IMimicor2, logger.putVoid()), S_OK);
    const std::string logFile = machine_.dir() + "/direct.log";
    // The path does not exist, so the attempt to open it fails whatever the account, and the log's
    // third line is fixed.
    const std::string missing = machine_.dir() + "/no-such-file";
    for (int call = 0; call < 2; ++call) {  // the second call's lines replace the first's
        // RPC_E_CALL_COMPLETE has the value 80010117, the number in the log's last line. The
        // component logs the refusal and also returns it, and it makes no second attempt to open
        // the file.
        EXPECT_EQ(logger->Mimicorcall(BstrArg(String(missing)), BstrArg(String(logFile))), RPC_E_CALL_COMPLETE);
        EXPECT_EQ(fileText(logFile), lines({
                                         "Mimicro2: Account credentials BEFORE Impersonation: " + interactive_,
                                         "Mimicor2: Trying to open " + missing,
                                         "Mimicor2: Could not open " + missing,
                                         "",
                                         "Mimicor2: Mimicrovex failed.: 80010117",
                                     }));
    }
    // A path that does not fit the call's 199-character area is refused before anything is written.
    EXPECT_EQ(logger->Mimicorcall(BstrArg(String(missing)), BstrArg(String(machine_.dir() + "/" + std::string(200, 'x')))),
              E_INVALIDARG);
}

TEST_F(SecurityTopicTest, ShroudcallNeedsBothPathsAndReportsAFailedCall) {
    setUpTopic();
    const std::string logFile = machine_.dir() + "/never.log";
    const std::string asked = "Please specify a log file and a protection file.";
    // Two ways to leave a path out: here the second box holds only blanks, and in the next run the
    // first box is never set. Both must lead to the same question.
    EXPECT_EQ(run("Shroudcall", "set Text1 " + logFile + "\nset Text2    \nclick Command1\nclose\n").boxes(),
              (std::vector<Box>{{"Shroudcall", asked}}));
    EXPECT_EQ(run("Shroudcall", "set Text2 " + logFile + "\nclick Command1\nclose\n").boxes(),
              (std::vector<Box>{{"Shroudcall", asked}}));
    // Neither refused click reached Mimicor2, so the path typed in both runs still has no file.
    EXPECT_FALSE(fs::exists(logFile));
    // A log file that cannot be created: Mimicor2's failure comes back through the relay.
    Shown r = run("Shroudcall", "set Text1 " + machine_.dir() + "/no/such/dir/x.log\nset Text2 " + logFile +
                                    "\nclick Command1\nclose\n");
    ASSERT_EQ(r.boxes().size(), 1u);
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // prefix. 80070003 is the Windows error 3, path not found, as an HRESULT. The description
    // after the colon is left open.
    EXPECT_EQ(r.boxes()[0].text.rfind("Error running ComponentA: 80070003:", 0), 0u) << r.boxes()[0].text;
    EXPECT_NE(r.boxes()[0].text.find("\r\nMake sure the Mimicor1 and Mimicor2 components are properly configured in "
                                     "the COM+ Catalog. \r\nEither configure them manually or run the Ortavel12 "
                                     "program."),
              std::string::npos);
}

// ---- Mimicorcall -> ImpersonateVB (first account) ---------------------------------------------------------

TEST_F(SecurityTopicTest, MimicorcallShowsBothAttempts) {
    setUpTopic();
    struct Row {
        const char* name;
        std::string onlyFor;  // the account that may open the file
        bool component, caller;
    };
    // The component runs under the first account and the caller is the interactive one, so a file
    // reserved for one of them lets exactly one attempt through: reserved for the first account,
    // it gives "Opened" and then "Could not open".
    const std::vector<Row> rows = {
        {"only the caller may open it", interactive_, false, true},
        {"only the component's account may open it", first_.qualified, true, false},
        // The binary open makes a missing file where it may.
        {"a missing file in a folder open to both", "", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row without an account uses this path, which no row creates beforehand; the others
        // replace it with the protected file.
        std::string file = machine_.dir() + "/missing.txt";
        if (!row.onlyFor.empty()) file = protectedFile(row.onlyFor);
        Shown r = run("Mimicorcall", "set Text2 " + file + "\nclick Command1\nclose\n");
        ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
        auto result = [](bool ok) { return std::string(ok ? "Opened: " : "Could not open: "); };
        EXPECT_EQ(r.boxes(), (std::vector<Box>{{"Mimicorcall",
                                                "Trying to open file under component identity: \r\n" +
                                                    result(row.component) + file +
                                                    "\r\n\r\nImpersonating client\r\n\r\nTrying to open file under "
                                                    "inhertied identity: \r\n" +
                                                    result(row.caller) + file}}));
    }
    // Blanks alone count as no file: the dialog asks for one and shows nothing else.
    EXPECT_EQ(run("Mimicorcall", "set Text2   \nclick Command1\nclose\n").boxes(),
              (std::vector<Box>{{"Mimicorcall", "Please specify a file to test."}}));
}

// ---- Marchland -> SecurityA (first account) -> SecurityB (second account) -------------------------------

TEST_F(SecurityTopicTest, MarchlandShowsTheChainOfTwoCallers) {
    setUpTopic();
    Shown r = run("Marchland", "click Command1\nclose\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    // Two hops give two callers, the earliest first: the client that called SecurityA, then the
    // first account, under which SecurityA called SecurityB. The second account runs SecurityB but
    // calls nobody, so it is not in the list.
    EXPECT_EQ(r.boxes(), (std::vector<Box>{{"Marchland", "Number of Callers in Chain: 2\r\n\r\nCaller " + interactive_ +
                                                              "\r\nCaller " + first_.qualified + "\r\n"}}));
}

TEST_F(SecurityTopicTest, SecurityAOutsideComPlusHasNoCallContext) {
    // Registered but not configured: both classes run in the caller's process, with no security call context.
    for (const char* lib : {"Chapter12/Visual Basic/SecurityBoundary/SecurityB/Rampell.dll",
                            "Chapter12/Visual Basic/SecurityBoundary/SecurityA/Bastion.dll"}) {
        // regsvr only registers the class. Since setUpTopic is not run here, no application hosts
        // these components, which is the difference from the test above.
        ChildResult reg = runChild({std::string(TRELLIS_TEST_BIN) + "/regsvr", stagePath(lib)}, machine_.dir(),
                                   "regsvr");
        ASSERT_EQ(reg.exitCode, 0) << reg.err;
    }
    Shown r = run("Marchland", "click Command1\nclose\n");
    ASSERT_EQ(r.boxes().size(), 1u);
    // 8004E004 is CONTEXT_E_NOCONTEXT. Only the start of the text is compared, as the description
    // after the colon is not the point here.
    EXPECT_EQ(r.boxes()[0].text.rfind("Error running ComponentA: 8004E004:", 0), 0u) << r.boxes()[0].text;
}

// ---- Wardletcall -> SecurityContext ("Quarendale Chapter 12 (Security)") ---------------------------------

TEST_F(SecurityTopicTest, WardletcallListsTheItemsAndTradesWithChecksOff) {
    setUpTopic();
    // With the application's access checks off every role answers true: the trade at 1.5 goes through silently.
    // Each list is numbered from 1 afresh.
    Shown r = run("Wardletcall", "click Command1\nclick Command2\nclick Command1\nclose\n");
    ASSERT_EQ(r.result.exitCode, 0) << r.result.err;
    const Box items{"Wardlet",
                    "Items in the SecurityCallContext collection: \r\n\r\n1.) NumCallers\r\n"
                    "2.) MinAuthenticationLevel\r\n3.) Callers\r\n4.) DirectCaller\r\n5.) OriginalCaller\r\n"};
    // Three clicks leave just two boxes. A refused trade would put a third one between them, like
    // the box at the end of TradesFollowTheCallersRoles.
    EXPECT_EQ(r.boxes(), (std::vector<Box>{items, items}));
}

TEST_F(SecurityTopicTest, WardletcallTakesTheClassAndInterfaceFromItsSettings) {
    setUpTopic();
    const std::string items =
        "Items in the SecurityCallContext collection: \r\n\r\n1.) NumCallers\r\n2.) MinAuthenticationLevel\r\n"
        "3.) Callers\r\n4.) DirectCaller\r\n5.) OriginalCaller\r\n";
    struct Row {
        const char* name;
        std::string settings;  // Wardletcall.ini beside the program
        int exitCode;
        std::vector<Box> boxes;
    };
    // The first row must behave as if there were no settings file. It also covers what the file
    // may contain: a comment, an empty line, an equals sign with and without blanks, and
    // identifiers in small or capital letters. The other rows end the program with code 1 and a
    // single box, although the script goes on to click Command1.
    const std::vector<Row> rows = {
        {"the defaults written out, with a comment",
         "; this chapter's class\nClassID = {c93119ce-a895-4fe0-a947-7b939fe9d1b2}\n\n"
         "InterfaceID={F115A6FF-03DE-4099-82F6-26E8F24AB910}\n",
         0, {{"Wardlet", items}}},
        // The class is there but does not answer the interface: Load fails.
        {"an interface the class lacks", "InterfaceID = {00D12ECA-521D-4146-9FA3-E61BF026D3FD}\n", 1,
         {{"Wardletcall", "Run-time error '430':\n\nClass does not support Automation or does not support expected "
                          "interface"}}},
        {"a class that is not there", "ClassID = {00000000-1111-2222-3333-444444444444}\n", 1,
         {{"Wardletcall", "Run-time error '429':\n\nActiveX component can't create object"}}},
        {"a value that is no identifier", "ClassID = Wardlet.SecurityContext\n", 1,
         {{"Wardletcall", "Run-time error '13':\n\nType mismatch"}}},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The settings are read from beside the program, so each row runs a copy in a folder of
        // its own. That keeps the stage unchanged and one row's settings away from the next.
        fs::path dir = fs::path(machine_.dir()) / ("wardletcall" + std::to_string(n++));
        fs::create_directories(dir);
        fs::copy_file(stagePath("Chapter12/Wardletcall/Wardletcall"), dir / "Wardletcall");
        std::ofstream(dir / "Wardletcall.ini") << row.settings;
        Shown r = runAt((dir / "Wardletcall").string(), "click Command1\nclose\n");
        EXPECT_EQ(r.result.exitCode, row.exitCode) << r.result.err;
        EXPECT_EQ(r.boxes(), row.boxes);
    }
}

TEST_F(SecurityTopicTest, TradesFollowTheCallersRoles) {
    setUpTopic();
    {
        auto apps = applications();
        auto app = application(apps.get(), kSecurityApp);
        ASSERT_TRUE(app);
        // The new value is stored only when saveChanges is called on the collection. The host that
        // setRoles leaves to be started afterwards then works with checks on.
        setValue(app.get(), "ApplicationAccessChecksEnabled", true);
        saveChanges(apps.get());
    }
    // Puts the test's account (the caller) into exactly the roles named.
    auto setRoles = [&](bool trader, bool headTrader) {
        // The collections are fetched again on each call, so the loop below sees the members that
        // the previous call saved and not an older copy.
        auto apps = applications();
        auto app = application(apps.get(), kSecurityApp);
        auto roles = getCollection(apps.get(), "Roles", objectKey(app.get()));
        populate(roles.get());
        for (auto& role : items(roles.get())) {
            std::string name = value(role.get(), "Name").toString().utf8();
            // This role keeps the member that the set-up gave it; only the two roles that the rows
            // vary are rewritten.
            if (name == "Everyone Role") continue;
            auto users = getCollection(roles.get(), "UsersInRole", objectKey(role.get()));
            // The first entry is removed until none is left, because the ones behind it move up
            // after each removal; counting an index upwards would skip some.
            populate(users.get());
            while (!items(users.get()).empty()) ASSERT_EQ(users->Remove(0), S_OK);
            if ((name == "Traders" && trader) || (name == "HeadTraders" && headTrader)) {
                auto user = add(users.get());
                setValue(user.get(), "User", String(interactive_));
            }
            // Saved for both roles, also when nobody was added: removals are pending changes too,
            // and a role that should end up empty would otherwise keep its old member.
            saveChanges(users.get());
        }
        restart(kSecurityApp);
    };
    struct Row {
        bool trader, headTrader;
        double price;
        bool accepted;
    };
    // The rows sit on both sides of each limit. A trader alone gets 999999.99 through but not
    // 1000000; a head trader gets 1000000 through but not 5000000. Holding both roles gives the
    // head trader's limit and no more. Negative prices pass with either role, and without a role
    // even 1.5 is refused.
    const std::vector<Row> rows = {
        {true, false, 999999.99, true},     {true, false, 1000000.0, false},  {false, true, 1000000.0, true},
        {false, true, 5000000.0, false},    {true, true, 5000000.0, false},   {true, true, 4999999.99, true},
        {true, false, -5.0, true},          {false, true, -5.0, true},        {false, false, 1.5, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "trader " << row.trader << ", head trader " << row.headTrader
                                          << ", price " << row.price);
        setRoles(row.trader, row.headTrader);
        // The object is created after setRoles has shut the host down, so it lives in a new host
        // that has read this row's roles. An object kept from an earlier row would belong to a
        // host that is gone.
        ComPtr<_SecurityContext> trade;
        ASSERT_EQ(CoCreateInstance(CLSID_SecurityContext, nullptr, CLSCTX_ALL, IID__SecurityContext, trade.putVoid()),
                  S_OK);
        // The call takes a pointer to the string, so the test owns a real BSTR, checks it
        // afterwards and frees it at the end of the row.
        BSTR cusip = SysAllocString(u"Somecusip");
        int32_t qty = 500;
        double price = row.price;
        // Clears any error object left on this thread, so that the one fetched after a refusal can
        // only come from this call.
        SetErrorInfo(0, nullptr);
        HRESULT hr = trade->EnterTrade(&cusip, &qty, &price);
        // The low part of 800A0046 is hexadecimal 46, which is 70, the run time's error number for
        // "Permission denied". The cast is needed because the literal is unsigned and HRESULT is
        // signed.
        EXPECT_EQ(hr, row.accepted ? S_OK : HRESULT(0x800A0046));
        if (!row.accepted) {
            // The refusal brings the component's own error object, which it vouches for through the proxy:
            // the run time's description of error 70.
            ComPtr<ISupportErrorInfo> support;
            ASSERT_EQ(trade->QueryInterface(IID_ISupportErrorInfo, support.putVoid()), S_OK);
            EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID__SecurityContext), S_OK);
            IErrorInfo* info = nullptr;
            // This hands the error object over and clears it from the thread, so the reference
            // belongs to the test and is released below. S_OK also proves that there was one:
            // without an error object the result is S_FALSE.
            ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
            BSTR description = nullptr;
            EXPECT_EQ(info->GetDescription(&description), S_OK);
            // A null BSTR counts as an empty string, and SysStringLen gives 0 for it, so a missing
            // description fails the comparison and does not crash the test.
            EXPECT_EQ(std::u16string(description ? description : u"", SysStringLen(description)),
                      u"Permission denied");
            SysFreeString(description);
            info->Release();
        }
        // Only price is read; nothing comes back changed.
        EXPECT_EQ(std::u16string(cusip, SysStringLen(cusip)), u"Somecusip");
        EXPECT_EQ(qty, 500);
        EXPECT_EQ(price, row.price);
        SysFreeString(cusip);
    }
    // The dialog's refused trade (the caller in neither role), as the user reads it.
    setRoles(false, false);
    // This is the click that went through silently while access checks were off. Now the dialog
    // shows the component's error number and description, followed by its advice on the
    // configuration.
    Shown r = run("Wardletcall", "click Command2\nclose\n");
    EXPECT_EQ(r.boxes(), (std::vector<Box>{{"Wardletcall",
                                            "Error executing EnterTrade(): 800A0046:Permission denied\r\nMake sure the "
                                            "SecurityContext component is properly configured in the COM+ Catalog. "
                                            "\r\nEither configure it manually or run the Ortavel12 program."}}));
}

}  // namespace
