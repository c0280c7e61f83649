// _variant_t: a VARIANT that owns its content; conversions through VariantChangeType throw on failure.
#include <cstring>

#include "support/comdef.h"

namespace {
// Turns a failed HRESULT into a _com_error; success codes other than S_OK pass.
void check(HRESULT hr) {
    if (FAILED(hr)) _com_issue_error(hr);
}
}  // namespace

_variant_t::_variant_t(const VARIANT& v) {
    // VariantCopy clears its destination first, so the type must be valid before the call;
    // otherwise it would try to free garbage.
    VariantInit(this);
    check(VariantCopy(this, &v));
}

_variant_t::_variant_t(const VARIANT* v) {
    VariantInit(this);
    if (!v) _com_issue_error(E_POINTER);
    check(VariantCopy(this, v));
}

// Moves the raw bytes, including any string or interface pointer, without copying or AddRef.
// Marking the source VT_EMPTY keeps its destructor from freeing the same content.
_variant_t::_variant_t(_variant_t&& v) noexcept {
    std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&v), sizeof(VARIANT));
    v.vt = VT_EMPTY;
}

// With fCopy false the caller's variant ends up VT_EMPTY, so clearing it later does no harm to the
// content now held here.
_variant_t::_variant_t(VARIANT& v, bool fCopy) {
    VariantInit(this);
    if (fCopy) {
        check(VariantCopy(this, &v));
    } else {
        std::memcpy(static_cast<VARIANT*>(this), &v, sizeof(VARIANT));
        v.vt = VT_EMPTY;
    }
}

_variant_t::_variant_t(int16_t s, VARTYPE vartype) {
    VariantInit(this);
    if (vartype != VT_I2 && vartype != VT_BOOL) _com_issue_error(E_INVALIDARG);
    vt = vartype;
    // Any nonzero value becomes VARIANT_TRUE, which is -1: an input of 5 is stored as -1, not 5.
    if (vartype == VT_BOOL) boolVal = s ? VARIANT_TRUE : VARIANT_FALSE;
    else iVal = s;
}

_variant_t::_variant_t(int32_t l, VARTYPE vartype) {
    VariantInit(this);
    // The type is checked before it is set, so a rejected one is never stored. VT_I4 and VT_INT
    // share the lVal field.
    if (vartype != VT_I4 && vartype != VT_ERROR && vartype != VT_BOOL && vartype != VT_INT) _com_issue_error(E_INVALIDARG);
    vt = vartype;
    if (vartype == VT_BOOL) boolVal = l ? VARIANT_TRUE : VARIANT_FALSE;
    else if (vartype == VT_ERROR) scode = l;
    else lVal = l;
}

_variant_t::_variant_t(float f) {
    VariantInit(this);
    vt = VT_R4;
    fltVal = f;
}

_variant_t::_variant_t(double d, VARTYPE vartype) {
    VariantInit(this);
    // A VT_DATE is also held as a double, so dblVal serves both types.
    if (vartype != VT_R8 && vartype != VT_DATE) _com_issue_error(E_INVALIDARG);
    vt = vartype;
    dblVal = d;
}

_variant_t::_variant_t(const CY& cy) {
    VariantInit(this);
    vt = VT_CY;
    cyVal = cy;
}

_variant_t::_variant_t(const _bstr_t& s) {
    VariantInit(this);
    vt = VT_BSTR;
    // The variant frees its string itself, so it needs a BSTR of its own instead of the one s
    // shares.
    bstrVal = s.copy();
}

// The temporary _bstr_t is gone after construction; its text has been copied by then.
_variant_t::_variant_t(const char* s) : _variant_t(_bstr_t(s)) {}
_variant_t::_variant_t(const char16_t* s) : _variant_t(_bstr_t(s)) {}

_variant_t::_variant_t(IDispatch* p, bool fAddRef) {
    VariantInit(this);
    vt = VT_DISPATCH;
    pdispVal = p;
    // With fAddRef false the caller's reference is taken over. Either way the destructor releases
    // exactly one, and a null pointer still gives a VT_DISPATCH variant.
    if (p && fAddRef) p->AddRef();
}

_variant_t::_variant_t(IUnknown* p, bool fAddRef) {
    VariantInit(this);
    vt = VT_UNKNOWN;
    punkVal = p;
    if (p && fAddRef) p->AddRef();
}

