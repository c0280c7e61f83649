// Helpers of the messaging tests: threads from lambdas, a manual clock for the test's lifetime, and a
// window class whose procedure logs what it receives.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/clock.h"
#include "kernel/message.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/window.h"
#include "machine_fixture.h"

namespace trellis::testing {

// Generous bound for anything that should happen "soon" in real time.
inline constexpr DWORD kBound = 30'000;

inline HANDLE startThread(std::function<DWORD()> body, DWORD* tid = nullptr) {
    auto* copy = new std::function<DWORD()>(std::move(body));
    return CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            std::unique_ptr<std::function<DWORD()>> f(static_cast<std::function<DWORD()>*>(p));
            return (*f)();
        },
        copy, 0, tid);
}

inline void joinThread(HANDLE thread) {
    ASSERT_EQ(WaitForSingleObject(thread, kBound), DWORD(WAIT_OBJECT_0));
    CloseHandle(thread);
}

// The test's manual clock; the system clock again afterwards.
class ManualClockScope {
public:
    ManualClockScope() { kernel::setClock(&clock); }
    ~ManualClockScope() { kernel::setClock(nullptr); }
    // Moves time on until `thread` has ended (it waits for a deadline that is reached that way).
    DWORD advanceUntilEnded(HANDLE thread, uint64_t step = 100) {
        uint64_t moved = 0;
        while (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
            clock.advance(step);
            moved += step;
        }
        return DWORD(moved);
    }
    kernel::ManualClock clock;
};

struct Logged {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};

// Windows of class "TrellisTestLog" (W) or "TrellisTestLogA" (A) log every message here; the answer to
// a message is `answers(message)` when set, else DefWindowProc's.
struct WindowLog {
    std::mutex mutex;
    std::vector<Logged> entries;
    std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> answer;

    std::vector<UINT> messages(HWND hwnd) {
        std::lock_guard lock(mutex);
        std::vector<UINT> out;
        for (auto& e : entries)
            if (e.hwnd == hwnd) out.push_back(e.message);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex);
        entries.clear();
    }
};

inline WindowLog& windowLog() {
    static WindowLog log;
    return log;
}

inline LRESULT logMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool unicode) {
    auto& log = windowLog();
    std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> answer;
    {
        std::lock_guard lock(log.mutex);
        log.entries.push_back({hwnd, message, wParam, lParam, GetCurrentThreadId()});
        answer = log.answer;
    }
    if (answer)
        if (auto r = answer(hwnd, message, wParam, lParam)) return *r;
    return unicode ? DefWindowProcW(hwnd, message, wParam, lParam) : DefWindowProcA(hwnd, message, wParam, lParam);
}

inline LRESULT CALLBACK logProcW(HWND h, UINT m, WPARAM w, LPARAM l) { return logMessage(h, m, w, l, true); }
inline LRESULT CALLBACK logProcA(HWND h, UINT m, WPARAM w, LPARAM l) { return logMessage(h, m, w, l, false); }

inline void registerLogClasses() {
    static bool done = [] {
        WNDCLASSW w{};
        w.lpfnWndProc = logProcW;
        w.cbWndExtra = 16;
        w.lpszClassName = u"TrellisTestLog";
        WNDCLASSA a{};
        a.lpfnWndProc = logProcA;
        a.lpszClassName = "TrellisTestLogA";
        return RegisterClassW(&w) != 0 && RegisterClassA(&a) != 0;
    }();
    ASSERT_TRUE(done);
}

// A message-only (default) or other window of the log class, on the calling thread.
inline HWND makeWindow(const char16_t* text = u"", HWND parent = HWND_MESSAGE, DWORD style = 0) {
    registerLogClasses();
    return CreateWindowExW(0, u"TrellisTestLog", text, style, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
}

// A fresh machine and an empty log per test; windows a test leaves are its own fault.
class MessagingTest : public MachineTest {
protected:
    void SetUp() override {
        kernel::ensureMessageQueue();  // tests post to their own thread, which needs its queue first
        windowLog().clear();
        std::lock_guard lock(windowLog().mutex);
        windowLog().answer = nullptr;
    }
    void TearDown() override {
        std::lock_guard lock(windowLog().mutex);
        windowLog().answer = nullptr;
    }
};

}  // namespace trellis::testing
