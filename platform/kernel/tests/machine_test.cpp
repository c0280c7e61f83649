// The machine directory: where it is, created private, refused when it is not.
#include "kernel/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
public:
    // A null value unsets the variable. The old value is copied before the change, and an empty
    // previous_ records that the variable was not set, which differs from set to "". Only the
    // pointer to the name is kept, so the name must outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { previous_ ? setenv(name_, previous_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

class MachineDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, and
        // root_ is taken from it only after success.
        std::string pattern = (fs::temp_directory_path() / "trellis-kernel-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static unsigned mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        // The mask keeps setuid, setgid and sticky as well as the nine permission bits, so a
        // comparison with 0700 also fails when one of those is set.
        return st.st_mode & 07777;
    }
    std::string root_;
};

TEST_F(MachineDirectory, CreatedWithParentsAndPrivate) {
    std::string dir = root_ + "/a/b/machine";
    ScopedEnv env("TRELLIS_MACHINE", dir.c_str());
    EXPECT_EQ(trellis::machine::directory(), dir);
    EXPECT_EQ(mode(dir), 0700u);
    // The parents did not exist either, so they too must come out as 0700 and not with the default
    // mode of a new directory.
    EXPECT_EQ(mode(root_ + "/a"), 0700u);
    EXPECT_EQ(mode(root_ + "/a/b"), 0700u);
    EXPECT_EQ(trellis::machine::path("registry.db"), dir + "/registry.db");
}

TEST_F(MachineDirectory, PrivateWhateverTheUmask) {
    std::string dir = root_ + "/masked/machine";
    ScopedEnv env("TRELLIS_MACHINE", dir.c_str());
    // This umask strips every permission bit from a newly made directory, so 0700 can only result
    // if the mode is set explicitly afterwards. The umask belongs to the whole process and is put
    // back before the checks.
    mode_t previous = umask(0777);
    std::string made = trellis::machine::directory();
    umask(previous);
    EXPECT_EQ(made, dir);
    EXPECT_EQ(mode(dir), 0700u);
    EXPECT_EQ(mode(root_ + "/masked"), 0700u);
}

TEST_F(MachineDirectory, ReadsTheVariableOnEveryCall) {
    std::string first = root_ + "/one", second = root_ + "/two";
    {
        ScopedEnv env("TRELLIS_MACHINE", first.c_str());
        EXPECT_EQ(trellis::machine::directory(), first);
    }
    {
        ScopedEnv env("TRELLIS_MACHINE", second.c_str());
        EXPECT_EQ(trellis::machine::directory(), second);
        EXPECT_EQ(trellis::machine::path("x"), second + "/x");
    }
    // The same name again after the directory was removed: made again, not remembered.
    fs::remove_all(first);
    ScopedEnv env("TRELLIS_MACHINE", first.c_str());
    EXPECT_EQ(trellis::machine::directory(), first);
    EXPECT_TRUE(fs::is_directory(first));
}

TEST_F(MachineDirectory, RelativeNameBecomesAbsolute) {
    std::string cwd = fs::current_path().string();
    ASSERT_EQ(chdir(root_.c_str()), 0);
    {
        ScopedEnv env("TRELLIS_MACHINE", "rel/machine/");
        std::string dir = trellis::machine::directory();
        // The trailing slash of the setting is dropped, and the name is resolved against the
        // current directory, which is root_ here.
        EXPECT_EQ(dir, fs::path(root_).lexically_normal().string() + "/rel/machine");
    }
    // Leave root_ before TearDown deletes it, or later tests would run in a directory that no
    // longer exists.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(MachineDirectory, DefaultIsUnderHome) {
    ScopedEnv machine("TRELLIS_MACHINE", nullptr);
    // HOME points into the temporary root, so the default directory is made there and not in the
    // home of whoever runs the test.
    ScopedEnv home("HOME", root_.c_str());
    EXPECT_EQ(trellis::machine::directory(), root_ + "/.trellis/machine");
    EXPECT_EQ(mode(root_ + "/.trellis/machine"), 0700u);
}

TEST_F(MachineDirectory, EmptyVariableMeansDefault) {
    ScopedEnv machine("TRELLIS_MACHINE", "");
    ScopedEnv home("HOME", root_.c_str());
    EXPECT_EQ(trellis::machine::directory(), root_ + "/.trellis/machine");
}

// Each row: how the directory is spoiled, and a word the refusal must contain.
TEST_F(MachineDirectory, RefusesADirectoryThatIsNotPrivate) {
    struct Row {
        const char* name;
        // The lambdas capture nothing and so convert to plain function pointers. They call chmod
        // after creating the directory because the mode given at creation is subject to the umask.
        void (*spoil)(const std::string& dir);
        const char* message;
    } rows[] = {
        {"group-readable", [](const std::string& d) { fs::create_directory(d), chmod(d.c_str(), 0750); }, "group or others"},
        {"world-writable", [](const std::string& d) { fs::create_directory(d), chmod(d.c_str(), 0703); }, "group or others"},
        {"a plain file", [](const std::string& d) { std::ofstream(d) << "x"; }, "not a directory"},
    };
    for (const Row& row : rows) {
        std::string dir = root_ + "/" + row.name;
        row.spoil(dir);
        ScopedEnv env("TRELLIS_MACHINE", dir.c_str());
        // A try block instead of EXPECT_THROW, because the text is checked too: it must give the
        // reason and name the directory.
        try {
            trellis::machine::directory();
            ADD_FAILURE() << row.name << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << row.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(dir), std::string::npos) << row.name << ": " << e.what();
        }
    }
}

TEST_F(MachineDirectory, RefusesADirectoryOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    std::string dir = root_ + "/theirs";
    fs::create_directory(dir);
    // With mode 0700 the owner is the only thing left to object to, so the refusal cannot come
    // from the permission check.
    chmod(dir.c_str(), 0700);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    ScopedEnv env("TRELLIS_MACHINE", dir.c_str());
    try {
        trellis::machine::directory();
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("belongs to uid 65534"), std::string::npos) << e.what();
    }
}

TEST_F(MachineDirectory, CannotCreate) {
    // A plain file as the parent makes creation fail for root as well, which a directory without
    // write permission would not.
    std::string blocker = root_ + "/file";
    std::ofstream(blocker) << "x";
    std::string dir = blocker + "/machine";
    ScopedEnv env("TRELLIS_MACHINE", dir.c_str());
    EXPECT_THROW(trellis::machine::directory(), std::runtime_error);
}

}  // namespace
