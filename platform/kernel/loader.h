// Inside the kernel: the loader's view of a module handle (module.cpp), for the resource functions.
#pragma once

#include "kernel/module.h"
#include "kernel/module_record.h"

namespace trellis::kernel {

// The resources of a loaded module (the program's for a null handle): false if the handle is not a
// module's; *table is null if the module has none.
bool resourcesOf(HMODULE module, const ResourceTable** table);

}  // namespace trellis::kernel
