// Handles, events, the wait loop, Sleep, critical sections and interlocked operations.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <unordered_map>

#include "base/text.h"
#include "kernel/clock.h"
#include "kernel/kernel_object.h"
#include "kernel/module.h"
#include "kernel/thread.h"

namespace trellis::kernel::detail {
namespace {

// Each entry owns a share of its object, so the object lives at least as long as some handle to it
// is open. The mutex guards the map and the counter together.
struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    uintptr_t next = 0x100;  // multiples of 4, never reused
};
HandleTable& handles() {
    static HandleTable* table = new HandleTable;  // outlives exit handlers that still close handles
    return *table;
}

// The mutex comes from Waitable and guards state_. signaled() and acquire() don't lock, so their
// caller must hold it, as waitForObjects does.
class Event final : public Waitable {
public:
    Event(bool manual, bool state) : manual_(manual), state_(state) {}
    bool signaled() const override { return state_; }
    void acquire() override {
        // An auto-reset event is consumed by the wait that takes it; a manual one stays set until
        // reset(). Two set() calls with no wait between them leave one signal, not two.
        if (!manual_) state_ = false;
    }
    void set() {
        // The shared pointers keep the waiters alive after the lock is dropped. Waking happens
        // outside it, so a woken thread doesn't run straight into a mutex this thread still holds.
        std::vector<std::shared_ptr<Waiter>> waiting;
        {
            std::lock_guard lock(mutex);
            state_ = true;
            waiting = waitersToWake();
        }
        wake(waiting);
    }
    void reset() {
        std::lock_guard lock(mutex);
        state_ = false;
    }

private:
    const bool manual_;
    bool state_;
};

struct NamedEvents {
    std::mutex mutex;
    // Weak, so a name alone doesn't keep its event alive. Once the last owner is gone, the next
    // creation under that name fills the slot with a new event.
    std::map<std::u16string, std::weak_ptr<Event>> byName;
};
NamedEvents& namedEvents() {
    static NamedEvents* n = new NamedEvents;
    return *n;
}

HANDLE createEvent(bool manual, bool initial, const std::u16string* name) {
    std::shared_ptr<Event> event;
    if (name) {
        auto& n = namedEvents();
        // Held from the search to the filling of the slot, so two threads creating the same name
        // end up with one event. The handle table's mutex is taken inside this one; keep that
        // order.
        std::lock_guard lock(n.mutex);
        auto& slot = n.byName[*name];
        event = slot.lock();
        if (event) {
            // The existing event gets one more handle, and the manual and initial arguments are
            // ignored.
            HANDLE h = insertHandle(event);
            SetLastError(ERROR_ALREADY_EXISTS);
            return h;
        }
        event = std::make_shared<Event>(manual, initial);
        slot = event;
    } else {
        event = std::make_shared<Event>(manual, initial);
    }
    HANDLE h = insertHandle(event);
    // Clears any earlier code, since callers tell a new event from an existing one by
    // ERROR_ALREADY_EXISTS.
    SetLastError(ERROR_SUCCESS);
    return h;
}

}  // namespace

// Call with the object's mutex held. Removes at most one entry and does nothing if the waiter
// isn't listed.
void Waitable::removeWaiter(const std::shared_ptr<Waiter>& w) {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
}

