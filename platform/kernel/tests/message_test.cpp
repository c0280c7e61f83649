// Message queues: order and filters, WM_QUIT, waking blocked threads, sending across threads, timers.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel/module.h"
#include "messaging_fixture.h"

namespace trellis::testing {
namespace {

using KernelMessageQueue = MessagingTest;

// Takes out every message that passes the filter and returns their numbers in the order of
// retrieval, without dispatching them. The defaults, a null window and the range 0 to 0, let
// everything through, so a bare drain() also empties the queue for the next step.
std::vector<UINT> drain(HWND filter = nullptr, UINT min = 0, UINT max = 0) {
    std::vector<UINT> got;
    MSG msg;
    while (PeekMessageW(&msg, filter, min, max, PM_REMOVE)) got.push_back(msg.message);
    return got;
}

TEST_F(KernelMessageQueue, RetrievesInOrderThroughFilters) {
    HWND window = makeWindow();
    ASSERT_NE(window, nullptr);
    // The handle value -1 selects only messages that carry no window, which are those posted to
    // the thread.
    const HWND threadOnly = reinterpret_cast<HWND>(LONG_PTR(-1));
    // Each row: what is posted (to the window when the flag says so, else to the thread), the filter of
    // the first drain, what it yields, and what a drain without filter yields afterwards.
    struct Post {
        UINT message;
        bool toWindow;
    };
    struct Row {
        const char* what;
        std::vector<Post> posts;
        HWND filter;
        UINT min, max;
        std::vector<UINT> first, rest;
    } rows[] = {
        {"all, in order", {{WM_USER + 3, false}, {WM_USER + 1, true}, {WM_USER + 2, false}}, nullptr, 0, 0,
         {WM_USER + 3, WM_USER + 1, WM_USER + 2}, {}},
        {"range", {{WM_USER + 1, false}, {WM_USER + 5, false}, {WM_USER + 2, false}}, nullptr, WM_USER + 2, WM_USER + 9,
         {WM_USER + 5, WM_USER + 2}, {WM_USER + 1}},
        {"one message", {{WM_USER + 1, false}, {WM_USER + 2, false}}, nullptr, WM_USER + 2, WM_USER + 2, {WM_USER + 2}, {WM_USER + 1}},
        {"the window", {{WM_USER + 1, false}, {WM_USER + 2, true}, {WM_USER + 3, true}}, window, 0, 0,
         {WM_USER + 2, WM_USER + 3}, {WM_USER + 1}},
        {"thread messages", {{WM_USER + 1, true}, {WM_USER + 2, false}}, threadOnly, 0, 0, {WM_USER + 2}, {WM_USER + 1}},
    };
    for (const Row& row : rows) {
        for (const Post& p : row.posts) {
            BOOL ok = p.toWindow ? PostMessageW(window, p.message, 0, 0) : PostThreadMessageW(GetCurrentThreadId(), p.message, 0, 0);
            ASSERT_TRUE(ok) << row.what;
        }
        // The filtered drain must come first, since the second takes whatever is left and so gives
        // the next row an empty queue. In the "range" row 1, 5, 2 are posted: the filter 2 to 9
        // yields 5, 2 in order of posting, not of number, and 1 remains.
        EXPECT_EQ(drain(row.filter, row.min, row.max), row.first) << row.what;
        EXPECT_EQ(drain(), row.rest) << row.what;
    }
    DestroyWindow(window);
}

TEST_F(KernelMessageQueue, PeekWithoutRemoveLeavesTheMessage) {
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 11, 22));
    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, UINT(WM_USER));
    EXPECT_EQ(msg.wParam, 11u);
    EXPECT_EQ(msg.lParam, 22);
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(drain(), std::vector<UINT>{WM_USER});
}

TEST_F(KernelMessageQueue, QuitComesAfterPostedMessagesAndEndsGetMessage) {
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0);
    // The quit request is not queued in sequence: WM_QUIT is made only once no posted message is
    // left, so WM_USER + 2, posted later, is still retrieved before it.
    PostQuitMessage(7);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 0, 0);
    MSG msg;
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, UINT(WM_USER + 1));
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, UINT(WM_USER + 2));
    EXPECT_EQ(GetMessageW(&msg, nullptr, WM_USER, WM_USER), FALSE);  // WM_QUIT passes any range
    EXPECT_EQ(msg.message, UINT(WM_QUIT));
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // taken once
}

TEST_F(KernelMessageQueue, GetMessageRefusesBadArguments) {
    MSG msg;
    // An error is -1, which is neither TRUE nor FALSE, so a loop that tests for nonzero would go
    // on running after it.
    EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(uintptr_t(0x7FFF0000)), 0, 0), -1);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
}