_variant_t::_variant_t(bool b) {
    VariantInit(this);
    vt = VT_BOOL;
    boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
}

_variant_t::_variant_t(uint8_t b) {
    VariantInit(this);
    vt = VT_UI1;
    bVal = b;
}

_variant_t::_variant_t(int64_t i) {
    VariantInit(this);
    vt = VT_I8;
    llVal = i;
}

_variant_t::_variant_t(uint32_t u) {
    VariantInit(this);
    vt = VT_UI4;
    ulVal = u;
}

_variant_t& _variant_t::operator=(const VARIANT& v) {
    // VariantCopy frees the old content before it copies, and a failure throws.
    if (&v != this) check(VariantCopy(this, &v));
    return *this;
}

_variant_t& _variant_t::operator=(_variant_t&& v) noexcept {
    if (this != &v) {
        // The old content must go before its bytes are overwritten, or it would leak. The result
        // is ignored because this operator may not throw.
        VariantClear(this);
        std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&v), sizeof(VARIANT));
        v.vt = VT_EMPTY;
    }
    return *this;
}

// Converts into a fresh variant, so the original keeps its type and value even when the conversion
// throws.
_variant_t _variant_t::converted(VARTYPE vartype) const {
    _variant_t out;
    check(VariantChangeType(&out, this, 0, vartype));
    return out;
}

// This and the following operators read the field directly when the type already matches;
// otherwise they read it from a converted temporary. A VT_BSTR "17" read as int32_t takes the
// second way and gives 17.
_variant_t::operator int16_t() const { return vt == VT_I2 ? iVal : converted(VT_I2).iVal; }
_variant_t::operator int32_t() const { return vt == VT_I4 ? lVal : converted(VT_I4).lVal; }
_variant_t::operator float() const { return vt == VT_R4 ? fltVal : converted(VT_R4).fltVal; }
_variant_t::operator double() const { return vt == VT_R8 ? dblVal : converted(VT_R8).dblVal; }
_variant_t::operator bool() const { return (vt == VT_BOOL ? boolVal : converted(VT_BOOL).boolVal) != VARIANT_FALSE; }
_variant_t::operator uint8_t() const { return vt == VT_UI1 ? bVal : converted(VT_UI1).bVal; }
_variant_t::operator int64_t() const { return vt == VT_I8 ? llVal : converted(VT_I8).llVal; }

_variant_t::operator _bstr_t() const {
    if (vt == VT_BSTR) return _bstr_t(bstrVal, true);
    _variant_t s = converted(VT_BSTR);
    // The string is copied because s frees its own on return.
    return _bstr_t(s.bstrVal, true);
}

_variant_t::operator IDispatch*() const {
    _variant_t d = vt == VT_DISPATCH ? *this : converted(VT_DISPATCH);
    // d releases its reference on return; this extra one belongs to the caller, who must release
    // it.
    if (d.pdispVal) d.pdispVal->AddRef();
    return d.pdispVal;
}

_variant_t::operator IUnknown*() const {
    _variant_t u = vt == VT_UNKNOWN ? *this : converted(VT_UNKNOWN);
    if (u.punkVal) u.punkVal->AddRef();
    return u.punkVal;
}

void _variant_t::Clear() { check(VariantClear(this)); }

void _variant_t::ChangeType(VARTYPE vartype, const _variant_t* src) {
    // Source and destination may be the same variant, which gives the conversion in place; with
    // src given, src is left unchanged.
    check(VariantChangeType(this, src ? src : this, 0, vartype));
}

void _variant_t::Attach(VARIANT& v) {
    // Clearing comes first: it frees the old content, and if it throws, v has not been touched.
    Clear();
    std::memcpy(static_cast<VARIANT*>(this), &v, sizeof(VARIANT));
    v.vt = VT_EMPTY;
}

// Hands the content over without copying; the caller must now call VariantClear on the result.
VARIANT _variant_t::Detach() {
    VARIANT v;
    std::memcpy(&v, static_cast<VARIANT*>(this), sizeof(VARIANT));
    vt = VT_EMPTY;
    return v;
}

VARIANT* _variant_t::GetAddress() {
    // The callee overwrites the variant without freeing it, so earlier content must be released
    // here.
    Clear();
    return this;
}
