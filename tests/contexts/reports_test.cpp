// Ambiscope's report texts from the facts a context gives: the isolation levels and commit capabilities of
// a transaction, the unit of work and the apartment identifier byte by byte, and marshaled references
// that are not what the report expects.
#include "Reports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ambiscope::apartmentReport;
using ambiscope::contextReport;
using ambiscope::TransactionFacts;
using ambiscope::transactionReport;

// Reports are compared character for character, so these pieces must match the spacing and line
// breaks of the report exactly.
const std::string kHead = "Transaction Information: \n\nUnit of Work: ";
const std::string kLevels = "\n\nIsolation Levels of the transaction: \n";

std::string capabilities(const char* sync, const char* async) {
    return std::string("\nTransaction Capabilities: \n\tSynchronous Committs allowed: ") + sync +
           "\n\tAsynchronous Committs allowed: " + async + "\n";
}

// Value initialization zeroes every field first, so unit of work bytes the caller leaves out stay
// zero. Input longer than the field is cut to its size, and an empty vector skips the copy.
TransactionFacts facts(int32_t isoLevel, uint32_t tc, std::vector<uint8_t> uow = {}) {
    TransactionFacts t{};
    if (!uow.empty()) std::memcpy(t.uow, uow.data(), std::min(uow.size(), sizeof t.uow));
    t.isoLevel = isoLevel;
    t.grfTCSupported = tc;
    return t;
}

struct LevelCase {
    const char* name;
    int32_t isoLevel;
    // Complete lines, each with its tab and newline, expected between the levels heading and the
    // capabilities; empty when no level is listed.
    std::string listed;
};

TEST(TransactionReport, ListsEachIsolationBitWithTheNamesThatShareIt) {
    // The value -1 has every bit set yet must give only the unspecified line, so it has to be told
    // apart before bits are tested. 0x100010 is 0x10 plus 0x100000: the lower bit's name comes
    // first, then both names of the higher one. With 0x2 or 0 the heading stays and nothing
    // follows it.
    const LevelCase cases[] = {
        {"unspecified", -1, "\tISOLATIONLEVEL_UNSPECIFIED\n"},
        {"chaos", 0x10, "\tISOLATIONLEVEL_CHAOS\n"},
        {"read uncommitted", 0x100, "\tISOLATIONLEVEL_READUNCOMMITTED\n\tISOLATIONLEVEL_BROWSE\n"},
        {"read committed", 0x1000, "\tISOLATIONLEVEL_CURSORSTABILITY\n\tISOLATIONLEVEL_READCOMMITTED\n"},
        {"repeatable read", 0x10000, "\tISOLATIONLEVEL_REPEATABLEREAD\n"},
        {"serializable", 0x100000, "\tISOLATIONLEVEL_SERIALIZABLE\n\tISOLATIONLEVEL_ISOLATED\n"},
        {"two bits, in bit order", 0x100010, "\tISOLATIONLEVEL_CHAOS\n\tISOLATIONLEVEL_SERIALIZABLE\n\tISOLATIONLEVEL_ISOLATED\n"},
        {"no known bit", 0x2, ""},
        {"zero", 0, ""},
    };
    for (const LevelCase& c : cases) {
        // Sixteen zero bytes give sixteen digits, because a zero byte is written as a single 0.
        std::string expected = kHead + std::string(16, '0') + kLevels + c.listed + capabilities("NO", "NO");
        EXPECT_EQ(transactionReport(facts(c.isoLevel, 0)), expected) << c.name;
    }
}

