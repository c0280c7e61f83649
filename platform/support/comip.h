// The client support library, smart interface pointer (the system's comip.h): _com_ptr_t<I>.
//
//   ICalcPtr calc;                                   // = _com_ptr_t<ICalc>, the IID from InterfaceTraits
//   HRESULT hr = calc.CreateInstance(CLSID_Calc);    // or a ProgID text, u"Tallyon.Calc"
//   int32_t sum = calc->Add(1, 2);                   // the throwing wrapper of the imported interface
//   IFinancialPtr fin = calc;                        // QueryInterface; empty when the object lacks it
//
// The IID comes from a source type with a static iid(): trellis::InterfaceTraits<I> by default, or
// _com_IIID<I, &IID_I> (what _COM_SMARTPTR_TYPEDEF declares).
#pragma once

#include <cstddef>
#include <type_traits>

#include "base/unknown.h"
#include "com/com.h"
#include "support/comutil.h"

template <class I, const IID* piid>
struct _com_IIID {
    typedef I Interface;
    static const IID& iid() { return *piid; }
};

template <class I, class IIDSource = trellis::InterfaceTraits<I>>
class _com_ptr_t {
public:
    typedef I Interface;
    static const IID& GetIID() { return IIDSource::iid(); }

    _com_ptr_t() noexcept = default;
    // Shares p (AddRef); also takes NULL and nullptr.
    _com_ptr_t(I* p) noexcept : p_(p) { addRef(); }
    // fAddRef false: takes over p's reference.
    _com_ptr_t(I* p, bool fAddRef) noexcept : p_(p) {
        if (fAddRef) addRef();
    }
    _com_ptr_t(const _com_ptr_t& cp) noexcept : p_(cp.p_) { addRef(); }
    _com_ptr_t(_com_ptr_t&& cp) noexcept : p_(cp.p_) { cp.p_ = nullptr; }
    // Any other interface pointer or smart pointer: QueryInterface (empty when not supported).
    template <class Other, class = std::enable_if_t<!std::is_convertible_v<Other*, I*>>>
    _com_ptr_t(Other* p) {
        if (p) p->QueryInterface(GetIID(), reinterpret_cast<void**>(&p_));
    }
    template <class OI, class OS>
    _com_ptr_t(const _com_ptr_t<OI, OS>& p) : _com_ptr_t(p.GetInterfacePtr()) {}
    // Creates an object (CLSCTX_ALL), throwing on failure.
    explicit _com_ptr_t(const CLSID& clsid, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) {
        HRESULT hr = CreateInstance(clsid, pOuter, dwClsContext);
        if (FAILED(hr)) _com_issue_error(hr);
    }
    explicit _com_ptr_t(LPCOLESTR clsidOrProgId, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) {
        HRESULT hr = CreateInstance(clsidOrProgId, pOuter, dwClsContext);
        if (FAILED(hr)) _com_issue_error(hr);
    }
    ~_com_ptr_t() { release(); }

    _com_ptr_t& operator=(I* p) noexcept {
        if (p) p->AddRef();
        release();
        p_ = p;
        return *this;
    }
    _com_ptr_t& operator=(const _com_ptr_t& cp) noexcept { return *this = cp.p_; }
    _com_ptr_t& operator=(_com_ptr_t&& cp) noexcept {
        if (this != &cp) {
            release();
            p_ = cp.p_;
            cp.p_ = nullptr;
        }
        return *this;
    }
    template <class Other, class = std::enable_if_t<!std::is_convertible_v<Other*, I*>>>
    _com_ptr_t& operator=(Other* p) {
        _com_ptr_t tmp(p);
        return *this = std::move(tmp);
    }
    template <class OI, class OS>
    _com_ptr_t& operator=(const _com_ptr_t<OI, OS>& p) {
        return *this = p.GetInterfacePtr();
    }

