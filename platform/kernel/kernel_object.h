// Inside view: kernel objects behind HANDLEs and the one wait loop that WaitForMultipleObjects and
// MsgWaitForMultipleObjectsEx share.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kernel/sync.h"
#include "kernel/waiter.h"

namespace trellis::kernel::detail {

class TRELLIS_EXPORT KernelObject {
public:
    virtual ~KernelObject() = default;
};

// An object a thread can wait for. Waiting threads register their Waiter; a change to signalled wakes
// them all and each checks again (an auto-reset event is taken by one of them, under the object's lock).
class Waitable : public KernelObject {
public:
    std::mutex mutex;
    // Under mutex.
    virtual bool signaled() const = 0;
    virtual void acquire() {}
    void addWaiter(const std::shared_ptr<Waiter>& w) { waiters_.push_back(w); }
    void removeWaiter(const std::shared_ptr<Waiter>& w);
    // Under mutex: who is to be woken, once the mutex is released (a woken thread goes straight for it).
    std::vector<std::shared_ptr<Waiter>> waitersToWake() const { return waiters_; }

private:
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

inline void wake(const std::vector<std::shared_ptr<Waiter>>& waiters) {
    for (auto& w : waiters) w->wake();
}

// Exported for the platform libraries above the kernel that keep objects of their own behind HANDLEs
// (security: tokens and files), so that CloseHandle closes those too.
TRELLIS_EXPORT HANDLE insertHandle(std::shared_ptr<KernelObject> object);
TRELLIS_EXPORT std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> lookup(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}

// The message queue's part of MsgWaitForMultipleObjectsEx. arm() is called once per round, before the
// thread sleeps: true when the input it waits for is there; otherwise it asks the queue to wake the
// thread at new input and may bring the deadline forward (the next due timer). disarm() after the sleep.
class InputWatch {
public:
    virtual bool arm(uint64_t& deadline) = 0;
    virtual void disarm() = 0;

protected:
    ~InputWatch() = default;
};

// WAIT_OBJECT_0 + i for the signalled handle i (WAIT_OBJECT_0 for all of them with waitAll),
// WAIT_OBJECT_0 + handles.size() for input, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD waitForObjects(std::span<const HANDLE> handles, bool waitAll, uint64_t deadline, InputWatch* input);

}  // namespace trellis::kernel::detail
