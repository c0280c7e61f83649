// ITypeInfo::Invoke over a C++ object implementing a dual interface: argument conversion, counts, type
// mismatches, by-reference arguments, results, failures with and without error information.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "automation/dispatch.h"
#include "machine_fixture.h"
#include "tester.h"

namespace trellis::automation::testing {
namespace {

// Drives ITypeInfo::Invoke against a live Tester object. Small helpers make VARIANT arguments, and
// the fixture loads the test library, takes IDerived's type information and creates the object.
// Most tests go through call, which turns arguments in written order into DISPPARAMS and keeps
// them in args_ until the next call or the teardown. Others build DISPPARAMS themselves, as when
// several threads invoke at once. The expected numbers follow from what the object's methods
// compute.
VARIANT i2(SHORT v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I2;
    x.iVal = v;
    return x;
}
VARIANT i4(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}
VARIANT r8(double v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_R8;
    x.dblVal = v;
    return x;
}
VARIANT r4(float v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_R4;
    x.fltVal = v;
    return x;
}
// The VARIANT owns the new string; passing it to call hands that ownership to args_.
VARIANT str(const char* s) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = bstr(s);
    return x;
}

// Holds what the calls share: the library, the type information, the object and the last call's
// arguments. Since args_ is a single buffer, call must not run on two threads at once.
class InvokeTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        std::u16string path = testLibraryPath();
        ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib_.put()), S_OK);
        ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID_IDerived, info_.put()), S_OK);
        object_ = ComPtr<Tester>::adopt(makeObject<Tester>());
    }
    void TearDown() override {
        for (auto& v : args_) VariantClear(&v);
    }

    // Invokes memid with the arguments in the order written (reversed into rgvarg here).
    HRESULT call(DISPID memid, std::vector<VARIANT> args, VARIANT* result, WORD flags = DISPATCH_METHOD,
                 UINT* argErr = nullptr, EXCEPINFO* excep = nullptr, std::vector<DISPID> named = {}) {
        // Frees the previous call's arguments before taking new ones. The VARIANTs are copied bit
        // by bit, so args_ now owns their strings, arrays and interface references, and the caller
        // must not clear them.
        for (auto& v : args_) VariantClear(&v);
        args_.assign(args.rbegin(), args.rend());
        // The named ids are not reversed with the values, so callers write them in rgvarg order.
        DISPPARAMS dp{args_.data(), named.empty() ? nullptr : named.data(), UINT(args_.size()), UINT(named.size())};
        // The pointer must be the IDerived one, because Invoke calls through the vtable that info_
        // describes.
        IDerived* self = object_.get();
        return info_->Invoke(self, memid, flags, &dp, result, excep, argErr);
    }

    ComPtr<ITypeLib> lib_;
    ComPtr<ITypeInfo> info_;
    ComPtr<Tester> object_;
    std::vector<VARIANT> args_;
};

TEST_F(InvokeTest, AddConvertsItsArguments) {
    struct Row {
        const char* what;
        std::vector<VARIANT> args;
        HRESULT hr;
        LONG sum;
    };
    std::vector<Row> rows;
    rows.push_back({"I4 and I4", {i4(2), i4(3)}, S_OK, 5});
    rows.push_back({"I2 to a long parameter", {i2(7), i4(1)}, S_OK, 8});
    rows.push_back({"BSTR \"5\" to long", {str("5"), i4(1)}, S_OK, 6});
    rows.push_back({"R8 2.5 rounds to even", {r8(2.5), i4(0)}, S_OK, 2});
    rows.push_back({"R8 3.5 rounds to even", {r8(3.5), i4(0)}, S_OK, 4});
    // 2147483647 + 1 wraps to -2147483648, written as a subtraction because the positive literal
    // does not fit an int.
    rows.push_back({"wraps around", {i4(2147483647), i4(1)}, S_OK, -2147483647 - 1});
    for (auto& row : rows) {
        VARIANT result;
        VariantInit(&result);
        // The row's VARIANTs are copied but the string behind them is not, and the next call frees
        // it, so a row serves for one call only.
        EXPECT_EQ(call(1, row.args, &result), row.hr) << row.what;
        EXPECT_EQ(result.vt, VT_I4) << row.what;
        EXPECT_EQ(result.lVal, row.sum) << row.what;
    }
}

