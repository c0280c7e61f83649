// Events, waits, threads, critical sections and interlocked operations.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel/module.h"
#include "messaging_fixture.h"

namespace trellis::testing {
namespace {

// Checks the Win32-style synchronization calls mostly by polling: a wait with timeout 0 returns at
// once, so it reads an object's state without blocking the test. Where a second thread is needed,
// startThread runs a lambda that captures the test's locals by reference, so the test has to see
// that thread end before it reads those results or returns. Waits that depend on another thread's
// progress use kBound, which turns a lost wake-up into a failure instead of a hang. Cases that
// differ only in their data are rows of a table, and each row's fields hold the expected results.
TEST(KernelEvents, ResetKindDecidesHowManyWaitsOneSetSatisfies) {
    struct Row {
        BOOL manual;
        DWORD second;  // the second wait after one SetEvent
    } rows[] = {{TRUE, WAIT_OBJECT_0}, {FALSE, WAIT_TIMEOUT}};
    for (const Row& row : rows) {
        HANDLE e = CreateEventW(nullptr, row.manual, FALSE, nullptr);
        ASSERT_NE(e, nullptr);
        // The event is created unset (third argument FALSE), so the first poll has to time out.
        EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
        EXPECT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_OBJECT_0)) << "manual " << row.manual;
        // The wait before this one consumed the set state of the auto-reset event, so that row
        // times out here, while the manual-reset event stays set until ResetEvent.
        EXPECT_EQ(WaitForSingleObject(e, 0), row.second) << "manual " << row.manual;
        // For the auto-reset row the event is already clear by now; resetting it must still
        // succeed.
        EXPECT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
        EXPECT_TRUE(CloseHandle(e));
    }
}

TEST(KernelEvents, NamedEventOpensTheSameEventInTheProcess) {
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "trellis-test-named");
    // The last error is read straight after each create, since it is the only sign of whether the
    // name was new. No SetLastError(0) comes first, so a successful create has to clear it itself.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"trellis-test-named");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // Two handles to one event: the values differ and each needs its own CloseHandle, yet a set
    // through one is seen through the other. The name also matches across the A and W forms.
    ASSERT_NE(a, b);
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), DWORD(WAIT_OBJECT_0));
    CloseHandle(a);
    CloseHandle(b);
}

TEST(KernelWaits, WaitAnyAndWaitAll) {
    HANDLE e[3];
    for (auto& h : e) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), DWORD(WAIT_TIMEOUT));
    // The higher index is set first, so that the answer of 1 below shows that array order decides,
    // not the order of setting.
    SetEvent(e[2]);
    SetEvent(e[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), DWORD(WAIT_OBJECT_0 + 1));  // the lowest signalled
    // Indexes 1 and 2 are set but 0 is not, so wait-all times out. The events are manual-reset, so
    // none of these waits changes the state that the next one sees.
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), DWORD(WAIT_TIMEOUT));
    SetEvent(e[0]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), DWORD(WAIT_OBJECT_0));
    for (auto& h : e) CloseHandle(h);
}

