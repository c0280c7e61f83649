// VARIANT: initialisation, release, copies and the automation coercions.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/oleauto.h"
#include "base/text.h"
#include "base/vartype_size.h"

namespace {

using int128 = __int128;

using trellis::scalarSize;

// An element size of zero marks a type that can't be stored in an array.
bool isArrayElementType(VARTYPE t) { return trellis::arrayElementSize(t) != 0; }

// Types a VARIANT may hold by value.
bool isValueType(VARTYPE t) {
    return t == VT_EMPTY || t == VT_NULL || scalarSize(t) || t == VT_BSTR || t == VT_UNKNOWN || t == VT_DISPATCH ||
           t == VT_DECIMAL;
}

// Guards the public functions before they touch the payload. Only the VT_ARRAY and VT_BYREF flags
// are accepted, and VT_ARRAY is tested first, so a reference to an array is judged by its element
// type. A plain VT_VARIANT is refused: it is valid only behind VT_BYREF.
bool isValidVariantType(VARTYPE vt) {
    VARTYPE flags = vt & ~VARTYPE(VT_TYPEMASK);
    VARTYPE base = vt & VT_TYPEMASK;
    if (flags & ~VARTYPE(VT_ARRAY | VT_BYREF)) return false;
    if (flags & VT_ARRAY) return isArrayElementType(base);
    if (flags & VT_BYREF) return base != VT_EMPTY && base != VT_NULL && (isValueType(base) || base == VT_VARIANT);
    return isValueType(base);
}

BSTR copyBstr(BSTR s, HRESULT* hr) {
    *hr = S_OK;
    if (!s) return nullptr;
    // Copies by byte length, not up to a terminator, so embedded zeros and an odd trailing byte
    // are kept. A null string stays null and counts as success, which is why failure is reported
    // through hr.
    BSTR c = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s));
    if (!c) *hr = E_OUTOFMEMORY;
    return c;
}

// Returns null only when allocation fails; empty text still gives a real, empty BSTR. The caller
// owns the result.
BSTR makeBstr(std::string_view utf8) {
    std::u16string t = trellis::toUtf16(utf8);
    return SysAllocStringLen(t.data(), UINT(t.size()));
}

// ---------------------------------------------------------------------------------------------------------
// Numbers.

// A numeric value on its way between types.
struct Number {
    // Only the field that matches kind is meaningful. Integers are held in 128 bits so that the
    // signed and the unsigned 64-bit ranges both fit, and range checks can be made after the
    // conversion.
    enum Kind { Integer, Real, Currency } kind = Integer;
    int128 i = 0;    // Integer
    double r = 0;    // Real
    int64_t cy = 0;  // Currency: value * 10000
};

// Round half to even, as the automation library does.
double roundEven(double r) { return std::nearbyint(r); }

// Works on the integer so that no precision is lost. Division truncates toward zero, so the
// remainder decides whether to step away from zero: 25000 (2.5) stays 2, 35000 (3.5) becomes 4,
// and -35000 becomes -4.
int64_t currencyToInteger(int64_t cy) {
    int64_t q = cy / 10000, rem = cy % 10000;
    int64_t a = rem < 0 ? -rem : rem;
    if (a > 5000 || (a == 5000 && (q & 1))) q += cy < 0 ? -1 : 1;
    return q;
}

// Integers beyond 2^53 may lose their low digits here, so integer targets go through toInteger
// instead.
double toDouble(const Number& n) {
    switch (n.kind) {
    case Number::Integer:
        return double(n.i);
    case Number::Real:
        return n.r;
    case Number::Currency:
        return double(n.cy) / 10000.0;
    }
    return 0;
}

// The integer a number rounds to; false when it is out of any 64-bit range (or not a number).
bool toInteger(const Number& n, int128* out) {
    switch (n.kind) {
    case Number::Integer:
        *out = n.i;
        return true;
    case Number::Currency:
        *out = currencyToInteger(n.cy);
        return true;
    case Number::Real: {
        // NaN and the infinities must be refused before the cast, because converting them to an
        // integer is undefined.
        if (!std::isfinite(n.r)) return false;
        double r = roundEven(n.r);
        // The bounds are -2^63 and 2^64, both exactly representable as doubles. The upper test
        // uses >= because 2^64 itself no longer fits. Rounding comes first, so the check sees the
        // value that is really cast.
        if (r < -9223372036854775808.0 || r >= 18446744073709551616.0) return false;
        *out = r < 0 ? int128(int64_t(r)) : int128(uint64_t(r));
        return true;
    }
    }
    return false;
}

