// Key and value operations, pinned by one table of steps run in order on a fresh machine: once through the
// one-shot writes and the cached reads, once inside a single Transaction (its reads see its own changes).
// Both runs must leave the same registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine_fixture.h"
#include "registry/registry.h"

namespace trellis::registry {
namespace {

// Replays kSteps through a switch over Op: one test calls the free functions, another calls the
// methods of one Transaction, and oneShotResult replays the writes alone to give a reference
// result. Rows build on what earlier rows left, so their order is part of the test, and a failure
// message carries the row's index. dump turns a registry into text, so two whole registries
// compare as strings. The tests after the table cover a transaction dropped without commit,
// transactions one after another, and a deep tree.
enum class Op { Create, Set, DeleteValue, DeleteTree, DeleteIfEmpty, Exists, Get, Subkeys, Values };

// Reads: `expect` is the answer ("1"/"0" for Exists; the data, or nullptr for absent, for Get; names
// joined by '|' for Subkeys; name=data joined by '|' for Values). `hr` is what the HRESULT forms give.
struct Step {
    Op op;
    const char* path;
    // Used by Set, DeleteValue and Get rows; left empty there, it means the key's default value.
    const char* name = "";
    // Used by Set rows alone. Other rows write "" here only to reach hr and expect, since the
    // braces fill the fields by position.
    const char* data = "";
    // S_FALSE marks a well-formed request that found nothing to read or delete, E_INVALIDARG a
    // path that was refused. The Transaction run compares it for writes only; its reads are
    // checked by their answer.
    HRESULT hr = S_OK;
    // Write rows leave it null and it is not looked at. Exists, Subkeys and Values rows must set
    // it, because it is compared as a string; only a Get row may use null, for an absent value.
    const char* expect = nullptr;
};

constexpr const char* kClsid = "HKCR\\CLSID\\{0B7F5E4C-9A1D-4B8E-8F3A-1C2D3E4F5A6B}";
// One level below kClsid. No row creates kClsid itself: it appears as the missing parent when a
// value is set here, and deleting its tree must take this key along.
constexpr const char* kServer = "HKCR\\CLSID\\{0B7F5E4C-9A1D-4B8E-8F3A-1C2D3E4F5A6B}\\InprocServer32";

// A row added in the middle changes what later rows see. Creating another key under HKCR before
// row 5, for instance, breaks its expected list "Widget.Gadget". The last two rows check that the
// malformed paths before them neither made HKCR\A nor removed Widget.Gadget.
const std::vector<Step> kSteps = {
    // Keys keep the case they were created with and are found in any case, under either root spelling.
    {Op::Create, "HKCR\\Widget.Gadget"},
    {Op::Exists, "hkcr\\widget.gadget", "", "", S_OK, "1"},
    {Op::Exists, "HKEY_CLASSES_ROOT\\WIDGET.GADGET\\", "", "", S_OK, "1"},
    {Op::Exists, "hkey_classes_root\\Widget.Gadget", "", "", S_OK, "1"},
    {Op::Create, "HKCR\\WIDGET.GADGET\\CLSID"},
    {Op::Subkeys, "HKCR", "", "", S_OK, "Widget.Gadget"},
    {Op::Subkeys, "HKCR\\widget.gadget", "", "", S_OK, "CLSID"},
    {Op::Create, "HKCR\\Widget.Gadget\\clsid"},  // exists already: one key, first case kept
    {Op::Subkeys, "HKCR\\Widget.Gadget", "", "", S_OK, "CLSID"},
    // The default value has the empty name; setValue makes the missing parents.
    {Op::Set, "HKCR\\widget.gadget\\clsid", "", "{0B7F5E4C-9A1D-4B8E-8F3A-1C2D3E4F5A6B}"},
    {Op::Get, "HKCR\\Widget.Gadget\\CLSID", "", "", S_OK, "{0B7F5E4C-9A1D-4B8E-8F3A-1C2D3E4F5A6B}"},
    {Op::Set, kServer, "", "/opt/servers/Widget.dll"},
    {Op::Exists, kClsid, "", "", S_OK, "1"},
    {Op::Set, kServer, "ThreadingModel", "Apartment"},
    {Op::Get, kServer, "threadingmodel", "", S_OK, "Apartment"},
    // Setting a value again replaces its data; its name keeps the case it was made with.
    {Op::Set, kServer, "THREADINGMODEL", "Both"},
    {Op::Values, kServer, "", "", S_OK, "=/opt/servers/Widget.dll|ThreadingModel=Both"},
    {Op::Get, kServer, "Missing", "", S_FALSE, nullptr},
    {Op::Get, kClsid, "", "", S_FALSE, nullptr},  // a key without a default value
    {Op::Values, kClsid, "", "", S_OK, ""},
    // Empty data is a value, not an absent one.
    {Op::Set, "HKCR\\Data", "empty", ""},
    {Op::Get, "HKCR\\Data", "Empty", "", S_OK, ""},
    {Op::DeleteValue, kServer, "threadingMODEL"},
    {Op::DeleteValue, kServer, "ThreadingModel", "", S_FALSE},
    {Op::Get, kServer, "ThreadingModel", "", S_FALSE, nullptr},
    {Op::DeleteValue, "HKCR\\NoSuchKey", "x", "", S_FALSE},
    {Op::Get, "HKCR\\NoSuchKey", "", "", S_FALSE, nullptr},
    {Op::Exists, "HKCR\\NoSuchKey", "", "", S_FALSE, "0"},
    {Op::Exists, "HKCR\\NoSuchKey\\Below", "", "", S_FALSE, "0"},
    {Op::Subkeys, "HKCR\\NoSuchKey", "", "", S_FALSE, ""},
    {Op::Values, "HKCR\\NoSuchKey", "", "", S_FALSE, ""},
    // Subkeys sort without regard to case.
    {Op::Create, "HKCR\\Order\\b"},
    {Op::Create, "HKCR\\Order\\A"},
    {Op::Create, "HKCR\\Order\\c"},
    {Op::Create, "HKCR\\Order\\_"},
    {Op::Subkeys, "HKCR\\Order", "", "", S_OK, "_|A|b|c"},
    // deleteKeyIfEmpty: only a key without subkeys goes (its values go with it).
    {Op::DeleteIfEmpty, "HKCR\\Order", "", "", S_FALSE},
    {Op::Exists, "HKCR\\Order", "", "", S_OK, "1"},
    {Op::DeleteIfEmpty, "HKCR\\Order\\B"},
    {Op::DeleteIfEmpty, "HKCR\\Order\\b", "", "", S_FALSE},
    {Op::Set, "HKCR\\Order\\A", "v", "1"},
    {Op::DeleteIfEmpty, "HKCR\\Order\\a"},
    {Op::Get, "HKCR\\Order\\A", "v", "", S_FALSE, nullptr},
    {Op::Subkeys, "HKCR\\Order", "", "", S_OK, "_|c"},
    {Op::DeleteIfEmpty, "HKCR\\Order\\Missing", "", "", S_FALSE},
    // deleteTree: the key and everything below it; siblings stay.
    {Op::Set, "HKCR\\CLSID\\{Other}\\LocalServer32", "", "/opt/servers/other"},
    {Op::DeleteTree, kClsid},
    {Op::Exists, kServer, "", "", S_FALSE, "0"},
    {Op::Exists, kClsid, "", "", S_FALSE, "0"},
    {Op::Get, "HKCR\\CLSID\\{Other}\\LocalServer32", "", "", S_OK, "/opt/servers/other"},
    {Op::DeleteTree, "hkcr\\CLSID"},
    {Op::Exists, "HKCR\\CLSID\\{Other}", "", "", S_FALSE, "0"},
    {Op::DeleteTree, "HKCR\\CLSID", "", "", S_FALSE},
    {Op::Exists, "HKCR\\Widget.Gadget\\CLSID", "", "", S_OK, "1"},
    // Roots are separate trees and cannot be deleted.
    {Op::Set, "HKLM\\Software\\Trellis", "Version", "1"},
    {Op::Exists, "HKCR\\Software\\Trellis", "", "", S_FALSE, "0"},
    {Op::Get, "HKEY_LOCAL_MACHINE\\SOFTWARE\\trellis", "version", "", S_OK, "1"},
    {Op::Set, "HKEY_CURRENT_USER\\Software\\Trellis", "Version", "2"},
    {Op::Get, "hkcu\\Software\\Trellis", "Version", "", S_OK, "2"},
    {Op::Exists, "HKCR", "", "", S_OK, "1"},
    {Op::Exists, "HKLM\\", "", "", S_OK, "1"},
    {Op::DeleteTree, "HKCR", "", "", E_INVALIDARG},
    {Op::DeleteTree, "HKLM\\", "", "", E_INVALIDARG},
    {Op::DeleteIfEmpty, "HKCU", "", "", E_INVALIDARG},
    // Only ASCII letters fold; other bytes compare as they are. Names are stored as given.
    {Op::Create, "HKCR\\\xC3\x84rger"},
    {Op::Exists, "HKCR\\\xC3\x84RGER", "", "", S_OK, "1"},
    {Op::Exists, "HKCR\\\xC3\xA4rger", "", "", S_FALSE, "0"},
    {Op::Create, "HKCR\\MIME\\Database\\Content Type\\text/plain"},
    {Op::Subkeys, "HKCR\\MIME\\Database\\Content Type", "", "", S_OK, "text/plain"},
    {Op::Set, "HKCR\\Quote's \"key\"); DROP TABLE keys; --", "it's", "a 'b' \"c\"\r\n\td"},
    {Op::Get, "HKCR\\quote's \"KEY\"); drop table KEYS; --", "IT'S", "", S_OK, "a 'b' \"c\"\r\n\td"},
    // Malformed paths: empty components, no or unknown root. Nothing changes.
    {Op::Create, "", "", "", E_INVALIDARG},
    {Op::Create, "\\", "", "", E_INVALIDARG},
    {Op::Create, "HKCR\\\\A", "", "", E_INVALIDARG},
    {Op::Create, "\\HKCR\\A", "", "", E_INVALIDARG},
    {Op::Create, "HKCR\\A\\\\", "", "", E_INVALIDARG},
    {Op::Create, "HKXX\\A", "", "", E_INVALIDARG},
    {Op::Create, "CLSID\\A", "", "", E_INVALIDARG},
    {Op::Set, "HKCR\\A\\\\B", "", "x", E_INVALIDARG},
    {Op::DeleteTree, "HKCR\\\\Widget.Gadget", "", "", E_INVALIDARG},
    {Op::Exists, "HKCR\\\\Widget.Gadget", "", "", E_INVALIDARG, "0"},
    {Op::Exists, "HKCR\\\\", "", "", E_INVALIDARG, "0"},
    {Op::Get, "HKCR\\\\Widget.Gadget\\CLSID", "", "", E_INVALIDARG, nullptr},
    {Op::Exists, "HKCR\\A", "", "", S_FALSE, "0"},
    {Op::Exists, "HKCR\\Widget.Gadget", "", "", S_OK, "1"},
};

// The bar goes in only once there is text before it, so an empty list gives "" and {"_", "A"}
// gives "_|A".
std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : "|") + n;
    return out;
}

