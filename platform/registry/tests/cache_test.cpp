// The per-process cache: repeated reads do not touch the store; every commit, by this process or another,
// is seen by the next read; the cache follows TRELLIS_MACHINE; a forked child opens its own connection.
// Each cross-process case runs twice: with the WAL-index quick check and with data_version alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "child_process.h"
#include "machine_fixture.h"
#include "registry/registry.h"
#include "registry/testing.h"

namespace trellis::registry {
namespace {

using tests::spawn;
using tests::waitFor;
using trellis::registry::testing::cacheStatistics;
using trellis::registry::testing::setQuickRevalidation;

constexpr const char* kServer = "HKCR\\CLSID\\{6A1B2C3D-0000-4000-8000-00000000CAFE}\\InprocServer32";

// The parameter selects the revalidation path: true for the quick check, false for data_version on
// every read. The switch acts on the whole process, so TearDown puts the default back for tests
// that run later.
class RegistryCache : public trellis::testing::MachineTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { setQuickRevalidation(GetParam()); }
    void TearDown() override { setQuickRevalidation(true); }
};

INSTANTIATE_TEST_SUITE_P(Revalidation, RegistryCache, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "QuickCheck" : "DataVersionOnly"; });

TEST_P(RegistryCache, RepeatedReadsDoNotQueryTheStore) {
    ASSERT_EQ(setValue(kServer, "", "/opt/a.dll"), S_OK);
    ASSERT_EQ(setValue(kServer, "ThreadingModel", "Both"), S_OK);
    // The first reads load the key and its values (and the missing class: absence is cached too).
    ASSERT_EQ(getValue(kServer).value_or(""), "/opt/a.dll");
    ASSERT_EQ(getValue(kServer, "ThreadingModel").value_or(""), "Both");
    ASSERT_FALSE(getValue("HKCR\\CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32").has_value());
    // The counters run from the start of the process, so only differences between two snapshots
    // mean anything.
    auto before = cacheStatistics();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(getValue(kServer).value_or(""), "/opt/a.dll");
        // Stored as "ThreadingModel" and asked for in lower case: the cached values must be
        // matched by folded name too.
        EXPECT_EQ(getValue(kServer, "threadingmodel").value_or(""), "Both");
        EXPECT_FALSE(getValue("HKCR\\CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32").has_value());
        // The warm-up never asked for this parent key by itself, yet the query count may not move,
        // so the earlier calls must already have left its answer in the cache.
        EXPECT_TRUE(keyExists("HKCR\\CLSID"));
    }
    auto after = cacheStatistics();
    EXPECT_EQ(after.storeQueries, before.storeQueries);
    EXPECT_EQ(after.storeOpens, before.storeOpens);
    if (GetParam()) {
        EXPECT_EQ(after.versionChecks, before.versionChecks);
        // Four reads in each of 100 rounds make 400, and each must be settled by exactly one check
        // of the kind under test.
        EXPECT_EQ(after.quickChecks, before.quickChecks + 400);
    } else {
        EXPECT_EQ(after.versionChecks, before.versionChecks + 400);
    }
}

TEST_P(RegistryCache, OwnCommitsAreSeenAtOnce) {
    // Reading the key before it exists makes the cache hold its absence, which the commit on the
    // next line must overturn.
    EXPECT_FALSE(keyExists(kServer));
    ASSERT_EQ(setValue(kServer, "", "/opt/a.dll"), S_OK);
    EXPECT_EQ(getValue(kServer).value_or(""), "/opt/a.dll");
    ASSERT_EQ(setValue(kServer, "", "/opt/b.dll"), S_OK);
    EXPECT_EQ(getValue(kServer).value_or(""), "/opt/b.dll");
    // Only the first read after a commit asks SQLite.
    auto before = cacheStatistics();
    EXPECT_EQ(getValue(kServer).value_or(""), "/opt/b.dll");
    // The read before the snapshot already took up the last commit. This second read therefore
    // costs no version check with the quick check on, and exactly one with it off.
    EXPECT_EQ(cacheStatistics().versionChecks, before.versionChecks + (GetParam() ? 0 : 1));
    EXPECT_EQ(subkeys("HKCR\\CLSID\\{6A1B2C3D-0000-4000-8000-00000000CAFE}"), std::vector<std::string>{"InprocServer32"});
    ASSERT_EQ(deleteTree("HKCR\\CLSID"), S_OK);
    EXPECT_FALSE(keyExists(kServer));
    EXPECT_TRUE(subkeys("HKCR").empty());
}

