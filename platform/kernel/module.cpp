// The loader: LoadLibrary/FreeLibrary over dlopen/dlclose, module records, process attach and detach.
//
// One table of the modules this process knows, under one (recursive) lock: a DllMain may call back into
// the loader, as it may on the original platform while the loader lock is held. A module is known once it
// was loaded through LoadLibrary, or found by address or name (the program, a library the program links
// directly: "resident" modules, which stay known and loaded).
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "kernel/loader.h"
#include "kernel/module.h"
#include "kernel/module_record.h"

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
extern "C" __attribute__((visibility("hidden"))) void* __dso_handle;

namespace trellis::kernel {
namespace {

struct Module {
    ModuleRecord* record = nullptr;
    std::unique_ptr<ModuleRecord> madeRecord;  // the record the loader made, for a library without one
    void* handle = nullptr;                    // one dlopen reference, held while the module is known
    link_map* map = nullptr;
    std::string path;       // full path
    unsigned loads = 0;     // LoadLibrary calls not yet matched by FreeLibrary
    bool resident = false;  // never unloaded by FreeLibrary (the program, a direct dependency)
    uint64_t attachSerial = 0;  // which attach the pending exit hook belongs to
};

struct Loader {
    std::recursive_mutex mutex;
    std::vector<std::unique_ptr<Module>> modules;
    std::unordered_map<const void*, Module*> byRecord;  // HMODULE -> module (a program may have two)
    Module* program = nullptr;
    uint64_t nextSerial = 1;
};

// Never destroyed: exit hooks and late destructors of other libraries may still ask for modules.
Loader& loader() {
    static Loader* instance = new Loader;
    return *instance;
}

thread_local std::string loadError;

HMODULE handleOf(const Module* m) { return reinterpret_cast<HMODULE>(m->record); }

link_map* mapOfHandle(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
    return map;
}

link_map* mapOfAddress(const void* address) {
    Dl_info info;
    link_map* map = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) return nullptr;
    return map;
}

std::string realPath(const char* path) {
    char resolved[PATH_MAX];
    if (!path || !*path || !realpath(path, resolved)) return path ? path : "";
    return resolved;
}

// A symbol the module itself defines; dlsym on a handle also searches the module's dependencies.
void* ownSymbol(const Module& m, const char* name) {
    void* p = dlsym(m.handle, name);
    if (!p || mapOfAddress(p) != m.map) return nullptr;
    return p;
}

std::string baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The system libraries that code names by their original file names.
const char* aliasFile(std::string_view name) {
    static const struct {
        const char* alias;
        const char* file;
    } aliases[] = {
        {"ole32.dll", "libtrellis_com.so"},
        {"oleaut32.dll", "libtrellis_automation.so"},
        {"kernel32.dll", "libtrellis_kernel.so"},
        {"rpcrt4.dll", "libtrellis_rpc.so"},
    };
    for (const auto& a : aliases)
        if (equalsNoCase(name, a.alias)) return a.file;
    return nullptr;
}

// The directory of libtrellis_kernel.so, where the other platform libraries are.
std::string platformDirectory() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<const void*>(&LoadLibraryA), &info) || !info.dli_fname) return ".";
    std::string path = realPath(info.dli_fname);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string aliasPath(std::string_view name) {
    const char* file = aliasFile(name);
    return file ? platformDirectory() + "/" + file : std::string();
}

Module* findByMap(link_map* map) {
    for (auto& m : loader().modules)
        if (m->map == map) return m.get();
    return nullptr;
}

Module* findByHandle(HMODULE h) {
    auto& table = loader().byRecord;
    auto it = table.find(h);
    return it == table.end() ? nullptr : it->second;
}

ModuleRecord* makeRecord(Module& m, ModuleKind kind) {
    m.madeRecord = std::make_unique<ModuleRecord>(ModuleRecord{kModuleMagic, kModuleRecordVersion, kind, nullptr, nullptr, 0});
    return m.madeRecord.get();
}

// Takes over a dlopen reference: a module already known keeps its own, and this one is given back.
Module* adopt(void* handle, bool resident) {
    link_map* map = mapOfHandle(handle);
    if (Module* known = findByMap(map)) {
        dlclose(handle);
        return known;
    }
    auto m = std::make_unique<Module>();
    m->handle = handle;
    m->map = map;
    m->path = realPath(map ? map->l_name : nullptr);
    m->resident = resident;
    auto* record = static_cast<ModuleRecord*>(ownSymbol(*m, TRELLIS_MODULE_RECORD_SYMBOL));
    if (record && record->magic == kModuleMagic && record->version == kModuleRecordVersion)
        m->record = record;
    else
        m->record = makeRecord(*m, kLoaderMadeModule);
    Loader& l = loader();
    l.byRecord[m->record] = m.get();
    l.modules.push_back(std::move(m));
    return l.modules.back().get();
}

