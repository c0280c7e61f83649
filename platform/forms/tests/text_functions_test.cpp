/*
 * Pins the Basic text functions to exact results, one call a line, in a single table. The cases
 * lean towards the edges: positions past the end, empty search texts, characters outside ASCII,
 * and arguments that have to raise an error.
 */
#include <gtest/gtest.h>

#include "forms/errors.h"
#include "forms/text_functions.h"

using namespace trellis::forms;

TEST(TextFunctions, Table) {
    EXPECT_EQ(Trim("  a b  ").utf8(), "a b");
    EXPECT_EQ(Trim("\ta\t").utf8(), "\ta\t");  // blanks only
    EXPECT_EQ(LTrim("  a ").utf8(), "a ");
    EXPECT_EQ(RTrim("  a ").utf8(), "  a");
    EXPECT_EQ(Trim("Required ").utf8(), "Required");
    EXPECT_EQ(Left("abcdef", 2).utf8(), "ab");
    EXPECT_EQ(Left("ab", 5).utf8(), "ab");
    EXPECT_EQ(Right("abcdef", 2).utf8(), "ef");
    EXPECT_EQ(Mid("abcdef", 2, 3).utf8(), "bcd");
    EXPECT_EQ(Mid("abcdef", 5).utf8(), "ef");
    EXPECT_EQ(Mid("abc", 9).utf8(), "");
    // The é takes two bytes in UTF-8 but one UTF-16 unit, so six bytes give a length of 5.
    EXPECT_EQ(Len("h\xC3\xA9llo"), 5);
    EXPECT_EQ(InStr("hello", "l"), 3);
    EXPECT_EQ(InStr(4, "hello", "l"), 4);
    EXPECT_EQ(InStr("hello", "z"), 0);
    EXPECT_EQ(InStr("hello", ""), 1);
    EXPECT_EQ(InStrRev("hello", "l"), 4);
    EXPECT_EQ(UCase("abc\xC3\xA9").utf8(), "ABC\xC3\x89");
    EXPECT_EQ(LCase("ABC").utf8(), "abc");
    EXPECT_EQ(Replace("a-b-c", "-", "+").utf8(), "a+b+c");
    // The empty field between the two commas counts as a part.
    EXPECT_EQ(Split("a,b,,c", ",").size(), 4u);
    EXPECT_EQ(Join({"a", "b"}, "/").utf8(), "a/b");
    EXPECT_EQ(Chr(65).utf8(), "A");
    EXPECT_EQ(Chr(128).utf8(), "\xE2\x82\xAC");
    EXPECT_EQ(Asc("A"), 65);
    EXPECT_EQ(Asc("\xE2\x82\xAC"), 128);
    // AscW returns a signed 16-bit value, so 0xFFFF comes back as -1.
    EXPECT_EQ(AscW(ChrW(0xFFFF)), -1);
    EXPECT_EQ(Space(3).utf8(), "   ");
    EXPECT_EQ(StrComp("a", "B", true), -1);
    // Without text comparison the code units decide: 'a' is 97 and 'B' is 66.
    EXPECT_EQ(StrComp("a", "B"), 1);
    EXPECT_THROW(Left("a", -1), RuntimeError);
    EXPECT_THROW(Mid("a", 0), RuntimeError);
    EXPECT_THROW(Asc(""), RuntimeError);
}
