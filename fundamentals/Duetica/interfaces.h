// Duetica's interfaces and identifiers, written by hand (no IDL, no type library, no registry entries).
#pragma once

#include "base/unknown.h"

// {61305038-396F-11D2-8010-00E0811008ED}
inline constexpr CLSID CLSID_Tallyon{0x61305038, 0x396F, 0x11D2, {0x80, 0x10, 0x00, 0xE0, 0x81, 0x10, 0x08, 0xED}};
// {638094E5-758F-11D1-8366-0000E83B6EF3}
inline constexpr IID IID_ICalc{0x638094E5, 0x758F, 0x11D1, {0x83, 0x66, 0x00, 0x00, 0xE8, 0x3B, 0x6E, 0xF3}};
// {638094E6-758F-11D1-8366-0000E83B6EF3}
inline constexpr IID IID_IFinancial{0x638094E6, 0x758F, 0x11D1, {0x83, 0x66, 0x00, 0x00, 0xE8, 0x3B, 0x6E, 0xF3}};

// Slots 0-2 IUnknown, 3 Add, 4 Subtract.
struct ICalc : IUnknown {
    virtual HRESULT Add(int32_t a, int32_t b, int32_t* result) = 0;
    virtual HRESULT Subtract(int32_t a, int32_t b, int32_t* result) = 0;
};

// Slots 0-2 IUnknown, 3 Mortgage.
struct IFinancial : IUnknown {
    virtual HRESULT Mortgage(int32_t first, int32_t second, int32_t third, int32_t* result) = 0;
};
