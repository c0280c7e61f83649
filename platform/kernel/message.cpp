// Per-thread message queues: posting, sending across threads, retrieval, timers and the waits that
// watch the queue.
#include "kernel/message.h"

#include <algorithm>
#include <unordered_map>

#include "kernel/clock.h"
#include "kernel/kernel_object.h"
#include "kernel/message_queue.h"
#include "kernel/module.h"
#include "kernel/thread.h"
#include "kernel/window_table.h"

namespace trellis::kernel::detail {
namespace {

constexpr size_t kQueueLimit = 10000;  // the system's limit of posted messages per queue

// Finds a thread's queue by thread id. This mutex guards only the map; each queue has its own, and
// the code here does not hold both at once.
struct Queues {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<ThreadState>> byThread;
};
Queues& queues() {
    static Queues* q = new Queues;  // threads may end while the process runs its exit handlers
    return *q;
}

// Trivially destructible, so that it can still be read while the thread's other objects are destroyed.
thread_local bool threadEnded = false;

// Its destructor runs endThread() when the thread exits, so senders waiting for this thread are
// answered even if nothing else ended its queue.
struct QueueHolder {
    std::shared_ptr<ThreadState> state;
    ~QueueHolder() { endThread(); }
};
thread_local QueueHolder holder;

std::atomic<UINT_PTR> nextTimerId{1};

// Hands the result to the waiting sender. `result` and `done` are set under the sender's mutex,
// the one sendMessage() holds when it reads them, and the wake follows after unlocking.
void complete(SentMessage& message, LRESULT result) {
    std::shared_ptr<ThreadState> sender = message.sender;
    {
        std::lock_guard lock(sender->mutex);
        message.result = result;
        message.done = true;
    }
    sender->waiter->wake();
}

// What GetMessage and PeekMessage look for.
struct Filter {
    HWND hwnd = nullptr;  // null: all; (HWND)-1: thread messages; else one window
    UINT min = 0, max = 0;

    bool window(HWND h) const {
        if (!hwnd) return true;
        if (hwnd == reinterpret_cast<HWND>(LONG_PTR(-1))) return h == nullptr;
        return h == hwnd;
    }
    // 0 and 0 mean no limit; otherwise both ends are included.
    bool range(UINT m) const { return (min == 0 && max == 0) || (m >= min && m <= max); }
};

// hwnd must be null, -1, or a window of this thread.
bool makeFilter(HWND hwnd, UINT min, UINT max, Filter& f) {
    f.min = min, f.max = max;
    if (!hwnd || hwnd == reinterpret_cast<HWND>(LONG_PTR(-1))) {
        f.hwnd = hwnd;
        return true;
    }
    // The filter keeps the window's own handle, not the caller's value, because queued messages
    // and timers carry w->hwnd() and are compared with it.
    auto w = localWindow(hwnd);
    if (!w || w->tid != GetCurrentThreadId()) return false;
    f.hwnd = w->hwnd();
    return true;
}

// Under the queue's mutex.
uint64_t nextTimerDue(const ThreadState& q, const Filter& f) {
    // kForever if no timer matches or the range leaves out WM_TIMER, so a wait with this deadline
    // ends only by a wake.
    uint64_t next = kForever;
    if (!f.range(WM_TIMER)) return next;
    for (const Timer& t : q.timers)
        if (f.window(t.hwnd)) next = std::min(next, t.due);
    return next;
}

// What is in the queue at this moment, as opposed to q.changed, which records what arrived since
// the last look. Needs the queue's mutex. A pending quit counts as a posted message.
DWORD currentBits(const ThreadState& q) {
    DWORD bits = 0;
    if (!q.posted.empty() || q.quit) bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    if (!q.sent.empty()) bits |= QS_SENDMESSAGE;
    if (nextTimerDue(q, Filter{}) <= trellis::kernel::clock().ticks()) bits |= QS_TIMER;
    return bits;
}

// Under the queue's mutex: the next message by the system's order, removed if asked.
bool take(ThreadState& q, const Filter& f, bool remove, MSG* out) {
    // Looking at the queue counts as having seen all of it, even if nothing matches or the message
    // stays. A later wait without MWMO_INPUTAVAILABLE then ends only for newer input or a due
    // timer.
    q.changed = 0;
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!f.window(it->hwnd) || !f.range(it->message)) continue;
        *out = MSG{it->hwnd, it->message, it->wParam, it->lParam, it->time, {0, 0}};
        if (remove) q.posted.erase(it);
        return true;
    }
    // The quit flag is looked at only when no posted message matched, so WM_QUIT comes after
    // those. The message range does not hold it back, but a filter for one window does.
    if (q.quit && (!f.hwnd || f.hwnd == reinterpret_cast<HWND>(LONG_PTR(-1)))) {
        *out = MSG{nullptr, WM_QUIT, WPARAM(q.quitCode), 0, GetTickCount(), {0, 0}};
        if (remove) q.quit = false;
        return true;
    }
    if (f.range(WM_TIMER) && !q.timers.empty()) {
        uint64_t now = trellis::kernel::clock().ticks();
        Timer* due = nullptr;
        // Picks the timer that has been due longest; on a tie the one earlier in the list wins.
        for (Timer& t : q.timers)
            if (t.due <= now && f.window(t.hwnd) && (!due || t.due < due->due)) due = &t;
        // WM_TIMER is made on demand and not stored, so missed periods collapse into one message.
        // With an interval of 100 and due at 1000, a removal at 1350 yields one message and sets
        // the next due time to 1450. Without removal the timer stays due.
        if (due) {
            *out = MSG{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), DWORD(now), {0, 0}};
            if (remove) due->due = now + due->interval;
            return true;
        }
    }
    return false;
}

