// Resources of a module as its resource script gave them: found by type and name, strings, version record.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/probe.h"
#include "kernel/module.h"

namespace {

using trellis::kernel::findResource;

// Checks that resources compiled into a module can be read back through the Win32 calls and
// through the kernel's own helpers, with the script's source files as the expected bytes. The
// `Resources` tests share one pattern: SetUp loads the alpha library, the body searches it, and
// TearDown releases it. Pointers obtained from a search refer to the loaded module, so they are
// used only within the test body. The remaining tests cover a module without resources, the
// program itself and a handle that names no module.
const std::string kAlpha = std::string(KERNEL_FIXTURE_DIR) + "/fixture_alpha.dll";

// Binary mode keeps line ends and zero bytes as they are, which an exact comparison needs. A file
// that cannot be opened gives an empty string.
std::string sourceFile(const std::string& name) {
    std::ifstream in(std::string(KERNEL_SOURCE_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

class Resources : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryA(kAlpha.c_str());
        // A fatal failure in SetUp keeps the test body from running, so the tests can use
        // `module_` without checking it.
        ASSERT_NE(module_, nullptr) << trellis::kernel::lastLoadError();
    }
    void TearDown() override { FreeLibrary(module_); }
    HMODULE module_ = nullptr;
};

TEST_F(Resources, FileResourcesByteForByte) {
    EXPECT_EQ(text(findResource(module_, "REGISTRY", 102)), sourceFile("fixtures/alpha.rgs"));
    EXPECT_EQ(text(findResource(module_, "registry", 102)), sourceFile("fixtures/alpha.rgs"));
    EXPECT_EQ(text(findResource(module_, "TYPELIB", 1)), sourceFile("fixtures/alpha.tlb"));
    EXPECT_TRUE(findResource(module_, "REGISTRY", 103).empty());
    // Type and number have to match together: 102 exists under REGISTRY but not under TYPELIB.
    EXPECT_TRUE(findResource(module_, "TYPELIB", 102).empty());
}

// Each row names the resource as a caller might: numbers as MAKEINTRESOURCE or "#n", names in any case.
TEST_F(Resources, FindResourceTable) {
    // The error tells which step failed. An absent type is reported as such even if the number
    // exists elsewhere, as with 102 under "ICONS"; ERROR_RESOURCE_NAME_NOT_FOUND means that the
    // type was there. In the last row "#102" stands in the type's place and so names type number
    // 102, which the module lacks.
    struct Row {
        const char* what;
        LPCSTR name;
        LPCSTR type;
        const char* file;  // null: not found
        DWORD error;
    } rows[] = {
        {"numbers", MAKEINTRESOURCEA(102), "REGISTRY", "fixtures/alpha.rgs", 0},
        {"text number", "#102", "REGISTRY", "fixtures/alpha.rgs", 0},
        {"type in lower case", MAKEINTRESOURCEA(1), "typelib", "fixtures/alpha.tlb", 0},
        {"named resource", "ALPHA_NAMED", "REGISTRY", "fixtures/alpha.rgs", 0},
        {"name in lower case", "alpha_named", "REGISTRY", "fixtures/alpha.rgs", 0},
        {"missing number", MAKEINTRESOURCEA(999), "REGISTRY", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"missing name", "NOT_THERE", "REGISTRY", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"missing type", MAKEINTRESOURCEA(102), "ICONS", nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"number is not the name", MAKEINTRESOURCEA(102), "#102", nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        // Cleared for each row, so that a code left by the previous row cannot satisfy the check.
        SetLastError(0);
        HRSRC found = FindResourceA(module_, row.name, row.type);
        if (!row.file) {
            EXPECT_EQ(found, nullptr) << row.what;
            EXPECT_EQ(GetLastError(), row.error) << row.what;
            continue;
        }
        ASSERT_NE(found, nullptr) << row.what;
        std::string expected = sourceFile(row.file);
        EXPECT_EQ(SizeofResource(module_, found), expected.size()) << row.what;
        auto* bytes = static_cast<const char*>(LockResource(LoadResource(module_, found)));
        ASSERT_NE(bytes, nullptr) << row.what;
        // The length is passed explicitly, because resource data carries no promised terminator
        // and may contain zero bytes.
        EXPECT_EQ(std::string(bytes, SizeofResource(module_, found)), expected) << row.what;
    }
    EXPECT_NE(FindResourceW(module_, MAKEINTRESOURCEW(102), u"REGISTRY"), nullptr);
    EXPECT_NE(FindResourceW(module_, u"Alpha_Named", u"Registry"), nullptr);
}

TEST_F(Resources, StringTable) {
    WCHAR buffer[64];
    // The result counts characters without the terminator, so "Alpha" gives 5.
    EXPECT_EQ(LoadStringW(module_, 100, buffer, 64), 5);
    EXPECT_EQ(std::u16string(buffer), u"Alpha");
    // The script's trailing "\0" is not part of the string.
    EXPECT_EQ(LoadStringW(module_, 101, buffer, 64), 11);
    EXPECT_EQ(std::u16string(buffer), u"Alpha Class");
    // Another block of sixteen, and an escape.
    EXPECT_EQ(LoadStringW(module_, 200, buffer, 64), 10);
    // Strings are stored in blocks of sixteen, numbered id / 16 + 1: 100 and 101 are in block 7,
    // and 200 is in block 13.
    EXPECT_EQ(std::u16string(buffer), u"Far away A");
    // Absent strings, in a present block and in an absent one.
    EXPECT_EQ(LoadStringW(module_, 102, buffer, 64), 0);
    // String 102 falls into block 7, which exists, while 5000 falls into block 313, which does
    // not; both simply return 0.
    EXPECT_EQ(LoadStringW(module_, 5000, buffer, 64), 0);
    // Cut to the buffer, terminated.
    EXPECT_EQ(LoadStringW(module_, 101, buffer, 6), 5);
    // Six units hold five characters and the terminator, so "Alpha Class" is cut after "Alpha" and
    // the call returns 5.
    EXPECT_EQ(std::u16string(buffer), u"Alpha");
    // Size 0: a pointer to the string in place.
    const WCHAR* inPlace = nullptr;
    // With size 0 the buffer argument is really the address of a pointer to fill in, hence the
    // cast.
    EXPECT_EQ(LoadStringW(module_, 101, reinterpret_cast<LPWSTR>(&inPlace), 0), 11);
    // Strings in the table are stored with a length and need not be terminated, so the 11 returned
    // by the call has to bound the read.
    EXPECT_EQ(std::u16string(inPlace, 11), u"Alpha Class");
    EXPECT_EQ(trellis::kernel::loadString(module_, 100), u"Alpha");
    // The block itself is an RT_STRING resource.
    EXPECT_NE(FindResourceA(module_, MAKEINTRESOURCEA(100 / 16 + 1), RT_STRING), nullptr);
}

TEST_F(Resources, VersionValuesPresentEmptyAndAbsent) {
    using trellis::kernel::versionString;
    EXPECT_EQ(versionString(module_, "FileDescription"), std::optional<std::string>("Alpha Module"));
    EXPECT_EQ(versionString(module_, "ProductName"), std::optional<std::string>("Alpha"));
    EXPECT_EQ(versionString(module_, "filedescription"), std::optional<std::string>("Alpha Module"));
    std::optional<std::string> selfRegister = versionString(module_, "OLESelfRegister");
    // A key that is present has to stay distinct from an absent one such as "CompanyName", which
    // gives nullopt; a plain string could not express that. The ASSERT also guards the dereference
    // below.
    ASSERT_TRUE(selfRegister.has_value());
    EXPECT_EQ(*selfRegister, "");
    EXPECT_EQ(versionString(module_, "CompanyName"), std::nullopt);
    EXPECT_NE(FindResourceA(module_, MAKEINTRESOURCEA(1), RT_VERSION), nullptr);
}

TEST_F(Resources, FixedVersionNumbers) {
    auto v = trellis::kernel::fixedVersion(module_);
    ASSERT_TRUE(v.has_value());
    // The four parts are in reading order, so this is version 1.2.3.4. The product version uses
    // other numbers, so mixing up the two would be noticed.
    EXPECT_EQ(std::vector<uint16_t>(v->file, v->file + 4), (std::vector<uint16_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<uint16_t>(v->product, v->product + 4), (std::vector<uint16_t>{5, 6, 7, 8}));
    EXPECT_EQ(v->fileOS, 4u);
    EXPECT_EQ(v->fileType, 2u);
}

TEST(ModuleWithoutResources, FindsNothing) {
    HMODULE bare = LoadLibraryA((std::string(KERNEL_FIXTURE_DIR) + "/fixture_bare.dll").c_str());
    ASSERT_NE(bare, nullptr);
    // The old code differs from the expected one, so the check passes only if the search sets its
    // own error even when the module has no resources at all.
    SetLastError(ERROR_INVALID_HANDLE);  // left from something earlier
    EXPECT_EQ(FindResourceA(bare, MAKEINTRESOURCEA(1), "REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(trellis::kernel::versionString(bare, "FileDescription"), std::nullopt);
    EXPECT_EQ(trellis::kernel::fixedVersion(bare), std::nullopt);
    WCHAR buffer[8];
    EXPECT_EQ(LoadStringW(bare, 1, buffer, 8), 0);
    FreeLibrary(bare);
}

TEST(ProgramResources, TheProgramCarriesItsScript) {
    HMODULE program = GetModuleHandleA(nullptr);
    EXPECT_EQ(text(findResource(program, "REGISTRY", 100)), sourceFile("fixtures/alpha.rgs"));
    // A null handle means the program, as it does for GetModuleHandleA.
    EXPECT_EQ(text(findResource(nullptr, "REGISTRY", 100)), sourceFile("fixtures/alpha.rgs"));
    WCHAR buffer[32];
    EXPECT_EQ(LoadStringW(program, 1, buffer, 32), 12);
    EXPECT_EQ(std::u16string(buffer), u"Kernel tests");
}

TEST(ProgramResources, UnknownHandle) {
    int bogus = 0;
    SetLastError(0);
    EXPECT_EQ(FindResourceA(reinterpret_cast<HMODULE>(&bogus), MAKEINTRESOURCEA(100), "REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The kernel's helper answers an unknown handle with an empty span, the same result as for a
    // missing resource; only the Win32 call tells the two apart.
    EXPECT_TRUE(findResource(reinterpret_cast<HMODULE>(&bogus), "REGISTRY", 100).empty());
}

}  // namespace