// The first handle is 0x100, the next 0x104. Every call makes a new handle, even for an object
// that already has one.
HANDLE insertHandle(std::shared_ptr<KernelObject> object) {
    auto& t = handles();
    std::lock_guard lock(t.mutex);
    uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// Returns a share of its own, so the object stays valid for the caller even if another thread
// closes the handle meanwhile.
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
    auto& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

// Each pass tests the objects, registers for wakeups where needed, then sleeps until a wakeup or
// the deadline. An empty handle list is accepted only with an input watch.
DWORD waitForObjects(std::span<const HANDLE> handles, bool waitAll, uint64_t deadline, InputWatch* input) {
    if (handles.size() > MAXIMUM_WAIT_OBJECTS || (handles.empty() && !input)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // These shares keep the objects alive through the whole wait, even if their handles are closed
    // during it.
    std::vector<std::shared_ptr<Waitable>> objects;
    objects.reserve(handles.size());
    for (HANDLE h : handles) {
        auto object = lookup<Waitable>(h);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    // With waitAll the objects are locked together, in address order.
    std::vector<Waitable*> ordered;
    if (waitAll) {
        for (auto& o : objects) ordered.push_back(o.get());
        std::sort(ordered.begin(), ordered.end());
        // After sorting, duplicates are neighbours. They are refused because locking the same
        // mutex twice would hang this thread. The common order keeps two such waits over the same
        // objects from blocking each other.
        if (std::adjacent_find(ordered.begin(), ordered.end()) != ordered.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
    }
    // A thread registers with each object the first time it finds it unsignalled, and leaves the one
    // it takes under the same lock: a wait that succeeds at once costs one lock per object.
    const std::shared_ptr<Waiter>& me = currentWaiter();
    std::vector<char> registered(objects.size(), 0);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        uint64_t wakeAt = deadline;
        bool done = false;
        if (waitAll && !objects.empty()) {
            // All locks are held across the test and the taking, so either every object is
            // acquired or none is. An auto-reset event isn't consumed while another object is
            // still unsignalled.
            for (Waitable* o : ordered) o->mutex.lock();
            bool all = std::all_of(ordered.begin(), ordered.end(), [](Waitable* o) { return o->signaled(); });
            // Input is armed only once all objects are signalled, so the disarm() calls further
            // down can come without an arm() before them.
            if (all && (!input || input->arm(wakeAt))) {
                for (Waitable* o : ordered) o->acquire();
                result = WAIT_OBJECT_0;
                done = true;
            } else if (!registered[0]) {
                // Registered under the same locks as the test, so a set() that follows finds this
                // waiter. All objects register together, which is why registered[0] speaks for the
                // rest.
                for (Waitable* o : ordered) o->addWaiter(me);
                std::fill(registered.begin(), registered.end(), 1);
            }
            for (Waitable* o : ordered) o->mutex.unlock();
            if (done && input) input->disarm();
        } else {
            // The lowest signalled index wins and the scan stops there. With objects 0 and 2
            // signalled, the result is WAIT_OBJECT_0 and object 2 is left untouched.
            for (size_t i = 0; i < objects.size() && !done; ++i) {
                std::lock_guard lock(objects[i]->mutex);
                if (objects[i]->signaled()) {
                    objects[i]->acquire();
                    if (registered[i]) objects[i]->removeWaiter(me), registered[i] = 0;
                    result = WAIT_OBJECT_0 + DWORD(i);
                    done = true;
                } else if (!registered[i]) {
                    objects[i]->addWaiter(me);
                    registered[i] = 1;
                }
            }
            // Input ranks after all the objects and is reported as one index past them:
            // WAIT_OBJECT_0 + 3 for three handles.
            if (!done && input && input->arm(wakeAt)) {
                input->disarm();
                result = WAIT_OBJECT_0 + DWORD(objects.size());
                done = true;
            }
        }
        if (done) break;
        // Tested after the objects, so a wait whose deadline has already passed still looks at
        // them once and can succeed.
        if (reached(deadline, trellis::kernel::clock().ticks())) {
            if (input) input->disarm();
            result = WAIT_TIMEOUT;
            break;
        }
        // A wakeup is only a hint: another thread may have taken the event first, so the loop
        // tests everything again.
        me->wait(std::min(wakeAt, deadline));
        if (input) input->disarm();
    }
    // Runs after success and timeout alike; a registration left behind would let later signals
    // wake this thread for a wait that is over.
    for (size_t i = 0; i < objects.size(); ++i) {
        if (!registered[i]) continue;
        std::lock_guard lock(objects[i]->mutex);
        objects[i]->removeWaiter(me);
    }
    return result;
}

}  // namespace trellis::kernel::detail

using namespace trellis::kernel::detail;

namespace {

// The critical section's futex word.
std::atomic_ref<LONG> lockWord(CRITICAL_SECTION* cs) { return std::atomic_ref<LONG>(cs->LockCount); }
// Relaxed access is enough: only a thread itself stores its own id here, so it reads that id back
// only while it holds the section.
std::atomic_ref<HANDLE> owner(CRITICAL_SECTION* cs) { return std::atomic_ref<HANDLE>(cs->OwningThread); }

HANDLE selfId() { return reinterpret_cast<HANDLE>(uintptr_t(GetCurrentThreadId())); }

// Moves the word from 0 (free) to 1 (held, no sleeper known). The acquire pairs with the release
// in LeaveCriticalSection, so the new owner sees what the last one wrote.
bool tryLock(CRITICAL_SECTION* cs) {
    LONG expected = 0;
    return lockWord(cs).compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

// FUTEX_WAIT sleeps only if the word still equals value. The result is dropped because the waiting
// caller retests the word in a loop.
void futex(LONG* word, int op, LONG value) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, nullptr, nullptr, 0);
}

}  // namespace

extern "C" HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCSTR name) {
    if (!name) return createEvent(manual, initial, nullptr);
    // Converted to UTF-16 so that CreateEventA and CreateEventW share one set of names.
    std::u16string wide = trellis::toUtf16(name);
    return createEvent(manual, initial, &wide);
}

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCWSTR name) {
    if (!name) return createEvent(manual, initial, nullptr);
    std::u16string wide(name);
    return createEvent(manual, initial, &wide);
}

