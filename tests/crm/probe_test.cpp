// Redressprobe headless against the topic as Ortavel9 sets it up: the wrapper and the worker in the
// application's host, one transaction across the user's operations, committed or aborted, and the
// compensators undoing an aborted one. What the file holds is read from the file; what the programs show
// from the desktop journal.
#include "crm_topic.h"
#include "complus/application_host.h"
#include "forms/errors.h"

#include <signal.h>

using namespace crm_topic;

namespace {

const std::string kStart = accountFile({{"1", "100"}});
const std::string kAborted = "Could not perform the operation. The transaction has been aborted.";

std::string goldenPath(const std::string& name) { return std::string(CRM_GOLDEN_DIR) + "/" + name; }

// The operations' script lines.
std::string addOp(const std::string& account, const std::string& balance) {
    return "choose Add\nset AccountText " + account + "\nset BalanceText " + balance + "\nclick MakeChanges\n";
}
std::string removeOp(const std::string& account) {
    return "choose Remove\nset AccountText " + account + "\nclick MakeChanges\n";
}
std::string changeOp(const char* option, const std::string& account, const std::string& amount) {
    return std::string("choose ") + option + "\nset AccountText " + account + "\nset CreditText " + amount +
           "\nclick MakeChanges\n";
}

// How many times the script clicks MakeChanges.
int clicks(const std::string& script) {
    int n = 0;
    const std::string click = "click MakeChanges";
    for (size_t at = script.find(click); at != std::string::npos; at = script.find(click, at + 1)) ++n;
    return n;
}

class ProbeTest : public CrmTopicTest {
protected:
    void SetUp() override {
        CrmTopicTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(setUpTopic());
    }
    Shown runProbe(const std::string& script) { return run(probe(accountPath()), script + "close\n"); }

