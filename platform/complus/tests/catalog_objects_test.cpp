// The administration objects through their C++ interfaces and through IDispatch: what the set-up and
// catalog programs do with them, the values they read back, and the errors of SaveChanges.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "catalog_support.h"
#include "complus/application_host.h"
#include "security/accounts.h"

using namespace catalog_test;
using trellis::toUtf8;

namespace {

// Drives the catalog's administration objects the way client programs do: get a collection, add or
// fetch an object, set values, save, then read back. A set value stays pending in its collection
// until SaveChanges checks it, so a bad value is accepted when set and reported only by the save,
// with one code per failing object read through lastErrors. Populate throws pending edits away and
// reloads, which is why tests call it after a refused save. Results are mostly confirmed through a
// newly fetched collection, so that they come from the store and not from the edited copy. The
// expected counts and the use of index 0 rely on a catalog that starts without applications.
class CatalogObjects : public CatalogTest {};

// Both the plain and the versioned ProgID must lead to the same catalog class. The test registers
// nothing itself, so the lookup has to work from the machine's initial state.
TEST_F(CatalogObjects, ClassesAreFoundByProgIdOnAFreshMachine) {
    struct Row {
        const char16_t* progId;
        CLSID clsid;
    } rows[] = {
        {u"COMAdmin.COMAdminCatalog", CLSID_COMAdminCatalog},
        {u"COMAdmin.COMAdminCatalog.1", CLSID_COMAdminCatalog},
        {u"Mts.MtsGrp.1", CLSID_MtsGrp},
    };
    for (const Row& r : rows) {
        CLSID found{};
        EXPECT_EQ(CLSIDFromProgID(r.progId, &found), S_OK) << toUtf8(r.progId);
        EXPECT_EQ(found, r.clsid) << toUtf8(r.progId);
    }
}

// A new application reads the catalog's defaults, with the variant types a Basic client sees.
TEST_F(CatalogObjects, NewApplicationReadsItsDefaults) {
    // The object is only added, never saved, so defaults and key must already be there before
    // SaveChanges.
    auto apps = top(u"Applications");
    auto app = add(apps.get());
    // One row type serves three variant types: text is compared for VT_BSTR, number for VT_BOOL
    // and VT_I4. VARIANT_TRUE is -1, so the Boolean rows compare -1 or 0, not 1 or 0.
    struct Row {
        const char16_t* property;
        VARTYPE vt;
        int32_t number;
        const char16_t* text;
    } rows[] = {
        {u"Name", VT_BSTR, 0, u"New Application"},
        {u"Activation", VT_I4, 1, nullptr},
        {u"ShutdownAfter", VT_I4, 3, nullptr},
        {u"Identity", VT_BSTR, 0, u"Interactive User"},
        {u"Password", VT_BSTR, 0, u""},
        {u"AccessChecksLevel", VT_I4, 1, nullptr},
        {u"ApplicationAccessChecksEnabled", VT_BOOL, VARIANT_FALSE, nullptr},
        {u"Authentication", VT_I4, 4, nullptr},
        {u"ImpersonationLevel", VT_I4, 3, nullptr},
        {u"CRMEnabled", VT_BOOL, VARIANT_FALSE, nullptr},
        {u"QueuingEnabled", VT_BOOL, VARIANT_FALSE, nullptr},
        {u"QueueListenerEnabled", VT_BOOL, VARIANT_FALSE, nullptr},
        {u"3GigSupportEnabled", VT_BOOL, VARIANT_FALSE, nullptr},
        {u"Changeable", VT_BOOL, VARIANT_TRUE, nullptr},
        {u"Deleteable", VT_BOOL, VARIANT_TRUE, nullptr},
    };
    for (const Row& r : rows) {
        Var v = value(app.get(), r.property);
        // The type is asserted before the value is read, because the value sits in a union and the
        // wrong member would yield a meaningless number.
        ASSERT_EQ(v.v.vt, r.vt) << toUtf8(r.property);
        if (r.vt == VT_BSTR)
            EXPECT_EQ(v.str(), r.text) << toUtf8(r.property);
        else if (r.vt == VT_BOOL)
            EXPECT_EQ(v.v.boolVal, r.number) << toUtf8(r.property);
        else
            EXPECT_EQ(v.v.lVal, r.number) << toUtf8(r.property);
    }
    // The key is the new application's identifier, in braces, and Name reads the Name property.
    auto id = trellis::parseGuid(std::u16string_view(key(app.get())));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(value(app.get(), u"ID").str(), key(app.get()));
    EXPECT_EQ(name(app.get()), u"New Application");
    // Property names are not case-sensitive.
    EXPECT_EQ(value(app.get(), u"shutdownafter").v.lVal, 3);
}

// The application step of the set-up programs: values written with the types they use come back, from
// a fresh catalog object, with the property's type.
TEST_F(CatalogObjects, WrittenValuesAreStoredWithThePropertysType) {
    auto apps = top(u"Applications");
    auto app = add(apps.get());
    ASSERT_EQ(set(app.get(), u"Name", Var::text(u"Quarendale Chapter 6")), S_OK);
    // A 16-bit integer goes in here and must come back as VT_I4. Zero differs from the default of
    // 3, so reading 0 later proves that the write arrived.
    ASSERT_EQ(set(app.get(), u"ShutdownAfter", Var::i2(0)), S_OK);
    ASSERT_EQ(set(app.get(), u"3GigSupportEnabled", Var::boolean(true)), S_OK);
    ASSERT_EQ(set(app.get(), u"Authentication", Var::i4(1)), S_OK);
    ASSERT_EQ(set(app.get(), u"QueuingEnabled", Var::i4(1)), S_OK);  // any number counts as a Boolean
    // Five values were set on one object, yet the save counts one change: the count is of objects,
    // not properties.
    EXPECT_EQ(save(apps.get()), 1);
    std::u16string appKey = key(app.get());

    // A second catalog object shares no collection with the first, so what it reads must have been
    // stored.
    ComPtr<ICOMAdminCatalog> other;
    ASSERT_EQ(CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER, IID_ICOMAdminCatalog,
                               other.putVoid()),
              S_OK);
    ComPtr<IDispatch> d;
    ASSERT_EQ(other->GetCollection(Bstr(u"Applications"), d.put()), S_OK);
    auto again = asCollection(d.get());
    // GetCollection on the bare interface is followed by an explicit Populate before the objects
    // are counted.
    ASSERT_EQ(again->Populate(), S_OK);
    ASSERT_EQ(count(again.get()), 1);
    auto read = item(again.get(), 0);
    EXPECT_EQ(key(read.get()), appKey);
    EXPECT_EQ(name(read.get()), u"Quarendale Chapter 6");
    Var shutdown = value(read.get(), u"ShutdownAfter");
    EXPECT_EQ(shutdown.v.vt, VT_I4);
    EXPECT_EQ(shutdown.v.lVal, 0);
    Var gig = value(read.get(), u"3GigSupportEnabled");
    EXPECT_EQ(gig.v.vt, VT_BOOL);
    EXPECT_EQ(gig.v.boolVal, VARIANT_TRUE);
    // The property was written as the number 1 and reads back as VARIANT_TRUE, which is -1, so the
    // value is converted to the property's type and not kept as given.
    EXPECT_EQ(value(read.get(), u"QueuingEnabled").v.boolVal, VARIANT_TRUE);
    EXPECT_EQ(value(read.get(), u"Authentication").v.lVal, 1);
}

