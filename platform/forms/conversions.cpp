/*
 * Turns Basic values into text and text into numbers, and takes Date values apart and puts them
 * together. Dates are day counts from 1899-12-30 with the time as a fraction; split turns one into
 * calendar and clock fields, which the date texts, date patterns and field functions read. Format
 * picks between named formats, formatDatePattern and formatNumberPattern. In the other direction
 * parseNumber demands that the whole text be a number, while Val reads as much of the start as
 * fits. Bad input surfaces either as an empty optional or as a RuntimeError thrown through raise.
 */
#include "forms/conversions.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace trellis::forms {
namespace {

[[noreturn]] void raise(int32_t number) { throw RuntimeError(number); }

// %.<digits>G in the "C" locale, with the exponent as the run time writes it ("1E+16", "1.5E-07").
std::string generalText(double value, int digits, bool isFloat) {
    if (std::isnan(value)) return "-1.#IND";
    if (std::isinf(value)) return value > 0 ? "1.#INF" : "-1.#INF";
    // Also catches negative zero, which to_chars would write as "-0".
    if (value == 0) return "0";
    char buf[64];
    std::to_chars_result r = isFloat ? std::to_chars(buf, buf + sizeof buf, float(value), std::chars_format::general, digits)
                                     : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, digits);
    std::string s(buf, r.ptr);
    for (char& c : s)
        if (c == 'e') c = 'E';
    return s;
}

constexpr int64_t kDaysTo1899 = -25569;  // 1899-12-30 relative to 1970-01-01

// Days from 1970-01-01 in the Gregorian calendar, extended backwards as well. The year is counted
// from March, so the leap day falls at its end and the month lengths before it follow one formula.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Floors the division so that years before 0 land in the right 400-year block; plain integer
    // division would round them towards zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Days before the month, with March as month 0: April gives (153 + 2) / 5 = 31, May (306 + 2)
    // / 5 = 61. The -3 is added in unsigned arithmetic and relies on its wrap-around.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// The inverse of daysFromCivil, working down from the 400-year block of 146097 days to the year,
// the month and the day.
void civilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes the leap days out before dividing by 365. For doe = 1460, the leap day closing the
    // fourth year, (1460 - 1) / 365 gives 3; without the correction it would already count as year
    // 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a March-based year, so they belong to the next calendar year.
    y = int(yy + (m <= 2));
}

// Calendar and clock fields of a Date: month and day count from 1, hour runs 0 to 23, and weekday
// runs from 1 for Sunday to 7 for Saturday.
struct Parts {
    int year, month, day, hour, minute, second, weekday;
};

// The whole part counts days and the size of the fraction is the time of day, also for negative
// values: -1.25 is 6:00 AM on 1899-12-29, not a quarter day before it.
Parts split(Date date) {
    double v = date.value;
    double whole = std::trunc(v);
    double frac = std::fabs(v - whole);
    // Rounds to the nearest second, since most clock times have no exact binary fraction and
    // truncating could show a time one second early.
    int64_t seconds = int64_t(std::llround(frac * 86400.0));
    if (seconds >= 86400) {  // rounding up to the next day
        seconds -= 86400;
        whole += v < 0 ? -1 : 1;
    }
    Parts p{};
    int64_t days = int64_t(whole) + kDaysTo1899;
    civilFromDays(days, p.year, p.month, p.day);
    p.hour = int(seconds / 3600);
    p.minute = int(seconds / 60 % 60);
    p.second = int(seconds % 60);
    // Adding 7 keeps the remainder from going negative for days before 1970. For 1899-12-30,
    // -25569 % 7 is -5, then (-5 + 7 + 4) % 7 + 1 = 7, a Saturday.
    p.weekday = int(((days % 7) + 7 + 4) % 7) + 1;  // 1970-01-01 was a Thursday (5)
    return p;
}

const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string twoDigits(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0; }

