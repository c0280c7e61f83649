// trellis-rc: scripts compile to the resources they name; bad scripts are reported at their place.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "compiler.h"
#include "kernel/version_record.h"

namespace {

namespace fs = std::filesystem;
using trellis::rc::compile;
using trellis::rc::Compiled;
using trellis::rc::Resource;

// Tests the resource compiler in two ways: in-process through compile(), and as the TRELLIS_RC
// executable started with std::system. The fixture gives each test a fresh temporary directory
// with a "search" folder in it; scripts are written outside that folder, so a test can tell a file
// found beside the script from one found through the search path. In-process tests pick resources
// out of the Compiled result and decode their bytes, or compare the text of the CompileError
// thrown. Tool tests look at the exit status and the files left behind.
class Scripts : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so it gets the string's own writable buffer, and the
    // pattern becomes the path. dir_ is set only once the directory exists.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "trellis-rc-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ + "/search");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Names are relative to dir_, and an older file of that name is replaced. Binary mode keeps CR
    // LF, NUL and UTF-16 bytes exactly as given. The stream is a temporary that closes at the end
    // of its statement, so the file is complete when the path is returned.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // The script is always t.rc, so a second run in the same test overwrites the first one's
    // script; the Compiled already returned is a separate value.
    Compiled run(const std::string& script) { return compile(write("t.rc", script), {dir_ + "/search"}); }

    // A resource type is either a name with typeId 0 or a number with an empty name, and a
    // resource's own name works the same way beside id. All four must match: REGISTRY 102 is
    // ("REGISTRY", 0, 102, ""), a version resource is ("", 16, 1, ""). The pointer points into c
    // and is valid only as long as c is.
    static const Resource* find(const Compiled& c, const std::string& type, uint32_t typeId, uint32_t id, const std::string& name = "") {
        for (const Resource& r : c.resources)
            if (r.typeName == type && r.typeId == typeId && r.id == id && r.name == name) return &r;
        return nullptr;
    }
    // An absent resource becomes a visible marker, so the comparison fails with a readable message
    // instead of dereferencing null.
    static std::string text(const Resource* r) { return r ? std::string(r->data.begin(), r->data.end()) : "<absent>"; }

    // The strings of one RT_STRING block.
    static std::vector<std::u16string> block(const Resource* r) {
        std::vector<std::u16string> out;
        if (!r) return out;
        size_t p = 0;
        while (p + 2 <= r->data.size()) {
            // Each string is a 16-bit little-endian count of UTF-16 units followed by that many
            // units, without a terminator. The bytes 01 00 61 00 give "a"; an unused slot is just
            // 00 00 and gives an empty string, which keeps later strings at their index.
            size_t n = r->data[p] | r->data[p + 1] << 8;
            p += 2;
            std::u16string s;
            for (size_t i = 0; i < n; ++i, p += 2) s.push_back(char16_t(r->data[p] | r->data[p + 1] << 8));
            out.push_back(s);
        }
        return out;
    }

    std::string dir_;
};

// A raw string, so \t and \0 reach the script compiler as two characters each. The order matters:
// LANGUAGE stands after the first resources and must affect only those below it. windows.h and
// winres.h are named although the test writes neither, so the compiler has to accept them without
// a file.
const char* kGood = R"(// comments
#include "resource.h"
#include <windows.h>
#include "winres.h"
102 REGISTRY "Tallyon.rgs"     /* file contents embedded byte for byte */
IDR_CALC REGISTRY DISCARDABLE "Calc.rgs"
1 TYPELIB "Tallyon.tlb"
STRINGTABLE DISCARDABLE
BEGIN
    100 "Tallyon"
    IDS_X "Calc Class"
    IDS_QUOTE, "say ""hi""\t\0"
    IDS_FAR "Zürich"
