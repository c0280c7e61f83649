// The client support library, text and variant wrappers (the system's comutil.h): _bstr_t, _variant_t,
// and the error functions every wrapper calls. Failures are thrown as _com_error (comdef.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/oleauto.h"
#include "base/text.h"

class _com_error;

// Throws _com_error(hr) (no error information).
[[noreturn]] TRELLIS_EXPORT void _com_issue_error(HRESULT hr);
// Throws _com_error(hr) with the thread's error information when punk supports it for riid
// (ISupportErrorInfo::InterfaceSupportsErrorInfo(riid) == S_OK).
[[noreturn]] TRELLIS_EXPORT void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid);

// A shared, reference-counted BSTR with a cached UTF-8 form.
class TRELLIS_EXPORT _bstr_t {
public:
    _bstr_t() noexcept = default;
    _bstr_t(const _bstr_t& s) noexcept;
    _bstr_t(_bstr_t&& s) noexcept : data_(s.data_) { s.data_ = nullptr; }
    _bstr_t(const char* s);        // UTF-8
    _bstr_t(const char16_t* s);    // UTF-16
    _bstr_t(const std::string& s) : _bstr_t(s.c_str()) {}
    _bstr_t(const std::u16string& s);
    // fCopy: share a copy of bstr; else take it over.
    _bstr_t(BSTR bstr, bool fCopy);
    ~_bstr_t() noexcept;

    _bstr_t& operator=(const _bstr_t& s) noexcept;
    _bstr_t& operator=(_bstr_t&& s) noexcept;
    _bstr_t& operator=(const char* s);
    _bstr_t& operator=(const char16_t* s);
    _bstr_t& operator+=(const _bstr_t& s);
    _bstr_t operator+(const _bstr_t& s) const;

    operator const char16_t*() const noexcept { return data_ ? data_->wide : nullptr; }
    operator char16_t*() const noexcept { return data_ ? data_->wide : nullptr; }
    operator const char*() const;  // UTF-8, cached; null for a null string
    bool operator!() const noexcept { return !data_ || !data_->wide; }
    bool operator==(const _bstr_t& s) const noexcept { return compare(s) == 0; }
    bool operator!=(const _bstr_t& s) const noexcept { return compare(s) != 0; }
    bool operator<(const _bstr_t& s) const noexcept { return compare(s) < 0; }

    // A new BSTR for the caller (fCopy) or the wrapped one.
    BSTR copy(bool fCopy = true) const;
    unsigned int length() const noexcept;
    void Assign(BSTR s);
    BSTR& GetBSTR();
    BSTR* GetAddress();  // frees the current string; for an out-parameter
    void Attach(BSTR s);
    BSTR Detach() noexcept;
    std::string utf8() const;

private:
    struct Data {
        BSTR wide = nullptr;
        mutable char* narrow = nullptr;
        long refs = 1;
    };
    void release() noexcept;
    Data* unique();  // a Data of its own (copy on write)
    int compare(const _bstr_t& s) const noexcept;
    Data* data_ = nullptr;
};

// A VARIANT that owns its content.
class TRELLIS_EXPORT _variant_t : public VARIANT {
public:
    _variant_t() noexcept { VariantInit(this); }
    _variant_t(const VARIANT& v);
    _variant_t(const VARIANT* v);
    _variant_t(const _variant_t& v) : _variant_t(static_cast<const VARIANT&>(v)) {}
    _variant_t(_variant_t&& v) noexcept;
    _variant_t(VARIANT& v, bool fCopy);  // fCopy false: takes it over
    _variant_t(int16_t s, VARTYPE vt = VT_I2);
    _variant_t(int32_t l, VARTYPE vt = VT_I4);
    _variant_t(float f);
    _variant_t(double d, VARTYPE vt = VT_R8);
    _variant_t(const CY& cy);
    _variant_t(const _bstr_t& s);
    _variant_t(const char* s);
    _variant_t(const char16_t* s);
    _variant_t(IDispatch* p, bool fAddRef = true);
    _variant_t(IUnknown* p, bool fAddRef = true);
    _variant_t(bool b);
    _variant_t(uint8_t b);
    _variant_t(int64_t i);
    _variant_t(uint32_t u);
    ~_variant_t() { VariantClear(this); }

    _variant_t& operator=(const VARIANT& v);
    _variant_t& operator=(const _variant_t& v) { return *this = static_cast<const VARIANT&>(v); }
    _variant_t& operator=(_variant_t&& v) noexcept;

    // Conversions (VariantChangeType); a failure throws _com_error.
    operator int16_t() const;
    operator int32_t() const;
    operator float() const;
    operator double() const;
    operator bool() const;
    operator uint8_t() const;
    operator int64_t() const;
    operator _bstr_t() const;
    operator IDispatch*() const;  // with a reference for the caller
    operator IUnknown*() const;   // with a reference for the caller

    void Clear();
    void ChangeType(VARTYPE vartype, const _variant_t* src = nullptr);  // throws on failure
    void Attach(VARIANT& v);
    VARIANT Detach();
    VARIANT& GetVARIANT() noexcept { return *this; }
    VARIANT* GetAddress();  // clears; for an out-parameter

private:
    _variant_t converted(VARTYPE vartype) const;
};
