// Component access checks and IObjectContext::IsCallerInRole inside a library application: the caller is
// the calling thread's identity (its impersonation, else the process's).
#include <gtest/gtest.h>

#include "ContextsFixture.h"
#include "catalog_support.h"
#include "complus/contexts.h"
#include "security_test_support.h"

using namespace trellis;
using namespace trellis::security_test;
using namespace catalog_test;

namespace {

// Tests who may create and call a component whose application checks access. SetUp fills the
// catalog in the order it needs: the application, its component library, the setting that makes
// ProbeA check its callers, then two roles, with alice in Traders and no one in Auditors. The test
// switches the thread between the process's identity and alice's and expects each call to be
// judged by the identity in force at that moment. TearDown ends any impersonation first, so that
// the catalog's cleanup runs as the process again.
class ComponentAccess : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        alice = makeAccount("alice");
        auto apps = top(u"Applications");
        auto app = add(apps.get());
        EXPECT_EQ(set(app.get(), u"Name", Var::text(u"Guarded")), S_OK);
        // 0 makes this a library application: its components run inside the process that creates
        // them.
        EXPECT_EQ(set(app.get(), u"Activation", Var::i4(0)), S_OK);
        EXPECT_EQ(set(app.get(), u"ApplicationAccessChecksEnabled", Var::boolean(true)), S_OK);
        // Level 1 checks at the component as well as at the process; at level 0
        // ComponentAccessChecksEnabled would have no effect.
        EXPECT_EQ(set(app.get(), u"AccessChecksLevel", Var::i4(1)), S_OK);
        // The application has to be in the catalog before InstallComponent is given its key.
        save(apps.get());
        appKey = key(app.get());
        Bstr k(appKey), dll(toUtf16(CONTEXTS_FIXTURE)), none(u"");
        ASSERT_EQ(catalog_->InstallComponent(k, dll, none, none), S_OK) << toUtf8(errorDescription());
        auto components = child(apps.get(), u"Components", appKey);
        for (int32_t i = 0; i < count(components.get()); ++i) {
            auto component = item(components.get(), i);
            if (key(component.get()) == guidToString16(CLSID_ProbeA)) {
                EXPECT_EQ(set(component.get(), u"ComponentAccessChecksEnabled", Var::boolean(true)), S_OK);
            }
        }
        save(components.get());
        auto roles = child(apps.get(), u"Roles", appKey);
        for (const char16_t* name : {u"Traders", u"Auditors"}) {
            auto role = add(roles.get());
            EXPECT_EQ(set(role.get(), u"Name", Var::text(name)), S_OK);
        }
        // The roles are saved before the members of one of them are opened by its name.
        save(roles.get());
        auto users = child(roles.get(), u"UsersInRole", u"Traders");
        auto entry = add(users.get());
        EXPECT_EQ(set(entry.get(), u"User", Var::text(toUtf16(alice.name))), S_OK);
        save(users.get());
    }
    void TearDown() override {
        (void)security::impersonate(nullptr);
        CatalogTest::TearDown();
    }
    void becomeAlice() {
        // A thread can impersonate only with an impersonation token, so a copy of that kind is
        // made from the account's token.
        auto token = security::duplicate(*alice.token, TokenImpersonation, SecurityImpersonation);
        ASSERT_TRUE(token);
        ASSERT_TRUE(security::impersonate(*token));
    }

    Account alice;
    std::u16string appKey;
};

TEST_F(ComponentAccess, CallerInNoRoleIsRefusedByAComponentThatChecks) {
    ComPtr<IContextProbe> guarded, open;
    // The process's account is in neither role, so the refusal comes at creation, before there is
    // an object to call.
    EXPECT_EQ(CoCreateInstance(CLSID_ProbeA, nullptr, CLSCTX_INPROC_SERVER, IID_IContextProbe, guarded.putVoid()),
              E_ACCESSDENIED);
    EXPECT_EQ(CoCreateInstance(CLSID_ProbeB, nullptr, CLSCTX_INPROC_SERVER, IID_IContextProbe, open.putVoid()), S_OK);

    becomeAlice();
    ASSERT_EQ(CoCreateInstance(CLSID_ProbeA, nullptr, CLSCTX_INPROC_SERVER, IID_IContextProbe, guarded.putVoid()),
              S_OK);
    VARIANT_BOOL in = VARIANT_FALSE, enabled = VARIANT_FALSE;
    EXPECT_EQ(guarded->Security(Bstr(u"Traders"), &in, &enabled), S_OK);
    EXPECT_NE(in, VARIANT_FALSE);
    EXPECT_NE(enabled, VARIANT_FALSE);
    EXPECT_EQ(guarded->Security(Bstr(u"Auditors"), &in, &enabled), S_OK);
    EXPECT_EQ(in, VARIANT_FALSE);
    // A role the application does not have is an error, unlike Auditors, which exists and gives a
    // plain no.
    EXPECT_EQ(guarded->Security(Bstr(u"Nobody"), &in, &enabled), CONTEXT_E_ROLENOTFOUND);

    // The same object, called by someone in no role.
    ASSERT_TRUE(security::impersonate(nullptr));
    // A pointer obtained as alice gives no lasting right: the caller is checked again on each
    // call.
    EXPECT_EQ(guarded->Security(Bstr(u"Traders"), &in, &enabled), E_ACCESSDENIED);
    // The component that does not check lets anyone call; its role answers are still the caller's.
    ASSERT_TRUE(open);
    EXPECT_EQ(open->Security(Bstr(u"Traders"), &in, &enabled), S_OK);
    EXPECT_EQ(in, VARIANT_FALSE);
}

}  // namespace
