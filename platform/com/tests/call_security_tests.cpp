// Call security: the identity calls carry within a process and between processes running under other
// accounts (no cloaking, static, dynamic), impersonation of the caller and its end with the call, the
// chain of callers, forged identities at the socket, and the answers outside a served call.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "apartment_thread.h"
#include "call_security_object.h"
#include "com/channel.h"
#include "com/com.h"
#include "com/objref.h"
#include "com_test_support.h"
#include "security/accounts.h"
#include "support/machine_fixture.h"

using namespace trellis;
using namespace trellis::testing;

namespace {

// Twelve random bytes become 24 hex digits, high half first, so 0xA3 gives "a3". Both index
// expressions stay within 0 to 15, so the digit string is never read past its end.
std::string randomPassword() {
    uint8_t bytes[12];
    EXPECT_EQ(getrandom(bytes, sizeof bytes, 0), ssize_t(sizeof bytes));
    std::string out;
    for (uint8_t b : bytes) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
}

struct Account {
    std::string name;          // "MACHINE\name"
    security::TokenPtr token;  // a logon of it
};

// Adds the user, then logs it on with the same password to obtain a real token. A failure is
// recorded by EXPECT and does not stop the function. In that case the token may be empty, and the
// name falls back to the bare one passed in.
Account makeAccount(const std::string& name) {
    const std::string password = randomPassword();
    auto added = security::addUser(name, password);
    EXPECT_TRUE(added) << name;
    HANDLE h = nullptr;
    EXPECT_TRUE(LogonUserA(name.c_str(), nullptr, password.c_str(), LOGON32_LOGON_INTERACTIVE,
                           LOGON32_PROVIDER_DEFAULT, &h));
    Account a;
    // The token is looked up while the handle is still open; the handle is closed straight after.
    auto token = security::tokenFromHandle(h, TOKEN_QUERY);
    if (token) a.token = *token;
    CloseHandle(h);
    a.name = added ? added->domain + "\\" + added->name : name;
    return a;
}

std::string interactiveName() {
    auto me = security::interactiveAccount();
    return me ? me->domain + "\\" + me->name : "?";
}

// A server process under an account; killed at the end.
class Server {
public:
    Server(const std::string& dir, const std::string& tag, const security::Token& account)
        : file_(dir + "/" + tag + ".objref") {
        // The account reaches the child through its environment alone, as posix_spawn gets no
        // attributes. envp holds pointers into the strings of env, so env must stay alive and
        // unchanged until the spawn has returned.
        auto env = security::childEnvironment(account);
        EXPECT_TRUE(env);
        std::vector<char*> envp;
        if (env)
            for (auto& e : *env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = CALL_SECURITY_SERVER;
        char* argv[] = {program.data(), file_.data(), nullptr};
        // After a failed spawn the value of pid_ can't be relied on, so it is set back to -1,
        // which the destructor takes as no child.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    }
    ~Server() {
        // The guard matters because kill(-1, ...) would signal every process this one may signal.
        // pid_ is -1 after a failed spawn and after objref() has already reaped the child.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Reaps the killed child, which would otherwise stay behind as a zombie for the rest
            // of the test run.
            waitpid(pid_, nullptr, 0);
        }
    }
    // The OBJREF, once the server has renamed it into place (bounded; empty if the server ends first).
    std::vector<uint8_t> objref() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(file_)) {
                std::ifstream in(file_);
                std::string hex;
                in >> hex;
                std::vector<uint8_t> bytes;
                // Two digits make one byte: "4d45" gives 0x4d, 0x45. The condition i + 1 < size
                // drops an odd last digit. The file is left in place, so objref() can be called
                // again later.
                for (size_t i = 0; i + 1 < hex.size(); i += 2)
                    bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
                return bytes;
            }
            int status = 0;
            // With WNOHANG the result is 0 while the server runs and its pid once it has ended.
            // That call also reaps it, so pid_ is cleared to keep the destructor from signalling a
            // pid the system may have given to another process.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return {};
            }
            std::this_thread::yield();
        }
        return {};
    }
    // Failures are only recorded here, because a function that returns a value can't use ASSERT.
    // The pointer may then be null, which is why the tests check a and b before using them.
    ComPtr<IDispatch> connect() {
        ComPtr<IDispatch> d;
        auto bytes = objref();
        EXPECT_FALSE(bytes.empty());
        EXPECT_EQ(com::unmarshalInterface(bytes, IID_IDispatch, d.putVoid()), S_OK);
        return d;
    }

