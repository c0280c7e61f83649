// Postwellform and Tarryform headless on a fresh machine: with the chapter-10 set-up run, each click makes a
// queued call whose boxes a host process of the application "Postwellform (Quarren Dale Ch 10)" shows
// later; without queuing, each program sends the user to Ortavel10.
#include "queued_apps.h"

using namespace trellis;
using namespace trellis::testing;

namespace {

const std::string kNotQueuedPostwell =
    "Either the Postwell component has not been configured as a queued component, or\r\n"
    "the COM+ Application it resides in has not been Queue Enabled. \r\n"
    "Either mark manually rectify this, or run the Ortavel10 program.";
const std::string kNotQueuedTarryhold =
    "Either The Taryholde component has not been configured as a queued component, or\r\n"
    "the COM+ Application is resides in has not been Queue Enabled. \r\n"
    "Either mark manually rectify this, or run the Ortavel10 program.";

std::vector<std::string> cpp(const std::string& average, const std::string& sum) {
    return {"C++ Info: The average of the numbers is: " + average, "C++ Info: The sum of the numbers is: " + sum};
}
std::vector<std::string> vb(const std::string& average, const std::string& sum) {
    return {"VB Info: The average of the numbers is: " + average, "VB Info: The sum of the numbers is: " + sum};
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class QueuedClientsTest : public QueuedAppsTest {
protected:
    // The boxes that the run's queued calls showed, each checked to come from the host of the Postwell
    // application (not from the client), with the receiving component's title.
    std::vector<std::string> hostBoxes(const DialogRun& run, size_t from, size_t expected, const std::string& title) {
        std::vector<ShownBox> shown = waitForHostBoxes(from, expected);
        for (const ShownBox& b : shown) {
            EXPECT_NE(b.pid, run.pid()) << b.text;
            EXPECT_EQ(b.title, title) << b.text;
            EXPECT_EQ(applicationOf(b.pid), kPostwellApp) << b.text;
        }
        return texts(shown);
    }
};

TEST_F(QueuedClientsTest, EachPostwellformClickShowsFourInTheApplicationsHost) {
    runSetup();
    for (int clicks : {1, 2}) {
        SCOPED_TRACE(clicks);
        size_t from = journalSize();
        std::string script;
        for (int i = 0; i < clicks; ++i) script += "click Command1\n";
        DialogRun run = runDialog(kPostwellform, script);
        ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
        EXPECT_TRUE(run.windowOpened());
        EXPECT_TRUE(run.ownBoxes().empty());
        EXPECT_EQ(hostBoxes(run, from, clicks, "Postwell"), std::vector<std::string>(clicks, "4"));
    }
}

TEST_F(QueuedClientsTest, TarryformSendsEachAccumulatorFilledWithOneToN) {
    registerStaged({kNumerelleDll, kRetentiaDll});
    runSetup();
    struct Row {
        const char* name;
        std::string script;
        std::vector<std::string> boxes;
        std::vector<std::string> label2;  // the captions Label2 took
    } rows[] = {
        {"the start value, C++", "click CppSend\n", cpp("250.5", "125250"), {}},
        {"the start value, VB", "click VBSend\n", vb("250.5", "125250"), {}},
        {"dragged to the minimum", "scroll NumAmt 5\nclick CppSend\n", cpp("3", "15"), {"5"}},
        {"dragged to the maximum, both kinds", "scroll NumAmt 10000\nclick VBSend\nclick CppSend\n",
         vb("5000.5", "50005000") + cpp("5000.2896", "50002896"), {"10000"}},
        // The arrows change the value that the click reads, not the label.
        {"moved by the arrows", "scroll NumAmt 7 click\nclick CppSend\n", cpp("4", "28"), {}},
        {"two sends, each a new accumulator", "click VBSend\nclick VBSend\n",
         vb("250.5", "125250") + vb("250.5", "125250"), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t from = journalSize();
        DialogRun run = runDialog(kTarryform, row.script);
        ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
        EXPECT_TRUE(run.ownBoxes().empty());
        EXPECT_EQ(run.changes("Label2", "Caption"), row.label2);
        EXPECT_EQ(hostBoxes(run, from, row.boxes.size(), "Tarryhold"), row.boxes);
    }
}

// Without queuing each program shows its three lines, which name Ortavel10, and ends before its window is
// shown; a failure of another kind shows its number and description.
TEST_F(QueuedClientsTest, WithoutQueuingEachProgramNamesTheSetUp) {
    registerStaged({kPostwellDll, kTarryholdDll, kNumerelleDll, kRetentiaDll});
    struct Program {
        std::string program, message;
    } programs[] = {
        {kPostwellform, kNotQueuedPostwell},
        {kTarryform, kNotQueuedTarryhold},
    };
    auto expectMessages = [&] {
        for (const Program& p : programs) {
            SCOPED_TRACE(p.program);
            DialogRun run = runDialog(p.program, "click Command1\nclick CppSend\n");
            EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
            EXPECT_EQ(run.ownBoxes(), std::vector<std::string>{p.message});
            EXPECT_FALSE(run.windowOpened());
        }
    };
    {
        SCOPED_TRACE("registered only, the set-up never ran");
        expectMessages();
    }
    {
        SCOPED_TRACE("the set-up ran, then the application's queuing was turned off");
        runSetup();
        setOnApplication(kPostwellApp, "QueuingEnabled", forms::Variant(false));
        expectMessages();
    }
}

TEST_F(QueuedClientsTest, OtherBindingFailuresShowTheirNumberAndDescription) {
    // Nothing registered: Tarryform's first creation fails (429), Postwellform's moniker names no class.
    DialogRun tarry = runDialog(kTarryform, "click CppSend\n");
    EXPECT_EQ(tarry.result.exitCode, 0) << tarry.result.err;
    EXPECT_EQ(tarry.ownBoxes(), std::vector<std::string>{"1AD: ActiveX component can't create object"});
    EXPECT_FALSE(tarry.windowOpened());

    DialogRun postwell = runDialog(kPostwellform, "click Command1\n");
    EXPECT_EQ(postwell.result.exitCode, 0) << postwell.result.err;
    auto shown = postwell.ownBoxes();
    ASSERT_EQ(shown.size(), 1u);
    const std::string& text = shown[0];
    size_t colon = text.find(": ");
    ASSERT_NE(colon, std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), colon) << text;
    EXPECT_GT(text.size(), colon + 2) << text;
    EXPECT_NE(text.substr(0, colon), "80110600") << text;
    EXPECT_FALSE(postwell.windowOpened());
}

}  // namespace
