// InstallComponent and InstallHeraldine with the calculator's libraries from the staging tree, and the
// component settings that the catalog programs change afterwards.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "catalog_support.h"
#include "complus/application_host.h"
#include "complus/catalog.h"
#include "registry/registry.h"
#include "security/accounts.h"

using namespace catalog_test;
using trellis::toUtf16;
using trellis::toUtf8;

namespace {

// Compared as text with keys and CLSID values from the catalog, so the braces and the upper-case
// digits matter.
const std::u16string kTallyonClsid = u"{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}";
const std::u16string kTallyvexClsid = u"{11F36922-9521-4A1F-B1A0-4BEE7F4B1B95}";

// Resolves links and dots, because the tests compare the result as text with the path that the
// catalog stores. canonical throws when the file does not exist, so a library missing from the
// staging tree ends the test here.
std::string staged(const char* relative) {
    return std::filesystem::canonical(trellis::testing::stagePath(relative)).string();
}

// One test changes the working directory, which belongs to the whole process. The fixture
// therefore saves it before each test and goes back to it afterwards.
class Installation : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    }
    void TearDown() override {
        // Back to the old directory before the base class cleans up, so its clean-up does not run
        // from wherever the test had moved to.
        ASSERT_EQ(::chdir(cwd_), 0);
        CatalogTest::TearDown();
    }
    // Returns the result instead of asserting it, since several tests expect a failure. The
    // application may be given by its key or by its name; the tests use both.
    HRESULT install(const std::u16string& app, const std::u16string& dll, bool eventClass = false) {
        return eventClass ? catalog_->InstallHeraldine(Bstr(app), Bstr(dll), Bstr(u""), Bstr(u""))
                          : catalog_->InstallComponent(Bstr(app), Bstr(dll), Bstr(u""), Bstr(u""));
    }
    // Starts again from the Applications collection. After a save the tests call it anew, to read
    // what the catalog stored and not the objects they have just edited.
    ComPtr<ICatalogCollection> components(const std::u16string& app) {
        return child(top(u"Applications").get(), u"Components", app);
    }
    // The component of that class in the application, or null.
    ComPtr<ICatalogObject> component(ICatalogCollection* comps, const std::u16string& clsid) {
        for (int32_t i = 0; i < count(comps); ++i) {
            auto c = item(comps, i);
            if (value(c.get(), u"CLSID").str() == clsid) return c;
        }
        return nullptr;
    }

    char cwd_[4096];
};

TEST_F(Installation, EveryClassOfTheLibraryBecomesAComponentWithItsInterfaces) {
    std::u16string app = addApplication(u"Quarendale Chapter 6");
    std::string tallyon = staged("Chapter1/Tallyon/Cpp/Tallyon.dll");
    ASSERT_EQ(install(app, toUtf16(tallyon)), S_OK) << toUtf8(errorDescription());
    // Installation registered the library.
    EXPECT_EQ(trellis::registry::getValue("HKCR\\CLSID\\" + toUtf8(kTallyonClsid) + "\\InprocServer32"), tallyon);

    auto comps = components(app);
    ASSERT_EQ(count(comps.get()), 1);
    auto calc = item(comps.get(), 0);
    EXPECT_EQ(key(calc.get()), kTallyonClsid);
    EXPECT_EQ(name(calc.get()), u"Tallyon.Calc.1");
    struct Row {
        const char16_t* property;
        std::u16string text;
    } texts[] = {
        {u"CLSID", kTallyonClsid},   {u"ProgID", u"Tallyon.Calc.1"}, {u"DLL", toUtf16(tallyon)},
        {u"ThreadingModel", u"both"}, {u"ApplicationID", app},
    };
    for (const Row& r : texts) EXPECT_EQ(value(calc.get(), r.property).str(), r.text) << toUtf8(r.property);
    // The expected state of a component on which nothing has been set yet. The type is checked as
    // well as the number, because a flag must come back as VT_BOOL and not as an integer.
    struct Setting {
        const char16_t* property;
        VARTYPE vt;
        int32_t number;
    } defaults[] = {
        {u"Transaction", VT_I4, 1},          {u"Synchronization", VT_I4, 1},
        {u"JustInTimeActivation", VT_BOOL, 0}, {u"ObjectPoolingEnabled", VT_BOOL, 0},
        {u"IsEventClass", VT_BOOL, 0},       {u"ComponentAccessChecksEnabled", VT_BOOL, 0},
    };
    for (const Setting& s : defaults) {
        Var v = value(calc.get(), s.property);
        EXPECT_EQ(v.v.vt, s.vt) << toUtf8(s.property);
        // A BOOL and an integer are in different members of the VARIANT, so the type picks which
        // one to read. Every flag in the table is off; one that is on would need -1 as its number,
        // the value of VARIANT_TRUE.
        EXPECT_EQ(s.vt == VT_BOOL ? v.v.boolVal : v.v.lVal, s.number) << toUtf8(s.property);
    }
    VARIANT_BOOL readOnly = VARIANT_FALSE;
    EXPECT_EQ(calc->IsPropertyReadOnly(Bstr(u"ProgID"), &readOnly), S_OK);
    EXPECT_EQ(readOnly, VARIANT_TRUE);

    auto itfs = child(comps.get(), u"InterfacesForComponent", kTallyonClsid);
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < count(itfs.get()); ++i) {
        auto itf = item(itfs.get(), i);
        names.push_back(name(itf.get()));
        // Add returns its sum: a call that carries a result back cannot be queued.
        EXPECT_EQ(value(itf.get(), u"QueuingSupported").v.boolVal, VARIANT_FALSE);
        // The key of an interface row must be a well-formed identifier, while its name is the
        // readable one checked below.
        EXPECT_TRUE(trellis::parseGuid(std::u16string_view(key(itf.get()))).has_value());
    }
    // The order counts too: other tests take item 0 of this collection to be ICalc.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"ICalc", u"IFinancial"}));
}