// The parent first fills its cache with a value, an absent key and a subkey list of one name, so
// that the child's commits make all three kinds of entry stale.
TEST_P(RegistryCache, SeesChangesOfAnotherProcess) {
    ASSERT_EQ(setValue(kServer, "", "/opt/a.dll"), S_OK);
    ASSERT_EQ(getValue(kServer).value_or(""), "/opt/a.dll");
    ASSERT_FALSE(keyExists("HKCR\\Added.ByChild"));
    ASSERT_EQ(subkeys("HKCR").size(), 1u);

    // Each round builds on the one before: the child of round 0 must read "/opt/a.dll" and writes
    // "/opt/child-0.dll", which the child of round 1 must then find before it writes
    // "/opt/child-1.dll". Later rounds fork from a parent whose cache has already been refreshed
    // by a foreign commit.
    for (int round = 0; round < 3; ++round) {
        std::string data = "/opt/child-" + std::to_string(round) + ".dll";
        pid_t child = spawn([&] {
            // The child inherits the parent's counts through the fork, so it measures from its own
            // start. The different return codes show the parent which step failed.
            auto opensBefore = cacheStatistics().storeOpens;
            // The child's first read must not reuse the parent's connection.
            if (getValue(kServer).value_or("") != (round == 0 ? "/opt/a.dll" : "/opt/child-" + std::to_string(round - 1) + ".dll"))
                return 2;
            // This has to come before the writes, because their transactions open connections of
            // their own and would raise the count further.
            if (cacheStatistics().storeOpens != opensBefore + 1) return 3;
            if (FAILED(setValue(kServer, "", data))) return 4;
            if (FAILED(createKey("HKCR\\Added.ByChild\\" + std::to_string(round)))) return 5;
            return 0;
        });
        ASSERT_EQ(waitFor(child), 0);
        // The same process, the same cache: the child's commits are seen, including a key that was
        // cached as absent.
        EXPECT_EQ(getValue(kServer).value_or(""), data);
        EXPECT_TRUE(keyExists("HKCR\\Added.ByChild"));
        EXPECT_TRUE(keyExists("HKCR\\Added.ByChild\\" + std::to_string(round)));
        // One subkey is added per round, so round 0 expects 1 and round 2 expects 3. The root
        // stays at two children, CLSID and Added.ByChild, since later rounds reuse the existing
        // parent key.
        EXPECT_EQ(subkeys("HKCR\\Added.ByChild").size(), size_t(round + 1));
        EXPECT_EQ(subkeys("HKCR").size(), 2u);
    }
    // And the parent's connection still works for writes after the children are gone.
    ASSERT_EQ(deleteTree("HKCR\\Added.ByChild"), S_OK);
    EXPECT_FALSE(keyExists("HKCR\\Added.ByChild\\0"));
}

TEST_P(RegistryCache, AChildThatNoForkHandlerSawStillOpensItsOwnConnection) {
    // A raw fork system call runs no pthread_atfork handler: the child starts with the parent's store.
    ASSERT_EQ(setValue(kServer, "", "/opt/a.dll"), S_OK);
    ASSERT_EQ(getValue(kServer).value_or(""), "/opt/a.dll");
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    long pid = ::syscall(SYS_fork);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A failed assertion in the child would not reach the parent's test result, so the outcome
        // travels as an exit code. Each step runs only while the code is 0, which keeps the first
        // failure. Leaving by _exit keeps the child from running the rest of the test program and
        // its exit handlers.
        int code = 0;
        auto opens = cacheStatistics().storeOpens;
        if (getValue(kServer).value_or("") != "/opt/a.dll") code = 2;
        if (!code && setValue(kServer, "", "/opt/b.dll") != S_OK) code = 3;  // a transaction: its own connection
        if (!code && getValue(kServer).value_or("") != "/opt/b.dll") code = 4;
        // The transaction's connection, and the child's own store (opened at the first read that had to
        // ask SQLite).
        if (!code && cacheStatistics().storeOpens != opens + 2) code = 5;
        ::_exit(code);
    }
    EXPECT_EQ(waitFor(pid_t(pid)), 0);
    // The parent's cache still held "/opt/a.dll" when the child committed. The write and read that
    // follow show that the parent's own connection outlived the child's use of the store.
    EXPECT_EQ(getValue(kServer).value_or(""), "/opt/b.dll");
    ASSERT_EQ(setValue(kServer, "", "/opt/c.dll"), S_OK);
    EXPECT_EQ(getValue(kServer).value_or(""), "/opt/c.dll");
}

