/*
 * Answers Now, Time, Today and Timer from one replaceable clock. Each call reads the clock in use
 * once and splits the Date: whole days before the point, time of day after it.
 */
#include "forms/clock.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <sys/time.h>

#include "forms/conversions.h"
#include "kernel/clock.h"

namespace trellis::forms {
namespace {

// The kernel's clock, so that a machine's scaled clock (settings/clock) moves Now, Time and Timer too.
class SystemClock : public Clock {
public:
    Date now() override {
        SYSTEMTIME t = trellis::kernel::localTime();
        Date d = DateSerial(t.wYear, t.wMonth, t.wDay);
        double seconds = t.wHour * 3600.0 + t.wMinute * 60.0 + t.wSecond + t.wMilliseconds / 1000.0;
        // The time becomes a fraction of a day: 18:00 is 64800 seconds, and 64800 / 86400 adds
        // 0.75 to the date's value.
        return Date{d.value + seconds / 86400.0};
    }
};

SystemClock g_system;
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& clock() {
    Clock* c = g_clock.load();
    return c ? *c : g_system;
}

void setClock(Clock* c) { g_clock.store(c); }

Date Now() { return clock().now(); }

Date Time() {
    Date n = Now();
    return Date{n.value - std::floor(n.value)};
}

Date Today() {
    Date n = Now();
    return Date{std::floor(n.value)};
}

float Timer() {
    Date n = Now();
    return float((n.value - std::floor(n.value)) * 86400.0);
}

}  // namespace trellis::forms