// A relative path written the programs' way (backslashes, from the program's directory), and a class whose
// interfaces come from another library's type library.
TEST_F(Installation, ProgramStylePathsAndImportedInterfaces) {
    std::u16string app = addApplication(u"Calculators");
    // Tallyon brings ICalc and IFinancial, the two interfaces that Tallyvex shows below besides
    // its own _Calc.
    ASSERT_EQ(install(app, toUtf16(staged("Chapter1/Tallyon/Cpp/Tallyon.dll"))), S_OK);
    ASSERT_EQ(::chdir(staged("Chapter1/Tallyon/Cpp").c_str()), 0);
    // The application is given by its name this time. From the Cpp directory the path leads one
    // level up and then into VB.
    ASSERT_EQ(install(u"Calculators", u"..\\VB\\Tallyvex.dll"), S_OK) << toUtf8(errorDescription());
    auto comps = components(app);
    auto vex = component(comps.get(), kTallyvexClsid);
    ASSERT_TRUE(vex);
    EXPECT_EQ(value(vex.get(), u"ProgID").str(), u"Tallyvex.Calc");
    // The catalog holds the resolved absolute path with forward slashes, not the relative text
    // that was passed in. The component therefore stays usable after the program has changed
    // directory.
    EXPECT_EQ(value(vex.get(), u"DLL").str(), toUtf16(staged("Chapter1/Tallyon/VB/Tallyvex.dll")));
    auto itfs = child(comps.get(), u"InterfacesForComponent", kTallyvexClsid);
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < count(itfs.get()); ++i) names.push_back(name(item(itfs.get(), i).get()));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"_Calc", u"ICalc", u"IFinancial"}));
}

