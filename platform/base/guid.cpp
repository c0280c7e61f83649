// GUID text forms, parsing and generation.
#include "base/guid.h"

#include <cstdio>
#include <random>

namespace trellis {
namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

// Writes the 36 characters "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" into out.
void formatCore(REFGUID g, const char* digits, char* out) {
    // Emits the most significant nibble first, so the integer fields print as numbers whatever
    // their byte order in memory: put(0x1A2B, 4) shifts by 12, 8, 4 and 0 and writes "1A2B".
    auto put = [&](uint64_t v, int nibbles) {
        for (int i = nibbles - 1; i >= 0; --i) *out++ = digits[(v >> (i * 4)) & 0xF];
    };
    put(g.Data1, 8);
    *out++ = '-';
    put(g.Data2, 4);
    *out++ = '-';
    put(g.Data3, 4);
    *out++ = '-';
    // Data4 is a byte array, so it prints in memory order; its first two bytes form the fourth
    // group and the other six the last.
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    *out++ = '-';
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
}

// Takes char32_t so that a UTF-16 unit is compared whole: 0x0141 cut to a byte would pass for 'A'.
// Returns -1 for a non-digit.
int hexValue(char32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

template <class Char>
std::optional<GUID> parseAny(std::basic_string_view<Char> text, bool allowBare) {
    // The length checks come first because the reads below have no bounds checks. Both accepted
    // forms leave exactly 36 characters: 32 digits and 4 dashes.
    if (text.size() == 38) {
        if (text.front() != Char('{') || text.back() != Char('}')) return std::nullopt;
        text = text.substr(1, 36);
    } else if (!(allowBare && text.size() == 36)) {
        return std::nullopt;
    }
    size_t pos = 0;
    bool ok = true;
    auto hex = [&](int nibbles) -> uint64_t {
        uint64_t v = 0;
        for (int i = 0; i < nibbles; ++i) {
            int d = hexValue(char32_t(text[pos++]));
            // A bad digit only clears ok; pos still advances, so parsing runs to the end and the
            // result is rejected there.
            if (d < 0) ok = false;
            v = (v << 4) | uint64_t(d < 0 ? 0 : d);
        }
        return v;
    };
    auto dash = [&] {
        if (text[pos++] != Char('-')) ok = false;
    };
    GUID g{};
    g.Data1 = uint32_t(hex(8));
    dash();
    g.Data2 = uint16_t(hex(4));
    dash();
    g.Data3 = uint16_t(hex(4));
    dash();
    g.Data4[0] = uint8_t(hex(2));
    g.Data4[1] = uint8_t(hex(2));
    dash();
    for (int i = 2; i < 8; ++i) g.Data4[i] = uint8_t(hex(2));
    if (!ok) return std::nullopt;
    return g;
}

}  // namespace

std::string guidToString(REFGUID g) {
    // Two braces plus 36 characters, with no terminating zero, hence the explicit length below.
    char buf[38];
    buf[0] = '{';
    formatCore(g, kUpper, buf + 1);
    buf[37] = '}';
    return std::string(buf, 38);
}

std::u16string guidToString16(REFGUID g) {
    std::string s = guidToString(g);
    return std::u16string(s.begin(), s.end());
}

std::string guidToUuidString(REFGUID g) {
    char buf[36];
    formatCore(g, kLower, buf);
    return std::string(buf, 36);
}

std::optional<GUID> parseGuid(std::string_view text, bool allowBare) { return parseAny(text, allowBare); }
std::optional<GUID> parseGuid(std::u16string_view text, bool allowBare) { return parseAny(text, allowBare); }

GUID newGuid() {
    GUID g{};
    bool filled = false;
    if (FILE* f = std::fopen("/dev/urandom", "rb")) {
        // A short read counts as failure, and the fallback then overwrites all 16 bytes.
        filled = std::fread(&g, 1, sizeof g, f) == sizeof g;
        std::fclose(f);
    }
    if (!filled) {
        static thread_local std::mt19937_64 engine{std::random_device{}()};
        uint64_t a = engine(), b = engine();
        std::memcpy(&g, &a, 8);
        std::memcpy(reinterpret_cast<char*>(&g) + 8, &b, 8);
    }
    // Keeps the low 12 bits: 0xABCD becomes 0x4BCD, so the third text group starts with 4.
    g.Data3 = uint16_t((g.Data3 & 0x0FFF) | 0x4000);  // version 4
    // Keeps the low 6 bits: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, A or B.
    g.Data4[0] = uint8_t((g.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    return g;
}

}  // namespace trellis

extern "C" int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    // 38 characters plus the terminating zero; the count returned on success includes that zero.
    if (!lpsz || cchMax < 39) return 0;
    std::string s = trellis::guidToString(rguid);
    for (size_t i = 0; i < s.size(); ++i) lpsz[i] = OLECHAR(s[i]);
    lpsz[38] = 0;
    return 39;
}

namespace {
std::u16string_view view16(LPCOLESTR p) {
    size_t n = 0;
    while (p[n]) ++n;
    return {p, n};
}
}  // namespace

// Null text succeeds with GUID_NULL, while malformed text also stores GUID_NULL but fails, so only
// the return value tells them apart. Braces are required.
STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid) return E_INVALIDARG;
    if (!lpsz) {
        *pclsid = GUID_NULL;
        return S_OK;
    }
    auto g = trellis::parseGuid(view16(lpsz));
    if (!g) {
        *pclsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    *pclsid = *g;
    return S_OK;
}

// Same rules as CLSIDFromString, except for the error code on malformed text.
STDAPI IIDFromString(LPCOLESTR lpsz, IID* lpiid) {
    if (!lpiid) return E_INVALIDARG;
    if (!lpsz) {
        *lpiid = GUID_NULL;
        return S_OK;
    }
    auto g = trellis::parseGuid(view16(lpsz));
    if (!g) {
        *lpiid = GUID_NULL;
        return CO_E_IIDSTRING;
    }
    *lpiid = *g;
    return S_OK;
}

STDAPI CoCreateGuid(GUID* pguid) {
    if (!pguid) return E_INVALIDARG;
    *pguid = trellis::newGuid();
    return S_OK;
}