TEST_P(RegistryCache, SeesChangesOfAnExecutedProcess) {
    // A process that is not a fork of this one: the helper program, started through the shell.
    ASSERT_EQ(setValue(kServer, "", "/opt/a.dll"), S_OK);
    ASSERT_EQ(getValue(kServer).value_or(""), "/opt/a.dll");
    ASSERT_FALSE(keyExists("HKCR\\Added.ByTool"));
    // The single quotes keep the shell from interpreting the backslashes and braces of the path.
    // The bare '' passes an empty argument, the name of the default value.
    std::string command = std::string("'") + TRELLIS_REGISTRY_TOOL + "' set '" + kServer + "' '' /opt/tool.dll";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    command = std::string("'") + TRELLIS_REGISTRY_TOOL + "' set 'HKCR\\Added.ByTool' Name data";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(getValue(kServer).value_or(""), "/opt/tool.dll");
    // The key was cached as absent before the tool ran, and it is read here in another case than
    // the tool wrote it.
    EXPECT_EQ(getValue("HKCR\\added.bytool", "name").value_or(""), "data");
}

TEST_P(RegistryCache, FollowsTheMachineDirectory) {
    ASSERT_EQ(setValue(kServer, "", "/opt/first.dll"), S_OK);
    ASSERT_TRUE(keyExists(kServer));
    {
        // The same path must now be answered from a different, empty store. When the block ends
        // the first directory is current again, and its value must not have been touched by the
        // write made here.
        trellis::testing::ScopedMachine second;
        EXPECT_FALSE(keyExists(kServer));
        ASSERT_EQ(setValue(kServer, "", "/opt/second.dll"), S_OK);
        EXPECT_EQ(getValue(kServer).value_or(""), "/opt/second.dll");
        EXPECT_TRUE(std::filesystem::exists(second.dir() + "/registry.db"));
    }
    EXPECT_EQ(getValue(kServer).value_or(""), "/opt/first.dll");
}

TEST_P(RegistryCache, AStoreReplacedUnderTheSamePathIsReopened) {
    std::string dir = machine_.dir();
    ASSERT_EQ(setValue(kServer, "", "/opt/old.dll"), S_OK);
    ASSERT_TRUE(keyExists(kServer));
    // The open connection can go on using the removed files, since unlinking a file does not close
    // it. The -wal and -shm files go as well, so that a new database does not meet the log of the
    // old one.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir + "/registry.db" + suffix);
    {
        trellis::testing::ScopedMachine other;  // the machine changes, then comes back
        EXPECT_FALSE(keyExists(kServer));
    }
    // The directory name is the same as before but the old file is gone, so an answer kept under
    // the path alone would wrongly report the key as present.
    EXPECT_FALSE(keyExists(kServer));
    ASSERT_EQ(setValue(kServer, "", "/opt/new.dll"), S_OK);
    EXPECT_EQ(getValue(kServer).value_or(""), "/opt/new.dll");
}

TEST_P(RegistryCache, ACommitToAReplacedStoreIsSeen) {
    std::string dir = machine_.dir();
    ASSERT_EQ(setValue(kServer, "", "/opt/old.dll"), S_OK);
    ASSERT_TRUE(keyExists(kServer));
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir + "/registry.db" + suffix);
    // The same machine all along: the write goes to a new file, and the reads follow it.
    ASSERT_EQ(setValue("HKCR\\Fresh", "", "new"), S_OK);
    EXPECT_EQ(getValue("HKCR\\Fresh").value_or(""), "new");
    EXPECT_FALSE(keyExists(kServer));
}