// A third party's library: only its registered creatable classes are installed; outgoing interfaces are
// not the component's; a call that carries nothing back can be queued.
TEST_F(Installation, OnlyRegisteredCreatableClassesAndTheirIncomingInterfaces) {
    std::u16string app = addApplication(u"Fixture");
    ASSERT_EQ(install(app, toUtf16(CATALOG_FIXTURE_DIR "/catalog_fixture_good.dll")), S_OK)
        << toUtf8(errorDescription());
    auto comps = components(app);
    ASSERT_EQ(count(comps.get()), 1);
    auto mailer = item(comps.get(), 0);
    EXPECT_EQ(key(mailer.get()), u"{D2B97872-1146-4FF1-9B43-399DCD277E6F}");
    EXPECT_EQ(name(mailer.get()), u"CatalogFixture.Mailer.1");
    // The text is compared as it stands, without evening out the case: this library gives
    // "Apartment", while Tallyon gives "both".
    EXPECT_EQ(value(mailer.get(), u"ThreadingModel").str(), u"Apartment");
    auto itfs = child(comps.get(), u"InterfacesForComponent", key(mailer.get()));
    std::vector<std::pair<std::u16string, VARIANT_BOOL>> found;
    for (int32_t i = 0; i < count(itfs.get()); ++i) {
        auto itf = item(itfs.get(), i);
        found.push_back({name(itf.get()), value(itf.get(), u"QueuingSupported").v.boolVal});
    }
    // The pairs are compared in order, and the step below relies on it when it takes item 0 as
    // IPost.
    EXPECT_EQ(found, (std::vector<std::pair<std::u16string, VARIANT_BOOL>>{
                         {u"IPost", VARIANT_TRUE}, {u"IAsk", VARIANT_FALSE}, {u"ISwap", VARIANT_FALSE}}));
    // The queueable interface takes QueuingEnabled.
    auto post = item(itfs.get(), 0);
    ASSERT_EQ(set(post.get(), u"QueuingEnabled", Var::boolean(true)), S_OK);
    // save returns the number of objects written. The collection has three interfaces, but only
    // the edited one counts.
    EXPECT_EQ(save(itfs.get()), 1);
    // Read through a collection fetched anew, so the value comes from the catalog and not from the
    // object that was just set.
    EXPECT_EQ(value(item(child(components(app).get(), u"InterfacesForComponent", key(mailer.get())).get(), 0).get(),
                    u"QueuingEnabled")
                  .v.boolVal,
              VARIANT_TRUE);
}

TEST_F(Installation, LibrariesThatCannotBeInstalled) {
    std::u16string app = addApplication(u"Fixture");
    // Each library fails at a different stage, but the call returns the same general code for all
    // three. The cause is found only in the ErrorInfo rows.
    struct Row {
        const char* file;
        HRESULT detail;
    } rows[] = {
        {"catalog_fixture_fails.dll", COMADMIN_E_DLLREGISTERSERVER},
        {"catalog_fixture_silent.dll", COMADMIN_E_COMPFILE_NOTINSTALLABLE},
        {"catalog_fixture_bare.dll", COMADMIN_E_COMPFILE_BADTLB},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        EXPECT_EQ(install(app, toUtf16(std::string(CATALOG_FIXTURE_DIR "/") + r.file)), COMADMIN_E_OBJECTERRORS);
        auto errors = lastErrors();
        // Exactly one row for each attempt, so the errors of an earlier attempt must not linger
        // into the next.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].second, r.detail);
        // A failed installation must leave no component behind, even when the library was found
        // and loaded.
        EXPECT_EQ(count(components(app).get()), 0);
    }
}

TEST_F(Installation, FailuresNameTheirCauseAndChangeNothing) {
    std::u16string first = addApplication(u"First"), second = addApplication(u"Second");
    std::u16string tallyon = toUtf16(staged("Chapter1/Tallyon/Cpp/Tallyon.dll"));
    // The starting state for every row below: one component in First and none in Second. Each
    // failure is checked against it.
    ASSERT_EQ(install(first, tallyon), S_OK);
    std::string text = machine_.dir() + "/notes.dll";
    std::ofstream(text) << "these are notes, not a library\n";
    std::string empty = machine_.dir() + "/empty.dll";
    // Opening the stream creates the file, which stays zero bytes long. Together with notes.dll it
    // separates a file that cannot be loaded from one that is not there.
    std::ofstream(empty).flush();
    // The first two rows show that a class can be installed only once on the machine: a second
    // application is refused like the first. The last three fail on the arguments and so have no
    // ErrorInfo row; their detail is not looked at.
    struct Row {
        const char* what;
        std::u16string app, dll;
        HRESULT expected;
        HRESULT detail;  // the ErrorInfo row's code, for COMADMIN_E_OBJECTERRORS
    } rows[] = {
        {"installed already, same application", first, tallyon, COMADMIN_E_OBJECTERRORS, COMADMIN_E_ALREADYINSTALLED},
        {"installed already, another application", u"Second", tallyon, COMADMIN_E_OBJECTERRORS,
         COMADMIN_E_ALREADYINSTALLED},
        {"no such file", second, toUtf16(machine_.dir() + "/missing.dll"), COMADMIN_E_OBJECTERRORS,
         COMADMIN_E_COMPFILE_DOESNOTEXIST},
        {"not a library", second, toUtf16(text), COMADMIN_E_OBJECTERRORS, COMADMIN_E_COMPFILE_LOADDLLFAIL},
        {"empty file", second, toUtf16(empty), COMADMIN_E_OBJECTERRORS, COMADMIN_E_COMPFILE_LOADDLLFAIL},
        {"no such application", u"Third", tallyon, COMADMIN_E_OBJECT_DOES_NOT_EXIST, S_OK},
        {"no application", u"", tallyon, E_INVALIDARG, S_OK},
        {"no file", second, u"", E_INVALIDARG, S_OK},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(install(r.app, r.dll), r.expected);
        // A description is expected in every row, also where the arguments were wrong and there is
        // no ErrorInfo row.
        EXPECT_FALSE(errorDescription().empty());
        if (r.expected == COMADMIN_E_OBJECTERRORS) {
            auto errors = lastErrors();
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].second, r.detail);
        }
        // Checked after each row, not once at the end, so a change is reported under the row that
        // caused it.
        EXPECT_EQ(count(components(first).get()), 1);
        EXPECT_EQ(count(components(second).get()), 0);
    }
}

