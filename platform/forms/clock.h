// The run time's clock: Now, Time, Today (Basic's Date function) and Timer read one injectable clock, so
// that tests can set the time. The system clock here is the kernel's (kernel/clock.h), scaled when the
// machine says so.
#pragma once

#include <chrono>

#include "forms/variant.h"

namespace trellis::forms {

class TRELLIS_EXPORT Clock {
public:
    virtual ~Clock() = default;
    // The local date and time.
    virtual Date now() = 0;
};

// The clock in use (the system clock in local time unless replaced).
Clock& clock();
// Replaces the clock (nullptr restores the system clock); the caller keeps ownership.
void setClock(Clock* clock);

// A clock that says what it is told: for tests.
class TRELLIS_EXPORT ManualClock : public Clock {
public:
    explicit ManualClock(Date start) : now_(start) {}
    Date now() override { return now_; }
    void set(Date d) { now_ = d; }
    void advanceSeconds(double s) { now_.value += s / 86400.0; }

private:
    Date now_;
};

Date Now();
Date Time();   // the time of day alone (date part 0)
Date Today();  // Basic's Date function: the date alone
// Seconds since midnight, with fractions (Single).
float Timer();

}  // namespace trellis::forms