// The names are deliberately unsorted and hold a duplicate, so sorting by name or merging equal
// names would fail. The two applications called Same can be told apart only by their keys.
TEST_F(CatalogObjects, ObjectsComeInTheOrderTheyWereAddedAndNamesMayRepeat) {
    const std::u16string names[] = {u"Zeta", u"Alpha", u"Same", u"Same", u"Mid"};
    std::vector<std::u16string> keys;
    for (const auto& n : names) keys.push_back(addApplication(n));
    // A set drops duplicates, so equal sizes mean that all five keys differ.
    EXPECT_EQ(std::set<std::u16string>(keys.begin(), keys.end()).size(), keys.size());

    auto apps = top(u"Applications");
    ASSERT_EQ(count(apps.get()), 5);
    for (int32_t i = 0; i < 5; ++i) {
        auto app = item(apps.get(), i);
        EXPECT_EQ(name(app.get()), names[i]) << i;
        EXPECT_EQ(key(app.get()), keys[size_t(i)]) << i;
    }
    // _NewEnum walks the same order.
    ComPtr<IUnknown> unk;
    ASSERT_EQ(apps->get__NewEnum(unk.put()), S_OK);
    auto walker = unk.as<IEnumVARIANT>();
    ASSERT_TRUE(walker);
    std::vector<std::u16string> walked;
    VARIANT v;
    ULONG fetched = 0;
    // Next answers with something other than S_OK once the objects run out, which ends the loop.
    // Asking for one object at a time keeps a single VARIANT in use.
    while (walker->Next(1, &v, &fetched) == S_OK && fetched == 1) {
        EXPECT_EQ(v.vt, VT_DISPATCH);
        walked.push_back(name(asObject(v.pdispVal).get()));
        // Each fetched variant carries a reference that the caller must release. The name is read
        // first, since the object may go away with that reference.
        VariantClear(&v);
    }
    EXPECT_EQ(walked, std::vector<std::u16string>(std::begin(names), std::end(names)));
    ComPtr<IDispatch> none;
    // Indexes run from 0 to 4 here, so 5 is the first one past the end.
    EXPECT_EQ(apps->get_Item(5, none.put()), E_INVALIDARG);
}

