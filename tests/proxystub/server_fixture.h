// A fresh machine with one staged server registered by regsvr, used from a multithreaded apartment.
#pragma once

#include <gtest/gtest.h>

#include "com/com.h"
#include "machine_fixture.h"
// After the COM headers: fcntl.h defines names that they use.
#include "child_process.h"

namespace proxystub_tests {

class RegisteredServerTest : public trellis::testing::MachineTest {
protected:
    explicit RegisteredServerTest(const char* stagedDll) : stagedDll_(stagedDll) {}
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        auto r = trellis::testing::runChild(
            {trellis::testing::binPath("regsvr"), trellis::testing::stagePath(stagedDll_)}, machine_.dir(), "reg");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    void TearDown() override { CoUninitialize(); }

private:
    const char* stagedDll_;
};

}  // namespace proxystub_tests
