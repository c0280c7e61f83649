// Error information carried back with a failed call.
#include "com/call_error.h"

#include <cstring>

#include "base/bytes.h"
#include "base/object.h"
#include "com/wire.h"

namespace trellis::com {

namespace detail {

namespace {

// Both variables belong to one thread. A stub notes t_outcome during its Invoke and
// ServingErrorScope::take() reads it afterwards; t_replyError waits from the delivery of a reply
// until takeReplyError(), so both ends of each exchange must run on the same thread.
thread_local MethodOutcome t_outcome = MethodOutcome::Unknown;
thread_local std::optional<CallError> t_replyError;

// Reads the length from the BSTR, so embedded zeros survive. A text of 5000 characters is cut to
// 4096, or to 4095 when the last kept unit is the first half of a surrogate pair.
std::u16string cut(BSTR text) {
    if (!text) return {};
    size_t n = SysStringLen(text);
    if (n > kMaxErrorText) {
        n = kMaxErrorText;
        // Not between the halves of a surrogate pair.
        if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    }
    return std::u16string(text, n);
}

std::u16string field(IErrorInfo* info, HRESULT (IErrorInfo::*get)(BSTR*)) {
    BSTR text = nullptr;
    // A getter that fails counts as an empty text, and dropping whatever it stored keeps
    // SysFreeString from freeing a pointer that may not be valid.
    if (FAILED((info->*get)(&text))) text = nullptr;
    std::u16string out = cut(text);
    SysFreeString(text);
    return out;
}

bool supportsErrorInfo(IUnknown* object, REFIID iid) {
    if (!object) return false;
    ComPtr<ISupportErrorInfo> support;
    if (FAILED(object->QueryInterface(IID_ISupportErrorInfo, support.putVoid())) || !support) return false;
    // S_FALSE is a success code that means "no" here, so SUCCEEDED would be the wrong test.
    return support->InterfaceSupportsErrorInfo(iid) == S_OK;
}

void putText(ByteWriter& w, const std::u16string& s) {
    w.u32(uint32_t(s.size()));
    for (char16_t c : s) w.u16(c);
}

Result<std::u16string> getText(ByteReader& r) {
    TRELLIS_TRY_ASSIGN(uint32_t n, r.u32());
    // The length is checked before the string is allocated, so a bad count can't cause a large
    // allocation. Dividing the remaining bytes avoids overflow in n * 2: with 7 bytes left, at
    // most 3 characters pass.
    if (n > kMaxErrorText || n > r.remaining() / 2) return Error{RPC_E_INVALID_DATA};
    std::u16string s(n, u'\0');
    for (auto& c : s) TRELLIS_TRY_ASSIGN(c, r.u16());
    return s;
}

}  // namespace

ServingErrorScope::ServingErrorScope() : outerOutcome_(t_outcome) {
    // GetErrorInfo clears the thread's error object and hands over its reference, which own_ holds
    // until the destructor.
    if (GetErrorInfo(0, &own_) != S_OK) own_ = nullptr;
    t_outcome = MethodOutcome::Unknown;
}

ServingErrorScope::~ServingErrorScope() {
    IErrorInfo* left = nullptr;
    // Drops an error object still on the thread, for instance when take() was not called, before
    // the thread's own one is put back.
    if (GetErrorInfo(0, &left) == S_OK && left) left->Release();
    SetErrorInfo(0, own_);
    // SetErrorInfo takes its own reference, so the one held since the constructor is released
    // here.
    if (own_) own_->Release();
    t_outcome = outerOutcome_;
}

std::optional<CallError> ServingErrorScope::take(IUnknown* object, REFIID iid) {
    IErrorInfo* raw = nullptr;
    if (GetErrorInfo(0, &raw) != S_OK || !raw) return std::nullopt;
    auto left = ComPtr<IErrorInfo>::adopt(raw);
    // An object left by a successful method is dropped. Unknown passes on to the next check just
    // as Failed does.
    if (t_outcome == MethodOutcome::Succeeded) return std::nullopt;
    if (!supportsErrorInfo(object, iid)) return std::nullopt;
    return describeError(left.get());
}

void noteMethodOutcome(MethodOutcome outcome) { t_outcome = outcome; }

CallError describeError(IErrorInfo* info) {
    CallError e;
    if (!info) return e;
    if (FAILED(info->GetGUID(&e.guid))) e.guid = GUID_NULL;
    e.source = field(info, &IErrorInfo::GetSource);
    e.description = field(info, &IErrorInfo::GetDescription);
    e.helpFile = field(info, &IErrorInfo::GetHelpFile);
    DWORD context = 0;
    if (SUCCEEDED(info->GetHelpContext(&context))) e.helpContext = context;
    return e;
}

HRESULT installCallError(const CallError& error) {
    ComPtr<ICreateErrorInfo> create;
    // Each early return leaves the thread's current error object in place, since SetErrorInfo
    // comes last.
    TRELLIS_TRY(CreateErrorInfo(create.put()));
    // The setters take zero-terminated texts: one with an embedded zero is kept as a BSTR would show it.
    std::u16string source = error.source, description = error.description, helpFile = error.helpFile;
    create->SetGUID(error.guid);
    TRELLIS_TRY(create->SetSource(source.data()));
    TRELLIS_TRY(create->SetDescription(description.data()));
    TRELLIS_TRY(create->SetHelpFile(helpFile.data()));
    create->SetHelpContext(error.helpContext);
    ComPtr<IErrorInfo> info;
    TRELLIS_TRY(create->QueryInterface(IID_IErrorInfo, info.putVoid()));
    return SetErrorInfo(0, info.get());
}

void encodeCallError(const CallError& error, std::vector<uint8_t>& out) {
    ByteWriter w;
    w.guid(error.guid);
    w.u32(error.helpContext);
    putText(w, error.source.substr(0, kMaxErrorText));
    putText(w, error.description.substr(0, kMaxErrorText));
    putText(w, error.helpFile.substr(0, kMaxErrorText));
    const auto& body = w.buffer();
    out.push_back(kCallErrorVersion);
    // The size covers the body only, not the version byte or itself: with three empty texts it is
    // 16 + 4 + 3 * 4 = 32, and the section takes 37 bytes.
    const uint32_t size = uint32_t(body.size());
    const auto* p = reinterpret_cast<const uint8_t*>(&size);
    out.insert(out.end(), p, p + 4);
    out.insert(out.end(), body.begin(), body.end());
}

Result<std::optional<CallError>> decodeCallError(std::span<const uint8_t> bytes) {
    ByteReader r(bytes.data(), bytes.size(), RPC_E_INVALID_DATA);
    TRELLIS_TRY_ASSIGN(uint8_t version, r.u8());
    TRELLIS_TRY_ASSIGN(uint32_t size, r.u32());
    // The size is checked before the version, so even a section that will be skipped must fill the
    // span exactly.
    if (version == 0 || size != r.remaining()) return Error{RPC_E_INVALID_DATA};
    if (version > kCallErrorVersion) return std::optional<CallError>{};
    CallError e;
    TRELLIS_TRY_ASSIGN(e.guid, r.guid());
    TRELLIS_TRY_ASSIGN(e.helpContext, r.u32());
    TRELLIS_TRY_ASSIGN(e.source, getText(r));
    TRELLIS_TRY_ASSIGN(e.description, getText(r));
    TRELLIS_TRY_ASSIGN(e.helpFile, getText(r));
    if (!r.atEnd()) return Error{RPC_E_INVALID_DATA};
    return std::optional<CallError>{std::move(e)};
}

void setReplyError(std::optional<CallError> error) { t_replyError = std::move(error); }

std::optional<CallError> takeReplyError() {
    std::optional<CallError> out = std::move(t_replyError);
    // A moved-from optional still holds a value, so without the reset the next call would see an
    // empty error instead of none.
    t_replyError.reset();
    return out;
}

}  // namespace detail

void noteMethodResult(HRESULT result) {
    // S_FALSE and other success codes count as Succeeded, which makes take() discard the error
    // object.
    detail::noteMethodOutcome(FAILED(result) ? detail::MethodOutcome::Failed : detail::MethodOutcome::Succeeded);
}

}  // namespace trellis::com
