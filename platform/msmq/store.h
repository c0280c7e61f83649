// The queue store (internal): queues.db in the machine directory, its schema, and the SQL of every queue
// and message operation. Each operation is one transaction; failures come back as HRESULTs.
#pragma once

#include <optional>

#include "msmq/queue.h"

namespace trellis::msmq::detail {

inline constexpr int kSchemaVersion = 1;
// 'TRMQ' in the database header: a queue store of this platform.
inline constexpr int kApplicationId = 0x54524D51;

Result<QueueInfo> insertQueue(const PathName& path, const CreateOptions& options, int64_t now);
// MQ_ERROR_QUEUE_NOT_FOUND when there is none.
Result<QueueInfo> queueByName(const PathName& path);
// Absent when the queue has been deleted.
Result<std::optional<QueueInfo>> queueById(int64_t id);
// The deleted queue's id; MQ_ERROR_QUEUE_NOT_FOUND when there is none.
Result<int64_t> removeQueue(const PathName& path);
HRESULT updateLabel(const PathName& path, std::u16string_view label, int64_t now);

// Adds the message to the queue (which must still exist: MQ_ERROR_QUEUE_DELETED) and fills in its
// sequence, machine and times.
HRESULT insertMessage(int64_t queue, Message& message, int64_t now);
// The queue's first message, taken out when `remove`. A message whose stored bytes do not decode is set
// aside (marked damaged, never handed out again) and reported as MQ_ERROR_MESSAGE_STORAGE_FAILED.
Result<std::optional<Message>> firstMessage(int64_t queue, bool remove, bool wantBody);

// The directory of the queues' wake-up files, made when missing (0700).
Result<std::string> wakeDirectory();

}  // namespace trellis::msmq::detail
