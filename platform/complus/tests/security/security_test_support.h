// What the COM+ security tests share: accounts with random passwords on the test's machine, and host
// processes (security_context_server) that run under an account for an application.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/object.h"
#include "base/oleauto.h"
#include "base/text.h"
#include "com/channel.h"
#include "security/accounts.h"
#include "security/identity.h"

namespace trellis::security_test {

// Draws 12 random bytes and writes each as two lowercase hex digits, high half first, so the
// password has 24 characters: byte 0xA7 becomes "a7".
inline std::string randomPassword() {
    uint8_t bytes[12];
    EXPECT_EQ(getrandom(bytes, sizeof bytes, 0), ssize_t(sizeof bytes));
    std::string out;
    for (uint8_t b : bytes) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
}

struct Account {
    std::string name;  // "MACHINE\name"
    security::TokenPtr token;
};

// Adds the user, then logs on with the same password to get a token. The checks are EXPECTs, so a
// failure is recorded but an Account still comes back, with the name as given when the user could
// not be added.
inline Account makeAccount(const std::string& name, const std::vector<std::string>& groups = {}) {
    const std::string password = randomPassword();
    auto added = security::addUser(name, password, groups);
    EXPECT_TRUE(added) << name;
    HANDLE h = nullptr;
    EXPECT_TRUE(LogonUserA(name.c_str(), nullptr, password.c_str(), LOGON32_LOGON_INTERACTIVE,
                           LOGON32_PROVIDER_DEFAULT, &h));
    Account a;
    // The token is taken while h is still open; after CloseHandle the handle can no longer be
    // used.
    if (auto token = security::tokenFromHandle(h, TOKEN_QUERY)) a.token = *token;
    CloseHandle(h);
    a.name = added ? added->domain + "\\" + added->name : name;
    return a;
}

inline std::string interactiveName() {
    auto me = security::interactiveAccount();
    return me ? me->domain + "\\" + me->name : "?";
}

// A host of the application under the account; killed at the end.
class Host {
public:
    // Starts the process at once. The tag names the file through which connect() finds it, so
    // hosts that share a directory need different tags.
    Host(const std::string& dir, const std::string& tag, const security::Token& account, const std::u16string& appId)
        : file_(dir + "/" + tag + ".objref") {
        auto env = security::childEnvironment(account);
        EXPECT_TRUE(env);
        std::vector<char*> envp;
        // envp only points into the strings of env, so env has to live until posix_spawn returns.
        // The list must end with a null pointer.
        if (env)
            for (auto& e : *env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = SECURITY_CONTEXT_SERVER, app = toUtf8(appId);
        char* argv[] = {program.data(), file_.data(), app.data(), nullptr};
        // posix_spawn returns its error instead of setting errno. With pid_ at -1, connect() skips
        // its loop and the destructor signals nothing; kill with -1 would reach every process the
        // test may signal.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    }
    ~Host() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Reaps the killed child, so no zombie is left behind.
            waitpid(pid_, nullptr, 0);
        }
    }
    // The host's object, once it has published it (bounded; null if the host ends first).
    ComPtr<IDispatch> connect() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && pid_ > 0) {
            if (std::filesystem::exists(file_)) {
                std::ifstream in(file_);
                std::string hex;
                in >> hex;
                std::vector<uint8_t> bytes;
                // Two digits make one byte: "4d45" gives 0x4d, 0x45. A lone last digit is dropped.
                for (size_t i = 0; i + 1 < hex.size(); i += 2)
                    bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
                ComPtr<IDispatch> d;
                EXPECT_EQ(com::unmarshalInterface(bytes, IID_IDispatch, d.putVoid()), S_OK);
                return d;
            }
            int status = 0;
            // A host that has ended is reaped here. Setting pid_ to -1 ends the loop early and
            // keeps the destructor from killing a process that later gets the same id.
            if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
            std::this_thread::yield();
        }
        ADD_FAILURE() << "the host did not come up";
        return {};
    }

private:
    std::string file_;
    pid_t pid_ = -1;
};

inline std::string call(IDispatch* d, DISPID member, VARIANT* args = nullptr, UINT count = 0) {
    VARIANT r;
    VariantInit(&r);
    DISPPARAMS params{args, nullptr, count, 0};
    HRESULT hr = d->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &params, &r, nullptr, nullptr);
    // toUtf8 makes its own string before VariantClear frees the BSTR. A call that succeeds without
    // returning text gives "<not text>", so a test can tell it from a failed one.
    std::string out = FAILED(hr) ? "call failed" : r.vt == VT_BSTR ? toUtf8(r.bstrVal) : "<not text>";
    VariantClear(&r);
    return out;
}

}  // namespace trellis::security_test
