// Hooks for the CRM's own tests: not for production code.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/guid.h"
#include "complus/contexts.h"

namespace trellis::complus::crm::testing {

struct Work {
    GUID application{};
    std::shared_ptr<Transaction> transaction;
};
// Replaces the object context as the source of the caller's application and transaction (an empty
// function restores it).
TRELLIS_EXPORT void setWorkSource(std::function<std::optional<Work>()> source);
// Waits until the compensators have had every phase handed to them so far.
TRELLIS_EXPORT void waitForDeliveries();
// Runs the recovery that a host of the application runs at its start; what it returns ends it (waits
// for it), as the host does at its end.
TRELLIS_EXPORT std::function<void()> startRecovery(const GUID& application);

}  // namespace trellis::complus::crm::testing
