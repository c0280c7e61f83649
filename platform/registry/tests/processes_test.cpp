// Several processes on one store: two registering the same keys at once leave one consistent set; a
// writer killed inside a transaction, or at any moment of a stream of transactions, leaves every commit
// whole and nothing of what it had not committed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "child_process.h"
#include "machine_fixture.h"
#include "registry/registry.h"

namespace trellis::registry {
namespace {

using tests::Pipe;
using tests::spawn;
using tests::waitFor;

// Direct SQL on the store, to check what the API cannot show (duplicates, integrity).
class RawStore {
public:
    explicit RawStore(const std::string& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file);
        sqlite3_busy_timeout(db_, 10000);
    }
    ~RawStore() { sqlite3_close(db_); }
    // The first column of every row, joined by '|'.
    std::string query(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(db_);
        std::string out;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            out += (out.empty() ? "" : "|") + std::string(text ? text : "NULL");
        }
        if (rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db_);
        sqlite3_finalize(s);
        return out;
    }
    // Integrity, foreign keys, and no two keys of one parent that compare equal.
    void expectConsistent() {
        EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(query("PRAGMA foreign_key_check"), "");
        EXPECT_EQ(query("SELECT count(*) FROM (SELECT 1 FROM keys GROUP BY parent, folded HAVING count(*) > 1)"), "0");
        EXPECT_EQ(query("SELECT count(*) FROM keys WHERE folded <> lower(name)"), "0");
    }

private:
    sqlite3* db_ = nullptr;
};

std::string clsid(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "{%08X-0000-4000-8000-00000000BEEF}", unsigned(i));
    return text;
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What a server's registration writes for class i: CLSID key, InprocServer32, ProgID, and the ProgID's key.
// The second process spells every path and value name in lower case: the same keys.
HRESULT registerClass(Transaction& t, int i, bool lowerCase) {
    auto spell = [&](std::string s) { return lowerCase ? lower(s) : s; };
    std::string key = "HKCR\\CLSID\\" + clsid(i);
    std::string progId = "Server.Class." + std::to_string(i);
    HRESULT hr = S_OK;
    for (HRESULT step : {t.setValue(spell(key), "", "Server " + std::to_string(i)),
                         t.setValue(spell(key + "\\InprocServer32"), "", "/opt/servers/Server.dll"),
                         t.setValue(spell(key + "\\InprocServer32"), spell("ThreadingModel"), "Both"),
                         t.setValue(spell(key + "\\ProgID"), "", progId),
                         t.setValue(spell("HKCR\\" + progId + "\\CLSID"), "", clsid(i))})
        if (FAILED(step)) hr = step;
    return hr;
}

enum class Batching { TransactionPerClass, OneTransaction };

class RegistryProcesses : public trellis::testing::MachineTest, public ::testing::WithParamInterface<Batching> {};

INSTANTIATE_TEST_SUITE_P(Batching, RegistryProcesses,
                         ::testing::Values(Batching::TransactionPerClass, Batching::OneTransaction),
                         [](const auto& info) {
                             return info.param == Batching::OneTransaction ? "OneTransaction" : "TransactionPerClass";
                         });

TEST_P(RegistryProcesses, TwoProcessesRegisteringTheSameKeysLeaveOneConsistentSet) {
    constexpr int kClasses = 50;
    Pipe start;
    std::vector<pid_t> children;
    for (bool lowerCase : {false, true})
        children.push_back(spawn([&, lowerCase] {
            start.closeWrite();
            start.receive();  // both begin when the parent closes the pipe
            if (GetParam() == Batching::OneTransaction) {
                Transaction t;
                for (int i = 0; i < kClasses; ++i)
                    if (FAILED(registerClass(t, i, lowerCase))) {
                        std::fprintf(stderr, "class %d: %s\n", i, lastFailure().c_str());
                        return 2;
                    }
                return t.commit() == S_OK ? 0 : 3;
            }
            for (int i = 0; i < kClasses; ++i) {
                Transaction t;
                if (FAILED(registerClass(t, i, lowerCase))) {
                    std::fprintf(stderr, "class %d: %s\n", i, lastFailure().c_str());
                    return 2;
                }
                if (t.commit() != S_OK) return 3;
            }
            return 0;
        }));
    start.closeWrite();
    for (pid_t child : children) EXPECT_EQ(waitFor(child), 0);

    std::vector<std::string> classes = subkeys("HKCR\\CLSID");
    ASSERT_EQ(classes.size(), size_t(kClasses));
    for (int i = 0; i < kClasses; ++i) {
        std::string key = "HKCR\\CLSID\\" + clsid(i);
        EXPECT_EQ(lower(classes[size_t(i)]), lower(clsid(i)));
        EXPECT_EQ(getValue(key).value_or(""), "Server " + std::to_string(i));
        EXPECT_EQ(getValue(key + "\\InprocServer32").value_or(""), "/opt/servers/Server.dll");
        EXPECT_EQ(values(key + "\\InprocServer32").size(), 2u);
        EXPECT_EQ(getValue(key + "\\InprocServer32", "ThreadingModel").value_or(""), "Both");
        EXPECT_EQ(subkeys(key).size(), 2u);
        EXPECT_EQ(getValue("HKCR\\Server.Class." + std::to_string(i) + "\\CLSID").value_or(""), clsid(i));
    }
    EXPECT_EQ(subkeys("HKCR").size(), size_t(kClasses + 1));
    RawStore raw(machine_.dir() + "/registry.db");
    raw.expectConsistent();
    // 3 roots, CLSID, 3 keys per class under it, 2 per ProgID; 5 values per class.
    EXPECT_EQ(raw.query("SELECT count(*) FROM keys"), std::to_string(3 + 1 + 5 * kClasses));
    EXPECT_EQ(raw.query("SELECT count(*) FROM key_values"), std::to_string(5 * kClasses));
}