TEST_F(InvokeTest, ThreadsMakingTheFirstCallsAtOnceShareTheMember) {
    // Each member's call is prepared at its first use; threads racing for it must all get right answers.
    constexpr int kThreads = 8, kCalls = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    ITypeInfo* info = info_.get();
    IDerived* self = object_.get();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Odd threads pass an I2 that has to be converted and even ones an I4 that fits,
                // so both kinds race. Thread 3 at i = 10 expects 13.
                VARIANT args[2] = {i4(i), t % 2 ? i2(SHORT(t)) : i4(t)};  // reversed: y, then x
                DISPPARAMS dp{args, nullptr, 2, 0};
                VARIANT result;
                VariantInit(&result);
                // Invokes directly because call would have the threads share args_. Wrong answers
                // are counted and checked after the join.
                if (info->Invoke(self, 1, DISPATCH_METHOD, &dp, &result, nullptr, nullptr) != S_OK ||
                    result.vt != VT_I4 || result.lVal != t + i)
                    ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(InvokeTest, FloatsTravelInTheirRegisters) {
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(call(2, {r8(1.5), r8(4.0)}, &result), S_OK);  // R8 to the float parameter
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_DOUBLE_EQ(result.dblVal, 6.0);

    std::vector<VARIANT> many;
    // Alternates float and double over ten arguments. That is more than the eight floating-point
    // registers the System V x86-64 ABI uses for arguments, so there the last ones go on the
    // stack.
    for (int i = 1; i <= 10; ++i) many.push_back(i % 2 ? r4(float(i)) : r8(i));
    many.push_back(i4(1));
    ASSERT_EQ(call(11, many, &result), S_OK);
    double want = 0;
    // Argument i has the value i and the weight i, and the final 1 has the weight 11: 385 + 11 =
    // 396. The weights make a misplaced argument show up in the sum.
    for (int i = 1; i <= 10; ++i) want += i * i;
    want += 11;
    EXPECT_DOUBLE_EQ(result.dblVal, want);

    ASSERT_EQ(call(13, {}, &result, DISPATCH_METHOD | DISPATCH_PROPERTYGET), S_OK);
    EXPECT_EQ(result.vt, VT_R4);
    // Comparing the bits shows that the float came back as a float, with no rounding or conversion
    // on the way.
    uint32_t bits;
    std::memcpy(&bits, &result.fltVal, 4);
    EXPECT_EQ(bits, 0x44160000u);  // 600.0
}

TEST_F(InvokeTest, WrongCountAndUnknownMember) {
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(call(1, {i4(1)}, &result), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(call(1, {i4(1), i4(2), i4(3)}, &result), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(call(1, {}, &result), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(call(999, {}, &result), DISP_E_MEMBERNOTFOUND);
    // Member 1 exists and the count is right, but it is not a property put, so the flags alone
    // make the lookup fail.
    EXPECT_EQ(call(1, {i4(1), i4(2)}, &result, DISPATCH_PROPERTYPUT), DISP_E_MEMBERNOTFOUND);
}

TEST_F(InvokeTest, TypeMismatchNamesTheArgument) {
    VARIANT result;
    VariantInit(&result);
    struct Row {
        const char* what;
        std::vector<VARIANT> args;
        UINT argErr;  // index in rgvarg (arguments are reversed there)
    };
    std::vector<Row> rows;
    // The first written argument sits at index 1 of rgvarg after the reversal, the second at index
    // 0.
    rows.push_back({"first of two", {str("abc"), i4(1)}, 1});
    rows.push_back({"second of two", {i4(1), str("x1")}, 0});
    for (auto& row : rows) {
        // 99 is no valid index here, so the check also proves that Invoke wrote the value.
        UINT argErr = 99;
        EXPECT_EQ(call(1, row.args, &result, DISPATCH_METHOD, &argErr), DISP_E_TYPEMISMATCH) << row.what;
        EXPECT_EQ(argErr, row.argErr) << row.what;
    }
    UINT argErr = 99;
    VARIANT notArray = i4(1);
    EXPECT_EQ(call(10, {notArray}, &result, DISPATCH_METHOD, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
}

TEST_F(InvokeTest, ByReferenceArguments) {
    LONG a = 4;
    BSTR s = bstr("mid");
    VARIANT ra, rs;
    VariantInit(&ra);
    VariantInit(&rs);
    ra.vt = VT_BYREF | VT_I4;
    ra.plVal = &a;
    rs.vt = VT_BYREF | VT_BSTR;
    rs.pbstrVal = &s;
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(call(4, {ra, rs}, &result), S_OK);
    args_.clear();  // the by-reference VARIANTs own nothing
    // The method multiplies the number by ten and puts brackets round the string, so both prove
    // that the caller's variables were changed. s now holds the new string, and that is the one
    // freed.
    EXPECT_EQ(a, 40);
    EXPECT_EQ(toUtf8(s), "<mid>");
    SysFreeString(s);

    // A by-reference VARIANT standing for long*: converted in and written back as the parameter's type.
    VARIANT inner = i2(3);
    VARIANT rv;
    VariantInit(&rv);
    rv.vt = VT_BYREF | VT_VARIANT;
    rv.pvarVal = &inner;
    BSTR s2 = bstr("x");
    rs.pbstrVal = &s2;
    ASSERT_EQ(call(4, {rv, rs}, &result), S_OK);
    args_.clear();
    // The I2 holding 3 went in as a long and came back as an I4 holding 30: the inner VARIANT's
    // type changes as well as its value.
    EXPECT_EQ(inner.vt, VT_I4);
    EXPECT_EQ(inner.lVal, 30);
    SysFreeString(s2);

    // The wrong by-reference type, or a value where a reference is needed.
    double d = 1;
    VARIANT wrong;
    VariantInit(&wrong);
    wrong.vt = VT_BYREF | VT_R8;
    wrong.pdblVal = &d;
    BSTR s3 = bstr("y");
    rs.pbstrVal = &s3;
    UINT argErr = 99;
    EXPECT_EQ(call(4, {wrong, rs}, &result, DISPATCH_METHOD, &argErr), DISP_E_TYPEMISMATCH);
    // The wrong argument was written first of two, hence index 1.
    EXPECT_EQ(argErr, 1u);
    args_.clear();
    LONG out = 0;
    BSTR ob = nullptr;
    VARIANT oa, obv;
    VariantInit(&oa);
    VariantInit(&obv);
    oa.vt = VT_BYREF | VT_I4;
    oa.plVal = &out;
    obv.vt = VT_BYREF | VT_BSTR;
    obv.pbstrVal = &ob;
    ASSERT_EQ(call(12, {oa, obv}, &result), S_OK);
    args_.clear();
    EXPECT_EQ(out, 42);
    EXPECT_EQ(toUtf8(ob), "out");
    SysFreeString(ob);
    SysFreeString(s3);
    argErr = 99;
    // A plain value gives the method nowhere to write, so it is refused for an [out] parameter.
    EXPECT_EQ(call(12, {i4(1), obv}, &result, DISPATCH_METHOD, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 1u);
    args_.clear();
}

TEST_F(InvokeTest, ResultsOfEveryKind) {
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(call(3, {str("ab"), str("cd")}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(toUtf8(result.bstrVal), "abcd");
    // The string belongs to the test, and overwriting result without this would leak it.
    VariantClear(&result);

    // Properties: put with the named argument DISPID_PROPERTYPUT, then get.
    ASSERT_EQ(call(6, {i4(12)}, nullptr, DISPATCH_PROPERTYPUT, nullptr, nullptr, {DISPID_PROPERTYPUT}), S_OK);
    EXPECT_EQ(object_->value, 12);
    ASSERT_EQ(call(6, {}, &result, DISPATCH_PROPERTYGET), S_OK);
    EXPECT_EQ(result.vt, VT_I2);
    EXPECT_EQ(result.iVal, 12);

    // Mixed scalar types and a VARIANT by value.
    VARIANT b;
    VariantInit(&b);
    b.vt = VT_UI1;
    b.bVal = 2;
    VARIANT f;
    VariantInit(&f);
    f.vt = VT_BOOL;
    f.boolVal = VARIANT_TRUE;
    VARIANT c;
    VariantInit(&c);
    c.vt = VT_CY;
    // A currency value counts ten-thousandths, so 25000 stands for 2.5.
    c.cyVal.int64 = 25000;  // 2.5
    VARIANT date;
    VariantInit(&date);
    date.vt = VT_DATE;
    date.date = 0.25;
    ASSERT_EQ(call(7, {i2(1), b, f, c, date, i4(100)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    // The true VT_BOOL counts as 1000 in the sum, which comes to 1105.75.
    EXPECT_DOUBLE_EQ(result.dblVal, 1 + 2 + 1000 + 2.5 + 0.25 + 100);

    // Interface pointers in and out.
    VARIANT disp;
    VariantInit(&disp);
    disp.vt = VT_DISPATCH;
    disp.pdispVal = static_cast<IDispatch*>(static_cast<IDerived*>(object_.get()));
    // args_ releases this pointer when it is cleared, so the VARIANT needs a reference of its own.
    disp.pdispVal->AddRef();
    ASSERT_EQ(call(9, {disp}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_DISPATCH);
    EXPECT_TRUE(sameObject(result.pdispVal, static_cast<IDerived*>(object_.get())));
    VariantClear(&result);

    // A safe array.
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, 3);
    for (LONG i = 0; i < 3; ++i) {
        LONG v = (i + 1) * 10;
        SafeArrayPutElement(sa, &i, &v);
    }
    VARIANT arr;
    VariantInit(&arr);
    arr.vt = VT_ARRAY | VT_I4;
    arr.parray = sa;
    // The array passes to args_ with its VARIANT and is destroyed there, not here. The result is
    // 10 + 20 + 30.
    ASSERT_EQ(call(10, {arr}, &result), S_OK);
    EXPECT_EQ(result.lVal, 60);

    // Inherited and own members through the derived interface's type information.
    ASSERT_EQ(call(20, {}, &result), S_OK);
    EXPECT_EQ(result.lVal, 20);

    // Named arguments in any order.
    ASSERT_EQ(call(1, {i4(100), i4(5)}, &result, DISPATCH_METHOD, nullptr, nullptr, {1, 0}), S_OK);
    EXPECT_EQ(result.lVal, 105);
}

TEST_F(InvokeTest, OptionalArguments) {
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(call(8, {i4(1)}, &result), S_OK);
    EXPECT_EQ(result.lVal, 8);  // c defaulted to 7
    EXPECT_EQ(object_->lastOpt.vt, VT_ERROR);
    // An omitted optional VARIANT reaches the method as a VT_ERROR with this code, which is how it
    // can tell "left out" from "empty".
    EXPECT_EQ(object_->lastOpt.scode, DISP_E_PARAMNOTFOUND);
    ASSERT_EQ(call(8, {i4(1), str("b"), i4(2)}, &result), S_OK);
    // 1 + 2: the given third argument replaces the default of 7, and the string does not enter the
    // sum.
    EXPECT_EQ(result.lVal, 3);
    EXPECT_EQ(object_->lastOpt.vt, VT_BSTR);
    // Optional VARIANTs taken by pointer, [in] and [in, out], left out or given.
    ASSERT_EQ(call(14, {}, &result), S_OK);
    // Over these three calls the result equals the number of arguments given: 0, 1 and 2.
    EXPECT_EQ(result.lVal, 0);
    ASSERT_EQ(call(14, {i4(5)}, &result), S_OK);
    EXPECT_EQ(result.lVal, 1);
    VARIANT six = i4(6), byRef;
    VariantInit(&byRef);
    byRef.vt = VT_BYREF | VT_VARIANT;
    byRef.pvarVal = &six;
    ASSERT_EQ(call(14, {i4(5), byRef}, &result), S_OK);
    EXPECT_EQ(result.lVal, 2);
}

TEST_F(InvokeTest, FailingMethodGivesAnException) {
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep;
    // Filling the structure with a non-zero pattern proves that Invoke sets the members checked
    // below, with no help from cleared memory.
    std::memset(&excep, 0xAB, sizeof excep);
    ASSERT_EQ(call(5, {i4(1)}, &result, DISPATCH_METHOD, nullptr, &excep), DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, TRELLIS_HR(0x80040201));
    EXPECT_EQ(toUtf8(excep.bstrSource), "Tester.Source");
    EXPECT_EQ(toUtf8(excep.bstrDescription), "It failed on purpose");
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);

    std::memset(&excep, 0xAB, sizeof excep);
    // With 0 the method fails with the same code but gives no error information, so source and
    // description must come back null and not as leftovers of the call before.
    ASSERT_EQ(call(5, {i4(0)}, &result, DISPATCH_METHOD, nullptr, &excep), DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, TRELLIS_HR(0x80040201));
    EXPECT_EQ(excep.bstrSource, nullptr);
    EXPECT_EQ(excep.bstrDescription, nullptr);
}

TEST_F(InvokeTest, DispInvokeAndStandardDispatch) {
    VARIANT result;
    VariantInit(&result);
    // Filled directly and therefore already in rgvarg order; integers own nothing, so there is
    // nothing to clear first.
    args_ = {i4(4), i4(3)};
    DISPPARAMS dp{args_.data(), nullptr, 2, 0};
    ASSERT_EQ(DispInvoke(static_cast<IDerived*>(object_.get()), info_.get(), 1, DISPATCH_METHOD, &dp, &result,
                         nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.lVal, 7);

    IUnknown* outer = static_cast<IDerived*>(object_.get());
    IUnknown* inner = nullptr;
    ASSERT_EQ(CreateStdDispatch(outer, static_cast<IDerived*>(object_.get()), info_.get(), &inner), S_OK);
    IDispatch* disp = nullptr;
    // inner is the aggregated object's own IUnknown, so the query has to start there to reach the
    // standard IDispatch and not the one of outer.
    ASSERT_EQ(inner->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    LPOLESTR name = const_cast<LPOLESTR>(u"EXTRA");
    DISPID id = 0;
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 20);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(disp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.lVal, 20);
    // disp belongs to the inner object, so it is released while inner still keeps that object
    // alive.
    disp->Release();
    inner->Release();
}

}  // namespace
}  // namespace trellis::automation::testing
