// Enrolix (with its fault corrected): registers one self-registering library. It loads the
// library named by its first argument, finds the export DllRegisterServer and calls it on a thread that
// has initialised COM (the registrar of a server of the module pattern is a COM object).
//
//   no argument                    no output, exit code 0
//   the library does not load      "Cannot find <path>", exit code 1
//   no DllRegisterServer export    "Problem finding DllRegisterServer in <path>", exit code 1
//   DllRegisterServer fails        "<path> registration failed: 0x<HRESULT, 8 hex digits>", exit code 1
//   COM cannot be initialised      "<path> registration failed: 0x<HRESULT>" (CoInitialize's), exit code 1
//   DllRegisterServer succeeds     "<path> registered.", exit code 0
// Every line goes to standard output. The library stays loaded until the program ends.
#include <cstdio>

#include "com/com.h"
#include "kernel/module.h"

namespace {

using DllRegisterServerFn = HRESULT (*)();

int registrationFailed(const char* path, HRESULT hr) {
    std::printf("%s registration failed: 0x%08X\n", path, static_cast<unsigned>(hr));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 0;
    const char* path = argv[1];

    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return registrationFailed(path, hr);

    int exitCode = 1;
    if (HMODULE module = LoadLibraryA(path); !module) {
        std::printf("Cannot find %s\n", path);
    } else if (FARPROC proc = GetProcAddress(module, "DllRegisterServer"); !proc) {
        std::printf("Problem finding DllRegisterServer in %s\n", path);
    } else {
        hr = reinterpret_cast<DllRegisterServerFn>(proc)();
        if (FAILED(hr)) {
            exitCode = registrationFailed(path, hr);
        } else {
            std::printf("%s registered.\n", path);
            exitCode = 0;
        }
    }
    CoUninitialize();
    return exitCode;
}
