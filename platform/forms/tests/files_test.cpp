/*
 * Exercises numbered files on a real directory: binary records written with Put and read with Get,
 * text lines, name lookup without regard to case, file protection and the error number of each
 * failure. Open file numbers are state shared by the whole process, so a test closes what it
 * opened before it uses the number again, and TearDown closes the rest. Many tests look at the raw
 * bytes through the fixture's helpers, so that the format on disk is checked apart from the code
 * that reads it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "forms/files.h"
#include "machine_fixture.h"
#include "security/accounts.h"

using namespace trellis::forms;
namespace fs = std::filesystem;

namespace {

// Opening consults the machine's file protection, so every case runs on a fresh machine.
class Files : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/forms-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Without a number this closes every open file. It comes before the directory is removed,
        // and it keeps a number left open by a failed test from being taken in the next one.
        Close();
        fs::remove_all(dir_);
    }
    String path(const std::string& name) const { return String(dir_ + "/" + name); }
    std::string bytesOf(const std::string& name) const {
        // Binary mode on both helpers keeps carriage returns and zero bytes exactly as they are on
        // disk.
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void writeBytes(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }
    std::string dir_;
};

// Returns the number of the RuntimeError that f raises, or 0 if it raises nothing. Other
// exceptions pass through and fail the test.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RuntimeError& e) {
        return e.number();
    }
    return 0;
}

Variant byteArray(std::initializer_list<uint8_t> bytes) {
    // The upper bound is the size minus one, so an empty list makes an array from 0 to -1, which
    // has no elements.
    Variant a = Variant::array(vbByte, 0, int32_t(bytes.size()) - 1);
    int32_t i = 0;
    for (uint8_t b : bytes) a(i++) = Variant(b);
    return a;
}

TEST_F(Files, VariantRecordsComeBackWithTheirTypeAndValue) {
    Variant mixed = Variant::array(vbVariant, 1, 3);
    mixed(1) = Variant(int32_t(7));
    mixed(2) = Variant("seven");
    mixed(3) = byteArray({1, 2});
    // Covers simple values, an empty string, an empty array and an array that holds another array.
    // Nothing is not among them, because Put refuses objects with error 13.
    const Variant values[] = {
        Variant(),
        Variant::null(),
        Variant(int16_t(-2)),
        Variant(int32_t(123456789)),
        Variant(1.5f),
        Variant(2.25),
        Variant(Currency::fromDouble(12.3456)),
        Variant(Date{36526.5}),
        Variant(true),
        Variant(uint8_t(200)),
        Variant::error(0x80004005),
        Variant("h\u00e9llo"),
        Variant(""),
        byteArray({0, 0xFF, 0x80, 7}),
        byteArray({}),
        mixed,
    };
    for (const Variant& v : values) {
        // All values use the same file, and Put does not shorten it. After a long record a short
        // one is followed by old bytes, so Get must find the end of a record from the record
        // itself.
        Open(path("record.dat"), OpenMode::Binary, 1);
        Put(1, 1, v);
        Close(1);
        Open(path("record.dat"), OpenMode::Binary, 1);
        Variant back;
        Get(1, 1, back);
        Close(1);
        SCOPED_TRACE(v.typeName().utf8());
        ASSERT_EQ(back.varType(), v.varType());
        if (v.isArray()) {
            const VariantArray& a = v.arrayData();
            const VariantArray& b = back.arrayData();
            ASSERT_EQ(b.elements.size(), a.elements.size());
            EXPECT_EQ(back.lbound(), v.lbound());
            for (size_t i = 0; i < a.elements.size(); ++i) {
                EXPECT_EQ(b.elements[i].varType(), a.elements[i].varType());
                // An array inside the array, as in mixed(3), is compared by type only.
                if (!a.elements[i].isArray()) {
                    EXPECT_EQ(b.elements[i].toString(), a.elements[i].toString());
                }
            }
        } else if (!v.isEmpty() && !v.isNull() && !v.isError()) {
            EXPECT_EQ(back.toString(), v.toString());
        }
        EXPECT_EQ(back.errorCode(), v.errorCode());
    }
}

TEST_F(Files, PutWritesFromItsPositionWithoutEmptyingTheFile) {
    writeBytes("body.dat", std::string(40, 'x'));
    Open(path("body.dat"), OpenMode::Binary, 1);
    Put(1, 1, Variant(int16_t(1)));
    Close(1);
    std::string bytes = bytesOf("body.dat");
    ASSERT_EQ(bytes.size(), 40u) << "a shorter record leaves the rest of the file";
    // An Integer record is two bytes of type, 2, and two bytes of value, 1, low byte first. The
    // explicit length is needed because the literal contains zero bytes.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\x00\x01\x00", 4));
    EXPECT_EQ(bytes.substr(4), std::string(36, 'x'));
}

TEST_F(Files, RecordsFollowOneAnotherAtTheCurrentPosition) {
    Open(path("two.dat"), OpenMode::Binary, 2);
    // Without a position, Put and Get go on where the last call on that number stopped.
    Put(2, Variant("first"));
    Put(2, Variant(int32_t(2)));
    Close(2);
    Open(path("two.dat"), OpenMode::Binary, 2);
    Variant a, b, c;
    Get(2, a);
    EXPECT_FALSE(Eof(2));
    Get(2, b);
    // A Get that starts at the end of the file gives Empty and no error, unlike a record that
    // breaks off halfway, which gives 62.
    Get(2, c);
    EXPECT_EQ(a.toString(), "first");
    EXPECT_EQ(b.toLong(), 2);
    EXPECT_TRUE(c.isEmpty()) << "past the last record";
    EXPECT_TRUE(Eof(2));
}

TEST_F(Files, DamagedRecordsAreErrorsNotCrashes) {
    // Error 62 stands for data that ends before the record does, including lengths and counts
    // larger than the file could hold. Error 13 stands for a type or shape that no record can
    // have.
    struct Row {
        const char* what;
        std::string bytes;
        int error;
    } rows[] = {
        {"cut inside a Long", std::string("\x03\x00\x01", 3), 62},
        {"unknown type", std::string("\x63\x00", 2), 13},
        {"string longer than the file", std::string("\x08\x00\xff\xff\xff\x7f", 6), 62},
        {"array claiming more elements than bytes", std::string("\x11\x20\x01\x00\xff\xff\xff\xff\x00\x00\x00\x00", 12), 62},
        {"array of no dimension", std::string("\x11\x20\x00\x00", 4), 13},
        {"array of objects", std::string("\x09\x20\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00", 12), 13},
    };
    for (const Row& r : rows) {
        writeBytes("bad.dat", r.bytes);
        Open(path("bad.dat"), OpenMode::Binary, 1);
        Variant v;
        EXPECT_EQ(errorOf([&] { Get(1, 1, v); }), r.error) << r.what;
        Close(1);
    }
}

TEST_F(Files, NamesIgnoreLetterCaseForFilesThatExist) {
    fs::create_directory(dir_ + "/Data");
    writeBytes("Data/extension.dat", "abc");
    EXPECT_EQ(FileLen(path("DATA/EXTENSION.DAT")), 3);
    // A backslash separates directories just as a slash does, and the result carries the names as
    // they are on disk.
    EXPECT_EQ(resolveFilePath(path("data\\Extension.DAT")), dir_ + "/Data/extension.dat");
    // A new file keeps the name it was given, in the existing directory's own case.
    EXPECT_EQ(resolveFilePath(path("data\\New.txt")), dir_ + "/Data/New.txt");
    Kill(path("data\\EXTENSION.dat"));
    EXPECT_FALSE(fs::exists(dir_ + "/Data/extension.dat"));
}

TEST_F(Files, OpenErrors) {
    writeBytes("there.txt", "x");
    // The rows run in order on the same directory. Number 3 is used by several failing Opens, so a
    // failed Open must leave its number free, or the next row would get 55.
    struct Row {
        const char* what;
        std::function<void()> f;
        int error;
    } rows[] = {
        {"Input of a missing file", [&] { Open(path("missing.txt"), OpenMode::Input, 3); }, 53},
        {"a missing directory", [&] { Open(path("no/such.txt"), OpenMode::Output, 3); }, 76},
        {"a directory", [&] { Open(String(dir_), OpenMode::Binary, 3); }, 75},
        {"number 0", [&] { Open(path("there.txt"), OpenMode::Binary, 0); }, 52},
        {"number 512", [&] { Open(path("there.txt"), OpenMode::Binary, 512); }, 52},
        {"closing a number not open", [&] { Close(9); }, 52},
        {"Put into a text file", [&] {
             Open(path("there.txt"), OpenMode::Input, 4);
             Put(4, Variant(1));
         }, 54},
        {"an object", [&] {
             Open(path("obj.dat"), OpenMode::Binary, 5);
             Put(5, Variant::nothing());
         }, 13},
        {"FileLen of a missing file", [&] { FileLen(path("missing.txt")); }, 53},
        {"Kill of a missing file", [&] { Kill(path("missing.txt")); }, 53},
    };
    for (const Row& r : rows) EXPECT_EQ(errorOf(r.f), r.error) << r.what;
    // The rows that fail in Put leave numbers 4 and 5 open. Closing everything makes 1 the only
    // number in use for the checks that follow.
    Close();
    Open(path("there.txt"), OpenMode::Binary, 1);
    EXPECT_EQ(errorOf([&] { Open(path("there.txt"), OpenMode::Binary, 1); }), 55);
    // FreeFile gives the lowest number not in use, which is 2 while 1 is open.
    EXPECT_EQ(FreeFile(), 2);
}

TEST_F(Files, AProtectedFileOpensOnlyForTheAccountsItNames) {
    writeBytes("secret.txt", "x");
    ASSERT_TRUE(trellis::security::addUser("keeper", "not-the-clear-text-in-any-log").ok());
    // Only keeper is named, and the test does not run as keeper, so its own Opens must fail with
    // 75.
    ASSERT_TRUE(trellis::security::protect(dir_ + "/secret.txt", {"keeper"}).ok());
    EXPECT_EQ(errorOf([&] { Open(path("secret.txt"), OpenMode::Input, 1); }), 75);
    // The protection has to be looked up under the file's real name, after letter case is
    // resolved; a lookup by the name as typed would miss it.
    EXPECT_EQ(errorOf([&] { Open(path("SECRET.TXT"), OpenMode::Binary, 1); }), 75) << "by any spelling";
    // The same Open works once the protection is gone, which shows that the refusals came from it
    // and not from the file.
    ASSERT_TRUE(trellis::security::unprotect(dir_ + "/secret.txt").ok());
    Open(path("secret.txt"), OpenMode::Input, 1);
    EXPECT_EQ(LineInput(1), "x");
}

TEST_F(Files, BinaryOpenCreatesAnEmptyFile) {
    Open(path("body.dat"), OpenMode::Binary, 1);
    // Binary creates a missing file, where Input gives error 53.
    EXPECT_EQ(LOF(1), 0);
    Close(1);
    EXPECT_TRUE(fs::exists(dir_ + "/body.dat"));
}

TEST_F(Files, TextLinesEndInCarriageReturnAndLineFeed) {
    Open(path("log.txt"), OpenMode::Output, 1);
    PrintLine(1, "one");
    PrintLine(1, "");
    Close(1);
    Open(path("log.txt"), OpenMode::Append, 1);
    // Append writes after the existing text, and an empty line is just the two end characters,
    // hence the doubled pair in the expected bytes.
    PrintLine(1, "three");
    Close(1);
    EXPECT_EQ(bytesOf("log.txt"), "one\r\n\r\nthree\r\n");
    Open(path("log.txt"), OpenMode::Input, 1);
    std::vector<std::string> lines;
    while (!Eof(1)) lines.push_back(LineInput(1).utf8());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "three"}));
    // The line end after "three" does not start a fourth line: Eof is already true there, and one
    // more read gives error 62.
    EXPECT_EQ(errorOf([] { LineInput(1); }), 62);
}

}  // namespace