// The default value has no name, so its entry starts with '=':
// "=/opt/servers/Widget.dll|ThreadingModel=Both". Nothing is escaped, so data holding '|' would
// read like two entries.
std::string join(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    for (const auto& [n, d] : values) out += (out.empty() ? "" : "|") + n + "=" + d;
    return out;
}

// The row counts from 0 and the op is printed as its position in Op, so "op 3" is DeleteTree.
// Reordering Op changes what these numbers mean.
std::string describe(size_t row, const Step& s) {
    return "row " + std::to_string(row) + ": op " + std::to_string(int(s.op)) + " \"" + s.path + "\" name \"" +
           s.name + "\"";
}

void expectRead(size_t row, const Step& s, const std::optional<std::string>& got) {
    if (!s.expect)
        EXPECT_FALSE(got.has_value()) << describe(row, s) << " got \"" << got.value_or("") << "\"";
    else
        EXPECT_EQ(got.value_or("<absent>"), s.expect) << describe(row, s);
}

// Every key below a path with its values, one line each: what a run left behind.
std::string dump(const std::string& path) {
    // Reads through the free functions, so changes held in an open transaction do not show. A key
    // with the default value "before" gives the line "HKCR\Kept [=before]".
    std::string out = path + " [" + join(values(path)) + "]\n";
    // A parent's line comes before its children's, and the children follow in the order subkeys
    // returns them. Paths are built from the returned names, so a difference in stored case shows
    // up in the text too.
    for (const std::string& name : subkeys(path)) out += dump(path + "\\" + name);
    return out;
}

