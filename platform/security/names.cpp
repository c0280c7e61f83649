/*
 * Answers questions about names and SIDs from two constant tables and converts SIDs between text
 * and binary, without touching the account store. The lookups return pointers and spans into those
 * tables, so a result stays valid for the life of the program, and null means no entry. sidBytes
 * and sidText must agree on one layout: revision, sub-authority count, six authority bytes, then
 * four bytes for each sub-authority.
 */
#include "security/names.h"

#include <charconv>
#include <cstring>

#include "base/text.h"

namespace trellis::security::detail {

namespace {

constexpr WellKnown kWellKnown[] = {
    {"S-1-1-0", "", "Everyone"},
    {"S-1-5-2", "NT AUTHORITY", "NETWORK"},
    {"S-1-5-3", "NT AUTHORITY", "BATCH"},
    {"S-1-5-4", "NT AUTHORITY", "INTERACTIVE"},
    {"S-1-5-6", "NT AUTHORITY", "SERVICE"},
    {"S-1-5-7", "NT AUTHORITY", "ANONYMOUS LOGON"},
    {"S-1-5-11", "NT AUTHORITY", "Authenticated Users"},
    {"S-1-5-18", "NT AUTHORITY", "SYSTEM"},
};

// The store's populate copies these rows into a new store and then picks out Administrators and
// Users by their folded names, so renaming either here breaks that membership step.
constexpr BuiltinGroup kBuiltin[] = {
    {"S-1-5-32-544", "Administrators"},
    {"S-1-5-32-545", "Users"},
    {"S-1-5-32-546", "Guests"},
};

}  // namespace

std::span<const WellKnown> wellKnownGroups() { return kWellKnown; }
std::span<const BuiltinGroup> builtinGroups() { return kBuiltin; }

const WellKnown* wellKnownByName(std::string_view domain, std::string_view name) {
    for (const WellKnown& w : kWellKnown)
        if (equalsNoCase(name, w.name) && (domain.empty() || equalsNoCase(domain, w.domain))) return &w;
    return nullptr;
}

// Compares the text exactly: "s-1-1-0", which sidBytes accepts, finds nothing here.
const WellKnown* wellKnownBySid(std::string_view sid) {
    for (const WellKnown& w : kWellKnown)
        if (sid == w.sid) return &w;
    return nullptr;
}

const char* logonTypeGroup(DWORD logonType) {
    switch (logonType) {
    case LOGON32_LOGON_INTERACTIVE: return "S-1-5-4";
    case LOGON32_LOGON_NETWORK:
    case LOGON32_LOGON_NETWORK_CLEARTEXT: return "S-1-5-2";
    case LOGON32_LOGON_BATCH: return "S-1-5-3";
    case LOGON32_LOGON_SERVICE: return "S-1-5-6";
    default: return nullptr;
    }
}

bool validAccountName(std::string_view name) {
    size_t characters = 0;
    bool onlyDotsAndBlanks = true;
    for (unsigned char ch : name) {
        if ((ch & 0xC0) != 0x80) ++characters;  // count UTF-8 sequences, not bytes
        if (ch < 0x20 || ch == 0x7F || std::strchr("\"/\\[]:;|=,+*?<>@", ch)) return false;
        if (ch != '.' && ch != ' ') onlyDotsAndBlanks = false;
    }
    // Twenty two-byte letters take 40 bytes and still pass, while ". ." is refused.
    return characters >= 1 && characters <= 20 && !onlyDotsAndBlanks;
}

std::optional<std::vector<BYTE>> sidBytes(std::string_view text) {
    // Takes a decimal number off the front of text, so each call moves the parse on. from_chars
    // accepts no sign for an unsigned value, so "S-1--5" fails.
    auto number = [&](uint64_t limit) -> std::optional<uint64_t> {
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end == text.data() || v > limit) return std::nullopt;
        text.remove_prefix(size_t(end - text.data()));
        return v;
    };
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return std::nullopt;
    text.remove_prefix(2);
    auto revision = number(255);
    if (!revision || *revision != 1 || text.empty() || text[0] != '-') return std::nullopt;
    text.remove_prefix(1);
    auto authority = number(0xFFFFFFFFFFFFull);
    if (!authority) return std::nullopt;
    std::vector<BYTE> out(8);
    out[0] = 1;
    // The authority is stored high byte first, unlike the sub-authorities, which are copied in
    // host order. On a little-endian machine S-1-5-32-544 ends in 00 00 00 00 00 05, 20 00 00 00,
    // 20 02 00 00.
    for (int i = 0; i < 6; ++i) out[2 + i] = BYTE(*authority >> (8 * (5 - i)));
    int count = 0;
    while (!text.empty()) {
        if (text[0] != '-' || ++count > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
        text.remove_prefix(1);
        auto sub = number(0xFFFFFFFFull);
        if (!sub) return std::nullopt;
        DWORD v = DWORD(*sub);
        BYTE le[4];
        std::memcpy(le, &v, 4);
        out.insert(out.end(), le, le + 4);
    }
    out[1] = BYTE(count);
    return out;
}

std::optional<std::string> sidText(const void* sid) {
    if (!sid) return std::nullopt;
    const BYTE* b = static_cast<const BYTE*>(sid);
    // The count bounds the loop below; the caller must supply 8 + 4 * count readable bytes.
    if (b[0] != 1 || b[1] > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | b[2 + i];
    std::string out = "S-1-" + std::to_string(authority);
    for (int i = 0; i < b[1]; ++i) {
        DWORD v;
        std::memcpy(&v, b + 8 + 4 * i, 4);
        out += "-" + std::to_string(v);
    }
    return out;
}

// Reads the count byte unchecked: 2 sub-authorities give 16 bytes, 15 give 68.
size_t sidLength(const void* sid) { return 8 + 4 * size_t(static_cast<const BYTE*>(sid)[1]); }

}  // namespace trellis::security::detail