// Two kinds of pending work are dropped at once: the rename of a stored object and an added
// object. Afterwards the count is 1, not 2, and the old name is back.
TEST_F(CatalogObjects, PopulateDropsUnsavedChanges) {
    addApplication(u"Kept");
    auto apps = top(u"Applications");
    ASSERT_EQ(set(item(apps.get(), 0).get(), u"Name", Var::text(u"Changed")), S_OK);
    add(apps.get());
    ASSERT_EQ(apps->Populate(), S_OK);
    ASSERT_EQ(count(apps.get()), 1);
    EXPECT_EQ(name(item(apps.get(), 0).get()), u"Kept");
}

// One failing object stops the whole save: every error is reported, nothing is written.
TEST_F(CatalogObjects, SaveChangesRefusesBadChangesWhole) {
    struct Row {
        const char* what;
        const char16_t* property;
        // The value is produced by a call when its row runs, so the table itself holds no
        // variants.
        std::function<Var()> value;
        HRESULT expected;
    } rows[] = {
        {"unknown property", u"Colour", [] { return Var::text(u"blue"); }, COMADMIN_E_PROPERTYSAVEFAILED},
        {"read-only property", u"ID", [] { return Var::text(u"{00000000-0000-0000-0000-000000000001}"); },
         COMADMIN_E_NOTCHANGEABLE},
        {"text for a number", u"ShutdownAfter", [] { return Var::text(u"soon"); }, DISP_E_TYPEMISMATCH},
        {"number out of range", u"ShutdownAfter", [] { return Var::i4(5000); }, COMADMIN_E_PROPERTY_OVERFLOW},
        {"authentication level 7", u"Authentication", [] { return Var::i4(7); }, COMADMIN_E_PROPERTY_OVERFLOW},
        {"account without password", u"Identity", [] { return Var::text(u"QUARREN\\UserID1"); },
         COMADMIN_E_USERPASSWDNOTVALID},
        {"empty account", u"Identity", [] { return Var::text(u""); }, COMADMIN_E_INVALIDUSERIDS},
    };
    // This object is saved once and shared by all rows. Its name and key are checked after each
    // failure, so a row that wrote anything would also upset the rows after it.
    std::u16string existing = addApplication(u"Existing");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new collection per row leaves the previous row's pending edits behind.
        auto apps = top(u"Applications");
        auto good = add(apps.get());
        ASSERT_EQ(set(good.get(), u"Name", Var::text(u"Good")), S_OK);
        // Added objects go to the end, so index 0 is still the stored application and not the new
        // one. For the authentication row it ends up with the name Renamed and level 7; the save
        // then writes 0 objects and reports one error, the overflow, while the store keeps
        // Existing.
        auto bad = item(apps.get(), 0);
        ASSERT_EQ(set(bad.get(), u"Name", Var::text(u"Renamed")), S_OK);
        ASSERT_EQ(set(bad.get(), r.property, r.value()), S_OK);  // checked at SaveChanges
        // Starting at -1 shows that SaveChanges sets the count to 0 even when it fails.
        int32_t n = -1;
        // A refused identity is the save's own result (programs test for it); any other, "errors occurred".
        EXPECT_EQ(apps->SaveChanges(&n), r.expected == COMADMIN_E_USERPASSWDNOTVALID ? COMADMIN_E_USERPASSWDNOTVALID
                                                                                    : COMADMIN_E_OBJECTERRORS);
        EXPECT_EQ(n, 0);
        EXPECT_FALSE(errorDescription().empty());
        auto errors = lastErrors();
        // Only the bad object is listed; the valid new one is held back without an error of its
        // own.
        ASSERT_EQ(errors.size(), 1u);
        // The error entry carries the pending name, not the stored name Existing.
        EXPECT_EQ(errors[0].first, u"Renamed");
        EXPECT_EQ(errors[0].second, r.expected);

        auto fresh = top(u"Applications");
        ASSERT_EQ(count(fresh.get()), 1);
        EXPECT_EQ(name(item(fresh.get(), 0).get()), u"Existing");
        EXPECT_EQ(key(item(fresh.get(), 0).get()), existing);
    }
}