private:
    std::string file_;
    pid_t pid_ = -1;
};

std::string text(const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal ? toUtf8(v.bstrVal) : "<not text>"; }

// Puts a failed call into the returned text as its HRESULT, so a comparison in a test shows the
// error code instead of an empty string.
std::string who(IDispatch* target) {
    VARIANT r;
    VariantInit(&r);
    HRESULT hr = callMember(target, kWho, nullptr, 0, &r);
    std::string out = SUCCEEDED(hr) ? text(r) : "call failed " + std::to_string(uint32_t(hr));
    VariantClear(&r);
    return out;
}

VARIANT dispatchArg(IDispatch* d) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = d;  // borrowed: not cleared
    return v;
}
VARIANT longArg(int32_t n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

// Writes one call frame of `kind` for ipid with the given security block straight to the socket at path;
// the HRESULT of the reply, or nothing when the server closed the connection instead.
std::optional<HRESULT> sendRaw(const std::string& path, uint8_t kind, const GUID& ipid,
                               const std::vector<uint8_t>& security) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    ByteWriter w;
    // The first u32 only holds the place of the length, which is filled in once the frame is
    // complete. Method 3 is the first one after the three of IUnknown.
    w.u32(0).u8(kind).u64(7).guid(ipid).guid(IID_IDispatch).u32(3 /* GetTypeInfoCount */).u32(0x10);
    w.bytes(security.data(), security.size());
    w.u32(0);  // an empty request
    auto frame = w.buffer();
    // The length counts what follows its own four bytes. With an empty security block the frame is
    // 4+1+8+16+16+4+4+0+4 = 57 bytes, so n is 53.
    uint32_t n = uint32_t(frame.size() - 4);
    std::memcpy(frame.data(), &n, 4);
    uint8_t reply[17];
    size_t got = 0;
    // MSG_NOSIGNAL turns a connection the server has already closed into an error return; without
    // it SIGPIPE would end the whole test program.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size())) {
        // A stream socket may deliver the reply in pieces, so reading goes on until all 17 bytes
        // are there or the connection ends.
        while (got < sizeof reply) {
            ssize_t r = ::recv(fd, reply + got, sizeof reply - got, 0);
            if (r <= 0) break;
            got += size_t(r);
        }
    }
    ::close(fd);
    // The 17 bytes are a length (4), the kind (1), eight bytes not looked at here, and the HRESULT
    // (4), which therefore starts at offset 4+1+8 = 13. A short reply or another kind counts as no
    // answer.
    if (got != sizeof reply || reply[4] != 0x80) return std::nullopt;
    HRESULT hr;
    std::memcpy(&hr, reply + 13, 4);
    return hr;
}

// Client (the interactive account) -> host A (account 1) -> host B (account 2).
class TwoHops : public ::testing::Test {
protected:
    // The order of these members is the order of setup: the machine and COM come before the
    // accounts, the accounts before the servers that run under them, and the servers before the
    // proxies to them. Teardown runs in reverse, so the proxies are released while the hosts still
    // run and COM is still initialized.
    ScopedMachine machine;
    ComScope com;
    Account one = makeAccount("csone");
    Account two = makeAccount("cstwo");
    Server hostA{machine.dir(), "a", *one.token};
    Server hostB{machine.dir(), "b", *two.token};
    ComPtr<IDispatch> a = hostA.connect();
    ComPtr<IDispatch> b = hostB.connect();
};