// Either of the bits 0x1 and 0x2 is enough for synchronous commits, while asynchronous ones need
// 0x4. So 0x6, which is 0x2 plus 0x4, allows both, and 0x8 allows neither.
TEST(TransactionReport, SynchronousAndAsynchronousCommitsFollowTheirBits) {
    struct Case {
        uint32_t tc;
        const char *sync, *async;
    } cases[] = {{0, "NO", "NO"}, {0x1, "YES", "NO"}, {0x2, "YES", "NO"}, {0x3, "YES", "NO"},
                 {0x4, "NO", "YES"}, {0x6, "YES", "YES"}, {0x8, "NO", "NO"}};
    for (const Case& c : cases) {
        std::string report = transactionReport(facts(-1, c.tc));
        // If the heading were missing, find would return npos and substr would throw, which also
        // fails the test.
        EXPECT_EQ(report.substr(report.find("\nTransaction Capabilities")), capabilities(c.sync, c.async)) << c.tc;
    }
}

TEST(TransactionReport, WritesTheUnitOfWorkBytesWithoutLeadingZerosOrSeparators) {
    // Byte by byte this gives 1, ab, 0, a, 10, ff, nine single zeros and 7. Only the leading zero
    // within a byte is dropped, so 0x10 keeps both digits.
    std::vector<uint8_t> uow = {0x01, 0xAB, 0x00, 0x0A, 0x10, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7};
    std::string report = transactionReport(facts(-1, 0, uow));
    EXPECT_EQ(report.substr(0, report.find(kLevels)), kHead + "1ab0a10ff0000000007");
}

TEST(ContextReport, PutsTheFourTextsInTheirPlaces) {
    EXPECT_EQ(contextReport("c", "N/A", "t", true),
              "Context Information\n\nContextID: c\nActivityID: N/A\nTransactionID: t\nRole based security on: YES");
    EXPECT_EQ(contextReport("c", "a", "N/A", false),
              "Context Information\n\nContextID: c\nActivityID: a\nTransactionID: N/A\nRole based security on: NO");
}

// Puts the identifier at offset 32 of a 64-byte buffer. The 0xEE filler makes a read from a wrong
// offset show up as ee in the report. The signature needs at least four characters, and its
// terminator is not copied.
std::vector<uint8_t> reference(const char* signature, std::vector<uint8_t> oxid) {
    std::vector<uint8_t> bytes(64, 0xEE);
    std::memcpy(bytes.data(), signature, 4);
    std::copy(oxid.begin(), oxid.end(), bytes.begin() + 32);
    return bytes;
}

TEST(ApartmentReport, ShowsTheOxidOfAStandardReferenceAndRefusesAnythingElse) {
    const std::string unexpected = "ApartmentInformation: Unexpected Stream Contents.";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Kept apart from the vector, which always holds 64 bytes. The identifier ends at 32 + 8 =
        // 40, so 40 is accepted and 39 refused, although the missing byte is still there in
        // memory.
        size_t size;  // of what was read
        std::string report;
    } cases[] = {
        {"the example", reference("MEOW", {0x3C, 0x0A, 0, 0, 0x10, 0, 0, 0}), 64,
         "APARTMENT GUID (OXID) = 3c-a-0-0-10-0-0-0"},
        {"every digit", reference("MEOW", {0xFF, 0x01, 0xA0, 0x0F, 0x7E, 0x80, 0x9, 0x99}), 64,
         "APARTMENT GUID (OXID) = ff-1-a0-f-7e-80-9-99"},
        {"just long enough", reference("MEOW", {1, 2, 3, 4, 5, 6, 7, 8}), 40, "APARTMENT GUID (OXID) = 1-2-3-4-5-6-7-8"},
        {"another signature", reference("MEOX", {1, 2, 3, 4, 5, 6, 7, 8}), 64, unexpected},
        {"lower case signature", reference("meow", {1, 2, 3, 4, 5, 6, 7, 8}), 64, unexpected},
        {"cut before the identifier ends", reference("MEOW", {1, 2, 3, 4, 5, 6, 7, 8}), 39, unexpected},
        {"only the signature", reference("MEOW", {}), 4, unexpected},
        {"nothing read", reference("MEOW", {}), 0, unexpected},
    };
    for (const Case& c : cases) EXPECT_EQ(apartmentReport(c.bytes.data(), c.size), c.report) << c.name;
}

}  // namespace
