// Guisewell's start phase over scripted outcomes of StartApplication: how many requests it makes and what
// it says, for every way a start can go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Guisewell/start_retries.h"

namespace {

using trellis::forms::RuntimeError;

// One outcome of a start request: S_OK, a failed HRESULT (kept as the run time keeps it), or one of the
// run time's own numbers.
struct Outcome {
    // A failed HRESULT is written unsigned and cast, so it is negative here, while the run time's
    // own numbers, such as 462, are small and positive. The request below throws for whatever is
    // not 0.
    int32_t number;  // 0: started
    const char* description = "";
};

const Outcome kStarted{0};
const Outcome kCallFailed{int32_t(0x800706BEu), "Automation error\r\nThe remote procedure call failed."};
const Outcome kUnavailable{462, "The remote server machine does not exist or is unavailable"};
// The same outage as 462, still carrying its raw HRESULT; the table expects a retry for either
// form.
const Outcome kUnavailableUnmapped{int32_t(0x800706BAu), "Automation error\r\nThe RPC server is unavailable."};
const Outcome kNotImplemented{int32_t(0x80004001u), "The application host is not available"};
const Outcome kNoComponents{int32_t(0x80110448u), "An application with no components cannot be started"};

std::vector<Outcome> times(int n, Outcome o) { return std::vector<Outcome>(size_t(n), o); }
// The first list is taken by value, so the caller's copy is not lengthened.
std::vector<Outcome> then(std::vector<Outcome> a, const std::vector<Outcome>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kStartedText =
    "The \"Quarendale Chapter6\" Application has been configured to run under the new identity. \r\nTried ";
// The number counts the successful request too: one failure and then a start gives "Tried 2
// time(s)".
std::string startedAfter(int n) { return kStartedText + std::to_string(n) + " time(s) to start the Application."; }
const std::string kGaveUp = "Identity Changed. Could not restart the Application.";

TEST(StartRetries, RequestsAndMessages) {
    struct Row {
        const char* name;
        std::vector<Outcome> outcomes;  // what the successive requests answer
        // Rows often hold more outcomes than requests. A kStarted after the expected last request
        // would change both the count and the text if one request too many were made.
        int requests;                   // how many are made
        std::string text;
    };
    const std::vector<Row> rows = {
        {"started at once", {kStarted}, 1, startedAfter(1)},
        {"one failed call, then started", {kCallFailed, kStarted}, 2, startedAfter(2)},
        {"server unavailable, then started", {kUnavailable, kStarted}, 2, startedAfter(2)},
        {"unmapped server unavailable, then started", {kUnavailableUnmapped, kStarted}, 2, startedAfter(2)},
        {"started at the tenth request", then(times(9, kCallFailed), {kStarted}), 10, startedAfter(10)},
        {"ten failed calls", times(10, kCallFailed), 10, kGaveUp},
        {"ten times unavailable", times(10, kUnavailable), 10, kGaveUp},
        {"a mix of both", then(times(5, kUnavailable), times(5, kCallFailed)), 10, kGaveUp},
        {"no eleventh request", then(times(10, kCallFailed), {kStarted}), 10, kGaveUp},
        {"another error at once", {kNotImplemented, kStarted}, 1,
         "Could not start application: 80004001: The application host is not available"},
        {"another error after a retry", {kCallFailed, kNoComponents, kStarted}, 2,
         "Could not start application: 80110448: An application with no components cannot be started"},
        {"a run-time number shown in hexadecimal", {Outcome{5, "Invalid procedure call or argument"}}, 1,
         "Could not start application: 5: Invalid procedure call or argument"},
    };
    for (const Row& row : rows) {
        size_t made = 0;
        // No count can be -1, so counting on from the caller's value would show as a wrong number
        // in the text.
        int16_t attempts = -1;
        std::string text = guisewell::startWithRetries("Quarendale Chapter6", attempts, [&] {
            // A failed ASSERT leaves just this lambda, and returning without an exception counts
            // as a start. A surplus request is therefore recorded as a failure and ends the loop,
            // and nothing is read past the end of the outcomes.
            ASSERT_LT(made, row.outcomes.size()) << row.name << ": more requests than outcomes";
            const Outcome& o = row.outcomes[made++];
            if (o.number != 0) throw RuntimeError(o.number, o.description);
        }).utf8();
        EXPECT_EQ(int(made), row.requests) << row.name;
        EXPECT_EQ(text, row.text) << row.name;
    }
}

}  // namespace