TEST_F(TwoHops, ServerImpersonatesItsDirectCallerUntilTheCallReturns) {
    ASSERT_TRUE(a && b);
    const std::string expected = two.name + "|" + interactiveName() + "|no";
    EXPECT_EQ(who(b.get()), expected);
    // CoImpersonateClient was not reverted: the next call still starts under the host's own identity.
    EXPECT_EQ(who(b.get()), expected);
}

// One call queries, impersonates and reverts in turn. The fourth field shows the client while
// impersonating, and the last shows the host's own account again after RevertToSelf.
TEST_F(TwoHops, ServerSecurityOfTheCall) {
    ASSERT_TRUE(b);
    VARIANT r;
    VariantInit(&r);
    ASSERT_EQ(callMember(b.get(), kServerSecurity, nullptr, 0, &r), S_OK);
    // The client's CONNECT meets the host's own CONNECT; it allowed impersonation.
    EXPECT_EQ(text(r), "2,3,no," + interactiveName() + "," + two.name);
    VariantClear(&r);
}

TEST_F(TwoHops, AnIdentityThatNoLongerChecksIsRefused) {
    ASSERT_TRUE(b);
    Account gone = makeAccount("csgone");
    // With dynamic cloaking the proxy takes the thread's identity at each call, so the
    // impersonation begun below counts although the blanket is set before it.
    ASSERT_EQ(CoSetProxyBlanket(b.get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                                RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_DEFAULT, nullptr, EOAC_DYNAMIC_CLOAKING),
              S_OK);
    auto impersonation = security::duplicate(*gone.token, TokenImpersonation, SecurityImpersonation);
    ASSERT_TRUE(impersonation);
    ASSERT_TRUE(security::impersonate(*impersonation));
    // The account goes only after its token has been duplicated and put on the thread. The client
    // can therefore still present the identity, and the refusal comes from checking it.
    ASSERT_TRUE(security::removeUser("csgone"));
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(callMember(b.get(), kWho, nullptr, 0, &r), E_ACCESSDENIED);
    // Ends the impersonation on this thread. The same proxy then carries the interactive account
    // again, which shows that the refusal concerned one call and did not break the connection.
    ASSERT_TRUE(security::impersonate(nullptr));
    EXPECT_EQ(who(b.get()), two.name + "|" + interactiveName() + "|no");
}

TEST_F(TwoHops, IdentityFollowsTheCloakingRules) {
    ASSERT_TRUE(a && b);
    // Static cloaking fixes the identity when the blanket is set, dynamic cloaking at each call.
    // Set before impersonating, static therefore keeps host A's account while dynamic still
    // carries the client. These rows also need host A to start each call as itself, since kRelay
    // never reverts.
    struct Case {
        const char* name;
        DWORD capabilities;
        bool setBeforeImpersonating;
        bool carriesClient;  // else host A's own account
    } cases[] = {
        {"no cloaking", EOAC_NONE, false, false},
        {"static cloaking while impersonating", EOAC_STATIC_CLOAKING, false, true},
        {"dynamic cloaking", EOAC_DYNAMIC_CLOAKING, false, true},
        {"static cloaking set before impersonating", EOAC_STATIC_CLOAKING, true, false},
        {"dynamic cloaking set before impersonating", EOAC_DYNAMIC_CLOAKING, true, true},
    };
    for (const Case& c : cases) {
        // Invoke takes its arguments last first: the target, argument 0 of kRelay, sits at index 3
        // - 1 - 0 = 2, and setFirst at index 0.
        VARIANT args[] = {longArg(c.setBeforeImpersonating), longArg(int32_t(c.capabilities)), dispatchArg(b.get())};
        VARIANT r;
        VariantInit(&r);
        ASSERT_EQ(callMember(a.get(), kRelay, args, 3, &r), S_OK) << c.name;
        const std::string seen = c.carriesClient ? interactiveName() : one.name;
        EXPECT_EQ(text(r), two.name + "|" + seen + "|no") << c.name;
        VariantClear(&r);
    }
}

