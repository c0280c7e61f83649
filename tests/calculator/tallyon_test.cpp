// Tallyon.dll loaded by path, on a fresh machine per test: the module pattern's edge cases, the
// calculator's operations and interface map, registration and late binding.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/typelib.h"
#include "base/object.h"
#include "base/text.h"
#include "com/com.h"
#include "kernel/module.h"
#include "machine_fixture.h"
#include "registry/registry.h"

#include "Tallyon.h"

namespace registry = trellis::registry;
using trellis::ComPtr;

namespace {

// A plain C string, hence the std::string(...) around it wherever a subkey is appended.
const char* kClsidKey = "HKCR\\CLSID\\{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}";
// A class id that the module does not serve, for the refusal in DllGetClassObjectTable.
inline constexpr CLSID CLSID_NotTallyon{0x11F36922, 0x9521, 0x4A1F, {0xB1, 0xA0, 0x4B, 0xEE, 0x7F, 0x4B, 0x1B, 0x95}};

using CanUnloadNow = HRESULT (*)();
using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using Register = HRESULT (*)();

std::string tallyonPath() { return trellis::testing::stagePath("Chapter1/Tallyon/Cpp/Tallyon.dll"); }

// Every key and value below the roots, for comparisons.
using Snapshot = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
// Recursive, with an entry for every key even if it holds no values, so empty keys count in
// comparisons too.
void snap(const std::string& path, Snapshot& out) {
    out[path] = registry::values(path);
    for (const std::string& sub : registry::subkeys(path)) snap(path + "\\" + sub, out);
}
Snapshot snapshot() {
    Snapshot s;
    snap("HKCR", s);
    return s;
}

// The module is loaded by its path and called through its exports, so most tests need no
// registration. Those that do need it call register_ themselves.
class TallyonTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        module_ = LoadLibraryA(tallyonPath().c_str());
        ASSERT_NE(module_, nullptr) << tallyonPath();
        canUnloadNow_ = reinterpret_cast<CanUnloadNow>(GetProcAddress(module_, "DllCanUnloadNow"));
        getClassObject_ = reinterpret_cast<GetClassObject>(GetProcAddress(module_, "DllGetClassObject"));
        register_ = reinterpret_cast<Register>(GetProcAddress(module_, "DllRegisterServer"));
        unregister_ = reinterpret_cast<Register>(GetProcAddress(module_, "DllUnregisterServer"));
        ASSERT_TRUE(canUnloadNow_ && getClassObject_ && register_ && unregister_);
        // Every test starts with this one outside reference to the class object, and the lock
        // count tests reckon with it.
        ASSERT_EQ(getClassObject_(CLSID_Calc, IID_IClassFactory, factory_.putVoid()), S_OK);
    }
    void TearDown() override {
        // The order matters. The class object held here keeps the module in use, so it goes before
        // the question whether the module can unload. All pointers into the module, functions
        // included, are dead after FreeLibrary.
        factory_.reset();
        EXPECT_EQ(canUnloadNow_(), S_OK);  // nothing of a test stays alive
        CoFreeUnusedLibraries();
        FreeLibrary(module_);
        CoUninitialize();
    }
    // A failure is recorded but does not end the test, since ASSERT cannot be used in a function
    // that returns a value. The result is then not usable, so callers check it where that matters.
    template <class I>
    ComPtr<I> create() {
        ComPtr<I> p;
        EXPECT_EQ(factory_->CreateInstance(nullptr, trellis::iidOf<I>(), p.putVoid()), S_OK);
        return p;
    }
    // The reference is given back at once, so the result is good for comparing addresses, or for
    // use while the caller holds another reference to the same object. Null means that the
    // interface was refused.
    static void* query(IUnknown* p, REFIID iid) {
        void* out = nullptr;
        if (FAILED(p->QueryInterface(iid, &out))) return nullptr;
        // Every COM interface starts with the IUnknown methods, so the pointer can be released
        // without knowing its type.
        static_cast<IUnknown*>(out)->Release();
        return out;
    }
    // The module's full path as the registry gets it.
    std::string modulePath() {
        char buffer[4096];
        // n is the length without the terminating null, so the string gets exactly the path.
        DWORD n = GetModuleFileNameA(module_, buffer, sizeof buffer);
        return std::string(buffer, n);
    }

    HMODULE module_ = nullptr;
    CanUnloadNow canUnloadNow_ = nullptr;
    GetClassObject getClassObject_ = nullptr;
    Register register_ = nullptr, unregister_ = nullptr;
    ComPtr<IClassFactory> factory_;
};

