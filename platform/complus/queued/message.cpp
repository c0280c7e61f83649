// The queued-call message: what a recorder sends and a player reads (the layout is in queued.h).
#include <cstring>

#include "base/bytes.h"
#include "complus/queued/queued.h"

namespace trellis::complus::queued {

namespace {

// These four bytes open each message; they are written and compared one by one, so the machine's
// byte order plays no part.
constexpr uint8_t kMagic[4] = {'T', 'R', 'Q', 'C'};

// Bytes of the fixed-size types a value may have; 0 for the others.
size_t fixedSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: return 2;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
        case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
        // Zero sends writeValue and readValue on to their own branches, so a type of variable
        // length has to be handled in both or a message will not read back.
        default: return 0;
    }
}

// The count is in UTF-16 units, not bytes, and no terminator is written: u"Hi" becomes 02 00 00 00
// 48 00 69 00.
void writeText(ByteWriter& w, const std::u16string& text) {
    w.u32(uint32_t(text.size()));
    for (char16_t c : text) w.u16(uint16_t(c));
}

// The type goes first because readValue picks the layout of the rest from it. A type without a
// branch here gets its two type bytes and nothing more, which readValue accepts for VT_EMPTY and
// VT_NULL alone.
void writeValue(ByteWriter& w, const RecordedValue& v) {
    w.u16(v.vt);
    if (size_t n = fixedSize(v.vt)) {
        // Low byte first: a VT_I4 holding 0x01020304 goes out as 04 03 02 01. Bits above the
        // type's size are dropped.
        for (size_t i = 0; i < n; ++i) w.u8(uint8_t(v.bits >> (8 * i)));
    } else if (v.vt == VT_BSTR) {
        // A null BSTR and an empty one stay distinct: the marker stands for null, a length of 0
        // for empty.
        if (v.nullText)
            w.u32(0xFFFFFFFF);
        else
            writeText(w, v.text);
    } else if (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) {
        w.u8(v.object.form);
        if (v.object.form == ObjectValue::ByValue) {
            w.guid(v.object.clsid);
            w.u32(uint32_t(v.object.state.size()));
            w.bytes(v.object.state);
        } else if (v.object.form == ObjectValue::Recorder) {
            writeText(w, v.object.displayName);
        }
    }
}

Result<std::u16string> readText(ByteReader& r, uint32_t length) {
    // Dividing what is left, rather than doubling the length, cannot overflow, and it bounds the
    // allocation below: with 10 bytes left, a length of 6 is refused.
    if (length > r.remaining() / 2) return Error{COMQC_E_BAD_MESSAGE};
    std::u16string text(length, u'\0');
    for (uint32_t i = 0; i < length; ++i) text[i] = char16_t(TRELLIS_TRY_VALUE(r.u16()));
    return text;
}

Result<RecordedValue> readValue(ByteReader& r) {
    RecordedValue v;
    v.vt = TRELLIS_TRY_VALUE(r.u16());
    if (size_t n = fixedSize(v.vt)) {
        auto bytes = TRELLIS_TRY_VALUE(r.bytes(n));
        // The cast comes before the shift because shifting an int by 32 or more is undefined.
        // Signs are not extended: a VT_I2 of -1 gives bits 0xFFFF.
        for (size_t i = 0; i < n; ++i) v.bits |= uint64_t(bytes[i]) << (8 * i);
        return v;
    }
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL: return v;
        case VT_BSTR: {
            const uint32_t length = TRELLIS_TRY_VALUE(r.u32());
            // The null marker must be tested before readText, which would take it for a length.
            if (length == 0xFFFFFFFF)
                v.nullText = true;
            else
                v.text = TRELLIS_TRY_VALUE(readText(r, length));
            return v;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            const uint8_t form = TRELLIS_TRY_VALUE(r.u8());
            if (form == ObjectValue::None) return v;
            if (form == ObjectValue::ByValue) {
                v.object.form = ObjectValue::ByValue;
                v.object.clsid = TRELLIS_TRY_VALUE(r.guid());
                const uint32_t size = TRELLIS_TRY_VALUE(r.u32());
                auto state = TRELLIS_TRY_VALUE(r.bytes(size));
                v.object.state.assign(state.begin(), state.end());
                return v;
            }
            if (form == ObjectValue::Recorder) {
                v.object.form = ObjectValue::Recorder;
                const uint32_t length = TRELLIS_TRY_VALUE(r.u32());
                // A recorder must have a name, and the limit is applied before any of its text is
                // read.
                if (length == 0 || length > kMaxDisplayName) return Error{COMQC_E_BAD_MESSAGE};
                v.object.displayName = TRELLIS_TRY_VALUE(readText(r, length));
                return v;
            }
            return Error{COMQC_E_BAD_MESSAGE};
        }
        // The size of an unknown type is unknown too, so nothing after it could be located; the
        // whole message is refused.
        default: return Error{COMQC_E_BAD_MESSAGE};
    }
}

}  // namespace