// &H / &O digits: up to 4 hex (6 octal) digits are an Integer, up to 8 hex (11 octal) a Long.
std::optional<double> radixValue(std::u16string_view digits, int radix) {
    // A bare "&H" or "&O" has no value; parseNumber then reports no number, while Val turns this
    // into 0.
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char16_t c : digits) {
        int d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else return std::nullopt;
        if (d >= radix) return std::nullopt;
        v = v * uint64_t(radix) + uint64_t(d);
        // Checked after every digit, so v cannot overflow its 64 bits however long the text is.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    // Reinterprets 16 bits as signed: &HFFFF is -1, but &H0FFFF has five digits and is 65535. For
    // octal the value decides instead of the digit count, so &O177777 is -1 as well.
    if (v <= 0xFFFF && (radix == 16 ? digits.size() <= 4 : v <= 0177777)) return double(int16_t(uint16_t(v)));
    return double(int32_t(uint32_t(v)));
}

// Digits of |value| rounded to `decimals` places: integer part and fraction part as texts.
void fixedDigits(double value, int decimals, std::string& whole, std::string& fraction) {
    // The largest double has 309 digits before the point, which leaves room for 89 decimals.
    char buf[400];
    // The sign is dropped here; callers that need it put it back themselves.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(value));
    std::string s = buf;
    size_t dot = s.find('.');
    whole = dot == std::string::npos ? s : s.substr(0, dot);
    fraction = dot == std::string::npos ? "" : s.substr(dot + 1);
}

// Expects plain digits. A comma follows a digit when the count of digits still to come is a
// multiple of three: in "1234567" that is after the 1 (6 left) and the 4 (3 left).
std::string groupThousands(const std::string& whole) {
    std::string out;
    int n = int(whole.size());
    for (int i = 0; i < n; ++i) {
        out += whole[size_t(i)];
        int left = n - 1 - i;
        if (left > 0 && left % 3 == 0) out += ',';
    }
    return out;
}

std::string timeText(const Parts& p) {
    // Hours 0 and 12 both read as 12; only the AM or PM tells them apart.
    int h12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
    return std::to_string(h12) + ":" + twoDigits(p.minute) + ":" + twoDigits(p.second) + (p.hour < 12 ? " AM" : " PM");
}

std::string dateText(const Parts& p) {
    return std::to_string(p.month) + "/" + std::to_string(p.day) + "/" + std::to_string(p.year);
}

// The casts to unsigned char matter: tolower is undefined for negative char values, which UTF-8
// bytes can be.
bool equalsNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    return true;
}

// ---- User formats for numbers.