// Takes each thing that keeps the module loaded in turn: a reference to the class object, a live
// object, and LockServer. Each must be enough alone, and the module must be free again as soon as
// it is gone.
TEST_F(TallyonTest, LockCountsThroughObjectsClassObjectsAndLockServer) {
    // SetUp holds the class object: an outside reference.
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    // The copy is a second reference, so dropping the first one changes nothing yet.
    ComPtr<IClassFactory> held = factory_;
    factory_.reset();
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    held.reset();
    EXPECT_EQ(canUnloadNow_(), S_OK);  // the module still holds the class object, without a lock
    ASSERT_EQ(getClassObject_(CLSID_Calc, IID_IClassFactory, factory_.putVoid()), S_OK);
    // detach hands the reference over without releasing it. From here factory_ is empty and raw
    // has to be released by hand.
    IClassFactory* raw = factory_.detach();
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    {
        ComPtr<ICalc> calc;
        ASSERT_EQ(raw->CreateInstance(nullptr, IID_ICalc, calc.putVoid()), S_OK);
        // The last outside reference to the class object goes, leaving the calculator object alone
        // to hold the module.
        raw->Release();
        EXPECT_EQ(canUnloadNow_(), S_FALSE);  // one live object
        // A second interface of the same object has its own reference, so the object outlives calc
        // and ends with fin at the closing brace.
        ComPtr<IFinancial> fin = calc.as<IFinancial>();
        calc.reset();
        EXPECT_EQ(canUnloadNow_(), S_FALSE);
    }
    EXPECT_EQ(canUnloadNow_(), S_OK);  // after the last Release
    ASSERT_EQ(getClassObject_(CLSID_Calc, IID_IClassFactory, factory_.putVoid()), S_OK);
    // The lock stays when the reference through which it was set is released, so it has to be
    // undone through a newly fetched class object. Each TRUE needs its FALSE, or the check in
    // TearDown fails.
    EXPECT_EQ(factory_->LockServer(TRUE), S_OK);
    factory_.reset();
    EXPECT_EQ(canUnloadNow_(), S_FALSE);  // locked
    ASSERT_EQ(getClassObject_(CLSID_Calc, IID_IClassFactory, factory_.putVoid()), S_OK);
    EXPECT_EQ(factory_->LockServer(FALSE), S_OK);
    factory_.reset();
    EXPECT_EQ(canUnloadNow_(), S_OK);
    // Puts back the reference that SetUp had provided.
    ASSERT_EQ(getClassObject_(CLSID_Calc, IID_IClassFactory, factory_.putVoid()), S_OK);
}

