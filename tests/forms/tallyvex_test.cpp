// Tallyvex's Calc through its tables and through Invoke, registered with regsvr on a fresh machine.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "Tallyvex.h"
#include "base/object.h"
#include "base/text.h"
#include "com/com.h"
#include "forms_e2e.h"
#include "registry/registry.h"

using namespace trellis;
using namespace trellis::testing;

namespace {

// Gives the float's raw representation, so that values are compared bit for bit with no tolerance.
// memcpy is the defined way to do this; reading through a cast pointer would break the aliasing
// rules.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

class TallyvexTest : public MachineTest {
protected:
    // Both libraries are registered, although the object comes from Tallyvex, because ICalc is
    // described by Tallyon's type library. regsvr runs in a child process, so registration is
    // finished before COM starts here and looks the class up.
    void SetUp() override {
        ASSERT_EQ(regsvr(machine_.dir(), kTallyon), 0);
        ASSERT_EQ(regsvr(machine_.dir(), kTallyvex), 0);
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, calc_.putVoid()), S_OK);
    }
    // The object must go before CoUninitialize, which may unload the library that holds its code.
    // Left to the fixture's destructor, the release would come too late.
    void TearDown() override {
        calc_.reset();
        CoUninitialize();
    }
    // Some tests reset this early to test unloading, so TearDown may find it already empty.
    ComPtr<ICalc> calc_;
};

// The error object the thread holds after a failed call: (description, source).
std::pair<std::string, std::string> takeErrorInfo() {
    // GetErrorInfo hands over the thread's error object and clears it, so a second call without a
    // new failure gives two empty strings. The caller owns the reference and both BSTRs; the texts
    // are copied to UTF-8 before those are freed.
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return {};
    BSTR d = nullptr, s = nullptr;
    info->GetDescription(&d);
    info->GetSource(&s);
    std::pair<std::string, std::string> r{toUtf8(d), toUtf8(s)};
    SysFreeString(d);
    SysFreeString(s);
    info->Release();
    return r;
}

TEST_F(TallyvexTest, ValuesThroughTheTables) {
    int32_t r = 0;
    EXPECT_EQ(calc_->Add(1, 2, &r), S_OK);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(calc_->Subtract(5, 7, &r), S_OK);
    EXPECT_EQ(r, -2);
    ComPtr<IFinancial> fin = calc_.as<IFinancial>();
    ASSERT_TRUE(fin);
    float f = 0;
    EXPECT_EQ(fin->MortgagePayment(0, 0, 0, &f), S_OK);
    // As IEEE single precision 0x447A0000 is 1000.0, and 0x44BB8000 below is 1500.0, the rate that
    // the form shows for VBOption.
    EXPECT_EQ(bits(f), 0x447A0000u);
    EXPECT_EQ(fin->GetPrimeRate(&f), S_OK);
    EXPECT_EQ(bits(f), 0x44BB8000u);
}

// Each row leaves the 32-bit range by one: 2147483647 + 1 gives 2147483648, and -2147483648 - 1
// gives -2147483649. The low word of 0x800A0006 is the run-time error number, 6.
TEST_F(TallyvexTest, OverflowIsRunTimeErrorSixWithErrorInformation) {
    struct Row {
        const char* name;
        int32_t x, y;
        bool add;
    } rows[] = {{"Add(2147483647, 1)", INT_MAX, 1, true},
                {"Subtract(-2147483648, 1)", INT_MIN, 1, false},
                {"Add(-2147483648, -1)", INT_MIN, -1, true}};
    for (const Row& row : rows) {
        // A starting value that no row could produce, so a write on the failing path would show.
        int32_t r = 12345;
        HRESULT hr = row.add ? calc_->Add(row.x, row.y, &r) : calc_->Subtract(row.x, row.y, &r);
        EXPECT_EQ(hr, HRESULT(0x800A0006)) << row.name;
        EXPECT_EQ(r, 12345) << row.name << ": the result is not written";
        auto [description, source] = takeErrorInfo();
        EXPECT_EQ(description, "Overflow") << row.name;
        EXPECT_EQ(source, "Tallyvex.Calc") << row.name;
    }
    ComPtr<ISupportErrorInfo> support = calc_.as<ISupportErrorInfo>();
    ASSERT_TRUE(support);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ICalc), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IFinancial), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID__Calc), S_OK);
    // S_FALSE is a success code, so this has to be compared exactly; SUCCEEDED would accept it as
    // well.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IClassFactory), S_FALSE);
}

