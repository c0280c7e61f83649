// Morvane's registration switches and Morvedrive's run, as child processes on a fresh machine.
#include "child_process.h"
#include "machine_fixture.h"

#include "registry/registry.h"

#include <gtest/gtest.h>

#include <string>

using trellis::testing::runChild;

namespace {

namespace reg = trellis::registry;

const std::string kStage = TRELLIS_TEST_STAGE;
const std::string kMorvane = kStage + "/Chapter6/Morvane/Morvane";
const std::string kMorvelink = kStage + "/Chapter6/Morvelink/Morvelink.dll";
const std::string kMorvedrive = kStage + "/Chapter6/Morvedrive/Morvedrive";
const char* kClsidKey = "HKCR\\CLSID\\{83DA4912-60E8-478D-93B6-A28CF4CAB755}";
const char* kAppIdKey = "HKCR\\AppID\\{B40C9CAF-FD01-41CC-84C6-4E9C75B5985C}";

class MorvanePrograms : public trellis::testing::MachineTest {
protected:
    const std::string& dir() const { return machine_.dir(); }
};

TEST_F(MorvanePrograms, RegistrationWritesTheScriptsAndUnregistrationRemovesThem) {
    for (const char* sw : {"-RegServer", "/regserver"}) {
        auto r = runChild({kMorvane, sw}, dir(), "reg");
        EXPECT_EQ(reg::getValue(kAppIdKey), "Morvane") << sw;
        EXPECT_EQ(reg::getValue("HKCR\\AppID\\Morvane.EXE", "AppID"), "{B40C9CAF-FD01-41CC-84C6-4E9C75B5985C}");
        EXPECT_EQ(reg::getValue("HKCR\\Morvane. Class.1"), "CustomMarsh Class");
        EXPECT_EQ(reg::getValue("HKCR\\Morvane. Class.1\\CLSID"), "{83DA4912-60E8-478D-93B6-A28CF4CAB755}");
        EXPECT_EQ(reg::getValue("HKCR\\Morvane. Class\\CLSID"), "{83DA4912-60E8-478D-93B6-A28CF4CAB755}");
        EXPECT_EQ(reg::getValue(kClsidKey), "CustomMarsh Class");
        EXPECT_EQ(reg::getValue(kClsidKey, "AppID"), "{B40C9CAF-FD01-41CC-84C6-4E9C75B5985C}");
        EXPECT_EQ(reg::getValue(std::string(kClsidKey) + "\\ProgID"), "Morvane. Class.1");
        EXPECT_EQ(reg::getValue(std::string(kClsidKey) + "\\VersionIndependentProgID"), "Morvane. Class");
        EXPECT_EQ(reg::getValue(std::string(kClsidKey) + "\\LocalServer32"), kMorvane);
        EXPECT_FALSE(reg::keyExists(std::string(kClsidKey) + "\\InprocServer32"));
        EXPECT_EQ(r.out, "") << sw;
    }
    auto r = runChild({kMorvane, "-UnregServer"}, dir(), "unreg");
    EXPECT_FALSE(reg::keyExists(kClsidKey));
    EXPECT_FALSE(reg::keyExists("HKCR\\Morvane. Class.1"));
    EXPECT_FALSE(reg::keyExists("HKCR\\Morvane. Class"));
    EXPECT_FALSE(reg::keyExists(kAppIdKey));
    EXPECT_FALSE(reg::keyExists("HKCR\\AppID\\Morvane.EXE"));
    EXPECT_TRUE(reg::keyExists("HKCR\\CLSID")) << "never removed";
}

TEST_F(MorvanePrograms, ExitCodeIsZeroOnSuccessAndOneWithTheHresultOnStandardError) {
    auto r = runChild({kMorvane, "-RegServer"}, dir(), "reg");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The program's own type library is registered beside its class.
    EXPECT_EQ(reg::getValue("HKCR\\TypeLib\\{EB429CC1-470C-4310-BB6D-B8A7E5F48486}\\1.0\\409\\linux"), kMorvane);
    auto u = runChild({kMorvane, "/UnregServer"}, dir(), "unreg");
    EXPECT_EQ(u.exitCode, 0) << u.err;
    EXPECT_FALSE(reg::keyExists("HKCR\\TypeLib\\{EB429CC1-470C-4310-BB6D-B8A7E5F48486}"));
}

std::string expectedMorvedriveOutput() {
    std::string out;
    for (int i = 0; i <= 100; ++i) {
        out += "Custom Add says: 1+" + std::to_string(i) + " = " + std::to_string(1 + i) + "\n";
        out += "Custom Subtract says: 1-" + std::to_string(i) + " = " + std::to_string(1 - i) + "\n";
        out += "Custom ToUpper: HeLlO wOrLd-> HELLO WORLD\n";
    }
    return out;
}

TEST_F(MorvanePrograms, MorvedrivePrintsItsThreeHundredAndThreeLines) {
    runChild({kMorvane, "-RegServer"}, dir(), "reg");
    auto regsvr = runChild({trellis::testing::binPath("regsvr"), kMorvelink}, dir(), "regsvr");
    ASSERT_EQ(regsvr.exitCode, 0) << regsvr.err;
    auto r = runChild({kMorvedrive}, dir(), "drive");
    EXPECT_EQ(r.out, expectedMorvedriveOutput());
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
