// Guisewell's start phase: asks COM+ to start the application again at once while the request fails with
// one of the two remote-call failures, up to ten requests in all, and says how it went.
#pragma once

#include <cstdint>

#include "forms/forms.h"

namespace guisewell {

using trellis::forms::RuntimeError;
using trellis::forms::String;

inline constexpr int16_t kMostAttempts = 10;
// The run time's error for HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE).
inline constexpr int32_t kServerUnavailable = 462;

// The remote procedure call failed, or the server is unavailable: the host may just be coming up.
inline bool retryable(const RuntimeError& e) {
    uint32_t n = uint32_t(e.number());
    // 0x800706BA is the run time's error 462; it is taken as it comes too, in case no mapping was made.
    return n == 0x800706BEu || e.number() == kServerUnavailable || n == 0x800706BAu;
}

// Calls start() (which raises the run-time error of a failed start) until it succeeds, fails otherwise or
// has been called ten times. `attempts` counts the calls. Returns the text of the box to show.
template <class Start>
String startWithRetries(const String& application, int16_t& attempts, Start&& start) {
    attempts = 1;
    for (;;) {
        try {
            start();
            return "The " + String(u"\"") + application + String(u"\"") +
                   " Application has been configured to run under the new identity. " + trellis::forms::vbCrLf +
                   "Tried " + trellis::forms::CStr(attempts) + " time(s) to start the Application.";
        } catch (const RuntimeError& e) {
            if (!retryable(e))
                return "Could not start application: " + trellis::forms::Hex(e.number()) + ": " + e.description();
            ++attempts;
            if (attempts > kMostAttempts) return "Identity Changed. Could not restart the Application.";
        }
    }
}

}  // namespace guisewell
