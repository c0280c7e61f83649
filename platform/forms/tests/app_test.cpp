/*
 * Checks the path functions and the App object against the real file system and the running
 * executable. The current directory belongs to the whole process, so the test that changes it
 * saves it first and puts it back at its end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "forms/app.h"
#include "forms/errors.h"

using namespace trellis::forms;

TEST(Paths, BackslashesAndDriveLetters) {
    struct Row {
        const char* given;
        const char* linux;
    } rows[] = {
        {"C:\\a\\b", "/a/b"},
        {"e:\\code\\Visual Basic\\CRM\\account.xml", "/code/Visual Basic/CRM/account.xml"},
        {"C:a\\b", "a/b"},
        {"..\\..\\Chapter1\\Tallyon\\VB\\Tallyvex.dll", "../../Chapter1/Tallyon/VB/Tallyvex.dll"},
        {"/already/linux", "/already/linux"},
        {"plain.txt", "plain.txt"},
    };
    for (const Row& r : rows) EXPECT_EQ(toLinuxPath(r.given), r.linux) << r.given;
}

TEST(Paths, ChDirAndChDrive) {
    std::string before = CurDir().utf8();
    std::string dir = std::filesystem::temp_directory_path().string();
    ChDrive("C");
    ChDrive(String(dir));  // a path that starts with "/" names the one drive too
    ChDir("C:" + String(dir));
    // Both sides are made canonical because the temporary directory may be reached through a
    // symbolic link, and the two spellings would then differ.
    EXPECT_EQ(std::filesystem::canonical(CurDir().utf8()), std::filesystem::canonical(dir));
    try {
        ChDir("C:\\no\\such\\directory");
        FAIL();
    } catch (const RuntimeError& e) {
        // 76 is Basic's "Path not found".
        EXPECT_EQ(e.number(), 76);
    }
    EXPECT_THROW(ChDrive("1"), RuntimeError);
    ChDir(String(before));
}

TEST(App, PathAndTitleAreTheModules) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, so the string is built from the returned length.
    std::filesystem::path exe(std::string(buf, size_t(n)));
    EXPECT_EQ(App.Path().utf8(), exe.parent_path().string());
    EXPECT_EQ(App.Title().utf8(), exe.stem().string());
    EXPECT_EQ(App.EXEName().utf8(), exe.stem().string());
}
