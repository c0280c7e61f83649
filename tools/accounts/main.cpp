// trellis-accounts: administers the account store of the machine directory (TRELLIS_MACHINE).
//   add <name> [--group G]...   a user; the password is the first line of standard input
//   remove <name>
//   list                        groups, users and protected files, one per line, fields split by tabs
//   protect <path> <account>... only these accounts may open the file
//   unprotect <path>
// Passwords are never taken from the command line, shown or written anywhere but as a hash in the store.
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "security/accounts.h"

using namespace trellis;
using namespace trellis::security;

namespace {

constexpr const char* kUsage =
    "usage: trellis-accounts add <name> [--group <group>]...   (password on standard input)\n"
    "       trellis-accounts remove <name>\n"
    "       trellis-accounts list\n"
    "       trellis-accounts protect <path> <account>...\n"
    "       trellis-accounts unprotect <path>\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int failed(HRESULT hr) {
    std::fprintf(stderr, "trellis-accounts: %s\n", describe(hr).c_str());
    return 1;
}

// One line of standard input, without its line end; the terminal (if it is one) does not echo it.
bool readPassword(std::string& password) {
    termios saved{};
    bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::fputs("Password: ", stderr);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    bool got = bool(std::getline(std::cin, password));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return got || !password.empty();
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

int add(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    std::vector<std::string> groups;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--group" || i + 1 == args.size()) return usage();
        groups.push_back(args[++i]);
    }
    std::string password;
    if (!readPassword(password)) {
        std::fputs("trellis-accounts: no password on standard input\n", stderr);
        return 1;
    }
    auto added = addUser(args[0], password, groups);
    explicit_bzero(password.data(), password.size());
    if (!added) return failed(added.hr());
    std::printf("%s\\%s\t%s\n", added->domain.c_str(), added->name.c_str(), added->sid.c_str());
    return 0;
}

int list() {
    auto accounts = listAccounts();
    if (!accounts) return failed(accounts.hr());
    for (const AccountInfo& a : *accounts) {
        if (a.use == SidTypeUser)
            std::printf("user\t%s\\%s\t%s\t%s%s\n", a.domain.c_str(), a.name.c_str(), a.sid.c_str(), joined(a.groups).c_str(),
                        a.interactive ? "\tinteractive" : "");
        else
            std::printf("group\t%s\\%s\t%s\n", a.domain.c_str(), a.name.c_str(), a.sid.c_str());
    }
    auto protections = listProtections();
    if (!protections) return failed(protections.hr());
    for (const Protection& p : *protections)
        std::printf("protected\t%s\t%s\n", p.path.c_str(), joined(p.allowed).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "add") return add(args);
        if (command == "remove") {
            if (args.size() != 1) return usage();
            auto removed = removeUser(args[0]);
            return removed ? 0 : failed(removed.hr());
        }
        if (command == "list") return args.empty() ? list() : usage();
        if (command == "protect") {
            if (args.size() < 2) return usage();
            auto done = protect(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
            return done ? 0 : failed(done.hr());
        }
        if (command == "unprotect") {
            if (args.size() != 1) return usage();
            auto done = unprotect(args[0]);
            if (!done) return failed(done.hr());
            if (done.hr() == S_FALSE) std::fprintf(stderr, "trellis-accounts: %s was not protected\n", args[0].c_str());
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trellis-accounts: %s\n", e.what());
        return 1;
    }
    return usage();
}