// The roots come in a fixed order and print even when they hold nothing, so an empty registry is
// three lines ending in "[]".
std::string dumpAll() { return dump("HKCR") + dump("HKLM") + dump("HKCU"); }

// Each test counts on starting with an empty registry: the exact dumpAll strings below would show
// any key left over from elsewhere.
class RegistryOperations : public trellis::testing::MachineTest {};

// The checks do not stop the loop, so one wrong write can make later rows fail as well; the lowest
// row number reported is the place to start. Reads are made in both forms, the HRESULT one and the
// plain one, right after the writes they depend on, so a cached answer that outlived a write shows
// as a mismatch.
TEST_F(RegistryOperations, OneShotWritesAndCachedReads) {
    for (size_t i = 0; i < kSteps.size(); ++i) {
        const Step& s = kSteps[i];
        switch (s.op) {
        case Op::Create: EXPECT_EQ(createKey(s.path), s.hr) << describe(i, s); break;
        case Op::Set: EXPECT_EQ(setValue(s.path, s.name, s.data), s.hr) << describe(i, s); break;
        case Op::DeleteValue: EXPECT_EQ(deleteValue(s.path, s.name), s.hr) << describe(i, s); break;
        case Op::DeleteTree: EXPECT_EQ(deleteTree(s.path), s.hr) << describe(i, s); break;
        case Op::DeleteIfEmpty: EXPECT_EQ(deleteKeyIfEmpty(s.path), s.hr) << describe(i, s); break;
        case Op::Exists:
            // The HRESULT separates a malformed path (E_INVALIDARG) from a missing key (S_FALSE);
            // keyExists answers false to both.
            EXPECT_EQ(queryKey(s.path), s.hr) << describe(i, s);
            EXPECT_EQ(keyExists(s.path) ? "1" : "0", std::string(s.expect)) << describe(i, s);
            break;
        case Op::Get: {
            // Filled beforehand so that a query which finds nothing must clear it, not just leave
            // it alone.
            std::string data = "stale";
            EXPECT_EQ(queryValue(s.path, s.name, data), s.hr) << describe(i, s);
            if (s.hr != S_OK) {
                EXPECT_EQ(data, "") << describe(i, s);
            }
            expectRead(i, s, getValue(s.path, s.name));
            break;
        }
        case Op::Subkeys: {
            // The query must replace the list, not append to it: a kept entry would give
            // "stale|CLSID" where "CLSID" is expected. Rows expecting "" check that it is emptied
            // on failure too.
            std::vector<std::string> names{"stale"};
            EXPECT_EQ(querySubkeys(s.path, names), s.hr) << describe(i, s);
            EXPECT_EQ(join(names), s.expect) << describe(i, s);
            EXPECT_EQ(join(subkeys(s.path)), s.expect) << describe(i, s);
            break;
        }
        case Op::Values: {
            // Same check for pairs: an entry left in place would show up as "stale=".
            std::vector<std::pair<std::string, std::string>> found{{"stale", ""}};
            EXPECT_EQ(queryValues(s.path, found), s.hr) << describe(i, s);
            EXPECT_EQ(join(found), s.expect) << describe(i, s);
            EXPECT_EQ(join(values(s.path)), s.expect) << describe(i, s);
            break;
        }
        }
    }
}