// The pointer is set to 1 before each refusal, so finding null afterwards proves that the function
// cleared it and did not merely leave it alone.
TEST_F(TallyonTest, DllGetClassObjectTable) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject_(CLSID_NotTallyon, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(getClassObject_(CLSID_Calc, IID_IClassFactory, nullptr), E_POINTER);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject_(CLSID_Calc, IID_ICalc, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    ComPtr<IClassFactory> again;
    ASSERT_EQ(getClassObject_(CLSID_Calc, IID_IClassFactory, again.putVoid()), S_OK);
    // Asking again gives the same address, not a second class object. IUnknown is answered at that
    // address too.
    EXPECT_EQ(again.get(), factory_.get());  // one class object per class
    ComPtr<IUnknown> unk;
    ASSERT_EQ(getClassObject_(CLSID_Calc, IID_IUnknown, unk.putVoid()), S_OK);
    EXPECT_EQ(static_cast<void*>(unk.get()), static_cast<void*>(factory_.get()));
}

// Eight threads fetch the class object together and create 500 objects each, 4000 in all. An error
// in the module's counting under load would also show in TearDown, where the module must be free
// to unload.
TEST_F(TallyonTest, OneClassObjectWhenAskedFromManyThreads) {
    constexpr int kThreads = 8;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The values are read after all threads have been joined.
    std::vector<void*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            IClassFactory* cf = nullptr;
            getClassObject_(CLSID_Calc, IID_IClassFactory, reinterpret_cast<void**>(&cf));
            seen[t] = cf;
            for (int i = 0; i < 500; ++i) {
                ICalc* calc = nullptr;
                cf->CreateInstance(nullptr, IID_ICalc, reinterpret_cast<void**>(&calc));
                // The count goes from 1 to 2, back to 1 and then to 0, so each object is destroyed
                // in the thread that made it.
                calc->AddRef();
                calc->Release();
                calc->Release();
            }
            cf->Release();
        });
    for (auto& t : threads) t.join();
    for (void* p : seen) EXPECT_EQ(p, factory_.get());
}

