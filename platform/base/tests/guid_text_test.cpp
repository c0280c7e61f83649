/*
 * Covers GUID text forms, the system functions built on them, and conversion between UTF-8 and
 * UTF-16. Formatting and parsing are checked against one fixed GUID and then as a round trip over
 * random ones. The parser is strict about length, dashes and braces, while the text conversions
 * accept any input and put U+FFFD where it is ill-formed. The comparison helpers ignore case for
 * ASCII letters only.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/guid.h"
#include "base/oleauto.h"
#include "base/text.h"

using namespace trellis;

namespace {
constexpr GUID kSample{0xFC058DB6, 0xBC87, 0x4C6D, {0xB6, 0xAF, 0x3C, 0x35, 0x42, 0xE5, 0xB5, 0xEA}};
}

TEST(Guid, TextForms) {
    // Data1, Data2 and Data3 print as whole numbers, high digit first. Data4 prints byte by byte,
    // two bytes before the last dash and six after it.
    EXPECT_EQ(guidToString(kSample), "{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}");
    EXPECT_EQ(guidToString16(kSample), u"{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}");
    EXPECT_EQ(guidToUuidString(kSample), "fc058db6-bc87-4c6d-b6af-3c3542e5b5ea");
    EXPECT_EQ(guidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
    EXPECT_EQ(guidToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, ParseAccepts) {
    struct Row {
        const char* text;
        bool bare;
    } rows[] = {
        {"{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}", false},
        {"{fc058db6-bc87-4c6d-b6af-3c3542e5b5ea}", false},
        {"{Fc058dB6-bC87-4c6D-b6aF-3c3542E5b5eA}", false},
        {"fc058db6-bc87-4c6d-b6af-3c3542e5b5ea", true},
        {"{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}", true},
    };
    // The bare flag makes the braces optional and does not forbid them, as the last row shows.
    for (const Row& r : rows) {
        auto g = parseGuid(std::string_view(r.text), r.bare);
        ASSERT_TRUE(g) << r.text;
        EXPECT_EQ(*g, kSample) << r.text;
        std::string s(r.text);
        // Widening char by char is correct because the text is ASCII. The temporary string lives
        // until the call ends, long enough for the view passed to it.
        auto g16 = parseGuid(std::u16string_view(std::u16string(s.begin(), s.end())), r.bare);
        ASSERT_TRUE(g16) << r.text;
        EXPECT_EQ(*g16, kSample);
    }
}

TEST(Guid, ParseRejects) {
    const char* rows[] = {
        "",
        "{}",
        "fc058db6-bc87-4c6d-b6af-3c3542e5b5ea",     // bare without allowBare
        "{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5E}",    // short
        "{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EAA}",  // long
        "(FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA)",   // wrong brackets
        "{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA",    // no closing brace
        "{FC058DB6BBC87-4C6D-B6AF-3C3542E5B5EA}",   // dash missing
        "{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EG}",   // bad hex
        "{FC058DB6-BC87-4C6D-B6A-F3C3542E5B5EA}",   // dash misplaced
        "{ C058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}",   // blank
    };
    for (const char* r : rows) EXPECT_FALSE(parseGuid(std::string_view(r))) << r;
    // Even with bare text allowed, an opening brace needs its closing one.
    EXPECT_FALSE(parseGuid(std::string_view("{fc058db6-bc87-4c6d-b6af-3c3542e5b5ea"), true));
}

TEST(Guid, RoundTripAndRandom) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        GUID g = newGuid();
        // The version is the top four bits of Data3, so a value such as 0x4C6D shifted right by 12
        // leaves 4.
        EXPECT_EQ(g.Data3 >> 12, 4);             // version 4
        // The variant is the top two bits of this byte, which must be 10; 0xB6 & 0xC0 gives 0x80.
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);      // RFC 4122 variant
        EXPECT_EQ(parseGuid(guidToString(g)), g);
        EXPECT_EQ(parseGuid(guidToUuidString(g), true), g);
        seen.insert(guidToString(g));
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_NE(GuidHash()(kSample), GuidHash()(GUID_NULL));
}

TEST(Guid, SystemFunctions) {
    // The braced text has 38 characters and the terminator makes 39. The return value counts the
    // terminator too, and a buffer of 38 is refused with 0.
    OLECHAR buf[39];
    EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), u"{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}");
    EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);

    CLSID c;
    EXPECT_EQ(CLSIDFromString(u"{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}", &c), S_OK);
    EXPECT_EQ(c, kSample);
    // Text that is not in GUID form gives the class-string error. IIDFromString below has a
    // separate code for the same fault.
    EXPECT_EQ(CLSIDFromString(u"Tallyon.Counter", &c), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromString(u"{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EX}", &c), CO_E_CLASSSTRING);
    // A null string is not an error: it succeeds and yields GUID_NULL.
    EXPECT_EQ(CLSIDFromString(nullptr, &c), S_OK);
    EXPECT_EQ(c, GUID_NULL);

    IID i;
    EXPECT_EQ(IIDFromString(u"{00020400-0000-0000-c000-000000000046}", &i), S_OK);
    EXPECT_EQ(i, IID_IDispatch);
    EXPECT_EQ(IIDFromString(u"nonsense", &i), CO_E_IIDSTRING);

    GUID a, b;
    EXPECT_EQ(CoCreateGuid(&a), S_OK);
    EXPECT_EQ(CoCreateGuid(&b), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(Text, Utf8Utf16) {
    struct Row {
        std::u16string utf16;
        std::string utf8;
    } rows[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
        {u"\u20ac", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"a\U00010000z", "a\xF0\x90\x80\x80z"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    // Each row is converted both ways. The last one holds an embedded zero, so its strings are
    // built with an explicit length and the conversions must go by size.
    for (const Row& r : rows) {
        EXPECT_EQ(toUtf8(r.utf16), r.utf8);
        EXPECT_EQ(toUtf16(r.utf8), r.utf16);
    }
    // A code point above U+FFFF takes two units: 0x1F600 - 0x10000 = 0xF600, which splits into
    // D83D and DE00.
    EXPECT_EQ(std::u16string(u"\U0001F600").size(), 2u);
}

TEST(Text, IllFormedBecomesReplacement) {
    EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");            // lone high surrogate
    EXPECT_EQ(toUtf8(std::u16string{char16_t(0xDC00), u'x'}), "\xEF\xBF\xBDx");         // lone low surrogate
    EXPECT_EQ(toUtf8(std::u16string{char16_t(0xD800), u'x'}), "\xEF\xBF\xBDx");         // high then no low
    EXPECT_EQ(toUtf16("\xFF"), u"\uFFFD");
    EXPECT_EQ(toUtf16("\xC3"), u"\uFFFD");                 // truncated
    // The number of replacements matters. C0 cannot start a sequence and AF cannot stand alone, so
    // each gets one, whereas the three bytes of the encoded surrogate below share a single one.
    EXPECT_EQ(toUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");       // overlong
    EXPECT_EQ(toUtf16("\xED\xA0\x80"), u"\uFFFD");         // encoded surrogate
    EXPECT_EQ(toUtf16("a\x80z"), u"a\uFFFDz");
}

TEST(Text, Helpers) {
    // The cast selects the pointer overload, where null counts as empty text.
    EXPECT_EQ(toUtf8(static_cast<const OLECHAR*>(nullptr)), "");
    EXPECT_EQ(toUtf8(u"hi"), "hi");
    EXPECT_EQ(length16(u"hello"), 5u);
    EXPECT_EQ(length16(nullptr), 0u);
    EXPECT_TRUE(equalsNoCase(u"GetValue", u"getvalue"));
    EXPECT_FALSE(equalsNoCase(u"GetValue", u"getvalues"));
    EXPECT_FALSE(equalsNoCase(u"\u00e9", u"\u00c9"));  // ASCII letters only
    EXPECT_TRUE(equalsNoCase("CLSID", "clsid"));
    EXPECT_FALSE(equalsNoCase("a", "b"));
    EXPECT_EQ(lowerAscii("HKEY_Classes_ROOT 123"), "hkey_classes_root 123");
}
