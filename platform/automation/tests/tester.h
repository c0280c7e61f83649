// The object the tests call through type information: implements IDerived (and so ITester) and IPlainAuto.
#pragma once

#include <cmath>
#include <string>

#include "AutoTest.h"
#include "automation/typelib.h"
#include "base/object.h"
#include "base/text.h"

namespace trellis::automation::testing {

// Gives the tests an object with one method per argument shape: numbers, strings, variants,
// arrays, interface pointers and in/out parameters. Results are simple functions of the inputs, so
// a lost or misplaced argument shows in the answer. Its own IDispatch methods do no work, so a
// caller has to reach the others through the vtable, guided by type information. Strings handed
// out are newly allocated BSTRs that the caller frees.
inline BSTR bstr(const char* s) {
    std::u16string w = toUtf16(s);
    return SysAllocStringLen(w.data(), UINT(w.size()));
}

// The path of the test type library, made by idlc from AutoTest.idl.
inline std::u16string testLibraryPath() { return toUtf16(AUTOTEST_TLB); }

class Tester final : public Object<IDerived, IPlainAuto> {
public:
    short value = 0;
    // Starts zeroed, which is VT_EMPTY, so the first VariantClear on it has nothing to free.
    VARIANT lastOpt{};   // what Opt received as b
    int32_t lastOptC = 0;

    ~Tester() { VariantClear(&lastOpt); }

    HRESULT GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

    // The sum is taken unsigned because signed overflow is undefined; 2147483647 + 1 comes out as
    // -2147483648.
    HRESULT Add(int32_t x, int32_t y, int32_t* r) override { return *r = int32_t(uint32_t(x) + uint32_t(y)), S_OK; }
    HRESULT Scale(float f, double d, double* r) override { return *r = double(f) * d, S_OK; }
    // A null BSTR counts as an empty string, so two nulls give an empty, non-null result. Inputs
    // are read up to their first nul character.
    HRESULT Concat(BSTR a, BSTR b, BSTR* r) override {
        std::u16string s = std::u16string(a ? a : u"") + (b ? b : u"");
        *r = SysAllocStringLen(s.data(), UINT(s.size()));
        return S_OK;
    }
    HRESULT Swap(int32_t* a, BSTR* s) override {
        *a = *a * 10;
        // The new text must be built before the old string is freed, since it reads from it. With
        // 4 and "x" the caller gets back 40 and "<x>".
        std::u16string t = std::u16string(u"<") + (*s ? *s : u"") + u">";
        SysFreeString(*s);
        *s = SysAllocStringLen(t.data(), UINT(t.size()));
        return S_OK;
    }
    HRESULT Fail(int32_t withInfo) override {
        if (withInfo) {
            ICreateErrorInfo* create = nullptr;
            CreateErrorInfo(&create);
            create->SetSource(const_cast<LPOLESTR>(u"Tester.Source"));
            create->SetDescription(const_cast<LPOLESTR>(u"It failed on purpose"));
            IErrorInfo* info = nullptr;
            create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
            // The thread's error slot takes its own reference, so both local ones are released
            // afterwards. With withInfo zero this is skipped and the caller sees only the failure
            // code.
            SetErrorInfo(0, info);
            info->Release();
            create->Release();
        }
        return TRELLIS_HR(0x80040201);
    }
    HRESULT get_Value(int16_t* v) override { return *v = value, S_OK; }
    HRESULT put_Value(int16_t v) override { return value = v, S_OK; }
    // CY is an integer scaled by 10000. For 1, 2, VARIANT_TRUE, a CY of 30000, 0.5 and a VT_I4 of
    // 4 the result is 1 + 2 + 1000 + 3 + 0.5 + 4 = 1010.5. A variant of another type adds nothing.
    HRESULT Mixed(int16_t s, uint8_t b, VARIANT_BOOL f, CY c, DATE d, VARIANT v, VARIANT* r) override {
        // Everything folded into one double, so the test sees each argument arrived.
        double sum = s + b + (f == VARIANT_TRUE ? 1000 : 0) + double(c.int64) / 10000.0 + d;
        if (v.vt == VT_I4) sum += v.lVal;
        VariantInit(r);
        r->vt = VT_R8;
        r->dblVal = sum;
        return S_OK;
    }
    HRESULT Opt(int32_t a, VARIANT b, int32_t c, int32_t* r) override {
        VariantClear(&lastOpt);
        // The copy lets a test inspect b after the call, when the caller may already have cleared
        // its own.
        VariantCopy(&lastOpt, &b);
        lastOptC = c;
        *r = a + c;
        return S_OK;
    }
    HRESULT Self(ITester* other, ITester** r) override {
        *r = other ? other : this;
        (*r)->AddRef();
        return S_OK;
    }
    HRESULT Sum(SAFEARRAY* values, int32_t* r) override {
        *r = 0;
        // These starting bounds describe an empty range, so if the array's bounds cannot be read
        // the loop does not run and the sum stays 0.
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(values, 1, &lo);
        SafeArrayGetUBound(values, 1, &hi);
        for (LONG i = lo; i <= hi; ++i) {
            int32_t v = 0;
            SafeArrayGetElement(values, &i, &v);
            *r += v;
        }
        return S_OK;
    }
    // Each argument has its own weight, so swapping two unequal ones changes the sum; all ones
    // give 66. Ten floating-point arguments also exceed the eight vector registers of the x86-64
    // System V convention, which puts the last two on the stack.
    HRESULT Many(float a, double b, float c, double d, float e, double f, float g, double h, float i, double j,
                 int32_t k, double* r) override {
        *r = a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j + 11 * k;
        return S_OK;
    }
    HRESULT Out(int32_t* a, BSTR* b) override {
        *a = 42;
        *b = bstr("out");
        return S_OK;
    }
    HRESULT Prime(float* rate) override { return *rate = 600.0f, S_OK; }
    // Answers how many of its two optional arguments were given.
    HRESULT OptRef(VARIANT* b, VARIANT* c, int32_t* r) override {
        if (!b || !c) return E_POINTER;
        // An omitted optional argument still arrives as a VARIANT, of type VT_ERROR with
        // DISP_E_PARAMNOTFOUND. One given and one omitted therefore answers 1.
        auto given = [](const VARIANT* v) { return !(v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND); };
        *r = int32_t(given(b)) + int32_t(given(c));
        return S_OK;
    }
    HRESULT Extra(int32_t* r) override { return *r = 20, S_OK; }
    HRESULT Ping(int32_t* r) override { return *r = 7, S_OK; }
};

}  // namespace trellis::automation::testing
