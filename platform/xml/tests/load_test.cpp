// Loading: which files give a document and which an empty one, and that loading never reaches beyond
// the file (no DTD, no external entity, no network).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "dom_support.h"
#include "machine_fixture.h"

namespace trellis::xml::testing {
namespace {

// Runs files of many kinds through load and reads the outcome back through the DOM interface. The
// tests write their input under the fixture's directory, which path prefixes to a name, then load
// it into a new document. A refused file has to show in two ways: load returns false and the
// document has no children, so a half-built tree would fail. Other tests look for side effects
// instead: outside text that turns up in the document, or a connection waiting on a local
// listener.
class LoadTest : public trellis::testing::MachineTest {
protected:
    std::string path(const std::string& name) { return machine_.dir() + "/" + name; }
};

// One row of the table below. An empty rootName does double duty: it marks the row as one that
// must leave an empty document, and rootChildren is then not looked at.
struct LoadCase {
    const char* name;
    // nullopt and an empty string are different cases: the first writes no file at all, the second
    // writes one of zero bytes.
    std::optional<std::string> content;  // nullopt: no such file
    bool loads;
    const char* rootName;                // "" when the document must be empty
    // Counted after white-space-only text has been dropped: the account file gives 2, although
    // line breaks surround its two ACCOUNT elements.
    int32_t rootChildren;
};

// Declaring an entity is enough to be refused, however small it is: the single internal entity
// fails just like the nested set, where ten characters grow to 80 at a1 and 640 at a2. A document
// type without entities still loads. The UTF-16 row passes its length, 18 (a two-byte mark and
// eight two-byte characters), because the literal holds zero bytes that would otherwise end the
// string at the first one.
const LoadCase kLoadCases[] = {
    {"account file",
     std::string("<accounts>\n  <ACCOUNT><ACCOUNTNUMBER>7</ACCOUNTNUMBER><BALANCE>100</BALANCE></ACCOUNT>\n"
                 "  <ACCOUNT><ACCOUNTNUMBER>8</ACCOUNTNUMBER><BALANCE>5</BALANCE></ACCOUNT>\n</accounts>\n"),
     true, "accounts", 2},
    {"root without children", std::string("<accounts/>"), true, "accounts", 0},
    {"missing file", std::nullopt, false, "", 0},
    {"empty file", std::string(""), false, "", 0},
    {"malformed", std::string("<a><b></a>"), false, "", 0},
    {"text only", std::string("just text"), false, "", 0},
    {"two roots", std::string("<a/><b/>"), false, "", 0},
    {"cut short", std::string("<accounts><ACCOUNT><ACCOUNTNUMBER>7</ACCOUNTNUMBER>"), false, "", 0},
    {"undeclared entity", std::string("<a>&nope;</a>"), false, "", 0},
    {"predefined entities and character references", std::string("<a>&lt;&amp;&#65;&#x42;</a>"), true, "a", 1},
    {"internal entity", std::string("<!DOCTYPE a [<!ENTITY e \"expanded\">]><a>&e;</a>"), false, "", 0},
    {"external entity naming a local file",
     std::string("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"), false, "", 0},
    {"external parameter entity",
     std::string("<!DOCTYPE a [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><a/>"), false, "", 0},
    {"entity expansion bomb",
     std::string("<!DOCTYPE a [<!ENTITY a0 \"xxxxxxxxxx\"><!ENTITY a1 \"&a0;&a0;&a0;&a0;&a0;&a0;&a0;&a0;\">"
                 "<!ENTITY a2 \"&a1;&a1;&a1;&a1;&a1;&a1;&a1;&a1;\"><!ENTITY a3 \"&a2;&a2;&a2;&a2;&a2;&a2;&a2;\">]>"
                 "<a>&a3;</a>"),
     false, "", 0},
    {"internal subset without entities", std::string("<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>x</a>"), true, "a", 1},
    {"declaration in UTF-8 with a byte order mark",
     std::string("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9</a>"), true, "a", 1},
    {"declared Latin-1", std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>"), true, "a", 1},
    {"UTF-16 with a byte order mark", std::string("\xFF\xFE<\0a\0>\0x\0<\0/\0a\0>\0", 18), true, "a", 1},
    {"invalid UTF-8", std::string("<a>\xC3\x28</a>"), false, "", 0},
};

TEST_F(LoadTest, FilesLoadOrLeaveAnEmptyDocument) {
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        std::string file = path("case.xml");
        // All rows share one file name, so the file of the row before has to go first; otherwise
        // the missing file row would load the <accounts/> left by its predecessor.
        std::filesystem::remove(file);
        if (c.content) writeBytes(file, *c.content);
        ComPtr<IXMLDOMDocument> doc = newDocument();
        // A document that held something before shows the outcome of this load alone.
        ASSERT_TRUE(loadXml(doc.get(), "<previous><x/></previous>"));
        EXPECT_EQ(load(doc.get(), file), c.loads);
        ComPtr<IXMLDOMElement> root;
        if (*c.rootName) {
            ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
            EXPECT_EQ(nameOf(root.get()), c.rootName);
            EXPECT_EQ(lengthOf(root.get()), c.rootChildren);
        } else {
            // An empty document answers S_FALSE with a null root, which is not an error code;
            // callers that test only for failure must also check the pointer.
            EXPECT_EQ(doc->get_documentElement(root.put()), S_FALSE);
            EXPECT_EQ(root.get(), nullptr);
            EXPECT_EQ(lengthOf(doc.get()), 0);
            EXPECT_EQ(firstChild(doc.get()).get(), nullptr);
        }
    }
}

// Expected text is UTF-8 whatever the file's encoding: the Latin-1 byte E9 and the UTF-16 unit E9
// 00 both come back as C3 A9. In CDATA, &amp; stays five characters because references are not
// expanded there.
TEST_F(LoadTest, TextOfLoadedDocumentsIsDecoded) {
    struct Case {
        const char* name;
        std::string content;
        std::string text;
    } cases[] = {
        {"predefined entities", "<a>&lt;&amp;&#65;&#x42;&gt;</a>", "<&AB>"},
        {"Latin-1 as declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", "\xC3\xA9"},
        {"UTF-16", std::string("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0", 18), "\xC3\xA9"},
        {"CDATA kept as written", "<a><![CDATA[<b>&amp;]]></a>", "<b>&amp;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path("text.xml"), c.content);
        ComPtr<IXMLDOMDocument> doc = newDocument();
        ASSERT_TRUE(load(doc.get(), path("text.xml")));
        ComPtr<IXMLDOMElement> root;
        ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
        EXPECT_EQ(textOf(root.get()), c.text);
    }
}

TEST_F(LoadTest, UnreadableAndSpecialFilesGiveAnEmptyDocument) {
    std::string dir = path("a-directory");
    std::filesystem::create_directory(dir);
    std::string fifo = path("a-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string locked = path("locked.xml");
    writeBytes(locked, "<a/>");
    // This file is left out of the loop below because mode 0 does not stop the superuser, for whom
    // the load could succeed.
    chmod(locked.c_str(), 0);
    for (const std::string& file : {dir, fifo}) {
        SCOPED_TRACE(file);
        ComPtr<IXMLDOMDocument> doc = newDocument();
        EXPECT_FALSE(load(doc.get(), file));  // a FIFO without a writer must not block the load
        EXPECT_EQ(lengthOf(doc.get()), 0);
    }
    // Permissions bind everyone but the superuser.
    if (geteuid() != 0) {
        ComPtr<IXMLDOMDocument> doc = newDocument();
        EXPECT_FALSE(load(doc.get(), locked));
        EXPECT_EQ(lengthOf(doc.get()), 0);
    }
}

TEST_F(LoadTest, ExternalEntitiesAreNeverRead) {
    // An entity whose text would show if it were read: a DTD beside the document declares it.
    std::string dtd = path("secret.dtd");
    writeBytes(dtd, "<!ENTITY secret \"SECRET-TEXT\">");
    std::string secretFile = path("secret.txt");
    writeBytes(secretFile, "SECRET-TEXT");
    const std::string documents[] = {
        "<!DOCTYPE a SYSTEM \"" + dtd + "\"><a>&secret;</a>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"" + secretFile + "\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + secretFile + "\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"/etc/passwd\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + dtd + "\"> %p;]><a>&secret;</a>",
    };
    for (const std::string& content : documents) {
        SCOPED_TRACE(content);
        writeBytes(path("doc.xml"), content);
        ComPtr<IXMLDOMDocument> doc = newDocument();
        // The result is ignored on purpose: refusing the document and loading it without the
        // entity's text are both acceptable here. Only the text checks below decide.
        load(doc.get(), path("doc.xml"));
        // Markup and text are searched together, so a leak shows whether it lands in the
        // serialized form or only in the node text. The search is case-sensitive, so the
        // lower-case file names quoted in the document types do not match SECRET-TEXT.
        std::string all = xmlOf(doc.get()) + textOf(doc.get());
        EXPECT_EQ(all.find("SECRET-TEXT"), std::string::npos);
        // An /etc/passwd file normally has an entry beginning with root:, so this catches the
        // document that names that file.
        EXPECT_EQ(all.find("root:"), std::string::npos);
    }
    // A document type naming an external DTD loads; the DTD is not read.
    writeBytes(path("doc.xml"), "<!DOCTYPE a SYSTEM \"" + dtd + "\"><a>plain</a>");
    ComPtr<IXMLDOMDocument> doc = newDocument();
    EXPECT_TRUE(load(doc.get(), path("doc.xml")));
    EXPECT_EQ(textOf(doc.get()), "plain");
}

TEST_F(LoadTest, NoNetworkIsTouched) {
    // A listener on loopback: any attempt to fetch the DTD or the entity would leave a connection in
    // its queue by the time load returns.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, which lets the system choose a free one at bind; getsockname then reads
    // back the number that goes into the URLs.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
    const std::string documents[] = {
        "<!DOCTYPE a SYSTEM \"" + url + ".dtd\"><a/>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"" + url + "\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><a/>",
    };
    for (const std::string& content : documents) {
        SCOPED_TRACE(content);
        writeBytes(path("net.xml"), content);
        ComPtr<IXMLDOMDocument> doc = newDocument();
        load(doc.get(), path("net.xml"));
        // A queued connection would make accept return a descriptor, zero or above. The errno
        // check then tells an empty queue from some other failure of accept.
        EXPECT_LT(accept(listener, nullptr, nullptr), 0);
        EXPECT_EQ(errno, EAGAIN);
    }
    // Nor is a document loaded from a URL.
    ComPtr<IXMLDOMDocument> doc = newDocument();
    EXPECT_FALSE(load(doc.get(), url + ".xml"));
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    close(listener);
}

TEST_F(LoadTest, PathsAsProgramsWriteThem) {
    std::filesystem::create_directory(path("Data"));
    writeBytes(path("Data/Account.xml"), "<accounts/>");
    // The loop below also turns the slashes of the directory itself, so /tmp/m would become
    // C:\tmp\m\Data\Account.xml.
    std::string windows = "C:" + machine_.dir() + "\\Data\\Account.xml";
    for (char& c : windows)
        if (c == '/') c = '\\';
    const std::string names[] = {
        path("Data/Account.xml"),
        windows,                               // drive letter and backslashes
        path("data/ACCOUNT.XML"),              // letter case of an existing file
        "file://" + path("Data/Account.xml"),  // a file URL
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ComPtr<IXMLDOMDocument> doc = newDocument();
        EXPECT_TRUE(load(doc.get(), name));
        Bstr url;
        EXPECT_EQ(doc->get_url(url.put()), S_OK);
        // The URL is the name exactly as the caller gave it, not the path it was resolved to: the
        // backslash and wrong-case forms come back unchanged.
        EXPECT_EQ(url.utf8(), name);
    }
    // Names that must not be mapped to a local file: a network share, another scheme, and a file
    // URL with a host. The last one has a zero byte after the path of an existing file, so code
    // that stopped at that byte would load Account.xml and fail the test.
    for (const std::string& name : {std::string("\\\\server\\share\\a.xml"), std::string("ftp://host/a.xml"),
                                    std::string("file://host/a.xml"), path("Data/Account.xml") + '\0' + ".txt"}) {
        SCOPED_TRACE(name);
        ComPtr<IXMLDOMDocument> doc = newDocument();
        EXPECT_FALSE(load(doc.get(), name));
    }
}

TEST_F(LoadTest, WhiteSpaceOnlyTextIsDroppedUnlessKept) {
    const std::string content =
        "<accounts>\n  <ACCOUNT>\n    <ACCOUNTNUMBER> 7 </ACCOUNTNUMBER>\n  </ACCOUNT>\n"
        "  <kept xml:space=\"preserve\">  </kept>\n</accounts>";
    writeBytes(path("ws.xml"), content);
    ComPtr<IXMLDOMDocument> doc = newDocument();
    ASSERT_TRUE(load(doc.get(), path("ws.xml")));
    ComPtr<IXMLDOMNode> root = firstChild(doc.get());
    EXPECT_EQ(lengthOf(root.get()), 2);  // ACCOUNT and kept: the line breaks between them are gone
    ComPtr<IXMLDOMNode> account = firstChild(root.get());
    EXPECT_EQ(lengthOf(account.get()), 1);
    EXPECT_EQ(textOf(firstChild(account.get()).get()), " 7 ");  // text with more than blanks stays whole
    ComPtr<IXMLDOMNode> kept;
    root->get_lastChild(kept.put());
    EXPECT_EQ(textOf(kept.get()), "  ");

    VARIANT_BOOL preserve = VARIANT_FALSE;
    // The setting is tested through a second load of the same file, since white space dropped by
    // the first load is no longer in the tree.
    ASSERT_EQ(doc->put_preserveWhiteSpace(VARIANT_TRUE), S_OK);
    ASSERT_EQ(doc->get_preserveWhiteSpace(&preserve), S_OK);
    EXPECT_EQ(preserve, VARIANT_TRUE);
    ASSERT_TRUE(load(doc.get(), path("ws.xml")));
    // Two elements plus three runs of white space: before ACCOUNT, between the two, and after
    // kept.
    EXPECT_EQ(lengthOf(firstChild(doc.get()).get()), 5);
}

TEST_F(LoadTest, XmlDeclarationIsTheFirstChild) {
    // As in the DOM, a file that begins with a declaration has it as its first child, so code that takes
    // the first child for the root finds the declaration instead.
    writeBytes(path("decl.xml"), "<?xml version=\"1.0\"?>\n<accounts><ACCOUNT/></accounts>");
    ComPtr<IXMLDOMDocument> doc = newDocument();
    ASSERT_TRUE(load(doc.get(), path("decl.xml")));
    // The declaration and the root element; the line break between them does not become a child.
    EXPECT_EQ(lengthOf(doc.get()), 2);
    ComPtr<IXMLDOMNode> first = firstChild(doc.get());
    DOMNodeType type = NODE_INVALID;
    ASSERT_EQ(first->get_nodeType(&type), S_OK);
    EXPECT_EQ(type, NODE_PROCESSING_INSTRUCTION);
    EXPECT_EQ(nameOf(first.get()), "xml");
    // The declaration's text is what follows its name, kept as one string, so version is not
    // reachable as a child node.
    EXPECT_EQ(textOf(first.get()), "version=\"1.0\"");
    EXPECT_EQ(lengthOf(first.get()), 0);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.put()), S_OK);
    EXPECT_EQ(nameOf(root.get()), "accounts");
}

}  // namespace
}  // namespace trellis::xml::testing