TEST_F(KernelMessageQueue, PostingNeedsAQueue) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr), release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE t = startThread(
        [&] {
            SetEvent(ready);
            // Keeps the thread alive during the post below, so the refusal comes from the absent
            // queue and not from a thread that has ended.
            WaitForSingleObject(release, kBound);
            return DWORD(0);
        },
        &tid);
    WaitForSingleObject(ready, kBound);
    EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));  // a thread that never asked for a queue
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_THREAD_ID));
    SetEvent(release);
    joinThread(t);

    HANDLE queued = startThread(
        [&] {
            kernel::ensureMessageQueue();
            return DWORD(0);
        },
        &tid);
    // The id stays in tid after the join, but the queue it named ended with the thread.
    joinThread(queued);
    EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));  // its queue went with it
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_THREAD_ID));
    CloseHandle(ready);
    CloseHandle(release);
}

TEST_F(KernelMessageQueue, QueueHoldsAtMostTenThousandMessages) {
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, i, 0));
    EXPECT_FALSE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_QUOTA));
    // The refused post left nothing behind: exactly the 10000 accepted messages come out.
    EXPECT_EQ(drain().size(), 10000u);
}

// A thread blocked in GetMessage or in MsgWaitForMultipleObjects wakes at a post from another thread.
TEST_F(KernelMessageQueue, PostFromAnotherThreadWakesABlockedThread) {
    // Both events are auto-reset. Each successful wait on ready consumes the signal, so one event
    // can mark three successive steps of the thread.
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr), event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<DWORD> results;
    DWORD tid = 0;
    HANDLE t = startThread(
        [&] {
            // The queue must exist before ready is set; otherwise the post from the test thread
            // could arrive too early and fail.
            kernel::ensureMessageQueue();
            SetEvent(ready);
            MSG msg;
            if (GetMessageW(&msg, nullptr, 0, 0) != TRUE || msg.message != WM_USER + 1) return DWORD(1);
            SetEvent(ready);
            // New input is reported as WAIT_OBJECT_0 + nCount, one past the last handle. With one
            // handle a message gives 1 and the event gives 0.
            results.push_back(MsgWaitForMultipleObjectsEx(1, &event, kBound, QS_ALLINPUT, 0));
            // Takes WM_USER + 2 out, so that only the event can end the next wait.
            drain();
            SetEvent(ready);
            results.push_back(MsgWaitForMultipleObjectsEx(1, &event, kBound, QS_ALLINPUT, 0));
            return DWORD(0);
        },
        &tid);
    ASSERT_EQ(WaitForSingleObject(ready, kBound), DWORD(WAIT_OBJECT_0));
    PostThreadMessageW(tid, WM_USER + 1, 0, 0);
    ASSERT_EQ(WaitForSingleObject(ready, kBound), DWORD(WAIT_OBJECT_0));
    PostThreadMessageW(tid, WM_USER + 2, 0, 0);
    ASSERT_EQ(WaitForSingleObject(ready, kBound), DWORD(WAIT_OBJECT_0));
    SetEvent(event);
    joinThread(t);
    EXPECT_EQ(results, (std::vector<DWORD>{WAIT_OBJECT_0 + 1, WAIT_OBJECT_0}));
    CloseHandle(ready);
    CloseHandle(event);
}

TEST_F(KernelMessageQueue, MsgWaitCountsOnlyNewInputUnlessInputAvailableIsAsked) {
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0), DWORD(WAIT_OBJECT_0));
    MSG msg;
    // Peeking marks the input as seen even when the message stays. A plain wait then times out,
    // while MWMO_INPUTAVAILABLE still counts what is in the queue.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));  // now seen, still there
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), DWORD(WAIT_OBJECT_0));
    // The mask applies with that flag too: a posted message is not timer input.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_TIMER, MWMO_INPUTAVAILABLE), DWORD(WAIT_TIMEOUT));
    // The high word tells which kinds of input are in the queue now, the low word which are new
    // since the last check. Once the queue is drained both are zero.
    EXPECT_EQ(HIWORD(GetQueueStatus(QS_ALLINPUT)) & QS_POSTMESSAGE, QS_POSTMESSAGE);
    drain();
    EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), 0u);
}

TEST_F(KernelMessageQueue, DispatchCallsTheProcedureOfTheWindowOnly) {
    HWND window = makeWindow();
    PostMessageW(window, WM_USER + 7, 1, 2);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 8, 0, 0);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        // The message posted to the thread has no window, so there is no procedure to call and it
        // must not show up in the log.
        DispatchMessageW(&msg);
    }
    auto seen = windowLog().messages(window);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), UINT(WM_USER + 7)), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), UINT(WM_USER + 8)), 0);
    DestroyWindow(window);
}