TEST_P(RegistryCache, EverySpellingOfAPathFollowsCommits) {
    // Reads remember each spelling of a path; none may keep answering after the key changed.
    const std::string spellings[] = {kServer, "hkcr\\clsid\\{6a1b2c3d-0000-4000-8000-00000000cafe}\\inprocserver32",
                                     "HKEY_CLASSES_ROOT\\CLSID\\{6A1B2C3D-0000-4000-8000-00000000CAFE}\\InprocServer32\\"};
    for (const std::string& path : spellings) EXPECT_FALSE(keyExists(path)) << path;
    ASSERT_EQ(setValue(kServer, "", "/opt/a.dll"), S_OK);
    for (const std::string& path : spellings) EXPECT_EQ(getValue(path).value_or(""), "/opt/a.dll") << path;
    ASSERT_EQ(deleteTree("HKCR\\CLSID"), S_OK);
    for (const std::string& path : spellings) EXPECT_FALSE(keyExists(path)) << path;
    // Malformed paths stay malformed, however often they are read.
    for (int i = 0; i < 2; ++i) {
        std::string data;
        // The first path has an empty component between its two backslashes, the second an unknown
        // root. The second pass checks that remembering a path does not turn the error into
        // "absent".
        EXPECT_EQ(queryValue("HKCR\\\\CLSID", "", data), E_INVALIDARG);
        EXPECT_EQ(queryValue("HKXX\\CLSID", "", data), E_INVALIDARG);
    }
}

TEST_P(RegistryCache, GenerationMovesWithEveryChangeThatCanChangeAnAnswer) {
    ASSERT_EQ(setValue(kServer, "", "/opt/a.dll"), S_OK);
    // Taken before the read, as callers must do: a commit between the two then moves the number,
    // whereas one taken afterwards could vouch for an older answer.
    uint64_t g = generation();
    EXPECT_EQ(getValue(kServer).value_or(""), "/opt/a.dll");
    EXPECT_EQ(generation(), g) << "reads change nothing";
    (void)setenv("TRELLIS_UNRELATED_VARIABLE", "x", 1);  // another variable: the same machine
    EXPECT_EQ(generation(), g);
    unsetenv("TRELLIS_UNRELATED_VARIABLE");

    ASSERT_EQ(setValue(kServer, "ThreadingModel", "Both"), S_OK);  // this process's commit
    EXPECT_NE(generation(), g);
    g = generation();

    pid_t child = spawn([&] { return setValue(kServer, "", "/opt/child.dll") == S_OK ? 0 : 1; });
    ASSERT_EQ(waitFor(child), 0);
    EXPECT_NE(generation(), g) << "another process's commit";
    g = generation();
    EXPECT_EQ(getValue(kServer).value_or(""), "/opt/child.dll");

    {
        trellis::testing::ScopedMachine second;
        EXPECT_NE(generation(), g) << "another machine";
        EXPECT_FALSE(keyExists(kServer));
    }
    // `g` dates from before the switch, and the first store has not changed since. The number must
    // still differ, because it may not return to an old value when the machine does.
    EXPECT_NE(generation(), g) << "back to the first machine";
    g = generation();
    EXPECT_EQ(generation(), g);
    EXPECT_EQ(getValue(kServer).value_or(""), "/opt/child.dll");
}