TEST_F(CatalogObjects, ALockedApplicationTakesOnlyItsUnlocking) {
    auto apps = top(u"Applications");
    auto app = add(apps.get());
    // The lock does not stop the save that introduces it; it applies to changes made after it is
    // stored.
    ASSERT_EQ(set(app.get(), u"Changeable", Var::boolean(false)), S_OK);
    save(apps.get());
    ASSERT_EQ(set(app.get(), u"Name", Var::text(u"Other")), S_OK);
    int32_t n = 0;
    EXPECT_EQ(apps->SaveChanges(&n), COMADMIN_E_OBJECTERRORS);
    EXPECT_EQ(lastErrors().at(0).second, COMADMIN_E_NOTCHANGEABLE);
    // The refused rename is still pending and would go along with the next save. Populate drops
    // it, so that the unlocking is saved alone, and the object is then fetched again from the
    // reloaded collection.
    ASSERT_EQ(apps->Populate(), S_OK);
    app = item(apps.get(), 0);
    ASSERT_EQ(set(app.get(), u"Changeable", Var::boolean(true)), S_OK);
    EXPECT_EQ(save(apps.get()), 1);
}

// Covers three places where the password could show: the pending object, a reloaded object and the
// bytes on disk.
TEST_F(CatalogObjects, PasswordsAreNeverReadBackNorStoredAsWritten) {
    const std::u16string secret = u"Tr0ub4dor&3-catalog";
    // An identity is saved only with its account's right password.
    ASSERT_TRUE(trellis::security::addUser("UserID1", toUtf8(secret)));
    auto apps = top(u"Applications");
    auto app = add(apps.get());
    ASSERT_EQ(set(app.get(), u"Identity", Var::text(u"UserID1")), S_OK);
    ASSERT_EQ(set(app.get(), u"Password", Var::text(secret)), S_OK);
    // The mask appears even before the save and has a fixed look: 8 asterisks for a password of 19
    // characters, so its length is not revealed either.
    EXPECT_EQ(value(app.get(), u"Password").str(), u"********");
    save(apps.get());
    auto stored = top(u"Applications");
    EXPECT_EQ(value(item(stored.get(), 0).get(), u"Password").str(), u"********");
    VARIANT_BOOL writeOnly = VARIANT_FALSE;
    EXPECT_EQ(app->IsPropertyWriteOnly(Bstr(u"Password"), &writeOnly), S_OK);
    EXPECT_EQ(writeOnly, VARIANT_TRUE);
    std::string plain = toUtf8(secret);
    // The write-ahead log is searched as well as the database, because a recent write may still be
    // only in the log. The search is for the password's UTF-8 bytes.
    for (const char* file : {"/catalog.db", "/catalog.db-wal"}) {
        std::ifstream in(machine_.dir() + file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find(plain), std::string::npos) << file;
    }
}