// Host A relays without impersonating, so it adds its own account behind the client's. The serving
// host does not appear in the list, which names callers only.
TEST_F(TwoHops, CallerChainGrowsByOneAtEachProcess) {
    ASSERT_TRUE(a && b);
    VARIANT r;
    VariantInit(&r);
    ASSERT_EQ(callMember(b.get(), kChain, nullptr, 0, &r), S_OK);
    EXPECT_EQ(text(r), interactiveName());
    VariantClear(&r);
    VARIANT args[] = {dispatchArg(b.get())};
    ASSERT_EQ(callMember(a.get(), kRelayChain, args, 1, &r), S_OK);
    EXPECT_EQ(text(r), interactiveName() + ";" + one.name);
    VariantClear(&r);
}

// Frames written straight to host B's socket: only a call whose identity checks gets through.
TEST_F(TwoHops, ForgedOrMissingIdentityIsRefused) {
    ASSERT_TRUE(b);
    auto bytes = hostB.objref();
    ByteReader reader(bytes);
    auto objref = com::decodeObjRef(reader);
    ASSERT_TRUE(objref);
    std::string path;
    // The OBJREF carries the host's addresses by kind; the local one is the path of its socket.
    for (const auto& s : objref->resolver.strings)
        if (s.towerId == com::TOWER_LOCAL) path.assign(s.address.begin(), s.address.end());
    ASSERT_FALSE(path.empty());

    auto genuine = security::credential(*one.token);
    ASSERT_TRUE(genuine);
    std::string altered = *genuine;
    // Picks a digit that is sure to differ from the present one, so the credential is really
    // changed.
    altered.back() = altered.back() == '0' ? '1' : '0';
    std::string otherAccount = *genuine;  // account 2's SID under account 1's digest
    // The SID starts at offset 2 of the credential. replace() takes out account 1's SID by its own
    // length, so the two SIDs need not be equally long.
    otherAccount.replace(2, one.token->sid.size(), two.token->sid);

    // Builds the block as version, authentication level, impersonation level, credential size in
    // two bytes with the low one first, the credential, and the number of earlier callers. A
    // credential of 300 characters has the size bytes 0x2C, 0x01.
    auto securityBlock = [](uint8_t version, uint8_t level, const std::string& credential) {
        std::vector<uint8_t> out{version, level, RPC_C_IMP_LEVEL_IMPERSONATE, uint8_t(credential.size() & 0xFF),
                                 uint8_t(credential.size() >> 8)};
        out.insert(out.end(), credential.begin(), credential.end());
        out.push_back(0);  // no callers before
        return out;
    };
    // An identity that is well formed but not proven, or absent, gives E_ACCESSDENIED; a block
    // that can't be read gives RPC_E_INVALID_DATA. In the last row the size bytes 0xFF, 0x01
    // announce 511 characters, far more than the frame holds.
    struct Case {
        const char* name;
        uint8_t kind;
        std::vector<uint8_t> security;
        HRESULT expected;  // S_OK: anything but a refusal
    } cases[] = {
        {"genuine credential", 6, securityBlock(1, RPC_C_AUTHN_LEVEL_PKT, *genuine), S_OK},
        {"altered digest", 6, securityBlock(1, RPC_C_AUTHN_LEVEL_PKT, altered), E_ACCESSDENIED},
        {"another account's SID", 6, securityBlock(1, RPC_C_AUTHN_LEVEL_PKT, otherAccount), E_ACCESSDENIED},
        {"a plain account name", 6, securityBlock(1, RPC_C_AUTHN_LEVEL_PKT, one.name), E_ACCESSDENIED},
        {"no identity (unauthenticated)", 6, securityBlock(1, RPC_C_AUTHN_LEVEL_NONE, ""), E_ACCESSDENIED},
        {"a call without security", 1, {}, E_ACCESSDENIED},
        {"unknown version", 6, securityBlock(2, RPC_C_AUTHN_LEVEL_PKT, *genuine), RPC_E_INVALID_DATA},
        {"level out of range", 6, securityBlock(1, 9, *genuine), RPC_E_INVALID_DATA},
        {"credential longer than the frame", 6, {1, 4, 3, 0xFF, 0x01, 'x'}, RPC_E_INVALID_DATA},
    };
    for (const Case& c : cases) {
        auto hr = sendRaw(path, c.kind, objref->std.ipid, c.security);
        // Here the server must answer; a closed connection, which the damaged frames further down
        // may cause, fails the test.
        ASSERT_TRUE(hr) << c.name;
        if (c.expected == S_OK)
            EXPECT_NE(*hr, E_ACCESSDENIED) << c.name;
        else
            EXPECT_EQ(*hr, c.expected) << c.name;
    }
    // Damaged credentials and sizes: each is refused (or its connection closed), and nothing else is
    // disturbed. (The level bytes are left alone: other valid levels would still be a genuine call.)
    std::mt19937 random(20261221);
    const auto seed = securityBlock(1, RPC_C_AUTHN_LEVEL_PKT, *genuine);
    // The generator starts from a fixed value, so each run damages the same bytes in the same
    // order and a reported case number can be reproduced.
    for (int i = 0; i < 200; ++i) {
        auto damaged = seed;
        for (int n = 1 + int(random() % 4); n > 0; --n) {
            // The index runs from 3 to size - 2. For a credential of 60 characters the block has
            // 66 bytes, so 3 to 64 can be hit, while the three leading bytes and the caller count
            // at 65 stay as they are.
            const size_t at = 3 + random() % (seed.size() - 4);  // the size and the credential
            // Draws again until the byte differs from the undamaged block. Comparing with seed
            // rather than with the present value keeps a second hit on the same byte from
            // restoring it.
            do damaged[at] = uint8_t(random());
            while (damaged[at] == seed[at]);
        }
        // About one case in three is also cut short, to between 0 and size - 1 bytes.
        if (random() % 3 == 0) damaged.resize(random() % damaged.size());
        auto hr = sendRaw(path, 6, objref->std.ipid, damaged);
        if (hr && *hr == S_OK) ADD_FAILURE() << "a damaged identity was taken, case " << i;
    }
    // The host still serves properly authenticated calls.
    EXPECT_EQ(who(b.get()), two.name + "|" + interactiveName() + "|no");
}