std::string formatNumberPattern(double value, const std::string& pattern) {
    // Split into the literal prefix/suffix and the digit part; collect the placeholders.
    bool percent = pattern.find('%') != std::string::npos;
    // Scaled before the exponent and the decimals are worked out, so 0.256 with "0.00%" gives
    // "25.60%". The sign itself is copied later as a literal.
    if (percent) value *= 100;
    size_t expPos = std::string::npos;
    for (size_t i = 0; i + 1 < pattern.size(); ++i)
        if ((pattern[i] == 'E' || pattern[i] == 'e') && (pattern[i + 1] == '+' || pattern[i + 1] == '-')) {
            expPos = i;
            break;
        }
    std::string mantissaPattern = expPos == std::string::npos ? pattern : pattern.substr(0, expPos);
    // The first walk counts placeholders on each side of the point. Zeros set the minimum digits
    // shown, while 0 and # together set the decimals to round to.
    int intZeros = 0, intDigits = 0, fracZeros = 0, fracDigits = 0;
    bool seenDot = false, thousands = false;
    for (size_t i = 0; i < mantissaPattern.size(); ++i) {
        char c = mantissaPattern[i];
        if (c == '"') {
            size_t e = mantissaPattern.find('"', i + 1);
            i = e == std::string::npos ? mantissaPattern.size() : e;
            continue;
        }
        if (c == '\\') {
            // Skips the escaped character, so "\0" is a literal 0 and not a placeholder.
            ++i;
            continue;
        }
        if (c == '.') seenDot = true;
        else if (c == ',' && !seenDot) thousands = true;
        else if (c == '0' || c == '#') {
            if (seenDot) ++(c == '0' ? fracZeros : fracDigits);
            else ++(c == '0' ? intZeros : intDigits);
        }
    }
    int decimals = fracZeros + fracDigits;
    int exponent = 0;
    // Zero keeps exponent 0, since its logarithm is not finite. Otherwise the value is scaled to
    // fill the integer placeholders: 12000 with "##0.0E+0" has exponent 4 - 2 = 2 and becomes
    // "120.0E+2".
    if (expPos != std::string::npos && value != 0) {
        exponent = int(std::floor(std::log10(std::fabs(value))));
        int intPlaces = std::max(1, intZeros + intDigits);
        exponent -= intPlaces - 1;
        value /= std::pow(10.0, exponent);
    }
    std::string whole, fraction;
    // Rounding to the full number of decimals comes first and trimming the optional zeros after
    // it: 1.5 with "0.0##" goes from "1.500" to "1.5".
    fixedDigits(value, decimals, whole, fraction);
    // Trim optional fraction digits (#) that are zeros.
    while (int(fraction.size()) > fracZeros && !fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // Without a 0 before the point the lone zero is not shown, so 0.5 with "#.##" gives ".5".
    if (whole == "0" && intZeros == 0) whole.clear();
    while (int(whole.size()) < intZeros) whole = "0" + whole;
    // Grouping must follow the zero padding: 12 with "0,000" becomes "0012" and then "0,012".
    if (thousands) whole = groupThousands(whole);
    // Rebuild: literals before the first placeholder, the number, literals after.
    std::string prefix, suffix;
    bool inNumber = false, afterNumber = false;
    // This second walk has to step over quotes and escapes just as the counting walk does;
    // otherwise a character counted as a placeholder could also appear as a literal.
    for (size_t i = 0; i < mantissaPattern.size(); ++i) {
        char c = mantissaPattern[i];
        std::string lit;
        if (c == '"') {
            size_t e = mantissaPattern.find('"', i + 1);
            lit = mantissaPattern.substr(i + 1, (e == std::string::npos ? mantissaPattern.size() : e) - i - 1);
            i = e == std::string::npos ? mantissaPattern.size() : e;
        } else if (c == '\\' && i + 1 < mantissaPattern.size()) {
            lit = std::string(1, mantissaPattern[++i]);
        } else if (c == '0' || c == '#' || c == '.' || (c == ',' && inNumber)) {
            inNumber = true;
            continue;
        } else {
            lit = std::string(1, c);
        }
        if (inNumber) afterNumber = true;
        (afterNumber ? suffix : prefix) += lit;
    }
    std::string number = whole;
    // A point with only # after it stays even when no fraction digits are left: 5 with "0.##"
    // gives "5.".
    if (seenDot && (!fraction.empty() || fracZeros > 0)) number += "." + fraction;
    else if (seenDot && fracDigits > 0) number += ".";
    if (expPos != std::string::npos) {
        // "E+" writes a sign for both directions, "E-" writes only a minus. The placeholders after
        // it set the least number of exponent digits, so 12345 with "0.00E+00" gives "1.23E+04".
        char sign = pattern[expPos + 1];
        size_t k = expPos + 2;
        int expZeros = 0;
        while (k < pattern.size() && (pattern[k] == '0' || pattern[k] == '#')) ++expZeros, ++k;
        std::string e = std::to_string(std::abs(exponent));
        while (int(e.size()) < expZeros) e = "0" + e;
        number += std::string(1, pattern[expPos]) + (exponent < 0 ? "-" : (sign == '+' ? "+" : "")) + e;
        suffix += pattern.substr(k);
    }
    return prefix + number + suffix;
}

// A single matching letter anywhere is enough, so Format asks this only for patterns without 0 or
// #.
bool hasDateTokens(const std::string& f) {
    for (char c : f) {
        char l = char(std::tolower((unsigned char)c));
        if (l == 'd' || l == 'y' || l == 'h' || l == 'n' || l == 's' || l == 'm' || l == 'q' || l == 'w') return true;
    }
    return false;
}

// Walks the pattern in runs of the same letter, ignoring case; the length of a run selects the
// form, as in d, dd, ddd and dddd. Characters that match no token are copied.
std::string formatDatePattern(Date date, const std::string& f) {
    Parts p = split(date);
    std::string out;
    bool ampm = false;
    {
        std::string lower;
        for (char c : f) lower += char(std::tolower((unsigned char)c));
        // Must be known before the walk starts, because the hour usually stands before the marker:
        // 15:04 with "hh:nn AM/PM" needs "03" long before the "PM" is reached.
        ampm = lower.find("am/pm") != std::string::npos || lower.find("a/p") != std::string::npos;
    }
    // Stays set across separators, so that the m in "h:mm" is still recognised as minutes.
    bool lastWasHour = false;
    for (size_t i = 0; i < f.size();) {
        char c = f[i];
        char l = char(std::tolower((unsigned char)c));
        size_t run = 1;
        while (i + run < f.size() && std::tolower((unsigned char)f[i + run]) == l) ++run;
        if (l == 'd') {
            if (run == 1) out += std::to_string(p.day);
            else if (run == 2) out += twoDigits(p.day);
            else if (run == 3) out += std::string(kDays[p.weekday - 1]).substr(0, 3);
            else if (run == 4) out += kDays[p.weekday - 1];
            else if (run == 5) out += dateText(p);
            i += run;
            lastWasHour = false;
        } else if (l == 'y') {
            out += run >= 3 ? std::to_string(p.year) : twoDigits(p.year % 100);
            i += run;
        } else if (l == 'm') {
            // m after h (or before s) is minutes.
            size_t k = i + run;
            while (k < f.size() && (f[k] == ':' || f[k] == ' ')) ++k;
            // In "mm/dd/yyyy hh:mm" the first mm is the month and the second the minutes; in
            // "mm:ss" the s after the colon makes it minutes without an hour.
            bool minutes = lastWasHour || (k < f.size() && std::tolower((unsigned char)f[k]) == 's');
            if (minutes) out += run >= 2 ? twoDigits(p.minute) : std::to_string(p.minute);
            else if (run == 1) out += std::to_string(p.month);
            else if (run == 2) out += twoDigits(p.month);
            else if (run == 3) out += std::string(kMonths[p.month - 1]).substr(0, 3);
            else out += kMonths[p.month - 1];
            i += run;
            lastWasHour = false;
        } else if (l == 'h') {
            int h = ampm ? (p.hour % 12 == 0 ? 12 : p.hour % 12) : p.hour;
            out += run >= 2 ? twoDigits(h) : std::to_string(h);
            i += run;
            lastWasHour = true;
        } else if (l == 'n') {
            out += run >= 2 ? twoDigits(p.minute) : std::to_string(p.minute);
            i += run;
            lastWasHour = false;
        } else if (l == 's') {
            out += run >= 2 ? twoDigits(p.second) : std::to_string(p.second);
            i += run;
            lastWasHour = false;
        } else if (l == 'a' && equalsNoCase(f.substr(i, 5), "am/pm")) {
            // The case of the marker's first letter in the pattern decides the case of the output.
            bool upper = std::isupper((unsigned char)f[i]);
            out += p.hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
            i += 5;
        } else if (l == 'a' && equalsNoCase(f.substr(i, 3), "a/p")) {
            bool upper = std::isupper((unsigned char)f[i]);
            out += p.hour < 12 ? (upper ? "A" : "a") : (upper ? "P" : "p");
            i += 3;
        } else if (c == '"') {
            size_t e = f.find('"', i + 1);
            out += f.substr(i + 1, (e == std::string::npos ? f.size() : e) - i - 1);
            i = e == std::string::npos ? f.size() : e + 1;
        } else if (c == '\\' && i + 1 < f.size()) {
            out += f[i + 1];
            i += 2;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace

// 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2. The result follows the floating-point rounding mode in
// force, so code that changes the mode changes this too.
double roundHalfEven(double value) {
    double r = std::nearbyint(value);  // the default rounding mode rounds halves to even
    return r;
}

// Fifteen digits hide the binary remainder of decimal fractions: 0.1 + 0.2 is written "0.3".
String formatDouble(double value) { return String(generalText(value, 15, false)); }
String formatSingle(float value) { return String(generalText(value, 7, true)); }

// The scaled integer counts ten-thousandths, so the text is made without floating point and is
// exact: 10500 splits into 1 and 500, padded to "0500", trimmed to "05", giving "1.05".
String formatCurrency(Currency value) {
    int64_t v = value.scaled;
    bool negative = v < 0;
    // Negates in two steps because the lowest int64_t has no positive counterpart and a plain -v
    // would overflow.
    uint64_t u = negative ? uint64_t(-(v + 1)) + 1 : uint64_t(v);
    std::string whole = std::to_string(u / 10000);
    std::string frac = std::to_string(u % 10000);
    while (frac.size() < 4) frac = "0" + frac;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return String((negative ? "-" : "") + whole + (frac.empty() ? "" : "." + frac));
}

String formatTime(Date value) { return String(timeText(split(value))); }
String formatDateOnly(Date value) { return String(dateText(split(value))); }

String formatDate(Date value) {
    Parts p = split(value);
    double whole = std::trunc(value.value);
    bool hasTime = p.hour || p.minute || p.second;
    // Day 0 stands for "no date", so only the time is written: 0.5 gives "12:00:00 PM". On other
    // days a time of midnight is left out.
    if (whole == 0) return String(timeText(p));
    if (!hasTime) return String(dateText(p));
    return String(dateText(p) + " " + timeText(p));
}

// Accepts surrounding blanks, a dollar sign, thousands commas, a sign before or after, and
// parentheses for negative: "(1,234.50)" is -1234.5. Text that is not a number as a whole gives an
// empty optional; one out of range raises error 6.
std::optional<double> parseNumber(std::u16string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    std::u16string_view t = text.substr(b, e - b);
    if (t.empty()) return std::nullopt;
    if (t[0] == u'&') {
        if (t.size() >= 2 && (t[1] == u'H' || t[1] == u'h')) return radixValue(t.substr(2), 16);
        if (t.size() >= 2 && (t[1] == u'O' || t[1] == u'o')) return radixValue(t.substr(2), 8);
        // An ampersand without a letter means octal: "&17" is 15.
        return radixValue(t.substr(1), 8);
    }
    bool negative = false, parens = false;
    size_t i = 0;
    if (t[i] == u'(') parens = true, ++i;
    auto skipBlanks = [&] {
        while (i < t.size() && isBlank(t[i])) ++i;
    };
    skipBlanks();
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i] == u'-', ++i;
    skipBlanks();
    if (i < t.size() && t[i] == u'$') ++i;
    skipBlanks();
    if (!negative && i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i] == u'-', ++i;
    std::string digits;
    bool any = false;
    // Commas count only after the first digit and are dropped without a check of the group sizes.
    while (i < t.size() && ((t[i] >= u'0' && t[i] <= u'9') || (t[i] == u',' && any))) {
        if (t[i] != u',') digits += char(t[i]), any = true;
        ++i;
    }
    if (i < t.size() && t[i] == u'.') {
        digits += '.';
        ++i;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') digits += char(t[i++]), any = true;
    }
    if (!any) return std::nullopt;
    // D marks an exponent as E does; it is rewritten as "e" because from_chars knows no D.
    if (i < t.size() && (t[i] == u'E' || t[i] == u'e' || t[i] == u'D' || t[i] == u'd')) {
        std::string exp = "e";
        size_t k = i + 1;
        if (k < t.size() && (t[k] == u'+' || t[k] == u'-')) exp += char(t[k++]);
        size_t start = k;
        while (k < t.size() && t[k] >= u'0' && t[k] <= u'9') exp += char(t[k++]);
        // An exponent letter without digits spoils the whole number here, whereas Val ignores it.
        if (k == start) return std::nullopt;
        digits += exp;
        i = k;
    }
    skipBlanks();
    if (!negative && i < t.size() && (t[i] == u'-' || t[i] == u'+')) negative = t[i] == u'-', ++i, skipBlanks();
    if (parens) {
        // Parentheses already mean negative, so "(-5)" is refused along with a missing closing
        // parenthesis.
        if (i >= t.size() || t[i] != u')' || negative) return std::nullopt;
        negative = true;
        ++i;
    }
    if (i != t.size()) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec == std::errc::result_out_of_range) raise(vbErrOverflow);
    if (r.ec != std::errc()) return std::nullopt;
    return negative ? -v : v;
}

// Reads the longest numeric start and ignores the rest: "12 34 Main" is 1234, since blanks vanish
// even between digits. Text without a leading number gives 0 and not an error.
double Val(const String& text) {
    // The characters that count, blanks, tabs and line feeds removed.
    std::u16string t;
    for (char16_t c : text.u16())
        if (c != u' ' && c != u'\t' && c != u'\n') t += c;
    size_t i = 0;
    if (t.size() >= 2 && t[0] == u'&') {
        int radix = (t[1] == u'H' || t[1] == u'h') ? 16 : 8;
        size_t k = (t[1] == u'H' || t[1] == u'h' || t[1] == u'O' || t[1] == u'o') ? 2 : 1;
        size_t start = k;
        while (k < t.size()) {
            char16_t c = t[k];
            bool ok = radix == 16 ? ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))
                                  : (c >= u'0' && c <= u'7');
            if (!ok) break;
            ++k;
        }
        auto v = radixValue(std::u16string_view(t).substr(start, k - start), radix);
        // The loop let only valid digits through, so an empty result after at least one digit
        // means more than 32 bits. "&H" alone falls through to 0.
        if (k > start && !v) raise(vbErrOverflow);
        return v.value_or(0);
    }
    std::string digits;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) digits += char(t[i++]);
    size_t mantissaStart = digits.size();
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') digits += char(t[i++]);
    if (i < t.size() && t[i] == u'.') {
        digits += '.';
        ++i;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') digits += char(t[i++]);
    }
    bool anyDigit = false;
    for (size_t k = mantissaStart; k < digits.size(); ++k) anyDigit |= digits[k] >= '0' && digits[k] <= '9';
    if (!anyDigit) return 0;
    if (i < t.size() && (t[i] == u'E' || t[i] == u'e' || t[i] == u'D' || t[i] == u'd')) {
        std::string exp = "e";
        size_t k = i + 1;
        if (k < t.size() && (t[k] == u'+' || t[k] == u'-')) exp += char(t[k++]);
        size_t start = k;
        while (k < t.size() && t[k] >= u'0' && t[k] <= u'9') exp += char(t[k++]);
        // Without digits the exponent letter counts as trailing text: "5E" is 5, "2E3" is 2000.
        if (k > start) digits += exp;
    }
    const char* first = digits.data();
    // from_chars takes a leading minus but no leading plus.
    if (*first == '+') ++first;
    double v = 0;
    auto r = std::from_chars(first, digits.data() + digits.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as 0; overflow is error 6.
        bool small = digits.find("e-") != std::string::npos;
        if (!small) raise(vbErrOverflow);
        return 0;
    }
    return v;
}

