// Inside view: the state of a thread's message queue, shared by message.cpp, window.cpp and thread.cpp.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/message.h"
#include "kernel/waiter.h"

namespace trellis::kernel::detail {

class ThreadState;

struct PostedMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
};

// A SendMessage from another thread, waiting in the target's queue. result and done are written under
// the sender's mutex.
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool unicode;  // the sender's form (text messages are converted to the window's)
    std::shared_ptr<ThreadState> sender;
    LRESULT result = 0;
    bool done = false;
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    uint32_t interval;
    uint64_t due;  // ticks
    TIMERPROC proc;
};

class ThreadState {
public:
    explicit ThreadState(DWORD id, std::shared_ptr<Waiter> w) : tid(id), waiter(std::move(w)) {}

    const DWORD tid;
    const std::shared_ptr<Waiter> waiter;

    std::mutex mutex;  // everything below
    bool alive = true;
    std::deque<PostedMessage> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    DWORD changed = 0;     // QS_ bits of input arrived since the owner last looked
    // The owner sleeps until new input (GetMessage, MsgWait..., SendMessage). Set under the mutex after
    // the owner found nothing, so a poster (who reads it under the mutex) cannot miss it; cleared
    // without the mutex (a late reader only wakes the owner once too often).
    std::atomic<bool> waiting{false};

    void wakeIfWaiting() {
        if (waiting.load(std::memory_order_relaxed)) waiter->wake();
    }
};

// The calling thread's queue, made if `create` (null once the thread has ended).
std::shared_ptr<ThreadState> currentQueue(bool create = true);
// A running thread's queue, or null.
std::shared_ptr<ThreadState> queueOf(DWORD tid);
// At the end of a thread: the queue closes, pending senders get 0, its windows are destroyed (without
// messages). Runs once, from CreateThread's trampoline or the thread's exit.
void endThread();

// Runs the messages sent to this thread by other threads (all of them, or one taken off the queue).
void runSentMessages(ThreadState& queue);
void runSent(ThreadState& queue, SentMessage& message);
BOOL post(ThreadState& queue, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The window's timers stop; its posted messages are dropped; messages sent to it return 0.
void forgetWindow(ThreadState& queue, HWND hwnd);

}  // namespace trellis::kernel::detail
