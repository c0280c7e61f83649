// trellis::Result<T>: a value or a failed HRESULT; TRELLIS_TRY / TRELLIS_TRY_ASSIGN propagate failures.
//
//   Result<uint32_t> readCount(ByteReader& r) {
//       TRELLIS_TRY_ASSIGN(uint32_t n, r.u32());
//       if (n > 1000) return Error{TYPE_E_INVDATAREAD};
//       return n;
//   }
//   HRESULT load(...) { TRELLIS_TRY(readCount(r)); TRELLIS_TRY(SomeCall()); return S_OK; }
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/hresult.h"

namespace trellis {

// A failure. Converts to HRESULT, and to any Result<T>, so `return Error{hr};` fits either kind of function.
struct Error {
    HRESULT hr;
    constexpr operator HRESULT() const { return hr; }
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(const T& value) : value_(value) {}
    Result(T&& value) : value_(std::move(value)) {}
    // A failed HRESULT (a success code here would be a bug; it becomes E_UNEXPECTED).
    Result(Error e) : hr_(FAILED(e.hr) ? e.hr : E_UNEXPECTED) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // S_OK with a value, the failure otherwise.
    HRESULT hr() const { return hr_; }

    T& value() & {
        assert(ok());
        return *value_;
    }
    const T& value() const& {
        assert(ok());
        return *value_;
    }
    T&& value() && {
        assert(ok());
        return std::move(*value_);
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T valueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

private:
    std::optional<T> value_;
    HRESULT hr_ = S_OK;
};

// Success (any success code) or a failure.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(HRESULT hr) : hr_(hr) {}
    Result(Error e) : hr_(FAILED(e.hr) ? e.hr : E_UNEXPECTED) {}
    bool ok() const { return SUCCEEDED(hr_); }
    explicit operator bool() const { return ok(); }
    HRESULT hr() const { return hr_; }

private:
    HRESULT hr_ = S_OK;
};

namespace detail {
inline HRESULT resultCode(HRESULT hr) { return hr; }
template <class T>
HRESULT resultCode(const Result<T>& r) {
    return r.hr();
}
}  // namespace detail

}  // namespace trellis

#define TRELLIS_CONCAT_INNER(a, b) a##b
#define TRELLIS_CONCAT(a, b) TRELLIS_CONCAT_INNER(a, b)

// Evaluates expr (an HRESULT or a Result<T>); on failure returns it from the enclosing function, which
// returns HRESULT or any Result<U>.
#define TRELLIS_TRY(expr)                                                                    \
    do {                                                                                     \
        HRESULT trellis_try_hr_ = ::trellis::detail::resultCode(expr);                       \
        if (FAILED(trellis_try_hr_)) return ::trellis::Error{trellis_try_hr_};               \
    } while (0)

// The value of expr (a Result<T>), or, on failure, returns the failure from the enclosing function.
// An expression (a GNU statement expression, which GCC and Clang accept):  uint32_t n = TRELLIS_TRY_VALUE(r.u32());
#define TRELLIS_TRY_VALUE(expr) TRELLIS_TRY_VALUE_IMPL(expr, TRELLIS_CONCAT(trellis_try_r_, __COUNTER__))
#define TRELLIS_TRY_VALUE_IMPL(expr, tmp)                        \
    ({                                                           \
        auto&& tmp = (expr);                                     \
        if (!tmp.ok()) return ::trellis::Error{tmp.hr()};        \
        std::move(*tmp);                                         \
    })

// Declares or assigns `decl` from expr's value, or returns expr's failure. One statement, so it may stand
// alone under an if or after a case label:
//   TRELLIS_TRY_ASSIGN(uint32_t n, reader.u32());   or   if (more) TRELLIS_TRY_ASSIGN(existing, reader.u32());
#define TRELLIS_TRY_ASSIGN(decl, expr) decl = TRELLIS_TRY_VALUE(expr)
