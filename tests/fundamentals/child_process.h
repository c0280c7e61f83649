// Runs a staged program as a child process and collects what it wrote and how it ended. The child
// inherits the environment, so the test's fresh TRELLIS_MACHINE (tests/support/machine_fixture.h) is
// its machine too.
#pragma once

#include <string>
#include <vector>

namespace trellis::testing {

struct ChildResult {
    std::string out;     // standard output, byte for byte
    std::string err;     // standard error
    int exitCode = -1;   // the exit code, or 128 + the signal that ended the child
    bool timedOut = false;
};

// program: a path; arguments: argv[1...]; workingDirectory: "" keeps the test's own. The child is
// killed after timeoutSeconds.
ChildResult runChild(const std::string& program, const std::vector<std::string>& arguments = {},
                     const std::string& workingDirectory = "", int timeoutSeconds = 60);

}  // namespace trellis::testing
