// Run-time errors of the Basic run time: the RuntimeError exception (Err.Raise throws it; "On Error" is
// try/catch), the thread's Err object, the standard error texts, and the two bridges to COM: a failed
// HRESULT becomes a run-time error (errorFromHResult), a run-time error becomes an HRESULT with error
// information (RuntimeError::hresult, setErrorInfoFor).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "base/guid.h"
#include "base/hresult.h"
#include "forms/string.h"

struct IUnknown;

namespace trellis::forms {

// The run time's error numbers that its own code raises.
enum VbError : int32_t {
    vbErrInvalidCall = 5,
    vbErrOverflow = 6,
    vbErrOutOfMemory = 7,
    vbErrSubscript = 9,
    vbErrDivisionByZero = 11,
    vbErrTypeMismatch = 13,
    vbErrBadFileNameOrNumber = 52,
    vbErrFileNotFound = 53,
    vbErrBadFileMode = 54,
    vbErrFileAlreadyOpen = 55,
    vbErrInputPastEnd = 62,
    vbErrPermissionDenied = 70,
    vbErrPathFileAccess = 75,
    vbErrPathNotFound = 76,
    vbErrObjectNotSet = 91,
    vbErrInvalidUseOfNull = 94,
    vbErrObjectRequired = 424,
    vbErrCantCreateObject = 429,
    vbErrNoAutomation = 430,
    vbErrNoSuchMember = 438,
    vbErrArgumentNotOptional = 449,
    vbErrWrongArgumentCount = 450,
};

// The standard text of an error number, as Error(n) gives it: 6 -> "Overflow";
// a number without a text of its own -> "Application-defined or object-defined error".
String errorDescription(int32_t number);

class TRELLIS_EXPORT RuntimeError : public std::exception {
public:
    // The standard description of the number.
    explicit RuntimeError(int32_t number);
    RuntimeError(int32_t number, String description, String source = {});

    int32_t number() const { return number_; }
    const String& description() const { return description_; }
    const String& source() const { return source_; }
    void setSource(String source) { source_ = std::move(source); }

    // The HRESULT that reaches a caller: 0x800A0000 | number for the run time's numbers (1 to 65535),
    // the number itself when it is already a failed HRESULT (negative).
    HRESULT hresult() const;
    const char* what() const noexcept override { return what_.c_str(); }

private:
    int32_t number_;
    String description_;
    String source_;
    std::string what_;
};

// The thread's Err object. Every RuntimeError that is raised also lands here, so a handler that catches
// one can read Err.Number() as a Basic handler does.
struct TRELLIS_EXPORT ErrObject {
    int32_t Number() const;
    String Description() const;
    String Source() const;
    [[noreturn]] void Raise(int32_t number, const String& source = {}, const String& description = {}) const;
    void Clear() const;
};
inline constexpr ErrObject Err{};

// End: ends the program at once (no Unload events). Thrown through the handler to the run time, which
// ends the desktop's loop and returns the exit code from the program's main. Catch RuntimeError, not
// everything, in handlers, or End is caught too.
struct TRELLIS_EXPORT EndProgram {
    int exitCode = 0;
    const char* reason = "End";
};
[[noreturn]] void End();

// ---- COM bridges.

// The run-time error for a failed HRESULT returned by a call on `object` through the interface `iid`:
// number and description from the error information when the object supports it for that interface
// (ISupportErrorInfo) or when no object is named; otherwise the run time's mapping (0x800A00nn -> nn,
// DISP_E_OVERFLOW -> 6, DISP_E_TYPEMISMATCH -> 13, ... and every other failure kept as the HRESULT itself,
// described as "Automation error").
RuntimeError errorFromHResult(HRESULT hr, IUnknown* object = nullptr, REFIID iid = GUID_NULL);
// Raises errorFromHResult(hr, ...) when hr failed; returns hr (success codes, S_FALSE included) otherwise.
HRESULT check(HRESULT hr, IUnknown* object = nullptr, REFIID iid = GUID_NULL);
// The error for a failed object creation (New, CreateObject): a class that is not registered or whose
// server does not load is 429; an object without the asked-for interface is 430.
RuntimeError creationError(HRESULT hr);
// Error text of the system for an HRESULT ("Class not registered"), or "" when the run time knows none.
String systemMessage(HRESULT hr);

// Sets the thread's error information from a run-time error (source, description, GUID of the interface)
// and returns its HRESULT: what a component's procedure does when an error leaves it.
HRESULT setErrorInfoFor(const RuntimeError& error, REFIID iid = GUID_NULL);

// The run time's own report of an unhandled error, the text of its message box:
// "Run-time error '6':\n\nOverflow"; a negative number shows with its hexadecimal form:
// "Run-time error '-2147221164 (80040154)':\n\nClass not registered".
String unhandledErrorText(const RuntimeError& error);

}  // namespace trellis::forms
