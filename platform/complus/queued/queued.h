// Queued components: "queue:/new:<ProgID>" binds a recorder of the class's queued interfaces; its calls
// travel as one message to the application's queue when the recorder is released, and the listener in the
// application's host plays them on a new object of the class (docs/queued.md).
//
// Clients only bind the moniker (CoGetObject, GetObject in the forms run time). What follows is for the
// platform and for tests: the error codes, the queues of an application and the message format.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/oleauto.h"
#include "base/result.h"

#ifndef COMQC_E_APPLICATION_NOT_QUEUED
#define COMQC_E_APPLICATION_NOT_QUEUED TRELLIS_HR(0x80110600)
#endif
#define COMQC_E_NO_QUEUEABLE_INTERFACE TRELLIS_HR(0x80110601)
#define COMQC_E_QUEUING_SERVICE_NOT_AVAILABLE TRELLIS_HR(0x80110602)
#define COMQC_E_NO_IPERSISTSTREAM TRELLIS_HR(0x80110603)
#define COMQC_E_BAD_MESSAGE TRELLIS_HR(0x80110604)

namespace trellis::complus::queued {

// The application's queue: ".\<Name>" when that public queue exists, else ".\private$\<Name>", made
// when missing. COMQC_E_QUEUING_SERVICE_NOT_AVAILABLE when the name cannot be a queue's or the store fails.
TRELLIS_EXPORT Result<std::u16string> applicationQueue(std::u16string_view applicationName);
// Where the listener sets aside messages it cannot play: ".\private$\<Name>_deadqueue", made when missing.
TRELLIS_EXPORT Result<std::u16string> deadLetterQueue(std::u16string_view applicationName);

// ---- The message (body: a byte array; label "queued call"). Version 1, little-endian:
//   "TRQC", u16 version, u16 flags (0), application id, class id, u32 call count, calls.
//   call: interface id, u32 slot, i32 DISPID, u16 argument count, the [in] arguments first to last.
//   value: u16 VARTYPE, then by type: nothing (EMPTY, NULL), 1/2/4/8 bytes (numbers, BOOL, ERROR, CY,
//   DATE), u32 length and UTF-16 units (BSTR; 0xFFFFFFFF for a null BSTR), or an object (UNKNOWN,
//   DISPATCH): u8 form 0 (none), 1 (by value: class id, u32 size, the IPersistStream bytes) or 2 (a
//   recorder: u32 length, UTF-16 units of its display name).
inline constexpr uint16_t kMessageVersion = 1;
inline constexpr uint32_t kMaxCalls = 100000;
inline constexpr uint16_t kMaxArguments = 64;
inline constexpr uint32_t kMaxDisplayName = 1024;

struct ObjectValue {
    enum Form : uint8_t { None = 0, ByValue = 1, Recorder = 2 } form = None;
    CLSID clsid = CLSID_NULL;        // ByValue
    std::vector<uint8_t> state;      // ByValue: what the object's IPersistStream::Save wrote
    std::u16string displayName;      // Recorder

    friend bool operator==(const ObjectValue&, const ObjectValue&) = default;
};

struct RecordedValue {
    VARTYPE vt = VT_EMPTY;
    uint64_t bits = 0;               // numbers: the value's bytes, little-endian
    bool nullText = false;           // BSTR
    std::u16string text;             // BSTR
    ObjectValue object;              // UNKNOWN, DISPATCH

    friend bool operator==(const RecordedValue&, const RecordedValue&) = default;
};

struct RecordedCall {
    IID iid = IID_NULL;
    uint32_t slot = 0;
    int32_t dispid = 0;
    std::vector<RecordedValue> arguments;
};

struct QueuedMessage {
    GUID application = GUID_NULL;
    CLSID clsid = CLSID_NULL;
    std::vector<RecordedCall> calls;
};

TRELLIS_EXPORT std::vector<uint8_t> encodeMessage(const QueuedMessage& message);
// COMQC_E_BAD_MESSAGE for anything that is not a whole message of a known version.
TRELLIS_EXPORT Result<QueuedMessage> decodeMessage(std::span<const uint8_t> bytes);

}  // namespace trellis::complus::queued
