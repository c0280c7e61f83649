// Inside view: how a thread blocks. Every thread has one Waiter (a futex word); whatever it waits for
// (events, thread ends, its message queue, a sent message's reply) wakes that Waiter, and the thread
// checks again what it waits for. Deadlines are in ticks of kernel::clock().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/types.h"

namespace trellis::kernel::detail {

inline constexpr uint64_t kForever = UINT64_MAX;

class Waiter {
public:
    // Any thread. Cheap when the owner is not asleep (no system call).
    void wake();
    // The owner only: returns when woken (a wake before the call counts), at the deadline, or
    // spuriously; the caller checks its condition again in every case.
    void wait(uint64_t deadline);

private:
    enum : uint32_t { kIdle, kWoken, kSleeping };
    std::atomic<uint32_t> state_{kIdle};
};

// The calling thread's Waiter (shared, so that a waker can hold it past the thread's end).
const std::shared_ptr<Waiter>& currentWaiter();

// The deadline `ms` milliseconds from now by the clock; INFINITE gives kForever.
uint64_t deadlineAfter(DWORD ms);
inline bool reached(uint64_t deadline, uint64_t now) { return deadline != kForever && now >= deadline; }

}  // namespace trellis::kernel::detail
