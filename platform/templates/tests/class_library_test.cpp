// The server class library in a test program: a module with hand-written interfaces, its object map, class
// objects, creators, interface maps and aggregation (the module pattern's rules, table by table).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "com/activation.h"
#include "machine_fixture.h"
#include "templates/atlbase.h"
#include "templates/atlcom.h"

namespace {

// Drives a small COM server module from end to end: hand-written classes, each built around one
// creation or aggregation policy, are listed in an object map, and the tests activate them and
// check results, identity and counts. The fixture initialises the module and registers its classes
// with COM, so CoCreateInstance reaches the module's GetClassObject and from there the class's
// creator. Some tests call the module directly instead. The module's lock count is the shared
// measure of what is still alive: it must be back at zero after Term. Small fixed return values,
// such as 42 and 7, tell which object answered a call.
inline constexpr IID IID_IFoo{0x1B0C0001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
inline constexpr IID IID_IBar{0x1B0C0002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};
inline constexpr IID IID_IOuterOnly{0x1B0C0003, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x03}};
// No interface map below lists this IID, so a query for it must fail with E_NOINTERFACE.
inline constexpr IID IID_INever{0x1B0C0004, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x04}};
inline constexpr CLSID CLSID_Plain{0x1B0C0101, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x11}};
inline constexpr CLSID CLSID_Failing{0x1B0C0102, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x12}};
inline constexpr CLSID CLSID_Inner{0x1B0C0103, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x13}};
inline constexpr CLSID CLSID_Eager{0x1B0C0104, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x14}};
inline constexpr CLSID CLSID_Lazy{0x1B0C0105, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x15}};
inline constexpr CLSID CLSID_Poly{0x1B0C0106, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x16}};
inline constexpr CLSID CLSID_OnlyAgg{0x1B0C0107, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x17}};
// Left out of ObjectMap and of the fixture's registration list on purpose of the lookup test:
// adding it to the map would break GetClassObjectTable.
inline constexpr CLSID CLSID_Other{0x1B0C0199, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x99}};

}  // namespace

struct IFoo : IUnknown {
    virtual HRESULT Get(int32_t* value) = 0;
};
struct IBar : IUnknown {
    virtual HRESULT Twice(int32_t x, int32_t* r) = 0;
};
struct IOuterOnly : IUnknown {
    virtual HRESULT Outer(int32_t* r) = 0;
};
// These ties let create<I>() find the IID through trellis::iidOf<I>(), so a caller names the
// interface type only once.
TRELLIS_DECLARE_IID(IFoo, IID_IFoo);
TRELLIS_DECLARE_IID(IBar, IID_IBar);
TRELLIS_DECLARE_IID(IOuterOnly, IID_IOuterOnly);

