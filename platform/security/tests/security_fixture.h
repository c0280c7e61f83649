// A fresh machine per test with helpers for accounts and tokens; the thread is back to its own identity
// after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/module.h"
#include "machine_fixture.h"
#include "security/accounts.h"
#include "security/identity.h"
#include "security/security.h"

namespace trellis::security::testing {

class SecurityTest : public trellis::testing::MachineTest {
protected:
    void TearDown() override { RevertToSelf(); }

    static std::string machine() { return machineName().value(); }

    static AccountInfo add(const std::string& name, const std::string& password, std::vector<std::string> groups = {}) {
        auto added = addUser(name, password, groups);
        EXPECT_TRUE(added.ok()) << name << ": " << describe(added.hr());
        return added.ok() ? *added : AccountInfo{};
    }

    // A primary token of the account (the test fails when the logon does).
    static HANDLE logon(const std::string& name, const std::string& password, DWORD type = LOGON32_LOGON_INTERACTIVE) {
        HANDLE token = nullptr;
        EXPECT_TRUE(LogonUserA(name.c_str(), nullptr, password.c_str(), type, LOGON32_PROVIDER_DEFAULT, &token))
            << name << ": " << GetLastError();
        return token;
    }

    // "DOMAIN\user" of the calling thread's effective identity.
    static std::string whoAmI() {
        char name[256];
        ULONG size = sizeof name;
        if (!GetUserNameExA(NameSamCompatible, name, &size)) return "error " + std::to_string(GetLastError());
        return name;
    }

    static std::string interactiveName() {
        auto me = interactiveAccount();
        return me.ok() ? me->domain + "\\" + me->name : "?";
    }
};

}  // namespace trellis::security::testing
