// The store file itself: made at the first use, private; a store that cannot be read gives a failure
// HRESULT from every call (never a crash, never a change to the file), and the registry works again
// once the file is put right.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "machine_fixture.h"
#include "registry/registry.h"

namespace trellis::registry {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact, which the before-and-after comparison needs. A file that
// cannot be opened gives an empty string.
std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed before the
// function returns and the registry can open the file at once.
void writeFile(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// A failed ASSERT leaves this helper only; the calling test goes on.
void sql(const std::string& file, const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class RegistryStore : public trellis::testing::MachineTest {
protected:
    std::string file() const { return machine_.dir() + "/registry.db"; }
};

TEST_F(RegistryStore, MadeAtFirstUseAndPrivate) {
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(keyExists("HKCR\\Anything"));  // a read is a use
    ASSERT_TRUE(fs::exists(file()));
    ASSERT_EQ(setValue("HKCR\\Anything", "", "x"), S_OK);
    // The suffixes are those of SQLite's WAL side files. They hold store data too, so they must be
    // as private as the store; one that does not exist at this moment is passed over.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st;
        if (::stat((file() + suffix).c_str(), &st) != 0) continue;
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
}

// One way to spoil a store. fileUnchanged is false where registry.db is a directory or is not made
// at all, so there are no bytes to compare.
struct BadStore {
    const char* what;
    std::function<void(const std::string& machineDir, const std::string& file)> make;
    bool fileUnchanged = true;  // the bytes of registry.db must be as they were made
};

// The standard fixes the sequence of mt19937 for a seed, so a failing case has the same bytes in
// every run.
std::string garbage(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = char(random());
    return out;
}

const std::vector<BadStore> kBadStores = {
    {"text", [](auto&, auto& f) {
         // The line has 29 bytes, so the loop ends after 283 of them, at 8207 bytes.
         std::string text;
         while (text.size() < 8192) text += "this is not a registry store\n";
         writeFile(f, text);
     }},
    {"random bytes", [](auto&, auto& f) { writeFile(f, garbage(16384, 7)); }},
    {"an SQLite header followed by garbage",
     [](auto&, auto& f) { writeFile(f, std::string("SQLite format 3\0", 16) + garbage(8192 - 16, 11)); }},
    {"another program's SQLite database",
     [](auto&, auto& f) { sql(f, "PRAGMA application_id = 42; CREATE TABLE t (x); INSERT INTO t VALUES (1);"); }},
    {"a registry store of a newer version",
     [](auto&, auto& f) { sql(f, "PRAGMA application_id = 1414681159; PRAGMA user_version = 99; CREATE TABLE keys (x);"); }},
    {"a directory", [](auto&, auto& f) { fs::create_directory(f); }, false},
    {"a machine directory that others may read", [](auto& dir, auto&) { ::chmod(dir.c_str(), 0755); }, false},
};

TEST_F(RegistryStore, AStoreThatCannotBeReadFailsEveryCall) {
    for (const BadStore& bad : kBadStores) {
        // A fresh machine for each case, so nothing left by one bad store reaches the next.
        trellis::testing::ScopedMachine machine;
        std::string f = machine.dir() + "/registry.db";
        bad.make(machine.dir(), f);
        std::string before = bad.fileUnchanged ? readFile(f) : "";
        SCOPED_TRACE(bad.what);

        // The outputs start out filled, to show that a failed query clears them rather than
        // leaving old contents.
        std::string data = "stale";
        EXPECT_EQ(queryKey("HKCR\\CLSID"), REGDB_E_READREGDB);
        EXPECT_EQ(queryValue("HKCR\\CLSID", "", data), REGDB_E_READREGDB);
        EXPECT_EQ(data, "");
        std::vector<std::string> names{"stale"};
        EXPECT_EQ(querySubkeys("HKCR", names), REGDB_E_READREGDB);
        EXPECT_TRUE(names.empty());
        // These three have no HRESULT to return: a failure looks like absence, and only
        // lastFailure() tells them apart.
        EXPECT_FALSE(keyExists("HKCR"));
        EXPECT_FALSE(getValue("HKCR\\CLSID").has_value());
        EXPECT_TRUE(values("HKCR").empty());
        EXPECT_FALSE(lastFailure().empty());

        HRESULT hr = setValue("HKCR\\CLSID", "", "x");
        EXPECT_TRUE(hr == REGDB_E_READREGDB || hr == REGDB_E_WRITEREGDB) << std::hex << hr;
        {
            // The inner scope ends the transaction, destructor included, before the file is
            // compared and removed.
            Transaction t;
            EXPECT_TRUE(FAILED(t.status()));
            EXPECT_TRUE(FAILED(t.createKey("HKCR\\A")));
            EXPECT_FALSE(t.keyExists("HKCR"));
            EXPECT_TRUE(FAILED(t.commit()));
        }
        if (bad.fileUnchanged) {
            EXPECT_EQ(readFile(f), before) << "the store was changed";
        }

        // Put right: the same process uses the machine again.
        ::chmod(machine.dir().c_str(), 0700);
        // Removes a file or a directory alike and does nothing when there is neither, so one line
        // serves every case.
        fs::remove_all(f);
        EXPECT_EQ(setValue("HKCR\\CLSID", "", "x"), S_OK) << lastFailure();
        EXPECT_EQ(getValue("HKCR\\CLSID").value_or(""), "x");
    }
}

TEST_F(RegistryStore, FailureTextNamesTheFile) {
    writeFile(file(), std::string(4096, 'z'));
    EXPECT_EQ(queryKey("HKCR"), REGDB_E_READREGDB);
    // The text must hold the full path, not just the file name.
    EXPECT_NE(lastFailure().find(file()), std::string::npos) << lastFailure();
}

}  // namespace
}  // namespace trellis::registry
