// Sumbase.dll and Sumvault.dll loaded by path, on a fresh machine per test and a thread in a
// single-threaded apartment: BasicCalc alone, the AdvCalc aggregate (QueryInterface matrix, identity,
// counts on the outer object, both modules' lock counts), registration and the type libraries.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/typelib.h"
#include "base/object.h"
#include "base/text.h"
#include "com/com.h"
#include "kernel/module.h"
#include "machine_fixture.h"
#include "registry/registry.h"

#include "Sumbase.h"
#include "Sumvault.h"

namespace registry = trellis::registry;
using trellis::ComPtr;

namespace {

using CanUnloadNow = HRESULT (*)();
using Register = HRESULT (*)();

// One server library held loaded for a test, with its exports.
struct Server {
    // The constructor just works out the path; loading is a separate void method because the
    // ASSERT macros return from the function and can't be used in a constructor.
    explicit Server(const std::string& relative) : path(trellis::testing::stagePath(relative)) {}
    void load() {
        module = LoadLibraryA(path.c_str());
        ASSERT_NE(module, nullptr) << path;
        canUnloadNow = reinterpret_cast<CanUnloadNow>(GetProcAddress(module, "DllCanUnloadNow"));
        registerServer = reinterpret_cast<Register>(GetProcAddress(module, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<Register>(GetProcAddress(module, "DllUnregisterServer"));
        // The exports are checked together here, so the tests can call them without testing each
        // pointer.
        ASSERT_TRUE(canUnloadNow && registerServer && unregisterServer) << path;
    }
    // Gives the path as the loader reports it, which the registration test compares with the
    // InprocServer32 value. The returned length leaves out the closing null.
    std::string modulePath() const {
        char buffer[4096];
        DWORD n = GetModuleFileNameA(module, buffer, sizeof buffer);
        return std::string(buffer, n);
    }
    std::string path;
    HMODULE module = nullptr;
    CanUnloadNow canUnloadNow = nullptr;
    Register registerServer = nullptr, unregisterServer = nullptr;
};

// Each test gets both libraries loaded but not registered; a test registers what it needs. Local
// smart pointers in a test body are gone before TearDown runs, so its unload checks see whatever
// references the test left behind.
class AggregationTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        // The thread joins a single-threaded apartment, which matches the classes' "Apartment"
        // threading model. Objects are thus created directly on this thread with no proxy between,
        // and comparing raw interface pointers makes sense.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        // A fatal failure inside load returns from load alone; this wrapper makes it end SetUp as
        // well.
        ASSERT_NO_FATAL_FAILURE(sumbase_.load());
        ASSERT_NO_FATAL_FAILURE(sumvault_.load());
    }
    void TearDown() override {
        // Nothing of a test stays alive in either module.
        EXPECT_EQ(sumbase_.canUnloadNow(), S_OK);
        EXPECT_EQ(sumvault_.canUnloadNow(), S_OK);
        // COM first lets go of the libraries it loaded for the test, then the fixture gives back
        // its own handles. CoUninitialize comes last, to pair with the CoInitialize in SetUp.
        CoFreeUnusedLibraries();
        FreeLibrary(sumvault_.module);
        FreeLibrary(sumbase_.module);
        CoUninitialize();
    }
    // Kept out of SetUp because one test needs Sumbase unregistered at its start.
    void registerBoth() {
        ASSERT_EQ(sumbase_.registerServer(), S_OK);
        ASSERT_EQ(sumvault_.registerServer(), S_OK);
    }
    template <class I>
    ComPtr<I> create(REFCLSID clsid) {
        // A failed creation is recorded without stopping the test, since a function that returns a
        // value can't use ASSERT. Callers therefore check the pointer before using it.
        ComPtr<I> p;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, trellis::iidOf<I>(), p.putVoid()), S_OK);
        return p;
    }
    // The pointer QueryInterface answers (its reference given back), or null.
    static void* query(IUnknown* p, REFIID iid, HRESULT* hr = nullptr) {
        // The starting value is neither null nor a real pointer, so the null check after a failure
        // proves that QueryInterface itself cleared the output.
        void* out = reinterpret_cast<void*>(1);
        HRESULT r = p->QueryInterface(iid, &out);
        if (hr) *hr = r;
        if (FAILED(r)) {
            EXPECT_EQ(out, nullptr);
            return nullptr;
        }
        // The result carries no reference of its own. It is good for comparing, or for calls while
        // something else keeps the object alive.
        static_cast<IUnknown*>(out)->Release();
        return out;
    }
    // The object's reference count, read by an AddRef and Release pair.
    static ULONG count(IUnknown* p) {
        // With three references held, AddRef makes four and Release returns three. On an interface
        // of an aggregated object this reads the outer object's count.
        p->AddRef();
        return p->Release();
    }

    Server sumbase_{"Chapter3/Sumbase/Sumbase.dll"};
    Server sumvault_{"Chapter3/Sumvault/Sumvault.dll"};
};