    // How often the view was pointed at the account file.
    int navigations(const Shown& s) {
        int n = 0;
        for (const auto& r : s.records)
            if (r.kind() == "control-set" && r.get("control") == "MyWeb" && r.get("property") == "Location" &&
                r.get("value") == accountPath())
                ++n;
        return n;
    }
};

struct OutcomeCase {
    const char* name;
    std::string before, script, committed;
    std::string aborted = {};  // empty: the file as it was before
};

TEST_F(ProbeTest, CommitKeepsTheChangesAndAbortUndoesThem) {
    const OutcomeCase cases[] = {
        {"add", kStart, addOp("7", "250"), slurp(goldenPath("added.xml"))},
        {"add to an empty root", accountFile({}), addOp("7", "100"), accountFile({{"7", "100"}})},
        {"credit", kStart, changeOp("Credit", "1", "2.5"), accountFile({{"1", "102.5"}})},
        {"debit below zero", kStart, changeOp("Debit", "1", "150"), accountFile({{"1", "-50"}})},
        {"remove: the account comes back at the end", accountFile({{"1", "100"}, {"2", "5"}}), removeOp("1"),
         accountFile({{"2", "5"}}), accountFile({{"2", "5"}, {"1", "100"}})},
        {"two operations in one transaction", kStart, addOp("3", "30") + changeOp("Credit", "1", "5"),
         accountFile({{"1", "105"}, {"3", "30"}})},
        {"the balance box is read only for Add", kStart, "set CreditText 9\n" + addOp("5", "12abc"),
         accountFile({{"1", "100"}, {"5", "12"}})},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeAccounts(c.before);
        Shown committed = runProbe(c.script + "click Commit\n");
        EXPECT_EQ(committed.result.exitCode, 0) << committed.result.err;
        EXPECT_EQ(accounts(), c.committed);
        EXPECT_EQ(committed.boxes(), std::vector<std::string>{});
        // At load and after each MakeChanges; Commit leaves the view.
        EXPECT_EQ(navigations(committed), 1 + clicks(c.script));

        writeAccounts(c.before);
        Shown aborted = runProbe(c.script + "click Abort\n");
        EXPECT_EQ(aborted.result.exitCode, 0) << aborted.result.err;
        // The compensators undo the file from the records; the view is pointed at it again after the wait.
        const std::string& undone = c.aborted.empty() ? c.before : c.aborted;
        EXPECT_TRUE(eventually([&] { return accounts() == undone; })) << accounts();
        EXPECT_EQ(navigations(aborted), 2 + clicks(c.script));
        EXPECT_EQ(aborted.boxes(), std::vector<std::string>{});
    }
}

TEST_F(ProbeTest, AWorkersAbortDoomsTheTransaction) {
    writeAccounts(kStart);
    // Adding an account that exists votes abort; the next operation finds the transaction aborted and ends it;
    // the one after that runs in a new transaction.
    size_t from = journalLength();
    Shown s = runProbe(addOp("1", "5") + changeOp("Credit", "1", "5") + addOp("8", "3") + "click Commit\n");
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    EXPECT_EQ(accounts(), accountFile({{"1", "100"}, {"8", "3"}}));
    EXPECT_EQ(trellis::testing::boxesOf(journal::read(journalFile(), from)),
              (std::vector<trellis::testing::Box>{{"Redressa", "Account already exists"}, {"Redressmantle", kAborted}}));
}

TEST_F(ProbeTest, CommitAfterAWorkersAbortEndsTheProgram) {
    // The root votes commit in a doomed transaction: the call fails, and the dialog arms no handler.
    writeAccounts(kStart);
    Shown s = runProbe(addOp("1", "5") + "click Commit\n");
    EXPECT_EQ(s.result.exitCode, 1);
    ASSERT_EQ(s.boxes().size(), 2u);
    EXPECT_EQ(s.boxes()[0], "Account already exists");
    EXPECT_EQ(s.boxes()[1].rfind("Run-time error '-2147164158 (8004E002)':", 0), 0u) << s.boxes()[1];
    EXPECT_EQ(accounts(), kStart);
}

// Kills the application's host while Redressprobe's transaction (the script's operations) is open, once the
// file holds `changed`; the script then ends.
void killHostInsideTransaction(const std::string& operations, const std::string& changed,
                               std::function<std::string()> accounts, const std::string& dir,
                               const std::string& program) {
    std::string script = dir + "/kill.script";
    std::ofstream(script) << operations << "wait box host killed\nclose\n";
    trellis::testing::Child child({program, "--desktop=headless", "--script=" + script}, dir, "kill");
    bool reached = eventually([&] { return accounts() == changed; });
    for (const auto& app : trellis::complus::runningApplications())
        if (trellis::toUtf8(app.name) == kApplication) kill(app.processId, SIGKILL);
    bool gone = eventually([] { return trellis::complus::runningApplications().empty(); });
    journal::write("box", {{"title", "test"}, {"text", "host killed"}});
    child.wait();
    EXPECT_TRUE(reached) << accounts();
    EXPECT_TRUE(gone);
}

TEST_F(ProbeTest, AHostKilledInsideTheTransactionIsUndoneWhenItStartsAgain) {
    const std::string changed = accountFile({{"1", "100"}, {"7", "250"}});
    struct Case {
        const char* name;
        bool newWork;  // the host comes back for a new transaction's first call, else by StartApplication
    };
    for (const Case& c : {Case{"started", false}, Case{"a new transaction", true}}) {
        SCOPED_TRACE(c.name);
        writeAccounts(kStart);
        // The worker has logged its record and saved the file; the transaction is open when the host dies.
        killHostInsideTransaction(addOp("7", "250"), changed, [this] { return accounts(); }, machine_.dir(),
                                  probe(accountPath()));
        ASSERT_EQ(accounts(), changed);
        // The next host recovers the transaction: its abort phase undoes the add. A worker that registers
        // while the recovery runs waits for it and shows nothing.
        if (c.newWork) {
            Shown s = runProbe(changeOp("Credit", "1", "1") + "click Commit\n");
            EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
            EXPECT_EQ(s.boxes(), std::vector<std::string>{});
            EXPECT_TRUE(eventually([&] { return accounts() == accountFile({{"1", "101"}}); })) << accounts();
        } else {
            GUID appId{};
            std::vector<trellis::complus::CatalogEntry> apps;
            ASSERT_EQ(trellis::complus::readCollection("Applications", {}, apps), S_OK);
            for (const auto& a : apps)
                if (trellis::toUtf8(a.find("Name")->text) == kApplication) appId = *trellis::parseGuid(a.key);
            ASSERT_EQ(trellis::complus::startApplication(appId), S_OK);
            EXPECT_TRUE(eventually([&] { return accounts() == kStart; })) << accounts();
        }
    }
}

TEST_F(ProbeTest, TheWorkersOwnMessages) {
    struct Case {
        const char* name;
        std::string before, script;
        std::vector<std::string> boxes;
    };
    const Case cases[] = {
        {"removing an account that is not there", kStart, removeOp("9") + changeOp("Credit", "1", "1"),
         {"Couldn't get balance!", kAborted}},
        {"crediting an account that is not there dooms silently", kStart, changeOp("Credit", "9", "1") + addOp("2", "2"),
         {kAborted}},
        {"a number that does not read", accountFile({{"x", "1"}}), addOp("2", "2"),
         {"An error occured in ADD " + trellis::forms::errorDescription(13).utf8()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAccounts(c.before);
        Shown s = runProbe(c.script + "click Abort\n");
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        EXPECT_EQ(s.boxes(), c.boxes);
        EXPECT_TRUE(eventually([&] { return accounts() == c.before; })) << accounts();
    }
}

TEST_F(ProbeTest, WithTheCrmSwitchedOffTheRegistrationFailureIsShown) {
    {
        auto catalog = catalogtools::newCatalog();
        auto apps = catalogtools::getCollection(catalog.get(), "Applications");
        catalogtools::populate(apps.get());
        for (auto& app : catalogtools::items(apps.get())) catalogtools::setValue(app.get(), "CRMEnabled", false);
        catalogtools::saveChanges(apps.get());
    }
    writeAccounts(kStart);
    Shown s = runProbe(addOp("7", "1") + "click Abort\n");
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    // The registration's failure is shown with its number; the operation goes on and fails at its record.
    const std::vector<std::string> boxes = s.boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].rfind("XMLVBWorker: RegisterCompensator", 0), 0u) << boxes[0];
    EXPECT_EQ(boxes[0].substr(boxes[0].size() - 11), " - 80004005") << boxes[0];
    EXPECT_EQ(boxes[1].rfind("An error occured in ADD ", 0), 0u) << boxes[1];
    EXPECT_EQ(accounts(), kStart);
}

TEST_F(ProbeTest, ANumberWrittenWithZerosMatchesTheWorkerButNotTheCompensator) {
    writeAccounts(accountFile({{"007", "10"}}));
    size_t from = journalLength();
    Shown s = runProbe(changeOp("Credit", "7", "1") + "click Abort\n");
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    // The worker credits "007" as account 7; undoing it looks for the text "7" and finds no such account.
    const std::string expected = "XMLWorker, AbortRecordVariant error: " + trellis::forms::errorDescription(91).utf8();
    EXPECT_TRUE(eventually([&] {
        auto shown = boxesSince(from);
        return std::find(shown.begin(), shown.end(), expected) != shown.end();
    }));
    EXPECT_EQ(accounts(), accountFile({{"007", "11"}}));
}

TEST_F(ProbeTest, TheAccountNumberIsReadAsBasicReadsIt) {
    writeAccounts(kStart);
    Shown s = runProbe(addOp("2.5", "1") + addOp("3.5", "2") + addOp("", "3") + addOp("  1 1", "4") + "click Commit\n");
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    EXPECT_EQ(accounts(), accountFile({{"1", "100"}, {"2", "1"}, {"4", "2"}, {"0", "3"}, {"11", "4"}}));
}

TEST_F(ProbeTest, ACompensatorFindingItsAccountGoneShowsItsError) {
    writeAccounts(accountFile({{"1", "100"}, {"2", "5"}}));
    std::string script = machine_.dir() + "/edit.script";
    std::ofstream(script) << changeOp("Credit", "2", "5") << "wait box file edited\nclick Abort\nclose\n";
    size_t from = journalLength();
    trellis::testing::Child child({probe(accountPath()), "--desktop=headless", "--script=" + script}, machine_.dir(),
                                  "edit");
    // Between the credit and the abort, the account leaves the file behind the worker's back.
    bool credited = eventually([&] { return accounts() == accountFile({{"1", "100"}, {"2", "10"}}); });
    writeAccounts(accountFile({{"1", "100"}}));
    journal::write("box", {{"title", "test"}, {"text", "file edited"}});
    ChildResult r = child.wait();
    ASSERT_TRUE(credited) << accounts();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string expected =
        "XMLWorker, AbortRecordVariant error: " + trellis::forms::errorDescription(91).utf8();
    EXPECT_TRUE(eventually([&] {
        auto shown = boxesSince(from);
        return std::find(shown.begin(), shown.end(), expected) != shown.end();
    }));
    EXPECT_EQ(accounts(), accountFile({{"1", "100"}}));
}

// Without the platform's transactions: what the dialog does on its own.
class ProbeAloneTest : public CrmTopicTest {};

TEST_F(ProbeAloneTest, AnAccountNumberOutOfRangeEndsTheProgram) {
    writeAccounts(kStart);
    Shown s = run(probe(accountPath()), addOp("2147483648", "1") + "close\n");
    EXPECT_EQ(s.result.exitCode, 1);
    EXPECT_EQ(s.boxes(), std::vector<std::string>{"Run-time error '6':\n\nOverflow"});
    EXPECT_EQ(accounts(), kStart);
}

TEST_F(ProbeAloneTest, AWrapperThatCannotBeCreatedEndsTheProgram) {
    writeAccounts(kStart);
    fs::create_directories(chapter() / "Redressprobe");
    copy("Chapter9/Redressprobe/Redressprobe", chapter() / "Redressprobe" / "Redressprobe");
    std::ofstream(chapter() / "Redressprobe" / "Redressprobe.ini") << "AccountFile=" << accountPath() << "\n";
    // The default identifiers: no class of this system answers them.
    Shown s = run((chapter() / "Redressprobe" / "Redressprobe").string(), addOp("2", "1") + "close\n");
    EXPECT_EQ(s.result.exitCode, 1);
    ASSERT_EQ(s.boxes().size(), 1u);
    EXPECT_EQ(s.boxes()[0].rfind("Run-time error '429':", 0), 0u) << s.boxes()[0];
}

TEST_F(ProbeAloneTest, TheWindowAndItsOptions) {
    writeAccounts(kStart);
    Shown s = run(probe(accountPath()), "choose Remove\nchoose Credit\nchoose Debit\nchoose Add\nclose\n");
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    const journal::Record* open = nullptr;
    std::vector<std::string> enabled;
    for (const auto& r : s.records) {
        if (r.kind() == "window-open") open = &r;
        if (r.kind() == "control-set" && r.get("property") == "Enabled")
            enabled.push_back(r.get("control") + "=" + r.get("value"));
    }
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->get("caption"), "Form1");
    EXPECT_EQ(open->get("width"), "10155");
    EXPECT_EQ(open->get("height"), "7785");
    // Remove: nothing to type but the number; Credit and Debit: the amount; Add: the balance again.
    EXPECT_EQ(enabled, (std::vector<std::string>{"BalanceLabel=False", "BalanceText=False", "CreditLabel=True",
                                                 "CreditText=True", "BalanceLabel=True", "BalanceText=True",
                                                 "CreditLabel=False", "CreditText=False"}));
}

}  // namespace