TEST_F(CatalogObjects, RolesAndUsersHangBelowTheirOwnApplication) {
    std::u16string first = addApplication(u"First"), second = addApplication(u"Second");
    auto apps = top(u"Applications");
    // Adds one role below the given application, saves it, and returns its key, which for a role
    // is its name. An application's key, by contrast, is a generated identifier.
    auto addRole = [&](const std::u16string& app, const char16_t* role) {
        auto roles = child(apps.get(), u"Roles", app);
        auto r = add(roles.get());
        EXPECT_EQ(set(r.get(), u"Name", Var::text(role)), S_OK);
        save(roles.get());
        return key(r.get());
    };
    EXPECT_EQ(addRole(first, u"Traders"), u"Traders");
    addRole(second, u"Traders");  // the same name in another application is another role
    // The path has two steps, application key to Roles, then role name to UsersInRole. As both
    // applications have a role with the key Traders, only the Roles collection it is asked from
    // decides which role is meant.
    auto users = child(child(apps.get(), u"Roles", first).get(), u"UsersInRole", u"Traders");
    auto everyone = add(users.get());
    ASSERT_EQ(set(everyone.get(), u"User", Var::text(u"Everyone")), S_OK);
    save(users.get());
    // Both paths are walked again from the application, giving 1 user in the first and 0 in the
    // second, so the user did not leak into the role of the same name.
    EXPECT_EQ(count(child(child(apps.get(), u"Roles", first).get(), u"UsersInRole", u"Traders").get()), 1);
    EXPECT_EQ(count(child(child(apps.get(), u"Roles", second).get(), u"UsersInRole", u"Traders").get()), 0);

    // Keys stay unique within one collection.
    auto roles = child(apps.get(), u"Roles", first);
    auto again = add(roles.get());
    // Setting a name already in use succeeds; the clash is found by SaveChanges.
    ASSERT_EQ(set(again.get(), u"Name", Var::text(u"Traders")), S_OK);
    int32_t n = 0;
    EXPECT_EQ(roles->SaveChanges(&n), COMADMIN_E_OBJECTERRORS);
    EXPECT_EQ(lastErrors().at(0).second, COMADMIN_E_ROLEEXISTS);
    // Without this the duplicate role would stay pending and fail again, and the first error read
    // below might be its error instead of the missing key.
    ASSERT_EQ(roles->Populate(), S_OK);
    add(roles.get());  // a role without a name has no key
    EXPECT_EQ(roles->SaveChanges(&n), COMADMIN_E_OBJECTERRORS);
    EXPECT_EQ(lastErrors().at(0).second, COMADMIN_E_KEYMISSING);
}

TEST_F(CatalogObjects, RemovingAnApplicationRemovesWhatHangsBelowIt) {
    std::u16string app = addApplication(u"Doomed");
    auto apps = top(u"Applications");
    // This collection is taken while the application still exists and is kept, so that the last
    // check can use it after its parent is gone.
    auto roles = child(apps.get(), u"Roles", app);
    ASSERT_EQ(set(add(roles.get()).get(), u"Name", Var::text(u"Readers")), S_OK);
    save(roles.get());
    // Remove takes an index and changes only this collection, whose count falls to 0 at once. The
    // store follows with the save, where the removal counts as one change.
    ASSERT_EQ(apps->Remove(0), S_OK);
    EXPECT_EQ(count(apps.get()), 0);
    EXPECT_EQ(save(apps.get()), 1);
    EXPECT_EQ(count(top(u"Applications").get()), 0);
    // The role went with it: a new application of the same name has none, and the old key is unknown.
    ComPtr<IDispatch> d;
    Var k = Var::text(app);
    EXPECT_EQ(top(u"Applications")->GetCollection(Bstr(u"Roles"), k.v, d.put()), COMADMIN_E_OBJECT_DOES_NOT_EXIST);
    // A collection whose parent has vanished reports an error on Populate instead of looking
    // empty.
    EXPECT_EQ(roles->Populate(), COMADMIN_E_OBJECT_DOES_NOT_EXIST);
}

