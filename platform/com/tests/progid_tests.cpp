// ProgIDs: HKCR\<ProgID>\CLSID and HKCR\CLSID\{...}\ProgID. Neither needs COM initialised.
#include <string>

#include "base/text.h"
#include "com_test_support.h"

using namespace trellis::testing;

namespace {

// Checks the lookups between ProgIDs and CLSIDs against registry entries, and the text form of
// identifiers. The fixture registers FIXTURE.OBJ for CLSID_FixtureObject before each of its tests,
// and the table test adds keys for the indirect and the broken case. Texts handed out by the calls
// are task memory, so each is given to CoTaskMemFree before its pointer is used again.
class ProgIDs : public MachineTest {
protected:
    void SetUp() override { registerInproc(CLSID_FixtureObject, FIXTURE_SERVER, "Both", "FIXTURE.OBJ"); }
};

std::u16string u16(const std::string& s) { return trellis::toUtf16(s); }

}  // namespace

TEST_F(ProgIDs, CLSIDFromProgIDTable) {
    // This key gets no CLSID of its own, so its row succeeds only if the lookup goes on to the
    // ProgID that CurVer names.
    trellis::registry::setValue("HKCR\\Fixture.Versioned\\CurVer", "", "FIXTURE.OBJ");
    trellis::registry::setValue("HKCR\\Fixture.BadClsid\\CLSID", "", "not a guid");
    struct Row {
        std::string text;
        HRESULT expected;
        CLSID clsid;
    } rows[] = {
        {"FIXTURE.OBJ", S_OK, CLSID_FixtureObject},
        {"fixture.obj", S_OK, CLSID_FixtureObject},  // without regard to case
        {"Fixture.Obj", S_OK, CLSID_FixtureObject},
        {"Fixture.Versioned", S_OK, CLSID_FixtureObject},  // through CurVer
        {trellis::guidToString(CLSID_FixtureMissing), S_OK, CLSID_FixtureMissing},  // "{GUID}" text
        {"{6d1a3c40-2b7e-4f0a-9c11-5e0f7a1b2c02}", S_OK, CLSID_FixtureMissing},
        {"{not-a-guid}", CO_E_CLASSSTRING, CLSID_NULL},
        {"FIXTURE.NOPE", CO_E_CLASSSTRING, CLSID_NULL},
        {"", CO_E_CLASSSTRING, CLSID_NULL},
        {"CLSID\\" + trellis::guidToString(CLSID_FixtureObject), CO_E_CLASSSTRING, CLSID_NULL},
        {"Fixture.BadClsid", CO_E_CLASSSTRING, CLSID_NULL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("\"" + row.text + "\"");
        // Starts from a CLSID that no row expects: a failed lookup has to write CLSID_NULL, and a
        // successful one cannot pass by leaving the value alone.
        CLSID clsid = CLSID_FixtureSystem;
        const std::u16string text = u16(row.text);
        EXPECT_EQ(CLSIDFromProgID(text.c_str(), &clsid), row.expected);
        EXPECT_EQ(clsid, row.clsid);
    }
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromProgID(u"FIXTURE.OBJ", nullptr), E_INVALIDARG);
}

TEST_F(ProgIDs, ProgIDFromCLSID) {
    LPOLESTR progid = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_FixtureObject, &progid), S_OK);
    ASSERT_NE(progid, nullptr);
    EXPECT_EQ(std::u16string(progid), u"FIXTURE.OBJ");
    CoTaskMemFree(progid);

    // A non-null marker shows that the failing call clears the result. It must not be dereferenced
    // or freed.
    progid = reinterpret_cast<LPOLESTR>(0x1);
    EXPECT_EQ(ProgIDFromCLSID(CLSID_FixtureMissing, &progid), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(progid, nullptr);
    EXPECT_EQ(ProgIDFromCLSID(CLSID_FixtureObject, nullptr), E_INVALIDARG);
}

TEST_F(ProgIDs, WorkWithoutCOM) {
    // The lambda does not initialise COM on its thread, so the lookup has to manage without an
    // apartment.
    onFreshThread([] {
        CLSID clsid;
        EXPECT_EQ(CLSIDFromProgID(u"fixture.OBJ", &clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_FixtureObject);
    });
}

TEST(IdentifierTexts, StringFromCLSIDIsTaskMemory) {
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(CLSID_FixtureObject, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{6D1A3C40-2B7E-4F0A-9C11-5E0F7A1B2C01}");
    CoTaskMemFree(text);
    ASSERT_EQ(StringFromIID(IID_IUnknown, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{00000000-0000-0000-C000-000000000046}");
    CoTaskMemFree(text);
    EXPECT_EQ(StringFromCLSID(CLSID_FixtureObject, nullptr), E_INVALIDARG);
}
