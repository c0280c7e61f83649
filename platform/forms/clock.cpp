#include "forms/clock.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <sys/time.h>

#include "forms/conversions.h"

namespace trellis::forms {
namespace {

class SystemClock : public Clock {
public:
    Date now() override {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        time_t t = tv.tv_sec;
        tm local{};
        localtime_r(&t, &local);
        Date d = DateSerial(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + tv.tv_usec / 1e6;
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
