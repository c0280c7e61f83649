// Runs a program as a child process and collects its exit code and both output streams.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace trellis::testing {

struct ChildResult {
    int exitCode = -1;
    std::string out, err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts the program; wait() collects it. The output goes to files in dir.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& dir, const std::string& tag) {
        outPath_ = dir + "/" + tag + ".out";
        errPath_ = dir + "/" + tag + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ChildResult wait() {
        ChildResult r;
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        r.out = slurp(outPath_);
        r.err = slurp(errPath_);
        return r;
    }

private:
    pid_t pid_ = -1;
    std::string outPath_, errPath_;
};

inline ChildResult runChild(const std::vector<std::string>& argv, const std::string& dir, const std::string& tag = "child") {
    return Child(argv, dir, tag).wait();
}

// The build's programs (regsvr): TRELLIS_BIN, else the directory the test was built for.
inline std::string binPath(const std::string& name) {
    const char* bin = std::getenv("TRELLIS_BIN");
#ifdef TRELLIS_BIN_DIR
    if (!bin) bin = TRELLIS_BIN_DIR;
#endif
    return std::string(bin ? bin : "bin") + "/" + name;
}

}  // namespace trellis::testing