// Cuts towards zero, so -2.7 gives -2 where Int gives -3. Null passes through, whole-number types
// come back unchanged, and types without their own case are computed as Double.
Variant Fix(const Variant& v) {
    if (v.isNull()) return v;
    switch (v.type()) {
        case vbInteger:
        case vbLong:
        case vbByte: return v;
        case vbSingle: return Variant(std::trunc(v.toSingle()));
        // Integer division drops the four decimals towards zero: -25000 (-2.5) becomes -20000
        // (-2).
        case vbCurrency: return Variant(Currency{v.toCurrency().scaled / 10000 * 10000});
        default: return Variant(std::trunc(v.toDouble()));
    }
}

Variant Int(const Variant& v) {
    if (v.isNull()) return v;
    switch (v.type()) {
        case vbInteger:
        case vbLong:
        case vbByte: return v;
        case vbSingle: return Variant(std::floor(v.toSingle()));
        case vbCurrency: return Variant(Currency::fromDouble(std::floor(v.toCurrency().toDouble())));
        default: return Variant(std::floor(v.toDouble()));
    }
}

Variant Abs(const Variant& v) {
    if (v.isNull()) return v;
    if (compare(v, Variant(int16_t(0))) < 0) return -v;
    // A string or Empty that is not below zero still has to come back as a number, not as itself.
    if (v.type() == vbString || v.isEmpty()) return Variant(v.toDouble());
    return v;
}

