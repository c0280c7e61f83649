// The NDR engine on buffers: a method shaped as f([in] long n, [in, out, size_is(n)] Rec* a) with
// 110-byte flat records, compiled from its format strings; round trips and every kind of bad body.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "rpc/ndr.h"

using namespace trellis::rpc;

namespace {

// The refusal rows further down patch this table by byte index, so a byte inserted here shifts
// what they test. The truncation test demands failure only for prefixes shorter than size() - 2,
// which leaves the two closing zeros out of its reach.
const std::vector<uint8_t> kProc = {
    0x33, 0x6c, 0, 0, 0, 0, 3, 0, 16, 0, 8, 0, 8, 0, 0x07, 3,  //
    0x48, 0x00, 4, 0, 0x08, 0,                                  // n
    0x1b, 0x01, 8, 0, 36, 0,                                    // a
    0x70, 0x00, 12, 0, 0x08, 0,                                 // result
    0, 0};
// The number after each line is the index of its first byte, and the refusal rows with inTypes set
// use the same numbering: index 20 is the 110 that one row turns into 111.
const std::vector<uint8_t> kTypes = {
    0, 0,                                                       //
    0x11, 0x00, 32, 0,                                          //  2
    0x1d, 0x00, 25, 0, 0x02, 0x5b,                              //  6
    0x1d, 0x00, 60, 0, 0x02, 0x5b,                              // 12
    0x15, 0x00, 110, 0,                                         // 18
    0x4c, 0x00, 0xee, 0xff, 0x4c, 0x00, 0xea, 0xff, 0x4c, 0x00, 0xec, 0xff, 0x5c, 0x5b,  // 22
    0x1b, 0x00, 110, 0, 0x28, 0x00, 4, 0, 0x4c, 0x00, 0xe4, 0xff, 0x5c, 0x5b,            // 36
    0, 0};

// Must stay equal to the 110 in kTypes. The compile test compares it with the element size the
// engine derived, and every expected body size below is built from it.
constexpr size_t kRec = 110;

// A failed compile is recorded with its reason but does not stop the test, because a fatal
// assertion cannot be used in a function that returns a value. The caller then gets an empty
// Procedure.
Procedure compiled() {
    std::string why;
    auto p = compileProcedure(kProc, 0, kTypes, &why);
    EXPECT_TRUE(p.ok()) << why;
    return p.ok() ? *p : Procedure{};
}

// Bytes count upward from the seed and wrap at 256. With seed 7 the first record starts with 7 and
// the second with 117, so a record copied to the wrong place shows up in a comparison.
std::vector<uint8_t> records(int n, uint8_t seed) {
    std::vector<uint8_t> v(size_t(n) * kRec);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(seed + i);
    return v;
}

// One slot per entry of Procedure::params, in the same order: n by value, the array by pointer,
// and an empty slot for the result. The array is borrowed, so the vector behind it must outlive
// the arguments.
std::vector<Arg> argsOf(int32_t n, void* a) { return {Arg{n, nullptr}, Arg{0, a}, Arg{}}; }

// Appends the low byte first whatever the host's byte order, so 0x7FFFFFFF becomes FF FF FF 7F.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Handed to the engine together with release, so the two must stay a matching pair: memory from
// malloc goes back through free.
void* allocate(size_t n) { return std::malloc(n); }
void release(void* p) { std::free(p); }

TEST(NdrCompile, TheNameRecordMethod) {
    Procedure p = compiled();
    EXPECT_EQ(p.method, 3);
    // Fatal, because the lines below index three parameters.
    ASSERT_EQ(p.params.size(), 3u);
    EXPECT_EQ(p.params[0].kind, Param::Kind::Long);
    EXPECT_TRUE(p.params[0].in && !p.params[0].out);
    EXPECT_EQ(p.params[1].kind, Param::Kind::ConformantArray);
    EXPECT_TRUE(p.params[1].in && p.params[1].out);
    EXPECT_EQ(p.params[1].elementSize, kRec);
    // An index into params, not an element count: entry 0 is n.
    EXPECT_EQ(p.params[1].countParam, 0u);
    EXPECT_TRUE(p.params[2].isReturn);
}

// Each row changes one byte of tables that otherwise compile, so the refusal can come only from
// that byte. The message is checked as well as the code, since all rows share kUnsupportedFormat.
TEST(NdrCompile, RefusesEveryOtherCodeClearly) {
    struct Row {
        const char* name;
        bool inTypes;
        size_t at;
        uint8_t value;
        // Only a part of the message, so the wording around it is free to change.
        const char* says;
    };
    const Row rows[] = {
        {"explicit handle", false, 0, 0x32, "handle type 0x32"},
        {"no object flag", false, 1, 0x4C, "Oi flags"},
        {"pipes in Oi2 flags", false, 14, 0x0F, "Oi2 flags"},
        {"short base type", false, 20, 0x06, "base type 0x06"},
        {"by-value parameter", false, 17, 0x01 | 0x00, "parameter attributes"},
        {"complex structure", true, 18, 0x1A, "type 0x1A"},
        {"conformance by pointer", true, 40, 0x48, "conformance 0x48"},
        {"conformance operator", true, 41, 0x03, "conformance operator"},
        {"wide char element", true, 10, 0x05, "fixed-array element 0x05"},
        {"long member", true, 22, 0x08, "structure member 0x08"},
        {"unique pointer", true, 36, 0x12, "parameter type 0x12"},
        {"size that does not add up", true, 20, 111, "do not add up"},
        {"wrong element size", true, 38, 100, "element size"},
        {"offset outside the string", true, 46, 0x70, "outside"},
    };
    for (const Row& row : rows) {
        // Fresh copies for each row, so that one row's change does not carry over into the next.
        std::vector<uint8_t> proc = kProc, types = kTypes;
        (row.inTypes ? types : proc)[row.at] = row.value;
        // Overwrites the 0x01 the row has just put at index 17, so this row is compiled with 0x02.
        if (std::string(row.name) == "by-value parameter") proc[17] = 0x02;  // 0x0248: IsDontCallFreeInst
        std::string why;
        auto p = compileProcedure(proc, 0, types, &why);
        EXPECT_EQ(p.hr(), kUnsupportedFormat) << row.name;
        EXPECT_NE(why.find(row.says), std::string::npos) << row.name << ": " << why;
    }
}

TEST(NdrCompile, TruncatedFormatStringsFailWithoutReadingBeyond) {
    // The table has 36 bytes, so n runs from 0 to 33. Each prefix gets a vector of its own, and
    // the bytes beyond n are not in the buffer the compiler sees.
    for (size_t n = 0; n < kProc.size() - 2; ++n) {
        std::vector<uint8_t> proc(kProc.begin(), kProc.begin() + n);
        EXPECT_FALSE(compileProcedure(proc, 0, kTypes).ok()) << "procedure of " << n << " bytes";
    }
    for (size_t n = 0; n < kTypes.size() - 2; ++n) {
        std::vector<uint8_t> types(kTypes.begin(), kTypes.begin() + n);
        EXPECT_FALSE(compileProcedure(kProc, 0, types).ok()) << "types of " << n << " bytes";
    }
}

TEST(NdrBodies, RoundTripOfTwoRecordsAndOfNone) {
    Procedure p = compiled();
    // Two records make a 220-byte array; zero leaves nothing but the counts and must still work in
    // both directions.
    for (int n : {2, 0}) {
        // One spare record beyond n: it must neither travel nor be written.
        std::vector<uint8_t> sent = records(n + 1, 7), back = records(n + 1, 7);
        const size_t bytes = size_t(n) * kRec;
        auto request = encodeRequest(p, argsOf(n, sent.data()));
        ASSERT_TRUE(request.ok());
        // The count travels twice, once as n and once in front of the array. Two records therefore
        // give 4 + 4 + 220 = 228 bytes, and none give 8.
        std::vector<uint8_t> expected;
        put32(expected, uint32_t(n));
        put32(expected, uint32_t(n));
        expected.insert(expected.end(), sent.begin(), sent.begin() + bytes);
        EXPECT_EQ(*request, expected) << n;

        auto args = decodeRequest(p, *request, allocate, release);
        ASSERT_TRUE(args.ok()) << n;
        EXPECT_EQ((*args)[0].value, n);
        // Also holds for n == 0: an empty array still arrives as a real pointer, not as null.
        ASSERT_NE((*args)[1].pointer, nullptr);
        EXPECT_EQ(std::memcmp((*args)[1].pointer, sent.data(), bytes), 0);
        std::memset((*args)[1].pointer, 0x5A, bytes);  // what the object wrote
        // Reads the array through args, so it has to come before freeRequest.
        std::vector<uint8_t> reply = encodeReply(p, *args, HRESULT(0x00000001));
        freeRequest(p, *args, release);
        // count, records, then the result at a 4-byte boundary (220 + 4 is one already; 0 records too).
        ASSERT_EQ(reply.size(), 4 + bytes + 4);

        auto result = decodeReply(p, reply, argsOf(n, back.data()));
        ASSERT_TRUE(result.ok()) << n;
        // A success code other than S_OK must come through unchanged.
        EXPECT_EQ(*result, HRESULT(1));
        // The first n records carry what the object wrote and the spare one keeps its old bytes.
        // For n == 0 only the spare record is left to compare.
        std::vector<uint8_t> expectedBack(bytes, 0x5A);
        expectedBack.insert(expectedBack.end(), sent.end() - kRec, sent.end());
        EXPECT_EQ(back, expectedBack);
    }
}

TEST(NdrBodies, TheResultIsAlignedAfterAnOddArray) {
    // One record is 110 bytes: count (4) + 110 = 114, padded to 116 before the result.
    Procedure p = compiled();
    std::vector<uint8_t> one = records(1, 0);
    std::vector<Arg> args = argsOf(1, one.data());
    std::vector<uint8_t> reply = encodeReply(p, args, E_FAIL);
    ASSERT_EQ(reply.size(), 120u);
    // The two padding bytes must be zero, not leftover memory.
    EXPECT_EQ(reply[114], 0);
    EXPECT_EQ(reply[115], 0);
    // E_FAIL is 0x80004005, low byte first. The third byte is zero, so the comparison needs an
    // explicit length.
    EXPECT_EQ(std::memcmp(&reply[116], "\x05\x40\x00\x80", 4), 0);
}

TEST(NdrBodies, TheCallerRefusesANegativeCountOrNoArray) {
    Procedure p = compiled();
    std::vector<uint8_t> one = records(1, 0);
    EXPECT_EQ(encodeRequest(p, argsOf(-1, one.data())).hr(), kInvalidBound);
    // INT32_MIN has no positive counterpart, so a check that negates the count would miss it.
    EXPECT_EQ(encodeRequest(p, argsOf(INT32_MIN, one.data())).hr(), kInvalidBound);
    EXPECT_EQ(encodeRequest(p, argsOf(1, nullptr)).hr(), kNullRefPointer);
}

TEST(NdrBodies, TheStubRejectsBadRequests) {
    Procedure p = compiled();
    std::vector<uint8_t> two = records(2, 1);
    std::vector<uint8_t> good = *encodeRequest(p, argsOf(2, two.data()));
    // Builds a body with freely chosen counts and record bytes. Bytes beyond the 220 available are
    // zeros: with(2, 2, 221) is a correct body of 228 bytes plus one zero.
    auto with = [&](uint32_t sizein, uint32_t count, size_t recordBytes) {
        std::vector<uint8_t> b;
        put32(b, sizein);
        put32(b, count);
        b.insert(b.end(), two.begin(), two.begin() + std::min(recordBytes, two.size()));
        b.resize(8 + recordBytes, 0);
        return b;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> body;
    };
    std::vector<Row> rows = {
        {"count above sizein", with(1, 2, 220)},
        {"count below sizein", with(2, 1, 110)},
        {"negative sizein", with(uint32_t(-2), uint32_t(-2), 0)},
        {"huge count, few bytes", with(0x7FFFFFFF, 0x7FFFFFFF, 220)},
        {"count beyond 2^31", with(0x80000000, 0x80000000, 0)},
        {"one byte too many", with(2, 2, 221)},
        {"empty", {}},
    };
    // Cuts the 228-byte request at 1, 38, 75 and so on up to 223, which covers both counts and the
    // records.
    for (size_t n = 1; n < good.size(); n += 37) rows.push_back({"truncated", {good.begin(), good.begin() + n}});
    for (Row& row : rows) {
        auto args = decodeRequest(p, row.body, allocate, release);
        EXPECT_EQ(args.hr(), kBadStubData) << row.name << " (" << row.body.size() << " bytes)";
    }
}

TEST(NdrBodies, TheCallerRejectsABadReplyAndKeepsItsArray) {
    Procedure p = compiled();
    std::vector<uint8_t> two = records(2, 1);
    std::vector<Arg> args = argsOf(2, two.data());
    std::vector<uint8_t> good = encodeReply(p, args, S_OK);
    std::vector<uint8_t> fewer = good;
    // The lowest byte of the leading count, which was 2. The record bytes stay as they were, so
    // count and length now disagree.
    fewer[0] = 1;
    std::vector<uint8_t> more = good;
    more[0] = 3;
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    struct Row {
        const char* name;
        std::vector<uint8_t> body;
    };
    std::vector<Row> rows = {{"count 1 for 2", fewer}, {"count 3 for 2", more}, {"trailing byte", longer}, {"empty", {}}};
    // The longest cut is 204 bytes: one complete record has arrived there and the second is
    // incomplete.
    for (size_t n = 1; n < good.size(); n += 29) rows.push_back({"truncated", {good.begin(), good.begin() + n}});
    for (Row& row : rows) {
        std::vector<uint8_t> mine(two.size(), 0xEE);
        auto result = decodeReply(p, row.body, argsOf(2, mine.data()));
        EXPECT_EQ(result.hr(), kBadStubData) << row.name << " (" << row.body.size() << " bytes)";
        // Even a reply whose first record is complete must leave the array alone, so the engine
        // has to check the whole body before it copies.
        EXPECT_EQ(mine, std::vector<uint8_t>(two.size(), 0xEE)) << row.name << ": the array was written";
    }
}

}  // namespace