TEST_F(Installation, EventClassesAreMarkedAsSuch) {
    std::u16string app = addApplication(u"Quarendale Chapter 11 (Events)");
    ASSERT_EQ(install(app, toUtf16(staged("Chapter1/Tallyon/Cpp/Tallyon.dll")), true), S_OK);
    auto calc = item(components(app).get(), 0);
    EXPECT_EQ(value(calc.get(), u"IsEventClass").v.boolVal, VARIANT_TRUE);
    // What a publisher's set-up writes on its event class.
    auto comps = components(app);
    // Fetched again from comps, because an edit is saved through the collection that handed out
    // the object. The one above came from a collection that is already gone.
    calc = item(comps.get(), 0);
    ASSERT_EQ(set(calc.get(), u"MultiInterfacePublisherFilterCLSID",
                  Var::text(u"{c02560aa-95b6-419d-ad0e-8e4f7fff6493}")),
              S_OK);
    save(comps.get());
    // The identifier was set in lower case and comes back in upper case, so the catalog stores it
    // in one form. Code that compares such values as text can rely on that.
    EXPECT_EQ(value(item(components(app).get(), 0).get(), u"MultiInterfacePublisherFilterCLSID").str(),
              u"{C02560AA-95B6-419D-AD0E-8E4F7FFF6493}");
    ASSERT_EQ(set(calc.get(), u"MultiInterfacePublisherFilterCLSID", Var::text(u"")), S_OK);
    save(comps.get());
    EXPECT_EQ(value(item(components(app).get(), 0).get(), u"MultiInterfacePublisherFilterCLSID").str(), u"");
}

// The four settings of the component changer, and the combinations the catalog refuses.
TEST_F(Installation, ComponentSettingsAreCheckedTogether) {
    std::u16string app = addApplication(u"Settings");
    ASSERT_EQ(install(app, toUtf16(staged("Chapter1/Tallyon/Cpp/Tallyon.dll"))), S_OK);
    ASSERT_EQ(install(app, toUtf16(staged("Chapter1/Tallyon/VB/Tallyvex.dll"))), S_OK);
    // The rules, seen in the rows: pooling is refused for an apartment class and accepted for
    // Tallyon. Activation with synchronization 1 is refused, while 3 and 4 pass. Without
    // activation, transaction 3 is refused and 1 passes. The rows share two components, so each
    // starts from what the last accepted row for its class saved.
    struct Row {
        const char* what;
        const std::u16string* clsid;
        bool jit, pooling;
        int32_t sync, tx;
        HRESULT expected;  // S_OK, or the ErrorInfo row's code
    } rows[] = {
        {"the changer's defaults", &kTallyvexClsid, true, false, 3, 3, S_OK},
        {"the compensator's settings", &kTallyvexClsid, false, false, 3, 1, S_OK},
        {"requires new", &kTallyvexClsid, true, false, 4, 4, S_OK},
        {"pooling an apartment class", &kTallyvexClsid, true, true, 3, 3, COMADMIN_E_OBJECTNOTPOOLABLE},
        {"pooling a free-threaded class", &kTallyonClsid, true, true, 3, 3, S_OK},
        {"activation without synchronization", &kTallyvexClsid, true, false, 1, 1, COMADMIN_E_OBJECTINVALID},
        {"a transaction without activation", &kTallyvexClsid, false, false, 3, 3, COMADMIN_E_OBJECTINVALID},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto comps = components(app);
        auto c = component(comps.get(), *r.clsid);
        ASSERT_TRUE(c);
        // Each of the four settings is accepted on its own, whatever the others hold. The
        // combination is judged only by SaveChanges, so the order of these lines does not matter.
        ASSERT_EQ(set(c.get(), u"JustInTimeActivation", Var::boolean(r.jit)), S_OK);
        ASSERT_EQ(set(c.get(), u"ObjectPoolingEnabled", Var::boolean(r.pooling)), S_OK);
        ASSERT_EQ(set(c.get(), u"Synchronization", Var::i4(r.sync)), S_OK);
        ASSERT_EQ(set(c.get(), u"Transaction", Var::i4(r.tx)), S_OK);
        int32_t n = 0;
        // Called directly and not through the save helper, because here the result itself is under
        // test.
        HRESULT hr = comps->SaveChanges(&n);
        // Taken from a new collection: the object c still carries the refused values and would
        // hide whether the catalog had changed.
        auto after = component(components(app).get(), *r.clsid);
        if (r.expected == S_OK) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(value(after.get(), u"Transaction").v.lVal, r.tx);
            EXPECT_EQ(value(after.get(), u"Synchronization").v.lVal, r.sync);
            EXPECT_EQ(value(after.get(), u"JustInTimeActivation").v.boolVal, r.jit ? VARIANT_TRUE : VARIANT_FALSE);
        } else {
            EXPECT_EQ(hr, COMADMIN_E_OBJECTERRORS);
            EXPECT_EQ(lastErrors().at(0).second, r.expected);
            // Tallyvex is the class in each refused row, and no accepted row switches its pooling
            // on. A TRUE here would mean that a refused save had been written all the same.
            EXPECT_EQ(value(after.get(), u"ObjectPoolingEnabled").v.boolVal, VARIANT_FALSE);
        }
    }
}

