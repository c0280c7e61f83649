// Solowell: the other join, in the caller's apartment; its interface has no marshaler, so a pointer to
// it cannot leave the apartment.
#include <gtest/gtest.h>

#include "apartment_thread.h"
#include "com/com.h"
#include "com/marshal.h"
#include "machine_fixture.h"
// After the COM headers: fcntl.h defines names that they use.
#include "child_process.h"
#include "names.h"
#include "registry/registry.h"
#include "server_fixture.h"
#include "Solowell.h"

namespace registry = trellis::registry;
using namespace proxystub_tests;

namespace {

class SolowellTest : public RegisteredServerTest {
protected:
    SolowellTest() : RegisteredServerTest("Chapter7/Solowell/Solowell.dll") {}
};

TEST_F(SolowellTest, MakeNameJoinsLastThenFirst) {
    EXPECT_EQ(registry::getValue("HKCR\\Solowell.NonOle.1\\CLSID"), "{EE8E9B06-6F18-493A-AD0A-E883AD32926D}");
    INonOle* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_NonOle, nullptr, CLSCTX_INPROC_SERVER, IID_INonOle, reinterpret_cast<void**>(&p)),
              S_OK);
    for (const Case& c : cases()) {
        std::vector<Record> array;
        for (auto& [first, last] : c.names) array.push_back(record(first, last));
        const std::vector<Record> before = array;
        EXPECT_EQ(p->MakeName(c.sizein, reinterpret_cast<_Name*>(array.data())), S_OK) << c.name;
        for (size_t i = 0; i < array.size(); ++i) {
            if (int32_t(i) < c.sizein)
                EXPECT_EQ(fullName(array[i]), lastThenFirst(c.names[i])) << c.name << ", record " << i;
            else
                EXPECT_EQ(std::memcmp(&array[i], &before[i], sizeof(Record)), 0) << c.name << ": record " << i;
        }
    }
    p->Release();
}

TEST_F(SolowellTest, TypeLibrary) {
    expectTypeLibrary(LIBID_SOLOWELLLib, IID_INonOle, "Solowell 1.0 Type Library", "MakeName");
}

TEST_F(SolowellTest, ItsInterfaceRefusesToLeaveTheApartment) {
    EXPECT_FALSE(registry::keyExists("HKCR\\Interface\\{C014DFCF-67EC-47B6-BE85-3FD107A4CEA9}"));
    INonOle* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_NonOle, nullptr, CLSCTX_INPROC_SERVER, IID_INonOle, reinterpret_cast<void**>(&p)),
              S_OK);
    IStream* stream = nullptr;
    EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_INonOle, p, &stream), REGDB_E_IIDNOTREG);
    EXPECT_EQ(stream, nullptr);
    // IUnknown itself still travels; asking the far side for INonOle through it fails.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, p, &stream), S_OK);
    trellis::testing::ApartmentThread other;  // single-threaded: calls into the MTA need no pumping here
    other.run([&] {
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
        void* far = nullptr;
        EXPECT_TRUE(FAILED(unknown->QueryInterface(IID_INonOle, &far)));
        EXPECT_EQ(far, nullptr);
        unknown->Release();
    });
    p->Release();
}

}  // namespace