// Aggregation: the calculator becomes part of a larger object and has to leave identity and
// counting to it. The counter in Outer makes each step visible.
TEST_F(TallyonTest, CreateInstanceWithAnOuterObject) {
    // An outer object of our own that answers IUnknown and a private interface, and counts.
    struct Outer final : IUnknown {
        // Starts at 1 for the test's own hold. Outer lives on the stack, so Release only counts
        // and never deletes.
        std::atomic<ULONG> refs{1};
        // The inner object's own IUnknown, which does not pass calls on to the outer. It is what
        // keeps the inner object alive.
        IUnknown* inner = nullptr;
        HRESULT QueryInterface(REFIID iid, void** ppv) override {
            if (!ppv) return E_POINTER;
            *ppv = nullptr;
            if (IsEqualIID(iid, IID_IUnknown)) {
                *ppv = this;
                AddRef();
                return S_OK;
            }
            // ICalc alone is passed on, and only once the inner object exists. Everything else is
            // refused, IFinancial included, which a later step relies on.
            if (IsEqualIID(iid, IID_ICalc) && inner) return inner->QueryInterface(iid, ppv);
            return E_NOINTERFACE;
        }
        ULONG AddRef() override { return ++refs; }
        ULONG Release() override { return --refs; }
    } outer;

    // When aggregating, the creator may ask only for IUnknown. Any other interface is refused and
    // the result cleared, even ICalc, which the object does have.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory_->CreateInstance(&outer, IID_IClassFactory, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory_->CreateInstance(&outer, IID_ICalc, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory_->CreateInstance(&outer, IID_IUnknown, nullptr), E_POINTER);

    ASSERT_EQ(factory_->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    // The inner object keeps no counted reference to its outer; with one, the two would hold each
    // other and neither could end.
    EXPECT_EQ(outer.refs, 1u);
    ICalc* calc = nullptr;
    // Goes from the outer to the inner object, whose ICalc then counts on the outer: 1 becomes 2.
    ASSERT_EQ(outer.QueryInterface(IID_ICalc, reinterpret_cast<void**>(&calc)), S_OK);
    EXPECT_EQ(outer.refs, 2u);  // the inner object's interfaces count on the outer object
    int32_t r = 0;
    EXPECT_EQ(calc->Add(1, 2, &r), S_OK);
    EXPECT_EQ(r, 3);
    // QueryInterface through the inner interface asks the outer first: IUnknown is the outer's.
    IUnknown* identity = nullptr;
    // Takes the outer's count to 3 for a moment; the release below brings it back to 2.
    ASSERT_EQ(calc->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    // The outer refuses IFinancial; the inner object's own map answers it.
    IFinancial* fin = nullptr;
    ASSERT_EQ(calc->QueryInterface(IID_IFinancial, reinterpret_cast<void**>(&fin)), S_OK);
    EXPECT_EQ(outer.refs, 3u);
    // IFinancial had raised the count to 3, and these two releases bring it back to 1. No
    // interface of the inner object is in use then.
    fin->Release();
    calc->Release();
    EXPECT_EQ(outer.refs, 1u);
    // The inner object is still alive through its own IUnknown, so the module stays in use until
    // the next line releases it. The returned 0 means that this was the last reference.
    EXPECT_EQ(canUnloadNow_(), S_FALSE);
    EXPECT_EQ(outer.inner->Release(), 0u);
}

// COM compares objects by their IUnknown address. Whichever interface is asked, the answer for
// IUnknown must be the same, even where the interface itself lies at another address. calc holds
// the object for the whole test, so the addresses from query() stay valid.
TEST_F(TallyonTest, InterfaceMapAndIdentity) {
    ComPtr<ICalc> calc = create<ICalc>();
    ASSERT_TRUE(calc);
    void* unk = query(calc.get(), IID_IUnknown);
    EXPECT_EQ(unk, static_cast<void*>(calc.get()));  // the first entry's table
    EXPECT_EQ(query(calc.get(), IID_IDispatch), static_cast<void*>(calc.get()));
    EXPECT_EQ(query(calc.get(), IID_ICalc), static_cast<void*>(calc.get()));
    void* fin = query(calc.get(), IID_IFinancial);
    ASSERT_NE(fin, nullptr);
    // IFinancial has a table of its own, so its address differs from that of ICalc.
    EXPECT_NE(fin, static_cast<void*>(calc.get()));
    EXPECT_EQ(query(static_cast<IUnknown*>(fin), IID_IUnknown), unk);
    void* sei = query(calc.get(), IID_ISupportErrorInfo);
    ASSERT_NE(sei, nullptr);
    EXPECT_EQ(query(static_cast<IUnknown*>(sei), IID_IUnknown), unk);
    // An interface that is not in the map, though the module's class object has it.
    EXPECT_EQ(query(calc.get(), IID_IClassFactory), nullptr);
    EXPECT_EQ(calc->QueryInterface(IID_ICalc, nullptr), E_POINTER);
}

// Results beyond the 32-bit range wrap around and still return S_OK; no overflow is reported.
TEST_F(TallyonTest, OperationsTable) {
    ComPtr<ICalc> calc = create<ICalc>();
    struct Row {
        bool add;
        int32_t x, y, expected;
    };
    // The smallest value is written as -2147483647 - 1 because 2147483648 does not fit in an int.
    // Adding 1 to 2147483647 gives -2147483648, and subtracting 1 from that leads back to
    // 2147483647.
    const Row rows[] = {
        {true, 1, 2, 3},
        {false, 1, 2, -1},
        {true, 2147483647, 1, -2147483647 - 1},
        {false, -2147483647 - 1, 1, 2147483647},
        {true, -1, -2147483647 - 1, 2147483647},
        {false, 0, 0, 0},
    };
    for (const Row& row : rows) {
        // A start value that no row expects, so a result that was never written is noticed, even
        // in the row that expects 0.
        int32_t r = 12345;
        EXPECT_EQ(row.add ? calc->Add(row.x, row.y, &r) : calc->Subtract(row.x, row.y, &r), S_OK);
        EXPECT_EQ(r, row.expected) << (row.add ? "Add(" : "Subtract(") << row.x << ", " << row.y << ")";
    }
    ComPtr<IFinancial> fin = calc.as<IFinancial>();
    ASSERT_TRUE(fin);
    float payment = 0;
    // The payment is 500 whatever the arguments: all zeros give the same as 100000, 7.5 and 30.
    EXPECT_EQ(fin->MortgagePayment(0, 0, 0, &payment), S_OK);
    EXPECT_EQ(payment, 500.0f);
    EXPECT_EQ(fin->MortgagePayment(100000, 7.5f, 30, &payment), S_OK);
    EXPECT_EQ(payment, 500.0f);
    // Asked twice, because the rate must not change from call to call.
    for (int i = 0; i < 2; ++i) {
        float rate = 0;
        EXPECT_EQ(fin->GetPrimeRate(&rate), S_OK);
        EXPECT_EQ(rate, 600.0f);
    }
}

// S_OK is given only for the calculator's two own interfaces. The other three are refused with
// S_FALSE, although the object does answer QueryInterface for them.
TEST_F(TallyonTest, InterfaceSupportsErrorInfoTable) {
    ComPtr<ISupportErrorInfo> sei = create<ISupportErrorInfo>();
    ASSERT_TRUE(sei);
    struct Row {
        const char* name;
        const IID* iid;
        HRESULT expected;
    };
    const Row rows[] = {
        {"ICalc", &IID_ICalc, S_OK},
        {"IFinancial", &IID_IFinancial, S_OK},
        {"IDispatch", &IID_IDispatch, S_FALSE},
        {"IUnknown", &IID_IUnknown, S_FALSE},
        {"ISupportErrorInfo", &IID_ISupportErrorInfo, S_FALSE},
    };
    for (const Row& row : rows) EXPECT_EQ(sei->InterfaceSupportsErrorInfo(*row.iid), row.expected) << row.name;
}

TEST_F(TallyonTest, RegisterWritesThePartsKeysTwiceOverAndRemovesStaleOnes) {
    ASSERT_EQ(register_(), S_OK);
    // Plants a key that registration does not write, with another below it. The next registration
    // must clear the whole class key before it writes.
    ASSERT_EQ(registry::setValue(std::string(kClsidKey) + "\\Stale\\Deeper", "", "x"), S_OK);
    ASSERT_EQ(register_(), S_OK);
    // Taken after the stale key should be gone, so the third registration is compared with a clean
    // result and must change nothing.
    Snapshot once = snapshot();
    ASSERT_EQ(register_(), S_OK);
    EXPECT_EQ(snapshot(), once);
    EXPECT_FALSE(registry::keyExists(std::string(kClsidKey) + "\\Stale"));

    EXPECT_EQ(registry::getValue("HKCR\\Tallyon.Calc.1"), "Calc Class");
    EXPECT_EQ(registry::getValue("HKCR\\Tallyon.Calc.1\\CLSID"), "{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}");
    EXPECT_EQ(registry::getValue("HKCR\\Tallyon.Calc"), "Calc Class");
    EXPECT_EQ(registry::getValue("HKCR\\Tallyon.Calc\\CLSID"), "{FC058DB6-BC87-4C6D-B6AF-3C3542E5B5EA}");
    EXPECT_EQ(registry::getValue(kClsidKey), "Calc Class");
    // The full list of subkeys, so a leftover or an additional one fails as well.
    EXPECT_EQ(registry::subkeys(kClsidKey),
              (std::vector<std::string>{"InprocServer32", "ProgID", "VersionIndependentProgID"}));
    EXPECT_EQ(registry::getValue(std::string(kClsidKey) + "\\ProgID"), "Tallyon.Calc.1");
    EXPECT_EQ(registry::getValue(std::string(kClsidKey) + "\\VersionIndependentProgID"), "Tallyon.Calc");
    EXPECT_EQ(registry::getValue(std::string(kClsidKey) + "\\InprocServer32"), modulePath());
    EXPECT_EQ(modulePath().front(), '/');
    EXPECT_EQ(registry::getValue(std::string(kClsidKey) + "\\InprocServer32", "ThreadingModel"), "both");
    // The type library, registered from the library's own file (TYPELIB resource 1), help directory beside it.
    const std::string version = "HKCR\\TypeLib\\{04D08F9B-FB61-4C95-9620-29C12944C434}\\1.0";
    EXPECT_EQ(registry::getValue(version), "Tallyon 1.0 Type Library");
    // Stays empty if no entry is found, and then differs from the path. The names at the two
    // levels are not fixed here, so both are searched. HELPDIR is passed through as well and adds
    // nothing as long as it has no subkeys.
    std::optional<std::string> file;
    for (const std::string& lcid : registry::subkeys(version))
        for (const std::string& kind : registry::subkeys(version + "\\" + lcid))
            file = registry::getValue(version + "\\" + lcid + "\\" + kind);
    EXPECT_EQ(file, modulePath());
    // The path up to its last slash: "/a/b/Tallyon.dll" gives "/a/b".
    EXPECT_EQ(registry::getValue(version + "\\HELPDIR"), modulePath().substr(0, modulePath().rfind('/')));
    EXPECT_TRUE(registry::keyExists("HKCR\\Interface\\{A423E8A5-028D-4F50-B263-C79FA775ECD4}"));
    EXPECT_TRUE(registry::keyExists("HKCR\\Interface\\{8AFD2E18-C19A-488D-B773-D7D7C1E866AB}"));
}

// Unregistering is allowed in any state. On a fresh machine it succeeds and changes nothing, and a
// second call after a real one succeeds too.
TEST_F(TallyonTest, UnregisterNeverRegisteredSucceedsAndUnregisterRemovesEverything) {
    Snapshot fresh = snapshot();
    EXPECT_EQ(unregister_(), S_OK);
    EXPECT_EQ(snapshot(), fresh);
    ASSERT_EQ(register_(), S_OK);
    EXPECT_EQ(unregister_(), S_OK);
    for (const char* key : {"HKCR\\Tallyon.Calc.1", "HKCR\\Tallyon.Calc", kClsidKey,
                            "HKCR\\TypeLib\\{04D08F9B-FB61-4C95-9620-29C12944C434}",
                            "HKCR\\Interface\\{A423E8A5-028D-4F50-B263-C79FA775ECD4}",
                            "HKCR\\Interface\\{8AFD2E18-C19A-488D-B773-D7D7C1E866AB}"})
        EXPECT_FALSE(registry::keyExists(key)) << key;
    // The parent key is shared with other classes, so only the module's own key below it may go.
    EXPECT_TRUE(registry::keyExists("HKCR\\CLSID"));
    // Nothing else is left but empty parents (CLSID, TypeLib, Interface).
    for (const auto& [path, values] : snapshot()) {
        // Keys that were there before the registration are not this test's concern.
        if (fresh.count(path)) continue;
        EXPECT_TRUE(path == "HKCR\\CLSID" || path == "HKCR\\TypeLib" || path == "HKCR\\Interface") << path;
        EXPECT_TRUE(values.empty()) << path;
    }
    EXPECT_EQ(unregister_(), S_OK);
}

TEST_F(TallyonTest, CreatedThroughComOnceRegistered) {
    ComPtr<ICalc> calc;
    // The module is already loaded in this process, but COM finds classes through the registry and
    // so does not know it yet.
    EXPECT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, calc.putVoid()), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(register_(), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, calc.putVoid()), S_OK);
    CLSID byProgId;
    // The name without a version number leads to the same class.
    ASSERT_EQ(CLSIDFromProgID(u"Tallyon.Calc", &byProgId), S_OK);
    EXPECT_EQ(byProgId, CLSID_Calc);
    int32_t r = 0;
    EXPECT_EQ(calc->Add(1, 2, &r), S_OK);
    EXPECT_EQ(r, 3);
}