TEST_F(Installation, QueuingIsMarkedOnlyWhereSupported) {
    std::u16string app = addApplication(u"Queued");
    ASSERT_EQ(install(app, toUtf16(staged("Chapter1/Tallyon/Cpp/Tallyon.dll"))), S_OK);
    auto itfs = child(components(app).get(), u"InterfacesForComponent", kTallyonClsid);
    auto calc = item(itfs.get(), 0);
    // Setting the property succeeds although ICalc does not support queuing. The refusal comes
    // with SaveChanges.
    ASSERT_EQ(set(calc.get(), u"QueuingEnabled", Var::boolean(true)), S_OK);
    int32_t n = 0;
    EXPECT_EQ(itfs->SaveChanges(&n), COMADMIN_E_OBJECTERRORS);
    EXPECT_EQ(lastErrors().at(0).second, COMADMIN_E_OBJECTINVALID);
    // Interfaces come with their component and go with it.
    ComPtr<IDispatch> d;
    EXPECT_EQ(itfs->Add(d.put()), E_NOTIMPL);
    EXPECT_EQ(itfs->Remove(0), E_NOTIMPL);
}

TEST_F(Installation, SubscriptionsBelongToTheirComponent) {
    std::u16string app = addApplication(u"Subscribers");
    ASSERT_EQ(install(app, toUtf16(staged("Chapter1/Tallyon/Cpp/Tallyon.dll"))), S_OK);
    auto comps = components(app);
    auto subscriber = item(comps.get(), 0);
    // The value is the default already, yet the save further down counts the component as one
    // object written.
    ASSERT_EQ(set(subscriber.get(), u"ComponentAccessChecksEnabled", Var::boolean(false)), S_OK);
    auto subs = child(comps.get(), u"SubscriptionsForComponent", key(subscriber.get()));
    auto sub = add(subs.get());
    ASSERT_EQ(set(sub.get(), u"Name", Var::text(u"C++ Subscription Demo")), S_OK);
    // No class with this identifier is installed by the test, and the save still succeeds. A
    // subscription may therefore name an event class that is not in the catalog, as long as the
    // text is an identifier.
    ASSERT_EQ(set(sub.get(), u"EventCLSID", Var::text(u"{858A98E7-EC63-4761-91DA-B848222B5836}")), S_OK);
    // The subscriptions and the components are separate collections with edits of their own, so
    // each needs its own save.
    EXPECT_EQ(save(subs.get()), 1);
    EXPECT_EQ(save(comps.get()), 1);
    auto read = child(components(app).get(), u"SubscriptionsForComponent", kTallyonClsid);
    ASSERT_EQ(count(read.get()), 1);
    auto s = item(read.get(), 0);
    EXPECT_EQ(name(s.get()), u"C++ Subscription Demo");
    EXPECT_EQ(value(s.get(), u"EventCLSID").str(), u"{858A98E7-EC63-4761-91DA-B848222B5836}");
    // Never set by the test: a new subscription is enabled by default.
    EXPECT_EQ(value(s.get(), u"Enabled").v.boolVal, VARIANT_TRUE);
    EXPECT_TRUE(trellis::parseGuid(std::u16string_view(key(s.get()))).has_value());
    // An event class identifier that is no identifier is refused.
    ASSERT_EQ(set(s.get(), u"EventCLSID", Var::text(u"TradeTicker")), S_OK);
    int32_t n = 0;
    EXPECT_EQ(read->SaveChanges(&n), COMADMIN_E_OBJECTERRORS);
    EXPECT_EQ(lastErrors().at(0).second, COMADMIN_E_OBJECTINVALID);
}