END
1 VERSIONINFO
 FILEVERSION 1,0,0,1
 PRODUCTVERSION 1,0,0,2
 FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
 FILEOS VOS_NT_WINDOWS32
 FILETYPE VFT_DLL
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "040904B0"
        BEGIN
            VALUE "FileDescription", "Tallyon Module\0"
            VALUE "OLESelfRegister", "\0"
        END
    END
    BLOCK "VarFileInfo"
    BEGIN
        VALUE "Translation", 0x409, 1200
    END
END
LANGUAGE 7, 1
UNDEFINED_NAME REGISTRY "Tallyon.rgs"
5 RCDATA { 1, 2L, "ab", L"c" }
#ifdef APSTUDIO_INVOKED
1 TEXTINCLUDE BEGIN "resource.h\0" END
#endif
#if !defined(AFX_RESOURCE_DLL) || defined(AFX_TARG_ENU)
6 RCDATA BEGIN 6 END
#else
7 RCDATA BEGIN 7 END
#endif
)";

TEST_F(Scripts, GoodScriptRoundTrips) {
    write("search/Tallyon.rgs", "HKCR\r\n{\r\n}\r\n");
    write("Calc.rgs", "calc\r\n");  // beside the script, not in the search folder
    // The length is given because the data holds a NUL: built from the literal alone, the string
    // would end after "MSFT". The NUL and the byte 0xFF show that data files are copied as binary.
    std::string tlb("MSFT\0\1\2\377", 8);
    write("search/Tallyon.tlb", tlb);
    // IDS_X uses IDS_BASE before its definition, so a macro has to be evaluated where it is used:
    // 100 + 1 = 101. IDS_QUOTE is 0x66 = 102. The text macro and the C declaration must be passed
    // over without an error.
    write("search/resource.h",
          "#ifndef RESOURCE_H\n#define RESOURCE_H\n#define IDR_CALC 103\n#define IDS_X (IDS_BASE + 1)\n#define IDS_BASE 100\n"
          "#define IDS_QUOTE 0x66\n#define IDS_FAR 300\n#define TEXT_MACRO \"not a number\"\nint ignored = 'x'; /* code in a header */\n#endif\n");
    Compiled c = run(kGood);

    EXPECT_EQ(text(find(c, "REGISTRY", 0, 102)), "HKCR\r\n{\r\n}\r\n");
    EXPECT_EQ(text(find(c, "REGISTRY", 0, 103)), "calc\r\n");
    EXPECT_EQ(text(find(c, "TYPELIB", 0, 1)), tlb);
    // An undefined symbol in the place of a resource name becomes the name itself, with id 0. In a
    // STRINGTABLE the same thing is an error, as BadScriptsTable checks.
    const Resource* named = find(c, "REGISTRY", 0, 0, "UNDEFINED_NAME");
    ASSERT_NE(named, nullptr);
    // A language id is the sublanguage shifted left by 10 bits plus the language: LANGUAGE 7, 1
    // gives 0x400 + 7 = 0x407.
    EXPECT_EQ(named->language, 0x407);
    // Resource 102 comes before the LANGUAGE statement and keeps the default, 1033 = 0x409.
    EXPECT_EQ(find(c, "REGISTRY", 0, 102)->language, 1033);

    // Strings 100..102 share block 7; 300 is in block 19.
    std::vector<std::u16string> seven = block(find(c, "", 6, 7));
    // A block always has 16 slots, used or not. String n is in block n / 16 + 1 at slot n % 16, so
    // 100 is in block 100 / 16 + 1 = 7 at slot 4.
    ASSERT_EQ(seven.size(), 16u);
    EXPECT_EQ(seven[100 % 16], u"Tallyon");
    EXPECT_EQ(seven[101 % 16], u"Calc Class");
    // A doubled quote stands for one quote, \t becomes a tab, and the closing \0 is dropped.
    EXPECT_EQ(seven[102 % 16], u"say \"hi\"\t");
    // Slot 0 of block 7 is string 96, which the script doesn't define.
    EXPECT_EQ(seven[0], u"");
    EXPECT_EQ(block(find(c, "", 6, 300 / 16 + 1))[300 % 16], u"Z\u00fcrich");

    const Resource* version = find(c, "", 16, 1);
    ASSERT_NE(version, nullptr);
    auto root = trellis::kernel::decodeVersionNode(version->data);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->key, u"VS_VERSION_INFO");
    // The fixed part of a version resource, VS_FIXEDFILEINFO, is 13 DWORDs of 4 bytes each.
    ASSERT_EQ(root->binaryValue.size(), 52u);
    // Reads the i-th little-endian DWORD. The top byte is widened to unsigned before the shift,
    // because a byte of 0x80 or more shifted by 24 doesn't fit in a signed int, and the signature
    // starts with 0xFE.
    auto dword = [&](int i) {
        const auto& b = root->binaryValue;
        return uint32_t(b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | uint32_t(b[4 * i + 3]) << 24);
    };
    EXPECT_EQ(dword(0), 0xFEEF04BDu);
    // A version's four parts are packed in pairs, the first of each pair in the high word.
    // FILEVERSION 1,0,0,1 gives 1 << 16 | 0 = 0x00010000 and 0 << 16 | 1 = 1; the low half of
    // PRODUCTVERSION 1,0,0,2 is 2.
    EXPECT_EQ(dword(2), 0x00010000u);
    EXPECT_EQ(dword(3), 0x00000001u);
    EXPECT_EQ(dword(5), 0x00000002u);
    // The script writes the mask, the system and the file type as symbols which the test's
    // resource.h doesn't define, so the compiler must know their values itself.
    EXPECT_EQ(dword(6), 0x3Fu);
    EXPECT_EQ(dword(8), 0x40004u);
    EXPECT_EQ(dword(9), 2u);
    ASSERT_EQ(root->children.size(), 2u);
    const auto& table = root->children[0].children.at(0);
    EXPECT_EQ(table.key, u"040904B0");
    ASSERT_EQ(table.children.size(), 2u);
    EXPECT_EQ(table.children[0].textValue, u"Tallyon Module");
    EXPECT_EQ(table.children[1].key, u"OLESelfRegister");
    // A value of "\0" alone is present but empty, which is not the same as a VALUE without any
    // value.
    EXPECT_TRUE(table.children[1].hasValue);
    EXPECT_EQ(table.children[1].textValue, u"");
    // Numbers in a VALUE are stored as 16-bit little-endian words: 0x409 as 09 04, and 1200 =
    // 0x04B0 as B0 04.
    EXPECT_EQ(root->children[1].children.at(0).binaryValue, (std::vector<uint8_t>{0x09, 0x04, 0xB0, 0x04}));

    // A plain number takes 2 bytes and one with the suffix L takes 4. A string is stored one byte
    // per character without a terminator, an L string as UTF-16: 2 + 4 + 2 + 2 = 10 bytes.
    EXPECT_EQ(find(c, "", 10, 5)->data, (std::vector<uint8_t>{1, 0, 2, 0, 0, 0, 'a', 'b', 'c', 0}));
    // AFX_RESOURCE_DLL is not defined, so the first branch of the #if is compiled and the #else
    // branch leaves no resource.
    EXPECT_NE(find(c, "", 10, 6), nullptr);
    EXPECT_EQ(find(c, "", 10, 7), nullptr);

    // Every file read, the script first, for the dependency file.
    ASSERT_GE(c.inputs.size(), 5u);
    EXPECT_EQ(c.inputs[0], dir_ + "/t.rc");
    EXPECT_EQ(c.inputs[1], dir_ + "/search/resource.h");
    std::string depfile = trellis::rc::generateDepfile(dir_ + "/out.cpp", c);
    // rfind with position 0 can match only at the start, so this asks whether the rule begins with
    // the output as its target.
    EXPECT_EQ(depfile.rfind(dir_ + "/out.cpp:", 0), 0u) << depfile;
    for (const char* file : {"/t.rc", "/search/resource.h", "/search/Tallyon.rgs", "/Calc.rgs", "/search/Tallyon.tlb"})
        EXPECT_NE(depfile.find(dir_ + file), std::string::npos) << file;
}

