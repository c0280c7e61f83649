// Linked into every program (trellis_module_entry_program): the program's record, registered with the
// loader before the program's own constructors run, so that GetModuleHandleA(nullptr) and the resource
// functions see it from the start. Programs have no DllMain.
#include "kernel/module.h"
#include "kernel/module_record.h"

extern "C" __attribute__((weak, visibility("hidden"))) const trellis::kernel::ResourceTable trellis_module_resources;

namespace {

trellis::kernel::ModuleRecord programRecord = {
    trellis::kernel::kModuleMagic,
    trellis::kernel::kModuleRecordVersion,
    trellis::kernel::kProgramModule,
    &trellis_module_resources,
    nullptr,
    0,
};

__attribute__((constructor(101))) void registerProgram() { trellis_kernel_register_program(&programRecord); }

}  // namespace