class InProcess : public MachineTest {};

TEST_F(InProcess, NothingToImpersonateOutsideAServedCall) {
    ComScope com;
    void* context = nullptr;
    DWORD level = 0;
    struct Case {
        const char* name;
        HRESULT got;
    } cases[] = {
        {"CoImpersonateClient", CoImpersonateClient()},
        {"CoRevertToSelf", CoRevertToSelf()},
        {"CoGetCallContext", CoGetCallContext(IID_IServerSecurity, &context)},
        {"CoQueryClientBlanket", CoQueryClientBlanket(nullptr, nullptr, nullptr, &level, nullptr, nullptr, nullptr)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, RPC_E_CALL_COMPLETE) << c.name;
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(security::threadToken(), nullptr);
}

TEST_F(InProcess, BlanketLivesOnProxiesOnly) {
    ComScope com;
    // A direct pointer to the object, with no proxy in between, so there is no blanket to query or
    // set.
    auto plain = ComPtr<IDispatch>::adopt(makeObject<SecurityObject>());
    DWORD level = 0;
    EXPECT_EQ(CoQueryProxyBlanket(plain.get(), nullptr, nullptr, nullptr, &level, nullptr, nullptr, nullptr),
              E_NOINTERFACE);
    EXPECT_EQ(CoSetProxyBlanket(plain.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              E_NOINTERFACE);

    // The object lives in another apartment, so the pointer unmarshaled on this thread is a proxy.
    // run() returns only when the work is done, so stream is set before it is read below.
    ApartmentThread owner;
    IStream* stream = nullptr;
    owner.run([&] {
        // This reference ends with the lambda; the one marshaled into the stream keeps the object
        // alive until the proxy takes over.
        auto object = ComPtr<IDispatch>::adopt(makeObject<SecurityObject>());
        EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, object.get(), &stream), S_OK);
    });
    ComPtr<IDispatch> proxy;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, proxy.putVoid()), S_OK);
    // The two cloaking flags exclude each other, so asking for both is refused.
    EXPECT_EQ(CoSetProxyBlanket(proxy.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_STATIC_CLOAKING | EOAC_DYNAMIC_CLOAKING),
              E_INVALIDARG);
    ASSERT_EQ(CoSetProxyBlanket(proxy.get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                                RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_DEFAULT, nullptr, EOAC_DYNAMIC_CLOAKING),
              S_OK);
    // The query must return actual values in place of the defaults set above. authz starts at 9
    // because RPC_C_AUTHZ_NONE is 0, and a variable starting at 0 would pass even if nothing were
    // written to it.
    DWORD authn = 0, authz = 9, imp = 0, caps = 0;
    OLECHAR* principal = nullptr;
    ASSERT_EQ(CoQueryProxyBlanket(proxy.get(), &authn, &authz, &principal, &level, &imp, nullptr, &caps), S_OK);
    EXPECT_EQ(authn, DWORD(RPC_C_AUTHN_WINNT));
    EXPECT_EQ(authz, DWORD(RPC_C_AUTHZ_NONE));
    EXPECT_EQ(level, DWORD(RPC_C_AUTHN_LEVEL_PKT));
    EXPECT_EQ(imp, DWORD(RPC_C_IMP_LEVEL_IMPERSONATE));
    EXPECT_EQ(caps, DWORD(EOAC_DYNAMIC_CLOAKING));
    CoTaskMemFree(principal);
    // Released while the owner's thread still runs its apartment, and before COM is left here.
    proxy.reset();
}