// Braces stand in for BEGIN and END, and statement keywords are read without regard to case.
// FILEVERSION is also given with one part instead of four.
TEST_F(Scripts, BracesAndKeywordsInAnyCase) {
    Compiled c = run("stringtable discardable { 1 \"a\" }\n1 versioninfo fileversion 2 { block \"StringFileInfo\" { block \"0\" "
                     "{ value \"Name\", \"z\" } } }\nlanguage 9, 1\n");
    EXPECT_EQ(block(find(c, "", 6, 1))[1], u"a");
    auto root = trellis::kernel::decodeVersionNode(find(c, "", 16, 1)->data);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->children.at(0).children.at(0).children.at(0).textValue, u"z");
}

// Scripts as the original platform's editors saved them: CR LF line ends, or UTF-16 with a byte-order mark.
TEST_F(Scripts, CrLfAndUtf16Scripts) {
    // The CR must not become part of the macro's value or of the name that #ifdef tests; otherwise
    // string 7 would not be found.
    std::string crlf = "#define IDS_A 7\r\n#ifdef IDS_A\r\nSTRINGTABLE\r\nBEGIN\r\n  IDS_A \"crlf\"\r\nEND\r\n#endif\r\n";
    Compiled c = run(crlf);
    EXPECT_EQ(block(find(c, "", 6, 1))[7], u"crlf");

    std::u16string wide = u"STRINGTABLE { 3 \"wide \u00e9\" }\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t ch : wide) bytes += char(ch & 0xFF), bytes += char(ch >> 8);
    Compiled w = run(bytes);
    EXPECT_EQ(block(find(w, "", 6, 1))[3], u"wide \u00e9");
}

