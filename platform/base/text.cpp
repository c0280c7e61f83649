// UTF-8 <-> UTF-16 conversion and ASCII case helpers. Ill-formed input becomes U+FFFD.
#include "base/text.h"

namespace trellis {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The three thresholds pick the shortest encoding, so c must already be a valid code point: U+20AC
// falls in the third branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Code points from 0x10000 up need a surrogate pair, built from the 20 bits left after subtracting
// 0x10000. U+1F600 leaves 0xF600, which gives D83D and DE00.
void appendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += char16_t(c);
    } else {
        c -= 0x10000;
        out += char16_t(0xD800 + (c >> 10));
        out += char16_t(0xDC00 + (c & 0x3FF));
    }
}

// Bytes of 0x80 and above pass through unchanged, so multi-byte UTF-8 sequences survive case
// folding.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char16_t asciiLower16(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }

}  // namespace

std::string toUtf8(std::u16string_view text) {
    std::string out;
    // A lower bound only: a unit can take up to three bytes, and the string then grows by itself.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // Each half carries ten bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
                // and the extra ++i consumes the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
                ++i;
            } else {
                c = kReplacement;  // lone high surrogate
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = kReplacement;  // lone low surrogate
        }
        appendUtf8(out, c);
    }
    return out;
}

std::string toUtf8(const OLECHAR* text) {
    if (!text) return {};
    return toUtf8(std::u16string_view(text, length16(text)));
}

std::u16string toUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    // The bounds check comes first, so a sequence cut off at the end of the text fails here and is
    // not read past.
    auto cont = [&](size_t k) { return k < n && (uint8_t(text[k]) & 0xC0) == 0x80; };
    while (i < n) {
        uint8_t b = uint8_t(text[i]);
        char32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            // Leads C0 and C1 are left out because they could only start overlong forms of ASCII.
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
            c = ((b & 0x1F) << 6) | (uint8_t(text[i + 1]) & 0x3F);
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
            c = ((b & 0x0F) << 12) | ((uint8_t(text[i + 1]) & 0x3F) << 6) | (uint8_t(text[i + 2]) & 0x3F);
            len = 3;
            if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;  // overlong or surrogate
        } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            c = ((b & 0x07) << 18) | ((uint8_t(text[i + 1]) & 0x3F) << 12) | ((uint8_t(text[i + 2]) & 0x3F) << 6) |
                (uint8_t(text[i + 3]) & 0x3F);
            len = 4;
            // F0 can start an overlong form and F4 can go past the last code point, so the decoded
            // value is checked too.
            if (c < 0x10000 || c > 0x10FFFF) c = kReplacement;
        } else {
            // Only one byte is skipped, so the next is tried as a new lead: E2 82 41 gives two
            // U+FFFD and then "A".
            c = kReplacement;
            len = 1;
        }
        appendUtf16(out, c);
        i += len;
    }
    return out;
}

size_t length16(const OLECHAR* text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

bool equalsNoCase(std::u16string_view a, std::u16string_view b) {
    // Folding never changes the length, so different sizes can't match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower16(a[i]) != asciiLower16(b[i])) return false;
    return true;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

}  // namespace trellis
