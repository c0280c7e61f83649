// Per-thread waiters on a futex word, and the set of threads sleeping towards a deadline (woken when
// the clock moves or is replaced, so that a manual clock never leaves a thread asleep).
#include "kernel/waiter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <unordered_set>

#include "kernel/clock.h"

namespace trellis::kernel::detail {
namespace {

void futexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Leaked on purpose: threads may still wait while the process runs its exit handlers.
struct Sleepers {
    std::mutex mutex;
    std::unordered_set<Waiter*> waiting;
};
Sleepers& sleepers() {
    static Sleepers* s = new Sleepers;
    return *s;
}

struct SleeperEntry {
    Waiter* waiter;
    explicit SleeperEntry(Waiter* w) : waiter(w) {
        std::lock_guard lock(sleepers().mutex);
        sleepers().waiting.insert(w);
    }
    ~SleeperEntry() {
        std::lock_guard lock(sleepers().mutex);
        sleepers().waiting.erase(waiter);
    }
};

}  // namespace

void Waiter::wake() {
    if (state_.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) futexWake(&state_);
}

void Waiter::wait(uint64_t deadline) {
    uint32_t expected = kIdle;
    if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
        state_.store(kIdle, std::memory_order_release);  // a wake came first
        return;
    }
    if (deadline == kForever) {
        futexWait(&state_, kSleeping, nullptr);
    } else {
        // Registered before the clock is read, so a move of the clock after the reading wakes us.
        SleeperEntry entry(this);
        Clock& c = trellis::kernel::clock();
        if (c.ticks() < deadline) {
            int64_t ns = c.realNanosecondsUntil(deadline);
            if (ns != 0) {
                timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
                futexWait(&state_, kSleeping, ns < 0 ? nullptr : &ts);
            }
        }
    }
    state_.store(kIdle, std::memory_order_release);
}

const std::shared_ptr<Waiter>& currentWaiter() {
    thread_local std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
    return waiter;
}

uint64_t deadlineAfter(DWORD ms) {
    if (ms == 0xFFFFFFFF) return kForever;
    return trellis::kernel::clock().ticks() + ms;
}

}  // namespace trellis::kernel::detail

namespace trellis::kernel {

void clockMoved() {
    auto& s = detail::sleepers();
    std::lock_guard lock(s.mutex);
    for (detail::Waiter* w : s.waiting) w->wake();
}

}  // namespace trellis::kernel
