/*
 * Checks bounded little-endian reading and writing of bytes, and the Result type that carries
 * either a value or a failing HRESULT. A ByteReader is built with the error code it reports when
 * data runs out, and each read returns a Result. The helper functions then feed those Results
 * through the TRELLIS_TRY macros, which return early on failure, so the later tests show reader
 * errors travelling unchanged through several callers.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/result.h"

using namespace trellis;

TEST(ByteReader, LittleEndian) {
    const uint8_t data[] = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x90,
                            0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF};
    ByteReader r(data, sizeof data, TYPE_E_INVDATAREAD);
    EXPECT_EQ(r.remaining(), sizeof data);
    EXPECT_EQ(*r.u8(), 0x01);
    EXPECT_EQ(*r.u16(), 0x1234);
    EXPECT_EQ(*r.u32(), 0x12345678u);
    // The eight bytes EF CD AB 90 78 56 34 12 are taken lowest first. With the 1, 2 and 4 bytes
    // already read, the position becomes 15.
    EXPECT_EQ(*r.u64(), 0x1234567890ABCDEFull);
    EXPECT_EQ(r.position(), 15u);
    // FE FF FF FF is 0xFFFFFFFE, which is -2 as a signed 32-bit number.
    EXPECT_EQ(*r.i32(), -2);
    EXPECT_TRUE(r.atEnd());
}

TEST(ByteReader, NeverReadsPastTheEnd) {
    const uint8_t data[] = {1, 2, 3};
    struct Row {
        size_t skip;
        int width;  // 1, 2, 4, 8 or 16 (GUID)
        bool fits;
    } rows[] = {{0, 1, true}, {0, 2, true}, {0, 4, false}, {0, 8, false}, {0, 16, false}, {1, 2, true},
                {2, 2, false}, {2, 1, true}, {3, 1, false}, {3, 2, false}};
    for (const Row& row : rows) {
        ByteReader r(data, sizeof data, RPC_E_INVALID_OBJREF);
        ASSERT_TRUE(r.skip(row.skip).ok());
        size_t before = r.position();
        HRESULT hr = S_OK;
        switch (row.width) {
        case 1: hr = r.u8().hr(); break;
        case 2: hr = r.u16().hr(); break;
        case 4: hr = r.u32().hr(); break;
        case 8: hr = r.u64().hr(); break;
        case 16: hr = r.guid().hr(); break;
        }
        if (row.fits) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(r.position(), before + size_t(row.width));
        } else {
            EXPECT_EQ(hr, RPC_E_INVALID_OBJREF) << row.skip << " " << row.width;
            EXPECT_EQ(r.position(), before);  // a short read consumes nothing
        }
    }
    ByteReader r(data, sizeof data, E_FAIL);
    // The refused request for 4 bytes leaves the position at 0, which is why the request for 3
    // that follows still fits.
    EXPECT_EQ(r.bytes(4).hr(), E_FAIL);
    auto span = r.bytes(3);
    ASSERT_TRUE(span.ok());
    EXPECT_EQ(span->size(), 3u);
    EXPECT_EQ((*span)[2], 3);
    EXPECT_EQ(r.bytes(1).hr(), E_FAIL);
    // Asking for zero bytes succeeds even at the end, since nothing has to be available.
    EXPECT_TRUE(r.bytes(0).ok());
    EXPECT_EQ(r.skip(1).hr(), E_FAIL);
    EXPECT_EQ(r.seek(4).hr(), E_FAIL);
    EXPECT_TRUE(r.seek(1).ok());
    EXPECT_EQ(r.remaining(), 2u);
    // The position is 1 here, so a bounds test that added the count to it would wrap to 0 and let
    // the read through. The count has to be compared with what remains.
    EXPECT_EQ(r.bytes(SIZE_MAX).hr(), E_FAIL);

    ByteReader empty(nullptr, 10, E_UNEXPECTED);  // a null buffer has nothing in it
    EXPECT_EQ(empty.remaining(), 0u);
    EXPECT_EQ(empty.u8().hr(), E_UNEXPECTED);
}

TEST(ByteWriter, RoundTrip) {
    constexpr GUID g{0xFC058DB6, 0xBC87, 0x4C6D, {0xB6, 0xAF, 0x3C, 0x35, 0x42, 0xE5, 0xB5, 0xEA}};
    ByteWriter w;
    w.u8(0xAB).u16(0x1234).u32(0).i32(-5).u64(0x0102030405060708ull).guid(g).i16(-2).i64(-3);
    const uint8_t tail[] = {9, 8, 7};
    w.bytes(tail, 3).zeros(2);
    // Offset 3 is just after the u8 and u16, where u32(0) left a placeholder. Patching overwrites
    // in place and does not change the size.
    w.patchU32(3, 0xDEADBEEF);
    EXPECT_EQ(w.size(), 1u + 2 + 4 + 4 + 8 + 16 + 2 + 8 + 3 + 2);
    EXPECT_EQ(w.buffer()[1], 0x34);  // little-endian
    // 1 + 2 + 4 + 4 + 8 = 19 bytes come before the GUID.
    EXPECT_EQ(w.buffer()[19], 0xB6);  // GUID Data1, low byte first

    ByteReader r(w.view(), E_FAIL);
    EXPECT_EQ(*r.u8(), 0xAB);
    EXPECT_EQ(*r.u16(), 0x1234);
    EXPECT_EQ(*r.u32(), 0xDEADBEEFu);
    EXPECT_EQ(*r.i32(), -5);
    EXPECT_EQ(*r.u64(), 0x0102030405060708ull);
    EXPECT_EQ(*r.guid(), g);
    EXPECT_EQ(*r.i16(), -2);
    EXPECT_EQ(*r.i64(), -3);
    auto rest = r.bytes(5);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ((*rest)[0], 9);
    EXPECT_EQ((*rest)[4], 0);
    EXPECT_TRUE(r.atEnd());
    std::vector<uint8_t> taken = w.take();
    EXPECT_EQ(taken.size(), 50u);
}

namespace {

// Fails in two ways: with the reader's own code when fewer than four bytes remain, or with
// TYPE_E_INVDATAREAD when the count is above 100.
Result<uint32_t> readCount(ByteReader& r) {
    TRELLIS_TRY_ASSIGN(uint32_t n, r.u32());
    if (n > 100) return Error{TYPE_E_INVDATAREAD};
    return n;
}

// Returns a plain HRESULT, so the macros must also work where the function's result is not a
// Result. When the second read fails, *a has already been assigned.
HRESULT readPair(ByteReader& r, uint32_t* a, uint16_t* b) {
    TRELLIS_TRY_ASSIGN(*a, readCount(r));
    TRELLIS_TRY_ASSIGN(*b, r.u16());
    return S_OK;
}

// The forms that must stay single statements: under an if, after case labels, as an expression.
Result<uint32_t> conditional(ByteReader& r, int kind) {
    uint32_t v = 0;
    if (kind == 1) TRELLIS_TRY_ASSIGN(v, r.u32());
    switch (kind) {
    case 2: TRELLIS_TRY_ASSIGN(v, r.u16()); break;
    case 3: {
        TRELLIS_TRY_ASSIGN(uint32_t w, r.u8());
        v = w + 1000;
        break;
    }
    default: break;
    }
    // Both reads sit in one expression, and either can leave the function. The operands of + may
    // run in either order, but the sum is the same.
    if (kind == 4) v = TRELLIS_TRY_VALUE(r.u8()) + TRELLIS_TRY_VALUE(r.u8());
    return v;
}

Result<std::string> describe(HRESULT step) {
    // Only failure codes return early, so S_FALSE continues to "fine" just as S_OK does.
    TRELLIS_TRY(step);
    return std::string("fine");
}

Result<void> twoSteps(HRESULT first, HRESULT second) {
    TRELLIS_TRY(first);
    TRELLIS_TRY(Result<void>(second));
    // A Result<void> keeps the exact success code, so callers can tell S_FALSE from S_OK.
    return S_FALSE;
}

}  // namespace

TEST(Result, ValuesAndFailures) {
    Result<int> v = 5;
    EXPECT_TRUE(v.ok());
    EXPECT_EQ(v.hr(), S_OK);
    EXPECT_EQ(*v, 5);
    Result<int> f = Error{E_OUTOFMEMORY};
    EXPECT_FALSE(f);
    EXPECT_EQ(f.hr(), E_OUTOFMEMORY);
    EXPECT_EQ(f.valueOr(9), 9);
    // An Error made from a success code would be a failure that reports success, so it is turned
    // into E_UNEXPECTED.
    Result<int> notAFailure = Error{S_FALSE};
    EXPECT_EQ(notAFailure.hr(), E_UNEXPECTED);
    Result<HRESULT> holdsCode = HRESULT(E_FAIL);  // a value that happens to be an HRESULT
    EXPECT_TRUE(holdsCode.ok());
    EXPECT_EQ(*holdsCode, E_FAIL);
    Result<std::string> s = std::string("text");
    EXPECT_EQ(s->size(), 4u);
    HRESULT asHr = Error{E_ABORT};
    EXPECT_EQ(asHr, E_ABORT);
}

TEST(Result, Propagation) {
    const uint8_t ok[] = {7, 0, 0, 0, 0x34, 0x12};
    const uint8_t big[] = {200, 0, 0, 0, 0x34, 0x12};
    const uint8_t shortData[] = {7, 0, 0, 0, 0x34};
    uint32_t a = 0;
    uint16_t b = 0;
    ByteReader r1(ok, sizeof ok, RPC_E_INVALID_DATA);
    EXPECT_EQ(readPair(r1, &a, &b), S_OK);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 0x1234);
    // The count 200 is over readCount's limit of 100, so its range error comes back rather than
    // the reader's code.
    ByteReader r2(big, sizeof big, RPC_E_INVALID_DATA);
    EXPECT_EQ(readPair(r2, &a, &b), TYPE_E_INVDATAREAD);
    // The count takes four of the five bytes. One is left for the u16, so the reader's own code is
    // returned.
    ByteReader r3(shortData, sizeof shortData, RPC_E_INVALID_DATA);
    EXPECT_EQ(readPair(r3, &a, &b), RPC_E_INVALID_DATA);

    const uint8_t four[] = {1, 2, 3, 4};
    for (int kind : {1, 2, 3, 4}) {
        ByteReader full(four, 4, E_FAIL), none(four, 0, TYPE_E_IOERROR);
        // Indexed by kind: four bytes as a u32, two as a u16, 1 + 1000, and 1 + 2. Entry 0 only
        // fills the slot the loop does not use.
        uint32_t want[] = {0, 0x04030201u, 0x0201u, 1001u, 3u};
        EXPECT_EQ(*conditional(full, kind), want[kind]) << kind;
        EXPECT_EQ(conditional(none, kind).hr(), TYPE_E_IOERROR) << kind;
    }
    // Kind 0 reads nothing, so even an empty reader gives a value.
    ByteReader none(four, 0, E_FAIL);
    EXPECT_EQ(*conditional(none, 0), 0u);

    EXPECT_EQ(*describe(S_OK), "fine");
    EXPECT_EQ(*describe(S_FALSE), "fine");
    EXPECT_EQ(describe(E_ACCESSDENIED).hr(), E_ACCESSDENIED);
    EXPECT_EQ(twoSteps(S_OK, S_OK).hr(), S_FALSE);
    EXPECT_EQ(twoSteps(E_FAIL, S_OK).hr(), E_FAIL);
    EXPECT_EQ(twoSteps(S_OK, E_ABORT).hr(), E_ABORT);
}