void forget(Module* m) {
    Loader& l = loader();
    for (auto it = l.byRecord.begin(); it != l.byRecord.end();)
        it = it->second == m ? l.byRecord.erase(it) : std::next(it);
    std::erase_if(l.modules, [m](const std::unique_ptr<Module>& p) { return p.get() == m; });
}

Module& programModule() {
    Loader& l = loader();
    if (!l.program) {
        auto m = std::make_unique<Module>();
        m->handle = dlopen(nullptr, RTLD_NOW);
        m->map = mapOfHandle(m->handle);
        m->path = realPath("/proc/self/exe");
        m->resident = true;
        m->record = makeRecord(*m, kProgramModule);
        l.program = m.get();
        l.byRecord[m->record] = m.get();
        l.modules.push_back(std::move(m));
    }
    return *l.program;
}

void callDllMain(Module& m, DWORD reason, BOOL* result = nullptr) {
    BOOL ok = m.record->dllMain ? m.record->dllMain(handleOf(&m), reason, nullptr) : TRUE;
    if (result) *result = ok;
}

void detach(Module& m) {
    if (!(m.record->flags & kProcessAttached)) return;
    m.record->flags &= ~uint32_t(kProcessAttached);
    m.attachSerial = 0;
    callDllMain(m, DLL_PROCESS_DETACH);
}

// At exit, for a module still attached: runs before the module's static destructors, which its
// constructors registered before this hook was (exit handlers run last registered, first).
void detachAtExit(void* serial) {
    std::lock_guard lock(loader().mutex);
    for (auto& m : loader().modules)
        if (m->attachSerial == reinterpret_cast<uintptr_t>(serial)) {
            detach(*m);
            return;
        }
}

// The flag is set first, so that a DllMain loading its own module again does not attach it twice.
bool attach(Module& m) {
    if (m.record->flags & kProcessAttached) return true;
    m.record->flags |= kProcessAttached;
    BOOL ok = TRUE;
    callDllMain(m, DLL_PROCESS_ATTACH, &ok);
    if (!ok) {
        m.record->flags &= ~uint32_t(kProcessAttached);
        callDllMain(m, DLL_PROCESS_DETACH);
        return false;
    }
    m.attachSerial = loader().nextSerial++;
    __cxa_atexit(detachAtExit, reinterpret_cast<void*>(uintptr_t(m.attachSerial)), &__dso_handle);
    return true;
}

DWORD classifyLoadFailure(const std::string& message) {
    if (message.find("undefined symbol") != std::string::npos) return ERROR_PROC_NOT_FOUND;
    if (message.find("Permission denied") != std::string::npos) return ERROR_ACCESS_DENIED;
    if (message.find("cannot open shared object file") != std::string::npos) return ERROR_MOD_NOT_FOUND;
    return ERROR_BAD_FORMAT;
}

// What to hand dlopen for a name given to LoadLibrary; "" if it cannot be there.
std::string resolve(const std::string& name) {
    if (name.find('/') != std::string::npos) return isFile(name) ? realPath(name.c_str()) : std::string();
    if (aliasFile(name)) {
        std::string path = aliasPath(name);
        return isFile(path) ? path : std::string();
    }
    if (isFile(name)) return realPath(name.c_str());
    return name;  // the dynamic loader's search
}

HMODULE load(const std::string& name) {
    loadError.clear();
    if (name.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        loadError = "empty module name";
        return nullptr;
    }
    std::string file = resolve(name);
    if (file.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        loadError = name + ": no such file";
        return nullptr;
    }
    std::lock_guard lock(loader().mutex);
    // The running program cannot be opened a second time; loading it gives its own module (how a server
    // program reads its own type library and resources by file name).
    Module& program = programModule();
    if (realPath(file.c_str()) == program.path) {
        ++program.loads;
        return handleOf(&program);
    }
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* message = dlerror();
        loadError = message ? message : file + ": cannot be loaded";
        SetLastError(classifyLoadFailure(loadError));
        return nullptr;
    }
    Module* m = adopt(handle, false);
    if (++m->loads == 1 && !attach(*m)) {
        m->loads = 0;
        loadError = name + ": DllMain refused the process attach";
        if (!m->resident) {
            void* h = m->handle;
            forget(m);
            dlclose(h);
        }
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return handleOf(m);
}