namespace {

// Runs on across tests in one process and is never reset, so a test must compare it with a value
// read beforehand.
std::atomic<int> g_finalReleases{0};
// Goes up by one when the module starts CPlain and down by one when it ends, so it reads 1 while
// the module is initialised.
std::atomic<int> g_objectMain{0};

// The multi-threaded model gives atomic counts, which the thread test needs because eight threads
// count on one object. IFoo is the first base and the first map entry, so the object's IUnknown
// has the same address as its IFoo; the matrix test relies on that order.
class ATL_NO_VTABLE CPlain : public IFoo, public IBar, public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CPlain, &CLSID_Plain> {
public:
    DECLARE_NO_REGISTRY()
    BEGIN_COM_MAP(CPlain)
    COM_INTERFACE_ENTRY(IFoo)
    COM_INTERFACE_ENTRY(IBar)
    END_COM_MAP()
    static void WINAPI ObjectMain(bool starting) { g_objectMain += starting ? 1 : -1; }
    void FinalRelease() { ++g_finalReleases; }
    STDMETHOD(Get)(int32_t* value) {
        *value = 42;
        return S_OK;
    }
    STDMETHOD(Twice)(int32_t x, int32_t* r) {
        *r = 2 * x;
        return S_OK;
    }
};

// What CFailing's FinalConstruct returns. It is global state that outlives a test, so a test that
// creates CFailing must set it first.
HRESULT g_failWith = E_FAIL;
// Creation succeeds only while g_failWith is exactly S_OK. Asking for it with an outer object is
// refused whatever g_failWith holds.
class ATL_NO_VTABLE CFailing : public IFoo, public CComObjectRootEx<CComSingleThreadModel>,
                               public CComCoClass<CFailing, &CLSID_Failing> {
public:
    DECLARE_NO_REGISTRY()
    DECLARE_NOT_AGGREGATABLE(CFailing)
    BEGIN_COM_MAP(CFailing)
    COM_INTERFACE_ENTRY(IFoo)
    END_COM_MAP()
    HRESULT FinalConstruct() { return g_failWith; }
    STDMETHOD(Get)(int32_t* value) {
        *value = 0;
        return S_OK;
    }
};

// The inner class of the aggregation tests: answers IBar (and IFoo of its own, which the outer hides).
class ATL_NO_VTABLE CInner : public IBar, public IFoo, public CComObjectRootEx<CComSingleThreadModel>,
                             public CComCoClass<CInner, &CLSID_Inner> {
public:
    DECLARE_NO_REGISTRY()
    BEGIN_COM_MAP(CInner)
    COM_INTERFACE_ENTRY(IBar)
    COM_INTERFACE_ENTRY(IFoo)
    END_COM_MAP()
    STDMETHOD(Twice)(int32_t x, int32_t* r) {
        *r = 2 * x;
        return S_OK;
    }
    // 7 rather than CPlain's 42, so a caller can tell whether the inner or the outer object
    // supplied IFoo.
    STDMETHOD(Get)(int32_t* value) {
        *value = 7;
        return S_OK;
    }
};

// Aggregates CInner eagerly in a protected FinalConstruct, and exposes IBar of it.
class ATL_NO_VTABLE CEager : public IOuterOnly, public CComObjectRootEx<CComSingleThreadModel>,
                             public CComCoClass<CEager, &CLSID_Eager> {
public:
    DECLARE_NO_REGISTRY()
    DECLARE_PROTECT_FINAL_CONSTRUCT()
    DECLARE_GET_CONTROLLING_UNKNOWN()
    BEGIN_COM_MAP(CEager)
    COM_INTERFACE_ENTRY(IOuterOnly)
    COM_INTERFACE_ENTRY_AGGREGATE(IID_IBar, m_inner.p)
    END_COM_MAP()
    HRESULT FinalConstruct() {
        // A QueryInterface/Release pair on the object itself would destroy it without the protection.
        IUnknown* self = nullptr;
        GetControllingUnknown()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self));
        self->Release();
        // The controlling unknown is passed as the outer object, so the inner object's interfaces
        // count on it and send their queries to it first. An aggregated creation must ask for
        // IUnknown; another IID would be refused. Returning the result makes the creation of
        // CEager fail if the inner object can't be made.
        return CoCreateInstance(CLSID_Inner, GetControllingUnknown(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&m_inner));
    }
    // Gives up the reference that keeps the inner object alive. CComPtr::Release also nulls the
    // pointer, so the member's destructor does not release it a second time.
    void FinalRelease() { m_inner.Release(); }
    STDMETHOD(Outer)(int32_t* r) {
        *r = 1;
        return S_OK;
    }
    // The inner object's own IUnknown, which counts on the inner object and not on this one.
    // Holding it therefore makes no reference cycle. The map forwards queries for IBar to it.
    CComPtr<IUnknown> m_inner;
};