// The registry the one-shot run leaves, made on a machine of its own.
std::string oneShotResult() {
    // Lives until after the return value is built, so dumpAll still reads this machine.
    trellis::testing::ScopedMachine machine;
    for (const Step& s : kSteps) {
        switch (s.op) {
        // Results are dropped because OneShotWritesAndCachedReads already checks them row by row.
        case Op::Create: (void)createKey(s.path); break;
        case Op::Set: (void)setValue(s.path, s.name, s.data); break;
        case Op::DeleteValue: (void)deleteValue(s.path, s.name); break;
        case Op::DeleteTree: (void)deleteTree(s.path); break;
        case Op::DeleteIfEmpty: (void)deleteKeyIfEmpty(s.path); break;
        default: break;
        }
    }
    return dumpAll();
}

TEST_F(RegistryOperations, OneTransactionSeesItsOwnChangesAndLandsTheSame) {
    {
        Transaction t;
        // Stops here if the transaction did not begin, before the table is run against it.
        ASSERT_EQ(t.status(), S_OK) << lastFailure();
        for (size_t i = 0; i < kSteps.size(); ++i) {
            const Step& s = kSteps[i];
            switch (s.op) {
            case Op::Create: EXPECT_EQ(t.createKey(s.path), s.hr) << describe(i, s); break;
            case Op::Set: EXPECT_EQ(t.setValue(s.path, s.name, s.data), s.hr) << describe(i, s); break;
            case Op::DeleteValue: EXPECT_EQ(t.deleteValue(s.path, s.name), s.hr) << describe(i, s); break;
            case Op::DeleteTree: EXPECT_EQ(t.deleteTree(s.path), s.hr) << describe(i, s); break;
            case Op::DeleteIfEmpty: EXPECT_EQ(t.deleteKeyIfEmpty(s.path), s.hr) << describe(i, s); break;
            case Op::Exists: EXPECT_EQ(t.keyExists(s.path) ? "1" : "0", std::string(s.expect)) << describe(i, s); break;
            case Op::Get: expectRead(i, s, t.getValue(s.path, s.name)); break;
            case Op::Subkeys: EXPECT_EQ(join(t.subkeys(s.path)), s.expect) << describe(i, s); break;
            case Op::Values: EXPECT_EQ(join(t.values(s.path)), s.expect) << describe(i, s); break;
            }
            // Rows that expect S_FALSE or E_INVALIDARG must leave the transaction usable: a
            // refused path fails its own call, not the work around it.
            ASSERT_EQ(t.status(), S_OK) << describe(i, s) << ": " << lastFailure();
        }
        // Nothing is visible outside before the commit.
        EXPECT_FALSE(keyExists("HKCR\\Widget.Gadget"));
        // The transaction is still open and holds the whole table's changes, yet the free
        // functions must see three bare roots.
        EXPECT_EQ(dumpAll(), "HKCR []\nHKLM []\nHKCU []\n");
        ASSERT_EQ(t.commit(), S_OK) << lastFailure();
        // A committed Transaction is spent: its status, a second commit and further writes all
        // give E_UNEXPECTED. Had "After" been written all the same, the comparison with
        // oneShotResult would show it.
        EXPECT_EQ(t.status(), E_UNEXPECTED);
        EXPECT_EQ(t.commit(), E_UNEXPECTED);
        EXPECT_EQ(t.createKey("HKCR\\After"), E_UNEXPECTED);
    }
    // Taken before oneShotResult sets up its own machine.
    std::string landed = dumpAll();
    // Without this, two runs that both left nothing would compare equal and pass.
    EXPECT_NE(landed.find("HKCR\\Widget.Gadget\\CLSID [={0B7F5E4C-9A1D-4B8E-8F3A-1C2D3E4F5A6B}]"), std::string::npos)
        << landed;
    EXPECT_EQ(landed, oneShotResult());
}