// Also serves as the test for an integer type: false means that vt is not one, and lo and hi are
// then left unset.
bool integerRange(VARTYPE vt, int128* lo, int128* hi) {
    switch (vt) {
    case VT_I1:
        *lo = INT8_MIN, *hi = INT8_MAX;
        return true;
    case VT_UI1:
        *lo = 0, *hi = UINT8_MAX;
        return true;
    case VT_I2:
        *lo = INT16_MIN, *hi = INT16_MAX;
        return true;
    case VT_UI2:
        *lo = 0, *hi = UINT16_MAX;
        return true;
    case VT_I4:
    case VT_INT:
        *lo = INT32_MIN, *hi = INT32_MAX;
        return true;
    case VT_UI4:
    case VT_UINT:
        *lo = 0, *hi = UINT32_MAX;
        return true;
    case VT_I8:
        *lo = INT64_MIN, *hi = INT64_MAX;
        return true;
    case VT_UI8:
        *lo = 0, *hi = UINT64_MAX;
        return true;
    default:
        return false;
    }
}

// Does no range check and simply truncates to the width of the target. storeNumber checks
// beforehand, while the True case in coerce relies on the truncation.
void storeInteger(VARIANT& d, VARTYPE vt, int128 v) {
    d.vt = vt;
    switch (vt) {
    case VT_I1:
        d.cVal = CHAR(int8_t(v));
        break;
    case VT_UI1:
        d.bVal = BYTE(v);
        break;
    case VT_I2:
        d.iVal = SHORT(v);
        break;
    case VT_UI2:
        d.uiVal = USHORT(v);
        break;
    case VT_I4:
        d.lVal = LONG(v);
        break;
    case VT_INT:
        d.intVal = INT(v);
        break;
    case VT_UI4:
        d.ulVal = ULONG(v);
        break;
    case VT_UINT:
        d.uintVal = UINT(v);
        break;
    case VT_I8:
        d.llVal = LONGLONG(v);
        break;
    case VT_UI8:
        d.ullVal = ULONGLONG(v);
        break;
    default:
        break;
    }
}

constexpr double kDateMin = -657434.0;  // 0100-01-01
constexpr double kDateMax = 2958465.0;  // 9999-12-31

