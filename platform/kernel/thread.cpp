// CreateThread on POSIX threads. A thread's object is signalled after its start routine returned and
// its queue and windows were torn down, so whoever waits for it sees them gone.
#include "kernel/thread.h"

#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "kernel/kernel_object.h"
#include "kernel/message_queue.h"
#include "kernel/module.h"

namespace trellis::kernel::detail {
namespace {

// Runs a start routine on a detached pthread and shares one ThreadObject between that thread and
// the handles to it. CreateThread fills the object, starts threadMain and sleeps until the new
// thread has published its id. threadMain then waits out any suspension, runs the routine and ends
// in finish(), which records the exit code and wakes the waiters. startMutex guards tid and
// suspended; the exit state is written under the inherited mutex.
class ThreadObject final : public Waitable {
public:
    bool signaled() const override { return ended_; }

    LPTHREAD_START_ROUTINE routine = nullptr;
    LPVOID parameter = nullptr;

    // Start-up (the id published, the resumption of a suspended thread) waits on no clock.
    std::mutex startMutex;
    std::condition_variable startChanged;
    DWORD tid = 0;
    bool suspended = false;

    void finish(DWORD code) {
        std::vector<std::shared_ptr<Waiter>> waiting;
        {
            // The exit state is set and the waiters are collected under one lock, but woken after
            // its release, so that a woken thread does not run into a mutex still held here.
            std::lock_guard lock(mutex);
            exitCode_ = code;
            ended_ = true;
            waiting = waitersToWake();
        }
        wake(waiting);
    }
    DWORD exitCode() {
        std::lock_guard lock(mutex);
        return ended_ ? exitCode_ : DWORD(STILL_ACTIVE);
    }

private:
    bool ended_ = false;
    DWORD exitCode_ = 0;
};

// Ids cached per thread (and the process's), dropped in a forked child.
thread_local DWORD cachedTid = 0;
std::atomic<DWORD> cachedPid{0};

void forgetIdsInChild() {
    // A forked child starts with just the thread that called fork, and this handler runs on it, so
    // clearing its one thread_local copy is enough.
    cachedTid = 0;
    cachedPid = 0;
}
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, forgetIdsInChild);

void* threadMain(void* arg) {
    // Takes over the reference that CreateThread put on the heap, so the object lives until this
    // function returns even if its handle is closed first.
    std::shared_ptr<ThreadObject> self = std::move(*static_cast<std::shared_ptr<ThreadObject>*>(arg));
    delete static_cast<std::shared_ptr<ThreadObject>*>(arg);
    {
        std::unique_lock lock(self->startMutex);
        self->tid = GetCurrentThreadId();
        self->startChanged.notify_all();
        self->startChanged.wait(lock, [&] { return !self->suspended; });
    }
    DWORD code = self->routine(self->parameter);
    endThread();
    self->finish(code);
    return nullptr;
}

}  // namespace
}  // namespace trellis::kernel::detail

using namespace trellis::kernel::detail;

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                               DWORD flags, LPDWORD threadId) {
    if (!routine || (flags & ~DWORD(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<ThreadObject>();
    object->routine = routine;
    object->parameter = parameter;
    // These writes need no lock because the thread does not exist yet; below pthread_create they
    // would race with threadMain.
    object->suspended = flags & CREATE_SUSPENDED;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // pthread_attr_setstacksize refuses sizes under PTHREAD_STACK_MIN, so a request of 1 byte is
    // raised to that minimum.
    if (stackSize) pthread_attr_setstacksize(&attributes, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
    auto* start = new std::shared_ptr<ThreadObject>(object);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, threadMain, start);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete start;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD tid;
    {
        std::unique_lock lock(object->startMutex);
        // Testing the id also covers a thread that published it before this wait began, whose
        // notification is already past.
        object->startChanged.wait(lock, [&] { return object->tid != 0; });
        tid = object->tid;
    }
    if (threadId) *threadId = tid;
    return insertHandle(object);
}

extern "C" DWORD ResumeThread(HANDLE h) {
    auto object = lookup<ThreadObject>(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return DWORD(-1);
    }
    std::lock_guard lock(object->startMutex);
    if (!object->suspended) return 0;
    object->suspended = false;
    object->startChanged.notify_all();
    return 1;
}

extern "C" BOOL GetExitCodeThread(HANDLE h, LPDWORD code) {
    auto object = lookup<ThreadObject>(h);
    if (!object || !code) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *code = object->exitCode();
    return TRUE;
}

extern "C" DWORD GetThreadId(HANDLE h) {
    auto object = lookup<ThreadObject>(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::lock_guard lock(object->startMutex);
    return object->tid;
}

extern "C" DWORD GetCurrentThreadId() {
    if (!cachedTid) cachedTid = DWORD(syscall(SYS_gettid));
    return cachedTid;
}

extern "C" DWORD GetCurrentProcessId() {
    DWORD pid = cachedPid.load(std::memory_order_relaxed);
    // Threads racing here store the same pid, so relaxed order is enough.
    if (!pid) cachedPid.store(pid = DWORD(getpid()), std::memory_order_relaxed);
    return pid;
}
