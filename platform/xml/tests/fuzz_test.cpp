// Random and damaged input never crashes the parser or the tree, and whatever loads can be walked,
// saved and loaded again to the same document.
#include <random>

#include "dom_support.h"
#include "machine_fixture.h"

namespace trellis::xml::testing {
namespace {

// Visits every node (reading names, types and text) and returns how many there are.
int walk(IXMLDOMNode* node, int depth = 0) {
    int count = 1;
    nameOf(node);
    textOf(node);
    DOMNodeType type;
    EXPECT_EQ(node->get_nodeType(&type), S_OK);
    if (depth > 300) return count;
    ComPtr<IXMLDOMNodeList> list;
    EXPECT_EQ(node->get_childNodes(list.put()), S_OK);
    int32_t length = 0;
    list->get_length(&length);
    for (int32_t i = 0; i < length; ++i) {
        ComPtr<IXMLDOMNode> child;
        EXPECT_EQ(list->get_item(i, child.put()), S_OK);
        count += walk(child.get(), depth + 1);
    }
    return count;
}

class FuzzTest : public trellis::testing::MachineTest {
protected:
    void check(const std::string& bytes) {
        std::string file = machine_.dir() + "/fuzz.xml";
        writeBytes(file, bytes);
        ComPtr<IXMLDOMDocument> doc = newDocument();
        if (!load(doc.get(), file)) {
            EXPECT_EQ(lengthOf(doc.get()), 0);
            return;
        }
        ++loaded_;
        walk(doc.get());
        std::string first = xmlOf(doc.get());
        ASSERT_EQ(save(doc.get(), file), S_OK);
        ComPtr<IXMLDOMDocument> again = newDocument();
        ASSERT_TRUE(load(again.get(), file)) << first;
        EXPECT_EQ(xmlOf(again.get()), first);
    }
    int loaded_ = 0;
};

const char* const kSeeds[] = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<accounts><ACCOUNT><ACCOUNTNUMBER>7</ACCOUNTNUMBER>"
    "<BALANCE>100</BALANCE></ACCOUNT></accounts>",
    "<a x=\"1\" y='2'><!--c--><?p d?><![CDATA[<>&]]>&lt;&#233;<b/>text</a>",
    "<!DOCTYPE a [<!ELEMENT a ANY><!ATTLIST a x CDATA \"d\">]><a xml:space=\"preserve\"> <b> </b></a>",
    "<n:a xmlns:n=\"urn:x\"><n:b n:c=\"v\"/></n:a>",
};

TEST_F(FuzzTest, RandomBytes) {
    std::mt19937 random(20261221);
    for (int i = 0; i < 300; ++i) {
        std::string bytes(random() % 200, '\0');
        for (char& c : bytes) c = char(random());
        // Half of them start like a document, to get past the first check.
        if (i % 2) bytes = "<a>" + bytes;
        check(bytes);
    }
}

TEST_F(FuzzTest, DamagedDocuments) {
    std::mt19937 random(42);
    const std::string alphabet = "<>/!?&;#=\"' \n-[]:xabAENTITYDOCTYPE%\xC3\xA9\xFF\x00";
    for (const char* seed : kSeeds) {
        std::string original(seed);
        check(original);
        // Every cut, then random flips, insertions and deletions.
        for (size_t cut = 0; cut < original.size(); ++cut) check(original.substr(0, cut));
        for (int round = 0; round < 300; ++round) {
            std::string bytes = original;
            for (int edits = 1 + int(random() % 4); edits > 0 && !bytes.empty(); --edits) {
                size_t at = random() % bytes.size();
                switch (random() % 3) {
                    case 0: bytes[at] = alphabet[random() % alphabet.size()]; break;
                    case 1: bytes.insert(at, 1, alphabet[random() % alphabet.size()]); break;
                    default: bytes.erase(at, 1); break;
                }
            }
            check(bytes);
        }
    }
    EXPECT_GT(loaded_, 0);  // the damage left some documents whole enough to load
}

TEST_F(FuzzTest, DeepNesting) {
    // Deeper than the parser accepts: refused, not a stack overflow.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    check(deep);
    // Deep trees built through the interface are walked and saved without recursion in this library.
    ComPtr<IXMLDOMDocument> doc = newDocument();
    ComPtr<IXMLDOMElement> root = element(doc.get(), "r");
    ASSERT_EQ(doc->appendChild(root.get(), nullptr), S_OK);
    ComPtr<IXMLDOMNode> parent = root;
    for (int i = 0; i < 2000; ++i) {
        ComPtr<IXMLDOMElement> e = element(doc.get(), "e");
        ASSERT_EQ(parent->appendChild(e.get(), nullptr), S_OK);
        parent = e;
    }
    ASSERT_EQ(putText(parent.get(), "leaf"), S_OK);
    EXPECT_EQ(textOf(doc.get()), "leaf");
    ASSERT_EQ(save(doc.get(), machine_.dir() + "/deep.xml"), S_OK);
    EXPECT_NE(readBytes(machine_.dir() + "/deep.xml").find("<e>leaf</e>"), std::string::npos);
}

}  // namespace
}  // namespace trellis::xml::testing
