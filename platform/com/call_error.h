// Error information that travels back with a failed call (internal to libtrellis_com, exported for the
// tests): what the serving side takes from the thread after the call, its bytes between processes, and the
// hand-over from a connection to the client channel that puts it on the calling thread.
//
// Bytes (appended to a call's reply between processes):
//   u8 version (1), u32 size of the rest, then for version 1:
//   GUID, u32 help context, then source, description and help file, each u32 length in characters (at most
//   kMaxErrorText) and that many UTF-16 characters.
// A section of a later version is skipped by its size; a short, overlong or malformed one is
// RPC_E_INVALID_DATA.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/oleauto.h"
#include "base/result.h"

namespace trellis::com::detail {

// Each text at most this many characters: a longer one is cut (at a character boundary) by the sender.
inline constexpr size_t kMaxErrorText = 4096;
inline constexpr uint8_t kCallErrorVersion = 1;

struct CallError {
    GUID guid = GUID_NULL;
    std::u16string source;
    std::u16string description;
    std::u16string helpFile;
    uint32_t helpContext = 0;
    bool operator==(const CallError&) const = default;
};

// What a stub reports of the method it called, for the thread that runs the call. Unknown (a stub that does
// not say): an error object the call left counts as its failure's.
enum class MethodOutcome { Unknown, Succeeded, Failed };

// Around a stub's Invoke on the serving thread: the thread's own error object is put aside (a call starts
// with none and the thread gets its own back), and afterwards take() gives what the call left.
class TRELLIS_EXPORT ServingErrorScope {
public:
    ServingErrorScope();
    ~ServingErrorScope();
    ServingErrorScope(const ServingErrorScope&) = delete;
    ServingErrorScope& operator=(const ServingErrorScope&) = delete;
    // The error object the call left (always cleared from the thread) when the method failed (or did not
    // say) and the object supports error information for iid (ISupportErrorInfo); nothing otherwise.
    std::optional<CallError> take(IUnknown* object, REFIID iid);

private:
    IErrorInfo* own_ = nullptr;
    MethodOutcome outerOutcome_;
};

// Noted by stubs through com::noteMethodResult (wire.h).
void noteMethodOutcome(MethodOutcome outcome);

// The fields of an error object (texts cut to kMaxErrorText).
TRELLIS_EXPORT CallError describeError(IErrorInfo* info);
// A new error object with these fields, made the calling thread's (SetErrorInfo).
TRELLIS_EXPORT HRESULT installCallError(const CallError& error);

TRELLIS_EXPORT void encodeCallError(const CallError& error, std::vector<uint8_t>& out);
// Decodes one section that fills `bytes` exactly; nullopt for a section of a later version.
TRELLIS_EXPORT Result<std::optional<CallError>> decodeCallError(std::span<const uint8_t> bytes);

// The error information of the reply the calling thread just received: set by whoever delivered the reply
// (the exporter within the process, a transport from its frame), taken by the client channel.
void setReplyError(std::optional<CallError> error);
std::optional<CallError> takeReplyError();

}  // namespace trellis::com::detail
