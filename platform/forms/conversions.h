// The Basic conversion functions and the run time's text of numbers and dates. Every function works in
// the run time's fixed locale (English, United States: "." decimal point, "," thousands, M/D/YYYY dates,
// h:mm:ss AM/PM times) whatever the process locale says.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "forms/string.h"
#include "forms/variant.h"

namespace trellis::forms {

// Text of a Double: 15 significant digits, no trailing zeros, no decimal point for a whole number,
// exponent form "1E+15", "1.5E-07" outside 1E-05 .. 1E+15. Single the same with 7 digits.
String formatDouble(double value);
String formatSingle(float value);
String formatCurrency(Currency value);
// "12/21/2024 10:15:32 AM"; the date alone when the time is midnight; the time alone on 12/30/1899.
String formatDate(Date value);
String formatTime(Date value);      // "10:15:32 AM"
String formatDateOnly(Date value);  // "12/21/2024"

// The coercion of a text to a number (what CDbl, CLng and the arithmetic on texts use): blanks around it,
// a sign or parentheses, a "$", digits with "," groups, a "." fraction, an exponent with E or D, or the
// prefixes &H (hexadecimal) and &O or & (octal). Anything else, an empty text included, is no number.
std::optional<double> parseNumber(std::u16string_view text);

// Val: the leading number of a text; blanks, tabs and line feeds anywhere are skipped; reading stops at
// the first character that cannot continue the number; a text without one gives 0. "&H" numbers of up
// to 4 digits are Integers ("&HFFFF" is -1), of up to 8 digits Longs.
double Val(const String& text);

// Round half to even, as CInt and CLng do.
double roundHalfEven(double value);

inline int16_t CInt(const Variant& v) { return v.toInteger(); }
inline int32_t CLng(const Variant& v) { return v.toLong(); }
inline uint8_t CByte(const Variant& v) { return v.toByte(); }
inline float CSng(const Variant& v) { return v.toSingle(); }
inline double CDbl(const Variant& v) { return v.toDouble(); }
inline bool CBool(const Variant& v) { return v.toBoolean(); }
inline Currency CCur(const Variant& v) { return v.toCurrency(); }
inline Date CDate(const Variant& v) { return v.toDate(); }
inline String CStr(const Variant& v) { return v.toString(); }
inline Variant CVar(const Variant& v) { return v; }
// Fix and Int: the whole part toward zero, and toward minus infinity.
Variant Fix(const Variant& v);
Variant Int(const Variant& v);
Variant Abs(const Variant& v);

// Hex and Oct: upper-case digits, no prefix, no leading zeros; a negative Integer shows its 4-digit and
// a negative Long its 8-digit two's complement (Hex(-1) = "FFFFFFFF", Hex(CInt(-1)) = "FFFF"). Values
// that are no Integer or Long are rounded to a Long first (error 6 outside its range).
String Hex(const Variant& v);
String Oct(const Variant& v);
// Str: the number's text with a leading blank for a number that is not negative (Str(5) = " 5").
String Str(const Variant& v);

// Format with the named formats ("General Number", "Currency", "Fixed", "Standard", "Percent",
// "Scientific", "Yes/No", "True/False", "On/Off", "General Date", "Long Date", "Medium Date", "Short Date",
// "Long Time", "Medium Time", "Short Time") and user patterns for numbers (0 # . , % E+ and literal
// text, with ; sections) and for dates and times (d dd ddd dddd m mm mmm mmmm yy yyyy h hh n nn s ss
// AM/PM am/pm : /). An empty format is CStr.
String Format(const Variant& value, const String& format = {});

// Dates.
Date DateSerial(int year, int month, int day);
Date TimeSerial(int hour, int minute, int second);
int Year(Date d);
int Month(Date d);
int Day(Date d);
int Weekday(Date d);  // 1 = Sunday
int Hour(Date d);
int Minute(Date d);
int Second(Date d);

}  // namespace trellis::forms