TEST(KernelWaits, WaitAllTakesAutoResetEventsOnlyWhenAllAreSignalled) {
    // The first event starts set and the second clear, both auto-reset, so a wait-all that took
    // events one by one would clear the first before finding the second unset.
    HANDLE e[2] = {CreateEventW(nullptr, FALSE, TRUE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(e[0], 0), DWORD(WAIT_OBJECT_0));  // still set: the failed wait took nothing
    for (auto& h : e) CloseHandle(h);
}

TEST(KernelWaits, BadArgumentsFail) {
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE twice[2] = {e, e};
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    HANDLE madeUp = reinterpret_cast<HANDLE>(uintptr_t(0x7777770));
    struct Row {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    } rows[] = {
        {"closed handle", 1, &closed, FALSE, ERROR_INVALID_HANDLE},
        {"made-up handle", 1, &madeUp, FALSE, ERROR_INVALID_HANDLE},
        {"no handles", 0, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {"one handle twice, all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
        {"too many", MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, ERROR_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        // Clearing the error for each row keeps a code left by the previous row from passing for
        // this one.
        SetLastError(0);
        // The "too many" row claims MAXIMUM_WAIT_OBJECTS + 1 handles but points at an array of
        // two, so the count has to be refused before the handles are read.
        EXPECT_EQ(WaitForMultipleObjects(row.count, row.handles, row.all, 0), WAIT_FAILED) << row.what;
        EXPECT_EQ(GetLastError(), row.error) << row.what;
    }
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), DWORD(WAIT_OBJECT_0));  // any: a duplicate is fine
    // A second close of the same handle must report failure, and so must using it in SetEvent.
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(closed));
    CloseHandle(e);
}

TEST(KernelWaits, TimeoutIsMeasuredByTheClock) {
    ManualClockScope manual;
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD result = 0;
    uint64_t waited = 0;
    // The waiter measures its own wait with GetTickCount64, the clock that the test moves on, so
    // the 5000 ms need not pass in real time.
    HANDLE waiter = startThread([&] {
        uint64_t start = GetTickCount64();
        result = WaitForSingleObject(never, 5000);
        waited = GetTickCount64() - start;
        return DWORD(0);
    });
    // result and waited are plain variables written by the waiter; they may be read only after
    // this call has seen the thread end.
    manual.advanceUntilEnded(waiter);
    CloseHandle(waiter);
    EXPECT_EQ(result, DWORD(WAIT_TIMEOUT));
    // The clock may have moved past the deadline by the time the waiter reads it, so only a lower
    // bound is checked.
    EXPECT_GE(waited, 5000u);
    CloseHandle(never);
}

TEST(KernelWaits, SetEventWakesAWaitingThread) {
    // Both events are auto-reset, so one set releases one wait and the two threads strictly
    // alternate. With manual-reset events the second round would run through without waiting.
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr), back = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = startThread([&] {
        for (int i = 0; i < 1000; ++i) {
            // A timeout ends the thread with exit code 1, which the check of the exit code at the
            // end tells apart from a full run.
            if (WaitForSingleObject(go, kBound) != WAIT_OBJECT_0) return DWORD(1);
            SetEvent(back);
        }
        return DWORD(0);
    });
    for (int i = 0; i < 1000; ++i) {
        SetEvent(go);
        ASSERT_EQ(WaitForSingleObject(back, kBound), DWORD(WAIT_OBJECT_0)) << i;
    }
    ASSERT_EQ(WaitForSingleObject(t, kBound), DWORD(WAIT_OBJECT_0));
    // Starting from 7 shows that the 0 checked below was written by the call.
    DWORD code = 7;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0u);
    for (HANDLE h : {t, go, back}) CloseHandle(h);
}

TEST(KernelThreads, IdsExitCodesAndSuspension) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> seen{0};
    DWORD tid = 0;
    // The thread records its id and then blocks on release, which keeps it alive while the test
    // checks that it is still running. Its return value of 42 becomes the exit code.
    HANDLE t = startThread(
        [&] {
            seen = GetCurrentThreadId();
            WaitForSingleObject(release, kBound);
            return DWORD(42);
        },
        &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), tid);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    // A thread handle stays unsignalled while the thread runs and is signalled once it ends, so
    // the same handle serves for polling and joining.
    EXPECT_EQ(WaitForSingleObject(t, 0), DWORD(WAIT_TIMEOUT));
    SetEvent(release);
    ASSERT_EQ(WaitForSingleObject(t, kBound), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(seen.load(), tid);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(t);

    std::atomic<bool> ran{false};
    // CreateThread takes a plain function pointer, so the lambda cannot capture; the address of
    // the flag travels through the parameter instead.
    auto* flag = &ran;
    HANDLE suspended = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD { static_cast<std::atomic<bool>*>(p)->store(true); return 0; },
                                    flag, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(suspended, nullptr);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(WaitForSingleObject(suspended, 0), DWORD(WAIT_TIMEOUT));
    // ResumeThread returns the suspend count from before the call: 1 means that this call brought
    // it to 0 and let the thread run.
    EXPECT_EQ(ResumeThread(suspended), 1u);
    joinThread(suspended);
    EXPECT_TRUE(ran.load());
    CloseHandle(release);
    EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
}