// Each row: a script, and where and what the first error is ("line:column: message").
TEST_F(Scripts, BadScriptsTable) {
    // This file exists so that rows naming x.rgs fail for the reason they state and not for a
    // missing file.
    write("search/x.rgs", "x");
    write("search/bad.h", "#define A 1\n#if\n#endif\n");
    // error needs to be only the start of the message after the script's path, so a row can stop
    // before a part that varies, as "(first at " does. Lines and columns count from 1: in 1
    // REGISTRY "x.rgs the quote is column 12. An error at the end of the file is placed after the
    // last newline, so "1\n" reports 2:1.
    struct Row {
        const char* what;
        const char* script;
        const char* error;
    } rows[] = {
        {"unterminated string", "1 REGISTRY \"x.rgs\n", "1:12: unterminated string"},
        {"missing data file", "\n  2 REGISTRY \"nope.rgs\"\n", "2:14: cannot find file 'nope.rgs'"},
        {"unquoted file name", "1 REGISTRY x.rgs\n", "1:12: expected a file name or BEGIN after the resource type, found 'x'"},
        {"STRINGTABLE without BEGIN", "STRINGTABLE\n100 \"a\"\n", "2:1: expected BEGIN after STRINGTABLE, found '100'"},
        {"STRINGTABLE without END", "STRINGTABLE\nBEGIN\n100 \"a\"\n", "4:1: expected END before the end of the file"},
        {"undefined string symbol", "STRINGTABLE BEGIN\n  IDS_NONE \"a\"\nEND\n", "2:3: undefined symbol 'IDS_NONE'"},
        {"string without text", "STRINGTABLE BEGIN 100 END\n", "1:23: expected a string after the string number, found 'END'"},
        {"string defined twice", "STRINGTABLE BEGIN\n1 \"a\"\n1 \"b\"\nEND\n", "3:1: string 1 is defined twice (first at "},
        {"resource defined twice", "1 REGISTRY \"x.rgs\"\n1 registry \"x.rgs\"\n", "2:1: resource REGISTRY 1 is defined twice"},
        {"unsupported type", "1 ICON \"x.ico\"\n", "1:3: resource type ICON is not supported"},
        {"resource number zero", "0 REGISTRY \"x.rgs\"\n", "1:1: resource number 0 is out of range"},
        {"resource number too large", "70000 REGISTRY \"x.rgs\"\n", "1:1: resource number 70000 is out of range"},
        {"number too large", "99999999999 REGISTRY \"x.rgs\"\n", "1:1: number too large"},
        {"invalid number", "12ab REGISTRY \"x.rgs\"\n", "1:1: invalid number"},
        {"unexpected character", "1 REGISTRY @\n", "1:12: unexpected character '@'"},
        {"unterminated comment", "/* never\nclosed\n", "1:1: unterminated comment"},
        {"#endif without #if", "\n#endif\n", "2:1: #endif without #if"},
        {"#if without #endif", "#ifdef X\n1 REGISTRY \"x.rgs\"\n", "1:1: #if without #endif"},
        {"#else twice", "#if 1\n#else\n#else\n#endif\n", "3:1: #else after #else"},
        {"unknown directive", "#frobnicate\n", "1:2: unknown directive #frobnicate"},
        {"missing include", "#include \"missing.h\"\n", "1:10: cannot find include file 'missing.h'"},
        {"#error", "#error stop here\n", "1:1: #error stop here"},
        {"bad condition", "#if (1\n#endif\n", "1:7: expected ')', found the end of the line"},
        {"LANGUAGE without comma", "LANGUAGE 9 1\n", "1:12: expected ',' between the language and the sublanguage, found '1'"},
        {"VERSIONINFO mixes text and numbers",
         "1 VERSIONINFO\nBEGIN\n VALUE \"Translation\", 0x409, \"x\"\nEND\n",
         "3:30: a VALUE holds either text or numbers, not both"},
        {"VERSIONINFO part out of range", "1 VERSIONINFO\nFILEVERSION 1,70000\nBEGIN\nEND\n", "2:15: version part 70000 is out of range"},
        {"VERSIONINFO unknown statement", "1 VERSIONINFO\nFILEVERSIONS 1\nBEGIN\nEND\n", "2:1: expected BEGIN or a fixed version statement"},
        {"VERSIONINFO bad child", "1 VERSIONINFO\nBEGIN\n  ITEM \"x\"\nEND\n", "3:3: expected BLOCK, VALUE or END, found 'ITEM'"},
        {"VALUE without comma", "1 VERSIONINFO\nBEGIN\n  VALUE \"x\" \"y\"\nEND\n", "3:13: expected ',' after the value name, found a string"},
        {"statement starting with a string", "\"x\" REGISTRY \"x.rgs\"\n", "1:1: expected a resource statement, found a string"},
        {"missing type", "1\n", "2:1: expected a resource type after the resource name, found the end of the file"},
        {"bad escape", "STRINGTABLE BEGIN 1 \"a\\q\" END\n", "1:23: invalid escape \\q"},
    };
    for (const Row& row : rows) {
        std::string script = write("t.rc", row.script);
        try {
            compile(script, {dir_ + "/search"});
            // Not fatal, so the remaining rows still run.
            ADD_FAILURE() << row.what << ": compiled";
        } catch (const trellis::rc::CompileError& e) {
            std::string expected = script + ":" + row.error;
            EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << row.what;
        }
    }
}