// A module already in the process, by path or file name; adopted as resident if the table lacks it.
Module* findLoaded(const std::string& name) {
    programModule();  // the program is known by its path and file name too
    std::string path;
    if (name.find('/') != std::string::npos)
        path = realPath(name.c_str());
    else if (aliasFile(name))
        path = aliasPath(name);
    if (!path.empty()) {
        for (auto& m : loader().modules)
            if (m->path == path) return m.get();
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        return handle ? adopt(handle, true) : nullptr;
    }
    struct Search {
        std::string name, withExtension, found;
        bool matches(std::string_view file) const {
            std::string base = baseName(file);
            return equalsNoCase(base, name) || equalsNoCase(base, withExtension);
        }
    } search{name, name.find('.') == std::string::npos ? name + ".dll" : name, {}};
    for (auto& m : loader().modules)
        if (search.matches(m->path)) return m.get();
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name && *info->dlpi_name && s->matches(info->dlpi_name)) {
                s->found = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &search);
    if (search.found.empty()) return nullptr;
    void* handle = dlopen(search.found.c_str(), RTLD_NOW | RTLD_NOLOAD);
    return handle ? adopt(handle, true) : nullptr;
}

// GetModuleFileName's copy: cut and terminated when the buffer is short, which returns its size.
template <class Text, class Char>
DWORD copyName(const Text& text, Char* buffer, DWORD size) {
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() >= size) {
        std::copy_n(text.begin(), size - 1, buffer);
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return DWORD(text.size());
}

std::string fileNameOf(HMODULE h) {
    std::lock_guard lock(loader().mutex);
    Module* m = h ? findByHandle(h) : &programModule();
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return {};
    }
    return m->path;
}

}  // namespace

bool resourcesOf(HMODULE h, const ResourceTable** table) {
    std::lock_guard lock(loader().mutex);
    Module* m = h ? findByHandle(h) : &programModule();
    *table = nullptr;
    if (!m) return false;
    const ResourceTable* resources = m->record->resources;
    if (resources && resources->version == kResourceTableVersion) *table = resources;
    return true;
}

std::string moduleFileName(HMODULE module) { return fileNameOf(module); }

HMODULE moduleFromAddress(const void* address) {
    std::lock_guard lock(loader().mutex);
    link_map* map = mapOfAddress(address);
    if (!map) return nullptr;
    Module& program = programModule();
    if (map == program.map) return handleOf(&program);
    if (Module* known = findByMap(map)) return handleOf(known);
    void* handle = dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
    return handle ? handleOf(adopt(handle, true)) : nullptr;
}

std::string lastLoadError() { return loadError; }

}  // namespace trellis::kernel

using namespace trellis::kernel;

extern "C" void trellis_kernel_register_program(ModuleRecord* record) {
    std::lock_guard lock(loader().mutex);
    Module& program = programModule();
    program.record = record;
    loader().byRecord[record] = &program;
}

extern "C" HMODULE LoadLibraryA(LPCSTR name) { return load(name ? name : ""); }

extern "C" HMODULE LoadLibraryW(LPCWSTR name) { return load(trellis::toUtf8(name)); }

extern "C" BOOL FreeLibrary(HMODULE h) {
    std::lock_guard lock(loader().mutex);
    Module* m = findByHandle(h);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (m->loads == 0 || --m->loads > 0) return TRUE;
    detach(*m);
    if (!m->resident) {
        void* handle = m->handle;
        forget(m);
        dlclose(handle);
    }
    return TRUE;
}

extern "C" FARPROC GetProcAddress(HMODULE h, LPCSTR name) {
    if (!name || IS_INTRESOURCE(name)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(loader().mutex);
    Module* m = h ? findByHandle(h) : &programModule();
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* p = ownSymbol(*m, name);
    if (!p) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(p);
}

extern "C" DWORD GetModuleFileNameA(HMODULE h, LPSTR buffer, DWORD size) {
    std::string path = fileNameOf(h);
    return path.empty() ? 0 : copyName(path, buffer, size);
}

extern "C" DWORD GetModuleFileNameW(HMODULE h, LPWSTR buffer, DWORD size) {
    std::string path = fileNameOf(h);
    return path.empty() ? 0 : copyName(trellis::toUtf16(path), buffer, size);
}

extern "C" HMODULE GetModuleHandleA(LPCSTR name) {
    std::lock_guard lock(loader().mutex);
    if (!name) return handleOf(&programModule());
    Module* m = findLoaded(name);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return handleOf(m);
}

extern "C" HMODULE GetModuleHandleW(LPCWSTR name) {
    if (!name) return GetModuleHandleA(nullptr);
    return GetModuleHandleA(trellis::toUtf8(name).c_str());
}

extern "C" BOOL DisableThreadLibraryCalls(HMODULE h) {
    std::lock_guard lock(loader().mutex);
    Module* m = findByHandle(h);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    m->record->flags |= kThreadCallsDisabled;
    return TRUE;
}
