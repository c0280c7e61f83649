// Linked into every library module (trellis_module_entry_library): the module's record, exported as
// `trellis_module` so that the loader finds it. The module's DllMain and resource table are reached through
// weak hidden references: null when the module defines none, and never taken from another module.
#include "kernel/module.h"
#include "kernel/module_record.h"

extern "C" {
__attribute__((weak, visibility("hidden"))) BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
__attribute__((weak, visibility("hidden"))) extern const trellis::kernel::ResourceTable trellis_module_resources;

__attribute__((visibility("default"))) trellis::kernel::ModuleRecord trellis_module = {
    trellis::kernel::kModuleMagic,
    trellis::kernel::kModuleRecordVersion,
    trellis::kernel::kLibraryModule,
    &trellis_module_resources,
    &DllMain,
    0,
};
}