TEST_F(CatalogObjects, ChangesToAnObjectAnotherWriterRemovedAreRefused) {
    std::u16string app = addApplication(u"Shared");
    // Both collections must be read before the removal, so that this one still holds a copy of an
    // object that the other deletes.
    auto mine = top(u"Applications");
    auto theirs = top(u"Applications");
    ASSERT_EQ(theirs->Remove(0), S_OK);
    save(theirs.get());
    // Setting the name works because the stale copy is still here; the conflict shows only when
    // the save meets the store.
    ASSERT_EQ(set(item(mine.get(), 0).get(), u"Name", Var::text(u"Late")), S_OK);
    int32_t n = 0;
    EXPECT_EQ(mine->SaveChanges(&n), COMADMIN_E_OBJECTERRORS);
    EXPECT_EQ(lastErrors().at(0).second, COMADMIN_E_OBJECT_DOES_NOT_EXIST);
    // A refused late change must not bring the removed application back.
    EXPECT_EQ(count(top(u"Applications").get()), 0);
}

TEST_F(CatalogObjects, RelatedCollectionsAreReachedOnlyFromTheirParent) {
    std::u16string app = addApplication(u"Parent");
    auto apps = top(u"Applications");
    ComPtr<IDispatch> d;
    Var appKey = Var::text(app), bogus = Var::text(u"{0B6F1A33-52F5-4F5C-9E2A-7E3B11C0DE01}");
    // The key is valid but the collection belongs below a role, so the name is at fault:
    // E_INVALIDARG. The next line has a valid name and an unknown key, which gives a different
    // code.
    EXPECT_EQ(apps->GetCollection(Bstr(u"UsersInRole"), appKey.v, d.put()), E_INVALIDARG);
    EXPECT_EQ(apps->GetCollection(Bstr(u"Components"), bogus.v, d.put()), COMADMIN_E_OBJECT_DOES_NOT_EXIST);
    // The key's identifier may be written in any case.
    std::u16string lower = app;
    // The key is a braced GUID and so plain ASCII, which makes lowering it one character at a time
    // sufficient.
    for (auto& c : lower) c = char16_t(std::tolower(c));
    Var lowerKey = Var::text(lower);
    EXPECT_EQ(apps->GetCollection(Bstr(u"Components"), lowerKey.v, d.put()), S_OK);
    // An application saved by another writer after this copy was read is found too.
    std::u16string later = addApplication(u"Later");
    Var laterKey = Var::text(later);
    EXPECT_EQ(apps->GetCollection(Bstr(u"Roles"), laterKey.v, d.put()), S_OK);
    // Components come only from installation; interfaces only with their component.
    auto comps = child(apps.get(), u"Components", app);
    EXPECT_EQ(comps->Add(d.put()), E_NOTIMPL);
    // Components is a real collection name, but the catalog itself treats it like an unknown one,
    // because it can be reached only through an application.
    EXPECT_EQ(catalog_->GetCollection(Bstr(u"Components"), d.put()), E_INVALIDARG);
    EXPECT_EQ(catalog_->GetCollection(Bstr(u"Nonsense"), d.put()), E_INVALIDARG);
}