TEST_F(Scripts, ErrorsInAnIncludedHeaderNameTheHeader) {
    std::string header = write("search/bad.h", "#define A 1\n\n#if\n#endif\n");
    std::string script = write("t.rc", "#include \"bad.h\"\n");
    try {
        compile(script, {dir_ + "/search"});
        ADD_FAILURE() << "compiled";
    } catch (const trellis::rc::CompileError& e) {
        EXPECT_EQ(std::string(e.what()), header + ":3:4: #if without a condition");
    }
}

// The tool itself: exit status 1, the message on standard error, no output file (a stale one removed).
TEST_F(Scripts, ToolWritesNothingOnError) {
    std::string script = write("t.rc", "1 REGISTRY \"x.rgs\n");
    std::string out = dir_ + "/out.cpp";
    // Both old files are put there first so that the test can see the tool remove them.
    write("out.cpp", "stale");
    write("out.cpp.d", "stale");
    std::string command = std::string(TRELLIS_RC) + " --search " + dir_ + "/search -o " + out + " " + script + " 2>" + dir_ + "/err";
    int status = std::system(command.c_str());
    // std::system returns a wait status; WEXITSTATUS has a meaning only if the process exited
    // normally.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream err(dir_ + "/err");
    std::string line;
    std::getline(err, line);
    EXPECT_EQ(line, script + ":1:12: unterminated string");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".d"));
}

