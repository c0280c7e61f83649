// A Basic class hosted by the run time, without a type library of its own: class object, lifetime
// (Class_Initialize, Class_Terminate, the module's lock count), QueryInterface and errors leaving a
// procedure.
#include <gtest/gtest.h>

#include <climits>

#include "base/text.h"
#include "forms/component.h"

using namespace trellis;
using namespace trellis::forms;

struct ITwice : IDispatch {
    virtual HRESULT Twice(int32_t x, int32_t* r) = 0;
    virtual HRESULT Fail(int32_t number) = 0;
};
inline constexpr IID IID_ITwice{0x5B6E0D11, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};
TRELLIS_DECLARE_IID_BASE(ITwice, IID_ITwice, IDispatch);

namespace {

constexpr CLSID kThing{0x5B6E0D12, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};
constexpr GUID kLib{0x5B6E0D13, 0x1A2B, 0x4C3D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};

// Kept outside the class because the tests read them after the object is gone.
int g_initialized = 0, g_terminated = 0;
bool g_failInitialize = false;

// Both methods run their bodies through procedure(), which turns a raised error into the HRESULT
// the caller sees.
class Thing : public BasicClass<Thing, ITwice> {
public:
    HRESULT Twice(int32_t x, int32_t* r) override {
        // multiplyLong raises error 6 when the product leaves the Long range, instead of wrapping.
        return procedure(IID_ITwice, r, [&] { return multiplyLong(x, 2); });
    }
    HRESULT Fail(int32_t number) override {
        return procedure(IID_ITwice, [&] { Err.Raise(number); });
    }

protected:
    void Class_Initialize() override {
        // Raised before the count goes up, so a failed creation does not count as initialized.
        if (g_failInitialize) Err.Raise(5);
        ++g_initialized;
    }
    void Class_Terminate() override { ++g_terminated; }
};

const Project kProject("FormsTest", kLib, 1, 0, {basicClass<Thing>("Thing", kThing)});

// The factory is released on return, so afterwards the object alone keeps the module in use.
// Callers must check the result, which is null after a failure.
ComPtr<ITwice> create() {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(kProject.getClassObject(kThing, IID_IClassFactory, factory.putVoid()), S_OK);
    ComPtr<ITwice> thing;
    if (factory) {
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITwice, thing.putVoid()), S_OK);
    }
    return thing;
}

std::string errorSource() {
    IErrorInfo* info = nullptr;
    // GetErrorInfo hands over the thread's error object and clears it, so one error can be read
    // only once.
    if (GetErrorInfo(0, &info) != S_OK || !info) return "<none>";
    BSTR s = nullptr;
    info->GetSource(&s);
    std::string r = toUtf8(s);
    SysFreeString(s);
    info->Release();
    return r;
}

TEST(Component, LifetimeAndLocks) {
    g_initialized = g_terminated = 0;
    EXPECT_EQ(kProject.canUnloadNow(), S_OK);
    {
        ComPtr<ITwice> thing = create();
        ASSERT_TRUE(thing);
        EXPECT_EQ(g_initialized, 1);
        EXPECT_EQ(kProject.canUnloadNow(), S_FALSE);
        ComPtr<IUnknown> other;
        EXPECT_EQ(thing->QueryInterface(IID_IDispatch, other.putVoid()), S_OK);
        // Single inheritance from IDispatch gives both interfaces the same address.
        EXPECT_EQ(static_cast<void*>(other.get()), static_cast<void*>(thing.get()));
        EXPECT_EQ(g_terminated, 0);
    }
    // Both pointers, thing and other, have let go here; Class_Terminate ran once, at the last
    // release.
    EXPECT_EQ(g_terminated, 1);
    EXPECT_EQ(kProject.canUnloadNow(), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(kProject.getClassObject(kThing, IID_IClassFactory, factory.putVoid()), S_OK);
    factory->LockServer(TRUE);
    factory.reset();
    // The lock outlives the factory it was set through, and another factory object can take it
    // back: the count is the module's.
    EXPECT_EQ(kProject.canUnloadNow(), S_FALSE);
    ASSERT_EQ(kProject.getClassObject(kThing, IID_IClassFactory, factory.putVoid()), S_OK);
    factory->LockServer(FALSE);
    factory.reset();
    EXPECT_EQ(kProject.canUnloadNow(), S_OK);
    EXPECT_EQ(kProject.getClassObject(kLib, IID_IClassFactory, factory.putVoid()), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(kProject.progId(ClassInfo{.name = "Thing"}).utf8(), "FormsTest.Thing");
}

TEST(Component, ErrorsLeavingAProcedure) {
    ComPtr<ITwice> thing = create();
    ASSERT_TRUE(thing);
    int32_t r = 7;
    EXPECT_EQ(thing->Twice(21, &r), S_OK);
    EXPECT_EQ(r, 42);
    r = 7;
    // INT_MAX * 2 overflows. The error number sits in the low word of the HRESULT: 6 gives
    // 0x800A0006, and 91 (hex 5B) below gives 0x800A005B.
    EXPECT_EQ(thing->Twice(INT_MAX, &r), HRESULT(0x800A0006));
    // A failed call leaves the caller's result untouched.
    EXPECT_EQ(r, 7);
    EXPECT_EQ(errorSource(), "FormsTest.Thing");
    EXPECT_EQ(thing->Fail(91), HRESULT(0x800A005B));
    RuntimeError back = errorFromHResult(HRESULT(0x800A005B), thing.get(), IID_ITwice);
    EXPECT_EQ(back.number(), 91);
    EXPECT_EQ(back.description().utf8(), "Object variable or With block variable not set");
    EXPECT_EQ(thing->Twice(1, nullptr), E_POINTER);
}

TEST(Component, AnErrorInClassInitializeFailsTheCreation) {
    g_failInitialize = true;
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(kProject.getClassObject(kThing, IID_IClassFactory, factory.putVoid()), S_OK);
    ComPtr<ITwice> thing;
    // Error 5 from Class_Initialize becomes the result of CreateInstance, and no half-made object
    // is handed out.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITwice, thing.putVoid()), HRESULT(0x800A0005));
    EXPECT_FALSE(thing);
    g_failInitialize = false;
    factory.reset();
    // The failed object must not leave a lock behind; the factory is released first so that it
    // cannot affect the answer.
    EXPECT_EQ(kProject.canUnloadNow(), S_OK);
}

}  // namespace
