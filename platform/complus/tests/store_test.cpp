// catalog.db itself: its file, stores of other programs, several writing processes, and a writer that
// dies inside SaveChanges.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "catalog_support.h"
#include "child_process.h"

using namespace catalog_test;

namespace {

class CatalogStore : public CatalogTest {
protected:
    std::string file() const { return machine_.dir() + "/catalog.db"; }
    // Runs any SQL that yields one number, on a read-only connection of its own, so the check
    // cannot change the file. Without a row, as when the statement does not compile, the result is
    // -1.
    int64_t pragma(const char* sql) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        // The statement goes first: sqlite3_close refuses a connection that still has one open.
        sqlite3_finalize(s);
        sqlite3_close(db);
        return v;
    }
    std::vector<std::u16string> applicationNames() {
        std::vector<std::u16string> out;
        auto apps = top(u"Applications");
        for (int32_t i = 0; i < count(apps.get()); ++i) out.push_back(name(item(apps.get(), i).get()));
        return out;
    }
};

TEST_F(CatalogStore, FileIsPrivateAndMarkedAsACatalog) {
    addApplication(u"One");
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode; what remains must be read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(pragma("PRAGMA application_id"), 0x54524354);
    EXPECT_EQ(pragma("PRAGMA user_version"), 1);
    EXPECT_EQ(pragma("SELECT count(*) FROM objects WHERE collection = 'Applications'"), 1);
}

// A file that is not this platform's catalog is refused and left as it was.
TEST_F(CatalogStore, ForeignStoresAreRefusedAndLeftAlone) {
    struct Row {
        const char* what;
        std::function<void(const std::string&)> make;
    } rows[] = {
        {"text file", [](const std::string& f) { std::ofstream(f) << "not a database at all, just text\n"; }},
        {"another program's database",
         [](const std::string& f) {
             sqlite3* db = nullptr;
             sqlite3_open(f.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('mine')", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"a catalog of a newer schema",
         [](const std::string& f) {
             sqlite3* db = nullptr;
             sqlite3_open(f.c_str(), &db);
             // 1414677332 is 0x54524354, the id that FileIsPrivateAndMarkedAsACatalog expects. The
             // file therefore passes as a catalog by its id, and user_version 2 in place of 1 is
             // what must get it refused.
             sqlite3_exec(db, "PRAGMA application_id = 1414677332; PRAGMA user_version = 2; CREATE TABLE future (x)",
                          nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts without the file the previous one left; otherwise CREATE TABLE would run
        // inside the earlier text file or database.
        std::remove(file().c_str());
        r.make(file());
        std::string before = trellis::testing::slurp(file());
        auto apps = top(u"Applications", false);
        EXPECT_EQ(apps->Populate(), COMADMIN_E_REGDB_NOTOPEN);
        EXPECT_FALSE(errorDescription().empty());
        // No application "Any" was added, yet the error must be about the store: the refusal comes
        // before the lookup by name, and applies to more than reading collections.
        EXPECT_EQ(catalog_->StartApplication(Bstr(u"Any")), COMADMIN_E_REGDB_NOTOPEN);
        EXPECT_EQ(trellis::testing::slurp(file()), before);
    }
}

TEST_F(CatalogStore, TwoProcessesSavingAtOnceLoseNothing) {
    using trellis::testing::Child;
    // Both children are created before either is waited for, so their saves can overlap.
    Child a({TRELLIS_CATALOG_TOOL, "add", "A", "25"}, machine_.dir(), "a");
    Child b({TRELLIS_CATALOG_TOOL, "add", "B", "25"}, machine_.dir(), "b");
    auto ra = a.wait(), rb = b.wait();
    ASSERT_EQ(ra.exitCode, 0) << ra.out << ra.err;
    ASSERT_EQ(rb.exitCode, 0) << rb.out << rb.err;
    auto names = applicationNames();
    ASSERT_EQ(names.size(), 50u);
    // Each writer's applications keep their own order within the catalog's.
    for (const char16_t* prefix : {u"A", u"B"}) {
        // Counts through one writer's names and skips the other's: A1, B1, A2 is fine, while a
        // missing, repeated or swapped name fails the comparison. After number 25, next stands at
        // 26.
        int next = 1;
        for (const auto& n : names)
            if (n[0] == prefix[0]) {
                EXPECT_EQ(n, prefix + trellis::toUtf16(std::to_string(next++)));
            }
        EXPECT_EQ(next, 26);
    }
}

TEST_F(CatalogStore, AWriterThatDiesInsideSaveChangesLeavesNothingHalfWritten) {
    addApplication(u"Before");
    auto r = trellis::testing::runChild({TRELLIS_CATALOG_TOOL, "die-in-save", "Never"}, machine_.dir());
    // The exit code is checked first, because a child that failed for another reason would also
    // leave "Never" out of the list and make the next check pass for nothing.
    ASSERT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_EQ(applicationNames(), std::vector<std::u16string>{u"Before"});
    // The store is whole and takes writes again.
    addApplication(u"After");
    EXPECT_EQ(applicationNames(), (std::vector<std::u16string>{u"Before", u"After"}));
    EXPECT_EQ(pragma("PRAGMA integrity_check"), 0);  // "ok" reads as 0
}

}  // namespace