// An outer object of our own: answers IUnknown itself, hands the inner object's interfaces on, and counts.
struct Outer final : IUnknown {
    // Starts at one for the test's own hold. The object lives on the stack, so Release merely
    // counts and deletes nothing at zero.
    std::atomic<ULONG> refs{1};
    // Receives the inner object's own IUnknown, the one that doesn't delegate back here; releasing
    // it is what ends the inner object.
    IUnknown* inner = nullptr;
    std::vector<const IID*> forwarded;
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // The identity request is answered here and not passed inward, so an interface of the
        // aggregate that delegates to this object leads to one and the same IUnknown.
        if (IsEqualIID(iid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        // No AddRef is made here: the inner object counts the interface it hands out, and that
        // count lands on this object because the interface delegates to its outer. An interface
        // not in the list is refused even if the inner object has it.
        for (const IID* f : forwarded)
            if (IsEqualIID(iid, *f) && inner) return inner->QueryInterface(iid, ppv);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
};

TEST_F(AggregationTest, BasicCalcAloneOperationsAndMap) {
    registerBoth();
    ComPtr<IBasicCalc> calc = create<IBasicCalc>(CLSID_BasicCalc);
    ASSERT_TRUE(calc);
    struct Row {
        bool add;
        int32_t x, y, expected;
    };
    // The sums wrap at 32 bits: 2147483647 + 1 gives -2147483648, and subtracting 1 from that
    // gives 2147483647 again. The minimum is written as -2147483647 - 1 because 2147483648 doesn't
    // fit an int literal.
    const Row rows[] = {
        {true, 4, 5, 9},
        {false, 4, 5, -1},
        {true, 2147483647, 1, -2147483647 - 1},
        {false, -2147483647 - 1, 1, 2147483647},
        {true, -3, -4, -7},
    };
    for (const Row& row : rows) {
        // The filler matches no expected result, so a method that returns S_OK without writing its
        // output is caught.
        int32_t r = 12345;
        EXPECT_EQ(row.add ? calc->Add(row.x, row.y, &r) : calc->Subtract(row.x, row.y, &r), S_OK);
        EXPECT_EQ(r, row.expected) << (row.add ? "Add(" : "Subtract(") << row.x << ", " << row.y << ")";
    }
    EXPECT_EQ(calc->Add(1, 2, nullptr), E_POINTER);
    EXPECT_EQ(calc->Subtract(1, 2, nullptr), E_POINTER);

    // One table answers IUnknown, IBasicCalc and IDispatch; nothing else is answered.
    void* table = static_cast<void*>(calc.get());
    EXPECT_EQ(query(calc.get(), IID_IUnknown), table);
    EXPECT_EQ(query(calc.get(), IID_IBasicCalc), table);
    EXPECT_EQ(query(calc.get(), IID_IDispatch), table);
    for (const IID* iid : {&IID_ISupportErrorInfo, &IID_IAdvCalc, &IID_IClassFactory}) {
        HRESULT hr = S_OK;
        EXPECT_EQ(query(calc.get(), *iid, &hr), nullptr);
        EXPECT_EQ(hr, E_NOINTERFACE);
    }
    EXPECT_EQ(calc->QueryInterface(IID_IBasicCalc, nullptr), E_POINTER);
    // calc is still held here, so the module must refuse to unload; TearDown expects the opposite
    // once calc is gone.
    EXPECT_EQ(sumbase_.canUnloadNow(), S_FALSE);
}

TEST_F(AggregationTest, BasicCalcAggregatesOnlyForIUnknown) {
    registerBoth();
    Outer outer;
    // An outer object has to receive the inner one's non-delegating IUnknown, so creation with an
    // outer and any other interface must fail, even for interfaces the class does have.
    for (const IID* iid : {&IID_IBasicCalc, &IID_IDispatch}) {
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(CLSID_BasicCalc, &outer, CLSCTX_INPROC_SERVER, *iid, &p), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(p, nullptr);
    }
    // The refused attempts must leave no reference on the outer object.
    EXPECT_EQ(outer.refs, 1u);
}

TEST_F(AggregationTest, BasicCalcLateBound) {
    registerBoth();
    ComPtr<IDispatch> d = create<IDispatch>(CLSID_BasicCalc);
    ASSERT_TRUE(d);
    struct Name {
        const char16_t* name;
        DISPID id;
    };
    // Names are matched without regard to case, so three spellings of Add give the same DISPID.
    for (const Name& n : {Name{u"Add", 1}, Name{u"add", 1}, Name{u"ADD", 1}, Name{u"Subtract", 2}, Name{u"subtract", 2}}) {
        // GetIDsOfNames takes pointers to non-const characters, so the literal is copied into a
        // string that can be written to.
        std::u16string text = n.name;
        LPOLESTR names[] = {text.data()};
        DISPID id = 12345;
        EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << trellis::toUtf8(n.name);
        EXPECT_EQ(id, n.id) << trellis::toUtf8(n.name);
    }
    // The result comes back through the [out] parameter, not as the call's value.
    struct Call {
        DISPID id;
        int32_t x, y, expected;
    };
    for (const Call& c : {Call{1, 4, 5, 9}, Call{2, 4, 5, -1}, Call{1, 2147483647, 1, -2147483647 - 1}}) {
        int32_t result = 12345;
        VARIANT args[3];
        // Each VARIANT is cleared before its type is set, so none carries stray bytes into Invoke.
        for (VARIANT& a : args) VariantInit(&a);
        args[2].vt = VT_I4;  // reversed: x last
        args[2].lVal = c.x;
        args[1].vt = VT_I4;
        args[1].lVal = c.y;
        // The output parameter goes first in the reversed array, as a reference to the local that
        // the call fills in.
        args[0].vt = VT_BYREF | VT_I4;
        args[0].plVal = &result;
        // Three positional arguments and no named ones, hence the null pointer and the zero.
        DISPPARAMS params{args, nullptr, 3, 0};
        VARIANT value;
        VariantInit(&value);
        EXPECT_EQ(d->Invoke(c.id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &value, nullptr, nullptr), S_OK);
        EXPECT_EQ(result, c.expected) << "DISPID " << c.id << " (" << c.x << ", " << c.y << ")";
        EXPECT_EQ(value.vt, VT_EMPTY);
        VariantClear(&value);
    }
}

// Asks for each interface from each starting interface. The rows hold two expected answers because
// a request through IAdvCalc or IUnknown and one through IBasicCalc can differ.
TEST_F(AggregationTest, AggregateQueryInterfaceMatrixAndIdentity) {
    registerBoth();
    ComPtr<IAdvCalc> adv = create<IAdvCalc>(CLSID_AdvCalc);
    ASSERT_TRUE(adv);
    ComPtr<IBasicCalc> basic;
    ASSERT_EQ(adv->QueryInterface(IID_IBasicCalc, basic.putVoid()), S_OK);
    ComPtr<IUnknown> unk;
    ASSERT_EQ(adv->QueryInterface(IID_IUnknown, unk.putVoid()), S_OK);
    // The inner object's table, not the outer's.
    EXPECT_NE(static_cast<void*>(basic.get()), static_cast<void*>(adv.get()));

    // These are plain addresses for comparing; adv and basic hold the references that keep them
    // valid.
    void* const advTable = adv.get();
    void* const basicTable = basic.get();
    struct Source {
        const char* name;
        IUnknown* p;
    };
    struct Row {
        const char* iid;
        const IID* piid;
        void* fromOuter;  // through IAdvCalc and through IUnknown
        void* fromInner;  // through IBasicCalc
    };
    const Row rows[] = {
        {"IUnknown", &IID_IUnknown, advTable, advTable},
        {"IAdvCalc", &IID_IAdvCalc, advTable, advTable},
        {"IBasicCalc", &IID_IBasicCalc, basicTable, basicTable},
        // Refused by the outer object, so the inner object's own map answers through IBasicCalc.
        {"IDispatch", &IID_IDispatch, nullptr, basicTable},
        {"ISupportErrorInfo", &IID_ISupportErrorInfo, nullptr, nullptr},
        {"IClassFactory", &IID_IClassFactory, nullptr, nullptr},
    };
    const Source sources[] = {{"IAdvCalc", adv.get()}, {"IUnknown", unk.get()}, {"IBasicCalc", basic.get()}};
    for (const Source& s : sources) {
        // The column is chosen by pointer: the entry that came from basic uses fromInner, the
        // other two use fromOuter.
        bool inner = s.p == static_cast<IUnknown*>(basic.get());
        for (const Row& row : rows) {
            void* expected = inner ? row.fromInner : row.fromOuter;
            HRESULT hr = S_OK;
            EXPECT_EQ(query(s.p, *row.piid, &hr), expected) << "through " << s.name << " for " << row.iid;
            // A null in the table stands for a refusal, so the expected result code follows from
            // the expected pointer.
            EXPECT_EQ(hr, expected ? S_OK : E_NOINTERFACE) << "through " << s.name << " for " << row.iid;
        }
        EXPECT_EQ(s.p->QueryInterface(IID_IAdvCalc, nullptr), E_POINTER) << s.name;
    }
    // IUnknown and IAdvCalc are the same table on the outer object, which is why the IUnknown row
    // expects advTable from each source.
    EXPECT_EQ(static_cast<void*>(unk.get()), advTable);
    // Every answer above gave its reference back: adv, basic and unk are all that count.
    EXPECT_EQ(count(adv.get()), 3u);
}

TEST_F(AggregationTest, CountsBelongToTheOuterObjectAndTheInnerLivesUntilTheLastRelease) {
    registerBoth();
    // Raw pointers are used here because the test turns on the exact moment and return value of
    // each Release, which a smart pointer would hide.
    IAdvCalc* adv = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_AdvCalc, nullptr, CLSCTX_INPROC_SERVER, IID_IAdvCalc, reinterpret_cast<void**>(&adv)), S_OK);
    EXPECT_EQ(count(adv), 1u);
    IBasicCalc* basic = nullptr;
    ASSERT_EQ(adv->QueryInterface(IID_IBasicCalc, reinterpret_cast<void**>(&basic)), S_OK);
    // adv and basic hold one reference each, so the count goes from two to three and back, though
    // the calls are made on the inner object's interface.
    EXPECT_EQ(basic->AddRef(), 3u);  // the outer object's count
    EXPECT_EQ(basic->Release(), 2u);
    EXPECT_EQ(count(adv), 2u);
    // One aggregate keeps both modules in use: the outer object lives in Sumvault and the inner
    // one in Sumbase.
    EXPECT_EQ(sumvault_.canUnloadNow(), S_FALSE);
    EXPECT_EQ(sumbase_.canUnloadNow(), S_FALSE);