// Returns -1 on error, 0 for WM_QUIT and nonzero for other messages. Each round runs one sent
// message if there is one, then looks for a posted message, quit or timer, and sleeps only when
// there is neither.
BOOL getMessage(MSG* msg, HWND hwnd, UINT min, UINT max) {
    auto q = currentQueue();
    if (!msg || !q) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Filter f;
    if (!makeFilter(hwnd, min, max, f)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    for (;;) {
        std::shared_ptr<SentMessage> sent;
        uint64_t deadline;
        {
            std::lock_guard lock(q->mutex);
            if (!q->sent.empty()) {
                // Taken out under the lock but run after it is released, because the window
                // procedure may post to this same queue and would block on its mutex.
                sent = std::move(q->sent.front());
                q->sent.pop_front();
            } else {
                if (take(*q, f, true, msg)) return msg->message != WM_QUIT;
                // Set under the same mutex that post() holds when it queues and reads the flag. So
                // a message is either found by take() above or its poster sees the flag and wakes
                // this thread. The mutex gives the ordering, which is why relaxed access is
                // enough.
                q->waiting.store(true, std::memory_order_relaxed);
                deadline = nextTimerDue(*q, f);
            }
        }
        if (sent) {
            runSent(*q, *sent);
            continue;
        }
        // The wait ends at a wake or when the next matching timer is due. The loop then checks
        // everything again, so a wake without a matching message does no harm.
        q->waiter->wait(deadline);
        q->waiting.store(false, std::memory_order_relaxed);
    }
}

BOOL peekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT flags) {
    auto q = currentQueue();
    if (!msg || !q) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Filter f;
    if (!makeFilter(hwnd, min, max, f)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Sent messages are delivered on each peek, whatever the filter says and even if the peek then
    // finds nothing. The lock is taken only afterwards, since their window procedures may use the
    // queue.
    runSentMessages(*q);
    std::lock_guard lock(q->mutex);
    return take(*q, f, flags & PM_REMOVE, msg);
}

LRESULT dispatchMessage(const MSG* msg) {
    if (!msg) return 0;
    if (msg->message == WM_TIMER && msg->lParam) {
        // Only a procedure that a timer of this thread named is called: lParam of a posted WM_TIMER
        // is anybody's number.
        TIMERPROC proc = nullptr;
        if (auto q = currentQueue(false)) {
            std::lock_guard lock(q->mutex);
            for (const Timer& t : q->timers)
                if (t.hwnd == msg->hwnd && t.id == msg->wParam && reinterpret_cast<LPARAM>(t.proc) == msg->lParam) proc = t.proc;
        }
        // Called after unlocking, because the procedure may call SetTimer or KillTimer, which lock
        // the same queue. If the timer was killed after its message was taken, no procedure is
        // found and the message goes to the window, if it has one.
        if (proc) {
            proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
            return 0;
        }
    }
    if (!msg->hwnd) return 0;
    auto w = localWindow(msg->hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (w->tid != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    return callWindow(*w, msg->message, msg->wParam, msg->lParam, w->unicode);
}

// Fails for a thread that has no queue yet; a thread gets one at its first currentQueue() call,
// which ensureMessageQueue() can bring about early.
BOOL postThreadMessage(DWORD tid, UINT message, WPARAM wParam, LPARAM lParam) {
    auto q = queueOf(tid);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return post(*q, nullptr, message, wParam, lParam);
}

BOOL postMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Without a window the message goes to the calling thread's own queue.
    if (!hwnd) {
        auto q = currentQueue();
        if (!q) return FALSE;
        return post(*q, nullptr, message, wParam, lParam);
    }
    auto w = localWindow(hwnd);
    if (!w) {
        // A handle that is not local but that IsWindow() accepts gives "access denied"; any other
        // is an invalid handle.
        SetLastError(IsWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return post(*w->owner, w->hwnd(), message, wParam, lParam);
}

// The queue's part of MsgWaitForMultipleObjectsEx.
class QueueWatch final : public InputWatch {
public:
    QueueWatch(ThreadState& q, DWORD mask, bool available) : q_(q), mask_(mask), available_(available) {}
    bool arm(uint64_t& deadline) override {
        std::lock_guard lock(q_.mutex);
        DWORD now = currentBits(q_);
        // Without `available`, only input that arrived since the last look ends the wait. If a
        // message was posted and then seen by a peek that left it there, this wait sleeps on,
        // while one with MWMO_INPUTAVAILABLE returns at once. Due timers count either way.
        DWORD seen = available_ ? now : (q_.changed | (now & QS_TIMER));
        if (seen & mask_) return true;
        // Set under the lock together with the check above, so that input arriving from here on
        // finds the flag and wakes the thread.
        q_.waiting.store(true, std::memory_order_relaxed);
        if (mask_ & QS_TIMER) deadline = std::min(deadline, nextTimerDue(q_, Filter{}));
        return false;
    }
    void disarm() override { q_.waiting.store(false, std::memory_order_relaxed); }

private:
    ThreadState& q_;
    const DWORD mask_;
    const bool available_;
};

}  // namespace

// Makes the calling thread's queue on first use unless `create` is false. After endThread() the
// answer is null, so destructors that run late in the thread cannot register a second queue.
std::shared_ptr<ThreadState> currentQueue(bool create) {
    if (threadEnded) return nullptr;
    if (holder.state || !create) return holder.state;
    auto q = std::make_shared<ThreadState>(GetCurrentThreadId(), currentWaiter());
    {
        auto& all = queues();
        std::lock_guard lock(all.mutex);
        all.byThread[q->tid] = q;
    }
    holder.state = q;
    return q;
}

std::shared_ptr<ThreadState> queueOf(DWORD tid) {
    auto& all = queues();
    std::lock_guard lock(all.mutex);
    auto it = all.byThread.find(tid);
    return it == all.byThread.end() ? nullptr : it->second;
}

void endThread() {
    if (threadEnded) return;
    // Set first, so that a second call, such as the one from QueueHolder's destructor, returns at
    // once.
    threadEnded = true;
    std::shared_ptr<ThreadState> q = std::move(holder.state);
    if (!q) return;
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
        std::lock_guard lock(q->mutex);
        // Under the lock, this splits senders into two groups: those already queued are moved to
        // `pending` and answered below, and those that come later see the flag and fail. None is
        // left waiting for this thread.
        q->alive = false;
        pending.swap(q->sent);
        q->posted.clear();
        q->timers.clear();
    }
    {
        auto& all = queues();
        std::lock_guard lock(all.mutex);
        auto it = all.byThread.find(q->tid);
        if (it != all.byThread.end() && it->second == q) all.byThread.erase(it);
    }
    // Done without this queue's lock, because complete() locks the sender's queue; two ending
    // threads that had sent to each other could otherwise block each other.
    for (auto& s : pending) complete(*s, 0);
    dropThreadWindows(q->tid);
}

// Runs until the queue of sent messages is empty, including those that arrive meanwhile. The lock
// is released around each one so that its window procedure can use the queue.
void runSentMessages(ThreadState& q) {
    for (;;) {
        std::shared_ptr<SentMessage> s;
        {
            std::lock_guard lock(q.mutex);
            if (q.sent.empty()) return;
            s = std::move(q.sent.front());
            q.sent.pop_front();
        }
        runSent(q, *s);
    }
}

void runSent(ThreadState& q, SentMessage& s) {
    LRESULT result = 0;
    try {
        // The window is looked up again because it may have been destroyed since the send; the
        // sender then gets 0.
        auto w = localWindow(s.hwnd);
        if (w && w->tid == q.tid) result = callWindow(*w, s.message, s.wParam, s.lParam, s.unicode);
    } catch (...) {
        complete(s, 0);  // the sender must not wait for ever
        throw;
    }
    complete(s, result);
}

BOOL post(ThreadState& q, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD time = GetTickCount();
    bool wake;
    {
        std::lock_guard lock(q.mutex);
        // Callers may hold a reference to a queue whose thread has ended, so the flag is checked
        // under the lock that endThread() sets it under.
        if (!q.alive) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return FALSE;
        }
        // With 10000 messages waiting, the next post fails and nothing is dropped from the queue.
        if (q.posted.size() >= kQueueLimit) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return FALSE;
        }
        q.posted.push_back(PostedMessage{hwnd, message, wParam, lParam, time});
        q.changed |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
        wake = q.waiting.load(std::memory_order_relaxed);
    }
    if (wake) q.waiter->wake();  // after unlocking: the owner goes straight for the mutex
    return TRUE;
}

