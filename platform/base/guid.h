// GUID: the 16-byte identifier of classes, interfaces, type libraries and applications.
// Text form is the registry's: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
#pragma once

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/hresult.h"
#include "base/types.h"

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPGUID = GUID*;
using LPCLSID = CLSID*;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
inline bool operator<(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define CLSID_NULL GUID_NULL
#define IID_NULL GUID_NULL

namespace trellis {

// "{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}" (braces, upper case).
TRELLIS_EXPORT std::string guidToString(REFGUID g);
TRELLIS_EXPORT std::u16string guidToString16(REFGUID g);
// "fc058db6-bc87-4c6d-b6af-3c3542e5b5ea": the RPC run time's UUID text (no braces, lower case).
TRELLIS_EXPORT std::string guidToUuidString(REFGUID g);
// Accepts the registry form with braces, either case; with allowBare also the form without braces.
TRELLIS_EXPORT std::optional<GUID> parseGuid(std::string_view text, bool allowBare = false);
TRELLIS_EXPORT std::optional<GUID> parseGuid(std::u16string_view text, bool allowBare = false);
// A fresh random (version 4) GUID.
TRELLIS_EXPORT GUID newGuid();

struct GuidHash {
    size_t operator()(REFGUID g) const noexcept {
        uint64_t a, b;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
        return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};

}  // namespace trellis

// The platform's text conversions, with the names the system calls them by.
extern "C" TRELLIS_EXPORT int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
STDAPI IIDFromString(LPCOLESTR lpsz, IID* lpiid);
STDAPI CoCreateGuid(GUID* pguid);