TEST_F(Installation, AServerApplicationWithComponentsStartsAndShutsDown) {
    std::u16string app = addApplication(u"Quarendale Chapter6");
    ASSERT_EQ(install(app, toUtf16(staged("Chapter1/Tallyon/Cpp/Tallyon.dll"))), S_OK);
    EXPECT_EQ(catalog_->StartApplication(Bstr(u"Quarendale Chapter6")), S_OK);
    // The list is read straight after the call without waiting, so the application must be running
    // by the time StartApplication returns. The same holds for its end after ShutdownApplication.
    EXPECT_EQ(trellis::complus::runningApplications().size(), 1u);
    EXPECT_EQ(catalog_->ShutdownApplication(Bstr(u"Quarendale Chapter6")), S_OK);
    EXPECT_TRUE(trellis::complus::runningApplications().empty());
}

// What platform code reads of a configured class, without the administration objects.
TEST_F(Installation, PlatformCodeReadsConfiguredClasses) {
    namespace complus = trellis::complus;
    std::u16string app = addApplication(u"Configured");
    auto apps = top(u"Applications");
    auto a = item(apps.get(), 0);
    // An identity is saved only with its account's right password.
    ASSERT_TRUE(trellis::security::addUser("UserID2", "secret"));
    ASSERT_EQ(set(a.get(), u"Identity", Var::text(u"UserID2")), S_OK);
    ASSERT_EQ(set(a.get(), u"Password", Var::text(u"secret")), S_OK);
    save(apps.get());
    ASSERT_EQ(install(app, toUtf16(staged("Chapter1/Tallyon/Cpp/Tallyon.dll"))), S_OK);

    auto configured = complus::findConfiguredClass(*trellis::parseGuid(std::u16string_view(kTallyonClsid)));
    ASSERT_TRUE(configured.has_value());
    EXPECT_EQ(configured->application.key, app);
    EXPECT_EQ(configured->application.find("Name")->text, u"Configured");
    EXPECT_EQ(configured->application.find("ShutdownAfter")->number, 3);  // a default
    // The password was set and saved above, yet the entry does not have it: find gives null, as
    // for a property that is not there.
    EXPECT_EQ(configured->application.find("Password"), nullptr);
    EXPECT_EQ(configured->component.find("ProgID")->text, u"Tallyon.Calc.1");
    // Tallyvex is not installed in this test, so the lookup must come back empty and not with a
    // component that has only defaults.
    EXPECT_FALSE(complus::findConfiguredClass(*trellis::parseGuid(std::u16string_view(kTallyvexClsid))));

    std::vector<complus::CatalogEntry> entries;
    // The keys lead down from the top, the application first and then the component. Here the
    // interfaces are those of one class in one application.
    ASSERT_EQ(complus::readCollection("InterfacesForComponent", {app, kTallyonClsid}, entries), S_OK);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].find("Name")->text, u"ICalc");
    // With the application alone the path is one key short, which is an invalid argument. An
    // application key that is well formed but unknown gives COMADMIN_E_OBJECT_DOES_NOT_EXIST
    // instead, so a caller can tell a wrong call from a missing object.
    EXPECT_EQ(complus::readCollection("InterfacesForComponent", {app}, entries), E_INVALIDARG);
    EXPECT_EQ(complus::readCollection("Components", {u"{0B6F1A33-52F5-4F5C-9E2A-7E3B11C0DE01}"}, entries),
              COMADMIN_E_OBJECT_DOES_NOT_EXIST);
    EXPECT_EQ(complus::readCollection("Gadgets", {}, entries), E_INVALIDARG);
}

}  // namespace