// Drops the window's posted messages and timers. Sent messages stay: runSent() finds the window
// gone and answers them with 0.
void forgetWindow(ThreadState& q, HWND hwnd) {
    std::lock_guard lock(q.mutex);
    std::erase_if(q.posted, [&](const PostedMessage& m) { return m.hwnd == hwnd; });
    std::erase_if(q.timers, [&](const Timer& t) { return t.hwnd == hwnd; });
}

LRESULT sendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool unicode) {
    auto w = localWindow(hwnd);
    if (!w) {
        SetLastError(IsWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Within one thread a send is a plain call that passes by the queue and any messages waiting
    // there.
    if (w->tid == GetCurrentThreadId()) return callWindow(*w, message, wParam, lParam, unicode);

    auto me = currentQueue();
    if (!me) return 0;
    // Shared by both sides: the target may still hold the record after this function has returned.
    // It names this thread's queue as the sender, which complete() locks and wakes.
    auto record = std::make_shared<SentMessage>(SentMessage{w->hwnd(), message, wParam, lParam, unicode, me});
    bool wakeTarget;
    {
        ThreadState& target = *w->owner;
        std::lock_guard lock(target.mutex);
        if (!target.alive) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        target.sent.push_back(record);
        target.changed |= QS_SENDMESSAGE;
        wakeTarget = target.waiting.load(std::memory_order_relaxed);
    }
    if (wakeTarget) w->owner->waiter->wake();
    // Meanwhile this thread serves what others send to it, so that two threads sending to each other
    // do not wait for ever.
    for (;;) {
        runSentMessages(*me);
        {
            std::lock_guard lock(me->mutex);
            // The order matters: the answer is checked first, then messages that arrived after
            // runSentMessages() returned, and only then is the thread marked as waiting, all under
            // one lock. Neither an answer nor a new sent message can slip in between unnoticed.
            if (record->done) return record->result;
            if (!me->sent.empty()) continue;
            me->waiting.store(true, std::memory_order_relaxed);
        }
        // There is no time limit; the wait ends when the target answers, or with result 0 when the
        // target's thread ends.
        me->waiter->wait(kForever);
        me->waiting.store(false, std::memory_order_relaxed);
    }
}

}  // namespace trellis::kernel::detail

namespace trellis::kernel {
void ensureMessageQueue() { detail::currentQueue(); }
}  // namespace trellis::kernel

using namespace trellis::kernel::detail;

extern "C" BOOL GetMessageA(LPMSG m, HWND h, UINT min, UINT max) { return getMessage(m, h, min, max); }
extern "C" BOOL GetMessageW(LPMSG m, HWND h, UINT min, UINT max) { return getMessage(m, h, min, max); }
extern "C" BOOL PeekMessageA(LPMSG m, HWND h, UINT min, UINT max, UINT f) { return peekMessage(m, h, min, max, f); }
extern "C" BOOL PeekMessageW(LPMSG m, HWND h, UINT min, UINT max, UINT f) { return peekMessage(m, h, min, max, f); }
extern "C" BOOL TranslateMessage(const MSG*) { return FALSE; }
extern "C" LRESULT DispatchMessageA(const MSG* m) { return dispatchMessage(m); }
extern "C" LRESULT DispatchMessageW(const MSG* m) { return dispatchMessage(m); }
extern "C" BOOL PostThreadMessageA(DWORD t, UINT m, WPARAM w, LPARAM l) { return postThreadMessage(t, m, w, l); }
extern "C" BOOL PostThreadMessageW(DWORD t, UINT m, WPARAM w, LPARAM l) { return postThreadMessage(t, m, w, l); }
extern "C" BOOL PostMessageA(HWND h, UINT m, WPARAM w, LPARAM l) { return postMessage(h, m, w, l); }
extern "C" BOOL PostMessageW(HWND h, UINT m, WPARAM w, LPARAM l) { return postMessage(h, m, w, l); }
// The A and W forms differ only here, in the flag passed on to callWindow().
extern "C" LRESULT SendMessageA(HWND h, UINT m, WPARAM w, LPARAM l) { return sendMessage(h, m, w, l, false); }
extern "C" LRESULT SendMessageW(HWND h, UINT m, WPARAM w, LPARAM l) { return sendMessage(h, m, w, l, true); }

extern "C" void PostQuitMessage(int code) {
    auto q = currentQueue();
    if (!q) return;
    std::lock_guard lock(q->mutex);
    // Quit is a flag, not a queue entry: take() delivers it after matching posted messages, and a
    // second call before that only replaces the exit code. No wake is needed, as the queue belongs
    // to the calling thread.
    q->quit = true;
    q->quitCode = code;
    q->changed |= QS_POSTMESSAGE;
}

extern "C" DWORD GetQueueStatus(UINT flags) {
    auto q = currentQueue();
    if (!q) return 0;
    std::lock_guard lock(q->mutex);
    // The high word tells what is there now, the low word what arrived since the last look. After
    // one post, asking for QS_POSTMESSAGE sets the bit in both words; asking again sets it only in
    // the high word, since just the requested bits are cleared.
    DWORD now = currentBits(*q) & flags, arrived = q->changed & flags;
    q->changed &= ~flags;
    return (now << 16) | arrived;
}

extern "C" BOOL WaitMessage() {
    // Waits without MWMO_INPUTAVAILABLE, so messages already seen by a peek but left in the queue
    // do not end it.
    return MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0) != WAIT_FAILED;
}