TEST_F(RegistryOperations, TransactionWithoutCommitChangesNothing) {
    ASSERT_EQ(setValue("HKCR\\Kept", "", "before"), S_OK);
    {
        Transaction t;
        ASSERT_EQ(t.setValue("HKCR\\Kept", "", "after"), S_OK);
        ASSERT_EQ(t.setValue("HKCR\\New\\Key", "", "x"), S_OK);
        // Deletes a key the same transaction has just changed, so undoing it must bring back the
        // key with its old data, not "after".
        ASSERT_EQ(t.deleteTree("HKCR\\Kept"), S_OK);
        EXPECT_FALSE(t.keyExists("HKCR\\Kept"));
    }
    // The Transaction went out of scope without a commit, which drops its changes.
    EXPECT_EQ(getValue("HKCR\\Kept").value_or("<absent>"), "before");
    // This key was only made as the missing parent of New\Key, and it must go as well.
    EXPECT_FALSE(keyExists("HKCR\\New"));
    EXPECT_EQ(dumpAll(), "HKCR []\nHKCR\\Kept [=before]\nHKLM []\nHKCU []\n");
}

TEST_F(RegistryOperations, TransactionsFollowEachOther) {
    for (int i = 0; i < 3; ++i) {
        Transaction t;
        ASSERT_EQ(t.status(), S_OK) << lastFailure();
        ASSERT_EQ(t.setValue("HKCR\\Counter", "", std::to_string(i)), S_OK);
        ASSERT_EQ(t.commit(), S_OK);
        // Read while the committed Transaction still exists, so the commit itself must make the
        // value visible. From the second round on, the value read in the round before must give
        // way: "0", then "1", then "2".
        EXPECT_EQ(getValue("HKCR\\Counter").value_or(""), std::to_string(i));
    }
}

