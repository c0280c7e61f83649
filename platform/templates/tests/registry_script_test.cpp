// The registry-script parser and runner against tables of scripts, on a fresh machine per test.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine_fixture.h"
#include "registry/registry.h"
#include "templates/registry_script.h"

namespace script = trellis::templates::script;
namespace registry = trellis::registry;

namespace {

// The plain script form for Tallyon, with CRLF line ends and tabs.
std::string tallyonScript(const char* eol = "\r\n") {
    // Positions in this list matter: the ForceRemove entry is the thirteenth line and starts in
    // column 3 after two tabs, and the parse test checks both numbers. The order of the entries
    // also fixes the operation lists expected further down.
    const char* lines[] = {
        "HKCR",
        "{",
        "\tTallyon.Calc.1 = s 'Calc Class'",
        "\t{",
        "\t\tCLSID = s '{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}'",
        "\t}",
        "\tTallyon.Calc = s 'Calc Class'",
        "\t{",
        "\t\tCLSID = s '{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}'",
        "\t}",
        "\tNoRemove CLSID",
        "\t{",
        "\t\tForceRemove {FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA} = s 'Calc Class'",
        "\t\t{",
        "\t\t\tProgID = s 'Tallyon.Calc.1'",
        "\t\t\tVersionIndependentProgID = s 'Tallyon.Calc'",
        "\t\t\tInprocServer32 = s '%MODULE%'",
        "\t\t\t{",
        "\t\t\t\tval ThreadingModel = s 'both'",
        "\t\t\t}",
        "\t\t}",
        "\t}",
        "}",
    };
    std::string s;
    // The last line gets an ending too, so the CRLF and LF forms differ in nothing but their line
    // ends.
    for (const char* l : lines) s += std::string(l) + eol;
    return s;
}

// Must carry the same identifier as the script above, since the tests read back through it what
// the script wrote.
const char* kClsidKey = "HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}";

// Every key and value below a root: "path" -> values (name=data, in order), for before/after comparisons.
using Snapshot = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
void snap(const std::string& path, Snapshot& out) {
    // A key without values still gets an entry, so a comparison also notices empty keys that
    // appear or vanish.
    out[path] = registry::values(path);
    for (const std::string& sub : registry::subkeys(path)) snap(path + "\\" + sub, out);
}
Snapshot snapshot() {
    Snapshot s;
    // Covers three whole roots, so equal snapshots mean that nothing below any of them changed,
    // including keys the script does not mention.
    for (const char* root : {"HKCR", "HKLM", "HKCU"}) snap(root, s);
    return s;
}

script::Replacements moduleReplacement(const char* path = "/stage/Tallyon.dll") {
    script::Replacements r;
    // Added as Module while the script says %MODULE%, so the tests using both depend on names
    // matching in any case.
    r.add("Module", path);
    return r;
}

class ScriptTest : public trellis::testing::MachineTest {};

TEST_F(ScriptTest, PlainFormRegistersThePartsKeys) {
    // Both passes share one machine. The second starts from what unregistration left, which is the
    // HKCR\CLSID key that NoRemove protects.
    for (const char* eol : {"\r\n", "\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
        std::string message;
        // The boolean selects the mode: true registers, false unregisters. The message is filled
        // for a failure and printed if the assertion does not hold.
        ASSERT_EQ(script::run(tallyonScript(eol), moduleReplacement(), true, &message), S_OK) << message;
        EXPECT_EQ(registry::getValue("HKCR\\Tallyon.Calc.1"), "Calc Class");
        EXPECT_EQ(registry::getValue("HKCR\\Tallyon.Calc.1\\CLSID"), "{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}");
        EXPECT_EQ(registry::getValue("HKCR\\Tallyon.Calc"), "Calc Class");
        EXPECT_EQ(registry::getValue("HKCR\\Tallyon.Calc\\CLSID"), "{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}");
        EXPECT_EQ(registry::getValue(kClsidKey), "Calc Class");
        EXPECT_EQ(registry::getValue(std::string(kClsidKey) + "\\ProgID"), "Tallyon.Calc.1");
        EXPECT_EQ(registry::getValue(std::string(kClsidKey) + "\\VersionIndependentProgID"), "Tallyon.Calc");
        EXPECT_EQ(registry::getValue(std::string(kClsidKey) + "\\InprocServer32"), "/stage/Tallyon.dll");
        EXPECT_EQ(registry::getValue(std::string(kClsidKey) + "\\InprocServer32", "ThreadingModel"), "both");
        // Subkeys are compared in alphabetical order, not in the script's order, where ProgID
        // comes first and InprocServer32 last.
        EXPECT_EQ(registry::subkeys(kClsidKey),
                  (std::vector<std::string>{"InprocServer32", "ProgID", "VersionIndependentProgID"}));

        ASSERT_EQ(script::run(tallyonScript(eol), moduleReplacement(), false, &message), S_OK) << message;
        EXPECT_FALSE(registry::keyExists("HKCR\\Tallyon.Calc.1"));
        EXPECT_FALSE(registry::keyExists("HKCR\\Tallyon.Calc"));
        EXPECT_FALSE(registry::keyExists(kClsidKey));
        EXPECT_TRUE(registry::keyExists("HKCR\\CLSID"));  // NoRemove
    }
}

TEST_F(ScriptTest, RegisteringTwiceLeavesOneSetAndRemovesStaleSubkeys) {
    ASSERT_EQ(script::run(tallyonScript(), moduleReplacement("/old/Tallyon.dll"), true), S_OK);
    // The script lists neither this subkey nor the value set next. Only the ForceRemove flag on
    // the class key can clear them, because it deletes the whole tree before creating the key
    // again.
    ASSERT_EQ(registry::setValue(std::string(kClsidKey) + "\\Stale", "", "left over"), S_OK);
    ASSERT_EQ(registry::setValue(kClsidKey, "StaleValue", "x"), S_OK);
    Snapshot once;
    ASSERT_EQ(script::run(tallyonScript(), moduleReplacement(), true), S_OK);
    // Taken after the second registration, when the stale entries and the old path are already
    // gone. The third run then has to reproduce exactly this state.
    once = snapshot();
    ASSERT_EQ(script::run(tallyonScript(), moduleReplacement(), true), S_OK);
    EXPECT_EQ(snapshot(), once);
    EXPECT_FALSE(registry::keyExists(std::string(kClsidKey) + "\\Stale"));
    EXPECT_FALSE(registry::getValue(kClsidKey, "StaleValue").has_value());
    EXPECT_EQ(registry::getValue(std::string(kClsidKey) + "\\InprocServer32"), "/stage/Tallyon.dll");
}

TEST_F(ScriptTest, UnregisteringWhatWasNeverRegisteredSucceedsAndWritesNothing) {
    Snapshot before = snapshot();
    EXPECT_EQ(script::run(tallyonScript(), moduleReplacement(), false), S_OK);
    EXPECT_EQ(script::run(tallyonScript(), moduleReplacement(), false), S_OK);
    // The comparison also shows that unregistering does not create HKCR\CLSID, although the script
    // names it with NoRemove.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(ScriptTest, PlainKeysWithForeignSubkeysStay) {
    ASSERT_EQ(script::run(tallyonScript(), moduleReplacement(), true), S_OK);
    // A key with no flag is deleted at unregistration only if it is empty. This subkey, unknown to
    // the script, therefore keeps Tallyon.Calc alive while the listed CLSID subkey below it still
    // goes.
    ASSERT_EQ(registry::createKey("HKCR\\Tallyon.Calc\\Foreign"), S_OK);
    ASSERT_EQ(script::run(tallyonScript(), moduleReplacement(), false), S_OK);
    EXPECT_TRUE(registry::keyExists("HKCR\\Tallyon.Calc\\Foreign"));
    EXPECT_FALSE(registry::keyExists("HKCR\\Tallyon.Calc\\CLSID"));  // listed: gone
    EXPECT_FALSE(registry::keyExists("HKCR\\Tallyon.Calc.1"));
}

// Scripts and what they leave: each row registers, checks, unregisters and checks again.
struct GoodRow {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> afterRegister;  // path[|value] -> data ("" = key only)
    std::vector<std::string> afterUnregister;                        // keys that remain
    std::vector<std::string> goneAfterUnregister;                    // keys that must be gone
};

// Splits at the first bar: "HKCR\Key One|Named Value" reads the value Named Value of the key
// HKCR\Key One, and a spec without a bar reads the key's default value. A missing value gives an
// empty optional, which differs from an empty string.
std::optional<std::string> read(const std::string& spec) {
    size_t bar = spec.find('|');
    if (bar == std::string::npos) return registry::getValue(spec);
    return registry::getValue(spec.substr(0, bar), spec.substr(bar + 1));
}

TEST_F(ScriptTest, GoodScriptTable) {
    // The rows run one after another on the same machine, and NoRemove keys such as HKCR\AppID
    // stay behind, so a new row should use keys of its own. Among the cases, a doubled percent
    // sign yields one ('100%%' becomes 100%), a doubled quote yields one ('it''s' becomes it's),
    // and HKEY_CURRENT_USER ends up under HKCU.
    std::vector<GoodRow> rows = {
        {"replacement in any case",
         "HKCR\n{\n\tA = s '%MODULE%'\n\tB = s '%Module%'\n\tC = s '%module%'\n\tD = s '100%%'\n}\n",
         {{"HKCR\\A", "/m"}, {"HKCR\\B", "/m"}, {"HKCR\\C", "/m"}, {"HKCR\\D", "100%"}},
         {},
         {"HKCR\\A", "HKCR\\B", "HKCR\\C", "HKCR\\D"}},
        {"quoted names and escaped quote",
         "HKCR\n{\n\t'Key One' = s 'it''s'\n\t{\n\t\tForceRemove 'Programmable'\n\t\t'TypeLib' = s '{X}'\n"
         "\t\tval 'Named Value' = s ''\n\t}\n}\n",
         {{"HKCR\\Key One", "it's"}, {"HKCR\\Key One\\Programmable", ""}, {"HKCR\\Key One\\TypeLib", "{X}"},
          {"HKCR\\Key One|Named Value", ""}},
         {},
         {"HKCR\\Key One"}},
        {"bare value (server-program form)",
         "HKCR\n{\n\tNoRemove AppID\n\t{\n\t\tMorvane.EXE\n\t\t{\n\t\t\t"
         "val AppID = s {B40C9CAF-FD01-41CC-84C6-4E9C75B5985C}\n\t\t}\n\t}\n}\n",
         {{"HKCR\\AppID\\Morvane.EXE|AppID", "{B40C9CAF-FD01-41CC-84C6-4E9C75B5985C}"}},
         {"HKCR\\AppID"},
         {"HKCR\\AppID\\Morvane.EXE"}},
        {"several roots, flags in any case",
         "HKCR { noremove X { y = s '1' } }\r\nHKEY_CURRENT_USER\r\n{\r\n\tforceremove Z\r\n}\r\n",
         {{"HKCR\\X\\y", "1"}, {"HKCU\\Z", ""}},
         {"HKCR\\X"},
         {"HKCR\\X\\y", "HKCU\\Z"}},
        {"empty script", "", {}, {}, {}},
        {"empty root block", "HKCR\n{\n}\n", {}, {}, {}},
    };
    for (const GoodRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::string message;
        ASSERT_EQ(script::run(row.text, moduleReplacement("/m"), true, &message), S_OK) << message;
        for (const auto& [spec, data] : row.afterRegister) {
            // Empty data without a bar means that just the key's existence is checked. With a bar,
            // the value must exist and be an empty string.
            if (data.empty() && spec.find('|') == std::string::npos) {
                EXPECT_TRUE(registry::keyExists(spec)) << spec;
            } else {
                EXPECT_EQ(read(spec), data) << spec;
            }
        }
        // The text and replacements are the same as for registration, as the script itself says
        // what to remove.
        ASSERT_EQ(script::run(row.text, moduleReplacement("/m"), false, &message), S_OK) << message;
        for (const std::string& key : row.afterUnregister) EXPECT_TRUE(registry::keyExists(key)) << key;
        for (const std::string& key : row.goneAfterUnregister) EXPECT_FALSE(registry::keyExists(key)) << key;
    }
}

TEST_F(ScriptTest, DeleteRemovesAtRegistrationAndIsLeftAloneAtUnregistration) {
    // Old has a subkey, so Delete has to take a whole tree and not just an empty key.
    ASSERT_EQ(registry::setValue("HKCR\\Old\\Deep", "", "x"), S_OK);
    const char* text = "HKCR\n{\n\tDelete Old\n\tNew = s 'n'\n}\n";
    ASSERT_EQ(script::run(text, {}, true), S_OK);
    EXPECT_FALSE(registry::keyExists("HKCR\\Old"));
    EXPECT_EQ(registry::getValue("HKCR\\New"), "n");
    // Put back by hand to show that the Delete entry does nothing in the unregister run, where
    // only New is removed.
    ASSERT_EQ(registry::createKey("HKCR\\Old"), S_OK);
    ASSERT_EQ(script::run(text, {}, false), S_OK);
    EXPECT_TRUE(registry::keyExists("HKCR\\Old"));
    EXPECT_FALSE(registry::keyExists("HKCR\\New"));
}

TEST_F(ScriptTest, NoRemoveKeepsTheKeyButRemovesItsListedValues) {
    // A value the script does not list. It has to survive both runs, while Mine is written by the
    // first and removed by the second.
    ASSERT_EQ(registry::setValue("HKCR\\Keep", "Other", "o"), S_OK);
    const char* text = "HKCR\n{\n\tNoRemove Keep\n\t{\n\t\tval Mine = s 'm'\n\t}\n}\n";
    ASSERT_EQ(script::run(text, {}, true), S_OK);
    EXPECT_EQ(registry::getValue("HKCR\\Keep", "Mine"), "m");
    ASSERT_EQ(script::run(text, {}, false), S_OK);
    EXPECT_TRUE(registry::keyExists("HKCR\\Keep"));
    EXPECT_FALSE(registry::getValue("HKCR\\Keep", "Mine").has_value());
    EXPECT_EQ(registry::getValue("HKCR\\Keep", "Other"), "o");
}

// Malformed scripts: each returns the parse failure with its position and leaves the registry unchanged,
// in either mode, even when a part of the script before the fault is well formed.
struct BadRow {
    const char* name;
    std::string text;
    // Both count from 1, and a tab is one column. In "\tA = s 'a" the tab is 1, A is 2, the equals
    // sign 4, s 6 and the quote 8.
    int line, column;
    const char* messagePart;
};

TEST_F(ScriptTest, MalformedScriptTable) {
    std::vector<BadRow> rows = {
        {"missing closing brace", "HKCR\n{\n\tA = s 'a'\n\t{\n\t\tB\n}\n", 7, 1, "never closed"},
        {"extra closing brace", "HKCR\n{\n\tA = s 'a'\n}\n}\n", 5, 1, "unexpected '}'"},
        {"brace in a block", "HKCR\n{\n\tA\n\t{\n\t}\n\t{\n\t}\n}\n", 6, 2, "unexpected '{'"},
        {"missing quote", "HKCR\n{\n\tA = s 'a\n\tB = s 'b'\n}\n", 3, 8, "missing closing quote"},
        {"missing quote at the end", "HKCR\n{\n\tA = s 'a", 3, 8, "missing closing quote"},
        {"unknown flag", "HKCR\n{\n\tKeepRemove CLSID\n\t{\n\t}\n}\n", 3, 2, "unknown flag 'KeepRemove'"},
        {"two flags", "HKCR\n{\n\tNoRemove ForceRemove X\n}\n", 3, 11, "one flag"},
        {"value type d", "HKCR\n{\n\tA = d '1'\n}\n", 3, 6, "not supported"},
        {"value type b", "HKCR\n{\n\tA\n\t{\n\t\tval V = b '00'\n\t}\n}\n", 5, 11, "not supported"},
        {"unknown value type", "HKCR\n{\n\tA = q 'x'\n}\n", 3, 6, "unknown value type 'q'"},
        {"quoted value type", "HKCR\n{\n\tA = 's' 'x'\n}\n", 3, 6, "expected a value type"},
        {"val without '='", "HKCR\n{\n\tA\n\t{\n\t\tval V s 'x'\n\t}\n}\n", 5, 9, "expected '='"},
        {"missing value", "HKCR\n{\n\tA = s\n}\n", 4, 1, "expected a value, found '}'"},
        {"val at root level", "HKCR\n{\n\tval V = s 'x'\n}\n", 3, 2, "needs a key"},
        {"unknown root", "HKEY_USERS\n{\n}\n", 1, 1, "unknown root key"},
        {"root without block", "HKCR\nA = s 'x'\n", 2, 1, "expected '{'"},
        {"unknown replacement", "HKCR\n{\n\tA = s '%FOO%'\n}\n", 3, 8, "unknown replacement %FOO%"},
        {"unterminated replacement", "HKCR\n{\n\tA = s '%MODULE'\n}\n", 3, 8, "unterminated replacement"},
        {"empty key name", "HKCR\n{\n\t'' = s 'x'\n}\n", 3, 2, "empty key name"},
        {"backslash in a name", "HKCR\n{\n\t'A\\B'\n}\n", 3, 2, "backslash"},
        {"good part then a fault",
         "HKCR\n{\n\tGood = s 'g'\n}\nHKCR\n{\n\tBad = s 'b\n}\n", 7, 10, "missing closing quote"},
    };
    // Gives the snapshot something under HKCR that a faulty run could damage, not just keys it
    // could add.
    ASSERT_EQ(registry::setValue("HKCR\\Marker", "", "before"), S_OK);
    // Taken once, before the loops, so a change made by any row in either mode shows up from that
    // point on.
    Snapshot before = snapshot();
    for (const BadRow& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool doRegister : {true, false}) {
            std::string message;
            EXPECT_EQ(script::run(row.text, moduleReplacement(), doRegister, &message), script::kParseError);
            std::string where = "line " + std::to_string(row.line) + ", column " + std::to_string(row.column) + ": ";
            // Searching backwards from index 0 can match at the start only, so this is a prefix
            // test. The colon in the expected text keeps column 1 from matching column 11.
            EXPECT_EQ(message.rfind(where, 0), 0u) << message;
            EXPECT_NE(message.find(row.messagePart), std::string::npos) << message;
            EXPECT_EQ(snapshot(), before);
        }
    }
}

// A failing operation stops the walk and is returned; through the registry the transaction lands nothing.
class FailingTarget final : public script::Target {
public:
    // Counts operations from 1. Passing 0 means no failure, because the log already holds an entry
    // when its size is compared.
    explicit FailingTarget(int failAt) : failAt_(failAt) {}
    std::vector<std::string> log;
    // Reports every key as present and logs nothing, so such queries neither appear in the
    // expected lists nor shift the count towards the failure.
    bool keyExists(const std::string&) override { return true; }
    HRESULT createKey(const std::string& p) override { return op("create " + p); }
    HRESULT setValue(const std::string& p, const std::string& n, const std::string& d) override {
        // A default value has an empty name, which leaves nothing between the bar and the equals
        // sign, as in "set HKCR\Tallyon.Calc|=Calc Class".
        return op("set " + p + "|" + n + "=" + d);
    }
    HRESULT deleteValue(const std::string& p, const std::string& n) override { return op("delvalue " + p + "|" + n); }
    HRESULT deleteTree(const std::string& p) override { return op("deltree " + p); }
    HRESULT deleteKeyIfEmpty(const std::string& p) override { return op("delempty " + p); }

private:
    HRESULT op(std::string what) {
        // Logged before the comparison, so the failing operation is itself in the log: with failAt
        // 3, the third call fails and the log ends at three entries.
        log.push_back(std::move(what));
        return static_cast<int>(log.size()) == failAt_ ? REGDB_E_WRITEREGDB : S_OK;
    }
    int failAt_;
};

TEST(ScriptApply, OperationsInOrderAndStopAtTheFirstFailure) {
    script::ParseError error;
    // One parsed tree serves the three walks below. Replacements are already expanded in it, which
    // is why the walk sets InprocServer32 to /m without being given any.
    auto parsed = script::parse(tallyonScript(), moduleReplacement("/m"), error);
    ASSERT_TRUE(parsed) << error.text();
    FailingTarget all(0);
    ASSERT_EQ(script::apply(*parsed, true, all), S_OK);
    // Parents come before children, and each key is created before its values are set. For the
    // ForceRemove key a tree deletion comes first, so nothing old survives into the new key; the
    // NoRemove key is simply created.
    std::vector<std::string> expected = {
        "create HKCR\\Tallyon.Calc.1",
        "set HKCR\\Tallyon.Calc.1|=Calc Class",
        "create HKCR\\Tallyon.Calc.1\\CLSID",
        "set HKCR\\Tallyon.Calc.1\\CLSID|={FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}",
        "create HKCR\\Tallyon.Calc",
        "set HKCR\\Tallyon.Calc|=Calc Class",
        "create HKCR\\Tallyon.Calc\\CLSID",
        "set HKCR\\Tallyon.Calc\\CLSID|={FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}",
        "create HKCR\\CLSID",
        "deltree HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}",
        "create HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}",
        "set HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}|=Calc Class",
        "create HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}\\ProgID",
        "set HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}\\ProgID|=Tallyon.Calc.1",
        "create HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}\\VersionIndependentProgID",
        "set HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}\\VersionIndependentProgID|=Tallyon.Calc",
        "create HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}\\InprocServer32",
        "set HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}\\InprocServer32|=/m",
        "set HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}\\InprocServer32|ThreadingModel=both",
    };
    EXPECT_EQ(all.log, expected);
    FailingTarget third(3);
    EXPECT_EQ(script::apply(*parsed, true, third), REGDB_E_WRITEREGDB);
    // Exactly three entries show that the walk made no further call after the failure.
    EXPECT_EQ(third.log.size(), 3u);

    FailingTarget unreg(0);
    ASSERT_EQ(script::apply(*parsed, false, unreg), S_OK);
    // The order turns round within each branch: a child goes before its parent, because the parent
    // can be deleted only once it is empty. The ForceRemove key takes a single tree deletion that
    // covers its subkeys, and the NoRemove key gets no operation at all.
    std::vector<std::string> expectedUnregister = {
        "delempty HKCR\\Tallyon.Calc.1\\CLSID",
        "delempty HKCR\\Tallyon.Calc.1",
        "delempty HKCR\\Tallyon.Calc\\CLSID",
        "delempty HKCR\\Tallyon.Calc",
        "deltree HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}",
    };
    EXPECT_EQ(unreg.log, expectedUnregister);
}

TEST(ScriptParse, TreeOfThePlainForm) {
    script::ParseError error;
    auto parsed = script::parse(tallyonScript(), moduleReplacement("/m"), error);
    ASSERT_TRUE(parsed) << error.text();
    ASSERT_EQ(parsed->roots.size(), 1u);
    const script::Root& root = parsed->roots[0];
    EXPECT_EQ(root.path, "HKCR");
    // Two ProgID keys and then CLSID; children keep the script's order, so CLSID is at index 2.
    ASSERT_EQ(root.children.size(), 3u);
    EXPECT_EQ(root.children[2].name, "CLSID");
    EXPECT_EQ(root.children[2].flag, script::Flag::NoRemove);
    const script::Node& clsid = root.children[2].children.at(0);
    EXPECT_EQ(clsid.flag, script::Flag::ForceRemove);
    EXPECT_EQ(clsid.line, 13);
    EXPECT_EQ(clsid.column, 3);
    // Third in script order, after ProgID and VersionIndependentProgID. Access through at() makes
    // a missing child throw instead of reading past the end.
    const script::Node& inproc = clsid.children.at(2);
    EXPECT_EQ(inproc.data, "/m");
    ASSERT_EQ(inproc.children.size(), 1u);
    // A val entry is a node in the same child list as subkeys, told apart by its kind.
    EXPECT_EQ(inproc.children[0].kind, script::Node::Kind::Value);
    EXPECT_EQ(inproc.children[0].name, "ThreadingModel");
}

}  // namespace
