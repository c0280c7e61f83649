/*
 * Exercises the BSTR allocation functions against the memory layout they promise: a 4-byte length
 * prefix holding a byte count, then the characters, then a zero character the length leaves out.
 * Each test allocates, looks at lengths and raw memory through the returned pointer, and frees
 * what it allocated. A BSTR is not an ordinary C string, so lengths come from the prefix and not
 * from a search for zero.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/oleauto.h"

TEST(Bstr, AllocAndLengths) {
    BSTR s = SysAllocString(u"hello");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 5u);
    EXPECT_EQ(SysStringByteLen(s), 10u);
    uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 10u);  // byte length just before the characters
    EXPECT_EQ(s[5], 0);
    EXPECT_EQ(std::u16string(s), u"hello");
    SysFreeString(s);
}

TEST(Bstr, NullAndEmpty) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    // An empty string is a real allocation with its own terminator, distinct from a null BSTR, so
    // it still has to be freed.
    BSTR e = SysAllocString(u"");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(SysStringLen(e), 0u);
    EXPECT_EQ(e[0], 0);
    SysFreeString(e);
}

TEST(Bstr, EmbeddedZeros) {
    const OLECHAR text[] = {u'a', 0, u'b', 0, u'c'};
    BSTR s = SysAllocStringLen(text, 5);
    EXPECT_EQ(SysStringLen(s), 5u);
    // The length must be passed here; building from the pointer alone would stop at the first zero
    // and give just "a".
    EXPECT_EQ(std::u16string(s, SysStringLen(s)), std::u16string(text, 5));
    EXPECT_EQ(s[5], 0);
    SysFreeString(s);
}

TEST(Bstr, LenWithoutSource) {
    BSTR s = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 4u);
    EXPECT_EQ(s[4], 0);
    // Only the four characters are written. The terminator already at s[4] is what ends the string
    // built from s below.
    for (int i = 0; i < 4; ++i) s[i] = u'x';
    EXPECT_EQ(std::u16string(s), u"xxxx");
    SysFreeString(s);
}

TEST(Bstr, ByteLen) {
    struct Row {
        const char* bytes;
        UINT len;
        UINT chars;
    } rows[] = {{"", 0, 0}, {"a", 1, 0}, {"ab", 2, 1}, {"abc", 3, 1}, {"a\0b\0c", 5, 2}};
    for (const Row& r : rows) {
        BSTR s = SysAllocStringByteLen(r.bytes, r.len);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(SysStringByteLen(s), r.len);
        // The character count is the byte count halved and rounded down, so 5 bytes make 2
        // characters and a single byte makes 0.
        EXPECT_EQ(SysStringLen(s), r.chars);
        EXPECT_EQ(std::memcmp(s, r.bytes, r.len), 0);
        // Always terminated by a whole zero character after the bytes.
        EXPECT_EQ(reinterpret_cast<char*>(s)[r.len], 0);
        EXPECT_EQ(reinterpret_cast<char*>(s)[r.len + 1], 0);
        SysFreeString(s);
    }
    BSTR z = SysAllocStringByteLen(nullptr, 3);
    EXPECT_EQ(SysStringByteLen(z), 3u);
    SysFreeString(z);
}

TEST(Bstr, ReAlloc) {
    BSTR s = SysAllocString(u"first");
    EXPECT_TRUE(SysReAllocString(&s, u"second one"));
    EXPECT_EQ(std::u16string(s), u"second one");
    EXPECT_EQ(SysStringLen(s), 10u);
    // From a part of itself.
    EXPECT_TRUE(SysReAllocStringLen(&s, s + 7, 3));
    // The source s + 7 skipped the seven characters of "second ", so it pointed into the string
    // being replaced. The old block must therefore stay readable until its characters have been
    // copied.
    EXPECT_EQ(std::u16string(s), u"one");
    EXPECT_TRUE(SysReAllocStringLen(&s, nullptr, 2));
    EXPECT_EQ(SysStringLen(s), 2u);
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
    SysFreeString(s);

    BSTR n = nullptr;
    EXPECT_TRUE(SysReAllocString(&n, u"from null"));
    EXPECT_EQ(std::u16string(n), u"from null");
    SysFreeString(n);
}
