// trellis-accounts: its commands, the password read from standard input, and no password in its output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "child_process.h"
#include "security/file.h"
#include "security_fixture.h"

namespace trellis::security::testing {
namespace {

// Runs the account tool as a separate process and checks its exit codes, its exact messages and
// its effect on the account store. The helper feeds standard input through a pipe, sends both
// output streams to files in the machine directory, waits for the tool to end and then reads the
// files back. The tests confirm the results in their own process, by logging on or opening a file,
// so they do not depend only on what the tool prints.
class ToolTest : public SecurityTest {
protected:
    // Runs the tool with `input` on its standard input (closed after it).
    trellis::testing::ChildResult tool(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv{TRELLIS_ACCOUNTS_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        // Output goes to files, so a tool that prints a lot cannot block on a full pipe while the
        // test waits for it to exit.
        std::string out = machine_.dir() + "/tool.out", err = machine_.dir() + "/tool.err";
        int pipeFds[2];
        trellis::testing::ChildResult r;
        // Close-on-exec keeps the pipe's write end out of the tool. If the tool inherited it, its
        // standard input would never reach end of file. The copy made on descriptor 0 does not
        // have the flag and stays open.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return r;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> cargs;
        // The pointers lead into the strings of argv, which must stay unchanged until the spawn.
        // The list has to end with a null pointer.
        for (const std::string& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
        cargs.push_back(nullptr);
        pid_t pid = -1;
        // The environment is passed on, so the tool sees the same variables as the test.
        int rc = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[0]);
        // A tool that ends without reading (a usage error) must not take this process down with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        if (rc == 0 && !input.empty()) (void)!write(pipeFds[1], input.data(), input.size());
        // This close gives the tool its end of file and must come before waitpid, or a tool that
        // reads to the end would wait for ever. It also runs when the spawn failed, so that the
        // descriptor is not leaked.
        close(pipeFds[1]);
        if (rc != 0) return r;
        int status = 0;
        // Only a normal exit sets the code. After a signal, the result keeps its initial value.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        r.out = trellis::testing::slurp(out);
        r.err = trellis::testing::slurp(err);
        return r;
    }
};

TEST_F(ToolTest, AddListRemove) {
    const std::string password = "Tr0ub4dor&3";
    auto added = tool({"add", "bob", "--group", "Administrators"}, password + "\n");
    ASSERT_EQ(added.exitCode, 0) << added.err;
    std::string m = machine();
    // The five extra characters are the backslash, "bob" and the tab. The rest of the line is not
    // compared.
    EXPECT_EQ(added.out.substr(0, m.size() + 5), m + "\\bob\t");
    CloseHandle(logon("bob", password));  // the password was the line, without its line end

    // A line ending in CR LF must lose both characters, or the logon with plain "secret" would
    // fail.
    auto crlf = tool({"add", "carol"}, "secret\r\n");
    ASSERT_EQ(crlf.exitCode, 0) << crlf.err;
    CloseHandle(logon("carol", "secret"));

    auto listed = tool({"list"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    AccountInfo me = interactiveAccount().value();
    std::vector<AccountInfo> accounts = listAccounts().value();
    AccountInfo bob = *std::find_if(accounts.begin(), accounts.end(), [](auto& a) { return a.name == "bob"; });
    // Fields are separated by tabs. A user line holds the qualified name, the SID and the groups,
    // and the interactive account has one more field that says so.
    EXPECT_NE(listed.out.find("group\tBUILTIN\\Administrators\tS-1-5-32-544\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("user\t" + m + "\\" + me.name + "\t" + me.sid + "\tAdministrators,Users\tinteractive\n"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("user\t" + m + "\\bob\t" + bob.sid + "\tAdministrators,Users\n"), std::string::npos)
        << listed.out;

    // Exit code 1 means that the request was understood but failed, and its message is compared in
    // full. Exit code 2 means a usage error, for which only the word "usage:" is looked for. A
    // password given as an option is such an error.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string error;
    } cases[] = {
        {{"add", "bob"}, "again\n", 1, "trellis-accounts: the account already exists\n"},
        {{"add", "dave"}, "", 1, "trellis-accounts: no password on standard input\n"},
        {{"add", "dave"}, "\n", 1, "trellis-accounts: invalid argument\n"},
        {{"add", "dave", "--group", "Wizards"}, "pw\n", 1, "trellis-accounts: there is no such group\n"},
        {{"add", "dave", "--password", "pw"}, "pw\n", 2, ""},
        {{"add", "dave", "--group"}, "pw\n", 2, ""},
        {{"remove", "nobody"}, "", 1, "trellis-accounts: there is no such user\n"},
        {{"remove", me.name}, "", 1, "trellis-accounts: the interactive account and the groups cannot be removed\n"},
        {{"frobnicate"}, "", 2, ""},
        {{"list", "extra"}, "", 2, ""},
    };
    for (const Case& c : cases) {
        auto r = tool(c.args, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << " " << c.args.back() << ": " << r.err;
        if (!c.error.empty()) { EXPECT_EQ(r.err, c.error) << c.args[0] << " " << c.args.back(); }
        if (c.exitCode == 2) { EXPECT_NE(r.err.find("usage:"), std::string::npos); }
    }
    // None of the failed adds may have created dave, not even the one that failed because of its
    // group.
    HANDLE none = nullptr;
    EXPECT_FALSE(LogonUserA("dave", nullptr, "pw", LOGON32_LOGON_INTERACTIVE, 0, &none));

    auto removed = tool({"remove", "bob"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(tool({"list"}).out.find("\\bob\t"), std::string::npos);

    for (const auto& output : {added.out, added.err, listed.out, listed.err})
        EXPECT_EQ(output.find(password), std::string::npos) << "the tool showed the password";
}

TEST_F(ToolTest, ProtectAndUnprotect) {
    tool({"add", "bob"}, "pw\n");
    std::string path = machine_.dir() + "/report.txt";
    // The temporary stream is destroyed at the end of the statement, so the text is written and
    // the file closed before the tool touches it.
    std::ofstream(path) << "figures";
    // Opens the file from the test process, so it shows what the interactive account may do, not
    // what bob may do.
    auto opens = [&] {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    };

    auto protectedNow = tool({"protect", path, "bob", "BUILTIN\\Guests"});
    ASSERT_EQ(protectedNow.exitCode, 0) << protectedNow.err;
    // The interactive account is not among the two names given, so it loses access although it ran
    // the command.
    EXPECT_FALSE(opens());
    EXPECT_NE(tool({"list"}).out.find("protected\t" + path + "\t" + machine() + "\\bob,BUILTIN\\Guests\n"),
              std::string::npos)
        << tool({"list"}).out;

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string error;
    } cases[] = {
        {{"protect", path}, 2, ""},
        {{"protect", path, "nobody"}, 1, "trellis-accounts: no account of that name\n"},
        {{"protect", machine_.dir() + "/missing", "bob"}, 1, "trellis-accounts: no such file\n"},
        {{"unprotect"}, 2, ""},
    };
    for (const Case& c : cases) {
        auto r = tool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << ": " << r.err;
        if (!c.error.empty()) { EXPECT_EQ(r.err, c.error) << c.args.back(); }
    }
    // The row with the unknown account named this same path, so the earlier entry must have
    // survived that failure.
    EXPECT_FALSE(opens()) << "a failed protect leaves the entry as it was";

    auto unprotected = tool({"unprotect", path});
    EXPECT_EQ(unprotected.exitCode, 0) << unprotected.err;
    EXPECT_TRUE(opens());
    auto again = tool({"unprotect", path});
    // Removing a protection that is not there counts as success, and the message on standard error
    // is only a notice.
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.err, "trellis-accounts: " + path + " was not protected\n");
}

}  // namespace
}  // namespace trellis::security::testing
