// The events topic on a fresh machine, as its set-up leaves it: the topic's application, its two event
// classes (installed with InstallHeraldine) and its two subscribers with one persistent subscription each,
// from the staging tree. Boxes go to the headless desktop's journal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "COMAdmin.h"
#include "base/object.h"
#include "base/text.h"
#include "com/com.h"
#include "forms/journal.h"
#include "journal_view.h"
#include "machine_fixture.h"

namespace events_topic {

using trellis::ComPtr;
using trellis::toUtf16;

// Owns one BSTR for as long as the object lives. Written as a temporary in an argument list, as in
// `Bstr(u"Name")`, it is freed at the end of the full expression, so the string outlasts the call
// that receives it.
struct Bstr {
    BSTR b;
    explicit Bstr(const std::u16string& s) : b(SysAllocStringLen(s.data(), UINT(s.size()))) {}
    ~Bstr() { SysFreeString(b); }
    operator BSTR() const { return b; }
};

// The returned VARIANT owns its string, so the caller must pass it to VariantClear once the call
// that reads it is over.
inline VARIANT text(const std::u16string& s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
    return v;
}

using trellis::testing::Box;

class EventsTopicTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        // The stream is a temporary, so the file is closed and written before the next statement
        // runs.
        std::ofstream(machine_.dir() + "/desktop.conf") << "desktop = headless\n";
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_EQ(CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER, IID_ICOMAdminCatalog,
                                   catalog_.putVoid()),
                  S_OK);
    }
    void TearDown() override {
        // A server application's host goes with the test.
        if (server_ && !appKey_.empty()) {
            // setUpTopic records server_ at its start but the key only after the application is
            // saved, so a set-up that stopped in between has no application to shut down here.
            EXPECT_EQ(catalog_->ShutdownApplication(Bstr(appKey_)), S_OK);
        }
        // The catalog's objects must be released while COM is still initialised, so both pointers
        // are dropped before CoUninitialize.
        apps_.reset();
        catalog_.reset();
        CoUninitialize();
    }

    // Gives an empty pointer both for a null argument and for an object that refuses the
    // interface.
    ComPtr<ICatalogCollection> collection(IDispatch* d) {
        ComPtr<ICatalogCollection> c;
        if (d) d->QueryInterface(IID_ICatalogCollection, c.putVoid());
        return c;
    }
    ComPtr<ICatalogObject> object(IDispatch* d) {
        ComPtr<ICatalogObject> o;
        if (d) d->QueryInterface(IID_ICatalogObject, o.putVoid());
        return o;
    }

    // The topic's application (a library one unless `server`: then the subscribers run in its host):
    // both event classes, and the subscribers with their subscriptions unless `subscribers` is false.
    void setUpTopic(bool subscribers = true, bool server = false) {
        server_ = server;
        ComPtr<IDispatch> d;
        ASSERT_EQ(catalog_->GetCollection(Bstr(u"Applications"), d.put()), S_OK);
        apps_ = collection(d.get());
        ASSERT_EQ(apps_->Populate(), S_OK);
        ASSERT_EQ(apps_->Add(d.put()), S_OK);
        auto app = object(d.get());
        VARIANT name = text(u"Quarendale Chapter 11 (Events)"), library{};
        library.vt = VT_I4, library.lVal = server ? 1 : 0;
        ASSERT_EQ(app->put_Value(Bstr(u"Name"), name), S_OK);
        ASSERT_EQ(app->put_Value(Bstr(u"Activation"), library), S_OK);
        VariantClear(&name);
        int32_t changed = 0;
        // put_Value changes only the object in the collection; SaveChanges is what writes the new
        // application to the catalog.
        ASSERT_EQ(apps_->SaveChanges(&changed), S_OK);
        VARIANT key{};
        ASSERT_EQ(app->get_Key(&key), S_OK);
        // The string is copied by its own length before VariantClear frees it. install and
        // component name the application by this key.
        appKey_ = std::u16string(key.bstrVal, SysStringLen(key.bstrVal));
        VariantClear(&key);

        // Both event classes go in even without subscribers, so that setUpTopic(false) leaves
        // classes that can be fired and answer that nobody subscribes.
        install("Chapter11/Heraldine/c++/Heraldine/Debug/Heraldine.dll", true);
        install("Chapter11/Heraldine/Visual Basic/Heraldine/Heraldix.dll", true);
        if (!subscribers) return;
        install("Chapter11/Heraldine/c++/Subscriber/Listenvo.dll", false);
        // The subscriber's DLL has to be installed first, because subscribe looks its component up
        // by ProgID among those of the application.
        subscribe(u"Listenvo.CppSubScribe", u"C++ Subscription Demo", u"{858A98E7-EC63-4761-91DA-B848222B5836}");
        install("Chapter11/Heraldine/Visual Basic/Subscriber/Listenby.dll", false);
        subscribe(u"Listenby.Listenbyr", u"Visual Basic Subscription Demo", u"{59F91EA4-A5E9-4E17-86C8-A5B8C231D0A1}");
    }

    // A failed ASSERT returns from this helper only: setUpTopic goes on to its next step with the
    // test already marked as failed.
    void install(const char* staged, bool asEventClass) {
        // canonical gives an absolute path, and throws if the staged file does not exist.
        Bstr file(toUtf16(std::filesystem::canonical(trellis::testing::stagePath(staged)).string()));
        Bstr none(u"");
        HRESULT hr = asEventClass ? catalog_->InstallHeraldine(Bstr(appKey_), file, none, none)
                                  : catalog_->InstallComponent(Bstr(appKey_), file, none, none);
        ASSERT_EQ(hr, S_OK) << staged;
    }

    // The components of the application, populated, and the one with that ProgID.
    ComPtr<ICatalogObject> component(const std::u16string& progId, ComPtr<ICatalogCollection>& comps) {
        // The collection is handed back through `comps` because a change made to the returned
        // object is saved by SaveChanges on that same collection.
        ComPtr<IDispatch> d;
        VARIANT key = text(appKey_);
        EXPECT_EQ(apps_->GetCollection(Bstr(u"Components"), key, d.put()), S_OK);
        VariantClear(&key);
        comps = collection(d.get());
        if (!comps || FAILED(comps->Populate())) return {};
        int32_t n = 0;
        comps->get_Count(&n);
        for (int32_t i = 0; i < n; ++i) {
            if (FAILED(comps->get_Item(i, d.put()))) continue;
            auto comp = object(d.get());
            VARIANT p{};
            comp->get_Value(Bstr(u"ProgID"), &p);
            // The comparison is exact, case included. The value is cleared before the return, so
            // neither outcome leaks it.
            bool found = p.vt == VT_BSTR && std::u16string(p.bstrVal, SysStringLen(p.bstrVal)) == progId;
            VariantClear(&p);
            if (found) return comp;
        }
        // Marks the test as failed without leaving it; callers still have to check the empty
        // pointer.
        ADD_FAILURE() << "no component " << trellis::toUtf8(progId);
        return {};
    }

    // Goes from the component to its own subscriptions and adds one to them. Calling it again for
    // the same component adds a further subscription, which the filter tests use to get a second
    // delivery.
    void subscribe(const std::u16string& progId, const std::u16string& name, const std::u16string& eventClsid) {
        ComPtr<ICatalogCollection> comps;
        auto comp = component(progId, comps);
        ASSERT_TRUE(comp);
        ComPtr<IDispatch> d;
        VARIANT compKey{};
        comp->get_Key(&compKey);
        ASSERT_EQ(comps->GetCollection(Bstr(u"SubscriptionsForComponent"), compKey, d.put()), S_OK);
        VariantClear(&compKey);
        auto subs = collection(d.get());
        ASSERT_EQ(subs->Populate(), S_OK);
        ASSERT_EQ(subs->Add(d.put()), S_OK);
        auto sub = object(d.get());
        VARIANT v = text(name), c = text(eventClsid);
        ASSERT_EQ(sub->put_Value(Bstr(u"Name"), v), S_OK);
        ASSERT_EQ(sub->put_Value(Bstr(u"EventCLSID"), c), S_OK);
        VariantClear(&v);
        VariantClear(&c);
        int32_t changed = 0;
        ASSERT_EQ(subs->SaveChanges(&changed), S_OK);
    }

    // The boxes shown since the last look.
    std::vector<Box> takeBoxes() {
        // The whole journal is read each time, and the mark moves to the count of all records,
        // boxes or not. With seen_ at 3 and five records, only records 3 and 4 are looked at and
        // seen_ becomes 5.
        auto records = trellis::forms::journal::read();
        std::vector<Box> out = trellis::testing::boxesOf(records, seen_);
        seen_ = records.size();
        return out;
    }

    ComPtr<ICOMAdminCatalog> catalog_;
    // Empty until setUpTopic has run; component and subscribe depend on it.
    ComPtr<ICatalogCollection> apps_;
    std::u16string appKey_;
    bool server_ = false;
    size_t seen_ = 0;
};

}  // namespace events_topic