// SendMessage to a window of another thread runs its procedure on that thread, while the sender
// serves what is sent to it meanwhile.
TEST_F(KernelMessageQueue, SendMessageAcrossThreadsRunsOnTheOwner) {
    HWND mine = makeWindow(u"mine");
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND theirs = nullptr;
    DWORD owner = 0;
    HANDLE t = startThread(
        [&] {
            theirs = makeWindow(u"theirs");
            SetEvent(ready);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            // Only the thread that created a window can destroy it, so this happens here after the
            // loop and not in the test body.
            DestroyWindow(theirs);
            return DWORD(0);
        },
        &owner);
    ASSERT_EQ(WaitForSingleObject(ready, kBound), DWORD(WAIT_OBJECT_0));
    {
        // The block ends the lock before the first SendMessageW, so the log's mutex is not held
        // while procedures run on either thread.
        std::lock_guard lock(windowLog().mutex);
        windowLog().answer = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> std::optional<LRESULT> {
            // The procedure of theirs sends back to a window whose thread is itself blocked in
            // SendMessageW. That thread must serve the call while it waits, or both would wait for
            // each other. It answers 5, and 5 + 100 = 105 is what the outer send returns.
            if (h == theirs && m == WM_USER + 1) return SendMessageW(mine, WM_USER + 2, 0, 0) + 100;  // back to us
            if (h == mine && m == WM_USER + 2) return 5;
            if (h == theirs && m == WM_USER + 3) {
                // Runs on the owner, so the quit request goes to the owner's queue and ends its
                // GetMessageW loop.
                PostQuitMessage(0);
                return 0;
            }
            return std::nullopt;
        };
    }
    EXPECT_EQ(SendMessageW(theirs, WM_USER + 1, 0, 0), 105);
    char16_t text[32];
    // The length excludes the terminating zero: 6 for "theirs", then 7 for "renamed".
    EXPECT_EQ(GetWindowTextW(theirs, text, 32), 6);  // another thread's window: read, not asked
    EXPECT_EQ(std::u16string(text), u"theirs");
    EXPECT_TRUE(SetWindowTextA(theirs, "renamed"));  // sent: runs on the owner
    EXPECT_EQ(GetWindowTextW(theirs, text, 32), 7);
    EXPECT_EQ(std::u16string(text), u"renamed");
    SendMessageW(theirs, WM_USER + 3, 0, 0);
    joinThread(t);

    DestroyWindow(mine);
    std::lock_guard lock(windowLog().mutex);
    for (const Logged& e : windowLog().entries) {
        // Every logged message must have run on the thread that owns its window, including the
        // nested send back to mine.
        if (e.hwnd == theirs) {
            EXPECT_EQ(e.thread, owner) << e.message;
        }
        if (e.hwnd == mine) {
            EXPECT_EQ(e.thread, GetCurrentThreadId()) << e.message;
        }
    }
    // The function refers to local variables of this test by reference, so it must be gone before
    // they are.
    windowLog().answer = nullptr;
}

TEST_F(KernelMessageQueue, SendMessageToAThreadThatEndsReturnsZero) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND theirs = nullptr;
    HANDLE t = startThread([&] {
        theirs = makeWindow();
        SetEvent(ready);
        // Wait until our message is queued, then end without running it.
        MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_SENDMESSAGE, 0);
        return DWORD(0);
    });
    ASSERT_EQ(WaitForSingleObject(ready, kBound), DWORD(WAIT_OBJECT_0));
    // The sender is blocked without a timeout; the end of the receiving thread has to release it,
    // with 0 as the result.
    EXPECT_EQ(SendMessageW(theirs, WM_USER, 0, 0), 0);
    joinThread(t);
    EXPECT_FALSE(IsWindow(theirs));
    // Just the two creation messages were logged: the pending WM_USER was dropped, not run late,
    // and the window went with its thread without a further message to its procedure.
    EXPECT_EQ(windowLog().messages(theirs), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    CloseHandle(ready);
}

// A timer procedure gets no context pointer, so the count is static. It outlives a single test and
// has to be set to 0 before use.
struct TimerCalls {
    static inline std::atomic<int> count{0};
    static void CALLBACK proc(HWND, UINT message, UINT_PTR, DWORD) {
        if (message == WM_TIMER) ++count;
    }
};

