// The call-body encoding: what a reader makes of a writer's bytes, and of bytes no writer made.
#include <gtest/gtest.h>

#include "com/wire.h"

namespace com = trellis::com;

namespace {

// Encodes values, compares or decodes the bytes, and then feeds the reader bodies that no writer
// produced. The helper returns the finished bytes of one VARIANT, which the tests read back whole,
// cut short or next to handmade ones. A refused body must give RPC_E_INVALID_DATA, and in the
// truncation and table cases an empty VARIANT too, so the caller has nothing to clear.
std::vector<uint8_t> written(const VARIANT& v) {
    com::WireWriter w;
    EXPECT_EQ(w.variant(v), S_OK);
    return w.bytes();
}

}  // namespace

TEST(Wire, ScalarsAndTextHaveTheirBytes) {
    com::WireWriter w;
    // Values are little-endian and packed without padding: -2 is FE FF, the 32-bit number starts
    // at offset 2 and the double at offset 6.
    w.i16(-2).i32(0x01020304).f64(1.0);
    BSTR s = SysAllocString(u"hi");
    // A string is its length in characters and then its 16-bit units; a null one is the length
    // FFFFFFFF and nothing more.
    w.bstr(s).bstr(nullptr);
    SysFreeString(s);
    const std::vector<uint8_t> expected = {0xFE, 0xFF, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,
                                           2, 0, 0, 0, 'h', 0, 'i', 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(w.bytes(), expected);
    com::WireReader r(w.bytes().data(), w.size());
    EXPECT_EQ(*r.i16(), -2);
    EXPECT_EQ(*r.i32(), 0x01020304);
    EXPECT_EQ(*r.f64(), 1.0);
    BSTR back = *r.bstr();
    EXPECT_EQ(std::u16string(back), u"hi");
    SysFreeString(back);
    EXPECT_EQ(*r.bstr(), nullptr);
    EXPECT_TRUE(r.atEnd());
}

TEST(Wire, ReferencesArriveAsTheirValuesWithTheSentType) {
    LONG n = 7;
    VARIANT inner;
    inner.vt = VT_R8;
    inner.dblVal = 0.5;
    VARIANT byLong, byVariant;
    // Goes out as 03 40 (VT_I4 with VT_BYREF) and then 07 00 00 00: the number itself, not the
    // pointer.
    byLong.vt = VT_BYREF | VT_I4;
    byLong.plVal = &n;
    // Goes out as 0C 40, followed by the inner VARIANT with its own type, 05 00, and eight bytes
    // of double.
    byVariant.vt = VT_BYREF | VT_VARIANT;
    byVariant.pvarVal = &inner;
    struct Row {
        const char* name;
        VARIANT v;
        VARTYPE valueType;
    } rows[] = {{"long*", byLong, VT_I4}, {"VARIANT*", byVariant, VT_R8}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = written(row.v);
        com::WireReader r(bytes.data(), bytes.size());
        VARIANT out;
        VARTYPE sent = 0;
        ASSERT_EQ(r.variant(&out, &sent), S_OK);
        // The sent type keeps VT_BYREF, while the decoded VARIANT holds the plain value.
        EXPECT_EQ(sent, row.v.vt);
        EXPECT_EQ(out.vt, row.valueType);
        EXPECT_TRUE(r.atEnd());
        VariantClear(&out);
    }
}

TEST(Wire, MalformedBodiesAreRefusedBeforeAnythingIsMade) {
    // Three null strings, so the body is 27 bytes: 2 for the type, 1 for presence, 2 for the
    // element type, 2 for the dimension count, 8 for the bounds and 3 times 4 for the strings.
    SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 3);
    VARIANT array;
    array.vt = VT_ARRAY | VT_BSTR;
    array.parray = texts;
    const auto good = written(array);
    SafeArrayDestroy(texts);

    // Every truncation of a real body.
    for (size_t n = 0; n < good.size(); ++n) {
        com::WireReader r(good.data(), n);
        VARIANT out;
        EXPECT_EQ(r.variant(&out), RPC_E_INVALID_DATA) << n << " bytes";
        EXPECT_EQ(out.vt, VT_EMPTY);
    }
    // In these bodies 00 CA 9A 3B reads as 0x3B9ACA00, a billion elements, and FF FF FF 7F as
    // 0x7FFFFFFF characters with one present. Both counts have to be refused from the size of the
    // body.
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"unknown type", {0x55, 0x00}},
        {"a bare VARIANT inside a VARIANT", {VT_VARIANT, 0, VT_I4, 0, 1, 0, 0, 0}},
        {"a reference to nothing", {VT_EMPTY, 0x40}},
        {"a string longer than the body", {VT_BSTR, 0, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}},
        {"an array of a billion strings", {VT_BSTR, 0x20, 1, VT_BSTR, 0, 1, 0, 0, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0}},
        {"an array whose elements are not its type", {VT_I4, 0x20, 1, VT_I2, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0}},
        {"an array without dimensions", {VT_I4, 0x20, 1, VT_I4, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        com::WireReader r(row.bytes.data(), row.bytes.size());
        VARIANT out;
        EXPECT_EQ(r.variant(&out), RPC_E_INVALID_DATA);
        EXPECT_EQ(out.vt, VT_EMPTY);
    }
    // Nesting beyond the bound.
    std::vector<uint8_t> deep;
    // Each pair is a reference to a VARIANT, which nests one level deeper. The innermost value is
    // well formed, so depth alone is the reason for the refusal.
    for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {VT_VARIANT, 0x40});
    deep.insert(deep.end(), {VT_I4, 0, 1, 0, 0, 0});
    com::WireReader r(deep.data(), deep.size());
    VARIANT out;
    EXPECT_EQ(r.variant(&out), RPC_E_INVALID_DATA);
}
