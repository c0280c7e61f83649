// The account store: what a new store holds, adding and removing users, names it refuses, stores it will
// not use, and that passwords exist only as hashes.
#include <pwd.h>
#include <sqlite3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <map>

#include "child_process.h"
#include "security/store.h"
#include "security_fixture.h"

namespace trellis::security::testing {
namespace {

using StoreTest = SecurityTest;

// The name the store is expected to give the interactive account: the login name, or "user" and
// the number when the user has no passwd entry.
std::string loginOfThisUser() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "user" + std::to_string(geteuid());
}

TEST_F(StoreTest, ANewStoreHasTheGroupsAndTheInteractiveAccount) {
    auto accounts = listAccounts();
    ASSERT_TRUE(accounts.ok()) << describe(accounts.hr());
    // Three groups and one account. The checks below index the list, so a wrong size has to end
    // the test here.
    ASSERT_EQ(accounts->size(), 4u);
    std::vector<std::string> groups;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*accounts)[i].use, SidTypeAlias);
        EXPECT_EQ((*accounts)[i].domain, "BUILTIN");
        groups.push_back((*accounts)[i].name + " " + (*accounts)[i].sid);
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"Administrators S-1-5-32-544", "Users S-1-5-32-545", "Guests S-1-5-32-546"}));

    const AccountInfo& me = (*accounts)[3];
    EXPECT_TRUE(me.interactive);
    EXPECT_EQ(me.name, loginOfThisUser());
    EXPECT_EQ(me.domain, machine());
    // The three numbers in the middle belong to the machine, and the interactive account takes
    // 1000, the first number for accounts.
    EXPECT_TRUE(std::regex_match(me.sid, std::regex(R"(S-1-5-21-\d+-\d+-\d+-1000)"))) << me.sid;
    EXPECT_EQ(me.groups, (std::vector<std::string>{"Administrators", "Users"}));
    // Fifteen characters is the limit for a NetBIOS computer name.
    EXPECT_TRUE(std::regex_match(machine(), std::regex("[A-Z0-9-]{1,15}"))) << machine();

    struct stat st;
    ASSERT_EQ(stat((machine_.dir() + "/accounts.db").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must give the owner read and write and
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, UsersGetTheMachinesSidsInOrderAndNeverAgain) {
    AccountInfo bob = add("bob", "pw-bob");
    AccountInfo alice = add("alice", "pw-alice", {"Administrators"});
    // Cuts the SID at its last hyphen and leaves the machine's part, so that only the final number
    // differs between users: 1001 for bob, 1002 for alice.
    std::string authority = bob.sid.substr(0, bob.sid.rfind('-'));
    EXPECT_EQ(bob.sid, authority + "-1001");
    EXPECT_EQ(alice.sid, authority + "-1002");
    EXPECT_EQ(bob.domain, machine());
    // Users is added without being asked for. For alice it joins the group she was given.
    EXPECT_EQ(bob.groups, (std::vector<std::string>{"Users"}));
    EXPECT_EQ(alice.groups, (std::vector<std::string>{"Administrators", "Users"}));

    // A removed user's SID is not given to the next one: old tokens and protection entries must not
    // come to name someone else.
    ASSERT_TRUE(removeUser("bob").ok());
    AccountInfo again = add("bob", "pw-bob");
    EXPECT_EQ(again.sid, authority + "-1003");
}

TEST_F(StoreTest, RefusesNamesThatAreTakenOrInvalid) {
    add("bob", "pw");
    // Names are compared without regard to case, and users share one set of names with the groups
    // and with identities such as Everyone and SYSTEM. The row of 21 letters is one over the limit
    // of twenty.
    struct Case {
        std::string name;
        std::vector<std::string> groups;
        DWORD error;
    } cases[] = {
        {"bob", {}, ERROR_USER_EXISTS},
        {"BOB", {}, ERROR_USER_EXISTS},
        {"Administrators", {}, ERROR_USER_EXISTS},
        {"everyone", {}, ERROR_USER_EXISTS},
        {"SYSTEM", {}, ERROR_USER_EXISTS},
        {loginOfThisUser(), {}, ERROR_USER_EXISTS},
        {"", {}, ERROR_INVALID_ACCOUNT_NAME},
        {"a\\b", {}, ERROR_INVALID_ACCOUNT_NAME},
        {"a@b", {}, ERROR_INVALID_ACCOUNT_NAME},
        {"tab\there", {}, ERROR_INVALID_ACCOUNT_NAME},
        {"...", {}, ERROR_INVALID_ACCOUNT_NAME},
        {std::string(21, 'x'), {}, ERROR_INVALID_ACCOUNT_NAME},
        {"carol", {"Wizards"}, ERROR_NO_SUCH_GROUP},
    };
    for (const Case& c : cases) {
        auto added = addUser(c.name, "pw", c.groups);
        EXPECT_EQ(added.hr(), HRESULT_FROM_WIN32(c.error)) << "'" << c.name << "'";
    }
    // An empty password is refused although the name is free.
    EXPECT_EQ(addUser("dave", "").hr(), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    // The count shows that no refused call left anything behind, carol included, whose name was
    // fine and whose group was not.
    EXPECT_EQ(listAccounts()->size(), 5u);  // three groups, the interactive account, bob
    // Twenty characters, counted as characters: accepted.
    EXPECT_TRUE(addUser("\xc3\xa9" + std::string(19, 'e'), "pw").ok());
    // The failed attempt with the empty password did not use up the name, and a group may be given
    // with its domain.
    EXPECT_TRUE(addUser("dave", "pw", {"BUILTIN\\Guests"}).ok());
}

TEST_F(StoreTest, RemovesOnlyOrdinaryUsers) {
    add("bob", "pw");
    // The rows depend on each other: the qualified name in capitals removes bob, so the plain
    // "bob" after it finds nobody. The group and the interactive account are refused as special,
    // not as unknown.
    struct Case {
        std::string name;
        DWORD error;
    } cases[] = {
        {"nobody", ERROR_NO_SUCH_USER},
        {"Users", ERROR_SPECIAL_ACCOUNT},
        {loginOfThisUser(), ERROR_SPECIAL_ACCOUNT},
        {machine() + "\\BOB", ERROR_SUCCESS},
        {"bob", ERROR_NO_SUCH_USER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(removeUser(c.name).hr(), HRESULT_FROM_WIN32(c.error)) << c.name;
}

TEST_F(StoreTest, AStoreRemovedWhileInUseIsMadeAfresh) {
    AccountInfo bob = add("bob", "pw");
    // The side files go too, as a leftover log would not belong to the new database. An unlinked
    // file lives on for whoever has it open, so the store has to notice that its path is gone.
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((machine_.dir() + "/accounts.db" + suffix).c_str());
    auto accounts = listAccounts();
    ASSERT_TRUE(accounts.ok()) << describe(accounts.hr());
    EXPECT_EQ(accounts->size(), 4u) << "the groups and the interactive account only";
    AccountInfo again = add("bob", "pw");
    // Both bobs are the first user of their store and so end in 1001; the difference must lie in
    // the machine's part.
    EXPECT_NE(again.sid, bob.sid) << "a new store has new SIDs";
    struct stat st;
    // Shows that the new accounts went to a file at the path and not into the unlinked one.
    EXPECT_EQ(stat((machine_.dir() + "/accounts.db").c_str(), &st), 0);
}

TEST_F(StoreTest, AStoreOfAnotherFormatIsRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        // Puts the foreign file at the given path before the store is first opened on that
        // machine.
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"another program's database",
         [](const std::string& file) {
             sqlite3* db = nullptr;
             sqlite3_open(file.c_str(), &db);
             sqlite3_exec(db, "PRAGMA application_id = 42; CREATE TABLE t (x);", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"an unmarked database with tables",
         [](const std::string& file) {
             sqlite3* db = nullptr;
             sqlite3_open(file.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE accounts (x);", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"a newer account store",
         [](const std::string& file) {
             sqlite3* db = nullptr;
             sqlite3_open(file.c_str(), &db);
             // The version number is 2 here, and the refusal has to come without any attempt to
             // convert the file.
             sqlite3_exec(db, "PRAGMA application_id = 1414676803; PRAGMA user_version = 2; CREATE TABLE t (x);",
                          nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"not a database", [](const std::string& file) { std::ofstream(file) << std::string(4096, 'x'); }},
    };
    for (const Case& c : cases) {
        // Each row gets a machine of its own, so no store opened for an earlier row can answer for
        // this one.
        trellis::testing::ScopedMachine fresh;
        std::string file = fresh.dir() + "/accounts.db";
        c.make(file);
        // Read after make has closed its database, so any later difference comes from the calls
        // under test.
        std::string before = trellis::testing::slurp(file);
        EXPECT_EQ(listAccounts().hr(), HRESULT_FROM_WIN32(ERROR_CANTREAD)) << c.what;
        EXPECT_EQ(addUser("bob", "pw").hr(), HRESULT_FROM_WIN32(ERROR_CANTREAD)) << c.what;
        HANDLE token = nullptr;
        // Listing, adding and logging on must all report the unreadable store. A logon in
        // particular must not blame the user name or password.
        EXPECT_FALSE(LogonUserA("bob", nullptr, "pw", LOGON32_LOGON_INTERACTIVE, 0, &token)) << c.what;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_CANTREAD)) << c.what;
        // Comparing every byte also catches a quiet change, such as a new header or an added
        // table.
        EXPECT_EQ(trellis::testing::slurp(file), before) << c.what;
    }
}

TEST_F(StoreTest, PasswordsAreKeptOnlyAsSaltedHashes) {
    const std::string password = "Correct-Horse-7";
    add("bob", password);
    add("carol", password);
    // A logon is part of the test because checking a password must not leave it in the store
    // either.
    CloseHandle(logon("bob", password));
    std::string bytes;
    // Recent commits may still be in the write-ahead log, so searching the main file alone could
    // miss them.
    for (const char* suffix : {"", "-wal", "-shm"})
        bytes += trellis::testing::slurp(machine_.dir() + "/accounts.db" + suffix);
    EXPECT_EQ(bytes.find(password), std::string::npos) << "the password is in the store";

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((machine_.dir() + "/accounts.db").c_str(), &db), SQLITE_OK);
    std::vector<std::string> hashes;
    // The query leaves out accounts without a hash, so row[0] is never null when the string is
    // built from it. The count of 2 below shows that the interactive account has none.
    sqlite3_exec(
        db, "SELECT hash FROM accounts WHERE hash IS NOT NULL ORDER BY id",
        [](void* out, int, char** row, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(row[0]);
            return 0;
        },
        &hashes, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(hashes.size(), 2u);
    for (const std::string& h : hashes) EXPECT_EQ(h.substr(0, 3), "$y$") << "a yescrypt hash";
    // Equal hashes would tell a reader of the store which users share a password.
    EXPECT_NE(hashes[0], hashes[1]) << "the same password, salted differently";
}

// The store writer fixture, its output read line by line (each line: an account it has committed).
class Writer {
public:
    explicit Writer(std::string prefix) {
        int out[2];
        // Leaves pid_ at -1 and lines_ null, a state in which the other methods do nothing.
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end of the pipe becomes the child's standard output; the child has no use for
        // the read end.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(SECURITY_STORE_WRITER), prefix.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its copy of the write end. With it open, fgets would never see
        // the end of the output and waitFor would hang after the writer died.
        close(out[1]);
        lines_ = fdopen(out[0], "r");
    }
    // The child is killed and reaped first, so a test that returns early from a failed assertion
    // leaves no writer running.
    ~Writer() {
        kill();
        if (lines_) fclose(lines_);
    }
    // Blocks until the writer has reported n commits in all (false if it ended first).
    bool waitFor(size_t n) {
        // Every successful fgets counts as one commit, so a line has to fit in 63 characters, its
        // newline included; a longer one would be counted twice.
        char line[64];
        while (committed_ < n && pid_ > 0 && std::fgets(line, sizeof line, lines_)) ++committed_;
        return committed_ >= n;
    }
    // SIGKILL cannot be caught, so the writer gets no chance to tidy up. Waiting for it ensures
    // that it is gone before the store is examined, and resetting pid_ makes a second call
    // harmless.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    size_t committed() const { return committed_; }

private:
    pid_t pid_ = -1;
    FILE* lines_ = nullptr;
    size_t committed_ = 0;
};

// Per prefix, the users present, each checked to be whole (its groups are those the writer gave it).
std::map<std::string, size_t> usersByPrefix() {
    std::map<std::string, size_t> present;
    auto accounts = listAccounts();
    EXPECT_TRUE(accounts.ok()) << describe(accounts.hr());
    if (!accounts.ok()) return present;
    for (const AccountInfo& a : *accounts) {
        // The groups and the interactive account were not made by a writer.
        if (a.use != SidTypeUser || a.interactive) continue;
        ++present[a.name.substr(0, 1)];
        // A name is one letter and a number. Odd numbers were given Administrators and even ones
        // Guests, with Users in both: a3 must have Administrators and Users, a2 Users and Guests.
        size_t i = std::stoul(a.name.substr(1));
        auto expected = i % 2 ? std::vector<std::string>{"Administrators", "Users"} : std::vector<std::string>{"Users", "Guests"};
        EXPECT_EQ(a.groups, expected) << a.name;
    }
    return present;
}

TEST_F(StoreTest, AWriterKilledMidwayLosesNothingCommittedAndShowsNothingHalfMade) {
    // Several writers, each killed after a different number of commits, so that the kill lands at
    // different moments of the work (hashing, inside the transaction, between transactions).
    std::map<std::string, size_t> committed;
    // Grows by one for each writer, so "a" is killed after at least 1 commit and "d" after at
    // least 4.
    size_t wanted = 1;
    for (std::string prefix : {"a", "b", "c", "d"}) {
        Writer w(prefix);
        ASSERT_TRUE(w.waitFor(wanted)) << "writer " << prefix << " stopped early";
        w.kill();
        committed[prefix] = w.committed();
        ++wanted;
    }
    std::map<std::string, size_t> present = usersByPrefix();
    for (const auto& [prefix, count] : committed) {
        // Looking up a prefix with no users yields 0, so a writer whose accounts were all lost
        // fails here like any other.
        EXPECT_GE(present[prefix], count) << "writer " << prefix << ": a committed account is lost";
        EXPECT_LE(present[prefix], count + 1) << "writer " << prefix << ": at most the one being written when killed";
        // Numbering starts at 0: with 1 reported commit the last account is a0, with the password
        // "pw-a0".
        std::string last = prefix + std::to_string(count - 1);
        // The helper fails the test if the logon does, which checks that the password was stored
        // whole, something the group check cannot show.
        CloseHandle(logon(last, "pw-" + last));
    }
}

TEST_F(StoreTest, WritersThatStartTogetherMakeOneStore) {
    // Neither has made the store yet: both race to make it, and exactly one machine record may come of it.
    Writer first("x"), second("y");
    // While the first is awaited the second keeps running, so both are writing to the store at the
    // same time.
    ASSERT_TRUE(first.waitFor(2));
    ASSERT_TRUE(second.waitFor(2));
    first.kill();
    second.kill();
    // Both writers are dead by now, so the counts and the list below describe the same store.
    std::map<std::string, size_t> present = usersByPrefix();
    EXPECT_GE(present["x"], 2u);
    EXPECT_GE(present["y"], 2u);
    auto accounts = listAccounts().value();
    EXPECT_EQ(std::count_if(accounts.begin(), accounts.end(), [](const AccountInfo& a) { return a.interactive; }), 1);
    EXPECT_EQ(std::count_if(accounts.begin(), accounts.end(), [](const AccountInfo& a) { return a.use == SidTypeAlias; }), 3);
    // The groups come first in the list, so the last entry is a user. Had each writer made its own
    // machine record, the users would not all share this part of the SID.
    std::string authority = accounts.back().sid.substr(0, accounts.back().sid.rfind('-'));
    for (const AccountInfo& a : accounts) {
        // The braces keep the macro's own if and else from pairing with this if.
        if (a.use == SidTypeUser) { EXPECT_EQ(a.sid.substr(0, a.sid.rfind('-')), authority) << a.name; }
    }
}

}  // namespace
}  // namespace trellis::security::testing