// Late binding through the dispatch part, which reads the registered type library.
class TallyonDispatchTest : public TallyonTest {
protected:
    // The name is copied because GetIDsOfNames takes pointers to writable characters. The expected
    // result can be set by the caller, so refused names are checked through the same helper.
    DISPID idOf(IDispatch* d, const char16_t* name, HRESULT expected = S_OK) {
        std::u16string text = name;
        LPOLESTR names[] = {text.data()};
        DISPID id = 12345;
        EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), expected) << trellis::toUtf8(name);
        return id;
    }
};

// Looking up a name needs the type library, which is found through its registration. The number of
// type infos is known without it and is 1 even now.
TEST_F(TallyonDispatchTest, BeforeRegistrationTheLookupFails) {
    ComPtr<IDispatch> d = create<IDispatch>();
    std::u16string text = u"Add";
    LPOLESTR names[] = {text.data()};
    DISPID id = 0;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), TYPE_E_LIBNOTREGISTERED);
    UINT count = 0;
    EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(d->GetTypeInfoCount(nullptr), E_POINTER);
}

// Asking for IDispatch gives the table of ICalc, so names of IFinancial are unknown through it.
// They have to be looked up through IFinancial, where in turn Add is unknown.
TEST_F(TallyonDispatchTest, NamesInAnyCaseAndTheIDispatchTableIsICalcs) {
    ASSERT_EQ(register_(), S_OK);
    ComPtr<IDispatch> d = create<IDispatch>();
    ASSERT_TRUE(d);
    for (const char16_t* name : {u"Add", u"ADD", u"add", u"aDd"}) EXPECT_EQ(idOf(d.get(), name), 1);
    EXPECT_EQ(idOf(d.get(), u"Subtract"), 2);
    EXPECT_EQ(idOf(d.get(), u"subtract"), 2);
    idOf(d.get(), u"GetPrimeRate", DISP_E_UNKNOWNNAME);
    idOf(d.get(), u"MortgagePayment", DISP_E_UNKNOWNNAME);
    // Through IFinancial's table, its own members.
    ComPtr<IFinancial> fin = d.as<IFinancial>();
    ASSERT_TRUE(fin);
    // Ids are valid for one interface only: 2 means GetPrimeRate here and Subtract on ICalc. An id
    // must therefore be used with the interface that gave it.
    EXPECT_EQ(idOf(fin.get(), u"GetPrimeRate"), 2);
    EXPECT_EQ(idOf(fin.get(), u"getprimerate"), 2);
    EXPECT_EQ(idOf(fin.get(), u"MortgagePayment"), 1);
    idOf(fin.get(), u"Add", DISP_E_UNKNOWNNAME);
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(d->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put()), S_OK);
    EXPECT_TRUE(info);
    EXPECT_EQ(d->GetTypeInfo(0, LOCALE_USER_DEFAULT, nullptr), E_POINTER);
}

