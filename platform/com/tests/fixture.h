// The fixture server's class and interface, shared by the fixture libraries and the tests.
#pragma once

#include "base/unknown.h"

// {6D1A3C40-2B7E-4F0A-9C11-5E0F7A1B2C01}
inline constexpr CLSID CLSID_FixtureObject{0x6D1A3C40, 0x2B7E, 0x4F0A, {0x9C, 0x11, 0x5E, 0x0F, 0x7A, 0x1B, 0x2C, 0x01}};
// {6D1A3C40-2B7E-4F0A-9C11-5E0F7A1B2C02}: a class the fixture server does not have.
inline constexpr CLSID CLSID_FixtureMissing{0x6D1A3C40, 0x2B7E, 0x4F0A, {0x9C, 0x11, 0x5E, 0x0F, 0x7A, 0x1B, 0x2C, 0x02}};
// {6D1A3C40-2B7E-4F0A-9C11-5E0F7A1B2C03}: the class that the export TrellisGetClassObject serves.
inline constexpr CLSID CLSID_FixtureSystem{0x6D1A3C40, 0x2B7E, 0x4F0A, {0x9C, 0x11, 0x5E, 0x0F, 0x7A, 0x1B, 0x2C, 0x03}};
// {6D1A3C40-2B7E-4F0A-9C11-5E0F7A1B2C10}
inline constexpr IID IID_IFixture{0x6D1A3C40, 0x2B7E, 0x4F0A, {0x9C, 0x11, 0x5E, 0x0F, 0x7A, 0x1B, 0x2C, 0x10}};

struct IFixture : IUnknown {
    virtual HRESULT Answer(LONG* value) = 0;  // 42
};
TRELLIS_DECLARE_IID(IFixture, IID_IFixture);

// Extra exports of the fixture server, for the tests to look at its state.
using FixtureCountFunction = LONG (*)();  // "FixtureLocks": the module's lock count; "FixtureAttaches"
