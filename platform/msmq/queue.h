// Message queues of the machine, for the platform's own code: create, find and delete queues by path name,
// open one, send messages to it and receive or peek them with a time-out. The COM objects of MSMQ.idl are
// built on this; so may any platform piece that moves messages between processes.
//
//   auto queue = trellis::msmq::Queue::open(u".\\private$\\orders", MQ_RECEIVE_ACCESS, MQ_DENY_NONE);
//   if (!queue) return queue.hr();
//   auto message = queue->receive(1000);        // Result<std::optional<Message>>: none after 1000 ms
//
// Every queue and message lives in the machine's queues.db (docs/msmq.md); a message is durable before
// send returns, and a receive in one process wakes when any process sends to that queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/oleauto.h"
#include "base/result.h"

namespace trellis::msmq {

// Access and share modes of Open, with the values of the COM constants.
inline constexpr int32_t kReceiveAccess = 1;
inline constexpr int32_t kSendAccess = 2;
inline constexpr int32_t kPeekAccess = 32;
inline constexpr int32_t kDenyNone = 0;
inline constexpr int32_t kDenyReceiveShare = 1;

inline constexpr int32_t kDefaultPriority = 3;
inline constexpr int32_t kMaxPriority = 7;
// Longest labels (characters) and bodies or extensions (bytes).
inline constexpr size_t kMaxQueueLabel = 124;
inline constexpr size_t kMaxMessageLabel = 250;
inline constexpr size_t kMaxQueueName = 124;
inline constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

// Waits forever.
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// How a send or receive takes part in a transaction. A transactional queue takes messages only inside one;
// a queue that is not transactional never inside one.
enum class Transaction {
    None,
    SingleMessage,  // the one operation is its own transaction
};

// A queue's path name: ".\name" (public) or ".\private$\name" (private); the computer may also be this
// computer's host name. Names keep their spelling and compare without regard to case.
struct TRELLIS_EXPORT PathName {
    bool isPrivate = false;
    std::u16string name;

    // The canonical spelling: ".\" or ".\private$\" and the name.
    std::u16string text() const;
};
TRELLIS_EXPORT Result<PathName> parsePathName(std::u16string_view text);
// The form names compare by (what makes ".\private$\Orders" and ".\PRIVATE$\orders" one queue).
TRELLIS_EXPORT std::u16string foldName(std::u16string_view name);

// A queue as the store holds it.
struct TRELLIS_EXPORT QueueInfo {
    int64_t id = 0;  // the store's number for it; never reused
    GUID guid{};
    PathName path;
    std::u16string label;
    bool transactional = false;
    bool worldReadable = false;
    int64_t created = 0;  // ms since 1970-01-01 UTC, by the platform's clock
    int64_t modified = 0;
    GUID machine{};  // the machine's identity, in private format names

    // "PUBLIC={guid}" or "PRIVATE={machine guid}\<id in 8 hex digits>".
    std::u16string formatName() const;
};

// A message body: the type of the VARIANT it came from and its bytes in the store's encoding
// (docs/msmq.md). Byte arrays, strings, numbers, dates, Booleans, currency and Empty/Null.
struct TRELLIS_EXPORT Body {
    VARTYPE type = VT_EMPTY;
    std::vector<uint8_t> bytes;

    // DISP_E_TYPEMISMATCH for what a body cannot carry (objects, arrays of other than bytes, several
    // dimensions); MQ_ERROR_INSUFFICIENT_RESOURCES above kMaxBodyBytes.
    static Result<Body> fromVariant(const VARIANT& value);
    static Body fromBytes(std::span<const uint8_t> data) {
        return {VARTYPE(VT_ARRAY | VT_UI1), std::vector<uint8_t>(data.begin(), data.end())};
    }
    static Body fromString(std::u16string_view text);
    // Checks the encoding (a damaged store gives MQ_ERROR_MESSAGE_STORAGE_FAILED) and makes the VARIANT;
    // *out is overwritten without being cleared.
    HRESULT toVariant(VARIANT* out) const;
    // MQ_ERROR_MESSAGE_STORAGE_FAILED when type and bytes do not fit together.
    HRESULT check() const;
};

// The byte-array VARIANT of an extension (Empty for none); DISP_E_TYPEMISMATCH for anything but a
// one-dimensional byte array or Empty.
TRELLIS_EXPORT Result<std::vector<uint8_t>> extensionFromVariant(const VARIANT& value);
TRELLIS_EXPORT HRESULT byteArrayVariant(std::span<const uint8_t> bytes, VARIANT* out);

struct TRELLIS_EXPORT Message {
    Body body;
    std::vector<uint8_t> extension;
    std::u16string label;
    int32_t appSpecific = 0;
    int32_t priority = kDefaultPriority;

