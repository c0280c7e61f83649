// The machine directory: all state of one simulated installation (registry, catalog, queues, desktop
// journal, process table, apartment sockets). TRELLIS_MACHINE names it; the default is per user.
// Created on first use with mode 0700.
#pragma once

#include <string>
#include <string_view>

#include "base/types.h"

namespace trellis::machine {

// The directory (an absolute path), created if missing. TRELLIS_MACHINE is read on every call, so a
// change of the variable takes effect at the next call; the returned reference is to this thread's copy
// and holds until this thread's next call. Throws std::runtime_error if the directory cannot be created,
// belongs to another user, or is open to group or others.
TRELLIS_EXPORT const std::string& directory();
// A path inside it: machine::path("registry.db").
TRELLIS_EXPORT std::string path(std::string_view name);

}  // namespace trellis::machine