TEST_F(RegistryOperations, DeepTreeGoesWhole) {
    std::string path = "HKCR\\Deep";
    // Gives HKCR\Deep\Level0\...\Level59, a chain of 61 keys below the root that the one setValue
    // on the full path has to create.
    for (int i = 0; i < 60; ++i) path += "\\Level" + std::to_string(i);
    ASSERT_EQ(setValue(path, "leaf", "x"), S_OK);
    // A branch beside the long chain, so the delete has to follow more than one child.
    ASSERT_EQ(setValue("HKCR\\Deep\\Level0\\Side", "", "y"), S_OK);
    // Shares its first letters with Deep but is not below it: a delete that matched on the start
    // of the path text would take it too.
    ASSERT_EQ(setValue("HKCR\\Deeper", "", "sibling"), S_OK);
    EXPECT_EQ(getValue(path, "LEAF").value_or(""), "x");
    EXPECT_EQ(deleteTree("HKCR\\deep"), S_OK);
    EXPECT_FALSE(keyExists(path));
    EXPECT_FALSE(keyExists("HKCR\\Deep"));
    // The exact dump shows that nothing of the chain or its side branch is left and that the
    // sibling kept its value.
    EXPECT_EQ(dumpAll(), "HKCR []\nHKCR\\Deeper [=sibling]\nHKLM []\nHKCU []\n");
}

}  // namespace
}  // namespace trellis::registry