// The next read follows TRELLIS_MACHINE however the environment was edited to change it.
TEST_P(RegistryCache, SeesTheMachineVariableChangedByEveryKindOfEdit) {
    const std::string first = machine_.dir();
    ASSERT_EQ(setValue(kServer, "", "first"), S_OK);
    std::string second;
    {
        trellis::testing::ScopedMachine other;
        second = other.dir();
        (void)setenv("TRELLIS_KEEP_MACHINE", "1", 1);  // kept past this scope; removed below
        ASSERT_EQ(setValue(kServer, "", "second"), S_OK);
    }
    unsetenv("TRELLIS_KEEP_MACHINE");
    ASSERT_EQ(getValue(kServer).value_or(""), "first");
    // putenv keeps the string itself.
    static std::string secondEntry;
    // Static because the environment points into this buffer once the putenv row has run, beyond
    // the life of a local. The row after it removes that entry, so the second parameter's run can
    // assign the string again.
    secondEntry = "TRELLIS_MACHINE=" + second;

    // The rows run in order, and each starts from the environment the previous one left, so they
    // cannot be reordered or run alone. The expected value changes from row to row except for
    // "another variable added and removed", where the machine must stay the second.
    struct Row {
        const char* edit;
        std::function<void()> apply;
        const char* expected;
    } rows[] = {
        {"replaced in place", [&] { setenv("TRELLIS_MACHINE", second.c_str(), 1); }, "second"},
        {"put back", [&] { setenv("TRELLIS_MACHINE", first.c_str(), 1); }, "first"},
        {"putenv of a string of the program's", [&] { putenv(secondEntry.data()); }, "second"},
        {"removed and added again at the end",
         [&] {
             unsetenv("TRELLIS_MACHINE");
             setenv("TRELLIS_MACHINE", first.c_str(), 1);
         },
         "first"},
        {"after another variable, which is then removed, and replaced",
         [&] {
             // Removing and adding again puts TRELLIS_MACHINE behind the earlier variable. The
             // read in between lets the cache see it there; removing the earlier variable then
             // moves it up one place before its value changes.
             unsetenv("TRELLIS_MACHINE");
             setenv("TRELLIS_EARLIER_VARIABLE", "x", 1);
             setenv("TRELLIS_MACHINE", first.c_str(), 1);
             (void)getValue(kServer);
             unsetenv("TRELLIS_EARLIER_VARIABLE");
             setenv("TRELLIS_MACHINE", second.c_str(), 1);
         },
         "second"},
        {"replaced in place before another variable",
         [&] {
             setenv("TRELLIS_LATER_VARIABLE", "x", 1);
             (void)getValue(kServer);
             setenv("TRELLIS_MACHINE", first.c_str(), 1);
         },
         "first"},
        {"put back before it", [&] { setenv("TRELLIS_MACHINE", second.c_str(), 1); }, "second"},
        {"another variable added and removed", [&] {
             setenv("TRELLIS_LATER_VARIABLE", "x", 1);
             unsetenv("TRELLIS_LATER_VARIABLE");
         },
         "second"},
        {"removed with the variable before it and added again",
         [&] {
             // The read sees the earlier variable followed by TRELLIS_MACHINE. Both are then
             // removed and only the machine is added back, so it lands in the place the other
             // variable held, with a different value.
             setenv("TRELLIS_EARLIER_VARIABLE", "x", 1);
             unsetenv("TRELLIS_MACHINE");
             setenv("TRELLIS_MACHINE", second.c_str(), 1);
             (void)getValue(kServer);
             unsetenv("TRELLIS_EARLIER_VARIABLE");
             unsetenv("TRELLIS_MACHINE");
             setenv("TRELLIS_MACHINE", first.c_str(), 1);
         },
         "first"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.edit);
        row.apply();
        EXPECT_EQ(getValue(kServer).value_or(""), row.expected);
    }
    // The fixture's directory becomes current again before teardown. The second directory was
    // deliberately kept when its scope ended, so it is deleted here; the error code keeps a failed
    // removal from throwing.
    setenv("TRELLIS_MACHINE", first.c_str(), 1);
    unsetenv("TRELLIS_LATER_VARIABLE");
    std::error_code ec;
    std::filesystem::remove_all(second, ec);
}

TEST_P(RegistryCache, ThreadsShareTheCache) {
    // This makes 320 commits competing for one store's write lock, while every thread also reads
    // through the shared cache.
    constexpr int kThreads = 8, kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string key = "HKCR\\Threads\\T" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                if (FAILED(setValue(key, "", std::to_string(i)))) ++failures;
                // No other thread writes this key, so the value just committed is the only right
                // answer, even while commits from the other threads keep making the cache stale.
                if (getValue(key).value_or("") != std::to_string(i)) ++failures;
                if (!keyExists("HKCR\\Threads")) ++failures;
                (void)subkeys("HKCR\\Threads");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << lastFailure();
    EXPECT_EQ(subkeys("HKCR\\Threads").size(), size_t(kThreads));
    // The last round has i = 39, so every key must end with "39"; anything less would be a lost
    // write or a stale read.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(getValue("HKCR\\Threads\\T" + std::to_string(t)).value_or(""), std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace trellis::registry
