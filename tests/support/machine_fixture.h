// A fresh machine directory per test: TRELLIS_MACHINE points at a new temporary directory for the
// test's lifetime, so no registry, catalog or desktop state leaks between tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace trellis::testing {

class ScopedMachine {
public:
    ScopedMachine() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "trellis-machine-XXXXXX").string();
        char* made = mkdtemp(tmpl.data());
        if (!made) throw std::runtime_error("mkdtemp failed");
        dir_ = made;
        const char* old = std::getenv("TRELLIS_MACHINE");
        if (old) previous_ = old, hadPrevious_ = true;
        setenv("TRELLIS_MACHINE", dir_.c_str(), 1);
    }
    ~ScopedMachine() {
        if (hadPrevious_)
            setenv("TRELLIS_MACHINE", previous_.c_str(), 1);
        else
            unsetenv("TRELLIS_MACHINE");
        std::error_code ec;
        if (!std::getenv("TRELLIS_KEEP_MACHINE")) std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_, previous_;
    bool hadPrevious_ = false;
};

// Test fixture: one fresh machine per test case.
class MachineTest : public ::testing::Test {
protected:
    ScopedMachine machine_;
};

// Where the build placed the deliverables (set by trellis_unit_tests / the test CMake files).
inline std::string stagePath(const std::string& relative) {
    const char* stage = std::getenv("TRELLIS_STAGE");
    return std::string(stage ? stage : "stage") + "/" + relative;
}

}  // namespace trellis::testing