// Stores n as a value of the numeric type vt (integers, R4, R8, CY, DATE, BOOL).
HRESULT storeNumber(const Number& n, VARIANT& d, VARTYPE vt) {
    int128 lo, hi;
    if (integerRange(vt, &lo, &hi)) {
        int128 v;
        // Rounding precedes the range test: 255.4 fits VT_UI1 as 255, but 255.5 rounds to 256 and
        // overflows.
        if (!toInteger(n, &v) || v < lo || v > hi) return DISP_E_OVERFLOW;
        storeInteger(d, vt, v);
        return S_OK;
    }
    switch (vt) {
    case VT_R4: {
        double r = toDouble(n);
        // Infinities and NaN pass through as they are; only a finite value too large for a float
        // is an overflow.
        if (std::isfinite(r) && std::fabs(r) > double(FLT_MAX)) return DISP_E_OVERFLOW;
        d.vt = VT_R4;
        d.fltVal = float(r);
        return S_OK;
    }
    case VT_R8:
        d.vt = VT_R8;
        d.dblVal = toDouble(n);
        return S_OK;
    case VT_DATE: {
        double r = toDouble(n);
        // The extra day at each end leaves room for the time of day, since the fraction moves away
        // from zero on both sides: -657434.75 is still 0100-01-01, at 18:00. Writing the test as a
        // negated conjunction also rejects NaN.
        if (!(r > kDateMin - 1.0 && r < kDateMax + 1.0)) return DISP_E_OVERFLOW;
        d.vt = VT_DATE;
        d.date = r;
        return S_OK;
    }
    case VT_CY: {
        int128 cy;
        if (n.kind == Number::Currency) {
            cy = n.cy;
        } else if (n.kind == Number::Integer) {
            // The product can't overflow 128 bits, so the range test below sees the true value.
            cy = n.i * 10000;
        } else {
            if (!std::isfinite(n.r)) return DISP_E_OVERFLOW;
            // Scales before rounding, so rounding happens at the fourth decimal: 1.5 becomes
            // 15000.
            double r = roundEven(n.r * 10000.0);
            if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return DISP_E_OVERFLOW;
            cy = int64_t(r);
        }
        if (cy < INT64_MIN || cy > INT64_MAX) return DISP_E_OVERFLOW;
        d.vt = VT_CY;
        d.cyVal.int64 = int64_t(cy);
        return S_OK;
    }
    case VT_BOOL: {
        // Tests the original value without rounding, so 0.1 is True although it would round to the
        // integer 0.
        bool nonzero = n.kind == Number::Integer ? n.i != 0 : n.kind == Number::Currency ? n.cy != 0 : n.r != 0;
        d.vt = VT_BOOL;
        d.boolVal = nonzero ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// The numeric value of a numeric source (EMPTY, integers, R4, R8, CY, DATE, BOOL).
bool numberOf(const VARIANT& s, Number* n) {
    n->kind = Number::Integer;
    switch (s.vt) {
    case VT_EMPTY:
        n->i = 0;
        return true;
    case VT_I1:
        n->i = int8_t(s.cVal);
        return true;
    case VT_UI1:
        n->i = s.bVal;
        return true;
    case VT_I2:
        n->i = s.iVal;
        return true;
    case VT_BOOL:
        n->i = s.boolVal;
        return true;
    case VT_UI2:
        n->i = s.uiVal;
        return true;
    case VT_I4:
        n->i = s.lVal;
        return true;
    case VT_INT:
        n->i = s.intVal;
        return true;
    case VT_UI4:
        n->i = s.ulVal;
        return true;
    case VT_UINT:
        n->i = s.uintVal;
        return true;
    case VT_I8:
        n->i = s.llVal;
        return true;
    case VT_UI8:
        n->i = s.ullVal;
        return true;
    case VT_R4:
        n->kind = Number::Real;
        n->r = s.fltVal;
        return true;
    case VT_R8:
        n->kind = Number::Real;
        n->r = s.dblVal;
        return true;
    case VT_DATE:
        n->kind = Number::Real;
        n->r = s.date;
        return true;
    case VT_CY:
        n->kind = Number::Currency;
        n->cy = s.cyVal.int64;
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Text.

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view t) {
    while (!t.empty() && isBlank(t.front())) t.remove_prefix(1);
    while (!t.empty() && isBlank(t.back())) t.remove_suffix(1);
    return t;
}

// A null BSTR reads as empty text. The explicit length keeps embedded zeros, which the pointer
// overload of toUtf8 would stop at.
std::string bstrText(BSTR b) { return trellis::toUtf8(std::u16string_view(b ? b : u"", SysStringLen(b))); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [sign] (digits [. digits] | . digits) [(e|E) [sign] digits], blanks around allowed.
// DISP_E_TYPEMISMATCH for anything else, DISP_E_OVERFLOW beyond the range of a double.
HRESULT parseNumber(std::string_view text, Number* n) {
    std::string_view t = trim(text);
    if (t.empty()) return DISP_E_TYPEMISMATCH;
    size_t p = 0;
    bool negative = false;
    // The sign is remembered and skipped here, since from_chars accepts no leading plus. A lone
    // sign is caught by the digit count below.
    if (t[p] == '+' || t[p] == '-') negative = t[p++] == '-';
    size_t intStart = p;
    while (p < t.size() && isDigit(t[p])) ++p;
    size_t intDigits = p - intStart;
    size_t fracDigits = 0;
    bool integral = true;
    if (p < t.size() && t[p] == '.') {
        integral = false;
        ++p;
        size_t f = p;
        while (p < t.size() && isDigit(t[p])) ++p;
        fracDigits = p - f;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "-" do
    // not.
    if (intDigits + fracDigits == 0) return DISP_E_TYPEMISMATCH;
    if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
        integral = false;
        ++p;
        if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
        size_t e = p;
        while (p < t.size() && isDigit(t[p])) ++p;
        if (p == e) return DISP_E_TYPEMISMATCH;
    }
    // The whole text must be used up, so "12abc" is a type mismatch and not 12.
    if (p != t.size()) return DISP_E_TYPEMISMATCH;

    // Plain digits are kept exact instead of going through a double. UINT64_MAX has 20 digits, and
    // any 20-digit value fits 128 bits, so the loop can't overflow. 18446744073709551615 stays an
    // integer; one more falls through to the real path.
    if (integral && intDigits <= 20) {
        int128 v = 0;
        for (size_t i = intStart; i < intStart + intDigits; ++i) v = v * 10 + (t[i] - '0');
        if (v <= int128(UINT64_MAX)) {
            n->kind = Number::Integer;
            n->i = negative ? -v : v;
            return S_OK;
        }
    }
    std::string_view body = t.substr(intStart);
    double r = 0;
    // from_chars ignores the locale, so the decimal separator is a point on every system.
    auto res = std::from_chars(body.data(), body.data() + body.size(), r);
    if (res.ec == std::errc::result_out_of_range) {
        // Too small is zero; too large overflows.
        if (body.find('-') == std::string_view::npos) return DISP_E_OVERFLOW;
        r = 0.0;
    } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
        return DISP_E_TYPEMISMATCH;
    }
    n->kind = Number::Real;
    n->r = negative ? -r : r;
    return S_OK;
}

// Shortest round-trip digits of v as plain or E notation ("1.5", "600", "0.1", "1E+21", "1.5E-07").
template <class F>
std::string formatReal(F v, int maxFixedExponent) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    if (v == 0) return "0";
    char buf[64];
    // Scientific form without a precision gives the fewest digits that read back as the same
    // value. It also separates digits from exponent, so the code below only has to place the
    // point.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);  // "-1.2345e+02"
    std::string out;
    if (s[0] == '-') {
        out = "-";
        s.erase(0, 1);
    }
    size_t e = s.find('e');
    int exponent = std::atoi(s.c_str() + e + 1);
    std::string digits;
    for (size_t i = 0; i < e; ++i)
        if (s[i] != '.') digits += s[i];
    // The limit is 7 for floats and 15 for doubles. A double of 1e14 prints in full, 1e15 prints
    // as "1E+15", and 0.00001 is the smallest power of ten still written plainly.
    if (exponent < -5 || exponent >= maxFixedExponent) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "E%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
        return out + eb;
    }
    // An exponent of -1 needs no zeros after the point (0.1), and -3 needs two: digits "15" give
    // "0.0015".
    if (exponent < 0) return out + "0." + std::string(size_t(-exponent - 1), '0') + digits;
    size_t intLen = size_t(exponent) + 1;
    // Too few digits for the integer part are padded with zeros: 600 arrives as digit "6" with
    // exponent 2, so two zeros follow.
    if (digits.size() <= intLen) return out + digits + std::string(intLen - digits.size(), '0');
    return out + digits.substr(0, intLen) + "." + digits.substr(intLen);
}

std::string formatInteger(int128 v) {
    if (v == 0) return "0";
    bool negative = v < 0;
    // Adding one before negating keeps the most negative 128-bit value from overflowing.
    unsigned __int128 u = negative ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
    std::string s;
    while (u) {
        s.insert(s.begin(), char('0' + int(u % 10)));
        u /= 10;
    }
    return negative ? "-" + s : s;
}

std::string formatCurrency(int64_t cy) {
    bool negative = cy < 0;
    // Negation is done in 128 bits because INT64_MIN has no positive counterpart in 64. For
    // -12345, u is 12345: the whole part is 1, the fraction 2345, and the result "-1.2345".
    unsigned __int128 u = negative ? (unsigned __int128)(-(int128)cy) : (unsigned __int128)cy;
    std::string s = formatInteger(int128(u / 10000));
    unsigned frac = unsigned(u % 10000);
    if (frac) {
        char fb[8];
        // Padding to four digits keeps leading zeros of the fraction: 10500 has fraction 500,
        // written "0500" and trimmed to give "1.05".
        std::snprintf(fb, sizeof fb, "%04u", frac);
        std::string f = fb;
        while (f.back() == '0') f.pop_back();
        s += "." + f;
    }
    return negative ? "-" + s : s;
}

// ---- Dates: days since 1899-12-30; the fraction's magnitude is the time of day, also for negative dates.

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {  // days since 1970-01-01
    // Years are counted from March, so January and February belong to the previous year and the
    // leap day falls at the very end. Whole 400-year eras of 146097 days are split off first. For
    // 1970-01-01 the year becomes 1969, era 4, day 135080 of the era, and the result is 0. The
    // date must already be valid.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// Inverse of daysFromCivil, with the same March-based year. Day 0 becomes 719468: era 4, year 369
// of the era, day 306 of that year, which is 1 January; the last line moves January and February
// back to the next calendar year, 1970.
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

constexpr int64_t kEpochOffset = 25569;  // 1970-01-01 - 1899-12-30

std::string formatTime(int64_t seconds) {
    // Expects seconds within one day. Hours 0 and 12 both print as 12, so 0 is "12:00:00 AM" and
    // 45000 is "12:30:00 PM".
    int h = int(seconds / 3600), mi = int(seconds / 60 % 60), se = int(seconds % 60);
    char b[32];
    std::snprintf(b, sizeof b, "%d:%02d:%02d %s", h % 12 == 0 ? 12 : h % 12, mi, se, h < 12 ? "AM" : "PM");
    return b;
}

std::string formatDate(double date) {
    double whole = std::trunc(date);
    // Taking the magnitude makes the time run forward on negative dates too: -1.25 is day -1 at
    // 21600 seconds, 12/29/1899 6:00:00 AM. Rounding to whole seconds hides the small error of the
    // binary fraction.
    int64_t seconds = std::llround(std::fabs(date - whole) * 86400.0);
    int64_t days = int64_t(whole);
    if (seconds >= 86400) {
        seconds -= 86400;
        days += date < 0 ? -1 : 1;
    }
    // Day 0 stands for a bare time, so 0.5 prints as "12:00:00 PM" with no date.
    if (days == 0) return formatTime(seconds);
    int64_t y;
    unsigned m, d;
    civilFromDays(days - kEpochOffset, &y, &m, &d);
    char b[48];
    std::snprintf(b, sizeof b, "%u/%u/%lld", m, d, (long long)y);
    std::string s = b;
    if (seconds) s += " " + formatTime(seconds);
    return s;
}

// Must be called before daysFromCivil, which does no checking. The order of tests matters: the
// month is known to be 1 to 12 before it indexes the table.
bool validDay(int64_t y, unsigned m, unsigned d) {
    if (y < 100 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    static const unsigned len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= len[m - 1] + (m == 2 && leap ? 1 : 0);
}

// A cursor over the text that can be copied to try a format and dropped if it doesn't match. It
// views the caller's characters and must not outlive them.
struct Scanner {
    std::string_view t;
    size_t p = 0;
    bool end() const { return p >= t.size(); }
    void blanks() {
        while (!end() && isBlank(t[p])) ++p;
    }
    // Stops after maxDigits and leaves further digits unread, so an overlong field fails at the
    // next separator. With no digit at all, v is left unchanged.
    bool number(int64_t* v, size_t maxDigits = 4) {
        size_t s = p;
        int64_t x = 0;
        while (!end() && isDigit(t[p]) && p - s < maxDigits) x = x * 10 + (t[p++] - '0');
        if (p == s) return false;
        *v = x;
        return true;
    }
    bool lit(char c) {
        if (!end() && t[p] == c) {
            ++p;
            return true;
        }
        return false;
    }
};

// "H:MM[:SS] [AM|PM]" at the scanner; seconds of the day.
bool parseTime(Scanner& s, int64_t* seconds) {
    int64_t h, mi, se = 0;
    if (!s.number(&h, 2) || !s.lit(':') || !s.number(&mi, 2)) return false;
    if (s.lit(':') && !s.number(&se, 2)) return false;
    s.blanks();
    // Anything other than am or pm is left unread, and parseDate then rejects it because the
    // scanner is not at its end.
    std::string rest = trellis::lowerAscii(s.t.substr(s.p));
    if (rest == "am" || rest == "pm") {
        if (h < 1 || h > 12) return false;
        // The modulo turns 12 into 0 before the half day is added, so 12 AM is hour 0 and 12 PM is
        // hour 12.
        h = h % 12 + (rest == "pm" ? 12 : 0);
        s.p = s.t.size();
    }
    if (h > 23 || mi > 59 || se > 59) return false;
    *seconds = h * 3600 + mi * 60 + se;
    return true;
}

// ISO "YYYY-MM-DD[( |T)H:MM[:SS]]", US "M/D/YYYY[ time]", or a time alone.
bool parseDate(std::string_view text, double* out) {
    Scanner s{trim(text)};
    if (s.t.empty()) return false;
    int64_t a, b, c, days = 0, seconds = 0;
    bool haveDate = false;
    Scanner probe = s;
    // The first separator settles the format. A dash after the first number means ISO and a slash
    // means US order; from then on an error fails the whole parse and no other format is tried.
    // Without either, the text is read as a time.
    if (probe.number(&a, 4) && probe.lit('-')) {
        if (!probe.number(&b, 2) || !probe.lit('-') || !probe.number(&c, 2)) return false;
        if (!validDay(a, unsigned(b), unsigned(c))) return false;
        days = daysFromCivil(a, unsigned(b), unsigned(c)) + kEpochOffset;
        haveDate = true;
        s = probe;
        if (!s.lit('T')) s.blanks();
    } else if (probe = s; probe.number(&a, 2) && probe.lit('/')) {
        if (!probe.number(&b, 2) || !probe.lit('/') || !probe.number(&c, 4)) return false;
        // Two-digit years pivot at 30: 29 means 2029 and 30 means 1930. This precedes validDay,
        // which refuses years below 100.
        if (c < 100) c += c < 30 ? 2000 : 1900;
        if (!validDay(c, unsigned(a), unsigned(b))) return false;
        days = daysFromCivil(c, unsigned(a), unsigned(b)) + kEpochOffset;
        haveDate = true;
        s = probe;
        s.blanks();
    }
    if (!s.end()) {
        if (!parseTime(s, &seconds)) return false;
        s.blanks();
        if (!s.end()) return false;
    } else if (!haveDate) {
        return false;
    }
    // The time is moved away from zero, matching formatDate: day -1 at 6:00 is stored as -1.25,
    // not -0.75. A time alone keeps day 0.
    double frac = double(seconds) / 86400.0;
    *out = days < 0 ? double(days) - frac : double(days) + frac;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Coercion of a by-value source into a by-value result (result starts VT_EMPTY, owns what it holds).

HRESULT toText(const VARIANT& s, USHORT flags, VARIANT& d) {
    std::string text;
    Number n;
    // VT_BOOL must be handled before numberOf, which would accept it as well. Without one of the
    // two flags, True becomes "-1".
    if (s.vt == VT_BOOL) {
        if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
            text = s.boolVal ? "True" : "False";
        else
            text = formatInteger(s.boolVal);
    } else if (s.vt == VT_R4) {
        text = formatReal(s.fltVal, 7);
    } else if (s.vt == VT_R8) {
        text = formatReal(s.dblVal, 15);
    } else if (s.vt == VT_DATE) {
        text = formatDate(s.date);
    } else if (s.vt == VT_CY) {
        text = formatCurrency(s.cyVal.int64);
    } else if (s.vt == VT_EMPTY) {
        text.clear();
    } else if (numberOf(s, &n)) {
        text = formatInteger(n.i);
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    BSTR b = makeBstr(text);
    if (!b) return E_OUTOFMEMORY;
    d.vt = VT_BSTR;
    d.bstrVal = b;
    return S_OK;
}

// Dates accept only date or time text, not a serial number such as "45000". For VT_BOOL the words
// are tried first, and other text falls through to the number parser, so "2" is True. Empty text
// fails for every target type.
HRESULT fromText(const VARIANT& s, VARTYPE vt, VARIANT& d) {
    std::string text = bstrText(s.bstrVal);
    if (vt == VT_DATE) {
        double date;
        if (!parseDate(text, &date)) return DISP_E_TYPEMISMATCH;
        d.vt = VT_DATE;
        d.date = date;
        return S_OK;
    }
    if (vt == VT_BOOL) {
        std::string t = trellis::lowerAscii(trim(text));
        if (t == "true" || t == "false") {
            d.vt = VT_BOOL;
            d.boolVal = t == "true" ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
    }
    Number n;
    HRESULT hr = parseNumber(text, &n);
    if (FAILED(hr)) return hr;
    return storeNumber(n, d, vt);
}

HRESULT toInterface(const VARIANT& s, VARTYPE vt, VARIANT& d) {
    if (s.vt == VT_EMPTY) {
        d.vt = vt;
        d.punkVal = nullptr;
        return S_OK;
    }
    if (s.vt != VT_UNKNOWN && s.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    void* p = nullptr;
    // A successful QueryInterface adds a reference that d then owns. A null pointer is not queried
    // and stays null in the result, and an object without the wanted interface is a type mismatch.
    if (s.punkVal && FAILED(s.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p)))
        return DISP_E_TYPEMISMATCH;
    d.vt = vt;
    d.punkVal = static_cast<IUnknown*>(p);
    return S_OK;
}

HRESULT coerce(const VARIANT& s, VARIANT& d, LCID lcid, USHORT flags, VARTYPE vt);

// An object's value: its DISPID_VALUE property.
HRESULT valueProperty(const VARIANT& s, VARIANT& d, LCID lcid, USHORT flags, VARTYPE vt) {
    if (!s.pdispVal) return DISP_E_TYPEMISMATCH;
    VARIANT value;
    VariantInit(&value);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Any failure of the object is reported as a type mismatch, so the caller doesn't see the
    // object's own error code.
    HRESULT hr = s.pdispVal->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    // One level only: a value that is itself an object, or a reference to storage elsewhere, is
    // not followed further.
    if ((value.vt & VT_TYPEMASK) == VT_DISPATCH || (value.vt & VT_BYREF)) {
        VariantClear(&value);
        return DISP_E_TYPEMISMATCH;
    }
    hr = coerce(value, d, lcid, USHORT(flags | VARIANT_NOVALUEPROP), vt);
    VariantClear(&value);
    return hr;
}

// The tests are ordered: each one removes a type that later code would mishandle. Identical types
// go first, so arrays and decimals can still be copied although they convert to nothing else.
// VT_VARIANT as target means "keep the type". d must arrive initialised, and s must not be a
// reference.
HRESULT coerce(const VARIANT& s, VARIANT& d, LCID lcid, USHORT flags, VARTYPE vt) {
    if (s.vt == vt || vt == VT_VARIANT) return VariantCopy(&d, &s);
    if ((vt & VT_ARRAY) || (s.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    if (vt == VT_EMPTY) return S_OK;
    if (vt == VT_NULL) {
        if (s.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
        d.vt = VT_NULL;
        return S_OK;
    }
    // Null converts only to itself, which the first test has already handled; it doesn't turn into
    // 0 or "".
    if (s.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    // Interface targets are settled before an object's value property is read, so asking for the
    // object returns the object and not its value.
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) return toInterface(s, vt, d);
    if (s.vt == VT_DISPATCH) {
        if (flags & VARIANT_NOVALUEPROP) return DISP_E_TYPEMISMATCH;
        return valueProperty(s, d, lcid, flags, vt);
    }
    if (s.vt == VT_UNKNOWN || s.vt == VT_DECIMAL || vt == VT_DECIMAL) return DISP_E_TYPEMISMATCH;
    if (vt == VT_ERROR) {
        // Codes travel between VT_ERROR and the 32-bit integers.
        switch (s.vt) {
        case VT_UI4:
        case VT_UINT:
            d.vt = VT_ERROR;
            d.scode = SCODE(s.ulVal);
            return S_OK;
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_INT: {
            Number n;
            numberOf(s, &n);
            d.vt = VT_ERROR;
            d.scode = SCODE(n.i);
            return S_OK;
        }
        default:
            return DISP_E_TYPEMISMATCH;
        }
    }
    if (s.vt == VT_ERROR) {
        if (vt == VT_I4 || vt == VT_UI4 || vt == VT_INT || vt == VT_UINT) {
            d.vt = vt;
            // The four targets share the same 32 bits of the payload, so one assignment serves
            // all. The bit pattern is kept: a failure code becomes negative as VT_I4 and large as
            // VT_UI4.
            d.lVal = s.scode;
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    }
    if (vt == VT_BSTR) return toText(s, flags, d);
    if (s.vt == VT_BSTR) return fromText(s, vt, d);

    Number n;
    if (!numberOf(s, &n)) return DISP_E_TYPEMISMATCH;
    if (s.vt == VT_BOOL && (vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UINT || vt == VT_UI8)) {
        // True is all bits set in the unsigned types, as the automation library has it.
        storeInteger(d, vt, int128(uint64_t(int64_t(s.boolVal))));
        return S_OK;
    }
    return storeNumber(n, d, vt);
}

}  // namespace

extern "C" {

// Overwrites without releasing, so it is meant for raw memory or contents already given up;
// VariantClear is the one that frees.
void VariantInit(VARIANTARG* pvarg) {
    if (!pvarg) return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
    pvarg->llVal = 0;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    VARTYPE vt = pvarg->vt;
    if (!isValidVariantType(vt)) return DISP_E_BADVARTYPE;
    // A reference doesn't own what it points to, so nothing behind it is freed and only the
    // variant itself is reset.
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            // If the array can't be destroyed, the variant keeps its type and pointer, so the
            // caller still owns it.
            if (FAILED(hr)) return hr;
        } else if (vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            if (pvarg->punkVal) pvarg->punkVal->Release();
        }
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    if (!isValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    if (pvargDest == pvargSrc) return S_OK;
    // The bitwise copy still shares the source's pointers until the branches below replace them or
    // add a reference. That is why a failure there returns without clearing it.
    VARIANT copy = *pvargSrc;
    VARTYPE vt = copy.vt;
    HRESULT hr = S_OK;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
        } else if (vt == VT_BSTR) {
            copy.bstrVal = copyBstr(pvargSrc->bstrVal, &hr);
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && copy.punkVal) {
            copy.punkVal->AddRef();
        }
    }
    if (FAILED(hr)) return hr;
    // The destination is cleared only once the copy is complete, so a failed allocation leaves it
    // as it was. It also keeps an object alive when the destination holds its last other
    // reference.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *pvargDest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (!pvarDest || !pvargSrc) return E_INVALIDARG;
    VARTYPE vt = pvargSrc->vt;
    if (!isValidVariantType(vt)) return DISP_E_BADVARTYPE;
    if (!(vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
    // All the pointer members share one slot, so testing byref covers every kind of reference.
    if (!pvargSrc->byref) return E_INVALIDARG;

    VARTYPE base = vt & ~VARTYPE(VT_BYREF);
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = S_OK;
    if (base & VT_ARRAY) {
        value.vt = base;
        hr = SafeArrayCopy(*pvargSrc->pparray, &value.parray);
        // Resets the type so that value doesn't claim to hold an array it never received.
        if (FAILED(hr)) value.vt = VT_EMPTY;
    } else if (base == VT_VARIANT) {
        const VARIANT* inner = pvargSrc->pvarVal;
        // A reference to a variant may lead to one more reference, such as one to a VT_I4, but not
        // to another variant reference. This bounds the recursion, even for a variant that refers
        // to itself.
        if (inner->vt == (VT_VARIANT | VT_BYREF)) return E_INVALIDARG;
        hr = VariantCopyInd(&value, inner);
    } else if (base == VT_BSTR) {
        value.vt = VT_BSTR;
        value.bstrVal = copyBstr(*pvargSrc->pbstrVal, &hr);
    } else if (base == VT_UNKNOWN || base == VT_DISPATCH) {
        value.vt = base;
        value.punkVal = *pvargSrc->ppunkVal;
        if (value.punkVal) value.punkVal->AddRef();
    } else if (base == VT_DECIMAL) {
        // A DECIMAL fills the whole variant and its first word lies over vt, so the type has to be
        // set after the copy, not before.
        std::memcpy(&value, pvargSrc->pdecVal, sizeof(DECIMAL));
        value.vt = VT_DECIMAL;
    } else {
        value.vt = base;
        // Copies just the size of the scalar, since the caller's variable may be no larger;
        // VariantInit has already zeroed the rest.
        std::memcpy(&value.llVal, pvargSrc->byref, scalarSize(base));
    }
    if (FAILED(hr)) return hr;
    // value is finished before this point and no longer depends on the source, so pvarDest may be
    // the same variant as pvargSrc.
    hr = VariantClear(pvarDest);
    if (FAILED(hr)) {
        VariantClear(&value);
        return hr;
    }
    *pvarDest = value;
    return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt) {
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    if (!isValidVariantType(pvarSrc->vt)) return DISP_E_BADVARTYPE;
    // VT_VARIANT is let through although isValidVariantType refuses it: as a target it only strips
    // the reference and keeps the type found.
    if ((vt & VT_BYREF) || !(vt == VT_VARIANT || isValidVariantType(vt))) return DISP_E_BADVARTYPE;

    VARIANT value;  // the source, dereferenced
    VariantInit(&value);
    // coerce expects a by-value source, so references are resolved into a private copy first. That
    // copy also allows converting a variant in place.
    HRESULT hr = VariantCopyInd(&value, pvarSrc);
    if (FAILED(hr)) return hr;
    VARIANT result;
    VariantInit(&result);
    hr = coerce(value, result, lcid, wFlags, vt);
    VariantClear(&value);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    // The destination is released only after the conversion has succeeded, so on a failed
    // conversion the caller keeps the old value. The assignment below then hands over ownership,
    // and result must not be cleared after it.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

}  // extern "C"
