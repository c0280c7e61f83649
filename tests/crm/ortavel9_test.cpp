// Ortavel9 headless on a fresh machine: its log, its boxes and what it leaves in the catalog.
#include "crm_topic.h"

using namespace crm_topic;
namespace complus = trellis::complus;

namespace {

// The setup program runs as a child process over a tree laid out beforehand, with a script that
// clicks CmdAdd. Its log and boxes are read back from the run, while the applications and
// components it made are read from the catalog by the test process itself. Some tests change the
// catalog before a run, or between two, to see what the program finds and restores. The text here
// follows directly after a library's path in an error line and has no final line break, because
// lines() adds it.
const std::string kInstalledAlready =
    "\r\nThe specified component might already be configured in the COM+ Catalog. \r\nOr the specified file is not "
    "a COM component.";

// Ends each entry with a line break, the last one included: "a" and "b" give "a\r\nb\r\n", and no
// entries give an empty log.
std::string lines(const std::vector<std::string>& each) {
    std::string out;
    for (const auto& l : each) out += l + "\r\n";
    return out;
}

// The closing lines of a complete setup, in the order the program logs them. They are the same
// whether the libraries were just installed or were there already.
const std::vector<std::string> kConfigured = {
    "Redressa.XMLCompensatorVB component successfully configured.",
    "Redressa.XMLWorkerVB component successfully configured.",
    "Redressmantle.XMLWrapper component successfully configured.",
};

// The first list is taken by value and extended, so shared constants such as kConfigured stay
// unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Ortavel9Test : public CrmTopicTest {
protected:
    std::vector<complus::CatalogEntry> collection(const char* name, const std::vector<std::u16string>& keys = {}) {
        std::vector<complus::CatalogEntry> out;
        EXPECT_EQ(complus::readCollection(name, keys, out), S_OK) << name;
        return out;
    }
    std::vector<complus::CatalogEntry> applications() {
        // Without a catalog file there are no applications. Tests of a click that stops early rely
        // on this to see an empty list instead of a failed read.
        if (!fs::exists(machine_.dir() + "/catalog.db")) return {};
        return collection("Applications");
    }
    // Reads the catalog anew and returns a pointer into apps_, or null when the application is not
    // there. The pointer holds only until the next call, which replaces the entries, so use each
    // result before asking for another.
    const complus::Value* appValue(const char* property) {
        apps_ = applications();
        for (const auto& a : apps_)
            if (trellis::toUtf8(a.find("Name")->text) == kApplication) return a.find(property);
        return nullptr;
    }
    // Transaction, Synchronization, JustInTimeActivation of each component by ProgID.
    std::map<std::string, std::tuple<int32_t, int32_t, bool>> componentSettings() {
        std::map<std::string, std::tuple<int32_t, int32_t, bool>> out;
        for (const auto& a : applications()) {
            if (trellis::toUtf8(a.find("Name")->text) != kApplication) continue;
            // The application's key selects whose components are read.
            for (const auto& c : collection("Components", {a.key}))
                out[trellis::toUtf8(c.find("ProgID")->text)] = {c.find("Transaction")->number,
                                                                  c.find("Synchronization")->number,
                                                                  c.find("JustInTimeActivation")->isTrue()};
        }
        return out;
    }
    // Sets the flag on every application in the catalog, not just this topic's. The collection has
    // to be populated before its items can be walked, and the new values reach the catalog only
    // with saveChanges.
    void setCrmEnabled(bool on) {
        auto catalog = catalogtools::newCatalog();
        auto apps = catalogtools::getCollection(catalog.get(), "Applications");
        catalogtools::populate(apps.get());
        for (auto& app : catalogtools::items(apps.get())) catalogtools::setValue(app.get(), "CRMEnabled", on);
        catalogtools::saveChanges(apps.get());
    }
    std::vector<complus::CatalogEntry> apps_;
};

// In the order componentSettings() builds: Transaction, Synchronization, JustInTimeActivation. The
// compensator differs from the worker and the wrapper in the first and the last.
const std::map<std::string, std::tuple<int32_t, int32_t, bool>> kSettings = {
    {"Redressa.XMLCompensatorVB", {1, 3, false}},
    {"Redressa.XMLWorkerVB", {3, 3, true}},
    {"Redressmantle.XMLWrapper", {3, 3, true}},
};

TEST_F(Ortavel9Test, FirstRunMakesTheApplicationAndConfiguresTheThreeClasses) {
    Shown s = run(setupTree(), "click CmdAdd\n");
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    EXPECT_EQ(s.log(), lines(concat({"\"" + kApplication + "\"Added to the COM+ Catalog ",
                                     kRedressa + " successfully added to the \"" + kApplication + "\" Application.",
                                     kRedressmantle + " successfully added to the \"" + kApplication + "\" Application."},
                                    kConfigured)));
    EXPECT_EQ(s.boxes(), std::vector<std::string>{"Setup for Chapter 9 complete."});
    const journal::Record* box = s.firstBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->get("title"), "Ortavel9");
    EXPECT_EQ(box->get("buttons"), "OK");
    EXPECT_EQ(box->get("icon"), "");

    // Stops here if the application is missing, since the lines below dereference what appValue
    // returns.
    ASSERT_NE(appValue("ShutdownAfter"), nullptr);
    EXPECT_EQ(appValue("ShutdownAfter")->number, 1);
    EXPECT_TRUE(appValue("CRMEnabled")->isTrue());
    EXPECT_EQ(componentSettings(), kSettings);
}

