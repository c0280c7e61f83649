// The kernel clock: the manual clock of unit tests and the machine setting that scales the system clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/clock.h"
#include "kernel/sync.h"
#include "messaging_fixture.h"

namespace trellis::testing {
namespace {

using kernel::clock;

// Tests that need a setting call writeSetting before their first clock call, because a value read
// earlier would stay in force for that machine directory.
class KernelClock : public MachineTest {
protected:
    void writeSetting(const std::string& text) {
        std::filesystem::create_directories(machine_.dir() + "/settings");
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the text is on file when the method returns.
        std::ofstream(machine_.dir() + "/settings/clock") << text;
    }
};

TEST_F(KernelClock, ManualClockDrivesTicksWallTimeAndProgramTime) {
    ManualClockScope manual;
    uint64_t start = GetTickCount64();
    EXPECT_EQ(kernel::processTicks(), 0u);
    manual.clock.advance(2500);
    EXPECT_EQ(GetTickCount64(), start + 2500);
    // GetTickCount keeps the low 32 bits, and the cast cuts the expected value the same way, so
    // the check holds even when start + 2500 passes 2^32.
    EXPECT_EQ(GetTickCount(), DWORD(start + 2500));
    EXPECT_EQ(kernel::processTicks(), 2500u);

    const char* oldZone = std::getenv("TZ");
    // Copied because setenv may overwrite the storage that getenv pointed to.
    std::string savedZone = oldZone ? oldZone : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    // 951'782'400'000 ms is 11016 whole days since 1970; the rest is 3'600'000 + 120'000 + 3'000 +
    // 456.
    manual.clock.setWallTime(951'782'400'000 + 3'723'456);  // 2000-02-29 01:02:03.456 UTC, a Tuesday
    SYSTEMTIME t{};
    GetLocalTime(&t);
    EXPECT_EQ(t.wYear, 2000);
    EXPECT_EQ(t.wMonth, 2);
    EXPECT_EQ(t.wDay, 29);
    EXPECT_EQ(t.wDayOfWeek, 2);
    EXPECT_EQ(t.wHour, 1);
    EXPECT_EQ(t.wMinute, 2);
    EXPECT_EQ(t.wSecond, 3);
    EXPECT_EQ(t.wMilliseconds, 456);
    if (oldZone) setenv("TZ", savedZone.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST_F(KernelClock, SleepUnderTheManualClockEndsWhenTimeIsMoved) {
    ManualClockScope manual;
    uint64_t before = 0, after = 0;
    HANDLE sleeper = startThread([&] {
        before = GetTickCount64();
        Sleep(3000);
        after = GetTickCount64();
        return DWORD(0);
    });
    // One fixed advance could run before the sleeper reaches Sleep and leave it waiting, so the
    // clock is moved until the thread has ended.
    manual.advanceUntilEnded(sleeper);
    CloseHandle(sleeper);
    EXPECT_GE(after - before, 3000u);
}

TEST_F(KernelClock, ScaledSettingMakesLongWaitsShort) {
    writeSetting("speed=1000\n");
    uint64_t before = GetTickCount64();
    int64_t wallBefore = clock().wallTime();
    Sleep(60'000);  // 60 ms of real time at this speed
    // Lower bounds only: a late wakeup is scaled too, so 5 ms of real delay adds 5000 ms here.
    EXPECT_GE(GetTickCount64() - before, 60'000u);
    EXPECT_GE(clock().wallTime() - wallBefore, 60'000);
}

TEST_F(KernelClock, StartSettingSetsTheWallTime) {
    // Each row: the file, and whether the wall time then reads 2001-02-03 04:05 local time.
    struct Row {
        const char* file;
        bool applies;
    } rows[] = {
        {"start=2001-02-03 04:05:00\n", true},
        {"speed=1\nstart=2001-02-03 04:05:00\n", true},
        {"  start = 2001-02-03 04:05:00 \r\n", true},
        {"# start=2001-02-03 04:05:00\n", false},
        {"start=2001-13-03 04:05:00\n", false},
        {"start=2001-02-03\n", false},
        {"start=2001-02-03 04:05:00 and more\n", false},
    };
    for (const Row& row : rows) {
        ScopedMachine machine;  // the setting is read once per machine directory
        std::filesystem::create_directories(machine.dir() + "/settings");
        std::ofstream(machine.dir() + "/settings/clock") << row.file;
        SYSTEMTIME t = kernel::localTime();
        // Seconds are left out because the clock runs on from the start value; a read a few
        // seconds late still matches.
        bool reads = t.wYear == 2001 && t.wMonth == 2 && t.wDay == 3 && t.wHour == 4 && t.wMinute == 5;
        EXPECT_EQ(reads, row.applies) << row.file;
    }
}

TEST_F(KernelClock, WithoutSettingTheClockIsRealTime) {
    SYSTEMTIME t = kernel::localTime();
    EXPECT_GE(t.wYear, 2024);
}

}  // namespace
}  // namespace trellis::testing
