// The compensating resource manager topic on a fresh machine: a tree of the test's own laid out as the
// staging tree lays out Chapter9 (Ortavel9, the two component libraries at its relative paths, Redressprobe
// with a settings file of the test's), the programs run headless as child processes, and what they and
// the application's host show read back from the desktop journal.
// The platform's headers come before the test helpers: <fcntl.h>, which the helpers include, defines
// names (LOCK_WRITE) that the COM headers declare.
#pragma once

#include "base/text.h"
#include "com/com.h"
#include "common/admin_calls.h"
#include "complus/catalog.h"
#include "forms/journal.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "journal_view.h"
#include "machine_fixture.h"

namespace crm_topic {

namespace fs = std::filesystem;
namespace journal = trellis::forms::journal;
using trellis::testing::ChildResult;

inline const std::string kApplication = "Quarendale Chapter 9 (CRM)";
inline const std::string kRedressa = "..\\CRMComponent\\Redressa.dll";
inline const std::string kRedressmantle = "..\\CRMWrapper\\Redressmantle.dll";
inline const std::string kWrapperClsid = "{392F807B-8EB2-4902-A612-B2F5B6FFEC92}";
inline const std::string kWrapperIid = "{2B2055DD-62DC-47E9-8762-A46F4CD07118}";

inline std::string slurp(const std::string& path) { return trellis::testing::slurp(path); }

// An account file as the DOM saves it: the root and its accounts on one line.
struct Account {
    std::string number, balance;
};
inline std::string accountFile(const std::vector<Account>& accounts) {
    std::string s = "<ACCOUNTS>";
    for (const Account& a : accounts)
        s += "<ACCOUNT><ACCOUNTNUMBER>" + a.number + "</ACCOUNTNUMBER><BALANCE>" + a.balance + "</BALANCE></ACCOUNT>";
    return accounts.empty() ? "<ACCOUNTS/>\n" : s + "</ACCOUNTS>\n";
}

// Waits, with a generous bound, until the condition holds; true when it did.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// What one run left in the journal; the boxes are the programs', those the test shows itself (titled
// "test") left out.
struct Shown : trellis::testing::Shown {
    std::vector<std::string> boxes() const { return boxTexts(trellis::testing::notTitled("test")); }
    const journal::Record* firstBox() const { return first("box", trellis::testing::notTitled("test")); }
};

class CrmTopicTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        std::ofstream(machine_.dir() + "/desktop.conf") << "desktop = headless\n";
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override {
        // The application's host goes with the test.
        if (fs::exists(machine_.dir() + "/catalog.db")) {
            auto catalog = catalogtools::newCatalog();
            catalog->ShutdownApplication(catalogtools::BstrArg(trellis::forms::String(kApplication)));
        }
        CoUninitialize();
    }

    fs::path chapter() const { return fs::path(machine_.dir()) / "tree" / "Chapter9"; }

    // The tree: Ortavel9 and, unless left out, the two libraries at their relative paths (`redressmantle`
    // names the file copied to the wrapper's path).
    std::string setupTree(bool withRedressa = true, bool withRedressmantle = true,
                          const std::string& wrapperSource = "Chapter9/CRMWrapper/Redressmantle.dll") {
        fs::create_directories(chapter() / "Ortavel9");
        fs::create_directories(chapter() / "CRMComponent");
        fs::create_directories(chapter() / "CRMWrapper");
        copy("Chapter9/Ortavel9/Ortavel9", chapter() / "Ortavel9" / "Ortavel9");
        if (withRedressa) copy("Chapter9/CRMComponent/Redressa.dll", chapter() / "CRMComponent" / "Redressa.dll");
        if (withRedressmantle) copy(wrapperSource, chapter() / "CRMWrapper" / "Redressmantle.dll");
        return (chapter() / "Ortavel9" / "Ortavel9").string();
    }

    // Redressprobe beside a settings file of the test's, driving Redressmantle over `accountPath`.
    std::string probe(const std::string& accountPath) {
        fs::create_directories(chapter() / "Redressprobe");
        fs::path program = chapter() / "Redressprobe" / "Redressprobe";
        if (!fs::exists(program)) copy("Chapter9/Redressprobe/Redressprobe", program);
        std::ofstream(chapter() / "Redressprobe" / "Redressprobe.ini")
            << "AccountFile = " << accountPath << "\nWrapperCLSID = " << kWrapperClsid << "\nWrapperIID = " << kWrapperIid
            << "\n";
        return program.string();
    }

    // Runs the program headless with the script, from the test's own directory (not the program's).
    Shown run(const std::string& program, const std::string& script) {
        std::string tag = "run" + std::to_string(n_++);
        std::string file = machine_.dir() + "/" + tag + ".script";
        std::ofstream(file) << script;
        size_t before = journal::read(journalFile()).size();
        ChildResult r =
            trellis::testing::runChild({program, "--desktop=headless", "--script=" + file}, machine_.dir(), tag);
        return Shown{{r, journal::read(journalFile(), before)}};
    }
    // The topic set up as Ortavel9 sets it up on a fresh machine.
    void setUpTopic() {
        Shown s = run(setupTree(), "click CmdAdd\n");
        ASSERT_EQ(s.result.exitCode, 0) << s.result.err;
        ASSERT_EQ(s.boxes(), std::vector<std::string>{"Setup for Chapter 9 complete."}) << s.log();
    }

    std::string journalFile() const { return machine_.dir() + "/desktop.journal"; }
    // Every box shown on the machine from journal line `from` on, by any process.
    std::vector<std::string> boxesSince(size_t from) const {
        Shown s{{{}, journal::read(journalFile(), from)}};
        return s.boxes();
    }
    size_t journalLength() const { return journal::read(journalFile()).size(); }

    std::string accountPath() const { return machine_.dir() + "/account.xml"; }
    void writeAccounts(const std::string& text) { std::ofstream(accountPath(), std::ios::binary) << text; }
    std::string accounts() const { return slurp(accountPath()); }

    static void copy(const std::string& staged, const fs::path& to) {
        fs::copy_file(trellis::testing::stagePath(staged), to, fs::copy_options::overwrite_existing);
    }

    int n_ = 0;
};

}  // namespace crm_topic