extern "C" BOOL SetEvent(HANDLE h) {
    auto event = lookup<Event>(h);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->set();
    return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE h) {
    auto event = lookup<Event>(h);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->reset();
    return TRUE;
}

extern "C" BOOL CloseHandle(HANDLE h) {
    auto& t = handles();
    std::shared_ptr<KernelObject> object;  // destroyed outside the lock
    // Declared after object and so destroyed before it: the table is unlocked by the time the last
    // share may go, and a destructor that closes handles itself can't deadlock here.
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object = std::move(it->second);
    t.objects.erase(it);
    return TRUE;
}

extern "C" DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
    return waitForObjects(std::span<const HANDLE>(&h, 1), false, deadlineAfter(ms), nullptr);
}

extern "C" DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    if (count && !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return waitForObjects(std::span<const HANDLE>(handles, count), waitAll, deadlineAfter(ms), nullptr);
}

extern "C" void Sleep(DWORD ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    // Fixed once, so early wakeups don't lengthen the sleep.
    uint64_t deadline = deadlineAfter(ms);
    Waiter* me = currentWaiter().get();
    while (!reached(deadline, trellis::kernel::clock().ticks())) me->wait(deadline);
}

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION cs) { InitializeCriticalSectionAndSpinCount(cs, 0); }

// The reset record must read as free: LockCount 0 and no owner. Calling this on a section in use
// would drop its lock.
extern "C" BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
    *cs = CRITICAL_SECTION{};
    cs->SpinCount = spin;
    return TRUE;
}

extern "C" void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    HANDLE self = selfId();
    if (owner(cs).load(std::memory_order_relaxed) == self) {
        // Needs no atomic, since only the owner touches the count.
        ++cs->RecursionCount;
        return;
    }
    for (ULONG_PTR i = 0; i < cs->SpinCount; ++i) {
        // The plain load comes first so that spinning threads don't keep writing to a held lock's
        // cache line.
        if (lockWord(cs).load(std::memory_order_relaxed) == 0 && tryLock(cs)) goto owned;
    }
    // Example: A holds with 1; B swaps in 2, gets 1 and sleeps. A leaves, gets 2 back and wakes B,
    // which swaps in 2 again, gets 0 and owns the section. The word stays 2 because others may
    // still be asleep.
    if (!tryLock(cs)) {
        // 2: held, and someone may sleep on it (so the leaver wakes one).
        while (lockWord(cs).exchange(2, std::memory_order_acquire) != 0) futex(&cs->LockCount, FUTEX_WAIT_PRIVATE, 2);
    }
owned:
    owner(cs).store(self, std::memory_order_relaxed);
    cs->RecursionCount = 1;
}

extern "C" BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    HANDLE self = selfId();
    if (owner(cs).load(std::memory_order_relaxed) == self) {
        ++cs->RecursionCount;
        return TRUE;
    }
    // Neither spins nor marks the word 2, so a failed try leaves no trace.
    if (!tryLock(cs)) return FALSE;
    owner(cs).store(self, std::memory_order_relaxed);
    cs->RecursionCount = 1;
    return TRUE;
}

extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (owner(cs).load(std::memory_order_relaxed) != selfId()) return;  // not held by this thread
    if (--cs->RecursionCount > 0) return;
    // Cleared before the word is released; afterwards it could wipe out the id of the next owner.
    owner(cs).store(nullptr, std::memory_order_relaxed);
    // If the old value was 1, nobody sleeps and the system call is skipped.
    if (lockWord(cs).exchange(0, std::memory_order_release) == 2) futex(&cs->LockCount, FUTEX_WAKE_PRIVATE, 1);
}

extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION) {}

extern "C" LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
extern "C" LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
extern "C" LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value before the addition, whereas InterlockedIncrement and InterlockedDecrement
// return the one after.
extern "C" LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
extern "C" LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // On a mismatch the builtin writes the current value into comparand; on a match they are
    // already equal. Either way the old value is returned: with *p = 5 and exchange 9, comparand 5
    // stores 9, comparand 4 stores nothing, and both return 5.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
extern "C" LONGLONG InterlockedIncrement64(LONGLONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
extern "C" LONGLONG InterlockedDecrement64(LONGLONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
extern "C" LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
extern "C" LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
extern "C" LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
extern "C" PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
extern "C" PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    // As with the integer forms, the exchange took place exactly when the returned pointer equals
    // the comparand passed in.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