// Aggregates CInner on demand (first QueryInterface for IBar).
class ATL_NO_VTABLE CLazy : public IOuterOnly, public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CLazy, &CLSID_Lazy> {
public:
    DECLARE_NO_REGISTRY()
    DECLARE_GET_CONTROLLING_UNKNOWN()
    BEGIN_COM_MAP(CLazy)
    COM_INTERFACE_ENTRY(IOuterOnly)
    COM_INTERFACE_ENTRY(IUnknown)
    COM_INTERFACE_ENTRY_AUTOAGGREGATE(IID_IBar, m_inner.p, CLSID_Inner)
    END_COM_MAP()
    void FinalRelease() { m_inner.Release(); }
    STDMETHOD(Outer)(int32_t* r) {
        *r = 2;
        return S_OK;
    }
    // Null until the first query for IBar, when the map entry creates CInner and stores its own
    // IUnknown here. Later queries reuse it, and FinalRelease must cope with it still being null.
    CComPtr<IUnknown> m_inner;
};

// One object class for both cases.
class ATL_NO_VTABLE CPoly : public IBar, public CComObjectRootEx<CComSingleThreadModel>,
                            public CComCoClass<CPoly, &CLSID_Poly> {
public:
    DECLARE_NO_REGISTRY()
    DECLARE_POLY_AGGREGATABLE(CPoly)
    BEGIN_COM_MAP(CPoly)
    COM_INTERFACE_ENTRY(IBar)
    END_COM_MAP()
    STDMETHOD(Twice)(int32_t x, int32_t* r) {
        *r = 2 * x;
        return S_OK;
    }
};

// The reverse of CFailing's policy: creation without an outer object returns E_FAIL, and with one
// it succeeds.
class ATL_NO_VTABLE COnlyAgg : public IBar, public CComObjectRootEx<CComSingleThreadModel>,
                               public CComCoClass<COnlyAgg, &CLSID_OnlyAgg> {
public:
    DECLARE_NO_REGISTRY()
    DECLARE_ONLY_AGGREGATABLE(COnlyAgg)
    BEGIN_COM_MAP(COnlyAgg)
    COM_INTERFACE_ENTRY(IBar)
    END_COM_MAP()
    STDMETHOD(Twice)(int32_t x, int32_t* r) {
        *r = 2 * x;
        return S_OK;
    }
};

// Pairs each CLSID with the class whose creator, class object and ObjectMain hook the module uses.
// A class added here must also join the lists in SetUp and TearDown, or CoCreateInstance won't be
// routed to this module for it.
BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Plain, CPlain)
OBJECT_ENTRY(CLSID_Failing, CFailing)
OBJECT_ENTRY(CLSID_Inner, CInner)
OBJECT_ENTRY(CLSID_Eager, CEager)
OBJECT_ENTRY(CLSID_Lazy, CLazy)
OBJECT_ENTRY(CLSID_Poly, CPoly)
OBJECT_ENTRY(CLSID_OnlyAgg, COnlyAgg)
END_OBJECT_MAP()

CComModule g_module;

// A free function, because registration takes a plain function pointer and GetClassObject is a
// member that needs g_module.
HRESULT WINAPI moduleClassObject(REFCLSID clsid, REFIID iid, void** ppv) { return g_module.GetClassObject(clsid, iid, ppv); }

