// Opening a store file that several processes find missing at the same moment: every one of them opens
// it, and the schema and first contents are made exactly once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kernel/sqlite_store.h"
#include "machine_fixture.h"

namespace trellis::store {
namespace {

// Races eight forked processes to open the same missing store file and then inspects the result
// from the parent. A pipe serves as the starting gate, and each populate run leaves one row in
// `made`, so the row count shows how often the first contents were written. The parent waits for
// all children before it reads the file, as only then is the outcome settled.
constexpr HRESULT kOpen = HRESULT(0x80041001), kRead = HRESULT(0x80041002), kWrite = HRESULT(0x80041003);

Format testFormat() {
    Format f;
    // The same number as 1414681683 in the schema text below. The two have to change together, as
    // do `schemaVersion` and `user_version`.
    f.applicationId = 0x54525453;
    f.schemaVersion = 1;
    f.schema = R"sql(
CREATE TABLE made (pid INTEGER NOT NULL);
PRAGMA application_id = 1414681683;
PRAGMA user_version = 1;
)sql";
    f.kind = "a test store";
    f.openFailure = kOpen;
    f.readFailure = kRead;
    f.writeFailure = kWrite;
    f.populate = [](Connection& c) {
        Statement(c, "INSERT INTO made (pid) VALUES (?1)").bind(1, int64_t(::getpid())).run();
    };
    return f;
}

// Reads through a plain SQLite connection, independent of the store class under test. A query
// without a row gives -1, which no caller expects.
int64_t count(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    // The statement has to go first, since sqlite3_close refuses while one is still open.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

TEST(SqliteStore, ProcessesThatFindTheFileMissingTogetherMakeItOnce) {
    trellis::testing::ScopedMachine machine;
    constexpr int kRounds = 20, kProcesses = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string file = machine.dir() + "/race" + std::to_string(round) + ".db";
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // All wait at the gate, then open at once.
                ::close(gate[1]);
                char byte;
                // The read returns 0 only when every copy of the write end is closed, which is why
                // each child closes its own first. A negative result, such as an interruption by a
                // signal, is tried again.
                while (::read(gate[0], &byte, 1) < 0) {
                }
                // Both outcomes leave through _exit, so a child neither continues the parent's
                // loop nor runs the test program's exit handling.
                try {
                    Connection c(file, testFormat());
                    ::_exit(0);
                } catch (const StoreError& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                    ::_exit(1);
                }
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);  // opens the gate: every read sees the end of the pipe
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process could not open the new store";
        }
        EXPECT_EQ(count(file, "SELECT count(*) FROM made"), 1) << "the first contents were made more than once";
        EXPECT_EQ(count(file, "PRAGMA application_id"), 0x54525453);
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits; what remains has to be read and write for the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

}  // namespace
}  // namespace trellis::store