// Applies no limits of its own: Recorder::record bounds the calls and bytes before they get here.
std::vector<uint8_t> encodeMessage(const QueuedMessage& message) {
    ByteWriter w;
    w.bytes(kMagic, 4).u16(kMessageVersion).u16(0).guid(message.application).guid(message.clsid);
    w.u32(uint32_t(message.calls.size()));
    for (const RecordedCall& call : message.calls) {
        w.guid(call.iid).u32(call.slot).i32(call.dispid).u16(uint16_t(call.arguments.size()));
        for (const RecordedValue& v : call.arguments) writeValue(w, v);
    }
    return w.buffer();
}

Result<QueuedMessage> decodeMessage(std::span<const uint8_t> bytes) {
    ByteReader r(bytes, COMQC_E_BAD_MESSAGE);
    auto magic = TRELLIS_TRY_VALUE(r.bytes(4));
    if (std::memcmp(magic.data(), kMagic, 4) != 0) return Error{COMQC_E_BAD_MESSAGE};
    if (TRELLIS_TRY_VALUE(r.u16()) != kMessageVersion) return Error{COMQC_E_BAD_MESSAGE};
    if (TRELLIS_TRY_VALUE(r.u16()) != 0) return Error{COMQC_E_BAD_MESSAGE};
    QueuedMessage m;
    m.application = TRELLIS_TRY_VALUE(r.guid());
    m.clsid = TRELLIS_TRY_VALUE(r.guid());
    const uint32_t calls = TRELLIS_TRY_VALUE(r.u32());
    // A call takes at least 26 bytes: a count beyond what is left is a lie, not a reason to reserve.
    if (calls > kMaxCalls || calls > r.remaining() / 26) return Error{COMQC_E_BAD_MESSAGE};
    // The 26 bytes are interface id 16, slot 4, DISPID 4 and argument count 2, so 52 bytes left
    // admit at most two calls and this reserve stays in proportion to the input.
    m.calls.reserve(calls);
    for (uint32_t i = 0; i < calls; ++i) {
        RecordedCall c;
        c.iid = TRELLIS_TRY_VALUE(r.guid());
        c.slot = TRELLIS_TRY_VALUE(r.u32());
        c.dispid = TRELLIS_TRY_VALUE(r.i32());
        const uint16_t count = TRELLIS_TRY_VALUE(r.u16());
        if (count > kMaxArguments) return Error{COMQC_E_BAD_MESSAGE};
        for (uint16_t a = 0; a < count; ++a) c.arguments.push_back(TRELLIS_TRY_VALUE(readValue(r)));
        m.calls.push_back(std::move(c));
    }
    // Bytes after the last call mean that the counts and the content disagree, so they fail the
    // message as a truncated one does.
    if (!r.atEnd()) return Error{COMQC_E_BAD_MESSAGE};
    return m;
}

}  // namespace trellis::complus::queued