// Negative values show their two's complement at the width of their type: -1 is FFFF as an Integer
// and FFFFFFFF as a Long.
String Hex(const Variant& v) {
    char buf[16];
    if (v.type() == vbInteger || v.type() == vbByte) {
        std::snprintf(buf, sizeof buf, "%X", unsigned(uint16_t(v.toInteger())));
    } else {
        std::snprintf(buf, sizeof buf, "%X", unsigned(uint32_t(v.toLong())));
    }
    return String(buf);
}

String Oct(const Variant& v) {
    char buf[16];
    if (v.type() == vbInteger || v.type() == vbByte) {
        std::snprintf(buf, sizeof buf, "%o", unsigned(uint16_t(v.toInteger())));
    } else {
        std::snprintf(buf, sizeof buf, "%o", unsigned(uint32_t(v.toLong())));
    }
    return String(buf);
}

String Str(const Variant& v) {
    if (v.isNull()) raise(vbErrInvalidUseOfNull);
    if (v.type() == vbString && !v.isNumeric()) raise(vbErrTypeMismatch);
    Variant n = v.type() == vbString ? Variant(v.toDouble()) : v;
    if (n.type() == vbBoolean) n = Variant(int16_t(n.toBoolean() ? -1 : 0));
    std::string s = n.toString().utf8();
    // Str writes no zero before the decimal point: Str(0.5) = " .5".
    if (s.rfind("0.", 0) == 0) s.erase(0, 1);
    else if (s.rfind("-0.", 0) == 0) s.erase(1, 1);
    // The leading blank holds the place of the minus sign: 5 gives " 5", -5 gives "-5".
    if (s.empty() || s[0] != '-') s = " " + s;
    return String(s);
}