class RegistryKilledWriter : public trellis::testing::MachineTest {};

TEST_F(RegistryKilledWriter, KilledInsideATransactionLeavesNothing) {
    ASSERT_EQ(setValue("HKCR\\Before", "", "committed"), S_OK);
    ASSERT_EQ(getValue("HKCR\\Before").value_or(""), "committed");  // cached in this process
    Pipe ready;
    pid_t child = spawn([&] {
        ready.closeRead();
        Transaction t;
        if (t.status() != S_OK) return 2;
        // Enough data that SQLite writes uncommitted pages to the WAL before the commit would.
        std::string payload(1000, 'x');
        for (int i = 0; i < 4000; ++i)
            if (FAILED(t.setValue("HKCR\\Half\\K" + std::to_string(i), "", payload))) return 3;
        if (FAILED(t.setValue("HKCR\\Before", "", "overwritten"))) return 4;
        if (FAILED(t.deleteTree("HKCR\\Before"))) return 5;
        ready.send('r');
        for (;;) ::pause();
    });
    ready.closeWrite();
    ASSERT_EQ(ready.receive(), 'r');
    EXPECT_GT(std::filesystem::file_size(machine_.dir() + "/registry.db-wal"), 1000000u);
    ::kill(child, SIGKILL);
    EXPECT_EQ(waitFor(child), 128 + SIGKILL);

    EXPECT_FALSE(keyExists("HKCR\\Half"));
    EXPECT_EQ(getValue("HKCR\\Before").value_or(""), "committed");
    EXPECT_EQ(subkeys("HKCR"), std::vector<std::string>{"Before"});
    {
        RawStore raw(machine_.dir() + "/registry.db");
        raw.expectConsistent();
        EXPECT_EQ(raw.query("SELECT count(*) FROM keys"), "4");
    }
    // The dead writer's lock is gone: the next writer does not wait out the 10 s busy timeout (the bound is
    // well below it, so a loaded machine does not fail the test).
    auto begun = std::chrono::steady_clock::now();
    {
        Transaction t;
        ASSERT_EQ(t.status(), S_OK) << lastFailure();
        ASSERT_EQ(t.setValue("HKCR\\After", "", "yes"), S_OK);
        ASSERT_EQ(t.commit(), S_OK);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(8));
    EXPECT_EQ(getValue("HKCR\\After").value_or(""), "yes");
}

// A writer commits transaction after transaction (each: a key with 20 subkeys and a "done" value written
// last) and reports each commit; it is killed at a random moment. Every reported commit must be there,
// every transaction there must be whole, and they must be the first n.
TEST_F(RegistryKilledWriter, KilledAtAnyMomentLosesNoCommitAndShowsNoHalf) {
    constexpr int kSubkeys = 20;
    std::mt19937 random(20240601);
    int present = 0;
    for (int round = 0; round < 8; ++round) {
        Pipe progress;
        pid_t child = spawn([&] {
            progress.closeRead();
            int next = int(subkeys("HKCR\\Crash").size());
            std::string payload(300, char('a' + next % 26));
            for (int i = next;; ++i) {
                Transaction t;
                std::string key = "HKCR\\Crash\\T" + std::to_string(100000 + i);
                for (int k = 0; k < kSubkeys; ++k)
                    if (FAILED(t.setValue(key + "\\K" + std::to_string(k), "", payload))) return 2;
                if (FAILED(t.setValue(key, "done", "yes"))) return 2;
                if (t.commit() != S_OK) return 3;
                (void)!::write(progress.fds[1], &i, sizeof i);
            }
        });
        progress.closeWrite();
        // Kill it at a random moment after its first commit of this round.
        int first = -1;
        ASSERT_EQ(::read(progress.fds[0], &first, sizeof first), ssize_t(sizeof first)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
        ::kill(child, SIGKILL);
        ASSERT_EQ(waitFor(child), 128 + SIGKILL) << "round " << round;
        int reported = first, index;
        while (::read(progress.fds[0], &index, sizeof index) == sizeof index) reported = index;

        std::vector<std::string> found = subkeys("HKCR\\Crash");
        for (size_t i = 0; i < found.size(); ++i) {
            std::string key = "HKCR\\Crash\\" + found[i];
            ASSERT_EQ(found[i], "T" + std::to_string(100000 + i)) << "round " << round << ": a gap";
            ASSERT_EQ(getValue(key, "done").value_or(""), "yes") << key;
            ASSERT_EQ(subkeys(key).size(), size_t(kSubkeys)) << key;
            ASSERT_EQ(getValue(key + "\\K" + std::to_string(kSubkeys - 1)).value_or("").size(), 300u) << key;
        }
        EXPECT_GE(int(found.size()), reported + 1) << "round " << round << ": a reported commit is lost";
        EXPECT_GE(int(found.size()), present) << "round " << round;
        present = int(found.size());
        RawStore(machine_.dir() + "/registry.db").expectConsistent();
    }
    EXPECT_GE(present, 8);
}

}  // namespace
}  // namespace trellis::registry