extern "C" DWORD MsgWaitForMultipleObjects(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD mask) {
    return MsgWaitForMultipleObjectsEx(n, handles, ms, mask, waitAll ? MWMO_WAITALL : 0);
}

extern "C" DWORD MsgWaitForMultipleObjectsEx(DWORD n, const HANDLE* handles, DWORD ms, DWORD mask, DWORD flags) {
    auto q = currentQueue();
    if (!q || (n && !handles) || (flags & ~DWORD(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    QueueWatch watch(*q, mask, flags & MWMO_INPUTAVAILABLE);
    return waitForObjects(std::span<const HANDLE>(handles, n), flags & MWMO_WAITALL, deadlineAfter(ms), &watch);
}

extern "C" UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    std::shared_ptr<ThreadState> q;
    HWND key = nullptr;
    if (hwnd) {
        auto w = localWindow(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // The timer goes into the queue of the window's thread, which need not be the caller; that
        // thread receives the WM_TIMER.
        q = w->owner;
        key = w->hwnd();
    } else {
        q = currentQueue();
        if (!q) return 0;
    }
    // An elapse of 0 becomes USER_TIMER_MINIMUM, which keeps a timer from being due again at once.
    uint32_t interval = std::clamp<uint32_t>(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    uint64_t due = trellis::kernel::clock().ticks() + interval;
    std::lock_guard lock(q->mutex);
    if (!q->alive) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    auto existing = [&](UINT_PTR timerId) {
        return std::find_if(q->timers.begin(), q->timers.end(), [&](const Timer& t) { return t.hwnd == key && t.id == timerId; });
    };
    UINT_PTR result;
    // For a window, its handle and the id name the timer, and setting it again replaces interval,
    // due time and procedure. Without a window the id counts only if such a timer exists: asking
    // for id 7 when there is none gives a new id from the counter.
    if (key || (id && existing(id) != q->timers.end())) {
        auto it = existing(id);
        if (it != q->timers.end()) *it = Timer{key, id, interval, due, proc};
        else q->timers.push_back(Timer{key, id, interval, due, proc});
        // 0 means failure to the caller, so a window's timer with id 0 reports 1.
        result = key && id == 0 ? 1 : id;
    } else {
        // Skips 0 and ids still in use, which matters once the counter has wrapped round.
        do result = nextTimerId++;
        while (result == 0 || existing(result) != q->timers.end());
        q->timers.push_back(Timer{nullptr, result, interval, due, proc});
    }
    q->wakeIfWaiting();  // its sleep may now end too late
    return result;
}

extern "C" BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    std::shared_ptr<ThreadState> q;
    HWND key = nullptr;
    if (hwnd) {
        auto w = localWindow(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        q = w->owner;
        key = w->hwnd();
    } else {
        // Does not create a queue: a thread without one has no timers to kill.
        q = currentQueue(false);
        if (!q) return FALSE;
    }
    std::lock_guard lock(q->mutex);
    // As WM_TIMER is not stored in the queue, removing the timer also removes a tick that was due
    // but not yet fetched.
    auto removed = std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == key && t.id == id; });
    if (!removed) SetLastError(ERROR_INVALID_PARAMETER);
    return removed ? TRUE : FALSE;
}
