// A document is called from several threads at once (the class is ThreadingModel Both), and its file is
// replaced whole: readers and a killed writer never see a part of a save.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "dom_support.h"
#include "machine_fixture.h"

namespace trellis::xml::testing {
namespace {

// Runs the DOM under contention in two ways: two threads share one document, and a forked process
// saves a file again and again while the parent loads it. The first test judges by the final child
// count, the second by every load giving a complete document with one of two known root names. A
// pipe tells the parent when the child's saves are under way.
class ConcurrencyTest : public trellis::testing::MachineTest {};

TEST_F(ConcurrencyTest, ThreadsEditAndReadOneDocument) {
    ComPtr<IXMLDOMDocument> doc = newDocument();
    ASSERT_TRUE(loadXml(doc.get(), "<r><keep>k</keep></r>"));
    ComPtr<IXMLDOMNode> root = firstChild(doc.get());
    constexpr int kRounds = 2000;
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            ComPtr<IXMLDOMElement> e = element(doc.get(), "e");
            putText(e.get(), std::to_string(i));
            root->appendChild(e.get(), nullptr);
            // Odd rounds take their element out again, so half of the 2000 stay.
            if (i % 2) root->removeChild(e.get(), nullptr);
        }
    });
    std::thread reader([&] {
        ComPtr<IXMLDOMNodeList> list;
        root->get_childNodes(list.put());
        for (int i = 0; i < kRounds; ++i) {
            int32_t length = 0;
            list->get_length(&length);
            ComPtr<IXMLDOMNode> last;
            // The writer may remove the last child between get_length and get_item, so a position
            // that is gone by now is accepted.
            if (list->get_item(length - 1, last.put()) == S_OK) textOf(last.get());
            textOf(root.get());
        }
    });
    writer.join();
    reader.join();
    // The element "keep" and 1000 added ones make 1001.
    EXPECT_EQ(lengthOf(root.get()), 1 + kRounds / 2);
}

TEST_F(ConcurrencyTest, SavesAreWholeForReadersAndAfterAKill) {
    const std::string file = machine_.dir() + "/account.xml";
    std::string big;
    for (int i = 0; i < 2000; ++i)
        big += "<ACCOUNT><ACCOUNTNUMBER>" + std::to_string(i) + "</ACCOUNTNUMBER><BALANCE>1</BALANCE></ACCOUNT>";
    // The versions differ in root name and in length, 2000 accounts against 4000, so a cut or
    // mixed file would not parse.
    const std::string versions[] = {"<accounts>" + big + "</accounts>", "<other>" + big + big + "</other>"};
    {
        ComPtr<IXMLDOMDocument> doc = newDocument();
        ASSERT_TRUE(loadXml(doc.get(), versions[0]));
        ASSERT_EQ(save(doc.get(), file), S_OK);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The writer: saves the two versions in turn until it is killed.
        close(ready[0]);
        ComPtr<IXMLDOMDocument> docs[2] = {newDocument(), newDocument()};
        for (int i = 0; i < 2; ++i) loadXml(docs[i].get(), versions[i]);
        for (long n = 0;; ++n) {
            // _exit ends the child without running the test framework's cleanup that it inherited
            // from the parent.
            if (FAILED(save(docs[n % 2].get(), file))) _exit(3);
            // Sent once, after the third save, when both versions have been written and the loop
            // is running.
            if (n == 2) (void)!write(ready[1], "x", 1);
        }
    }
    // With the parent's write end closed, read returns 0 instead of blocking if the child dies
    // before it has written.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    auto whole = [&](const std::string& context) {
        ComPtr<IXMLDOMDocument> doc = newDocument();
        ASSERT_TRUE(load(doc.get(), file)) << context;
        std::string name = nameOf(firstChild(doc.get()).get());
        EXPECT_TRUE(name == "accounts" || name == "other") << context;
    };
    for (int i = 0; i < 50; ++i) whole("while saving, read " + std::to_string(i));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // True only if the signal ended the child; a child that had left with status 3 after a failed
    // save would not pass.
    EXPECT_TRUE(WIFSIGNALED(status));
    whole("after the kill");
}

}  // namespace
}  // namespace trellis::xml::testing
