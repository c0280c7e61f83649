// The CRM's durable log: crm.db in the machine directory, one store for every application, keyed by
// application and clerk (docs/crm.md). A clerk's row and its records reach the file at ForceLog (or at
// the transaction's end); the outcome is written before a phase runs, and the row goes once the
// compensator has had every record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/hresult.h"

namespace trellis::complus::crm {

enum class Outcome : int { Active = 0, Commit = 1, Abort = 2 };

struct LoggedRecord {
    int64_t sequence = 0;  // order of writing within the clerk
    std::vector<uint8_t> bytes;
};

// What a clerk is, as the log keeps it.
struct ClerkHeader {
    GUID clerk{};
    GUID application{};
    GUID unitOfWork{};
    std::u16string progId;
    std::u16string description;
    int32_t flags = 0;
    int32_t ownerPid = 0;
    uint64_t ownerStart = 0;  // the owner's start time, so that a pid used again is not taken for it
};

struct LoggedClerk {
    ClerkHeader header;
    Outcome outcome = Outcome::Active;
    std::vector<LoggedRecord> records;  // in order of writing
};

// Every call is one transaction of its own connection; a failure is the store's HRESULT.
// Writes the clerk's row when missing and the records given (their sequence numbers as given).
HRESULT logRecords(const ClerkHeader& clerk, const std::vector<LoggedRecord>& records);
HRESULT logOutcome(const GUID& clerk, Outcome outcome);
HRESULT forgetLoggedRecord(const GUID& clerk, int64_t sequence);
HRESULT removeClerk(const GUID& clerk);
// The application's clerks whose owner process has ended, oldest first.
HRESULT orphanedClerks(const GUID& application, std::vector<LoggedClerk>& out);

// This process's identity as the log writes it.
int32_t selfPid();
uint64_t selfStart();
// Whether the process still runs (and is the one that started then).
bool processAlive(int32_t pid, uint64_t start);

}  // namespace trellis::complus::crm
