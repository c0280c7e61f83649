// A process started under an account: it runs as that account, and it cannot
// claim one it was given no logon for.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "child_process.h"
#include "security/file.h"
#include "security_fixture.h"

namespace trellis::security::testing {
namespace {

// Starts the probe program with a chosen environment, the only way these tests hand it an
// identity, and compares the account and the open results it reports.
class ProcessTest : public SecurityTest {
protected:
    // Runs the probe with exactly this environment; its output and exit status.
    trellis::testing::ChildResult probe(const std::vector<std::string>& environment, const std::vector<std::string>& paths = {}) {
        std::vector<std::string> argv{SECURITY_PROBE};
        argv.insert(argv.end(), paths.begin(), paths.end());
        // Both files are truncated by each run and read only after the child has ended, so probes
        // must run one at a time within a machine.
        std::string out = machine_.dir() + "/probe.out", err = machine_.dir() + "/probe.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // These arrays borrow the characters of the strings above. The strings must stay unchanged
        // until the spawn returns, and both arrays must end in a null pointer.
        std::vector<char*> args, env;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        pid_t pid = -1;
        trellis::testing::ChildResult r;
        int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        // A failed spawn, like a child ended by a signal, leaves exitCode at its default.
        if (rc != 0) return r;
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        r.out = trellis::testing::slurp(out);
        r.err = trellis::testing::slurp(err);
        return r;
    }

    // Works on its own copy, so the caller's list is not changed.
    static std::vector<std::string> withEntry(std::vector<std::string> environment, const std::string& entry) {
        environment.push_back(entry);
        return environment;
    }

    // This process's environment without the logon variable. The prefix includes the "=", so a
    // variable whose name merely begins the same way is kept.
    static std::vector<std::string> ownEnvironment() {
        std::vector<std::string> out;
        std::string prefix = std::string(kLogonVariable) + "=";
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind(prefix, 0) != 0) out.emplace_back(*e);
        return out;
    }
};

TEST_F(ProcessTest, AChildStartedUnderAnAccountRunsAsIt) {
    add("bob", "pw");
    std::string secret = machine_.dir() + "/secret";
    std::ofstream(secret) << "x";
    ASSERT_TRUE(protect(secret, {"bob"}).ok());
    HANDLE handle = logon("bob", "pw", LOGON32_LOGON_BATCH);
    TokenPtr bob = tokenFromHandle(handle, TOKEN_QUERY).value();

    // The token alone is the source of the child's identity; this process never impersonates bob
    // here.
    auto environment = childEnvironment(*bob);
    ASSERT_TRUE(environment.ok());
    auto asBob = probe(*environment, {secret});
    EXPECT_EQ(asBob.exitCode, 0) << asBob.err;
    // The probe prints its account and then a line for each path with the error of opening it: 0
    // for bob, who is named in the entry.
    EXPECT_EQ(asBob.out, machine() + "\\bob\nopen " + secret + ": 0\n");

    auto asMe = probe(ownEnvironment(), {secret});
    EXPECT_EQ(asMe.exitCode, 0) << asMe.err;
    // Run without a logon, the probe is the interactive account, and 5 is ERROR_ACCESS_DENIED.
    EXPECT_EQ(asMe.out, interactiveName() + "\nopen " + secret + ": 5\n");

    // The entry replaces one inherited from this process, whatever it held.
    setenv(kLogonVariable, "inherited", 1);
    auto replaced = childEnvironment(*bob);
    unsetenv(kLogonVariable);
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(std::count_if(replaced->begin(), replaced->end(),
                            [](const std::string& e) { return e.rfind(std::string(kLogonVariable) + "=", 0) == 0; }),
              1);
    EXPECT_EQ(probe(*replaced).out, machine() + "\\bob\n");
    CloseHandle(handle);
}

TEST_F(ProcessTest, AChildCannotClaimAnAccountItGotNoLogonFor) {
    AccountInfo bob = add("bob", "pw");
    AccountInfo carol = add("carol", "pw2");
    HANDLE handle = logon("bob", "pw");
    std::string entry = childEnvironmentEntry(*tokenFromHandle(handle, TOKEN_QUERY).value()).value();
    std::string carolsClaim = entry;
    // The SID stands in the entry as plain text, so the forgery changes the name and keeps the
    // rest of bob's logon. If the SID were not found, replace would throw.
    carolsClaim.replace(carolsClaim.find(bob.sid), bob.sid.size(), carol.sid);

    struct Case {
        const char* what;
        std::string entry;
    } cases[] = {
        {"bob's logon with carol's SID", carolsClaim},
        {"a plain account name", std::string(kLogonVariable) + "=" + machine() + "\\carol"},
        {"a SID alone", std::string(kLogonVariable) + "=" + carol.sid},
        {"an empty value", std::string(kLogonVariable) + "="},
    };
    for (const Case& c : cases) {
        auto r = probe(withEntry(ownEnvironment(), c.entry));
        // A bad claim must end the child, not let it fall back to the interactive account. The
        // empty output shows that it stopped before printing any identity.
        EXPECT_EQ(r.exitCode, kRefusedLogonExit) << c.what << ": " << r.out;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_NE(r.err.find("not valid"), std::string::npos) << c.what << ": " << r.err;
    }

    // Nor after the account is gone, with a logon that was good.
    ASSERT_TRUE(removeUser("bob").ok());
    // The entry is exactly what was issued for bob and his token handle is still open, so only the
    // removal of the account can make it fail.
    EXPECT_EQ(probe(withEntry(ownEnvironment(), entry)).exitCode, kRefusedLogonExit);
    CloseHandle(handle);
}

}  // namespace
}  // namespace trellis::security::testing
