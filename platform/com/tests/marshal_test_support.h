// What the marshaling tests call across apartments: an IDispatch object whose members report where they
// run, and the registration of IDispatch-shaped interfaces in the test's machine.
#pragma once

#include <atomic>
#include <string>

#include "base/object.h"
#include "base/oleauto.h"
#include "com/marshal.h"
#include "com_test_support.h"
#include "kernel/thread.h"
#include "kernel/window.h"

namespace trellis::testing {

// {7A3C21E0-5D4B-4F6E-8A19-2C7B9E0D4F10}: the class the socket server program registers when started
// by COM (-Embedding).
inline constexpr CLSID CLSID_LocalTest{0x7A3C21E0, 0x5D4B, 0x4F6E, {0x8A, 0x19, 0x2C, 0x7B, 0x9E, 0x0D, 0x4F, 0x10}};

// {7A3C21E0-5D4B-4F6E-8A19-2C7B9E0D4F01}: a second interface of the test object, IDispatch-shaped and
// marshaled by the IDispatch marshaler once registered so.
inline constexpr IID IID_ISecondDispatch{0x7A3C21E0, 0x5D4B, 0x4F6E, {0x8A, 0x19, 0x2C, 0x7B, 0x9E, 0x0D, 0x4F, 0x01}};
// {7A3C21E0-5D4B-4F6E-8A19-2C7B9E0D4F02}: an interface the object has and nothing can marshal.
inline constexpr IID IID_IUnmarshalable{0x7A3C21E0, 0x5D4B, 0x4F6E, {0x8A, 0x19, 0x2C, 0x7B, 0x9E, 0x0D, 0x4F, 0x02}};

// The members (DISPIDs) of the test object.
enum Member : DISPID {
    kAdd = 1,          // (a, b) -> a + b
    kThreadId,         // () -> the thread the call runs on
    kCallBack,         // (IDispatch cb, n) -> cb.Add(n, 100), and cb's thread is the caller's business
    kTwice,            // ([in, out] long*, [in, out] BSTR*) -> doubles both
    kEcho,             // (v) -> v
    kFail,             // () -> DISP_E_EXCEPTION, source "Tester", description "It failed"
    kApartmentType,    // () -> the APTTYPE of the thread the call runs on
    kPokeAndWait,      // (hwnd) -> posts WM_USER to hwnd and waits until its thread sets the test's event
};

// Set by the window procedure of a test window: its thread dispatched the poke.
inline HANDLE& pokedEvent() {
    static HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return h;
}

class TestObject final : public Object<IDispatch> {
public:
    explicit TestObject(std::atomic<bool>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~TestObject() override {
        if (destroyed_) destroyed_->store(true);
    }

    std::atomic<DWORD> lastThread{0};

    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
        *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        HRESULT hr = S_OK;
        for (UINT i = 0; i < count; ++i) {
            std::u16string n(names[i]);
            ids[i] = n == u"Add" ? kAdd : n == u"ThreadId" ? kThreadId : DISPID_UNKNOWN;
            if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO* excep,
                   UINT*) override {
        lastThread = GetCurrentThreadId();
        VARIANT ignored;
        VariantInit(&ignored);
        if (!result) result = &ignored;
        switch (id) {
            case kAdd:
                if (p->cArgs != 2) return DISP_E_BADPARAMCOUNT;
                result->vt = VT_I4;
                result->lVal = p->rgvarg[1].lVal + p->rgvarg[0].lVal;  // arguments come last first
                return S_OK;
            case kThreadId:
                result->vt = VT_I4;
                result->lVal = LONG(GetCurrentThreadId());
                return S_OK;
            case kCallBack: {
                if (p->cArgs != 2 || p->rgvarg[1].vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
                VARIANT args[2];
                args[1].vt = VT_I4;
                args[1].lVal = p->rgvarg[0].lVal;
                args[0].vt = VT_I4;
                args[0].lVal = 100;
                DISPPARAMS inner{args, nullptr, 2, 0};
                return p->rgvarg[1].pdispVal->Invoke(kAdd, IID_NULL, 0, DISPATCH_METHOD, &inner, result, nullptr, nullptr);
            }
            case kTwice: {
                if (p->cArgs != 2 || p->rgvarg[1].vt != (VT_BYREF | VT_I4) || p->rgvarg[0].vt != (VT_BYREF | VT_BSTR))
                    return DISP_E_TYPEMISMATCH;
                *p->rgvarg[1].plVal *= 2;
                BSTR* s = p->rgvarg[0].pbstrVal;
                std::u16string twice = std::u16string(*s, SysStringLen(*s));
                twice += twice;
                SysFreeString(*s);
                *s = SysAllocStringLen(twice.data(), UINT(twice.size()));
                return S_OK;
            }
            case kEcho:
                if (p->cArgs != 1) return DISP_E_BADPARAMCOUNT;
                return VariantCopy(result, &p->rgvarg[0]);
            case kFail:
                if (excep) {
                    excep->bstrSource = SysAllocString(u"Tester");
                    excep->bstrDescription = SysAllocString(u"It failed");
                    excep->scode = E_FAIL;
                }
                return DISP_E_EXCEPTION;
            case kApartmentType: {
                APTTYPE type = APTTYPE_CURRENT;
                APTTYPEQUALIFIER qualifier;
                CoGetApartmentType(&type, &qualifier);
                result->vt = VT_I4;
                result->lVal = type;
                return S_OK;
            }
            case kPokeAndWait: {
                HWND target = reinterpret_cast<HWND>(p->rgvarg[0].llVal);
                if (!PostMessageW(target, WM_USER, 0, 0)) return E_FAIL;
                return WaitForSingleObject(pokedEvent(), 20000) == WAIT_OBJECT_0 ? S_OK : E_FAIL;
            }
        }
        return DISP_E_MEMBERNOTFOUND;
    }

protected:
    void* queryExtra(REFIID riid) override {
        if (IsEqualIID(riid, IID_ISecondDispatch) || IsEqualIID(riid, IID_IUnmarshalable))
            return static_cast<IDispatch*>(this);
        return nullptr;
    }

private:
    std::atomic<bool>* destroyed_;
};

// HKCR\Interface\{iid}\ProxyStubClsid32 = clsid (the IDispatch marshaler by default).
inline void registerInterface(REFIID iid, const char* clsid = "{00020420-0000-0000-C000-000000000046}") {
    ASSERT_EQ(registry::setValue("HKCR\\Interface\\" + guidToString(iid) + "\\ProxyStubClsid32", "", clsid), S_OK);
}

// Invokes a member with the arguments given first to last; the result's VARIANT is the caller's to clear.
inline HRESULT call(IDispatch* d, DISPID id, std::vector<VARIANT> args, VARIANT* result,
                    EXCEPINFO* excep = nullptr) {
    std::reverse(args.begin(), args.end());
    DISPPARAMS params{args.data(), nullptr, UINT(args.size()), 0};
    if (result) VariantInit(result);
    return d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, excep, nullptr);
}

inline VARIANT i4(LONG v) {
    VARIANT x;
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}

// A->B(...) member's I4 answer, or a failure's HRESULT as the number.
inline LONG callI4(IDispatch* d, DISPID id, std::vector<VARIANT> args = {}) {
    VARIANT r;
    HRESULT hr = call(d, id, std::move(args), &r);
    if (FAILED(hr)) return hr;
    LONG v = r.vt == VT_I4 ? r.lVal : -1;
    VariantClear(&r);
    return v;
}

}  // namespace trellis::testing