    // Set by send, and on messages received or peeked.
    int64_t sentTime = 0;     // ms since 1970 UTC
    int64_t arrivedTime = 0;  // ms since 1970 UTC
    int64_t sequence = 0;     // the store's number; messages of one priority leave in this order
    GUID machine{};           // with sequence, the message's 20-byte identifier

    std::vector<uint8_t> id() const;
};

struct CreateOptions {
    bool transactional = false;
    bool worldReadable = false;
    std::u16string label;
};

// MQ_ERROR_QUEUE_EXISTS, MQ_ERROR_ILLEGAL_QUEUE_PATHNAME, MQ_ERROR_MACHINE_NOT_FOUND,
// MQ_ERROR_UNSUPPORTED_OPERATION (a public queue in workgroup mode), MQ_ERROR_ILLEGAL_PROPERTY_VALUE.
TRELLIS_EXPORT Result<QueueInfo> createQueue(std::u16string_view pathName, const CreateOptions& options = {});
// MQ_ERROR_QUEUE_NOT_FOUND when there is none. Messages go with the queue; waiting receivers wake and get
// MQ_ERROR_QUEUE_DELETED.
TRELLIS_EXPORT HRESULT deleteQueue(std::u16string_view pathName);
TRELLIS_EXPORT Result<QueueInfo> findQueue(std::u16string_view pathName);
TRELLIS_EXPORT HRESULT setQueueLabel(std::u16string_view pathName, std::u16string_view label);
// Whether the machine's Message Queuing runs in workgroup mode (no public queues): settings/msmq.
TRELLIS_EXPORT bool workgroupMode();

// One opened queue. Movable; closing (or destroying) it gives up its share of the queue.
class TRELLIS_EXPORT Queue {
public:
    // MQ_ERROR_UNSUPPORTED_ACCESS_MODE for an access other than receive, send or peek;
    // MQ_ERROR_INVALID_PARAMETER for an unknown share mode or exclusive sending; MQ_ERROR_SHARING_VIOLATION
    // when an exclusive receiver has it, or exclusive receiving is asked while it is open for receiving;
    // the path name errors of findQueue.
    static Result<Queue> open(std::u16string_view pathName, int32_t access, int32_t share = kDenyNone);

    Queue(Queue&&) noexcept;
    Queue& operator=(Queue&&) noexcept;
    ~Queue();

    bool isOpen() const;
    const QueueInfo& info() const;
    int32_t access() const;
    int32_t share() const;

    // Stores the message (durable when this returns) and wakes the queue's receivers; fills in sentTime,
    // arrivedTime, sequence and machine. MQ_ERROR_ACCESS_DENIED unless opened for sending,
    // MQ_ERROR_TRANSACTION_USAGE (see Transaction), MQ_ERROR_QUEUE_DELETED, MQ_ERROR_INVALID_HANDLE once
    // closed, MQ_ERROR_LABEL_TOO_LONG, MQ_ERROR_ILLEGAL_PROPERTY_VALUE (priority), store failures.
    HRESULT send(Message& message, Transaction transaction = Transaction::None);
    // Takes the queue's first message (highest priority, then oldest), waiting up to timeoutMs (kInfinite:
    // no limit); none when the time ran out. Two receivers never get the same message. Without wantBody
    // the message comes without its body. MQ_ERROR_ACCESS_DENIED unless opened for receiving.
    Result<std::optional<Message>> receive(uint32_t timeoutMs, Transaction transaction = Transaction::None,
                                           bool wantBody = true);
    // The first message, left in the queue. Allowed with receive or peek access.
    Result<std::optional<Message>> peek(uint32_t timeoutMs, bool wantBody = true);
    void close();

    struct Impl;

private:
    explicit Queue(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace trellis::msmq
