/*
 * Tests how variants are converted, cleared and copied. Conversion rules are written as tables of
 * rows, built with the small v-prefixed makers and passed to runTable, which converts a source,
 * compares status and value, and then clears the variants in the row. Tests about ownership call
 * the functions directly and watch string pointers, reference counts and a destruction counter.
 * Variants do not free themselves, so whoever fills one with a string, array or counted reference
 * must clear it, while borrowed pointers must not be cleared. Output variants are initialised
 * before use, because a conversion or copy first clears what its destination holds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/oleauto.h"
#include "base/text.h"
#include "test_objects.h"

using basetest::refCount;

namespace {

// Sets the tag after VariantInit and leaves the payload alone. nullText and nullRef below never
// assign a pointer, so they depend on the payload being null at this point.
VARIANT make(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}
VARIANT vEmpty() { return make(VT_EMPTY); }
VARIANT vNull() { return make(VT_NULL); }
VARIANT vI1(int8_t x) { auto v = make(VT_I1); v.cVal = CHAR(x); return v; }
VARIANT vUI1(uint8_t x) { auto v = make(VT_UI1); v.bVal = x; return v; }
VARIANT vI2(int16_t x) { auto v = make(VT_I2); v.iVal = x; return v; }
VARIANT vUI2(uint16_t x) { auto v = make(VT_UI2); v.uiVal = x; return v; }
VARIANT vI4(int32_t x) { auto v = make(VT_I4); v.lVal = x; return v; }
VARIANT vUI4(uint32_t x) { auto v = make(VT_UI4); v.ulVal = x; return v; }
VARIANT vINT(int32_t x) { auto v = make(VT_INT); v.intVal = x; return v; }
VARIANT vUINT(uint32_t x) { auto v = make(VT_UINT); v.uintVal = x; return v; }
VARIANT vI8(int64_t x) { auto v = make(VT_I8); v.llVal = x; return v; }
VARIANT vUI8(uint64_t x) { auto v = make(VT_UI8); v.ullVal = x; return v; }
VARIANT vR4(float x) { auto v = make(VT_R4); v.fltVal = x; return v; }
VARIANT vR8(double x) { auto v = make(VT_R8); v.dblVal = x; return v; }
VARIANT vCY(int64_t scaled) { auto v = make(VT_CY); v.cyVal.int64 = scaled; return v; }
VARIANT vDATE(double x) { auto v = make(VT_DATE); v.date = x; return v; }
// VARIANT_TRUE is -1 (all 16 bits set), not 1, which is why the boolean tables expect -1, 255 and
// 65535.
VARIANT vBOOL(bool b) { auto v = make(VT_BOOL); v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; return v; }
VARIANT vERROR(SCODE s) { auto v = make(VT_ERROR); v.scode = s; return v; }
// Allocates a string that the returned variant owns. In a table runTable frees it; elsewhere the
// test must call VariantClear or convert the variant in place.
VARIANT vBSTR(const char* s) {
    auto v = make(VT_BSTR);
    std::u16string t = trellis::toUtf16(s);
    v.bstrVal = SysAllocStringLen(t.data(), UINT(t.size()));
    return v;
}

// Text for failure messages only; no check depends on it. A tag with extra bits falls to the
// default case, so a VT_I4 | VT_BYREF source is labelled "vt 16387" (0x4000 + 3) and its pointer
// is not followed.
std::string describe(const VARIANT& v) {
    char b[96];
    switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I1: snprintf(b, sizeof b, "I1 %d", int(int8_t(v.cVal))); break;
    case VT_UI1: snprintf(b, sizeof b, "UI1 %u", unsigned(v.bVal)); break;
    case VT_I2: snprintf(b, sizeof b, "I2 %d", v.iVal); break;
    case VT_UI2: snprintf(b, sizeof b, "UI2 %u", unsigned(v.uiVal)); break;
    case VT_I4: snprintf(b, sizeof b, "I4 %d", v.lVal); break;
    case VT_UI4: snprintf(b, sizeof b, "UI4 %u", v.ulVal); break;
    case VT_INT: snprintf(b, sizeof b, "INT %d", v.intVal); break;
    case VT_UINT: snprintf(b, sizeof b, "UINT %u", v.uintVal); break;
    case VT_I8: snprintf(b, sizeof b, "I8 %lld", (long long)v.llVal); break;
    case VT_UI8: snprintf(b, sizeof b, "UI8 %llu", (unsigned long long)v.ullVal); break;
    // Nine significant digits tell any two floats apart, and seventeen do the same for doubles, so
    // a mismatch in the last bit still shows in the message.
    case VT_R4: snprintf(b, sizeof b, "R4 %.9g", double(v.fltVal)); break;
    case VT_R8: snprintf(b, sizeof b, "R8 %.17g", v.dblVal); break;
    case VT_CY: snprintf(b, sizeof b, "CY %lld", (long long)v.cyVal.int64); break;
    case VT_DATE: snprintf(b, sizeof b, "DATE %.17g", v.date); break;
    case VT_BOOL: snprintf(b, sizeof b, "BOOL %d", v.boolVal); break;
    case VT_ERROR: snprintf(b, sizeof b, "ERROR %08X", unsigned(v.scode)); break;
    case VT_BSTR: return "BSTR \"" + trellis::toUtf8(std::u16string_view(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal))) + "\"";
    default: snprintf(b, sizeof b, "vt %u", v.vt); break;
    }
    return b;
}

// Tags must match first, so an I4 holding 7 differs from an INT holding 7. Signed and unsigned
// types of one width share a comparison because they overlap in the union and equal bits mean
// equal values.
bool sameValue(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_I1:
    case VT_UI1: return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return a.iVal == b.iVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR: return a.lVal == b.lVal;
    // Exact comparison: the tables expect the correctly rounded result, not a close one. NaN would
    // never match, and -0.0 equals 0.0.
    case VT_R4: return a.fltVal == b.fltVal;
    case VT_R8: return a.dblVal == b.dblVal;
    // Times are fractions of a day and may pick up rounding error when built from hours and
    // minutes. The tolerance of 1e-9 day is about 86 microseconds, far below the one-second steps
    // in the tables.
    case VT_DATE: return std::fabs(a.date - b.date) < 1e-9;
    case VT_I8:
    case VT_UI8:
    case VT_CY: return a.llVal == b.llVal;
    case VT_BSTR:
        return SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
               std::u16string_view(a.bstrVal ? a.bstrVal : u"", SysStringLen(a.bstrVal)) ==
                   std::u16string_view(b.bstrVal ? b.bstrVal : u"", SysStringLen(b.bstrVal));
    // Arrays, interfaces and by-reference tags are not compared, so a row expecting one of them
    // would fail even with a correct result.
    default: return false;
    }
}

// One conversion and its expected outcome. A row owns the payloads of from and expected until
// runTable clears them; copying a row into the vector copies only the pointers, so the vector's
// rows must be the ones cleared, once.
struct Row {
    VARIANT from;
    VARTYPE to;
    HRESULT hr;
    VARIANT expected;  // when hr is S_OK
    USHORT flags = 0;
};

// The target type is taken from the expected value, so the two cannot disagree.
Row ok(VARIANT from, VARIANT expected, USHORT flags = 0) { return {from, expected.vt, S_OK, expected, flags}; }
// The expected value is an empty placeholder: runTable does not compare it when hr is a failure,
// and clearing it does nothing.
Row fails(VARIANT from, VARTYPE to, HRESULT hr) { return {from, to, hr, vEmpty()}; }

// Converts each source into a fresh variant and leaves the rows cleared, so a table can be run
// once only. EXPECT is used rather than ASSERT so that one bad row neither hides later ones nor
// skips the clearing.
void runTable(std::vector<Row>& rows) {
    for (Row& r : rows) {
        // Built before the conversion, while the source still holds its value.
        std::string label = describe(r.from) + " -> vt " + std::to_string(r.to);
        VARIANT out;
        VariantInit(&out);
        HRESULT hr = VariantChangeType(&out, &r.from, r.flags, r.to);
        EXPECT_EQ(hr, r.hr) << label;
        // Values are compared only when success was both expected and returned. In the other cases
        // the destination must still be empty, so an unexpected success with a non-empty result is
        // reported twice, by status and by tag.
        if (r.hr == S_OK && hr == S_OK) {
            EXPECT_TRUE(sameValue(out, r.expected)) << label << ": got " << describe(out) << ", want " << describe(r.expected);
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY) << label << ": destination untouched on failure";
        }
        VariantClear(&out);
        // For a by-reference source this resets the tag and leaves the referenced value alone,
        // which lets several rows point at one variable.
        VariantClear(&r.from);
        VariantClear(&r.expected);
    }
}

}  // namespace

// Integers are checked against the target's range and never wrapped: -1 to UI4 overflows instead
// of becoming 4294967295, and UI4 0xFFFFFFFF fails as I4 but fits I8. Going to R8 may lose
// precision without an error: UINT64_MAX becomes 2^64, and the expected literal rounds to the same
// double.
TEST(VariantChangeType, Integers) {
    std::vector<Row> rows = {
        ok(vI4(40), vI2(40)),
        fails(vI4(40000), VT_I2, DISP_E_OVERFLOW),
        ok(vI4(-32768), vI2(-32768)),
        fails(vI4(-32769), VT_I2, DISP_E_OVERFLOW),
        ok(vI4(32767), vI2(32767)),
        ok(vI4(255), vUI1(255)),
        fails(vI4(256), VT_UI1, DISP_E_OVERFLOW),
        fails(vI4(-1), VT_UI1, DISP_E_OVERFLOW),
        fails(vI4(-1), VT_UI4, DISP_E_OVERFLOW),
        fails(vI4(200), VT_I1, DISP_E_OVERFLOW),
        ok(vI1(-5), vI2(-5)),
        ok(vI1(-128), vI8(-128)),
        ok(vUI1(100), vI1(100)),
        fails(vUI1(200), VT_I1, DISP_E_OVERFLOW),
        ok(vUI2(65535), vI4(65535)),
        fails(vUI2(65535), VT_I2, DISP_E_OVERFLOW),
        fails(vUI4(0xFFFFFFFFu), VT_I4, DISP_E_OVERFLOW),
        ok(vUI4(0xFFFFFFFFu), vI8(0xFFFFFFFFll)),
        ok(vINT(-7), vI4(-7)),
        ok(vINT(7), vUINT(7)),
        fails(vINT(-7), VT_UINT, DISP_E_OVERFLOW),
        ok(vI8(INT64_MAX), vUI8(uint64_t(INT64_MAX))),
        fails(vI8(-1), VT_UI8, DISP_E_OVERFLOW),
        fails(vUI8(UINT64_MAX), VT_I8, DISP_E_OVERFLOW),
        fails(vI8(int64_t(1) << 40), VT_I4, DISP_E_OVERFLOW),
        ok(vI8(-3), vR8(-3.0)),
        ok(vUI8(UINT64_MAX), vR8(18446744073709551615.0)),
        ok(vI2(12), vR4(12.0f)),
    };
    runTable(rows);
}

TEST(VariantChangeType, RealsRoundHalfToEven) {
    std::vector<Row> rows = {
        ok(vR8(2.5), vI4(2)),
        ok(vR8(3.5), vI4(4)),
        ok(vR8(-2.5), vI4(-2)),
        ok(vR8(-3.5), vI4(-4)),
        ok(vR8(0.5), vI4(0)),
        ok(vR8(1.5), vI4(2)),
        ok(vR8(2.4999), vI4(2)),
        ok(vR8(2.5001), vI4(3)),
        ok(vR8(2.6), vI2(3)),
        ok(vR8(-0.4), vUI1(0)),
        ok(vR4(0.5f), vI4(0)),
        ok(vR4(1.5f), vUI1(2)),
        ok(vR4(-1.5f), vI2(-2)),
        fails(vR8(3.0e9), VT_I4, DISP_E_OVERFLOW),
        ok(vR8(3.0e9), vUI4(3000000000u)),
        ok(vR8(3.0e9), vI8(3000000000ll)),
        fails(vR8(32767.5), VT_I2, DISP_E_OVERFLOW),  // rounds to 32768
        ok(vR8(32767.4), vI2(32767)),
        ok(vR8(-32768.5), vI2(-32768)),               // rounds to the even -32768
        ok(vR8(255.5), vUI2(256)),
        fails(vR8(255.5), VT_UI1, DISP_E_OVERFLOW),
        fails(vR8(NAN), VT_I4, DISP_E_OVERFLOW),
        fails(vR8(INFINITY), VT_I8, DISP_E_OVERFLOW),
        fails(vR8(1e20), VT_I8, DISP_E_OVERFLOW),
        fails(vR8(1e39), VT_R4, DISP_E_OVERFLOW),
        ok(vR8(0.25), vR4(0.25f)),
        ok(vR4(0.1f), vR8(double(0.1f))),
    };
    runTable(rows);
}

// Bad syntax gives a type mismatch and a well-formed number out of range gives an overflow, but
// 1e-400 quietly becomes 0. Blanks and tabs are skipped at the ends, not inside. The 64-bit limits
// must parse exactly: going through a double would turn 9223372036854775807 into 2^63, which no
// longer fits I8. "inf" and "nan" are rejected, though common C parsers accept them.
TEST(VariantChangeType, TextToNumber) {
    std::vector<Row> rows = {
        ok(vBSTR(" 42 "), vI2(42)),
        ok(vBSTR("42"), vI4(42)),
        ok(vBSTR("\t-7\t"), vI8(-7)),
        ok(vBSTR("+9"), vUI1(9)),
        ok(vBSTR("2.5"), vI4(2)),
        ok(vBSTR("3.5"), vI4(4)),
        ok(vBSTR("1e3"), vI4(1000)),
        ok(vBSTR(".5"), vR8(0.5)),
        ok(vBSTR("5."), vR8(5.0)),
        ok(vBSTR("1.5"), vR8(1.5)),
        ok(vBSTR("-2.25E-2"), vR8(-0.0225)),
        ok(vBSTR("0.1"), vR4(0.1f)),
        ok(vBSTR("9223372036854775807"), vI8(INT64_MAX)),
        ok(vBSTR("-9223372036854775808"), vI8(INT64_MIN)),
        ok(vBSTR("18446744073709551615"), vUI8(UINT64_MAX)),
        fails(vBSTR("18446744073709551616"), VT_UI8, DISP_E_OVERFLOW),
        fails(vBSTR("70000"), VT_I2, DISP_E_OVERFLOW),
        fails(vBSTR("-1"), VT_UI4, DISP_E_OVERFLOW),
        fails(vBSTR("1e400"), VT_R8, DISP_E_OVERFLOW),
        fails(vBSTR("-1e400"), VT_R4, DISP_E_OVERFLOW),
        ok(vBSTR("1e-400"), vR8(0.0)),
        fails(vBSTR("abc"), VT_I4, DISP_E_TYPEMISMATCH),
        fails(vBSTR(""), VT_I4, DISP_E_TYPEMISMATCH),
        fails(vBSTR("   "), VT_R8, DISP_E_TYPEMISMATCH),
        fails(vBSTR("4 2"), VT_I4, DISP_E_TYPEMISMATCH),
        fails(vBSTR("12abc"), VT_I4, DISP_E_TYPEMISMATCH),
        fails(vBSTR("1e"), VT_R8, DISP_E_TYPEMISMATCH),
        fails(vBSTR("."), VT_R8, DISP_E_TYPEMISMATCH),
        fails(vBSTR("--1"), VT_I4, DISP_E_TYPEMISMATCH),
        fails(vBSTR("inf"), VT_R8, DISP_E_TYPEMISMATCH),
        fails(vBSTR("nan"), VT_R8, DISP_E_TYPEMISMATCH),
        ok(vBSTR("1.25"), vCY(12500)),
        ok(vBSTR("-3"), vCY(-30000)),
    };
    runTable(rows);

    // A null BSTR is the empty string.
    VARIANT nullText = make(VT_BSTR), out;
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &nullText, 0, VT_I4), DISP_E_TYPEMISMATCH);
    // Same type on both sides, so the text is not parsed and the null string is accepted.
    EXPECT_EQ(VariantChangeType(&out, &nullText, 0, VT_BSTR), S_OK);
    // SysStringLen gives 0 for null as well, so either a null or an allocated empty result passes.
    EXPECT_EQ(SysStringLen(out.bstrVal), 0u);
    VariantClear(&out);
    // Embedded zeros are not blanks.
    VARIANT zero = make(VT_BSTR);
    // The explicit length of 2 makes the zero part of the string; SysAllocString would stop at it
    // and yield a plain "4", which converts.
    zero.bstrVal = SysAllocStringLen(u"4\0", 2);
    EXPECT_EQ(VariantChangeType(&out, &zero, 0, VT_I4), DISP_E_TYPEMISMATCH);
    VariantClear(&zero);
}

// Reals print the fewest digits that read back to the same value, so 0.1 stays "0.1" while 0.1 +
// 0.2 needs seventeen digits. Floats use their own precision: 1.0f / 3 gives "0.33333334". Very
// large or small values switch to an exponent of at least two digits, as in "1.5E-07", and 1e15
// already does. Negative zero loses its sign, and currency drops trailing zeros: 30000 prints "3".
TEST(VariantChangeType, NumberToText) {
    std::vector<Row> rows = {
        ok(vR8(1.5), vBSTR("1.5")),
        ok(vR8(600), vBSTR("600")),
        ok(vR8(0.1), vBSTR("0.1")),
        ok(vR8(-2.25), vBSTR("-2.25")),
        ok(vR8(0), vBSTR("0")),
        ok(vR8(-0.0), vBSTR("0")),
        ok(vR8(100000000), vBSTR("100000000")),
        ok(vR8(123456789012345), vBSTR("123456789012345")),
        ok(vR8(1e15), vBSTR("1E+15")),
        ok(vR8(1e21), vBSTR("1E+21")),
        ok(vR8(1.5e-7), vBSTR("1.5E-07")),
        ok(vR8(0.00001), vBSTR("0.00001")),
        ok(vR8(0.1 + 0.2), vBSTR("0.30000000000000004")),
        ok(vR8(1.0 / 3), vBSTR("0.3333333333333333")),
        ok(vR4(0.1f), vBSTR("0.1")),
        ok(vR4(1.5f), vBSTR("1.5")),
        ok(vR4(1.0f / 3), vBSTR("0.33333334")),
        ok(vR4(1234567.0f), vBSTR("1234567")),
        ok(vR4(1e10f), vBSTR("1E+10")),
        ok(vI4(-42), vBSTR("-42")),
        ok(vI2(7), vBSTR("7")),
        ok(vI1(-128), vBSTR("-128")),
        ok(vUI1(255), vBSTR("255")),
        ok(vUI8(UINT64_MAX), vBSTR("18446744073709551615")),
        ok(vI8(INT64_MIN), vBSTR("-9223372036854775808")),
        ok(vCY(15000), vBSTR("1.5")),
        ok(vCY(-12345678), vBSTR("-1234.5678")),
        ok(vCY(30000), vBSTR("3")),
        ok(vEmpty(), vBSTR("")),
        fails(vERROR(E_FAIL), VT_BSTR, DISP_E_TYPEMISMATCH),
    };
    runTable(rows);
}

// True converts as -1, and for unsigned targets its bits are kept, giving 255 or 65535, where an
// I4 of -1 would overflow. In the other direction any non-zero value is true without rounding
// first: R8 0.1 and the currency 0.0001 are both true, though either would round to integer 0.
// Text may be a number or true/false in any case.
TEST(VariantChangeType, Booleans) {
    std::vector<Row> rows = {
        ok(vBOOL(true), vBSTR("-1")),
        ok(vBOOL(false), vBSTR("0")),
        ok(vBOOL(true), vBSTR("True"), VARIANT_ALPHABOOL),
        ok(vBOOL(false), vBSTR("False"), VARIANT_ALPHABOOL),
        ok(vBOOL(true), vBSTR("True"), VARIANT_LOCALBOOL),
        ok(vBOOL(true), vI4(-1)),
        ok(vBOOL(false), vI4(0)),
        ok(vBOOL(true), vR8(-1.0)),
        ok(vBOOL(true), vI2(-1)),
        ok(vBOOL(true), vUI1(255)),
        ok(vBOOL(true), vUI2(65535)),
        ok(vBOOL(true), vCY(-10000)),
        ok(vI4(5), vBOOL(true)),
        ok(vI4(0), vBOOL(false)),
        ok(vR8(0.1), vBOOL(true)),
        ok(vR8(0.0), vBOOL(false)),
        ok(vCY(1), vBOOL(true)),
        ok(vBSTR("True"), vBOOL(true)),
        ok(vBSTR("false"), vBOOL(false)),
        ok(vBSTR(" TRUE "), vBOOL(true)),
        ok(vBSTR("0"), vBOOL(false)),
        ok(vBSTR("-1"), vBOOL(true)),
        ok(vBSTR("2.5"), vBOOL(true)),
        fails(vBSTR("yes"), VT_BOOL, DISP_E_TYPEMISMATCH),
        ok(vEmpty(), vBOOL(false)),
    };
    runTable(rows);
}

// Empty acts as zero, or as empty text, while null converts only to empty or null. The rule is not
// symmetric: empty becomes null, but I4 1 does not. Error codes exchange bits with 32-bit
// integers, so UI4 0x80020004 is accepted although it exceeds the signed range, and they have no
// conversion to or from R8.
TEST(VariantChangeType, EmptyNullError) {
    std::vector<Row> rows = {
        ok(vEmpty(), vI4(0)),
        ok(vEmpty(), vR8(0)),
        ok(vEmpty(), vCY(0)),
        ok(vEmpty(), vDATE(0)),
        ok(vEmpty(), vNull()),
        ok(vI4(3), vEmpty()),
        ok(vNull(), vEmpty()),
        ok(vNull(), vNull()),
        fails(vNull(), VT_I4, DISP_E_TYPEMISMATCH),
        fails(vNull(), VT_BSTR, DISP_E_TYPEMISMATCH),
        fails(vNull(), VT_BOOL, DISP_E_TYPEMISMATCH),
        fails(vNull(), VT_R8, DISP_E_TYPEMISMATCH),
        fails(vNull(), VT_DISPATCH, DISP_E_TYPEMISMATCH),
        fails(vI4(1), VT_NULL, DISP_E_TYPEMISMATCH),
        ok(vERROR(DISP_E_PARAMNOTFOUND), vI4(int32_t(DISP_E_PARAMNOTFOUND))),
        ok(vI4(int32_t(E_FAIL)), vERROR(E_FAIL)),
        ok(vUI4(0x80020004u), vERROR(DISP_E_PARAMNOTFOUND)),
        fails(vERROR(E_FAIL), VT_R8, DISP_E_TYPEMISMATCH),
        fails(vR8(1), VT_ERROR, DISP_E_TYPEMISMATCH),
    };
    runTable(rows);
}

// Currency holds ten-thousandths, so conversions scale by 10,000 and round half to even: 25000 is
// 2.5 and gives 2, and 1.23456 scales to 12345.6 and is stored as 12346. INT64_MAX overflows
// because of that scaling.
TEST(VariantChangeType, CurrencyAndDates) {
    // Dates count days from 30 December 1899, with the time as a fraction. The fraction runs
    // forward even for negative dates: -1.25 is 29 December at 6:00 AM, a quarter day into day -1.
    // Whole days print without a time, and day 0 prints only the time. Leap years follow the
    // Gregorian rule, so 2/29/2000 is 36585 and 2/29/1900 is refused.
    std::vector<Row> rows = {
        ok(vCY(15000), vI4(2)),
        ok(vCY(25000), vI4(2)),
        ok(vCY(-25000), vI4(-2)),
        ok(vCY(35000), vI2(4)),
        ok(vCY(12345), vR8(1.2345)),
        ok(vR8(1.23456), vCY(12346)),
        ok(vR8(0.03125), vCY(312)),  // exactly 312.5 ten-thousandths: to even
        ok(vR8(0.09375), vCY(938)),  // exactly 937.5
        ok(vI4(3), vCY(30000)),
        fails(vR8(1e300), VT_CY, DISP_E_OVERFLOW),
        fails(vI8(INT64_MAX), VT_CY, DISP_E_OVERFLOW),
        ok(vR8(36526.5), vDATE(36526.5)),
        ok(vDATE(2.5), vI4(2)),
        ok(vDATE(3.5), vR8(3.5)),
        fails(vR8(1e7), VT_DATE, DISP_E_OVERFLOW),
        fails(vR8(-1e7), VT_DATE, DISP_E_OVERFLOW),
        ok(vDATE(36526), vBSTR("1/1/2000")),
        ok(vDATE(36526.5), vBSTR("1/1/2000 12:00:00 PM")),
        ok(vDATE(36526.75), vBSTR("1/1/2000 6:00:00 PM")),
        ok(vDATE(0.25), vBSTR("6:00:00 AM")),
        ok(vDATE(0), vBSTR("12:00:00 AM")),
        ok(vDATE(1), vBSTR("12/31/1899")),
        ok(vDATE(-1.25), vBSTR("12/29/1899 6:00:00 AM")),
        ok(vDATE(2958465), vBSTR("12/31/9999")),
        ok(vBSTR("2000-01-01"), vDATE(36526)),
        ok(vBSTR("2000-01-01 18:00"), vDATE(36526.75)),
        ok(vBSTR("2000-01-01T06:00:00"), vDATE(36526.25)),
        ok(vBSTR("1/1/2000 6:00:00 PM"), vDATE(36526.75)),
        ok(vBSTR(" 12/31/1899 "), vDATE(1)),
        ok(vBSTR("12/29/1899 6:00 AM"), vDATE(-1.25)),
        ok(vBSTR("6:00:00 AM"), vDATE(0.25)),
        ok(vBSTR("12:00 PM"), vDATE(0.5)),
        ok(vBSTR("2/29/2000"), vDATE(36585)),
        fails(vBSTR("2/29/1900"), VT_DATE, DISP_E_TYPEMISMATCH),
        fails(vBSTR("2000-13-01"), VT_DATE, DISP_E_TYPEMISMATCH),
        fails(vBSTR("25:00"), VT_DATE, DISP_E_TYPEMISMATCH),
        fails(vBSTR("yesterday"), VT_DATE, DISP_E_TYPEMISMATCH),
        fails(vBSTR(""), VT_DATE, DISP_E_TYPEMISMATCH),
    };
    runTable(rows);
}

// Sources point at locals of this test, so those must outlive runTable.
TEST(VariantChangeType, ByrefSourcesAreDereferenced) {
    LONG l = 7;
    LONG big = 40000;
    BSTR text = SysAllocString(u" 12 ");
    VARIANT_BOOL b = VARIANT_TRUE;
    double d = 2.5;
    // Referenced by two rows. The second works because clearing the first row does not touch it.
    VARIANT inner = vR8(2.5);
    std::vector<Row> rows;
    VARIANT v;
    // v is reused without clearing: the row already took its copy, and a by-reference variant owns
    // nothing.
    v = make(VT_I4 | VT_BYREF), v.plVal = &l, rows.push_back(ok(v, vI2(7)));
    v = make(VT_I4 | VT_BYREF), v.plVal = &big, rows.push_back(fails(v, VT_I2, DISP_E_OVERFLOW));
    v = make(VT_BSTR | VT_BYREF), v.pbstrVal = &text, rows.push_back(ok(v, vI4(12)));
    v = make(VT_BOOL | VT_BYREF), v.pboolVal = &b, rows.push_back(ok(v, vBSTR("-1")));
    v = make(VT_R8 | VT_BYREF), v.pdblVal = &d, rows.push_back(ok(v, vI4(2)));
    v = make(VT_VARIANT | VT_BYREF), v.pvarVal = &inner, rows.push_back(ok(v, vI4(2)));
    v = make(VT_VARIANT | VT_BYREF), v.pvarVal = &inner, rows.push_back(ok(v, vR8(2.5)));
    v = make(VT_I4 | VT_BYREF), v.plVal = &l, rows.push_back(ok(v, vI4(7)));  // same base type: a by-value copy
    runTable(rows);
    // The referenced values are untouched and still owned by their owners.
    EXPECT_EQ(std::u16string(text), u" 12 ");
    // The test allocated this string and runTable saw it only by reference, so it is freed here.
    SysFreeString(text);
}

TEST(VariantChangeType, BadTypes) {
    VARIANT out, src = vI4(1);
    VariantInit(&out);
    // A by-reference type is refused as a target, since a result would have no storage to refer
    // to.
    EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_I4 | VT_BYREF), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(&out, &src, 0, 15), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_HRESULT), DISP_E_BADVARTYPE);
    // An array is a valid variant type, so this fails as a mismatch with a scalar source and not
    // as a bad type.
    EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_I4 | VT_ARRAY), DISP_E_TYPEMISMATCH);
    VARIANT bad = make(15);
    EXPECT_EQ(VariantChangeType(&out, &bad, 0, VT_I4), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(nullptr, &src, 0, VT_I4), E_INVALIDARG);
    // None of the failed calls above may have written to the shared destination.
    EXPECT_EQ(out.vt, VT_EMPTY);
}

TEST(VariantChangeType, InPlace) {
    VARIANT v = vR8(2.5);
    // Source and destination are the same variant, so the result has to be complete before the old
    // value is cleared; clearing first would lose the 2.5.
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal), u"2.5");
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // frees the string
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 2);
    VARIANT t = vBSTR("abc");
    EXPECT_EQ(VariantChangeType(&t, &t, 0, VT_I4), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(t.vt, VT_BSTR);  // unchanged on failure
    EXPECT_EQ(std::u16string(t.bstrVal), u"abc");
    VariantClear(&t);
    // A destination holding something is cleared first.
    VARIANT dest = vBSTR("old"), src = vI4(5);
    // The old string belongs to dest and is released by the call, so only the new "5" remains to
    // be cleared below.
    EXPECT_EQ(VariantChangeTypeEx(&dest, &src, LOCALE_USER_DEFAULT, 0, VT_BSTR), S_OK);
    EXPECT_EQ(std::u16string(dest.bstrVal), u"5");
    VariantClear(&dest);
}

// Reference counts are checked after each group of conversions, as a leaked or extra reference
// would not show in the converted value. The test holds one reference to each object, and both
// objects add to the same counter.
TEST(VariantChangeType, Interfaces) {
    int destroyed = 0;
    auto* disp = trellis::makeObject<basetest::ValueObject>(&destroyed);
    auto* plain = trellis::makeObject<basetest::PlainObject>(&destroyed);
    {
        // src and d borrow their pointers without AddRef, so they must not be cleared: that would
        // release the test's own reference.
        VARIANT src = make(VT_UNKNOWN), out;
        VariantInit(&out);
        src.punkVal = disp;  // borrowed
        EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_DISPATCH), S_OK);
        EXPECT_EQ(out.vt, VT_DISPATCH);
        EXPECT_EQ(out.pdispVal, static_cast<IDispatch*>(disp));
        // One reference for the test and one for out; clearing out brings it back to 1.
        EXPECT_EQ(refCount(disp), 2u);
        VariantClear(&out);
        EXPECT_EQ(refCount(disp), 1u);

        src.punkVal = plain;
        // PlainObject offers no IDispatch, so the request fails, and the failure must not leave a
        // reference behind.
        EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(refCount(plain), 1u);

        VARIANT d = make(VT_DISPATCH);
        d.pdispVal = disp;
        EXPECT_EQ(VariantChangeType(&out, &d, 0, VT_UNKNOWN), S_OK);
        EXPECT_EQ(out.vt, VT_UNKNOWN);
        EXPECT_TRUE(trellis::sameObject(out.punkVal, disp));
        VariantClear(&out);

        // Scalars from an object: its value property, unless VARIANT_NOVALUEPROP.
        EXPECT_EQ(VariantChangeType(&out, &d, 0, VT_I4), DISP_E_TYPEMISMATCH);  // no value yet
        // The object now owns this value and clears it in its destructor. Until here Invoke
        // answered DISP_E_MEMBERNOTFOUND, which the conversion reported as a type mismatch.
        disp->value = vR8(2.5);
        // Two steps: the property yields R8 2.5, which is then converted like any other real and
        // rounds to 2.
        EXPECT_EQ(VariantChangeType(&out, &d, 0, VT_I4), S_OK);
        EXPECT_EQ(out.lVal, 2);
        EXPECT_EQ(VariantChangeType(&out, &d, 0, VT_BSTR), S_OK);
        EXPECT_EQ(std::u16string(out.bstrVal), u"2.5");
        VariantClear(&out);
        // The same object and target as above; only the flag stops the property from being read.
        EXPECT_EQ(VariantChangeType(&out, &d, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(VariantChangeType(&out, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);  // IUnknown has no value
        EXPECT_EQ(refCount(disp), 1u);

        VARIANT e = vEmpty();
        // Empty becomes a null interface pointer, while a number, tried next, has no object form.
        EXPECT_EQ(VariantChangeType(&out, &e, 0, VT_DISPATCH), S_OK);
        EXPECT_EQ(out.vt, VT_DISPATCH);
        EXPECT_EQ(out.pdispVal, nullptr);
        VARIANT n = vI4(1);
        EXPECT_EQ(VariantChangeType(&out, &n, 0, VT_UNKNOWN), DISP_E_TYPEMISMATCH);

        // A by-reference object.
        IDispatch* slot = disp;
        VARIANT r = make(VT_DISPATCH | VT_BYREF);
        r.ppdispVal = &slot;
        EXPECT_EQ(VariantChangeType(&out, &r, 0, VT_R8), S_OK);
        EXPECT_EQ(out.dblVal, 2.5);
        EXPECT_EQ(refCount(disp), 1u);
    }
    // Drops the creation references. A count of 2 afterwards proves that no conversion kept either
    // object alive.
    disp->Release();
    plain->Release();
    EXPECT_EQ(destroyed, 2);
}

TEST(Variant, ClearReleasesWhatItOwns) {
    int destroyed = 0;
    VARIANT v = make(VT_UNKNOWN);
    // The variant takes over the creation reference without an AddRef, so clearing it destroys the
    // object.
    v.punkVal = static_cast<IClassFactory*>(trellis::makeObject<basetest::PlainObject>(&destroyed));
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(v.vt, VT_EMPTY);

    VARIANT s = vBSTR("freed by VariantClear");
    EXPECT_EQ(VariantClear(&s), S_OK);
    EXPECT_EQ(s.vt, VT_EMPTY);

    VARIANT a = make(VT_ARRAY | VT_BSTR);
    a.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
    LONG i = 0;
    BSTR text = SysAllocString(u"element");
    // The array stores its own copy of the string, so the test still frees text, and clearing the
    // variant frees the copy.
    SafeArrayPutElement(a.parray, &i, text);
    SysFreeString(text);
    EXPECT_EQ(VariantClear(&a), S_OK);

    // A locked array is not destroyed, and the variant keeps it.
    VARIANT l = make(VT_ARRAY | VT_I4);
    l.parray = SafeArrayCreateVector(VT_I4, 0, 1);
    SafeArrayLock(l.parray);
    EXPECT_EQ(VariantClear(&l), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(l.vt, VT_ARRAY | VT_I4);
    // Without the unlock the second clear would be refused like the first, and the array would
    // leak.
    SafeArrayUnlock(l.parray);
    EXPECT_EQ(VariantClear(&l), S_OK);

    // By-reference forms own nothing.
    BSTR kept = SysAllocString(u"kept");
    VARIANT r = make(VT_BSTR | VT_BYREF);
    r.pbstrVal = &kept;
    EXPECT_EQ(VariantClear(&r), S_OK);
    EXPECT_EQ(r.vt, VT_EMPTY);
    EXPECT_EQ(std::u16string(kept), u"kept");
    SysFreeString(kept);

    VARIANT bad = make(15);
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    // A reference flag needs a type to refer to; on VT_EMPTY it is an invalid tag.
    bad.vt = VT_EMPTY | VT_BYREF;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    bad.vt = 0x1000 | VT_I4;  // VT_VECTOR
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, CopyIsDeep) {
    VARIANT src = make(VT_BSTR), dst;
    VariantInit(&dst);
    // Three bytes are one and a half UTF-16 units. A copy sized by SysStringLen would keep one
    // unit, two bytes, and lose the "b".
    src.bstrVal = SysAllocStringByteLen("a\0b", 3);  // odd byte length, embedded zero
    EXPECT_EQ(VariantCopy(&dst, &src), S_OK);
    EXPECT_NE(dst.bstrVal, src.bstrVal);
    EXPECT_EQ(SysStringByteLen(dst.bstrVal), 3u);
    EXPECT_EQ(std::memcmp(dst.bstrVal, "a\0b", 3), 0);
    VariantClear(&src);
    VariantClear(&dst);

    int destroyed = 0;
    auto* obj = trellis::makeObject<basetest::ValueObject>(&destroyed);
    VARIANT o = make(VT_DISPATCH);
    o.pdispVal = obj;  // takes the creation reference
    // Objects are not cloned: the copy shares the pointer and adds a reference, so the object
    // survives clearing o and dies when dst is cleared.
    EXPECT_EQ(VariantCopy(&dst, &o), S_OK);
    EXPECT_EQ(refCount(obj), 2u);
    VariantClear(&o);
    EXPECT_EQ(destroyed, 0);
    VariantClear(&dst);
    EXPECT_EQ(destroyed, 1);

    VARIANT arr = make(VT_ARRAY | VT_I4);
    // Three elements with lower bound 1, so the valid indexes are 1 to 3. Reading index 2 from the
    // copy gives 99 only if bounds and contents were both copied.
    arr.parray = SafeArrayCreateVector(VT_I4, 1, 3);
    LONG idx = 2, value = 99, got = 0;
    SafeArrayPutElement(arr.parray, &idx, &value);
    EXPECT_EQ(VariantCopy(&dst, &arr), S_OK);
    EXPECT_NE(dst.parray, arr.parray);
    EXPECT_EQ(SafeArrayGetElement(dst.parray, &idx, &got), S_OK);
    EXPECT_EQ(got, 99);
    VariantClear(&arr);
    VariantClear(&dst);

    // Copy onto itself is a no-op; copying into a variant clears what it held.
    VARIANT self = vBSTR("self");
    // A copy that cleared its destination first would free the string it is about to read.
    EXPECT_EQ(VariantCopy(&self, &self), S_OK);
    EXPECT_EQ(std::u16string(self.bstrVal), u"self");
    VARIANT i4 = vI4(4);
    EXPECT_EQ(VariantCopy(&self, &i4), S_OK);
    EXPECT_EQ(self.vt, VT_I4);

    // By-reference copies stay references.
    LONG target = 5;
    VARIANT r = make(VT_I4 | VT_BYREF);
    r.plVal = &target;
    EXPECT_EQ(VariantCopy(&dst, &r), S_OK);
    EXPECT_EQ(dst.vt, VT_I4 | VT_BYREF);
    // The copy points at the same variable, so dst owns nothing and needs no clear afterwards.
    EXPECT_EQ(dst.plVal, &target);
    VARIANT bad = make(15);
    EXPECT_EQ(VariantCopy(&dst, &bad), DISP_E_BADVARTYPE);
}

TEST(Variant, CopyIndDereferences) {
    BSTR text = SysAllocString(u"referenced");
    VARIANT r = make(VT_BSTR | VT_BYREF), dst;
    VariantInit(&dst);
    r.pbstrVal = &text;
    EXPECT_EQ(VariantCopyInd(&dst, &r), S_OK);
    EXPECT_EQ(dst.vt, VT_BSTR);
    EXPECT_NE(dst.bstrVal, text);
    EXPECT_EQ(std::u16string(dst.bstrVal), u"referenced");
    VariantClear(&dst);
    SysFreeString(text);

    // A type, the raw bits of a value and its width in bytes. The bits go in a 64-bit integer and
    // are read through a pointer to its start, which relies on little-endian order: the I2 0x1234
    // sits in the first two bytes.
    struct Scalar {
        VARTYPE vt;
        int64_t bits;
        size_t size;
    } scalars[] = {{VT_I1, 0x7F, 1}, {VT_UI1, 0xAB, 1}, {VT_I2, 0x1234, 2}, {VT_BOOL, 0xFFFF, 2},
                   {VT_I4, 0x12345678, 4}, {VT_R4, 0x3FC00000, 4}, {VT_ERROR, 0x80004005, 4},
                   {VT_I8, 0x123456789ABCDEF0, 8}, {VT_R8, 0x3FF8000000000000, 8}, {VT_CY, 15000, 8},
                   {VT_DATE, 0x40E1D64000000000, 8}};
    for (const Scalar& s : scalars) {
        int64_t storage = s.bits;
        VARIANT ref = make(s.vt | VT_BYREF);
        ref.byref = &storage;
        ASSERT_EQ(VariantCopyInd(&dst, &ref), S_OK);
        EXPECT_EQ(dst.vt, s.vt);
        // Compares just the type's own width, because the rest of the 64-bit payload is not part
        // of the value.
        EXPECT_EQ(std::memcmp(&dst.llVal, &storage, s.size), 0) << s.vt;
        VariantClear(&dst);
    }

    VARIANT inner = vBSTR("inner");
    VARIANT vr = make(VT_VARIANT | VT_BYREF);
    vr.pvarVal = &inner;
    EXPECT_EQ(VariantCopyInd(&dst, &vr), S_OK);
    EXPECT_EQ(dst.vt, VT_BSTR);
    // The string is duplicated, so dst and inner are cleared separately.
    EXPECT_NE(dst.bstrVal, inner.bstrVal);
    VariantClear(&dst);
    VariantClear(&inner);

    // A reference to a variant that is itself a reference to a variant. One level is followed, as
    // vr showed; a second is refused.
    VARIANT nested = make(VT_VARIANT | VT_BYREF);
    nested.pvarVal = &vr;
    EXPECT_EQ(VariantCopyInd(&dst, &nested), E_INVALIDARG);

    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, 2);
    VARIANT ar = make(VT_ARRAY | VT_I4 | VT_BYREF);
    ar.pparray = &sa;
    EXPECT_EQ(VariantCopyInd(&dst, &ar), S_OK);
    EXPECT_EQ(dst.vt, VT_ARRAY | VT_I4);
    // Following the reference copies the array too, so both dst and sa have to be destroyed.
    EXPECT_NE(dst.parray, sa);
    VariantClear(&dst);
    SafeArrayDestroy(sa);

    // In place: the variant now holds its own copy.
    LONG l = 9;
    VARIANT place = make(VT_I4 | VT_BYREF);
    place.plVal = &l;
    // The pointer and the resulting number share the union, so the 9 must be read through plVal
    // before lVal overwrites it.
    EXPECT_EQ(VariantCopyInd(&place, &place), S_OK);
    EXPECT_EQ(place.vt, VT_I4);
    EXPECT_EQ(place.lVal, 9);

    VARIANT nullRef = make(VT_I4 | VT_BYREF);
    EXPECT_EQ(VariantCopyInd(&dst, &nullRef), E_INVALIDARG);
}
