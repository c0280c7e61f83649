// Pairwell and Solowell in the caller's apartment: registration, the joins, and the records beyond
// sizein left alone.
#include <gtest/gtest.h>

#include "com/com.h"
#include "machine_fixture.h"
// After the COM headers: fcntl.h defines names that they use.
#include "child_process.h"
#include "names.h"
#include "registry/registry.h"
#include "server_fixture.h"
#include "Pairwell.h"

namespace registry = trellis::registry;
using namespace proxystub_tests;

namespace {

// Uses Pairwell directly, with no proxy between: the registry values it writes, its type library,
// and what MakeName2 does to an array of records. The join tests start from records whose FullName
// holds no terminating zero, then check both the text that was written and the bytes that had to
// stay as they were.
class PairwellTest : public RegisteredServerTest {
protected:
    PairwellTest() : RegisteredServerTest("Chapter7/Pairwell/Pairwell.dll") {}
};

TEST_F(PairwellTest, RegistersItsClassAndNoInterfaceKey) {
    const std::string clsid = "HKCR\\CLSID\\{9F5E93C2-198F-4495-A0D7-E9131FCBDC22}";
    EXPECT_EQ(registry::getValue(clsid), "NonOle2 Class");
    EXPECT_EQ(registry::getValue(clsid + "\\ProgID"), "Pairwell.NonOle2.1");
    EXPECT_EQ(registry::getValue(clsid + "\\VersionIndependentProgID"), "Pairwell.NonOle2");
    EXPECT_EQ(registry::getValue(clsid + "\\InprocServer32", "ThreadingModel"), "both");
    EXPECT_EQ(registry::getValue("HKCR\\Pairwell.NonOle2\\CLSID"), "{9F5E93C2-198F-4495-A0D7-E9131FCBDC22}");
    EXPECT_TRUE(registry::keyExists("HKCR\\TypeLib\\{03152497-2D96-4E07-BA4C-CA6914D0C9D4}"));
    // The interface's marshaler is Pairwellrelay's business, not Pairwell's.
    EXPECT_FALSE(registry::keyExists("HKCR\\Interface\\{EBDC285C-DC9B-42C5-A798-59BFB493A3F7}"));
}

TEST_F(PairwellTest, TypeLibrary) {
    expectTypeLibrary(LIBID_PAIRWELLLib, IID_INonOle2, "Pairwell 1.0 Type Library", "MakeName2");
}

TEST_F(PairwellTest, MakeName2JoinsFirstThenLast) {
    INonOle2* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_NonOle2, nullptr, CLSCTX_INPROC_SERVER, IID_INonOle2, reinterpret_cast<void**>(&p)),
              S_OK);
    for (const Case& c : cases()) {
        std::vector<Record> array;
        for (auto& [first, last] : c.names) array.push_back(record(first, last));
        const std::vector<Record> before = array;
        // The count is passed apart from the array's size: "two of three" gives 2 with three
        // records, so records 0 and 1 are joined and record 2 must equal its copy; "sizein 0" must
        // leave its one record alone.
        EXPECT_EQ(p->MakeName2(c.sizein, reinterpret_cast<_Name*>(array.data())), S_OK) << c.name;
        for (size_t i = 0; i < array.size(); ++i) {
            if (i < c.firstThenLast.size())
                EXPECT_EQ(fullName(array[i]), c.firstThenLast[i]) << c.name << ", record " << i;
            else
                EXPECT_EQ(std::memcmp(&array[i], &before[i], sizeof(Record)), 0) << c.name << ": record " << i << " beyond sizein";
            // 50 bytes cover FirstName and LastName together, 25 each and adjacent in Record.
            EXPECT_EQ(std::memcmp(array[i].FirstName, before[i].FirstName, 50), 0) << c.name << ": the names changed";
        }
    }
    p->Release();
}

TEST_F(PairwellTest, NegativeSizeinAndUnterminatedNames) {
    INonOle2* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_NonOle2, nullptr, CLSCTX_INPROC_SERVER, IID_INonOle2, reinterpret_cast<void**>(&p)),
              S_OK);
    Record r = record("Ann", "Lee");
    const Record before = r;
    // The object takes a negative count as nothing to do and answers S_OK; through the proxy the
    // same call is refused.
    EXPECT_EQ(p->MakeName2(-1, reinterpret_cast<_Name*>(&r)), S_OK);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);

    // Names that fill their 25 bytes: read no further, write within FullName.
    struct {
        Record rec;
        char after[16];
    } guarded;
    // No zero is left anywhere, so only the 25-byte field size can end a name. The join is 25 + 2
    // + 25 = 52 characters, 53 with its zero, which fits the 60 of FullName; the 16 bytes behind
    // the record would show a write past it.
    std::memset(&guarded, 'x', sizeof guarded);
    EXPECT_EQ(p->MakeName2(1, reinterpret_cast<_Name*>(&guarded.rec)), S_OK);
    EXPECT_EQ(fullName(guarded.rec), std::string(25, 'x') + ", " + std::string(25, 'x'));
    EXPECT_EQ(std::string(guarded.after, sizeof guarded.after), std::string(16, 'x'));
    p->Release();
}

}  // namespace
