// The client support library (the system's comdef.h): _com_error, the smart pointer, _bstr_t and
// _variant_t. Including it turns on the throwing wrappers of idlc-generated headers (TRELLIS_COM_WRAPPERS),
// so include it before the interface headers of the servers a client calls:
//
//   #include "support/comdef.h"
//   #include "Tallyon.h"          // ICalcPtr, int32_t ICalc::Add(int32_t, int32_t) that throws _com_error
#pragma once

#define TRELLIS_COM_WRAPPERS 1

#include <string>

#include "base/oleauto.h"
#include "support/comip.h"
#include "support/comutil.h"

// A failed HRESULT with the error information that came with it.
class TRELLIS_EXPORT _com_error {
public:
    // perrinfo: taken over unless fAddRef.
    explicit _com_error(HRESULT hr, IErrorInfo* perrinfo = nullptr, bool fAddRef = false) noexcept;
    _com_error(const _com_error& that) noexcept;
    _com_error& operator=(const _com_error& that) noexcept;
    virtual ~_com_error() noexcept;

    HRESULT Error() const noexcept { return hr_; }
    WORD WCode() const noexcept;  // the code of an ITF-facility HRESULT in 0x80040200..0x8004FFFF, else 0
    IErrorInfo* ErrorInfo() const noexcept;  // with a reference for the caller; null when none

    // From the error information (empty when there is none).
    _bstr_t Description() const;
    _bstr_t Source() const;
    _bstr_t HelpFile() const;
    DWORD HelpContext() const;
    ::GUID GUID() const;

    // A short text for the HRESULT: the platform's message for codes it knows, else "Unknown error 0x%08X"
    // (upper-case hexadecimal, as the system writes it).
    const char* ErrorMessage() const noexcept;

    static HRESULT WCodeToHRESULT(WORD wCode) noexcept { return wCode >= 0xFE00 ? TRELLIS_HR(0x8004FE00) : TRELLIS_HR(0x80040200u + wCode); }
    static WORD HRESULTToWCode(HRESULT hr) noexcept;

private:
    HRESULT hr_;
    IErrorInfo* info_ = nullptr;
    mutable std::string message_;
};

namespace trellis::support {
// "Catastrophic failure", "No such interface supported", ... for the HRESULTs the platform names; nullptr
// for others.
TRELLIS_EXPORT const char* knownErrorMessage(HRESULT hr) noexcept;
// ErrorMessage's text for any HRESULT.
TRELLIS_EXPORT std::string errorMessage(HRESULT hr);
}  // namespace trellis::support
