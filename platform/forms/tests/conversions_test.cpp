// The Basic conversions as tables: each row is a case a program can hit, and a failure names its row.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <functional>

#include "forms/clock.h"
#include "forms/conversions.h"

using namespace trellis::forms;

namespace {

// The outcome of a conversion: its text, or "error N".
template <class F>
std::string outcome(F f) {
    // Only RuntimeError becomes text; another exception passes through and fails the test. Both
    // the conversion and the making of its text run inside the try, so an error in either is
    // reported the same way.
    try {
        return f();
    } catch (const RuntimeError& e) {
        // CInt("") raises 13 and gives "error 13", so failures and results can stand in one table
        // and be compared as plain texts.
        return "error " + std::to_string(e.number());
    }
}

// Uses the run time's own text for a Double: 1.5 gives "1.5", where std::to_string would give
// "1.500000". The rows that call it therefore depend on formatDouble as well.
std::string num(double d) { return formatDouble(d).utf8(); }

}  // namespace

// A Double's text has at most 15 significant digits, so 0.1 + 0.2 shows as 0.3 and 2/3 ends in a
// rounded 7. 123456789012345 has 15 digits and is written out; 1e15 would need 16 and turns into
// 1E+15. On the small side 0.0001 stays plain and 0.00001 becomes 1E-05, with at least two
// exponent digits. Negative zero loses its sign.
TEST(DoubleText, FifteenDigitsNoTrailingZeros) {
    struct Row {
        double value;
        const char* text;
    } rows[] = {
        {1.0, "1"},
        {600.0, "600"},
        {1500.0, "1500"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {-2.5, "-2.5"},
        {0.0, "0"},
        {-0.0, "0"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {0.1 + 0.2, "0.3"},
        {1e16, "1E+16"},
        {1e15, "1E+15"},
        {123456789012345.0, "123456789012345"},
        {1.5e-7, "1.5E-07"},
        {0.0001, "0.0001"},
        {0.00001, "1E-05"},
        {2147483648.0, "2147483648"},
        {-1.25e20, "-1.25E+20"},
        {1.7976931348623157e308, "1.79769313486232E+308"},
    };
    // The streamed value only helps to find the row: a stream prints six digits by default, so it
    // is less exact than the text under test.
    for (const Row& r : rows) EXPECT_EQ(num(r.value), r.text) << "value " << r.value;
}

// The same rules with seven digits: 1234567 is written out, 1e7 becomes 1E+07. A Single needs its
// own function, since 0.1f widened to a Double and shown with 15 digits would read
// 0.100000001490116.
TEST(SingleText, SevenDigits) {
    struct Row {
        float value;
        const char* text;
    } rows[] = {
        {1500.0f, "1500"}, {600.0f, "600"},      {1000.0f, "1000"}, {0.1f, "0.1"},
        {1.0f / 3.0f, "0.3333333"}, {1e7f, "1E+07"}, {1234567.0f, "1234567"}, {3.14159274f, "3.141593"},
        {-0.5f, "-0.5"},   {2.5e-6f, "2.5E-06"},
    };
    for (const Row& r : rows) EXPECT_EQ(formatSingle(r.value).utf8(), r.text) << "value " << r.value;
}

// Ties go to the even neighbour, and the range is checked after rounding: 32767.5 becomes 32768
// and overflows, while -32768.5 becomes -32768 and fits. In the same way CByte takes 254.5 as 254
// but refuses 255.5, which rounds to 256. A text must be a number as a whole, though outer spaces
// and thousands commas are accepted. Empty counts as 0, True as -1, and Null raises 94.
TEST(Conversions, CIntCLngRoundHalfToEven) {
    struct Row {
        const char* name;
        // Holds the call and not its result, so an error is raised inside outcome() and not while
        // the table is being built.
        std::function<std::string()> f;
        const char* expected;
    } rows[] = {
        {"CInt(2.5)", [] { return std::to_string(CInt(2.5)); }, "2"},
        {"CInt(3.5)", [] { return std::to_string(CInt(3.5)); }, "4"},
        {"CInt(-2.5)", [] { return std::to_string(CInt(-2.5)); }, "-2"},
        {"CInt(-3.5)", [] { return std::to_string(CInt(-3.5)); }, "-4"},
        {"CInt(2.4)", [] { return std::to_string(CInt(2.4)); }, "2"},
        {"CInt(2.6)", [] { return std::to_string(CInt(2.6)); }, "3"},
        {"CInt(32767.5)", [] { return std::to_string(CInt(32767.5)); }, "error 6"},
        {"CInt(-32768.5)", [] { return std::to_string(CInt(-32768.5)); }, "-32768"},
        {"CInt(40000)", [] { return std::to_string(CInt(40000)); }, "error 6"},
        {"CInt(\"12\")", [] { return std::to_string(CInt("12")); }, "12"},
        {"CInt(\" 42 \")", [] { return std::to_string(CInt(" 42 ")); }, "42"},
        {"CInt(\"12abc\")", [] { return std::to_string(CInt("12abc")); }, "error 13"},
        {"CInt(\"\")", [] { return std::to_string(CInt("")); }, "error 13"},
        {"CInt(\"&H1F\")", [] { return std::to_string(CInt("&H1F")); }, "31"},
        {"CInt(\"1,000\")", [] { return std::to_string(CInt("1,000")); }, "1000"},
        {"CInt(Empty)", [] { return std::to_string(CInt(Variant())); }, "0"},
        {"CInt(Null)", [] { return std::to_string(CInt(Variant::null())); }, "error 94"},
        {"CInt(True)", [] { return std::to_string(CInt(true)); }, "-1"},
        {"CLng(2.5)", [] { return std::to_string(CLng(2.5)); }, "2"},
        {"CLng(3.5)", [] { return std::to_string(CLng(3.5)); }, "4"},
        {"CLng(2147483647.4)", [] { return std::to_string(CLng(2147483647.4)); }, "2147483647"},
        {"CLng(2147483647.5)", [] { return std::to_string(CLng(2147483647.5)); }, "error 6"},
        {"CLng(-2147483648.5)", [] { return std::to_string(CLng(-2147483648.5)); }, "-2147483648"},
        {"CLng(\"2147483648\")", [] { return std::to_string(CLng("2147483648")); }, "error 6"},
        {"CLng(\"&H7FFFFFFF\")", [] { return std::to_string(CLng("&H7FFFFFFF")); }, "2147483647"},
        {"CLng(\"1e3\")", [] { return std::to_string(CLng("1e3")); }, "1000"},
        {"CLng(Val(\"2.5\"))", [] { return std::to_string(CLng(Val("2.5"))); }, "2"},
        {"CLng(Val(\"3.5\"))", [] { return std::to_string(CLng(Val("3.5"))); }, "4"},
        {"CLng(Val(\"\"))", [] { return std::to_string(CLng(Val(""))); }, "0"},
        {"CByte(255.5)", [] { return std::to_string(CByte(255.5)); }, "error 6"},
        {"CByte(254.5)", [] { return std::to_string(CByte(254.5)); }, "254"},
    };
    for (const Row& r : rows) EXPECT_EQ(outcome(r.f), r.expected) << r.name;
}

// CDbl reads more than plain digits: parentheses make a number negative, a currency sign is
// skipped, and D marks an exponent as E does. An exponent without digits or a lone point is error
// 13. CStr leaves out the part of a date that is zero: day 0 shows only the time, a whole day only
// the date.
TEST(Conversions, CDblAndCStr) {
    struct Row {
        const char* name;
        std::function<std::string()> f;
        const char* expected;
    } rows[] = {
        {"CDbl(\"1.5\")", [] { return num(CDbl("1.5")); }, "1.5"},
        {"CDbl(\" 1.5 \")", [] { return num(CDbl(" 1.5 ")); }, "1.5"},
        {"CDbl(\"1e3\")", [] { return num(CDbl("1e3")); }, "1000"},
        {"CDbl(\"1D3\")", [] { return num(CDbl("1D3")); }, "1000"},
        {"CDbl(\"(5)\")", [] { return num(CDbl("(5)")); }, "-5"},
        {"CDbl(\"$5\")", [] { return num(CDbl("$5")); }, "5"},
        {"CDbl(\"-1,234.5\")", [] { return num(CDbl("-1,234.5")); }, "-1234.5"},
        {"CDbl(\".5\")", [] { return num(CDbl(".5")); }, "0.5"},
        {"CDbl(\"5.\")", [] { return num(CDbl("5.")); }, "5"},
        {"CDbl(\"abc\")", [] { return num(CDbl("abc")); }, "error 13"},
        {"CDbl(\"12abc\")", [] { return num(CDbl("12abc")); }, "error 13"},
        {"CDbl(\"\")", [] { return num(CDbl("")); }, "error 13"},
        {"CDbl(\".\")", [] { return num(CDbl(".")); }, "error 13"},
        {"CDbl(\"1e\")", [] { return num(CDbl("1e")); }, "error 13"},
        {"CDbl(True)", [] { return num(CDbl(true)); }, "-1"},
        {"CStr(True)", [] { return CStr(true).utf8(); }, "True"},
        {"CStr(False)", [] { return CStr(false).utf8(); }, "False"},
        {"CStr(CSng(1500))", [] { return CStr(1500.0f).utf8(); }, "1500"},
        {"CStr(CSng(600))", [] { return CStr(600.0f).utf8(); }, "600"},
        {"CStr(600.0)", [] { return CStr(600.0).utf8(); }, "600"},
        {"CStr(1.00)", [] { return CStr(1.00).utf8(); }, "1"},
        {"CStr(Empty)", [] { return CStr(Variant()).utf8(); }, ""},
        {"CStr(Null)", [] { return CStr(Variant::null()).utf8(); }, "error 94"},
        {"CStr(CInt(-5))", [] { return CStr(int16_t(-5)).utf8(); }, "-5"},
        {"CStr(CCur(1.5))", [] { return CStr(CCur(1.5)).utf8(); }, "1.5"},
        {"CStr(CCur(100))", [] { return CStr(CCur(100)).utf8(); }, "100"},
        {"CStr(CCur(-0.0001))", [] { return CStr(CCur(-0.0001)).utf8(); }, "-0.0001"},
        {"CStr(CDate(0))", [] { return CStr(Date{0}).utf8(); }, "12:00:00 AM"},
        {"CStr(date and time)",
         [] { return CStr(Date{DateSerial(2024, 12, 21).value + TimeSerial(10, 15, 32).value}).utf8(); },
         "12/21/2024 10:15:32 AM"},
        {"CStr(date)", [] { return CStr(DateSerial(1999, 1, 2)).utf8(); }, "1/2/1999"},
        {"CStr(afternoon)", [] { return CStr(TimeSerial(13, 5, 9)).utf8(); }, "1:05:09 PM"},
        {"CStr(CVErr(5))", [] { return CStr(Variant::error(5)).utf8(); }, "Error 5"},
        {"CBool(\"true\")", [] { return CStr(CBool("true")).utf8(); }, "True"},
        {"CBool(\"0\")", [] { return CStr(CBool("0")).utf8(); }, "False"},
        {"CBool(\"x\")", [] { return CStr(CBool("x")).utf8(); }, "error 13"},
        {"CDate(\"12/21/2024\")", [] { return CStr(CDate("12/21/2024")).utf8(); }, "12/21/2024"},
        {"CDate(\"10:15:32 PM\")", [] { return CStr(CDate("10:15:32 PM")).utf8(); }, "10:15:32 PM"},
    };
    // The CBool and CDate rows come back through CStr, so a wrong text there may stem from either
    // direction.
    for (const Row& r : rows) EXPECT_EQ(outcome(r.f), r.expected) << r.name;
}

// Val takes the longest number at the start and ignores the rest, so "abc" gives 0 where CDbl
// raises 13. Blanks, tabs and line feeds are skipped even between digits, but a comma ends the
// number: "1,000" is 1 here and 1000 for CInt. &HFFFF is read as a 16-bit pattern and gives -1,
// while &H10000 gives 65536; a bare & means octal, so &17 is 15. A number too large for a Double
// still raises error 6.
TEST(Conversions, ValReadsTheLeadingNumber) {
    struct Row {
        const char* text;
        const char* expected;
    } rows[] = {
        {"12abc", "12"},   {"&H1F", "31"},    {"&h1f", "31"},   {"&HFFFF", "-1"},      {"&HFFFFFFFF", "-1"},
        {"&H10000", "65536"}, {"&O17", "15"}, {"&17", "15"},    {" 1 2 3", "123"},     {"\t7\n8", "78"},
        {"1.5e3x", "1500"}, {"1.5D3", "1500"}, {"1e", "1"},     {"abc", "0"},          {"", "0"},
        {"-5", "-5"},      {"- 5", "-5"},     {"+5", "5"},      {"2.5.3", "2.5"},      {".5", "0.5"},
        {"1,000", "1"},    {"&H", "0"},       {"--5", "0"},     {"24 and 57", "24"},   {"1e400", "error 6"},
    };
    // The lambda refers to the current row and is run at once, before the loop moves on.
    for (const Row& r : rows) EXPECT_EQ(outcome([&] { return num(Val(r.text)); }), r.expected) << "Val(\"" << r.text << "\")";
}

// The argument's type sets the width of a negative number: -1 as an Integer is FFFF, as a Long
// FFFFFFFF. Hex rounds fractions half to even first, so 2.5 gives 2 and 3.5 gives 4, and 3e9 is
// beyond a Long. Str keeps a leading space in place of a plus sign and drops the zero before the
// point.
TEST(Conversions, HexOctStr) {
    struct Row {
        const char* name;
        std::function<std::string()> f;
        const char* expected;
    } rows[] = {
        {"Hex(255)", [] { return Hex(255).utf8(); }, "FF"},
        {"Hex(5)", [] { return Hex(5).utf8(); }, "5"},
        {"Hex(0)", [] { return Hex(0).utf8(); }, "0"},
        {"Hex(-1)", [] { return Hex(-1).utf8(); }, "FFFFFFFF"},
        {"Hex(CInt(-1))", [] { return Hex(int16_t(-1)).utf8(); }, "FFFF"},
        {"Hex(&H80110401)", [] { return Hex(int32_t(0x80110401u)).utf8(); }, "80110401"},
        {"Hex(&H80040154)", [] { return Hex(int32_t(0x80040154u)).utf8(); }, "80040154"},
        {"Hex(2.5)", [] { return Hex(2.5).utf8(); }, "2"},
        {"Hex(3.5)", [] { return Hex(3.5).utf8(); }, "4"},
        {"Hex(\"255\")", [] { return Hex("255").utf8(); }, "FF"},
        {"Hex(Empty)", [] { return Hex(Variant()).utf8(); }, "0"},
        {"Hex(3e9)", [] { return Hex(3e9).utf8(); }, "error 6"},
        {"Oct(8)", [] { return Oct(8).utf8(); }, "10"},
        {"Str(5)", [] { return Str(5).utf8(); }, " 5"},
        {"Str(-5)", [] { return Str(-5).utf8(); }, "-5"},
        {"Str(0.5)", [] { return Str(0.5).utf8(); }, " .5"},
        {"Str(-0.5)", [] { return Str(-0.5).utf8(); }, "-.5"},
        {"Str(1500!)", [] { return Str(1500.0f).utf8(); }, " 1500"},
    };
    for (const Row& r : rows) EXPECT_EQ(outcome(r.f), r.expected) << r.name;
}

// Semicolons split a format into positive, negative and zero sections; the negative one supplies
// its own sign, so -5 with "0;(0)" is "(5)". The percent sign multiplies by 100. The digit mark 0
// pads and # does not: 3.1 with "#.##" stays "3.1". 2.005 gives "2.00" because the nearest Double
// lies just below it. The letters mm mean minutes after hh, but months between yyyy and dd.
TEST(Conversions, Format) {
    // A Date counts days, with the time as a fraction: 10:15:32 is 36932 of 86400 seconds, about
    // 0.42745, so day and time can simply be added.
    Date d{DateSerial(2024, 12, 21).value + TimeSerial(10, 15, 32).value};
    struct Row {
        const char* name;
        std::function<std::string()> f;
        const char* expected;
    } rows[] = {
        {"#,##0.00", [] { return Format(1234.5, "#,##0.00").utf8(); }, "1,234.50"},
        {"0.00", [] { return Format(2.005, "0.00").utf8(); }, "2.00"},
        {"000", [] { return Format(5, "000").utf8(); }, "005"},
        {"0%", [] { return Format(0.5, "0%").utf8(); }, "50%"},
        {"#.##", [] { return Format(3.1, "#.##").utf8(); }, "3.1"},
        {"negative", [] { return Format(-1234.5, "#,##0.0").utf8(); }, "-1,234.5"},
        {"sections", [] { return Format(-5, "0;(0)").utf8(); }, "(5)"},
        {"zero section", [] { return Format(0, "0;(0);\"none\"").utf8(); }, "none"},
        {"Fixed", [] { return Format(1234.567, "Fixed").utf8(); }, "1234.57"},
        {"Standard", [] { return Format(1234.567, "Standard").utf8(); }, "1,234.57"},
        {"Percent", [] { return Format(0.125, "Percent").utf8(); }, "12.50%"},
        {"Currency", [] { return Format(1234.5, "Currency").utf8(); }, "$1,234.50"},
        {"Scientific", [] { return Format(1234.5, "Scientific").utf8(); }, "1.23E+03"},
        {"Yes/No", [] { return Format(1, "Yes/No").utf8(); }, "Yes"},
        {"hh:mm:ss", [d] { return Format(d, "hh:mm:ss").utf8(); }, "10:15:32"},
        {"h:mm:ss AM/PM", [d] { return Format(d, "h:mm:ss AM/PM").utf8(); }, "10:15:32 AM"},
        {"yyyy-mm-dd", [d] { return Format(d, "yyyy-mm-dd").utf8(); }, "2024-12-21"},
        {"Long Time", [d] { return Format(d, "Long Time").utf8(); }, "10:15:32 AM"},
        {"Short Date", [d] { return Format(d, "Short Date").utf8(); }, "12/21/2024"},
        {"Long Date", [d] { return Format(d, "Long Date").utf8(); }, "Saturday, December 21, 2024"},
        {"empty format", [] { return Format(2.5).utf8(); }, "2.5"},
    };
    // No row here expects an error, but outcome() turns an unexpected one into a named mismatch
    // and lets the remaining rows run.
    for (const Row& r : rows) EXPECT_EQ(outcome(r.f), r.expected) << r.name;
}

// The result type grows only when the value needs it: 32767 + 1 turns an Integer into a Long, but
// 2 + 3 stays an Integer.
TEST(Variants, ArithmeticWidensOnOverflow) {
    EXPECT_EQ((Variant(int16_t(32767)) + Variant(int16_t(1))).type(), vbLong);
    EXPECT_EQ(CStr(Variant(int16_t(32767)) + Variant(int16_t(1))).utf8(), "32768");
    // Above Long the next step is Double, which holds 2147483648 exactly.
    EXPECT_EQ((Variant(int32_t(2147483647)) + Variant(int32_t(1))).type(), vbDouble);
    EXPECT_EQ((Variant(int16_t(2)) + Variant(int16_t(3))).type(), vbInteger);
    // With two texts + joins them; with a text and a number it adds, and the text must then be
    // numeric.
    EXPECT_EQ(CStr(Variant("1") + Variant("2")).utf8(), "12");
    EXPECT_EQ(CStr(Variant("1") + Variant(2)).utf8(), "3");
    EXPECT_EQ(CStr(Variant(5) / Variant(2)).utf8(), "2.5");
    EXPECT_EQ(CStr(intDiv(7, 2)).utf8(), "3");
    // The remainder takes the sign of the dividend.
    EXPECT_EQ(CStr(Mod(-7, 2)).utf8(), "-1");
    EXPECT_EQ(CStr(Variant("a") & Variant(5)).utf8(), "a5");
    EXPECT_EQ(CStr(Variant(1.5f) * Variant(int16_t(2))).utf8(), "3");
    EXPECT_EQ((Variant(1.5f) * Variant(int16_t(2))).type(), vbSingle);
    // Null spreads through arithmetic instead of raising an error.
    EXPECT_TRUE((Variant(1) + Variant::null()).isNull());
    EXPECT_EQ(outcome([] { return CStr(Variant(1) / Variant(0)).utf8(); }), "error 11");
    // 0 / 0 is reported as overflow (6), not as division by zero (11).
    EXPECT_EQ(outcome([] { return CStr(Variant(0) / Variant(0)).utf8(); }), "error 6");
    EXPECT_EQ(outcome([] { return CStr(Variant("x") + Variant(1)).utf8(); }), "error 13");
    EXPECT_TRUE(Variant(2) < Variant(10));
    EXPECT_TRUE(Variant("10") < Variant("2"));  // texts compare as texts
    EXPECT_TRUE(Variant(100) < Variant("2"));   // a number is below any text
    // 1.5 is exact in both types; a fraction such as 0.1 differs between Single and Double.
    EXPECT_TRUE(Variant(1.5) == Variant(1.5f));
    // 32768 does not fit an Integer, so negation widens as well.
    EXPECT_EQ(Variant(-Variant(int16_t(-32768))).type(), vbLong);
}

TEST(Variants, ArraysAndTypeNames) {
    // The bounds are inclusive and need not start at 0: 1 to 3 gives three elements, and index 4
    // raises error 9.
    Variant a = Variant::array(vbLong, 1, 3);
    EXPECT_EQ(a.lbound(), 1);
    EXPECT_EQ(a.ubound(), 3);
    a(2) = 7;
    EXPECT_EQ(CLng(a(2)), 7);
    EXPECT_EQ(outcome([&] { return CStr(a(4)).utf8(); }), "error 9");
    EXPECT_EQ(a.typeName().utf8(), "Long()");
    EXPECT_EQ(Variant::nothing().typeName().utf8(), "Nothing");
    EXPECT_EQ(Variant(int16_t(1)).typeName().utf8(), "Integer");
    EXPECT_TRUE(Variant("12").isNumeric());
    EXPECT_FALSE(Variant("12abc").isNumeric());
    EXPECT_TRUE(Variant::missing().isMissing());
}

TEST(Variants, SystemVariantRoundTrip) {
    std::vector<Variant> values = {Variant(),     Variant::null(),        Variant(int16_t(-3)), Variant(7),
                                   Variant(1.5f), Variant(2.25),          Variant(CCur(1.5)),   Variant(Date{45000.5}),
                                   Variant("text"), Variant(true),        Variant(uint8_t(200)), Variant::error(5)};
    for (const Variant& v : values) {
        VARIANT sys;
        // sys is not initialized beforehand, so toVARIANT must treat it as pure output and not try
        // to release old contents.
        v.toVARIANT(&sys);
        Variant back = Variant::fromVARIANT(sys);
        // Cleared before the comparison, so back has to own its text and cannot lean on the
        // system's copy.
        VariantClear(&sys);
        EXPECT_EQ(back.type(), v.type()) << v.typeName();
        // CStr raises error 94 on Null, outside any outcome() here, so for Null and error values
        // only the type is compared.
        if (!v.isNull() && !v.isError()) {
            EXPECT_EQ(CStr(back).utf8(), CStr(v).utf8()) << v.typeName();
        }
    }
    Variant a = Variant::array(vbString, 0, 1);
    a(0) = "x";
    a(1) = "y";
    VARIANT sys;
    a.toVARIANT(&sys);
    // The element type is kept: a String array becomes an array of BSTR, not an array of VARIANT.
    EXPECT_EQ(sys.vt, VT_ARRAY | VT_BSTR);
    Variant back = Variant::fromVARIANT(sys);
    VariantClear(&sys);
    EXPECT_EQ(CStr(back(1)).utf8(), "y");
}

TEST(Conversions, IndependentOfTheProcessLocale) {
    // A locale with a decimal comma must not change the run time's texts.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8")) GTEST_SKIP();
    // With a decimal comma in force, C's own formatting would print 1,5 and its parsing would stop
    // after the 1.
    EXPECT_EQ(num(1.5), "1.5");
    EXPECT_EQ(num(CDbl("1.5")), "1.5");
    EXPECT_EQ(Format(1234.5, "#,##0.00").utf8(), "1,234.50");
    // The locale belongs to the whole process, so it is put back for the tests that follow. The
    // skip above needs no such step, because a failed setlocale changes nothing.
    std::setlocale(LC_ALL, "C");
}

// A clock set by hand makes the expected texts exact, and moving it once shows that Timer follows
// the same source as Now.
TEST(Clock, NowTimeAndTimerReadOneClock) {
    ManualClock manual(Date{DateSerial(2024, 12, 21).value + TimeSerial(10, 15, 32).value});
    setClock(&manual);
    EXPECT_EQ(CStr(Now()).utf8(), "12/21/2024 10:15:32 AM");
    EXPECT_EQ(CStr(Time()).utf8(), "10:15:32 AM");
    EXPECT_EQ(CStr(Today()).utf8(), "12/21/2024");
    // Seconds since midnight: 10 * 3600 + 15 * 60 + 32 = 36932. Neighbouring Single values are
    // about 0.004 apart at this size, hence the tolerance of 0.01.
    EXPECT_NEAR(Timer(), 36932.0f, 0.01f);
    manual.advanceSeconds(1.5);
    EXPECT_NEAR(Timer(), 36933.5f, 0.01f);
    // manual lives on this test's stack, so it must be taken out of use before the test returns.
    setClock(nullptr);
}
