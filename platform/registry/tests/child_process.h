// Child processes for the registry tests: a function run in a forked child (which ends with _exit, so no
// test-framework state or exit handler of the parent runs twice), and its exit status.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace trellis::registry::tests {

inline pid_t spawn(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    return pid;
}

// The child's exit code, or 128 + the signal that ended it.
inline int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A pipe for "go" and "ready" signals between parent and child.
struct Pipe {
    int fds[2];
    Pipe() {
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (fds[0] >= 0) ::close(fds[0]), fds[0] = -1;
    }
    void closeWrite() {
        if (fds[1] >= 0) ::close(fds[1]), fds[1] = -1;
    }
    void send(char c) { (void)!::write(fds[1], &c, 1); }
    // One byte, or 0 at end of file.
    char receive() {
        char c = 0;
        return ::read(fds[0], &c, 1) == 1 ? c : 0;
    }
};

}  // namespace trellis::registry::tests