TEST_F(KernelMessageQueue, TimersFireByTheClockAndNeverPileUp) {
    ManualClockScope manual;
    // Without a window the id passed in names no existing timer, so a new one is chosen and
    // returned; later calls must use that value.
    UINT_PTR id = SetTimer(nullptr, 0, 1000, nullptr);
    ASSERT_NE(id, 0u);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    // The limit is exact: nothing at 999 ms, one message at 1000 ms.
    manual.clock.advance(999);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    manual.clock.advance(1);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_TIMER));
    EXPECT_EQ(msg.wParam, id);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    manual.clock.advance(10'000);  // ten intervals: still one WM_TIMER
    EXPECT_EQ(drain(), std::vector<UINT>{WM_TIMER});
    // A full interval makes the timer due again whatever the phase after the long jump. The post
    // comes after that moment and is still retrieved first, because timer messages wait until no
    // posted message is left.
    manual.clock.advance(1000);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    EXPECT_EQ(drain(), (std::vector<UINT>{WM_USER, WM_TIMER}));  // posted messages first

    EXPECT_EQ(SetTimer(nullptr, id, 5000, nullptr), id);  // reset: the next one is 5 s away
    manual.clock.advance(4999);
    EXPECT_TRUE(drain().empty());
    manual.clock.advance(1);
    EXPECT_EQ(drain(), std::vector<UINT>{WM_TIMER});
    EXPECT_TRUE(KillTimer(nullptr, id));
    manual.clock.advance(10'000);
    EXPECT_TRUE(drain().empty());
    // The timer is already gone, so there is nothing to kill a second time.
    EXPECT_FALSE(KillTimer(nullptr, id));
}

TEST_F(KernelMessageQueue, TimerProceduresAreCalledOnlyForRealTimers) {
    ManualClockScope manual;
    TimerCalls::count = 0;
    UINT_PTR id = SetTimer(nullptr, 0, 100, TimerCalls::proc);
    manual.clock.advance(100);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    // The message carries the procedure in lParam, and DispatchMessageW calls it although hwnd is
    // null.
    EXPECT_EQ(msg.lParam, reinterpret_cast<LPARAM>(&TimerCalls::proc));
    DispatchMessageW(&msg);
    EXPECT_EQ(TimerCalls::count.load(), 1);
    // After this no live timer matches the id and procedure, so the same two numbers in a posted
    // message must leave the count at 1.
    KillTimer(nullptr, id);
    // A posted WM_TIMER naming a procedure calls nothing: lParam is anybody's number.
    PostThreadMessageW(GetCurrentThreadId(), WM_TIMER, id, reinterpret_cast<LPARAM>(&TimerCalls::proc));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DispatchMessageW(&msg);
    EXPECT_EQ(TimerCalls::count.load(), 1);
}

TEST_F(KernelMessageQueue, WindowTimersGoWithTheWindow) {
    ManualClockScope manual;
    HWND window = makeWindow();
    // A timer that belongs to a window keeps the id it was given, unlike one without a window.
    EXPECT_EQ(SetTimer(window, 5, 100, nullptr), 5u);
    manual.clock.advance(100);
    MSG msg;
    // The message is dispatched from the copy but not removed, so a timer message may still be
    // pending when the window is destroyed. The peek after DestroyWindow must find none.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.wParam, 5u);
    DispatchMessageW(&msg);
    EXPECT_EQ(windowLog().messages(window).back(), UINT(WM_TIMER));
    DestroyWindow(window);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    // A destroyed window cannot get a new timer; 0 means failure.
    EXPECT_EQ(SetTimer(window, 5, 100, nullptr), 0u);
}

// A blocked GetMessage wakes for a timer when the manual clock reaches it: no real waiting.
TEST_F(KernelMessageQueue, BlockedGetMessageWakesForTimerUnderManualClock) {
    ManualClockScope manual;
    MSG got{};
    HANDLE t = startThread([&] {
        SetTimer(nullptr, 0, 60'000, nullptr);
        GetMessageW(&got, nullptr, 0, 0);
        return DWORD(0);
    });
    // The clock moves in steps of 1000 ms until the thread ends. The total must reach the timer's
    // 60'000 ms, which shows that GetMessageW did not return early, and got is read only after the
    // thread is over.
    DWORD moved = manual.advanceUntilEnded(t, 1000);
    CloseHandle(t);
    EXPECT_EQ(got.message, UINT(WM_TIMER));
    EXPECT_GE(moved, 60'000u);
}

TEST_F(KernelMessageQueue, MsgWaitTimeoutAndTimerUnderManualClock) {
    ManualClockScope manual;
    std::vector<DWORD> results;
    HANDLE t = startThread([&] {
        // No input and no timer exist yet, so this wait can end only by its timeout of 2000 ms on
        // the manual clock.
        results.push_back(MsgWaitForMultipleObjectsEx(0, nullptr, 2000, QS_ALLINPUT, 0));
        SetTimer(nullptr, 0, 3000, nullptr);
        // With no handles nCount is 0, so input is reported as WAIT_OBJECT_0 + 0. The timeout is
        // INFINITE, so only the timer, due 3000 ms after it was set, can end this wait.
        results.push_back(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_TIMER, 0));
        return DWORD(0);
    });
    manual.advanceUntilEnded(t);
    CloseHandle(t);
    EXPECT_EQ(results, (std::vector<DWORD>{WAIT_TIMEOUT, WAIT_OBJECT_0}));
}

}  // namespace
}  // namespace trellis::testing