// A COM-initialised thread with the test module initialised and its classes known to COM.
class ClassLibraryTest : public trellis::testing::MachineTest {
protected:
    // The module is initialised before its classes are registered, since a registered class sends
    // activation straight into g_module and its object map.
    void SetUp() override {
        // SUCCEEDED also accepts S_FALSE, which means COM was already initialised on this thread;
        // that case needs its matching CoUninitialize too.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        g_module.Init(ObjectMap, GetModuleHandleA(nullptr), nullptr);
        for (const CLSID* c : {&CLSID_Plain, &CLSID_Failing, &CLSID_Inner, &CLSID_Eager, &CLSID_Lazy, &CLSID_Poly, &CLSID_OnlyAgg})
            trellis::com::registerSystemClass(*c, moduleClassObject);
    }
    // Undoes SetUp in reverse: activation is cut off first, then the module ends, then COM.
    // Pointers local to a test body are gone by now, so the count check catches an object or
    // server lock that a test leaked.
    void TearDown() override {
        for (const CLSID* c : {&CLSID_Plain, &CLSID_Failing, &CLSID_Inner, &CLSID_Eager, &CLSID_Lazy, &CLSID_Poly, &CLSID_OnlyAgg})
            trellis::com::unregisterSystemClass(*c);
        g_module.Term();
        EXPECT_EQ(g_module.GetLockCount(), 0);
        CoUninitialize();
    }
    template <class I>
    trellis::ComPtr<I> create(REFCLSID clsid) {
        trellis::ComPtr<I> p;
        // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns one. After a failure the caller gets an empty pointer and should
        // test it before use.
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, trellis::iidOf<I>(), p.putVoid()), S_OK);
        return p;
    }
    // Reads a reference count by a balanced pair: a count of 1 goes to 2 and Release returns 1.
    // The answer is exact only while no other thread is counting on the object. For an interface
    // of an aggregated object it reads the outer object's count.
    static ULONG count(IUnknown* p) {
        p->AddRef();
        return p->Release();
    }
};

// Of the classes in the map only CPlain defines its own ObjectMain, so one Init adds 1. The value
// stays 1 whatever tests ran before, because each Term takes its 1 back.
TEST_F(ClassLibraryTest, ObjectMainRunsAtInitAndTermForEveryEntry) {
    // SetUp's Init started CPlain's hook once.
    EXPECT_EQ(g_objectMain.load(), 1);
}

TEST_F(ClassLibraryTest, QueryInterfaceMatrixOfAPlainObject) {
    auto foo = create<IFoo>(CLSID_Plain);
    ASSERT_TRUE(foo);
    struct Row {
        const char* name;
        const IID* iid;
        HRESULT expected;
    };
    const Row rows[] = {
        {"IUnknown", &IID_IUnknown, S_OK},
        {"IFoo", &IID_IFoo, S_OK},
        {"IBar", &IID_IBar, S_OK},
        {"IClassFactory", &IID_IClassFactory, E_NOINTERFACE},
        {"IDispatch", &IID_IDispatch, E_NOINTERFACE},
        {"INever", &IID_INever, E_NOINTERFACE},
    };
    for (const Row& row : rows) {
        // Starts non-null so that the null check below proves that a failed query cleared the
        // pointer, rather than left it as it was.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(foo->QueryInterface(*row.iid, &p), row.expected) << row.name;
        if (row.expected == S_OK) {
            EXPECT_NE(p, nullptr) << row.name;
            static_cast<IUnknown*>(p)->Release();
        } else {
            EXPECT_EQ(p, nullptr) << row.name;
        }
    }
    EXPECT_EQ(foo->QueryInterface(IID_IFoo, nullptr), E_POINTER);
    // IUnknown is the first entry's table, whichever interface is asked.
    trellis::ComPtr<IBar> bar = foo.as<IBar>();
    IUnknown *u1 = nullptr, *u2 = nullptr;
    ASSERT_EQ(foo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1)), S_OK);
    ASSERT_EQ(bar->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2)), S_OK);
    // COM's identity rule: a query for IUnknown gives the same pointer whichever interface of the
    // object is asked.
    EXPECT_EQ(u1, u2);
    EXPECT_EQ(static_cast<void*>(u1), static_cast<void*>(foo.get()));
    u1->Release();
    u2->Release();
    int32_t v = 0;
    EXPECT_EQ(foo->Get(&v), S_OK);
    EXPECT_EQ(v, 42);
}

