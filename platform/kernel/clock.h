// The one clock of the process. Monotonic milliseconds ("ticks": GetTickCount, timers and every timeout
// of the kernel) and the wall time (GetLocalTime, and the Basic Now/Time/Timer of the forms run time)
// come from it, so that a test can move time instead of waiting for it:
// - in-process: setClock(&manual) with a ManualClock that the test advances (blocked waits and timers
//   see the move at once);
// - across processes: the machine setting settings/clock (docs/machine.md) makes the system clock of
//   every process of the machine run N times faster.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/types.h"

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

extern "C" {
// Ticks of the clock: milliseconds of an arbitrary origin (wraps after 49.7 days in the 32-bit form).
TRELLIS_EXPORT DWORD GetTickCount();
TRELLIS_EXPORT ULONGLONG GetTickCount64();
// The clock's wall time in the process's time zone, and in UTC.
TRELLIS_EXPORT void GetLocalTime(SYSTEMTIME* lpSystemTime);
TRELLIS_EXPORT void GetSystemTime(SYSTEMTIME* lpSystemTime);
}

namespace trellis::kernel {

class TRELLIS_EXPORT Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds.
    virtual uint64_t ticks() = 0;
    // Milliseconds since 1970-01-01 00:00:00 UTC.
    virtual int64_t wallTime() = 0;
    // ticks() at the start of the process (what "program time" counts from).
    virtual uint64_t processStart() = 0;
    // How long, in real nanoseconds, a thread may sleep before ticks() can have reached `deadline`;
    // -1 when real time does not move this clock (the clock then calls clockMoved() when it moves).
    virtual int64_t realNanosecondsUntil(uint64_t deadline) = 0;
};

// The clock in use: the one set by setClock, else the system clock (real time, or scaled time when the
// machine's settings/clock says so; read once per machine directory per process).
TRELLIS_EXPORT Clock& clock();
// Replaces the clock (nullptr: back to the system clock); the caller keeps ownership. Wakes every
// waiting thread so that it measures its deadline by the new clock.
TRELLIS_EXPORT void setClock(Clock* clock);
// Wakes every thread that waits for a deadline, so that it reads the clock again.
TRELLIS_EXPORT void clockMoved();

// Milliseconds since the process started, by the clock (the C run time's clock() of the system).
TRELLIS_EXPORT uint64_t processTicks();
// The clock's wall time as local time (GetLocalTime).
TRELLIS_EXPORT SYSTEMTIME localTime();

// A clock that moves only when told: for tests. Waits and timers measured by it do not wait in real
// time; advance() wakes them.
class TRELLIS_EXPORT ManualClock : public Clock {
public:
    // ticks() starts at `ticks`, wallTime() at `wallTime` (ms since 1970 UTC).
    explicit ManualClock(uint64_t ticks = 1'000'000, int64_t wallTime = 946'684'800'000 /* 2000-01-01 */);
    uint64_t ticks() override;
    int64_t wallTime() override;
    uint64_t processStart() override { return start_; }
    int64_t realNanosecondsUntil(uint64_t deadline) override;

    // Moves ticks and wall time forward by `ms`.
    void advance(uint64_t ms);
    void setWallTime(int64_t ms);

private:
    const uint64_t start_;
    std::atomic<uint64_t> ticks_;
    std::atomic<int64_t> wall_;
};

}  // namespace trellis::kernel
