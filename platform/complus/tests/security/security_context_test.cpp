// The security call context between hosts of two applications under two accounts (client -> host A
// under account 1 -> host B under account 2), and roles from the catalog: users, groups, Everyone,
// unknown roles, and access checks off.
#include <gtest/gtest.h>

#include "catalog_support.h"
#include "complus/contexts.h"
#include "complus/security/security_call_context.h"
#include "security_context_members.h"
#include "security_test_support.h"

using namespace trellis;
using namespace trellis::security_test;
using namespace catalog_test;

namespace {

// Tests role checks in two ways: by asking isTokenInRole about the tokens of new accounts, and by
// calls to two hosts that report what their security call context says. addSecuredApplication
// writes an application and its roles to the catalog, which has to happen before a host takes that
// application on. TwoApplications starts one host for each application under an account of its own
// and holds an interface to each. Called directly, a host sees one caller; through relay, host A
// calls host B, and B then sees two.
class SecurityCatalog : public CatalogTest {
protected:
    // An application with access checks as given, authentication level 4, and roles with their users.
    using Roles = std::vector<std::pair<std::u16string, std::vector<std::string>>>;
    // Returns the application's key, its GUID as text. Each level is saved before the collection
    // below it is opened by key: the application before its Roles, and a role before its
    // UsersInRole.
    std::u16string addSecuredApplication(const std::u16string& name, bool checks, const Roles& roles) {
        auto apps = top(u"Applications");
        auto app = add(apps.get());
        EXPECT_EQ(set(app.get(), u"Name", Var::text(name)), S_OK);
        EXPECT_EQ(set(app.get(), u"ApplicationAccessChecksEnabled", Var::boolean(checks)), S_OK);
        EXPECT_EQ(set(app.get(), u"Authentication", Var::i4(RPC_C_AUTHN_LEVEL_PKT)), S_OK);
        save(apps.get());
        const std::u16string appKey = key(app.get());
        auto roleList = child(apps.get(), u"Roles", appKey);
        for (const auto& [roleName, users] : roles) {
            auto role = add(roleList.get());
            EXPECT_EQ(set(role.get(), u"Name", Var::text(roleName)), S_OK);
            save(roleList.get());
            auto members = child(roleList.get(), u"UsersInRole", roleName);
            for (const std::string& user : users) {
                auto entry = add(members.get());
                EXPECT_EQ(set(entry.get(), u"User", Var::text(toUtf16(user))), S_OK);
            }
            save(members.get());
        }
        return appKey;
    }
};

TEST_F(SecurityCatalog, RolesAnswerByUserGroupAndEveryone) {
    // carol is the one account put in the Guests group, so she alone tests membership through a
    // group. dave is named in no role and gets in only through Everyone or where checks are off.
    Account alice = makeAccount("alice"), bob = makeAccount("bob"), carol = makeAccount("carol", {"Guests"}),
            dave = makeAccount("dave");
    auto key = addSecuredApplication(u"Trading", true,
                                     {{u"Traders", {alice.name}},
                                      {u"HeadTraders", {"bob"}},  // a name without its domain
                                      {u"Group Role", {"BUILTIN\\Guests"}},
                                      {u"Everyone Role", {"Everyone"}},
                                      {u"Empty Role", {}}});
    auto offKey = addSecuredApplication(u"Open", false, {{u"Traders", {}}});
    // Case holds references, so these GUIDs and the accounts have to outlive the table.
    const GUID app = *parseGuid(key), open = *parseGuid(offKey);
    struct Case {
        const Account& who;
        const GUID& app;
        std::u16string role;
        HRESULT hr;
        bool in;
    } cases[] = {
        {alice, app, u"Traders", S_OK, true},
        {alice, app, u"HeadTraders", S_OK, false},
        {bob, app, u"HeadTraders", S_OK, true},
        {bob, app, u"Traders", S_OK, false},
        {carol, app, u"Group Role", S_OK, true},
        {alice, app, u"Group Role", S_OK, false},
        {dave, app, u"Traders", S_OK, false},
        {dave, app, u"HeadTraders", S_OK, false},
        {dave, app, u"Everyone Role", S_OK, true},
        {dave, app, u"Empty Role", S_OK, false},
        {alice, app, u"traders", CONTEXT_E_ROLENOTFOUND, false},  // names compare exactly
        {alice, app, u"Nobody", CONTEXT_E_ROLENOTFOUND, false},
        {dave, open, u"Traders", S_OK, true},  // access checks off: every role
        {dave, open, u"Nobody", S_OK, true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a call that returns S_OK without
        // writing to it fails the test. After an error the value is not looked at.
        bool in = !c.in;
        EXPECT_EQ(complus::callsecurity::isTokenInRole(c.app, *c.who.token, c.role, in), c.hr)
            << c.who.name << " " << toUtf8(c.role);
        if (c.hr == S_OK) {
            EXPECT_EQ(in, c.in) << c.who.name << " " << toUtf8(c.role);
        }
    }
    bool in = false;
    // An application missing from the catalog gives an error of its own, different from an unknown
    // role in a known application.
    EXPECT_EQ(complus::callsecurity::isTokenInRole(newGuid(), *alice.token, u"Traders", in),
              COMADMIN_E_OBJECT_DOES_NOT_EXIST);
}

// The test's thread is not serving a COM+ call, so there is no context by either route, the
// library's function or COM's CoGetCallContext. Both also have to leave the pointer null.
TEST_F(SecurityCatalog, NoSecurityCallContextOutsideCOMPlus) {
    ComPtr<ISecurityCallContext> context;
    EXPECT_EQ(complus::GetSecurityCallContext(context.put()), CONTEXT_E_NOCONTEXT);
    EXPECT_FALSE(context);
    void* p = nullptr;
    EXPECT_EQ(CoGetCallContext(IID_ISecurityCallContext, &p), CONTEXT_E_NOCONTEXT);
    EXPECT_EQ(p, nullptr);
}

// Client (the interactive account) -> host A (account 1, checks off) -> host B (account 2, checks on).
class TwoApplications : public SecurityCatalog {
protected:
    void SetUp() override {
        SecurityCatalog::SetUp();
        one = makeAccount("secone");
        two = makeAccount("sectwo");
        // Without checks and without roles, this application still answers yes for a role it does
        // not have.
        appA = addSecuredApplication(u"SecurityApp1", false, {});
        // Traders holds the account the tests run under and HeadTraders the one host A runs under,
        // so B's answers show which of the two it took for the caller.
        appB = addSecuredApplication(u"SecurityApp2", true,
                                     {{u"Traders", {interactiveName()}}, {u"HeadTraders", {one.name}}});
        hostA = std::make_unique<Host>(machine_.dir(), "a", *one.token, appA);
        hostB = std::make_unique<Host>(machine_.dir(), "b", *two.token, appB);
        a = hostA->connect();
        b = hostB->connect();
        ASSERT_TRUE(a && b);
    }
    void TearDown() override {
        // The interfaces are released while their hosts still run, and the hosts end before the
        // catalog they were started for is torn down.
        a.reset();
        b.reset();
        hostA.reset();
        hostB.reset();
        SecurityCatalog::TearDown();
    }
    // Has host A call the member on host B. The arguments lie last first, so args[0] is the member
    // and args[1] the target. args[1] borrows b's pointer without a reference of its own and must
    // not be cleared, since VariantClear would release it.
    std::string relay(DISPID member) {
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[1].vt = VT_DISPATCH;
        args[1].pdispVal = b.get();
        args[0].vt = VT_I4;
        args[0].lVal = member;
        return call(a.get(), kRelay, args, 2);
    }

    Account one, two;
    std::u16string appA, appB;
    // Held by pointer so that SetUp and TearDown decide when the hosts start and end.
    std::unique_ptr<Host> hostA, hostB;
    ComPtr<IDispatch> a, b;
};

TEST_F(TwoApplications, CallersChainGrowsAtEachApplication) {
    // The test calls each host directly here, so both see its account as their only caller.
    EXPECT_EQ(call(b.get(), kWhoCalledMe), "1:" + interactiveName());
    EXPECT_EQ(call(a.get(), kWhoCalledMe), "1:" + interactiveName());
    // The list runs from the first caller to the latest: the test's account called A, and A's
    // account called B.
    EXPECT_EQ(relay(kWhoCalledMe), "2:" + interactiveName() + ";" + one.name);
}

TEST_F(TwoApplications, ContextItemsAndTheDirectCallersIdentity) {
    EXPECT_EQ(call(b.get(), kItemNames), "NumCallers;MinAuthenticationLevel;Callers;DirectCaller;OriginalCaller");
    // Host B runs at its application's level 4 (packet), which the call is raised to; the caller allowed
    // impersonation; the SID of a machine account is 28 bytes.
    EXPECT_EQ(call(b.get(), kDirectCaller), "4,10,3,4,sid 28");
}

TEST_F(TwoApplications, RolesOfTheDirectCallerAndOfANamedUser) {
    auto inRole = [&](IDispatch* target, const char16_t* role) {
        VARIANT arg;
        VariantInit(&arg);
        arg.vt = VT_BSTR;
        arg.bstrVal = SysAllocString(role);
        std::string out = call(target, kIsCallerInRole, &arg, 1);
        VariantClear(&arg);
        return out;
    };
    // The direct caller is the test's account, a member of Traders but not of HeadTraders.
    EXPECT_EQ(inRole(b.get(), u"Traders"), "yes");
    EXPECT_EQ(inRole(b.get(), u"HeadTraders"), "no");
    // 8004E00C is CONTEXT_E_ROLENOTFOUND.
    EXPECT_EQ(inRole(b.get(), u"Nobody"), "error 8004E00C");
    EXPECT_EQ(inRole(a.get(), u"Nobody"), "yes");  // application A checks no access

    auto userInRole = [&](const std::string& user, const char16_t* role) {
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        // Last first again: the user goes in args[1] and the role in args[0]. Both strings belong
        // to this lambda, which clears them after the call.
        args[1].vt = VT_BSTR;
        args[1].bstrVal = SysAllocString(toUtf16(user).c_str());
        args[0].vt = VT_BSTR;
        args[0].bstrVal = SysAllocString(role);
        std::string out = call(b.get(), kIsUserInRole, args, 2);
        VariantClear(&args[0]);
        VariantClear(&args[1]);
        return out;
    };
    // The answer is about the named user and not the caller: the caller is in Traders, yet the
    // first account gets "no" for that role and "yes" for its own.
    EXPECT_EQ(userInRole(one.name, u"HeadTraders"), "yes");
    EXPECT_EQ(userInRole(one.name, u"Traders"), "no");
    EXPECT_EQ(userInRole(two.name, u"HeadTraders"), "no");
    EXPECT_EQ(userInRole(two.name, u"Nobody"), "error 8004E00C");
}

}  // namespace