TEST_F(Scripts, ToolWritesSourceAndDepfile) {
    write("search/x.rgs", "HKCR\r\n");
    std::string script = write("t.rc", "102 REGISTRY \"x.rgs\"\nSTRINGTABLE { 1 \"one\" }\n");
    std::string out = dir_ + "/gen/out.cpp";
    // The tool creates its temporary file beside the output and makes no directories, so the
    // folder has to exist first.
    fs::create_directories(dir_ + "/gen");
    std::string command = std::string(TRELLIS_RC) + " --search " + dir_ + "/search -o " + out + " " + script;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream source(out);
    std::stringstream text;
    text << source.rdbuf();
    EXPECT_NE(text.str().find("trellis_module_resources"), std::string::npos);
    // The row holds the type name, type number, resource name, id, language, size and data array;
    // the size 6 is "HKCR" plus CR LF.
    EXPECT_NE(text.str().find("{\"REGISTRY\", 0, nullptr, 102, 1033, 6, resource0}"), std::string::npos) << text.str();
    std::ifstream dep(out + ".d");
    std::stringstream deps;
    deps << dep.rdbuf();
    EXPECT_EQ(deps.str(), out + ": \\\n  " + script + " \\\n  " + dir_ + "/search/x.rgs\n");
}

// An output that already holds the same text is not written again, so that nothing is rebuilt after it.
TEST_F(Scripts, ToolLeavesAnUnchangedOutputAlone) {
    write("search/x.rgs", "HKCR\r\n");
    std::string script = write("t.rc", "102 REGISTRY \"x.rgs\"\n");
    std::string out = dir_ + "/out.cpp";
    std::string command = std::string(TRELLIS_RC) + " --search " + dir_ + "/search -o " + out + " " + script;
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // Set a day back, so that any rewrite shows however coarse the file system's time stamps are.
    fs::last_write_time(out, old);
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(fs::last_write_time(out), old);
    // The new text has the same length as the old, so a comparison by size alone would miss the
    // change.
    write("search/x.rgs", "HKCU\r\n");
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(fs::last_write_time(out), old);
}

TEST_F(Scripts, ToolUsageErrors) {
    // A bad command line exits with 2. The last row is a correct command line whose script doesn't
    // exist, which is a compile error and exits with 1.
    struct Row {
        std::string arguments;
        int status;
    } rows[] = {{"", 2}, {"-o", 2}, {"x.rc", 2}, {"--bogus x.rc", 2}, {"-o " + dir_ + "/o.cpp " + dir_ + "/none.rc", 1}};
    for (const Row& row : rows) {
        int status = std::system((std::string(TRELLIS_RC) + " " + row.arguments + " 2>/dev/null").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << row.arguments;
        EXPECT_EQ(WEXITSTATUS(status), row.status) << row.arguments;
    }
}

}  // namespace