    // Releasing IAdvCalc first leaves IBasicCalc working, and the whole aggregate alive.
    EXPECT_EQ(adv->Release(), 1u);
    int32_t r = 0;
    EXPECT_EQ(basic->Add(4, 5, &r), S_OK);
    EXPECT_EQ(r, 9);
    IAdvCalc* again = nullptr;
    // The request goes from the inner interface to the outer object, which adds a reference;
    // releasing it below brings the count back to the one that basic holds.
    ASSERT_EQ(basic->QueryInterface(IID_IAdvCalc, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, adv);
    EXPECT_EQ(again->Multiply(4, 5, &r), S_OK);
    EXPECT_EQ(r, 20);
    EXPECT_EQ(again->Release(), 1u);
    EXPECT_EQ(sumvault_.canUnloadNow(), S_FALSE);
    EXPECT_EQ(sumbase_.canUnloadNow(), S_FALSE);

    // The last Release of either frees the outer object and, in its FinalRelease, the inner one.
    EXPECT_EQ(basic->Release(), 0u);
    // Both modules are asked right after the last Release, so an inner object that outlived its
    // outer would show up as S_FALSE from Sumbase.
    EXPECT_EQ(sumvault_.canUnloadNow(), S_OK);
    EXPECT_EQ(sumbase_.canUnloadNow(), S_OK);
}

TEST_F(AggregationTest, AdvCalcOperations) {
    registerBoth();
    ComPtr<IAdvCalc> adv = create<IAdvCalc>(CLSID_AdvCalc);
    ASSERT_TRUE(adv);
    struct Row {
        int32_t x, y, expected;
    };
    // Products keep their low 32 bits. 65536 * 65536 is 2^32, which leaves 0; 46341 * 46341 is
    // 2147488281, and taking away 4294967296 gives -2147479015. The minimum times -1 wraps back to
    // itself.
    const Row rows[] = {
        {4, 5, 20},
        {65536, 65536, 0},
        {-2147483647 - 1, -1, -2147483647 - 1},
        {46341, 46341, -2147479015},
        {-6, 7, -42},
    };
    for (const Row& row : rows) {
        int32_t r = 12345;
        EXPECT_EQ(adv->Multiply(row.x, row.y, &r), S_OK);
        EXPECT_EQ(r, row.expected) << "Multiply(" << row.x << ", " << row.y << ")";
    }
    EXPECT_EQ(adv->Multiply(4, 5, nullptr), E_POINTER);
    // The inner object's operations, reached through the aggregate.
    ComPtr<IBasicCalc> basic = adv.as<IBasicCalc>();
    ASSERT_TRUE(basic);
    int32_t r = 0;
    EXPECT_EQ(basic->Add(4, 5, &r), S_OK);
    EXPECT_EQ(r, 9);
    EXPECT_EQ(basic->Subtract(4, 5, &r), S_OK);
    EXPECT_EQ(r, -1);
    // The null check belongs to the inner object, so it must hold through the aggregate as it does
    // for BasicCalc alone.
    EXPECT_EQ(basic->Add(4, 5, nullptr), E_POINTER);
}

TEST_F(AggregationTest, AdvCalcFailsWithTheInnerCreationsFailure) {
    // Just the outer class is registered, so COM finds AdvCalc but the creation of BasicCalc
    // inside it fails.
    ASSERT_EQ(sumvault_.registerServer(), S_OK);
    void* p = reinterpret_cast<void*>(1);
    // AdvCalc itself is registered, so this code can come only from the inner creation and must
    // reach the caller unchanged.
    EXPECT_EQ(CoCreateInstance(CLSID_AdvCalc, nullptr, CLSCTX_INPROC_SERVER, IID_IAdvCalc, &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);
    // The half-built object is gone: no lock is left in Sumvault (TearDown checks both modules).
    EXPECT_EQ(sumvault_.canUnloadNow(), S_OK);

    // Once Sumbase is registered the same process creates it.
    ASSERT_EQ(sumbase_.registerServer(), S_OK);
    // Success here shows that the earlier failure left nothing behind that blocks a later
    // creation.
    ComPtr<IAdvCalc> adv = create<IAdvCalc>(CLSID_AdvCalc);
    EXPECT_TRUE(adv);
}

// Three levels are in play: the test's outer object, AdvCalc inside it, and BasicCalc inside
// AdvCalc. References and identity must go straight to the outermost one.
TEST_F(AggregationTest, AdvCalcAggregatedByAnOuterObject) {
    registerBoth();
    Outer outer;
    outer.forwarded = {&IID_IAdvCalc, &IID_IBasicCalc};
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_AdvCalc, &outer, CLSCTX_INPROC_SERVER, IID_IAdvCalc, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    // The returned pointer is AdvCalc's non-delegating IUnknown, whose reference is counted on
    // AdvCalc itself. The outer count therefore stays at one.
    ASSERT_EQ(CoCreateInstance(CLSID_AdvCalc, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    EXPECT_EQ(outer.refs, 1u);

    // BasicCalc was aggregated for the controlling IUnknown, ours: its interfaces count on us too.
    IBasicCalc* basic = nullptr;
    // The request passes from the outer object to AdvCalc and on to BasicCalc, and the reference
    // for the result comes back to the outer count, now two.
    ASSERT_EQ(outer.QueryInterface(IID_IBasicCalc, reinterpret_cast<void**>(&basic)), S_OK);
    EXPECT_EQ(outer.refs, 2u);
    EXPECT_EQ(query(basic, IID_IUnknown), static_cast<void*>(&outer));
    // query has already given its reference back; adv stays usable because outer.inner keeps
    // AdvCalc alive, and the outer count is still two after the calls below.
    void* adv = query(basic, IID_IAdvCalc);
    ASSERT_NE(adv, nullptr);
    EXPECT_EQ(query(static_cast<IUnknown*>(adv), IID_IUnknown), static_cast<void*>(&outer));
    int32_t r = 0;
    EXPECT_EQ(static_cast<IAdvCalc*>(adv)->Multiply(6, 7, &r), S_OK);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(basic->Add(6, 7, &r), S_OK);
    EXPECT_EQ(r, 13);
    EXPECT_EQ(outer.refs, 2u);
    basic->Release();
    EXPECT_EQ(outer.refs, 1u);
    // No interface of BasicCalc is held any more, yet it lives on because AdvCalc owns it.
    EXPECT_EQ(sumbase_.canUnloadNow(), S_FALSE);
    // This must come before the test ends, while the outer object on the stack still exists for
    // the inner ones to refer to.
    EXPECT_EQ(outer.inner->Release(), 0u);  // frees AdvCalc and, with it, BasicCalc
}

TEST_F(AggregationTest, RegistrationWritesTheScriptsKeysAndUnregistrationRemovesThem) {
    struct Class {
        const char* project;
        const char* name;
        const char* clsid;
        const char* libid;
        // Held so that the expected InprocServer32 path is the one the loader gives for that very
        // module.
        const Server* server;
    };
    const Class classes[] = {
        {"Sumbase", "BasicCalc", "{FC2D4440-7843-4E52-A58E-9F4C8E280F60}", "{458CAB28-1D7B-49AD-A001-7768CFA06369}", &sumbase_},
        {"Sumvault", "AdvCalc", "{D186136F-680F-4816-899D-B6F093F2A6E5}", "{D90D0167-EC3B-4924-BBB8-15CC131F5F2E}", &sumvault_},
    };
    registerBoth();
    for (const Class& c : classes) {
        // For the first row this gives Sumbase.BasicCalc.1, the versioned ProgID; without the
        // ending it is the version-independent one.
        const std::string project = c.project, name = c.name, versioned = project + "." + name + ".1";
        const std::string description = name + " Class", key = std::string("HKCR\\CLSID\\") + c.clsid;
        struct Value {
            std::string key, name;
            std::string expected;
        };
        // An empty value name means the default value of the key.
        const Value values[] = {
            {"HKCR\\" + versioned, "", description},
            {"HKCR\\" + versioned + "\\CLSID", "", c.clsid},
            {"HKCR\\" + project + "." + name, "", description},
            {"HKCR\\" + project + "." + name + "\\CLSID", "", c.clsid},
            {"HKCR\\" + project + "." + name + "\\CurVer", "", versioned},
            {key, "", description},
            {key + "\\ProgID", "", versioned},
            {key + "\\VersionIndependentProgID", "", project + "." + name},
            {key + "\\InprocServer32", "", c.server->modulePath()},
            {key + "\\InprocServer32", "ThreadingModel", "Apartment"},
            {key + "\\TypeLib", "", c.libid},
        };
        for (const Value& v : values)
            EXPECT_EQ(registry::getValue(v.key, v.name), v.expected) << v.key << (v.name.empty() ? "" : " " + v.name);
        // The whole list is compared, so an extra subkey fails the test as surely as a missing
        // one.
        EXPECT_EQ(registry::subkeys(key), (std::vector<std::string>{"InprocServer32", "ProgID", "Programmable", "TypeLib",
                                                                     "VersionIndependentProgID"}))
            << key;
        // Programmable is a bare marker: the key must exist, as the list above checks, and carry
        // no values.
        EXPECT_TRUE(registry::values(key + "\\Programmable").empty());
        EXPECT_TRUE(registry::keyExists(std::string("HKCR\\TypeLib\\") + c.libid + "\\1.0")) << c.project;
    }

    EXPECT_EQ(sumvault_.unregisterServer(), S_OK);
    EXPECT_EQ(sumbase_.unregisterServer(), S_OK);
    for (const Class& c : classes) {
        const std::string project = c.project, name = c.name;
        // Each entry is the top key of a branch that registration made, so its absence covers the
        // subkeys checked earlier.
        for (const std::string& gone : {"HKCR\\" + project + "." + name + ".1", "HKCR\\" + project + "." + name,
                                        std::string("HKCR\\CLSID\\") + c.clsid, std::string("HKCR\\TypeLib\\") + c.libid})
            EXPECT_FALSE(registry::keyExists(gone)) << gone;
    }
    // Removal must stop at the class's own keys and leave the shared parent in place.
    EXPECT_TRUE(registry::keyExists("HKCR\\CLSID"));
}

// IAdvCalc derives from IUnknown: its type information must say so (an interface whose slot 3 is Multiply),
// or a marshaler working from it would call GetTypeInfoCount's slot for Multiply.
TEST_F(AggregationTest, TypeLibrariesDescribeTheTablesAsTheyAre) {
    registerBoth();
    struct Row {
        const char* name;
        const GUID* libid;
        const IID* iid;
        TYPEKIND kind;
        bool dual;
        const char16_t* member;
        // Counted in table entries from zero. Multiply follows the three methods of IUnknown, so
        // it is at 3; Add also follows the four of IDispatch, so it is at 7.
        SHORT slot;
    };
    const Row rows[] = {
        {"IAdvCalc", &LIBID_SUMVAULTLib, &IID_IAdvCalc, TKIND_INTERFACE, false, u"Multiply", 3},
        {"IBasicCalc", &LIBID_SUMBASELib, &IID_IBasicCalc, TKIND_DISPATCH, true, u"Add", 7},
    };
    for (const Row& row : rows) {
        ComPtr<ITypeLib> lib;
        // Loading by library id and version goes through the registry, so this also relies on
        // registerBoth having registered the libraries.
        ASSERT_EQ(LoadRegTypeLib(*row.libid, 1, 0, LOCALE_USER_DEFAULT, lib.put()), S_OK) << row.name;
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(*row.iid, info.put()), S_OK) << row.name;
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK) << row.name;
        EXPECT_EQ(attr->typekind, row.kind) << row.name;
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION) << row.name;
        EXPECT_EQ((attr->wTypeFlags & TYPEFLAG_FDUAL) != 0, row.dual) << row.name;
        // The attributes belong to the type info and are given back to it once the last field has
        // been read.
        info->ReleaseTypeAttr(attr);
        // The member's slot, through the table's own (vtable) description.
        ComPtr<ITypeInfo> table = info;
        if (row.kind == TKIND_DISPATCH) {
            HREFTYPE ref = 0;
            // A dual interface is described first as a dispatch interface; index -1 asks for its
            // partner, the description of the table, where the slots can be read.
            ASSERT_EQ(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK) << row.name;
            ASSERT_EQ(info->GetRefTypeInfo(ref, table.put()), S_OK) << row.name;
        }
        std::u16string text = row.member;
        LPOLESTR names[] = {text.data()};
        MEMBERID id = 0;
        ASSERT_EQ(table->GetIDsOfNames(names, 1, &id), S_OK) << row.name;
        EXPECT_EQ(id, 1) << row.name;
        bool found = false;
        // The loop has no count of its own and ends when GetFuncDesc fails for an index past the
        // last function.
        for (UINT i = 0;; ++i) {
            FUNCDESC* f = nullptr;
            if (FAILED(table->GetFuncDesc(i, &f))) break;
            if (f->memid == id) {
                found = true;
                // oVft is an offset in bytes, so the slot is multiplied by the pointer size: with
                // 8-byte pointers, slot 3 is 24 and slot 7 is 56.
                EXPECT_EQ(f->oVft, static_cast<SHORT>(row.slot * sizeof(void*))) << row.name;
                // The two operands and the pointer for the result.
                EXPECT_EQ(f->cParams, 3) << row.name;
            }
            // Each description is released on every pass, whether or not it was the wanted member.
            table->ReleaseFuncDesc(f);
        }
        // Without this check a member missing from the functions would skip the slot test and pass
        // unnoticed.
        EXPECT_TRUE(found) << row.name;
        // Registered for the type-library marshaler.
        std::string key = "HKCR\\Interface\\" + trellis::guidToString(*row.iid);
        EXPECT_TRUE(registry::keyExists(key + "\\ProxyStubClsid32")) << key;
    }
}

}  // namespace
