// The system clock (real, or scaled by the machine's settings/clock), the manual clock, and the
// functions of the system that read them.
#include "kernel/clock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/desktop_windows.h"
#include "kernel/machine.h"

namespace trellis::kernel {
namespace {

int64_t nowNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Taken while the library's statics are initialised, so it is later than the true process start.
// processStartMonoNs uses it as fallback and upper limit.
const int64_t loadedMonoNs = nowNs(CLOCK_MONOTONIC);

// When this process started, on CLOCK_MONOTONIC: its start time in /proc (boot-time clock ticks), so that
// program time includes the start-up before this library was loaded.
int64_t processStartMonoNs() {
    // Keyed by process id, because a forked child inherits these statics and must not take the
    // parent's entry as its own.
    static std::atomic<pid_t> cachedFor{0};
    static std::atomic<int64_t> cached{0};
    pid_t self = getpid();
    if (cachedFor.load(std::memory_order_acquire) == self) return cached.load(std::memory_order_relaxed);
    int64_t start = loadedMonoNs;
    uint64_t ticks = desktop::processStartTime(DWORD(self));
    long hz = sysconf(_SC_CLK_TCK);
    if (ticks && hz > 0) {
        int64_t bootNs = int64_t((__int128)ticks * 1'000'000'000 / hz);
        // The boot-time clock also counts suspended time, so the process's age is measured on it
        // and then taken off the monotonic clock. With boot time 100 s, start at 90 s and
        // monotonic 70 s, the start is 60 s.
        int64_t viaBoot = nowNs(CLOCK_MONOTONIC) - (nowNs(CLOCK_BOOTTIME) - bootNs);
        start = std::min(viaBoot, start);
    }
    cached.store(start, std::memory_order_relaxed);
    // Stored last with release, so a thread that sees its process id here also sees the value in
    // cached.
    cachedFor.store(self, std::memory_order_release);
    return start;
}

// What settings/clock says, for one machine directory. speed = num / den.
struct Scale {
    std::string machine;  // the TRELLIS_MACHINE it was read for
    bool scaled = false;
    int64_t num = 1, den = 1;
    int64_t anchorMonoNs = 0;  // the real instant the setting took effect, on both real clocks
    int64_t anchorRealNs = 0;
    int64_t anchorWallMs = 0;  // what the wall time reads at that instant
};

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// "50", "2.5": a positive decimal with at most 6 decimals, at most 1000000.
bool parseSpeed(const std::string& text, int64_t& num, int64_t& den) {
    std::string_view s = text;
    size_t dot = s.find('.');
    std::string_view whole = s.substr(0, dot), fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
    if (whole.empty() || fraction.size() > 6) return false;
    for (char c : whole) if (c < '0' || c > '9') return false;
    for (char c : fraction) if (c < '0' || c > '9') return false;
    // Seven digits are enough for 1000000 and keep w * d + f far inside 64 bits.
    if (whole.size() > 7) return false;
    int64_t w = 0, f = 0, d = 1;
    std::from_chars(whole.data(), whole.data() + whole.size(), w);
    for (char c : fraction) f = f * 10 + (c - '0'), d *= 10;
    // "2.5" gives w = 2, f = 5, d = 10, so 25 / 10. The integer fraction avoids floating-point
    // drift in the clocks.
    num = w * d + f;
    den = d;
    return num > 0 && num <= 1'000'000 * den;
}

// "2024-03-01 10:15:00" in local time.
std::optional<int64_t> parseStart(const std::string& text) {
    tm t{};
    int year, month, day, hour, minute, second;
    char tail;
    // The closing %c catches trailing text: a clean line converts exactly 6 fields, while
    // "10:15:00x" converts 7 and is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &tail) != 6)
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 || year < 1970)
        return std::nullopt;
    t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
    // -1 leaves it to mktime to find out whether daylight saving applies on that date.
    t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second, t.tm_isdst = -1;
    time_t s = mktime(&t);
    if (s == time_t(-1)) return std::nullopt;
    return int64_t(s) * 1000;
}

// Never returns null; scale() takes ownership. When nothing usable is set the result is unscaled
// but still carries its key, so the lookup in scale() matches and the file is not read again.
Scale* readScale(std::string machineKey) {
    auto* scale = new Scale;
    scale->machine = std::move(machineKey);
    std::string file;
    try {
        file = machine::path("settings/clock");
    } catch (...) {
        return scale;  // no usable machine: real time
    }
    struct stat st {};
    std::ifstream in(file);
    if (!in || stat(file.c_str(), &st) != 0) return scale;
    int64_t num = 1, den = 1;
    std::optional<int64_t> start;
    bool speedSet = false;
    for (std::string line; std::getline(in, line);) {
        std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(std::string_view(text).substr(0, eq)), value = trim(std::string_view(text).substr(eq + 1));
        if (key == "speed") speedSet = parseSpeed(value, num, den);
        else if (key == "start") start = parseStart(value);
    }
    if (!speedSet && !start) return scale;
    int64_t real = nowNs(CLOCK_REALTIME), mono = nowNs(CLOCK_MONOTONIC);
    int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    scale->scaled = true;
    scale->num = num, scale->den = den;
    scale->anchorRealNs = mtime;
    // Carries the file's modification time over to the monotonic clock: real 1000 s, modified at
    // 940 s and monotonic 500 s give 440 s. Anchoring on the file rather than on this call lets
    // processes started at different moments agree on the time. The result is negative when the
    // file is older than the boot.
    scale->anchorMonoNs = mono - (real - mtime);
    scale->anchorWallMs = start ? *start : mtime / 1'000'000;
    return scale;
}

std::atomic<Scale*> currentScale{nullptr};
std::mutex scaleMutex;

// The setting of the machine named now; read once per machine directory. Every one read is kept (a
// thread may still be reading an earlier one).
const Scale& scale() {
    const char* env = std::getenv("TRELLIS_MACHINE");
    std::string_view key = env ? env : "";
    Scale* s = currentScale.load(std::memory_order_acquire);
    // The path without a lock. The key is compared on each call because the environment variable
    // may name another machine later.
    if (s && s->machine == key) return *s;
    static auto* known = new std::map<std::string, std::unique_ptr<Scale>, std::less<>>;
    std::lock_guard lock(scaleMutex);
    auto it = known->find(key);
    if (it == known->end()) it = known->emplace(std::string(key), std::unique_ptr<Scale>(readScale(std::string(key)))).first;
    s = it->second.get();
    currentScale.store(s, std::memory_order_release);
    return *s;
}

// Distance from the anchor times the speed: at speed 50, 2 s after the anchor reads as 100 s after
// it. The product needs 128 bits, as num can reach 10^12.
int64_t scaleFrom(int64_t anchor, int64_t realNs, const Scale& s) {
    return anchor + int64_t((__int128)(realNs - anchor) * s.num / s.den);
}

class SystemClock final : public Clock {
public:
    uint64_t ticks() override { return uint64_t(monoScaled(nowNs(CLOCK_MONOTONIC)) / 1'000'000); }
    int64_t wallTime() override {
        const Scale& s = scale();
        int64_t real = nowNs(CLOCK_REALTIME);
        if (!s.scaled) return real / 1'000'000;
        return s.anchorWallMs + int64_t((__int128)(real - s.anchorRealNs) * s.num / s.den / 1'000'000);
    }
    // Scaled like ticks(), so that their difference is program time in scaled milliseconds.
    uint64_t processStart() override { return uint64_t(monoScaled(processStartMonoNs()) / 1'000'000); }
    int64_t realNanosecondsUntil(uint64_t deadline) override {
        const Scale& s = scale();
        int64_t mono = nowNs(CLOCK_MONOTONIC);
        __int128 target = (__int128)deadline * 1'000'000;  // in scaled ns
        if (s.scaled) {
            __int128 delta = target - s.anchorMonoNs;
            // Rounding up prevents waking one tick early. At speed 3, 1000000 scaled ns need
            // 333334 real ns; after 333333 the clock stands at 999999 and the tick has not come.
            target = s.anchorMonoNs + (delta * s.den + s.num - 1) / s.num;  // back to real ns, rounded up
        }
        __int128 ns = target - mono;
        if (ns <= 0) return 0;
        // A far deadline such as the largest uint64_t exceeds 64 bits in nanoseconds and is cut to
        // INT64_MAX.
        return ns > INT64_MAX ? INT64_MAX : int64_t(ns);
    }

private:
    static int64_t monoScaled(int64_t mono) {
        const Scale& s = scale();
        return s.scaled ? scaleFrom(s.anchorMonoNs, mono, s) : mono;
    }
};

SystemClock systemClock;
// Null selects systemClock. The pointer is not owned, so an installed clock must live until it is
// replaced.
std::atomic<Clock*> installed{nullptr};

SYSTEMTIME toSystemTime(int64_t wallMs, bool local) {
    // Rounds down also before 1970, keeping the milliseconds within 0 to 999: -1 ms becomes second
    // -1 and 999 ms, where plain division would give 0 and -1.
    int64_t seconds = wallMs >= 0 ? wallMs / 1000 : (wallMs - 999) / 1000;
    int ms = int(wallMs - seconds * 1000);
    time_t t = time_t(seconds);
    tm parts{};
    if (local) localtime_r(&t, &parts);
    else gmtime_r(&t, &parts);
    return SYSTEMTIME{WORD(parts.tm_year + 1900), WORD(parts.tm_mon + 1), WORD(parts.tm_wday), WORD(parts.tm_mday),
                      WORD(parts.tm_hour),        WORD(parts.tm_min),     WORD(parts.tm_sec),  WORD(ms)};
}

}  // namespace

Clock& clock() {
    Clock* c = installed.load(std::memory_order_acquire);
    return c ? *c : systemClock;
}

void setClock(Clock* c) {
    // Stored before clockMoved(), so whatever that call sets off already reads the new clock.
    installed.store(c, std::memory_order_release);
    clockMoved();
}

uint64_t processTicks() {
    // Fetched once, so both readings come from the same clock even if setClock runs in between.
    Clock& c = clock();
    return c.ticks() - c.processStart();
}

SYSTEMTIME localTime() { return toSystemTime(clock().wallTime(), true); }

ManualClock::ManualClock(uint64_t ticks, int64_t wallTime) : start_(ticks), ticks_(ticks), wall_(wallTime) {}

uint64_t ManualClock::ticks() { return ticks_.load(); }
int64_t ManualClock::wallTime() { return wall_.load(); }
// -1 says that no real waiting time leads to the deadline, since manual time passes through
// advance().
int64_t ManualClock::realNanosecondsUntil(uint64_t deadline) { return deadline <= ticks_.load() ? 0 : -1; }

void ManualClock::advance(uint64_t ms) {
    ticks_ += ms;
    wall_ += int64_t(ms);
    clockMoved();
}

// Leaves the ticks alone and does not call clockMoved(): deadlines are counted in ticks, so none
// comes due by this.
void ManualClock::setWallTime(int64_t ms) { wall_ = ms; }

}  // namespace trellis::kernel

// Keeps the low 32 bits, so the value wraps to 0 after about 49.7 days of ticks, which at speed 50
// is about one real day.
extern "C" DWORD GetTickCount() { return DWORD(trellis::kernel::clock().ticks()); }
extern "C" ULONGLONG GetTickCount64() { return trellis::kernel::clock().ticks(); }
extern "C" void GetLocalTime(SYSTEMTIME* st) {
    if (st) *st = trellis::kernel::localTime();
}
// Same wall time as GetLocalTime, but split up as UTC; a null pointer is ignored.
extern "C" void GetSystemTime(SYSTEMTIME* st) {
    if (st) *st = trellis::kernel::toSystemTime(trellis::kernel::clock().wallTime(), false);
}
