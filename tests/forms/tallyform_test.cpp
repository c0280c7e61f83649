// Tallyform under the headless desktop on a fresh machine: what its boxes say for each choice and button,
// and what it says when the calculators are not registered.
#include <gtest/gtest.h>

#include "forms_e2e.h"

using namespace trellis::testing;

namespace {

// The form shows this same text whichever of the two libraries is missing, so the tests below
// compare against one constant.
const char* kFailure = "Could not obtain the Tallyon object, make sure it is registered on the system.";

class TallyformTest : public MachineTest {};

// The script clicks both buttons before it chooses anything. The first rate is 600, the same as
// after "choose CppOption", so CppOption is the form's starting choice. VBOption gives 1500, and
// choosing CppOption again brings 600 back, so a choice takes effect at the next click.
TEST_F(TallyformTest, LoadCreatesBothAndEachChoiceAnswers) {
    ASSERT_EQ(regsvr(machine_.dir(), kTallyon), 0);
    ASSERT_EQ(regsvr(machine_.dir(), kTallyvex), 0);
    ChildResult r = runTallyform(machine_.dir(),
                                 "click ICalcBtn\nclick IFincBtn\n"
                                 "choose VBOption\nclick IFincBtn\nclick ICalcBtn\n"
                                 "choose CppOption\nclick IFincBtn\nclose\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // One text per click, in script order; the choose and close steps open no box.
    std::vector<std::string> expected = {
        "ICalc Add says 1+2 = 3",
        "IFinancial GetPrimeRate says the Prime rate is 600",
        "IFinancial GetPrimeRate says the Prime rate is 1500",
        "ICalc Add says 1+2 = 3",
        "IFinancial GetPrimeRate says the Prime rate is 600",
    };
    EXPECT_EQ(boxTexts(machine_.dir()), expected);
    auto journal = journalOf(machine_.dir());
    bool opened = false;
    for (const auto& rec : journal) {
        if (rec.kind() == "window-open") {
            opened = true;
            EXPECT_EQ(rec.get("window"), "Tallyon");
            EXPECT_EQ(rec.get("caption"), "Quarrendon, Chapter 1 -- Tallyon Application");
            EXPECT_EQ(rec.get("width"), "5415");
            EXPECT_EQ(rec.get("height"), "2910");
        }
        if (rec.kind() == "box") {
            EXPECT_EQ(rec.get("title"), "Tallyform");
            EXPECT_EQ(rec.get("buttons"), "OK");
            EXPECT_EQ(rec.get("icon"), "");
        }
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(journal.back().kind(), "end");
    EXPECT_EQ(journal.back().get("reason"), "closed");
}

// Depends on the fixture's fresh machine: with no regsvr call, neither class can be found. The
// exit code is still 0, so the box is the sign of failure, not the code.
TEST_F(TallyformTest, NothingRegisteredShowsTheFailureAndEndsBeforeTheWindow) {
    ChildResult r = runTallyform(machine_.dir(), "click ICalcBtn\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(boxTexts(machine_.dir()), std::vector<std::string>{kFailure});
    for (const auto& rec : journalOf(machine_.dir())) {
        EXPECT_NE(rec.kind(), "window-open");
        EXPECT_NE(rec.kind(), "script");  // the script never ran
    }
}

// Tallyon is registered here and its name still appears in the message, so the text does not tell
// which library is absent.
TEST_F(TallyformTest, OnlyTallyvexMissingStillNamesTallyon) {
    ASSERT_EQ(regsvr(machine_.dir(), kTallyon), 0);
    ChildResult r = runTallyform(machine_.dir(), "click ICalcBtn\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(boxTexts(machine_.dir()), std::vector<std::string>{kFailure});
}

// The mirror case: the script is empty because the form ends before it would run one.
TEST_F(TallyformTest, OnlyTallyonMissingShowsTheSameFailure) {
    ASSERT_EQ(regsvr(machine_.dir(), kTallyvex), 0);
    ChildResult r = runTallyform(machine_.dir(), "");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(boxTexts(machine_.dir()), std::vector<std::string>{kFailure});
}

}  // namespace