TEST_F(TallyvexTest, QueryInterfaceMatrix) {
    const IID unknownIid{0x12345678, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Row {
        const char* name;
        const IID& iid;
        HRESULT expected;
    } rows[] = {{"IUnknown", IID_IUnknown, S_OK},         {"IDispatch", IID_IDispatch, S_OK},
                {"_Calc", IID__Calc, S_OK},               {"ICalc", IID_ICalc, S_OK},
                {"IFinancial", IID_IFinancial, S_OK},     {"ISupportErrorInfo", IID_ISupportErrorInfo, S_OK},
                {"IClassFactory", IID_IClassFactory, E_NOINTERFACE}, {"unknown", unknownIid, E_NOINTERFACE}};
    ComPtr<IUnknown> identity;
    ASSERT_EQ(calc_->QueryInterface(IID_IUnknown, identity.putVoid()), S_OK);
    for (const Row& r : rows) {
        // Starts non-null, so that a null after E_NOINTERFACE proves that QueryInterface cleared
        // the pointer itself.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(calc_->QueryInterface(r.iid, &p), r.expected) << r.name;
        if (r.expected == S_OK) {
            ASSERT_NE(p, nullptr) << r.name;
            // The cast from void* holds because every COM interface begins with the three IUnknown
            // methods. Asking any interface of an object for IUnknown must give one and the same
            // pointer, which is how COM clients tell whether two interfaces belong to one object.
            IUnknown* u = static_cast<IUnknown*>(p);
            ComPtr<IUnknown> same;
            u->QueryInterface(IID_IUnknown, same.putVoid());
            EXPECT_EQ(same.get(), identity.get()) << r.name << ": one identity";
            // Balances the reference that QueryInterface added to p; same releases its own.
            u->Release();
        } else {
            EXPECT_EQ(p, nullptr) << r.name;
        }
    }
}

TEST_F(TallyvexTest, ThroughInvoke) {
    // ICalc's dispatch part: the type information of Tallyon's library.
    IDispatch* disp = calc_.get();
    // Lower case on purpose: the lookup of names ignores case, so "add" still finds Add. The
    // string is a local variable because LPOLESTR points to writable characters.
    std::u16string add = u"add";
    LPOLESTR names[] = {add.data()};
    DISPID id = 0;
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, 1);
    // Invoke takes its arguments last first, so call(1, 2) stores 2 in args[0] and 1 in args[1].
    // The 2 and 0 in params are the number of arguments and of named arguments.
    auto call = [&](int32_t x, int32_t y, VARIANT* result, EXCEPINFO* excep) {
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[0].vt = VT_I4, args[0].lVal = y;  // reversed
        args[1].vt = VT_I4, args[1].lVal = x;
        DISPPARAMS params{args, nullptr, 2, 0};
        UINT argErr = 0;
        return disp->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, excep, &argErr);
    };
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    ASSERT_EQ(call(1, 2, &result, &excep), S_OK);
    EXPECT_TRUE(result.vt == VT_INT || result.vt == VT_I4) << result.vt;  // Tallyon's IDL says int
    EXPECT_EQ(result.lVal, 3);
    VariantClear(&result);
    // Invoke does not return the method's own HRESULT: it answers DISP_E_EXCEPTION and puts
    // 0x800A0006 in scode. The strings in excep then belong to the caller, hence the three
    // SysFreeString calls.
    EXPECT_EQ(call(INT_MAX, 1, &result, &excep), DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, HRESULT(0x800A0006));
    EXPECT_EQ(toUtf8(excep.bstrDescription), "Overflow");
    EXPECT_EQ(toUtf8(excep.bstrSource), "Tallyvex.Calc");
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrHelpFile);
    VariantClear(&result);

    // The default interface offers no operation: a late-bound call by name finds nothing.
    ComPtr<IDispatch> byDefault;
    // QueryInterface can give a different IDispatch from the one that calc_ converts to: the
    // earlier pointer is ICalc's own base, while this one speaks for the default interface.
    ASSERT_EQ(calc_->QueryInterface(IID_IDispatch, byDefault.putVoid()), S_OK);
    std::u16string add2 = u"Add";
    LPOLESTR names2[] = {add2.data()};
    EXPECT_EQ(byDefault->GetIDsOfNames(IID_NULL, names2, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
    UINT count = 0;
    EXPECT_EQ(byDefault->GetTypeInfoCount(&count), S_OK);
    // Type information is still offered, so the unknown name above comes from an interface without
    // that method, not from a missing description.
    EXPECT_EQ(count, 1u);
}

TEST_F(TallyvexTest, RegistrationEntries) {
    std::string clsid = "HKCR\\CLSID\\{11F36922-9521-4A1F-B1A0-4BEE7F4B1B95}";
    // value_or turns a missing key into a plain mismatch, so the test reports it and goes on.
    EXPECT_EQ(registry::getValue("HKCR\\Tallyvex.Calc\\Clsid").value_or(""), "{11F36922-9521-4A1F-B1A0-4BEE7F4B1B95}");
    EXPECT_FALSE(registry::keyExists("HKCR\\Tallyvex.Calc.1"));  // no versioned ProgID
    EXPECT_EQ(registry::getValue(clsid + "\\ProgID").value_or(""), "Tallyvex.Calc");
    EXPECT_EQ(registry::getValue(clsid + "\\InprocServer32", "ThreadingModel").value_or(""), "Apartment");
    std::string path = registry::getValue(clsid + "\\InprocServer32").value_or("");
    // The tail alone is compared, since the leading directories depend on where the program is
    // staged; the next check makes sure that the path is absolute.
    EXPECT_EQ(path.substr(path.size() - kTallyvex.size()), kTallyvex);
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(registry::getValue(clsid + "\\TypeLib").value_or(""), "{2E89F957-BAF7-4DA7-9E8B-50EFC712A5DE}");
    EXPECT_TRUE(registry::keyExists("HKCR\\TypeLib\\{2E89F957-BAF7-4DA7-9E8B-50EFC712A5DE}\\1.0"));
    EXPECT_TRUE(registry::keyExists("HKCR\\Interface\\{8238C86F-545E-4A45-B009-29BA569E9663}"));

    // The object is released first so that COM can find the library unused and let it go before
    // its entries are removed.
    calc_.reset();
    CoFreeUnusedLibraries();
    ASSERT_EQ(regsvr(machine_.dir(), kTallyvex, true), 0);
    EXPECT_FALSE(registry::keyExists("HKCR\\Tallyvex.Calc"));
    EXPECT_FALSE(registry::keyExists(clsid));
    EXPECT_FALSE(registry::keyExists("HKCR\\TypeLib\\{2E89F957-BAF7-4DA7-9E8B-50EFC712A5DE}"));
    EXPECT_FALSE(registry::keyExists("HKCR\\Interface\\{8238C86F-545E-4A45-B009-29BA569E9663}"));
    EXPECT_TRUE(registry::keyExists("HKCR\\Interface\\{A423E8A5-028D-4F50-B263-C79FA775ECD4}"));  // Tallyon's stays
}

TEST_F(TallyvexTest, ClassObjectAndUnloading) {
    // This extra load keeps the library mapped while its exports are called after the last object
    // is gone. It refers to the same loaded module as calc_, so DllCanUnloadNow counts that object
    // too.
    HMODULE module = LoadLibraryA(stagePath(kTallyvex).c_str());
    ASSERT_NE(module, nullptr);
    using CanUnload = HRESULT (*)();
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    auto canUnload = reinterpret_cast<CanUnload>(GetProcAddress(module, "DllCanUnloadNow"));
    auto getClassObject = reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject"));
    ASSERT_TRUE(canUnload && getClassObject);
    EXPECT_EQ(canUnload(), S_FALSE);  // calc_ is alive
    calc_.reset();
    EXPECT_EQ(canUnload(), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_Calc, IID_IClassFactory, factory.putVoid()), S_OK);
    // A class factory held by a client keeps the library loaded just as an object does.
    EXPECT_EQ(canUnload(), S_FALSE);
    ComPtr<IUnknown> outer;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, outer.putVoid()), S_OK);
    ComPtr<IUnknown> aggregated;
    // Neither failing call leaves anything in aggregated, so it can be passed again and adds
    // nothing to the library's count before the last unload check.
    EXPECT_EQ(factory->CreateInstance(outer.get(), IID_IUnknown, aggregated.putVoid()), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, aggregated.putVoid()), E_NOINTERFACE);
    outer.reset();
    factory.reset();
    EXPECT_EQ(canUnload(), S_OK);
    // Shares its first three fields with CLSID_Calc and differs in the last eight bytes, so a
    // comparison of part of the identifier would wrongly accept it.
    const CLSID other{0x11F36922, 0x9521, 0x4A1F, {0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(getClassObject(other, IID_IClassFactory, factory.putVoid()), CLASS_E_CLASSNOTAVAILABLE);
    FreeLibrary(module);
}

}  // namespace