// The same wrap-around as in the direct calls, now with the arguments and the result packed in
// variants.
TEST_F(TallyonDispatchTest, InvokeAddWrapsAround) {
    ASSERT_EQ(register_(), S_OK);
    ComPtr<IDispatch> d = create<IDispatch>();
    struct Row {
        int32_t x, y, expected;
    };
    // For -5 and 2, args[1] holds -5 and args[0] holds 2, and the result is -3.
    for (const Row& row : {Row{2147483647, 1, -2147483647 - 1}, Row{1, 2, 3}, Row{-5, 2, -3}}) {
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[1].vt = VT_I4;  // reversed: x last
        args[1].lVal = row.x;
        args[0].vt = VT_I4;
        args[0].lVal = row.y;
        // Two arguments in all, none of them named, so there is no array of ids.
        DISPPARAMS params{args, nullptr, 2, 0};
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(d->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
        EXPECT_EQ(result.vt, VT_INT);  // IDL int is VT_INT in the type library, as MIDL writes it
        EXPECT_EQ(result.intVal, row.expected);
        VariantClear(&result);
    }
    // Through IFinancial's table: GetPrimeRate gives the single 600.
    ComPtr<IFinancial> fin = d.as<IFinancial>();
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    // Id 2 goes through the table of IFinancial and takes no arguments. The result keeps its type
    // as a single float instead of becoming an integer.
    EXPECT_EQ(fin->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_R4);
    EXPECT_EQ(result.fltVal, 600.0f);
    // The interface id is a reserved parameter and must be IID_NULL. Even the interface's own id
    // is refused, and this is the error returned although Add's arguments are absent too.
    EXPECT_EQ(d->Invoke(1, IID_ICalc, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
}

}  // namespace