    // CoCreateInstance for this interface; the pointer is empty on failure.
    HRESULT CreateInstance(const CLSID& rclsid, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept {
        release();
        HRESULT hr = CoCreateInstance(rclsid, pOuter, dwClsContext, GetIID(), reinterpret_cast<void**>(&p_));
        if (FAILED(hr)) p_ = nullptr;
        return hr;
    }
    // "{CLSID}" text or a ProgID.
    HRESULT CreateInstance(LPCOLESTR clsidString, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept {
        if (!clsidString) return E_INVALIDARG;
        CLSID clsid;
        HRESULT hr = clsidString[0] == u'{' ? CLSIDFromString(clsidString, &clsid) : CLSIDFromProgID(clsidString, &clsid);
        if (FAILED(hr)) {
            release();
            return hr;
        }
        return CreateInstance(clsid, pOuter, dwClsContext);
    }
    HRESULT CreateInstance(LPCSTR clsidStringUtf8, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept {
        if (!clsidStringUtf8) return E_INVALIDARG;
        std::u16string wide = trellis::toUtf16(clsidStringUtf8);
        return CreateInstance(wide.c_str(), pOuter, dwClsContext);
    }

    // QueryInterface into a raw out-pointer (null *p on failure).
    template <class Q>
    HRESULT QueryInterface(const IID& iid, Q*& p) noexcept {
        return QueryInterface(iid, &p);
    }
    template <class Q>
    HRESULT QueryInterface(const IID& iid, Q** p) noexcept {
        if (!p) return E_POINTER;
        *p = nullptr;
        if (!p_) return E_POINTER;
        return p_->QueryInterface(iid, reinterpret_cast<void**>(p));
    }
    // Into another smart pointer.
    template <class OI, class OS>
    HRESULT QueryInterface(const IID& iid, _com_ptr_t<OI, OS>& p) noexcept {
        OI* raw = nullptr;
        HRESULT hr = QueryInterface(iid, &raw);
        p.Attach(SUCCEEDED(hr) ? raw : nullptr);
        return hr;
    }

    void Attach(I* p) noexcept {
        release();
        p_ = p;
    }
    void Attach(I* p, bool fAddRef) noexcept {
        if (fAddRef && p) p->AddRef();
        Attach(p);
    }
    I* Detach() noexcept {
        I* p = p_;
        p_ = nullptr;
        return p;
    }
    // Release of the held pointer; throws E_POINTER when empty (as the system's class does).
    void Release() {
        if (!p_) _com_issue_error(E_POINTER);
        release();
    }
    void AddRef() {
        if (!p_) _com_issue_error(E_POINTER);
        p_->AddRef();
    }

    I* GetInterfacePtr() const noexcept { return p_; }
    I*& GetInterfacePtr() noexcept { return p_; }
    operator I*() const noexcept { return p_; }
    I& operator*() const {
        if (!p_) _com_issue_error(E_POINTER);
        return *p_;
    }
    // The address of the pointer for an out-parameter: releases what it holds first.
    I** operator&() noexcept {
        release();
        return &p_;
    }
    I* operator->() const {
        if (!p_) _com_issue_error(E_POINTER);
        return p_;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool operator!() const noexcept { return p_ == nullptr; }

    // Comparisons by COM identity (IUnknown), as the system's class compares.
    template <class P>
    bool operator==(P* p) const {
        return compare(p) == 0;
    }
    template <class OI, class OS>
    bool operator==(const _com_ptr_t<OI, OS>& p) const {
        return compare(p.GetInterfacePtr()) == 0;
    }
    bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }
    template <class P>
    bool operator!=(P* p) const {
        return compare(p) != 0;
    }
    template <class OI, class OS>
    bool operator!=(const _com_ptr_t<OI, OS>& p) const {
        return compare(p.GetInterfacePtr()) != 0;
    }
    bool operator!=(std::nullptr_t) const noexcept { return p_ != nullptr; }
    template <class P>
    bool operator<(P* p) const {
        return compare(p) < 0;
    }
    template <class OI, class OS>
    bool operator<(const _com_ptr_t<OI, OS>& p) const {
        return compare(p.GetInterfacePtr()) < 0;
    }

private:
    void addRef() noexcept {
        if (p_) p_->AddRef();
    }
    void release() noexcept {
        if (I* p = p_) {
            p_ = nullptr;
            p->Release();
        }
    }
    static IUnknown* identity(IUnknown* p) {
        if (!p) return nullptr;
        IUnknown* unk = nullptr;
        if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk))) || !unk)
            _com_issue_error(E_NOINTERFACE);
        unk->Release();  // the object lives on through p
        return unk;
    }
    template <class P>
    int compare(P* p) const {
        if (static_cast<void*>(p_) == static_cast<void*>(p)) return 0;
        IUnknown* a = identity(p_);
        IUnknown* b = identity(p);
        return a == b ? 0 : (a < b ? -1 : 1);
    }

    I* p_ = nullptr;
};

// Declares IPtr as the smart pointer of interface I with the given IID.
#define _COM_SMARTPTR_TYPEDEF(Interface, IIDValue) \
    typedef _com_ptr_t<Interface, _com_IIID<Interface, &(IIDValue)>> Interface##Ptr