TEST_F(ClassLibraryTest, CountsAndLocksThroughObjectsClassObjectsAndLockServer) {
    EXPECT_EQ(g_module.GetLockCount(), 0);
    // The counter carries over from earlier tests, so only the difference means anything.
    int before = g_finalReleases;
    {
        auto foo = create<IFoo>(CLSID_Plain);
        EXPECT_EQ(g_module.GetLockCount(), 1);
        // A new object has one reference, held by foo, so AddRef gives 2 and Release gives 1.
        EXPECT_EQ(foo->AddRef(), 2u);
        EXPECT_EQ(foo->Release(), 1u);
    }
    EXPECT_EQ(g_finalReleases, before + 1);
    EXPECT_EQ(g_module.GetLockCount(), 0);

    IClassFactory* cf = nullptr;
    ASSERT_EQ(g_module.GetClassObject(CLSID_Plain, IID_IClassFactory, reinterpret_cast<void**>(&cf)), S_OK);
    EXPECT_EQ(g_module.GetLockCount(), 1);  // an outside reference to the class object
    IClassFactory* again = nullptr;
    ASSERT_EQ(g_module.GetClassObject(CLSID_Plain, IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(cf, again);
    // A second outside reference to the same class object adds no lock; the first one took it.
    EXPECT_EQ(g_module.GetLockCount(), 1);
    again->Release();
    EXPECT_EQ(cf->LockServer(TRUE), S_OK);
    // One lock for the outside reference plus one for LockServer makes 2. Releasing cf then leaves
    // only the LockServer one.
    EXPECT_EQ(g_module.GetLockCount(), 2);
    cf->Release();
    EXPECT_EQ(g_module.GetLockCount(), 1);  // the module still holds the class object, without a lock
    // Fetched anew because cf was released above. The count goes from 1 to 2 here, to 1 after
    // LockServer(FALSE), and to 0 after the release.
    ASSERT_EQ(g_module.GetClassObject(CLSID_Plain, IID_IClassFactory, reinterpret_cast<void**>(&cf)), S_OK);
    EXPECT_EQ(cf->LockServer(FALSE), S_OK);
    cf->Release();
    EXPECT_EQ(g_module.GetLockCount(), 0);
}

TEST_F(ClassLibraryTest, GetClassObjectTable) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(g_module.GetClassObject(CLSID_Other, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_module.GetClassObject(CLSID_Plain, IID_IClassFactory, nullptr), E_POINTER);
    p = reinterpret_cast<void*>(1);
    // IFoo belongs to the objects the class object makes, not to the class object itself.
    EXPECT_EQ(g_module.GetClassObject(CLSID_Plain, IID_IFoo, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    IUnknown* unk = nullptr;
    EXPECT_EQ(g_module.GetClassObject(CLSID_Plain, IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    ASSERT_NE(unk, nullptr);
    unk->Release();
}

TEST_F(ClassLibraryTest, CreateInstanceTable) {
    IClassFactory* cf = nullptr;
    ASSERT_EQ(g_module.GetClassObject(CLSID_Plain, IID_IClassFactory, reinterpret_cast<void**>(&cf)), S_OK);
    // Serves only as a controlling unknown for the rows with an outer object. It holds a module
    // lock of its own for the whole test.
    trellis::ComPtr<IFoo> outer = create<IFoo>(CLSID_Plain);
    struct Row {
        const char* name;
        IUnknown* outer;
        const IID* iid;
        HRESULT expected;
    };
    // With an outer object only IUnknown may be asked for. The IFoo row fails although CPlain has
    // that interface, since the creator must hand back the inner object's own IUnknown for the
    // outer to hold.
    const Row rows[] = {
        {"plain IFoo", nullptr, &IID_IFoo, S_OK},
        {"plain IUnknown", nullptr, &IID_IUnknown, S_OK},
        {"plain unknown IID", nullptr, &IID_INever, E_NOINTERFACE},
        {"outer with IFoo", outer.get(), &IID_IFoo, CLASS_E_NOAGGREGATION},
        {"outer with IClassFactory", outer.get(), &IID_IClassFactory, CLASS_E_NOAGGREGATION},
        {"outer with IUnknown", outer.get(), &IID_IUnknown, S_OK},
    };
    for (const Row& row : rows) {
        // Taken per row as the baseline: cf and outer hold one lock each, so it is 2, rises to 3
        // while a created object lives, and returns to 2.
        LONG locks = g_module.GetLockCount();
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(cf->CreateInstance(row.outer, *row.iid, &p), row.expected) << row.name;
        if (row.expected == S_OK) {
            ASSERT_NE(p, nullptr) << row.name;
            EXPECT_EQ(g_module.GetLockCount(), locks + 1) << row.name;
            // In the aggregated row this is the new object's own IUnknown, so the release destroys
            // that object and leaves outer's count alone.
            static_cast<IUnknown*>(p)->Release();
        } else {
            EXPECT_EQ(p, nullptr) << row.name;
        }
        EXPECT_EQ(g_module.GetLockCount(), locks) << row.name;  // no object survives a failure
    }
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_IFoo, nullptr), E_POINTER);
    cf->Release();
}

TEST_F(ClassLibraryTest, FailingFinalConstructLeavesNothing) {
    // S_FALSE is a success code, yet it must stop creation as well: anything but S_OK from
    // FinalConstruct is returned to the caller with a null pointer and no object left.
    for (HRESULT hr : {E_FAIL, E_OUTOFMEMORY, S_FALSE}) {
        g_failWith = hr;
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(CLSID_Failing, nullptr, CLSCTX_INPROC_SERVER, IID_IFoo, &p), hr);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(g_module.GetLockCount(), 0);
    }
    g_failWith = S_OK;
    auto foo = create<IFoo>(CLSID_Failing);
    EXPECT_TRUE(foo);
    // Not aggregatable.
    void* p = reinterpret_cast<void*>(1);
    // foo is merely a convenient outer object; the class refuses aggregation before it matters
    // which one is passed.
    EXPECT_EQ(CoCreateInstance(CLSID_Failing, foo.get(), CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
}

TEST_F(ClassLibraryTest, AggregatedObjectRoutesToTheOuterObject) {
    // An outer object of our own: a plain CPlain stands in as the controlling unknown.
    trellis::ComPtr<IFoo> outer = create<IFoo>(CLSID_Plain);
    // Only outer holds the object, so this is 1, and the counts below move between 1 and 2.
    ULONG outerCount = count(outer.get());
    IUnknown* inner = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Inner, outer.get(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&inner)),
              S_OK);
    EXPECT_EQ(count(outer.get()), outerCount);  // the inner IUnknown counts on the inner object
    IBar* bar = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IBar, reinterpret_cast<void**>(&bar)), S_OK);
    EXPECT_EQ(count(outer.get()), outerCount + 1);  // IBar of the inner object counts on the outer
    // QueryInterface through the inner object's IBar asks the outer object first: IFoo is the outer's.
    IFoo* foo = nullptr;
    // CInner has an IFoo too, but the outer object is asked first and has one, so Get gives 42 and
    // not 7.
    ASSERT_EQ(bar->QueryInterface(IID_IFoo, reinterpret_cast<void**>(&foo)), S_OK);
    int32_t v = 0;
    foo->Get(&v);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(static_cast<void*>(foo), static_cast<void*>(outer.get()));
    foo->Release();
    IUnknown* identity = nullptr;
    ASSERT_EQ(bar->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(static_cast<void*>(identity), static_cast<void*>(outer.get()));
    identity->Release();
    // bar must go before inner. It points into the inner object but counts only on the outer one,
    // so releasing inner first would destroy the object that bar still uses.
    bar->Release();
    EXPECT_EQ(count(outer.get()), outerCount);
    // Zero shows that this was the inner object's last reference: CPlain as the outer object knows
    // nothing of it and holds none.
    EXPECT_EQ(inner->Release(), 0u);
}

TEST_F(ClassLibraryTest, EagerAggregationWithProtectedFinalConstruct) {
    auto outer = create<IOuterOnly>(CLSID_Eager);
    ASSERT_TRUE(outer);
    EXPECT_EQ(g_module.GetLockCount(), 2);  // the outer and the inner object
    trellis::ComPtr<IBar> bar = outer.as<IBar>();
    ASSERT_TRUE(bar);
    int32_t r = 0;
    // CEager has no Twice of its own, so the answer of 42 comes from the aggregated CInner.
    EXPECT_EQ(bar->Twice(21, &r), S_OK);
    EXPECT_EQ(r, 42);
    // Identity: IUnknown through either interface is the outer's; IOuterOnly through IBar succeeds.
    EXPECT_TRUE(trellis::sameObject(outer.get(), bar.get()));
    EXPECT_TRUE(bar.as<IOuterOnly>());
    // The outer refuses IFoo; asked through the inner object's IBar, the inner object's own map answers.
    EXPECT_FALSE(outer.as<IFoo>());
    trellis::ComPtr<IFoo> innerFoo = bar.as<IFoo>();
    ASSERT_TRUE(innerFoo);
    int32_t v = 0;
    innerFoo->Get(&v);
    EXPECT_EQ(v, 7);
    // Releasing the outer pointer first: the inner interface still works.
    outer.reset();
    EXPECT_EQ(bar->Twice(2, &r), S_OK);
    EXPECT_EQ(r, 4);
    innerFoo.reset();
    // The last reference to the outer object. Its FinalRelease lets go of the inner object, which
    // takes the lock count from 2 to 0 in one step.
    bar.reset();
    EXPECT_EQ(g_module.GetLockCount(), 0);
}

TEST_F(ClassLibraryTest, AutoAggregationCreatesTheInnerObjectOnDemand) {
    auto outer = create<IOuterOnly>(CLSID_Lazy);
    ASSERT_TRUE(outer);
    EXPECT_EQ(g_module.GetLockCount(), 1);  // no inner object yet
    trellis::ComPtr<IBar> bar = outer.as<IBar>();
    ASSERT_TRUE(bar);
    EXPECT_EQ(g_module.GetLockCount(), 2);
    trellis::ComPtr<IBar> again = outer.as<IBar>();
    EXPECT_EQ(g_module.GetLockCount(), 2);  // created once
    EXPECT_TRUE(trellis::sameObject(outer.get(), bar.get()));
    // The map exposes only IBar of the inner object, so IFoo stays hidden here even though the
    // inner object now exists and has it.
    EXPECT_FALSE(outer.as<IFoo>());
    outer.reset();
    again.reset();
    bar.reset();
    EXPECT_EQ(g_module.GetLockCount(), 0);
}

TEST_F(ClassLibraryTest, OneClassObjectAndAtomicCountsAcrossThreads) {
    constexpr int kThreads = 8, kRounds = 2000;
    // Sized in advance so that each thread writes only its own slot; the vector never grows while
    // threads run, and no lock is needed.
    std::vector<IUnknown*> seen(kThreads, nullptr);
    auto foo = create<IFoo>(CLSID_Plain);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference, which holds because the threads are joined before those locals
        // go.
        threads.emplace_back([&, t] {
            IUnknown* cf = nullptr;
            g_module.GetClassObject(CLSID_Plain, IID_IUnknown, reinterpret_cast<void**>(&cf));
            seen[t] = cf;
            for (int i = 0; i < kRounds; ++i) {
                // Each round is balanced on both objects, so after 8 times 2000 rounds a lost
                // update would show as a wrong final count.
                foo->AddRef();
                cf->AddRef();
                foo->Release();
                cf->Release();
            }
            cf->Release();
        });
    }
    for (auto& t : threads) t.join();
    // The pointers are compared but not used, since each thread has released its own reference.
    // Equal values mean that racing first requests still produced one class object.
    for (IUnknown* cf : seen) EXPECT_EQ(cf, seen[0]);
    EXPECT_EQ(count(foo.get()), 1u);
    // Only foo's lock is left: the class object's lock was given back when the last outside
    // reference went.
    EXPECT_EQ(g_module.GetLockCount(), 1);
}

TEST_F(ClassLibraryTest, PolyAndOnlyAggregatableCreators) {
    trellis::ComPtr<IFoo> outer = create<IFoo>(CLSID_Plain);
    struct Row {
        const char* name;
        const CLSID* clsid;
        bool aggregated;
        HRESULT expected;
    };
    const Row rows[] = {
        {"poly alone", &CLSID_Poly, false, S_OK},
        {"poly aggregated", &CLSID_Poly, true, S_OK},
        {"only-aggregatable alone", &CLSID_OnlyAgg, false, E_FAIL},
        {"only-aggregatable aggregated", &CLSID_OnlyAgg, true, S_OK},
    };
    for (const Row& row : rows) {
        IUnknown* unk = nullptr;
        EXPECT_EQ(CoCreateInstance(*row.clsid, row.aggregated ? outer.get() : nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IUnknown, reinterpret_cast<void**>(&unk)),
                  row.expected)
            << row.name;
        // The only-aggregatable class created alone leaves unk null, and there is nothing more to
        // check for that row.
        if (!unk) continue;
        IBar* bar = nullptr;
        ASSERT_EQ(unk->QueryInterface(IID_IBar, reinterpret_cast<void**>(&bar)), S_OK) << row.name;
        int32_t r = 0;
        EXPECT_EQ(bar->Twice(4, &r), S_OK);
        EXPECT_EQ(r, 8);
        // Aggregated, QueryInterface through IBar reaches the outer object's IFoo; alone, it has none.
        IFoo* foo = nullptr;
        EXPECT_EQ(bar->QueryInterface(IID_IFoo, reinterpret_cast<void**>(&foo)), row.aggregated ? S_OK : E_NOINTERFACE)
            << row.name;
        if (foo) foo->Release();
        IUnknown* identity = nullptr;
        ASSERT_EQ(bar->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        // An aggregated object shows the outer object's identity; alone, its identity is the very
        // pointer that creation returned.
        EXPECT_EQ(identity, row.aggregated ? static_cast<IUnknown*>(outer.get()) : unk) << row.name;
        identity->Release();
        bar->Release();
        // bar and identity are already released, so unk is the last reference in both cases. bar
        // has to go first, because in the aggregated case it doesn't keep the inner object alive.
        EXPECT_EQ(unk->Release(), 0u) << row.name;
    }
}

// Needs no explicit releases: the smart pointers let go at the end of the body, before TearDown
// checks the lock count.
TEST_F(ClassLibraryTest, ComPtrAndBstrHelpers) {
    CComPtr<IFoo> foo;
    ASSERT_EQ(foo.CoCreateInstance(CLSID_Plain, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    CComPtr<IBar> bar;
    EXPECT_EQ(foo.QueryInterface(&bar), S_OK);
    // Compares the IUnknown of both sides, since the IFoo and IBar pointers of one object differ
    // in address.
    EXPECT_TRUE(foo.IsEqualObject(bar));
    // Built from a plain IUnknown pointer, so the constructor has to query for IBar; a failed
    // query would leave p null.
    CComQIPtr<IBar> qi(static_cast<IUnknown*>(foo.p));
    EXPECT_TRUE(qi.p != nullptr);
    CComBSTR s(u"abc");
    // Length counts characters without the terminator: 3 for "abc", and 5 once "de" is appended.
    EXPECT_EQ(s.Length(), 3u);
    s.Append(u"de");
    EXPECT_EQ(std::u16string(s.m_str), u"abcde");
}

}  // namespace