TEST_F(Ortavel9Test, SecondRunFindsEverythingAndSwitchesTheCrmOnAgain) {
    std::string program = setupTree();
    ASSERT_EQ(run(program, "click CmdAdd\n").result.exitCode, 0);
    // Switched off between the runs, so that finding it on afterwards proves the second run set
    // it.
    setCrmEnabled(false);
    Shown s = run(program, "click CmdAdd\nclick CmdAdd\n");
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    // Each click starts the log afresh: the second click's log is the first one's again.
    const std::string exists = "The \"" + kApplication +
                               "\" Application already exists in the Catalog. Attempting to add components to it.";
    std::string again = lines(concat({exists,
                                      "Error Adding component: " + kRedressa + kInstalledAlready,
                                      "Error Adding component: " + kRedressmantle + kInstalledAlready},
                                     kConfigured));
    EXPECT_EQ(s.log(), again);
    // One box for each of the two clicks: failing to add libraries that are already installed does
    // not stop the setup.
    EXPECT_EQ(s.boxes(), std::vector<std::string>(2, "Setup for Chapter 9 complete."));
    EXPECT_TRUE(appValue("CRMEnabled")->isTrue());
    // Counts the entries that the appValue call just above loaded into apps_, so it has to come
    // after it. A single entry shows that the second run made no duplicate.
    EXPECT_EQ(apps_.size(), 1u);
    EXPECT_EQ(componentSettings(), kSettings);
}

TEST_F(Ortavel9Test, AMissingFileEndsTheClickBeforeTheCatalog) {
    struct Case {
        const char* name;
        bool redressa, redressmantle;
        std::string missing;
    };
    // With both files missing only the first is named, which shows the order of the check and that
    // it stops at the first failure.
    for (const Case& c : {Case{"first file", false, true, kRedressa}, Case{"second file", true, false, kRedressmantle},
                          Case{"both", false, false, kRedressa}}) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's tree, or a library copied for that case would still be found
        // in this one.
        fs::remove_all(chapter());
        Shown s = run(setupTree(c.redressa, c.redressmantle), "click CmdAdd\nclick CmdAdd\n");
        EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
        // The second click finds the button disabled.
        EXPECT_EQ(s.boxes(), std::vector<std::string>{"Could not find: " + c.missing});
        EXPECT_EQ(s.log(), "");
        EXPECT_TRUE(applications().empty());
    }
}

TEST_F(Ortavel9Test, AnEmptyFileCountsAsMissing) {
    std::string program = setupTree();
    // Truncating leaves the file at its path with a length of zero, so existence alone would not
    // make it count as missing.
    std::ofstream(chapter() / "CRMWrapper" / "Redressmantle.dll", std::ios::trunc).close();
    Shown s = run(program, "click CmdAdd\n");
    EXPECT_EQ(s.boxes(), std::vector<std::string>{"Could not find: " + kRedressmantle});
    EXPECT_TRUE(applications().empty());
}

TEST_F(Ortavel9Test, ALibraryWithoutOneOfTheClassesLeavesItsRowNotFound) {
    // Redressa's file at the wrapper's path too: the second installation fails, and there is no wrapper.
    Shown s = run(setupTree(true, true, "Chapter9/CRMComponent/Redressa.dll"), "click CmdAdd\n");
    EXPECT_EQ(s.result.exitCode, 0) << s.result.err;
    EXPECT_EQ(s.log(), lines({"\"" + kApplication + "\"Added to the COM+ Catalog ",
                              kRedressa + " successfully added to the \"" + kApplication + "\" Application.",
                              "Error Adding component: " + kRedressmantle + kInstalledAlready,
                              "Redressa.XMLCompensatorVB component successfully configured.",
                              "Redressa.XMLWorkerVB component successfully configured.",
                              "Component: Redressmantle.XMLWrapper not found."}));
    // A class that is not found is reported in the log only; the closing box is the same as after
    // a full setup.
    EXPECT_EQ(s.boxes(), std::vector<std::string>{"Setup for Chapter 9 complete."});
}

// The catalog already holds an application whose name differs only in case. The program must not
// take it for its own, so it adds a second one.
TEST_F(Ortavel9Test, AnApplicationNamedInOtherLettersIsNotIt) {
    {
        auto catalog = catalogtools::newCatalog();
        auto apps = catalogtools::getCollection(catalog.get(), "Applications");
        catalogtools::populate(apps.get());
        auto app = catalogtools::add(apps.get());
        catalogtools::setValue(app.get(), "Name", trellis::forms::String("quarendale chapter 9 (crm)"));
        catalogtools::saveChanges(apps.get());
    }
    Shown s = run(setupTree(), "click CmdAdd\n");
    // A search backwards from position 0 can match only at the start, so this checks the log's
    // first line and leaves the rest open.
    EXPECT_EQ(s.log().rfind("\"" + kApplication + "\"Added to the COM+ Catalog \r\n", 0), 0u) << s.log();
    EXPECT_EQ(applications().size(), 2u);
}

TEST_F(Ortavel9Test, TheWindowAsDescribed) {
    Shown s = run(setupTree(), "");
    const journal::Record* open = nullptr;
    // Keeps the last window-open record of the run; with an empty script nothing is clicked.
    for (const auto& r : s.records)
        if (r.kind() == "window-open") open = &r;
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->get("caption"), "Quarrendon, Setup for Chapter 9");
    EXPECT_EQ(open->get("width"), "5850");
    EXPECT_EQ(open->get("height"), "4635");
}

}  // namespace