TEST_F(InProcess, CallCarriesTheCallingThreadsIdentity) {
    ComScope com;
    Account one = makeAccount("csthread");
    ApartmentThread owner;
    IStream* stream = nullptr;
    owner.run([&] {
        auto object = ComPtr<IDispatch>::adopt(makeObject<SecurityObject>());
        EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, object.get(), &stream), S_OK);
    });
    ComPtr<IDispatch> proxy;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, proxy.putVoid()), S_OK);

    EXPECT_EQ(who(proxy.get()), interactiveName() + "|" + interactiveName() + "|no");
    // A thread needs an impersonation token, so one is made from the token of the logon.
    auto impersonation = security::duplicate(*one.token, TokenImpersonation, SecurityImpersonation);
    ASSERT_TRUE(impersonation);
    ASSERT_TRUE(security::impersonate(*impersonation));
    // No blanket was set, yet the call arrives as the impersonated account. The first field stays
    // interactive, because the object's thread takes on the caller only at CoImpersonateClient.
    EXPECT_EQ(who(proxy.get()), interactiveName() + "|" + one.name + "|no");
    ASSERT_TRUE(security::impersonate(nullptr));
    // The object's thread is left as it was: not impersonating anyone.
    bool impersonating = true;
    // The flag starts as true, so the check below passes only if this work has run and found no
    // token on the thread.
    owner.run([&] { impersonating = security::threadToken() != nullptr; });
    EXPECT_FALSE(impersonating);
    proxy.reset();
}

}  // namespace
