// The machine directory: where it is (TRELLIS_MACHINE, else ~/.trellis/machine), created private.
#include "kernel/machine.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace trellis::machine {
namespace {

[[noreturn]] void fail(const std::string& dir, const std::string& what) {
    throw std::runtime_error("machine directory " + dir + ": " + what);
}

// An empty HOME counts as unset; the password database is asked next.
std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // sysconf may answer -1 for "no fixed limit", hence the fallback size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{}, *found = nullptr;
    // getpwuid_r also returns 0 when there is no such user; only `found` tells the two apart.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    throw std::runtime_error("machine directory: HOME is not set and the user has no home directory; set TRELLIS_MACHINE");
}

std::string configuredDirectory() {
    std::filesystem::path dir;
    if (const char* named = std::getenv("TRELLIS_MACHINE"); named && *named)
        dir = named;
    else
        dir = std::filesystem::path(homeDirectory()) / ".trellis" / "machine";
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
    if (ec) fail(dir.string(), ec.message());
    // Gives one spelling to equal paths: "/srv/./m/" becomes "/srv/m". A lone "/" is kept.
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// mkdir -p, with mode 0700 for every directory it creates.
void createDirectories(const std::string& dir) {
    // Starting at 1 skips the root slash. For "/a/b" the prefixes are "/a" and then, with no slash
    // left, the whole path. An existing prefix is accepted, so two processes may create the same
    // path at once.
    for (size_t slash = 1;; ++slash) {
        slash = dir.find('/', slash);
        std::string prefix = dir.substr(0, slash);
        if (mkdir(prefix.c_str(), 0700) == 0)
            chmod(prefix.c_str(), 0700);  // whatever the umask took away
        else if (errno != EEXIST)
            fail(dir, "cannot create " + prefix + ": " + std::strerror(errno));
        if (slash == std::string::npos) return;
    }
}

void checkPrivate(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) fail(dir, std::strerror(errno));
        createDirectories(dir);
        // Looks again after creating, because another process may have made the directory first;
        // the checks below then apply to that one too.
        if (stat(dir.c_str(), &st) != 0) fail(dir, std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) fail(dir, "exists and is not a directory");
    if (st.st_uid != getuid())
        fail(dir, "belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " + std::to_string(getuid()) + ")");
    // Any bit for group or others is refused: 0755 leaves 055, while 0700 leaves 0.
    if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        fail(dir, std::string("mode ") + mode + " lets group or others in; it must be private (chmod 700)");
    }
}

}  // namespace

const std::string& directory() {
    // Kept per thread so that another thread's call does not change the string behind a returned
    // reference.
    thread_local std::string current;
    std::string dir = configuredDirectory();
    checkPrivate(dir);
    current = std::move(dir);
    return current;
}

std::string path(std::string_view name) {
    // Leading slashes are dropped from the name, so "/a.db" and "a.db" give the same path.
    std::string result = directory();
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    result += '/';
    result += name;
    return result;
}

}  // namespace trellis::machine