TEST(KernelCriticalSections, RecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner enters again
    LeaveCriticalSection(&cs);
    // The start value of -1 is neither TRUE nor FALSE, so a thread that never stored its result
    // would be noticed.
    std::atomic<int> otherGot{-1};
    // The attempt has to come from another thread, because the owner's own try would succeed by
    // recursion. After two enters and one leave the section is still held at depth one.
    joinThread(startThread([&] {
        otherGot = TryEnterCriticalSection(&cs);
        return DWORD(0);
    }));
    EXPECT_EQ(otherGot.load(), FALSE);  // still held once
    LeaveCriticalSection(&cs);
    joinThread(startThread([&] {
        otherGot = TryEnterCriticalSection(&cs);
        if (otherGot) LeaveCriticalSection(&cs);
        return DWORD(0);
    }));
    EXPECT_EQ(otherGot.load(), TRUE);

    long counter = 0;  // not atomic: the section is what protects it
    HANDLE threads[4];
    for (auto& t : threads)
        t = startThread([&] {
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&cs);
                // The nested enter makes the first leave an inner one. If that leave released the
                // section, other threads could get in before the outer leave; with correct
                // nesting, 4 threads times 20000 rounds give 80000.
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
            return DWORD(0);
        });
    for (auto& t : threads) joinThread(t);
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&cs);
}

TEST(KernelInterlocked, ReturnValuesAndResults) {
    // Increment and decrement return the new value, while the exchange family returns the old one:
    // exchange-add of 10 to 3 returns 3 and leaves 13. A compare-exchange miss also returns the
    // old value and leaves the target alone.
    struct Row {
        const char* what;
        LONG (*op)(LONG volatile*);
        LONG start, returned, after;
    } rows[] = {
        {"increment", [](LONG volatile* p) { return InterlockedIncrement(p); }, 5, 6, 6},
        {"decrement", [](LONG volatile* p) { return InterlockedDecrement(p); }, 1, 0, 0},
        {"increment wraps", [](LONG volatile* p) { return InterlockedIncrement(p); }, INT32_MAX, INT32_MIN, INT32_MIN},
        {"exchange", [](LONG volatile* p) { return InterlockedExchange(p, 9); }, 3, 3, 9},
        {"exchange-add", [](LONG volatile* p) { return InterlockedExchangeAdd(p, 10); }, 3, 3, 13},
        {"compare-exchange hit", [](LONG volatile* p) { return InterlockedCompareExchange(p, 8, 3); }, 3, 3, 8},
        {"compare-exchange miss", [](LONG volatile* p) { return InterlockedCompareExchange(p, 8, 4); }, 3, 3, 3},
    };
    for (const Row& row : rows) {
        LONG v = row.start;
        EXPECT_EQ(row.op(&v), row.returned) << row.what;
        EXPECT_EQ(v, row.after) << row.what;
    }
    // The value lies above 32 bits, so an operation that worked on only the low half would give a
    // wrong result.
    LONGLONG big = 0x1'0000'0000LL;
    EXPECT_EQ(InterlockedIncrement64(&big), 0x1'0000'0001LL);
    EXPECT_EQ(InterlockedCompareExchange64(&big, 5, 0x1'0000'0001LL), 0x1'0000'0001LL);
    EXPECT_EQ(big, 5);
    EXPECT_EQ(InterlockedExchangeAdd64(&big, 0x1'0000'0000LL), 5);
    // The exchange-add before left 5 + 0x1'0000'0000 = 0x1'0000'0005, and the decrement returns
    // the new value, one less.
    EXPECT_EQ(InterlockedDecrement64(&big), 0x1'0000'0004LL);
    EXPECT_EQ(InterlockedExchange64(&big, -1), 0x1'0000'0004LL);
    int a = 0, b = 0;
    PVOID p = &a;
    // p holds &a, which matches the comparand, so &b is stored and the old &a returned; the
    // exchange below then returns &b.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
    EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &b);

    LONG shared = 0;
    HANDLE threads[4];
    for (auto& t : threads)
        t = startThread([&] {
            // A plain increment could lose updates between the four threads; atomic ones add up to
            // 4 times 50000.
            for (int i = 0; i < 50000; ++i) InterlockedIncrement(&shared);
            return DWORD(0);
        });
    for (auto& t : threads) joinThread(t);
    EXPECT_EQ(shared, 200000);
}

}  // namespace
}  // namespace trellis::testing
