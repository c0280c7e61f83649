// Helpers of the catalog tests: owned BSTRs and VARIANTs, and a fixture with a fresh machine, COM and a
// COMAdminCatalog made through COM as a client makes it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "COMAdmin.h"
#include "base/object.h"
#include "base/text.h"
#include "com/com.h"
#include "complus/comadmin_errors.h"
#include "machine_fixture.h"

namespace catalog_test {

using trellis::ComPtr;

// Ties BSTR and VARIANT lifetimes to scope and turns the usual catalog calls into one-line
// helpers. The helpers that read or navigate record a bad HRESULT with EXPECT_EQ and carry on, so
// a test may still receive a null pointer or empty text; set hands its HRESULT back instead. The
// fixture starts COM and makes catalog_ before each test; its methods lead from catalog_ to a
// collection, then to objects in it. Edits made with add and set belong to the collection object
// until save is called on that same collection.
struct Bstr {
    BSTR b;
    Bstr(const char16_t* s) : b(SysAllocString(s)) {}
    // The length comes from the string, so embedded nulls survive; the pointer constructor stops
    // at the first null.
    Bstr(const std::u16string& s) : b(SysAllocStringLen(s.data(), UINT(s.size()))) {}
    ~Bstr() { SysFreeString(b); }
    Bstr(const Bstr&) = delete;
    // Lends the string and keeps ownership. A temporary such as Bstr(name) in an argument list
    // lives until the whole call expression ends.
    operator BSTR() const { return b; }
};

struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    // A copy would share one BSTR and free it twice. The factories can still return by value
    // through the move constructor.
    Var(const Var&) = delete;
    static Var text(const std::u16string& s) {
        Var r;
        r.v.vt = VT_BSTR;
        r.v.bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
        return r;
    }
    static Var i4(int32_t n) {
        Var r;
        r.v.vt = VT_I4;
        r.v.lVal = n;
        return r;
    }
    static Var i2(int16_t n) {
        Var r;
        r.v.vt = VT_I2;
        r.v.iVal = n;
        return r;
    }
    static Var boolean(bool b) {
        Var r;
        r.v.vt = VT_BOOL;
        // VARIANT_TRUE is -1, not 1, so the bool is mapped and not assigned.
        r.v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
        return r;
    }
    // Takes the VARIANT bit for bit, then makes the source VT_EMPTY so that its destructor frees
    // nothing.
    Var(Var&& o) noexcept : v(o.v) { VariantInit(&o.v); }
    // Another type or a null BSTR gives empty text, which a caller cannot tell from an empty
    // string.
    std::u16string str() const { return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u""; }
};

// Gives null both for a null d and for an object without the interface; the HRESULT is dropped, so
// the pointer is the only sign.
inline ComPtr<ICatalogCollection> asCollection(IDispatch* d) {
    ComPtr<ICatalogCollection> c;
    if (d) d->QueryInterface(IID_ICatalogCollection, c.putVoid());
    return c;
}
inline ComPtr<ICatalogObject> asObject(IDispatch* d) {
    ComPtr<ICatalogObject> o;
    if (d) d->QueryInterface(IID_ICatalogObject, o.putVoid());
    return o;
}

inline ComPtr<ICatalogObject> item(ICatalogCollection* c, int32_t i) {
    ComPtr<IDispatch> d;
    EXPECT_EQ(c->get_Item(i, d.put()), S_OK);
    return asObject(d.get());
}

inline int32_t count(ICatalogCollection* c) {
    // Starts at a number no collection can have, so an unwritten count is not taken for an empty
    // collection.
    int32_t n = -1;
    EXPECT_EQ(c->get_Count(&n), S_OK);
    return n;
}

inline Var value(ICatalogObject* o, const char16_t* name) {
    Var v;
    EXPECT_EQ(o->get_Value(Bstr(name), &v.v), S_OK) << trellis::toUtf8(name);
    return v;
}

inline HRESULT set(ICatalogObject* o, const char16_t* name, const Var& v) { return o->put_Value(Bstr(name), v.v); }

inline std::u16string key(ICatalogObject* o) {
    Var v;
    EXPECT_EQ(o->get_Key(&v.v), S_OK);
    return v.str();
}

inline std::u16string name(ICatalogObject* o) {
    Var v;
    EXPECT_EQ(o->get_Name(&v.v), S_OK);
    return v.str();
}

// The thread's error information, as a text (what a client shows after a failed call).
inline std::u16string errorDescription() {
    IErrorInfo* info = nullptr;
    std::u16string out;
    // GetErrorInfo hands over the thread's error object and clears it, so a second call in a row
    // gives empty text.
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR d = nullptr;
        info->GetDescription(&d);
        if (d) out.assign(d, SysStringLen(d));
        SysFreeString(d);
        info->Release();
    }
    return out;
}

class CatalogTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        // SUCCEEDED also accepts S_FALSE, the answer when the thread already has COM; that call
        // needs its CoUninitialize too.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_EQ(CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER, IID_ICOMAdminCatalog,
                                   catalog_.putVoid()),
                  S_OK);
    }
    void TearDown() override {
        // Released before CoUninitialize, because the member would otherwise outlive COM on this
        // thread and be released only with the fixture.
        catalog_.reset();
        CoUninitialize();
    }

    ComPtr<ICatalogCollection> top(const char16_t* name, bool populate = true) {
        ComPtr<IDispatch> d;
        EXPECT_EQ(catalog_->GetCollection(Bstr(name), d.put()), S_OK);
        auto c = asCollection(d.get());
        if (populate && c) {
            EXPECT_EQ(c->Populate(), S_OK);
        }
        return c;
    }
    ComPtr<ICatalogCollection> child(ICatalogCollection* parent, const char16_t* name, const std::u16string& parentKey,
                                     bool populate = true) {
        ComPtr<IDispatch> d;
        // Named so that the BSTR stays owned here while the VARIANT is passed by value.
        Var k = Var::text(parentKey);
        EXPECT_EQ(parent->GetCollection(Bstr(name), k.v, d.put()), S_OK) << trellis::toUtf8(name);
        auto c = asCollection(d.get());
        if (populate && c) {
            EXPECT_EQ(c->Populate(), S_OK);
        }
        return c;
    }
    ComPtr<ICatalogObject> add(ICatalogCollection* c) {
        ComPtr<IDispatch> d;
        EXPECT_EQ(c->Add(d.put()), S_OK);
        return asObject(d.get());
    }
    int32_t save(ICatalogCollection* c) {
        int32_t n = -1;
        // The description is fetched only when the expectation fails, since gtest evaluates the
        // streamed text only then.
        EXPECT_EQ(c->SaveChanges(&n), S_OK) << trellis::toUtf8(errorDescription());
        return n;
    }
    // Adds and saves an application of that name; its key.
    std::u16string addApplication(const std::u16string& appName) {
        auto apps = top(u"Applications");
        auto app = add(apps.get());
        EXPECT_EQ(set(app.get(), u"Name", Var::text(appName)), S_OK);
        save(apps.get());
        return key(app.get());
    }
    // The errors of the last failure, as (name, code) pairs.
    std::vector<std::pair<std::u16string, HRESULT>> lastErrors() {
        std::vector<std::pair<std::u16string, HRESULT>> out;
        auto errors = top(u"ErrorInfo");
        for (int32_t i = 0; i < count(errors.get()); ++i) {
            auto e = item(errors.get(), i);
            out.push_back({value(e.get(), u"Name").str(), value(e.get(), u"ErrorCode").v.lVal});
        }
        return out;
    }

    ComPtr<ICOMAdminCatalog> catalog_;
};

}  // namespace catalog_test