// Late binding, as a Basic program calls the objects: names to ids, then Invoke.
TEST_F(CatalogObjects, LateBoundCallsReachTheSameObjects) {
    addApplication(u"Late Bound");
    ComPtr<IDispatch> catalog = catalog_.as<IDispatch>();
    ASSERT_TRUE(catalog);
    // Resolves one member name to its id. The name is copied first because GetIDsOfNames takes
    // pointers to writable text. If the lookup fails, the id stays DISPID_UNKNOWN.
    auto idOf = [](IDispatch* d, const char16_t* member) {
        DISPID id = DISPID_UNKNOWN;
        std::u16string n = member;
        LPOLESTR names[] = {n.data()};
        EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << toUtf8(member);
        return id;
    };
    // Takes arguments in their written order and performs the Invoke. The vector is a copy, but
    // its variants still point to the caller's strings, which must live until the call returns.
    auto call = [&](IDispatch* d, const char16_t* member, WORD flags, std::vector<VARIANT> args, VARIANT* result,
                    EXCEPINFO* excep = nullptr) {
        // DISPPARAMS lists arguments from last to first. A put also needs its new value marked as
        // the named argument DISPID_PROPERTYPUT, and named arguments come first. So Value with
        // {nameArg, newName} becomes {newName, nameArg}, and the one named id falls on newName.
        std::reverse(args.begin(), args.end());
        DISPID put = DISPID_PROPERTYPUT;
        DISPPARAMS params{args.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr, UINT(args.size()),
                          flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
        return d->Invoke(idOf(d, member), IID_NULL, 0, flags, &params, result, excep, nullptr);
    };
    Var apps, none, n, obj, text;
    Bstr applications(u"Applications");
    // This variant only borrows the string owned by the Bstr above, so it is not cleared here;
    // clearing it would free the string twice. The other hand-built text variants below work the
    // same way.
    VARIANT arg;
    arg.vt = VT_BSTR;
    arg.bstrVal = applications;
    ASSERT_EQ(call(catalog.get(), u"GetCollection", DISPATCH_METHOD, {arg}, &apps.v), S_OK);
    ASSERT_EQ(apps.v.vt, VT_DISPATCH);
    ASSERT_EQ(call(apps.v.pdispVal, u"Populate", DISPATCH_METHOD, {}, &none.v), S_OK);
    ASSERT_EQ(call(apps.v.pdispVal, u"Count", DISPATCH_PROPERTYGET, {}, &n.v), S_OK);
    EXPECT_EQ(n.v.lVal, 1);
    // For Each asks for the enumerator by its member id.
    Var walker;
    DISPPARAMS noArgs{nullptr, nullptr, 0, 0};
    ASSERT_EQ(apps.v.pdispVal->Invoke(DISPID_NEWENUM, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &noArgs,
                                      &walker.v, nullptr, nullptr),
              S_OK);
    // Either type is acceptable, since IDispatch derives from IUnknown and both pointers occupy
    // the same place in the union. That is why punkVal can be used below in both cases.
    ASSERT_TRUE(walker.v.vt == VT_UNKNOWN || walker.v.vt == VT_DISPATCH);
    ComPtr<IEnumVARIANT> each;
    ASSERT_EQ(walker.v.punkVal->QueryInterface(IID_IEnumVARIANT, each.putVoid()), S_OK);
    Var first;
    ULONG got = 0;
    ASSERT_EQ(each->Next(1, &first.v, &got), S_OK);
    EXPECT_EQ(name(asObject(first.v.pdispVal).get()), u"Late Bound");
    VARIANT zero;
    zero.vt = VT_I4;
    zero.lVal = 0;
    ASSERT_EQ(call(apps.v.pdispVal, u"Item", DISPATCH_PROPERTYGET, {zero}, &obj.v), S_OK);
    ASSERT_EQ(obj.v.vt, VT_DISPATCH);
    Bstr nameProp(u"Name");
    VARIANT nameArg;
    nameArg.vt = VT_BSTR;
    nameArg.bstrVal = nameProp;
    ASSERT_EQ(call(obj.v.pdispVal, u"Value", DISPATCH_PROPERTYGET, {nameArg}, &text.v), S_OK);
    EXPECT_EQ(text.str(), u"Late Bound");
    Bstr renamed(u"Renamed Late");
    VARIANT newName;
    newName.vt = VT_BSTR;
    newName.bstrVal = renamed;
    // A put returns no value, so the result pointer is null. As with the C++ interface, the new
    // name is only pending until SaveChanges.
    ASSERT_EQ(call(obj.v.pdispVal, u"Value", DISPATCH_PROPERTYPUT, {nameArg, newName}, nullptr), S_OK);
    Var changes;
    ASSERT_EQ(call(apps.v.pdispVal, u"SaveChanges", DISPATCH_METHOD, {}, &changes.v), S_OK);
    EXPECT_EQ(changes.v.lVal, 1);
    // The change made through Invoke is read through the C++ interface from a new collection,
    // which shows that both routes reach the same store.
    EXPECT_EQ(name(item(top(u"Applications").get(), 0).get()), u"Renamed Late");

    // A failure arrives as an exception that carries the code and its text.
    Bstr bogus(u"NoSuchProperty");
    VARIANT bogusArg;
    bogusArg.vt = VT_BSTR;
    bogusArg.bstrVal = bogus;
    // Even an unknown property name is accepted by the put; the failure wanted here comes from the
    // save.
    ASSERT_EQ(call(obj.v.pdispVal, u"Value", DISPATCH_PROPERTYPUT, {bogusArg, newName}, nullptr), S_OK);
    EXCEPINFO excep{};
    // Invoke itself returns DISP_E_EXCEPTION, and the actual error code has to be taken from
    // scode.
    EXPECT_EQ(call(apps.v.pdispVal, u"SaveChanges", DISPATCH_METHOD, {}, &changes.v, &excep), DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, COMADMIN_E_OBJECTERRORS);
    EXPECT_NE(excep.bstrDescription, nullptr);
    // The caller of Invoke owns these strings. The structure was zeroed before the call and
    // SysFreeString accepts null, so fields left unfilled do no harm.
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrHelpFile);
}

