/*
 * Tests the Object base class, which supplies reference counting and QueryInterface, and the
 * ComPtr smart pointer that drives them. Thing implements two separate interface chains, so it
 * contains more than one IUnknown and the tests can check that every route leads back to one
 * identity. It also offers a further interface through a separately counted tear-off object.
 * Destruction is observed through a counter owned by the test, and exact reference counts show
 * which operations add, move or drop a reference.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/object.h"
#include "base/oleauto.h"
#include "test_objects.h"

using basetest::refCount;
using trellis::ComPtr;

// A dual interface (derives from IDispatch) and a plain one.
inline constexpr IID IID_ITestDual{0x6B1E0A10, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr IID IID_ITestDualMore{0x6B1E0A10, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
inline constexpr IID IID_ITestPlain{0x6B1E0A10, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}};
inline constexpr IID IID_ITestExtra{0x6B1E0A10, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 4}};

struct ITestDual : IDispatch {
    virtual HRESULT Value(LONG* out) = 0;
};
struct ITestDualMore : ITestDual {  // two levels above IUnknown
    virtual HRESULT More(LONG* out) = 0;
};
struct ITestPlain : IUnknown {
    virtual HRESULT Plain(LONG* out) = 0;
};
struct ITestExtra : IUnknown {
    virtual HRESULT Extra() = 0;
};
// Naming the base lets a query for it succeed too. Thing lists only ITestDualMore and ITestPlain,
// yet it answers for ITestDual and IDispatch through this chain.
TRELLIS_DECLARE_IID_BASE(ITestDual, IID_ITestDual, IDispatch);
TRELLIS_DECLARE_IID_BASE(ITestDualMore, IID_ITestDualMore, ITestDual);
TRELLIS_DECLARE_IID(ITestPlain, IID_ITestPlain);
TRELLIS_DECLARE_IID(ITestExtra, IID_ITestExtra);

namespace {

// Value, More and Plain return value_, value_ + 1 and -value_, so a call through a wrongly
// adjusted pointer shows up as a wrong number: 7, 8 and -7 for a value of 7.
class Thing final : public trellis::Object<ITestDualMore, ITestPlain> {
public:
    Thing(int* destroyed, LONG value) : destroyed_(destroyed), value_(value) {}
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    HRESULT Value(LONG* out) override {
        *out = value_;
        return S_OK;
    }
    HRESULT More(LONG* out) override {
        *out = value_ + 1;
        return S_OK;
    }
    HRESULT Plain(LONG* out) override {
        *out = -value_;
        return S_OK;
    }

    // A tear-off answering ITestExtra through the hook; counts on its own and holds its owner.
    class TearOff final : public trellis::Object<ITestExtra> {
    public:
        explicit TearOff(Thing* owner) : owner_(owner) {}
        HRESULT Extra() override { return S_OK; }
        // Only ITestExtra is answered here. Everything else, IUnknown included, goes to the owner,
        // so the tear-off shares the owner's identity as COM requires.
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            if (IsEqualIID(riid, IID_ITestExtra)) return Object::QueryInterface(riid, ppv);
            return owner_->QueryInterface(riid, ppv);
        }

    private:
        // Keeps the Thing alive for as long as the tear-off exists, even if the client holds
        // nothing but ITestExtra.
        ComPtr<ITestPlain> owner_;
    };
    bool offerExtra = false;

protected:
    // Returning null means the interface is not supported. The pointer must be the ITestExtra
    // subobject, since the caller uses it as that interface, and each successful query creates a
    // new tear-off.
    void* queryExtra(REFIID riid) override {
        if (!offerExtra || !IsEqualIID(riid, IID_ITestExtra)) return nullptr;
        // Created with a count of 0: QueryInterface's AddRef makes it 1.
        return static_cast<ITestExtra*>(new TearOff(this));
    }

private:
    // Private, so code outside the class cannot delete a Thing directly; it goes away through its
    // last Release.
    ~Thing() override { ++*destroyed_; }
    int* destroyed_;
    LONG value_;
};

}  // namespace

TEST(Object, QueryInterfaceAndIdentity) {
    int destroyed = 0;
    Thing* thing = trellis::makeObject<Thing>(&destroyed, 7);
    // The object starts with one reference, owned by the test. identity() picks a single IUnknown,
    // because converting a Thing directly would be ambiguous between its two bases.
    EXPECT_EQ(refCount(thing->identity()), 1u);

    struct Row {
        const IID* iid;
        bool found;
    } rows[] = {{&IID_IUnknown, true},   {&IID_IDispatch, true},      {&IID_ITestDual, true},
                {&IID_ITestDualMore, true}, {&IID_ITestPlain, true}, {&IID_ITestExtra, false},
                {&IID_IClassFactory, false}, {&IID_IErrorInfo, false}};
    for (const Row& r : rows) {
        // A junk value shows that a failed query sets the output to null.
        void* p = reinterpret_cast<void*>(1);
        HRESULT hr = thing->QueryInterface(*r.iid, &p);
        if (r.found) {
            ASSERT_EQ(hr, S_OK);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(refCount(thing->identity()), 2u);
            // Whatever interface, its IUnknown is the same pointer (COM identity).
            void* unk = nullptr;
            static_cast<IUnknown*>(p)->QueryInterface(IID_IUnknown, &unk);
            EXPECT_EQ(unk, static_cast<void*>(thing->identity()));
            static_cast<IUnknown*>(unk)->Release();
            static_cast<IUnknown*>(p)->Release();
        } else {
            EXPECT_EQ(hr, E_NOINTERFACE);
            EXPECT_EQ(p, nullptr);
        }
    }
    EXPECT_EQ(thing->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // The pointers are the right subobjects: calls land in the right methods.
    ComPtr<ITestPlain> plain = ComPtr<ITestDualMore>(thing).as<ITestPlain>();
    LONG v = 0;
    plain->Plain(&v);
    EXPECT_EQ(v, -7);
    ComPtr<ITestDual> dual = plain.as<ITestDual>();
    dual->Value(&v);
    EXPECT_EQ(v, 7);
    ComPtr<IDispatch> disp = plain.as<IDispatch>();
    UINT n = 5;
    EXPECT_EQ(disp->GetTypeInfoCount(&n), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(plain.as<ITestDualMore>()->More(&v), S_OK);
    EXPECT_EQ(v, 8);
    plain.reset();
    dual.reset();
    disp.reset();
    EXPECT_EQ(refCount(thing->identity()), 1u);

    // The hook.
    thing->offerExtra = true;
    ComPtr<ITestExtra> extra = ComPtr<ITestPlain>(thing).as<ITestExtra>();
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->Extra(), S_OK);
    // This query starts at the tear-off and is forwarded to the Thing, so a client can get back
    // from the extra interface.
    EXPECT_TRUE(extra.as<ITestPlain>());
    // Dropping the last reference to the tear-off destroys it and releases its hold on the Thing.
    // Without that, the final Release below would not return 0.
    extra.reset();

    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(thing->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
}

TEST(Object, CountsAtomically) {
    int destroyed = 0;
    Thing* thing = trellis::makeObject<Thing>(&destroyed, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([thing] {
            // Each thread releases only what it added, and the creation reference keeps the count
            // at 1 or more, so the object cannot be destroyed during the loop. A lost update would
            // show in the exact counts checked after the join.
            for (int i = 0; i < 10000; ++i) {
                thing->AddRef();
                thing->Release();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(thing->AddRef(), 2u);
    EXPECT_EQ(thing->Release(), 1u);
    thing->Release();
    EXPECT_EQ(destroyed, 1);
}

TEST(ComPtr, Ownership) {
    int destroyed = 0;
    Thing* raw = trellis::makeObject<Thing>(&destroyed, 3);
    {
        ComPtr<ITestPlain> a = ComPtr<ITestPlain>::adopt(raw);  // takes the creation reference
        EXPECT_EQ(refCount(a.get()), 1u);
        ComPtr<ITestPlain> b(a.get());  // AddRefs
        EXPECT_EQ(refCount(a.get()), 2u);
        ComPtr<ITestPlain> c = b;  // copy
        EXPECT_EQ(refCount(a.get()), 3u);
        ComPtr<ITestPlain> d = std::move(c);  // move
        EXPECT_FALSE(c);
        EXPECT_EQ(refCount(a.get()), 3u);
        // Assigning null releases the reference that d took over from c.
        d = nullptr;
        EXPECT_EQ(refCount(a.get()), 2u);
        b.reset();
        EXPECT_FALSE(b);
        EXPECT_EQ(refCount(a.get()), 1u);

        ComPtr<ITestDual> dual = a.as<ITestDual>();
        ComPtr<IDispatch> asBase = dual;  // derived to base
        ComPtr<IUnknown> unk = dual;
        // The four are a, dual, asBase and unk; converting to a base interface adds a reference
        // like any other copy.
        EXPECT_EQ(refCount(a.get()), 4u);
        EXPECT_TRUE(trellis::sameObject(unk.get(), a.get()));
        EXPECT_FALSE(a.as<ITestExtra>());

        void* p = nullptr;
        EXPECT_EQ(a.queryInterface(IID_ITestDualMore, &p), S_OK);
        // The query gave p a counted reference, and a raw pointer has to be released by hand.
        static_cast<IUnknown*>(p)->Release();
        // Querying through an empty ComPtr reports E_POINTER and also clears p, which still held
        // the address from the query above.
        EXPECT_EQ(ComPtr<ITestPlain>().queryInterface(IID_IUnknown, &p), E_POINTER);
        EXPECT_EQ(p, nullptr);

        // put() releases what was there and gives the address for an out-parameter.
        ComPtr<IUnknown> out = unk;
        EXPECT_EQ(refCount(a.get()), 5u);
        // putVoid() first releases the old reference, 5 to 4, and the query adds a new one, so the
        // count ends at 5 again.
        EXPECT_EQ(a->QueryInterface(IID_IUnknown, out.putVoid()), S_OK);
        EXPECT_EQ(refCount(a.get()), 5u);
        ITestPlain* copied = nullptr;
        EXPECT_EQ(a.copyTo(&copied), S_OK);
        // copied holds one reference and the temporary ComPtr adds another, which detach() hands
        // over without releasing. Both names hold the same address but stand for two references,
        // hence the two Releases.
        ITestPlain* detached = ComPtr<ITestPlain>(copied).detach();
        EXPECT_EQ(detached, copied);
        detached->Release();
        copied->Release();
        EXPECT_EQ(refCount(a.get()), 5u);
        EXPECT_EQ(destroyed, 0);
        EXPECT_TRUE(a == ComPtr<ITestPlain>(a));
        EXPECT_TRUE(ComPtr<ITestPlain>() == nullptr);
    }
    // At the end of the block the five remaining pointers release in turn, and the last one
    // destroys the object.
    EXPECT_EQ(destroyed, 1);
    ComPtr<ITestPlain> empty;
    EXPECT_FALSE(empty.as<IUnknown>());
    EXPECT_EQ(empty.detach(), nullptr);
}
