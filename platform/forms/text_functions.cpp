/*
 * Implements Basic's text functions on UTF-16 strings. The functions take 1-based positions, check
 * them first, then convert to the 0-based offsets of std::u16string and back, with 0 standing for
 * not found. Bad arguments end in one shared error, while positions past the end mostly give an
 * empty text or 0. Letter case and the single-byte character codes are handled here by range and
 * table, without the system's locale.
 */
#include "forms/text_functions.h"

#include "forms/errors.h"

namespace trellis::forms {
namespace {

[[noreturn]] void invalidCall() { throw RuntimeError(vbErrInvalidCall); }

// Windows-1252's characters 0x80 to 0x9F; the rest of the code page is Latin-1.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Covers ASCII and Latin-1, where capitals lie 32 below the small letters. 0xF7 is the division
// sign and is left alone, as is 0xFF, whose capital lies outside Latin-1.
char16_t upper(char16_t c) {
    if (c >= u'a' && c <= u'z') return char16_t(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
    return c;
}
char16_t lower(char16_t c) {
    if (c >= u'A' && c <= u'Z') return char16_t(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);
    return c;
}

}  // namespace

int32_t Len(const String& s) { return int32_t(s.length()); }

String Left(const String& s, int32_t length) {
    if (length < 0) invalidCall();
    return String(s.u16().substr(0, size_t(length)));
}

String Right(const String& s, int32_t length) {
    if (length < 0) invalidCall();
    // Capped so that asking for more than the text holds returns all of it instead of wrapping the
    // subtraction below.
    size_t n = std::min(size_t(length), s.length());
    return String(s.u16().substr(s.length() - n));
}

String Mid(const String& s, int32_t start) {
    if (start < 1) invalidCall();
    if (size_t(start) > s.length()) return {};
    return String(s.u16().substr(size_t(start - 1)));
}

String Mid(const String& s, int32_t start, int32_t length) {
    if (start < 1 || length < 0) invalidCall();
    // Returns early because substr throws when its offset is past the end. A length that runs over
    // the end needs no check, since substr shortens it.
    if (size_t(start) > s.length()) return {};
    return String(s.u16().substr(size_t(start - 1), size_t(length)));
}

String LTrim(const String& s) {
    size_t b = s.u16().find_first_not_of(u' ');
    return b == std::u16string::npos ? String() : String(s.u16().substr(b));
}

String RTrim(const String& s) {
    size_t e = s.u16().find_last_not_of(u' ');
    return e == std::u16string::npos ? String() : String(s.u16().substr(0, e + 1));
}

String Trim(const String& s) { return LTrim(RTrim(s)); }

String UCase(const String& s) {
    std::u16string t = s.u16();
    for (char16_t& c : t) c = upper(c);
    return String(std::move(t));
}

String LCase(const String& s) {
    std::u16string t = s.u16();
    for (char16_t& c : t) c = lower(c);
    return String(std::move(t));
}

String Space(int32_t count) {
    if (count < 0) invalidCall();
    return String(size_t(count), u' ');
}

String StringOf(int32_t count, char16_t c) {
    if (count < 0) invalidCall();
    return String(size_t(count), c);
}

int32_t InStr(const String& s, const String& find) { return InStr(1, s, find); }

int32_t InStr(int32_t start, const String& s, const String& find) {
    if (start < 1) invalidCall();
    // An empty search text may also start one past the end: InStr(4, "abc", "") is 4, while a
    // start of 5 gives 0.
    if (size_t(start) > s.length() + (find.empty() ? 1 : 0)) return 0;
    if (find.empty()) return start;
    size_t p = s.u16().find(find.u16(), size_t(start - 1));
    return p == std::u16string::npos ? 0 : int32_t(p + 1);
}

int32_t InStrRev(const String& s, const String& find) {
    if (find.empty()) return int32_t(s.length());
    size_t p = s.u16().rfind(find.u16());
    return p == std::u16string::npos ? 0 : int32_t(p + 1);
}

String Replace(const String& s, const String& find, const String& with) {
    // An empty search text would match at every position without moving forward, and the loop
    // would not end.
    if (find.empty()) return s;
    std::u16string out;
    const std::u16string& t = s.u16();
    size_t pos = 0;
    for (;;) {
        size_t p = t.find(find.u16(), pos);
        if (p == std::u16string::npos) break;
        out += t.substr(pos, p - pos);
        out += with.u16();
        // Continues after the match in the source, so inserted text is not searched again:
        // replacing "aa" by "b" in "aaa" gives "ba".
        pos = p + find.length();
    }
    out += t.substr(pos);
    return String(std::move(out));
}

std::vector<String> Split(const String& s, const String& delimiter) {
    std::vector<String> parts;
    // An empty text gives no parts at all, not one empty part.
    if (s.empty()) return parts;
    if (delimiter.empty()) return {s};
    const std::u16string& t = s.u16();
    size_t pos = 0;
    for (;;) {
        size_t p = t.find(delimiter.u16(), pos);
        if (p == std::u16string::npos) break;
        parts.emplace_back(t.substr(pos, p - pos));
        pos = p + delimiter.length();
    }
    // The rest after the last delimiter is a part even when empty, so "a," gives "a" and "".
    parts.emplace_back(t.substr(pos));
    return parts;
}

String Join(const std::vector<String>& parts, const String& delimiter) {
    String out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += delimiter;
        out += parts[i];
    }
    return out;
}

int StrComp(const String& a, const String& b, bool textCompare) {
    // Both sides are folded by LCase and compared once more by code unit, so letters beyond
    // Latin-1 keep their case.
    if (textCompare) return StrComp(LCase(a), LCase(b), false);
    auto c = a <=> b;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

String Chr(int32_t code) {
    if (code < 0 || code > 255) invalidCall();
    // Code 133, for example, reads entry 5 of the table, 0x2026; codes outside 0x80 to 0x9F are
    // their own Unicode value.
    char16_t c = code >= 0x80 && code <= 0x9F ? kCp1252High[code - 0x80] : char16_t(code);
    return String(std::u16string(1, c));
}

String ChrW(int32_t code) {
    // Accepts both signed and unsigned forms of a 16-bit unit, so -1 and 65535 give the same
    // character and AscW's results can be passed back.
    if (code < -32768 || code > 65535) invalidCall();
    return String(std::u16string(1, char16_t(uint16_t(code))));
}

int32_t Asc(const String& s) {
    if (s.empty()) invalidCall();
    char16_t c = s[0];
    // These ranges have the same value in both encodings; the rest is looked up in reverse below,
    // and a character missing from the table gives '?', 63.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c) return 0x80 + i;
    return '?';
}

int32_t AscW(const String& s) {
    if (s.empty()) invalidCall();
    return int16_t(s[0]);
}

}  // namespace trellis::forms