TEST_F(CatalogObjects, StartAndShutdownCheckTheApplication) {
    std::u16string server = addApplication(u"Quarendale Chapter6");
    auto apps = top(u"Applications");
    auto library = add(apps.get());
    ASSERT_EQ(set(library.get(), u"Name", Var::text(u"Library App")), S_OK);
    ASSERT_EQ(set(library.get(), u"Activation", Var::i4(0)), S_OK);
    save(apps.get());
    // An application may be given by name or by key, and the name must match in case: the
    // lower-case row is not found, although property names and keys ignore case. The server
    // application exists but has no components, so its start fails; the library one, with
    // Activation 0, cannot be started at all. Shutting down an existing application succeeds even
    // when nothing is running.
    struct Row {
        const char16_t* app;
        HRESULT start, shutdown;
    } rows[] = {
        {u"", E_INVALIDARG, E_INVALIDARG},
        {u"No Such Application", COMADMIN_E_OBJECT_DOES_NOT_EXIST, COMADMIN_E_OBJECT_DOES_NOT_EXIST},
        {u"quarendale chapter6", COMADMIN_E_OBJECT_DOES_NOT_EXIST, COMADMIN_E_OBJECT_DOES_NOT_EXIST},
        {u"Quarendale Chapter6", COMADMIN_E_START_APP_NEEDS_COMPONENTS, S_OK},
        {server.c_str(), COMADMIN_E_START_APP_NEEDS_COMPONENTS, S_OK},
        {u"Library App", COMADMIN_E_CAN_NOT_START_APP, S_OK},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(catalog_->StartApplication(Bstr(r.app)), r.start) << toUtf8(r.app);
        EXPECT_EQ(catalog_->ShutdownApplication(Bstr(r.app)), r.shutdown) << toUtf8(r.app);
    }
    // A null text is no application either.
    EXPECT_EQ(catalog_->ShutdownApplication(nullptr), E_INVALIDARG);
}

TEST_F(CatalogObjects, RunningApplicationListIsEmptyWithoutHosts) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Mts.MtsGrp.1", &clsid), S_OK);
    ComPtr<IMtsGrp> group;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IMtsGrp, group.putVoid()), S_OK);
    // The count starts at -1, so reading 0 proves that get_Count filled it in.
    int32_t n = -1;
    ASSERT_EQ(group->get_Count(&n), S_OK);
    EXPECT_EQ(n, 0);
    ComPtr<IUnknown> entry;
    // With no entries even index 0 is out of range, and the output pointer must stay null. The
    // last check asks the C++ function for the same list, so both views have to agree.
    EXPECT_EQ(group->Item(0, entry.put()), E_INVALIDARG);
    EXPECT_EQ(entry.get(), nullptr);
    EXPECT_TRUE(trellis::complus::runningApplications().empty());
}

}  // namespace
