// regsvr: the platform's registration tool.
//
//   regsvr [/u | -u] [/v | -v] <library>
//
// Initialises COM on its thread (CoInitialize), loads the library, calls its DllRegisterServer (with /u,
// DllUnregisterServer) and prints nothing on success unless /v is given. On failure it writes one line to
// standard error with the HRESULT in hexadecimal (8 digits, upper case) and a short message, and exits
// with 1; a library that does not load or lacks the export is reported the same way. Exit code 0 only on
// success.
#include <cstdio>
#include <cstring>
#include <string>

#include "com/com.h"
#include "kernel/module.h"
#include "support/comdef.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: regsvr [/u|-u] [/v|-v] <library>\n");
    return 1;
}

bool isSwitch(const char* arg, char letter) {
    return (arg[0] == '/' || arg[0] == '-') && (arg[1] == letter || arg[1] == (letter - 'a' + 'A')) && arg[2] == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false, verbose = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (isSwitch(argv[i], 'u')) unregister = true;
        else if (isSwitch(argv[i], 'v')) verbose = true;
        else if (!library) library = argv[i];
        else return usage();
    }
    if (!library) return usage();
    const char* exportName = unregister ? "DllUnregisterServer" : "DllRegisterServer";

    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        std::fprintf(stderr, "regsvr: CoInitialize failed: 0x%08X (%s)\n", static_cast<unsigned>(hr),
                     trellis::support::errorMessage(hr).c_str());
        return 1;
    }

    int exitCode = 1;
    HMODULE module = LoadLibraryA(library);
    if (!module) {
        DWORD error = GetLastError();
        HRESULT loadHr = HRESULT_FROM_WIN32(error ? error : ERROR_MOD_NOT_FOUND);
        std::fprintf(stderr, "regsvr: cannot load %s: 0x%08X (%s)\n", library, static_cast<unsigned>(loadHr),
                     trellis::support::errorMessage(loadHr).c_str());
    } else {
        using Entry = HRESULT (*)();
        auto entry = reinterpret_cast<Entry>(GetProcAddress(module, exportName));
        if (!entry) {
            std::fprintf(stderr, "regsvr: %s has no export %s: 0x%08X (%s)\n", library, exportName,
                         static_cast<unsigned>(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)),
                         trellis::support::errorMessage(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)).c_str());
        } else {
            hr = entry();
            if (FAILED(hr)) {
                std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08X (%s)\n", exportName, library,
                             static_cast<unsigned>(hr), trellis::support::errorMessage(hr).c_str());
            } else {
                exitCode = 0;
                if (verbose) std::printf("%s in %s succeeded.\n", exportName, library);
            }
        }
        FreeLibrary(module);
    }
    CoUninitialize();
    return exitCode;
}