// The order of the tests matters: named formats come first, since letters in a name such as "Short
// Date" would otherwise be read as date tokens. Then come dates, text that is not numeric, and
// last the numeric sections.
String Format(const Variant& value, const String& formatText) {
    std::string f = formatText.utf8();
    if (f.empty()) return value.isNull() ? String() : value.toString();
    if (value.isNull()) return String();
    // Named formats.
    if (equalsNoCase(f, "General Number")) return Variant(value.toDouble()).toString();
    if (equalsNoCase(f, "Currency")) {
        double d = value.toDouble();
        std::string whole, frac;
        fixedDigits(d, 2, whole, frac);
        // fixedDigits gives no sign, so negatives are marked by parentheses: -1234.5 is
        // "($1,234.50)".
        std::string s = "$" + groupThousands(whole) + "." + frac;
        return String(d < 0 ? "(" + s + ")" : s);
    }
    if (equalsNoCase(f, "Fixed")) return Format(value, "0.00");
    if (equalsNoCase(f, "Standard")) return Format(value, "#,##0.00");
    if (equalsNoCase(f, "Percent")) return Format(value, "0.00%");
    if (equalsNoCase(f, "Scientific")) return Format(value, "0.00E+00");
    if (equalsNoCase(f, "Yes/No")) return value.toDouble() != 0 ? "Yes" : "No";
    if (equalsNoCase(f, "True/False")) return value.toDouble() != 0 ? "True" : "False";
    if (equalsNoCase(f, "On/Off")) return value.toDouble() != 0 ? "On" : "Off";
    if (equalsNoCase(f, "General Date")) return formatDate(value.toDate());
    if (equalsNoCase(f, "Long Date")) return String(formatDatePattern(value.toDate(), "dddd, mmmm d, yyyy"));
    if (equalsNoCase(f, "Medium Date")) return String(formatDatePattern(value.toDate(), "dd-mmm-yy"));
    if (equalsNoCase(f, "Short Date")) return formatDateOnly(value.toDate());
    if (equalsNoCase(f, "Long Time")) return formatTime(value.toDate());
    if (equalsNoCase(f, "Medium Time")) return String(formatDatePattern(value.toDate(), "hh:nn AM/PM"));
    if (equalsNoCase(f, "Short Time")) return String(formatDatePattern(value.toDate(), "hh:nn"));

    bool numericPattern = f.find_first_of("0#") != std::string::npos;
    // A Date value takes the date route whatever the pattern holds. A plain number does so only
    // for a pattern with date letters and no digit placeholder: 0 with "yyyy" gives "1899".
    if (value.type() == vbDate || (!numericPattern && hasDateTokens(f) && value.type() != vbString)) {
        return String(formatDatePattern(value.toDate(), f));
    }
    // Text that is no number is returned as it is, with the pattern ignored.
    if (value.type() == vbString && !value.isNumeric()) return value.toString();
    double d = value.toDouble();
    // Sections: positive;negative;zero.
    std::vector<std::string> sections;
    {
        std::string cur;
        bool quoted = false;
        for (char c : f) {
            if (c == '"') quoted = !quoted;
            // A semicolon inside quotes is literal text. The quotes stay in the section, as
            // formatNumberPattern interprets them itself.
            if (c == ';' && !quoted) {
                sections.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        // Pushed even when empty, so sections[0] exists for the fallback below.
        sections.push_back(cur);
    }
    if (d == 0 && sections.size() >= 3 && !sections[2].empty()) return String(formatNumberPattern(0, sections[2]));
    // The negative section gets the value without its sign and shows it in its own way: -5 with
    // "0.00;(0.00)" gives "(5.00)". An empty section falls back to the first.
    if (d < 0 && sections.size() >= 2 && !sections[1].empty()) return String(formatNumberPattern(-d, sections[1]));
    std::string s = formatNumberPattern(d, sections[0]);
    if (d < 0) {
        // A negative number in a one-section format keeps its sign unless it rounded to zero.
        bool nonzero = s.find_first_of("123456789") != std::string::npos;
        // The minus goes before the literals too: -5 with "$0.00" gives "-$5.00".
        if (nonzero) s = "-" + s;
    }
    return String(s);
}

Date DateSerial(int year, int month, int day) {
    // Months and days outside their ranges roll over, as DateSerial lets them.
    int64_t y = year, m = month - 1;
    // Floors the year carry for months below 1: month 0 makes m = -1, which takes 12 / 12 = 1 year
    // off, and the next line turns m into 11, December.
    y += m >= 0 ? m / 12 : -((11 - m) / 12);
    m = ((m % 12) + 12) % 12;
    // The day is added to the first of the month as a plain offset, so day 0 of March 2024 is
    // February 29.
    int64_t days = daysFromCivil(y, unsigned(m + 1), 1) + (day - 1) - kDaysTo1899;
    return Date{double(days)};
}

Date TimeSerial(int hour, int minute, int second) {
    // Computed in double so large arguments do not overflow int. Parts beyond their range carry
    // over: 90 minutes is 5400 / 86400 = 0.0625, or 1:30.
    return Date{(double(hour) * 3600 + double(minute) * 60 + double(second)) / 86400.0};
}

// These accessors all go through split and so share its rounding to the whole second; Second never
// returns 60.
int Year(Date d) { return split(d).year; }
int Month(Date d) { return split(d).month; }
int Day(Date d) { return split(d).day; }
int Weekday(Date d) { return split(d).weekday; }
int Hour(Date d) { return split(d).hour; }
int Minute(Date d) { return split(d).minute; }
int Second(Date d) { return split(d).second; }

}  // namespace trellis::forms
