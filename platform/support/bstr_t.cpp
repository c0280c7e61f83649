// _bstr_t: a shared BSTR with a cached UTF-8 form.
#include <cstring>
#include <new>

#include "support/comdef.h"

namespace {
// The explicit length keeps zero units inside the text. Callers never see null, because
// _com_issue_error throws, and the result must end in SysFreeString.
BSTR allocOrThrow(const char16_t* s, size_t n) {
    BSTR b = SysAllocStringLen(s, static_cast<UINT>(n));
    if (!b) _com_issue_error(E_OUTOFMEMORY);
    return b;
}
}  // namespace

_bstr_t::_bstr_t(const _bstr_t& s) noexcept : data_(s.data_) {
    if (data_) __atomic_add_fetch(&data_->refs, 1, __ATOMIC_ACQ_REL);
}

_bstr_t::_bstr_t(const char* s) {
    if (!s) return;
    std::u16string wide = trellis::toUtf16(s);
    data_ = new Data;
    data_->wide = allocOrThrow(wide.data(), wide.size());
}

_bstr_t::_bstr_t(const char16_t* s) {
    if (!s) return;
    data_ = new Data;
    data_->wide = allocOrThrow(s, trellis::length16(s));
}

_bstr_t::_bstr_t(const std::u16string& s) {
    data_ = new Data;
    data_->wide = allocOrThrow(s.data(), s.size());
}

// With fCopy false the object takes over bstr and release() frees it later, so the caller must
// not. Even a null bstr gets a Data then, while copying null leaves data_ null.
_bstr_t::_bstr_t(BSTR bstr, bool fCopy) {
    if (fCopy && !bstr) return;
    data_ = new Data;
    data_->wide = fCopy ? allocOrThrow(bstr, SysStringLen(bstr)) : bstr;
}

_bstr_t::~_bstr_t() noexcept { release(); }

void _bstr_t::release() noexcept {
    // Only the holder that brings the count to zero frees. The acquire-release order makes the
    // other holders' earlier accesses happen before that.
    if (data_ && __atomic_sub_fetch(&data_->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        SysFreeString(data_->wide);
        delete[] data_->narrow;
        delete data_;
    }
    data_ = nullptr;
}

_bstr_t& _bstr_t::operator=(const _bstr_t& s) noexcept {
    if (data_ != s.data_) {
        _bstr_t copy(s);
        release();
        data_ = copy.data_;
        copy.data_ = nullptr;
    }
    return *this;
}

_bstr_t& _bstr_t::operator=(_bstr_t&& s) noexcept {
    if (this != &s) {
        release();
        data_ = s.data_;
        s.data_ = nullptr;
    }
    return *this;
}

// The temporary is built before the old value is released, so s may point into this object's own
// text.
_bstr_t& _bstr_t::operator=(const char* s) { return *this = _bstr_t(s); }
_bstr_t& _bstr_t::operator=(const char16_t* s) { return *this = _bstr_t(s); }

_bstr_t& _bstr_t::operator+=(const _bstr_t& s) { return *this = *this + s; }

_bstr_t _bstr_t::operator+(const _bstr_t& s) const {
    unsigned a = length(), b = s.length();
    if (!data_ && !s.data_) return _bstr_t();
    BSTR joined = SysAllocStringLen(nullptr, a + b);
    if (!joined) _com_issue_error(E_OUTOFMEMORY);
    // For "ab" + "cde", a is 2 and b is 3: five units are allocated and the second copy starts at
    // index 2. The length tests also keep a null data_ from being dereferenced.
    if (a) std::memcpy(joined, data_->wide, a * sizeof(char16_t));
    if (b) std::memcpy(joined + a, s.data_->wide, b * sizeof(char16_t));
    return _bstr_t(joined, false);
}

_bstr_t::operator const char*() const {
    if (!data_ || !data_->wide) return nullptr;
    if (!data_->narrow) {
        std::string text = trellis::toUtf8(std::u16string_view(data_->wide, SysStringLen(data_->wide)));
        char* narrow = new char[text.size() + 1];
        std::memcpy(narrow, text.c_str(), text.size() + 1);
        char* expected = nullptr;
        // Threads sharing the Data may convert at once. The first to swap its buffer in wins, the
        // others delete theirs, and each returns the stored pointer, which Data still owns.
        if (!__atomic_compare_exchange_n(&data_->narrow, &expected, narrow, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            delete[] narrow;
    }
    return __atomic_load_n(&data_->narrow, __ATOMIC_ACQUIRE);
}

std::string _bstr_t::utf8() const {
    const char* s = *this;
    return s ? std::string(s) : std::string();
}

BSTR _bstr_t::copy(bool fCopy) const {
    if (!data_ || !data_->wide) return nullptr;
    return fCopy ? allocOrThrow(data_->wide, SysStringLen(data_->wide)) : data_->wide;
}

unsigned int _bstr_t::length() const noexcept { return data_ ? SysStringLen(data_->wide) : 0; }

// Prepares for a new text. A sole holder keeps its Data, drops the outdated UTF-8 form and leaves
// wide for the caller to free. Otherwise the other holders keep the old Data and this object gets
// a fresh one, without the old text.
_bstr_t::Data* _bstr_t::unique() {
    if (data_ && __atomic_load_n(&data_->refs, __ATOMIC_ACQUIRE) == 1) {
        delete[] data_->narrow;
        data_->narrow = nullptr;
        return data_;
    }
    release();
    data_ = new Data;
    return data_;
}

void _bstr_t::Assign(BSTR s) {
    // Copied before unique() runs, since s may be this object's own string, which is freed below.
    BSTR copy = s ? allocOrThrow(s, SysStringLen(s)) : nullptr;
    Data* d = unique();
    SysFreeString(d->wide);
    d->wide = copy;
}

BSTR& _bstr_t::GetBSTR() {
    if (!data_) {
        data_ = new Data;
    }
    return data_->wide;
}

BSTR* _bstr_t::GetAddress() {
    Data* d = unique();
    SysFreeString(d->wide);
    d->wide = nullptr;
    return &d->wide;
}

void _bstr_t::Attach(BSTR s) {
    Data* d = unique();
    SysFreeString(d->wide);
    d->wide = s;
}

BSTR _bstr_t::Detach() noexcept {
    if (!data_) return nullptr;
    if (__atomic_load_n(&data_->refs, __ATOMIC_ACQUIRE) != 1) {
        // Other holders still use the string, so the caller gets a copy; a sole holder gives away
        // the string itself.
        BSTR copy = SysAllocStringLen(data_->wide, SysStringLen(data_->wide));
        release();
        return copy;
    }
    BSTR s = data_->wide;
    data_->wide = nullptr;
    release();
    return s;
}

int _bstr_t::compare(const _bstr_t& s) const noexcept {
    const char16_t* a = data_ ? data_->wide : nullptr;
    const char16_t* b = s.data_ ? s.data_->wide : nullptr;
    unsigned la = a ? SysStringLen(const_cast<BSTR>(a)) : 0, lb = b ? SysStringLen(const_cast<BSTR>(b)) : 0;
    // Null and empty compare equal. Null against "a" has lengths 0 and 1, giving -1.
    if (!a || !b) return (la == 0 && lb == 0) ? 0 : (la < lb ? -1 : 1);
    for (unsigned i = 0; i < la && i < lb; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return la == lb ? 0 : (la < lb ? -1 : 1);
}
