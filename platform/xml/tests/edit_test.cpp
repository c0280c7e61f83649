// Navigation, editing and saving: the operations an account file is kept with, node identity and
// lifetime, and what save writes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dom_support.h"
#include "machine_fixture.h"

namespace trellis::xml::testing {
namespace {

// Loads or builds small documents, changes them through the DOM interfaces and compares the result
// as text, either from xmlOf or from the saved file. The helpers below reach children by position,
// so the tests depend on white space between elements being dropped at load. Object identity,
// lifetime after a reload and refused moves are tested apart from the file itself.
class EditTest : public trellis::testing::MachineTest {
protected:
    std::string path(const std::string& name) { return machine_.dir() + "/" + name; }
};

// Null for a position outside the list; the HRESULT is not checked, so tests use this for missing
// items too.
ComPtr<IXMLDOMNode> item(IXMLDOMNodeList* list, int32_t i) {
    ComPtr<IXMLDOMNode> n;
    list->get_item(i, n.put());
    return n;
}

ComPtr<IXMLDOMNodeList> children(IXMLDOMNode* node) {
    ComPtr<IXMLDOMNodeList> list;
    EXPECT_EQ(node->get_childNodes(list.put()), S_OK);
    return list;
}

// createTextNode hands out an IDispatch while appendChild wants a node, so the test has to ask for
// the other interface. Null stays null.
ComPtr<IXMLDOMNode> asNode(IUnknown* p) {
    ComPtr<IXMLDOMNode> n;
    if (p) p->QueryInterface(IID_IXMLDOMNode, n.putVoid());
    return n;
}

// The account file's operations: walk by position, add an account, change a balance, remove one, and
// what the file holds after each save.
TEST_F(EditTest, AccountFileRoundTrip) {
    std::string file = path("account.xml");
    writeBytes(file,
               "<accounts>\n <ACCOUNT><ACCOUNTNUMBER>007</ACCOUNTNUMBER><BALANCE>10</BALANCE></ACCOUNT>\n</accounts>\n");
    ComPtr<IXMLDOMDocument> doc = newDocument();
    ASSERT_TRUE(load(doc.get(), file));

    // Add: three elements, texts, appended in order, the account last under the root.
    ComPtr<IXMLDOMElement> account = element(doc.get(), "ACCOUNT");
    ComPtr<IXMLDOMElement> number = element(doc.get(), "ACCOUNTNUMBER");
    ComPtr<IXMLDOMElement> balance = element(doc.get(), "BALANCE");
    // Text can be set while the element is still outside the tree.
    ASSERT_EQ(putText(balance.get(), "100"), S_OK);
    ASSERT_EQ(putText(number.get(), "7"), S_OK);
    ComPtr<IXMLDOMNode> out;
    ASSERT_EQ(account->appendChild(number.get(), out.put()), S_OK);
    // The out parameter gives back the node that was appended, not a copy.
    EXPECT_TRUE(sameObject(out.get(), number.get()));
    // The out parameter may be null if the result is not wanted.
    ASSERT_EQ(account->appendChild(balance.get(), nullptr), S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    ASSERT_EQ(root->appendChild(account.get(), nullptr), S_OK);
    ASSERT_EQ(save(doc.get(), file), S_OK);
    // The line breaks and the blank of the loaded file are gone, as text of white space alone is
    // dropped at load. The last line end is the one written after the root.
    EXPECT_EQ(readBytes(file),
              "<accounts><ACCOUNT><ACCOUNTNUMBER>007</ACCOUNTNUMBER><BALANCE>10</BALANCE></ACCOUNT>"
              "<ACCOUNT><ACCOUNTNUMBER>7</ACCOUNTNUMBER><BALANCE>100</BALANCE></ACCOUNT></accounts>\n");

    // Change: reload, walk to the second account by position, set its balance's text.
    ASSERT_TRUE(load(doc.get(), file));
    ComPtr<IXMLDOMNode> first = firstChild(doc.get());
    ComPtr<IXMLDOMNodeList> list = children(first.get());
    int32_t length = 0;
    ASSERT_EQ(list->get_length(&length), S_OK);
    ASSERT_EQ(length, 2);
    std::vector<std::string> numbers;
    for (int32_t i = 0; i < length; ++i) {
        ComPtr<IXMLDOMNode> accountNode = item(list.get(), i);
        // Child 0 of an account is its number.
        numbers.push_back(textOf(item(children(accountNode.get()).get(), 0).get()));
    }
    // Compared as text: 007 and 7 stay two different numbers.
    EXPECT_EQ(numbers, (std::vector<std::string>{"007", "7"}));
    ComPtr<IXMLDOMNode> second = item(list.get(), 1);
    // Child 1 of the account is its balance.
    ASSERT_EQ(putText(item(children(second.get()).get(), 1).get(), "12.5"), S_OK);
    ASSERT_EQ(save(doc.get(), file), S_OK);

    // Remove: the first account, taken by item().
    ASSERT_TRUE(load(doc.get(), file));
    // Root and list are fetched again, since the load has made a new tree and the earlier objects
    // still belong to the old one.
    first = firstChild(doc.get());
    list = children(first.get());
    ComPtr<IXMLDOMNode> removed;
    ASSERT_EQ(first->removeChild(item(list.get(), 0).get(), removed.put()), S_OK);
    ASSERT_EQ(save(doc.get(), file), S_OK);
    EXPECT_EQ(readBytes(file),
              "<accounts><ACCOUNT><ACCOUNTNUMBER>7</ACCOUNTNUMBER><BALANCE>12.5</BALANCE></ACCOUNT></accounts>\n");
    // The removed account is still whole, outside the tree.
    EXPECT_EQ(textOf(removed.get()), "00710");
    ComPtr<IXMLDOMNode> parent;
    // Having no parent is an answer and not an error: S_FALSE with a null pointer.
    EXPECT_EQ(removed->get_parentNode(parent.put()), S_FALSE);
    EXPECT_EQ(parent.get(), nullptr);
}

TEST_F(EditTest, TextOfAnElementIsItsDescendantsTextJoined) {
    ComPtr<IXMLDOMDocument> doc = newDocument();
    // Children 1, 2 and 3 of a are the element b, the comment and the processing instruction; the
    // positions below rely on it.
    ASSERT_TRUE(loadXml(doc.get(), "<a>x<b>y<c>z</c></b><!--note--><?pi data?>w<![CDATA[<v>]]></a>"));
    ComPtr<IXMLDOMNode> a = firstChild(doc.get());
    // No separators, no trimming; comments and processing instructions are not text.
    EXPECT_EQ(textOf(a.get()), "xyzw<v>");
    EXPECT_EQ(textOf(doc.get()), "xyzw<v>");
    ComPtr<IXMLDOMNodeList> list = children(a.get());
    // Asked directly, a comment or processing instruction does give its own content; only the text
    // of its ancestors leaves it out.
    EXPECT_EQ(textOf(item(list.get(), 2).get()), "note");
    EXPECT_EQ(textOf(item(list.get(), 3).get()), "data");

    // Setting it replaces every child by one text node; objects of the old children stay usable.
    ComPtr<IXMLDOMNode> b = item(list.get(), 1);
    ASSERT_EQ(putText(a.get(), "new"), S_OK);
    EXPECT_EQ(lengthOf(a.get()), 1);
    EXPECT_EQ(xmlOf(a.get()), "<a>new</a>");
    EXPECT_EQ(textOf(b.get()), "yz");
    // Empty text leaves no child at all, not an empty text node, and so the element is written in
    // its short form.
    ASSERT_EQ(putText(a.get(), ""), S_OK);
    EXPECT_EQ(lengthOf(a.get()), 0);
    EXPECT_EQ(xmlOf(a.get()), "<a/>");
    // Text that a document cannot hold is refused, not saved into a file no one can load.
    EXPECT_EQ(putText(a.get(), std::string("bad\x01", 4)), E_INVALIDARG);
    // A document node takes no text of its own, however valid the characters are.
    EXPECT_EQ(putText(doc.get(), "x"), E_FAIL);
    // Markup in text is escaped on save.
    ASSERT_EQ(putText(a.get(), "<&>\"\r"), S_OK);
    // A raw carriage return would be read back as a line feed, so it is written as a character
    // reference. The quote needs no escape outside an attribute.
    EXPECT_EQ(xmlOf(a.get()), "<a>&lt;&amp;&gt;\"&#13;</a>");
}

TEST_F(EditTest, NodesAnswerWithTheSameObject) {
    ComPtr<IXMLDOMDocument> doc = newDocument();
    ASSERT_TRUE(loadXml(doc.get(), "<r><a/><b/><c/></r>"));
    ComPtr<IXMLDOMNode> root = firstChild(doc.get());
    ComPtr<IXMLDOMNodeList> list = children(root.get());
    ComPtr<IXMLDOMNode> b1 = item(list.get(), 1), b2 = item(list.get(), 1);
    // Plain pointer equality: while an object for a node is alive, the list, a sibling and a child
    // all lead to that same object.
    EXPECT_EQ(b1.get(), b2.get());
    ComPtr<IXMLDOMNode> viaSibling;
    item(list.get(), 0)->get_nextSibling(viaSibling.put());
    EXPECT_EQ(viaSibling.get(), b1.get());
    ComPtr<IXMLDOMNode> parent;
    ASSERT_EQ(b1->get_parentNode(parent.put()), S_OK);
    EXPECT_EQ(parent.get(), root.get());
    ComPtr<IXMLDOMNode> docParent;
    ASSERT_EQ(root->get_parentNode(docParent.put()), S_OK);
    // These are pointers to two different interfaces, so sameObject compares them and not a plain
    // equality.
    EXPECT_TRUE(sameObject(docParent.get(), doc.get()));
    // Releases every object for b, so that in the removal below the temporary is the only one
    // left.
    b1.reset();
    b2.reset();
    viaSibling.reset();

    // removeChild(item(i)) with nothing else holding the node; the list is live.
    ASSERT_EQ(root->removeChild(item(list.get(), 1).get(), nullptr), S_OK);
    // Before the removal the list had three items. It follows the tree: c has moved from position
    // 2 to 1, and 2 is now past the end.
    int32_t length = 0;
    list->get_length(&length);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(nameOf(item(list.get(), 1).get()), "c");
    EXPECT_EQ(item(list.get(), 2).get(), nullptr);
    ComPtr<IXMLDOMNode> none;
    // A position before the start or past the end gives S_FALSE and not an error.
    EXPECT_EQ(list->get_item(-1, none.put()), S_FALSE);
    EXPECT_EQ(list->get_item(5, none.put()), S_FALSE);
    // Walking with nextNode, and again after reset.
    for (int round = 0; round < 2; ++round) {
        // The first round also shows that get_item does not move the position of nextNode. The
        // second finds a and c again only because of the reset.
        std::string names;
        ComPtr<IXMLDOMNode> n;
        while (list->nextNode(n.put()) == S_OK && n) names += nameOf(n.get());
        EXPECT_EQ(names, "ac");
        list->reset();
    }
}

TEST_F(EditTest, NodesKeepTheirDocumentAndTreeAlive) {
    // Declared outside the block, so that they outlive the only pointer the test has to the
    // document.
    ComPtr<IXMLDOMNode> kept, fromOldTree;
    {
        ComPtr<IXMLDOMDocument> doc = newDocument();
        ASSERT_TRUE(loadXml(doc.get(), "<r><old>1</old></r>"));
        // The temporaries for the root are released at the end of the statement, which leaves this
        // one object to hold the old tree.
        fromOldTree = firstChild(firstChild(doc.get()).get());
        // A new load does not free the tree that fromOldTree is in.
        ASSERT_TRUE(loadXml(doc.get(), "<r><a>text</a></r>"));
        kept = firstChild(firstChild(doc.get()).get());
    }
    EXPECT_EQ(textOf(kept.get()), "text");
    EXPECT_EQ(textOf(fromOldTree.get()), "1");
    ComPtr<IXMLDOMDocument> owner;
    // The document can still be reached from the node though the test has let go of it, and it
    // shows the newer tree.
    ASSERT_EQ(kept->get_ownerDocument(owner.put()), S_OK);
    EXPECT_EQ(textOf(owner.get()), "text");
    ComPtr<IXMLDOMNode> root;
    ASSERT_EQ(kept->get_parentNode(root.put()), S_OK);
    EXPECT_EQ(nameOf(root.get()), "r");
    // A node of the old tree cannot move into the new one.
    EXPECT_EQ(root->appendChild(fromOldTree.get(), nullptr), E_INVALIDARG);

    // Created nodes that never join the tree, and removed ones, are freed with their last object.
    ComPtr<IXMLDOMElement> loose = element(owner.get(), "loose");
    ASSERT_EQ(putText(loose.get(), "x"), S_OK);
    // The child is taken while its parent is alive; after the parent's object is released it must
    // still be readable.
    ComPtr<IXMLDOMNode> looseText = firstChild(loose.get());
    loose.reset();
    EXPECT_EQ(textOf(looseText.get()), "x");
    ComPtr<IXMLDOMNode> gone;
    // kept and gone stand for the same node. After kept is dropped, gone alone keeps the removed
    // node alive.
    ASSERT_EQ(root->removeChild(kept.get(), gone.put()), S_OK);
    kept.reset();
    EXPECT_EQ(nameOf(gone.get()), "a");
}

// A refused call must also change nothing, which the comparison after the loop checks for all
// cases at once. E_FAIL answers a node that cannot stand in that place; E_INVALIDARG answers a
// null argument, a node of another document, or one that is not a child of the parent named.
TEST_F(EditTest, InvalidMovesAreRefused) {
    ComPtr<IXMLDOMDocument> doc = newDocument(), other = newDocument();
    ASSERT_TRUE(loadXml(doc.get(), "<r><a><b/></a>t</r>"));
    ASSERT_TRUE(loadXml(other.get(), "<o/>"));
    ComPtr<IXMLDOMNode> r = firstChild(doc.get());
    ComPtr<IXMLDOMNodeList> list = children(r.get());
    ComPtr<IXMLDOMNode> a = item(list.get(), 0), t = item(list.get(), 1), b = firstChild(a.get());
    // Created by the document but never put into its tree, so it has an owner and no parent.
    ComPtr<IXMLDOMElement> loose = element(doc.get(), "loose");
    ComPtr<IXMLDOMNode> foreign = firstChild(other.get());
    ComPtr<IDispatch> text;
    Bstr data(std::string("d"));
    ASSERT_EQ(doc->createTextNode(data.b, text.put()), S_OK);
    ComPtr<IXMLDOMNode> looseText = asNode(text.get());
    struct Case {
        const char* name;
        HRESULT (*call)(IXMLDOMNode* parent, IXMLDOMNode* child);
        IXMLDOMNode* parent;
        IXMLDOMNode* child;
        HRESULT expected;
    };
    // The plus turns the lambda into a plain function pointer, the type that the table's call
    // member has.
    auto append = +[](IXMLDOMNode* p, IXMLDOMNode* c) { return p->appendChild(c, nullptr); };
    auto remove = +[](IXMLDOMNode* p, IXMLDOMNode* c) { return p->removeChild(c, nullptr); };
    const Case cases[] = {
        {"append to a text node", append, t.get(), loose.get(), E_FAIL},
        {"append an ancestor", append, b.get(), a.get(), E_FAIL},
        {"append a node to itself", append, a.get(), a.get(), E_FAIL},
        {"a second root element", append, doc.get(), loose.get(), E_FAIL},
        {"text at the top", append, doc.get(), looseText.get(), E_FAIL},
        {"the document as a child", append, a.get(), doc.get(), E_FAIL},
        {"a node of another document", append, r.get(), foreign.get(), E_INVALIDARG},
        {"nothing", append, r.get(), nullptr, E_INVALIDARG},
        {"remove a grandchild", remove, r.get(), b.get(), E_INVALIDARG},
        {"remove a node not in the tree", remove, r.get(), loose.get(), E_INVALIDARG},
        {"remove nothing", remove, r.get(), nullptr, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        // Names the failing row in the test output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(c.parent, c.child), c.expected);
    }
    // The same tree as loaded, with the line end that a document's text has after its root.
    EXPECT_EQ(xmlOf(doc.get()), "<r><a><b/></a>t</r>\n");
    // Names that are no element names.
    for (const char* name : {"", "1a", "a b", "<a>"}) {
        SCOPED_TRACE(name);
        ComPtr<IXMLDOMElement> e;
        // Braces, because with parentheses the line would declare a function.
        Bstr n{std::string(name)};
        EXPECT_EQ(doc->createElement(n.b, e.put()), E_FAIL);
    }
}

TEST_F(EditTest, MovingAndReplacingNodes) {
    ComPtr<IXMLDOMDocument> doc = newDocument();
    ASSERT_TRUE(loadXml(doc.get(), "<r><a/><b/><c/></r>"));
    ComPtr<IXMLDOMNode> r = firstChild(doc.get());
    ComPtr<IXMLDOMNodeList> list = children(r.get());
    ComPtr<IXMLDOMNode> a = item(list.get(), 0), b = item(list.get(), 1), c = item(list.get(), 2);
    // Appending a node that is in the tree moves it.
    ASSERT_EQ(r->appendChild(a.get(), nullptr), S_OK);
    // The node has left its first place: three children before, three after.
    EXPECT_EQ(xmlOf(r.get()), "<r><b/><c/><a/></r>");
    // insertBefore takes its reference node as a VARIANT. The pointer in it is borrowed from b, so
    // it is not cleared.
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_DISPATCH;
    ref.pdispVal = b.get();
    ASSERT_EQ(r->insertBefore(a.get(), ref, nullptr), S_OK);
    // Again a move and not a copy: a goes from the end to the place before b.
    EXPECT_EQ(xmlOf(r.get()), "<r><a/><b/><c/></r>");
    ComPtr<IXMLDOMNode> old;
    ComPtr<IXMLDOMElement> d = element(doc.get(), "d");
    ASSERT_EQ(r->replaceChild(d.get(), b.get(), old.put()), S_OK);
    // The out parameter gives the node that was taken out, as the object the test already holds.
    EXPECT_EQ(old.get(), b.get());
    EXPECT_EQ(xmlOf(r.get()), "<r><a/><d/><c/></r>");
    // The root element may be replaced by another element.
    ComPtr<IXMLDOMElement> newRoot = element(doc.get(), "n");
    // A document has one root element, so appending a second is refused; replacing is the way to
    // change it.
    ASSERT_EQ(doc->replaceChild(newRoot.get(), r.get(), nullptr), S_OK);
    EXPECT_EQ(xmlOf(doc.get()), "<n/>\n");
    ComPtr<IXMLDOMElement> replacement = element(doc.get(), "m");
    // Setting the document element while there is one replaces it: n goes and m takes its place.
    ASSERT_EQ(doc->putref_documentElement(replacement.get()), S_OK);
    EXPECT_EQ(xmlOf(doc.get()), "<m/>\n");
    // Adjacent text nodes stay separate nodes.
    ComPtr<IXMLDOMNode> m = firstChild(doc.get());
    // libxml2's own xmlAddChild merges a text node into a text node before it, so two nodes here
    // mean that the DOM keeps them apart.
    for (const char* s : {"x", "y"}) {
        ComPtr<IDispatch> t;
        Bstr data{std::string(s)};
        ASSERT_EQ(doc->createTextNode(data.b, t.put()), S_OK);
        ASSERT_EQ(m->appendChild(asNode(t.get()).get(), nullptr), S_OK);
    }
    EXPECT_EQ(lengthOf(m.get()), 2);
    EXPECT_EQ(textOf(m.get()), "xy");

    // A clone is a new node outside the tree, deep or not.
    ComPtr<IXMLDOMNode> x = firstChild(m.get());
    for (VARIANT_BOOL deep : {VARIANT_TRUE, VARIANT_FALSE}) {
        ComPtr<IXMLDOMNode> copy;
        ASSERT_EQ(m->cloneNode(deep, copy.put()), S_OK);
        EXPECT_FALSE(sameObject(copy.get(), m.get()));
        // A shallow copy has the element without its children.
        EXPECT_EQ(xmlOf(copy.get()), deep ? "<m>xy</m>" : "<m/>");
        ComPtr<IXMLDOMNode> parentOfCopy;
        EXPECT_EQ(copy->get_parentNode(parentOfCopy.put()), S_FALSE);
        if (deep) {
            ComPtr<IXMLDOMNode> copiedText = firstChild(copy.get());
            EXPECT_FALSE(sameObject(copiedText.get(), x.get()));
            // Changes the copy only; the comparison after the loop shows that the original still
            // has its two texts.
            ASSERT_EQ(putText(copy.get(), "changed"), S_OK);
        }
    }
    EXPECT_EQ(xmlOf(doc.get()), "<m>xy</m>\n");
}

TEST_F(EditTest, SaveWritesUtf8AndKeepsOnlyTheDeclarationTheDocumentHas) {
    // In the ISO-8859-1 row the byte E9 is saved as the two bytes C3 A9, so the declaration must
    // name the new encoding or the file could not be read back correctly. The standalone part is
    // carried over as it was.
    struct Case {
        const char* name;
        std::string loaded;
        std::string saved;
    } cases[] = {
        {"no declaration: nothing before the root", "<a>\xC3\xA9</a>", "<a>\xC3\xA9</a>\n"},
        {"declaration kept", "<?xml version=\"1.0\"?><a/>", "<?xml version=\"1.0\"?>\n<a/>\n"},
        {"encoding named UTF-8 after conversion",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?><a>\xE9</a>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a>\xC3\xA9</a>\n"},
        {"comments and processing instructions around the root", "<!--c--><a x=\"1&amp;\"/><?p d?>",
         "<!--c-->\n<a x=\"1&amp;\"/>\n<?p d?>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path("in.xml"), c.loaded);
        ComPtr<IXMLDOMDocument> doc = newDocument();
        ASSERT_TRUE(load(doc.get(), path("in.xml")));
        // Each row writes over the files of the row before, so a save here also replaces an
        // existing file.
        ASSERT_EQ(save(doc.get(), path("out.xml")), S_OK);
        EXPECT_EQ(readBytes(path("out.xml")), c.saved);
        // What was saved loads back to the same document.
        ComPtr<IXMLDOMDocument> again = newDocument();
        ASSERT_TRUE(load(again.get(), path("out.xml")));
        // Compared as serialized text, which includes the declaration.
        EXPECT_EQ(xmlOf(again.get()), xmlOf(doc.get()));
    }
    // An empty document saves as an empty file.
    ComPtr<IXMLDOMDocument> empty = newDocument();
    ASSERT_EQ(save(empty.get(), path("empty.xml")), S_OK);
    // With no top-level node there is nothing to write, not even a line end.
    EXPECT_EQ(readBytes(path("empty.xml")), "");
}

TEST_F(EditTest, SaveFailuresLeaveTheFileAlone) {
    ComPtr<IXMLDOMDocument> doc = newDocument();
    ASSERT_TRUE(loadXml(doc.get(), "<a/>"));
    // The temporary file cannot be created in a directory that does not exist, and that error is
    // what the caller gets.
    EXPECT_EQ(save(doc.get(), path("no-such-dir/a.xml")), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    std::filesystem::create_directory(path("dir"));
    // A directory is no regular file and is refused before anything is written.
    EXPECT_EQ(save(doc.get(), path("dir")), E_ACCESSDENIED);
    // Only file URLs name a local path; any other kind is an invalid argument.
    EXPECT_EQ(save(doc.get(), "http://127.0.0.1/a.xml"), E_INVALIDARG);
    // Root passes the write check whatever the mode says, so the case would not hold for it.
    if (geteuid() != 0) {
        writeBytes(path("ro.xml"), "<old/>");
        chmod(path("ro.xml").c_str(), 0444);
        // Mode 0444 in a directory the process may write to: the rename alone would succeed, and
        // it is the check before it that refuses.
        EXPECT_EQ(save(doc.get(), path("ro.xml")), E_ACCESSDENIED);
        EXPECT_EQ(readBytes(path("ro.xml")), "<old/>");
    }
    // A saved file keeps its permissions, and no temporary file is left beside it.
    writeBytes(path("kept.xml"), "<old/>");
    chmod(path("kept.xml").c_str(), 0640);
    ASSERT_EQ(save(doc.get(), path("kept.xml")), S_OK);
    struct stat st;
    ASSERT_EQ(stat(path("kept.xml").c_str(), &st), 0);
    // The file is a new one after the rename, so the mode 0640 is there only because it was copied
    // from the old file.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The iterator also lists names that begin with a dot, as the temporary ones do.
    for (auto& e : std::filesystem::directory_iterator(machine_.dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace trellis::xml::testing
