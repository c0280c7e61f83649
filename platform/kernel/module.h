// Modules: shared libraries and programs as the system's loader sees them.
//
// HMODULE (= HINSTANCE) is the address of the module's record (kernel/module_record.h), a small structure
// that every module built by cmake/Trellis.cmake carries (its resources, its DllMain if it has one); a
// plain shared library gets one made by the loader. LoadLibrary loads by path with dlopen, calls
// DllMain(PROCESS_ATTACH) at the first load and DllMain(PROCESS_DETACH) at the last FreeLibrary (or at
// process exit, for modules still loaded). See docs/modules.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/hresult.h"
#include "base/types.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;
using FARPROC = void (*)();

#ifndef APIENTRY
#define APIENTRY
#endif

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122L
#endif
#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114L
#endif

// Resource names and types: a number is passed as MAKEINTRESOURCE(n) (or as the text "#n").
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_RCDATA MAKEINTRESOURCE(10)
#define RT_VERSION MAKEINTRESOURCE(16)

extern "C" {
// A path with a '/' is loaded as given. A bare name is looked up in the system-library aliases
// ("oleaut32.dll", ...), then as a file in the current directory, then by the dynamic loader's search.
// Fails with null and GetLastError() = ERROR_MOD_NOT_FOUND (no such file), ERROR_BAD_FORMAT (not a
// library), ERROR_PROC_NOT_FOUND (a symbol it imports is missing) or ERROR_DLL_INIT_FAILED (its DllMain
// refused the attach).
TRELLIS_EXPORT HMODULE LoadLibraryA(LPCSTR lpLibFileName);
TRELLIS_EXPORT HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
TRELLIS_EXPORT BOOL FreeLibrary(HMODULE hLibModule);
// Only the module's own exports: a symbol that dlsym finds in one of its dependencies is not found.
TRELLIS_EXPORT FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Full path, never relative (realpath of what the dynamic loader reports). Returns the length copied;
// nSize when the buffer was too small (the text is cut and terminated, ERROR_INSUFFICIENT_BUFFER).
TRELLIS_EXPORT DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
TRELLIS_EXPORT DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// nullptr: the running program's own module. A name: a module already loaded, by full path or by file
// name without regard to case (".dll" added to a name without extension), or a system-library alias.
// Does not add a reference.
TRELLIS_EXPORT HMODULE GetModuleHandleA(LPCSTR lpModuleName);
TRELLIS_EXPORT HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
TRELLIS_EXPORT BOOL DisableThreadLibraryCalls(HMODULE hLibModule);
TRELLIS_EXPORT DWORD GetLastError();
TRELLIS_EXPORT void SetLastError(DWORD dwErrCode);

// Resources (all of them read-only; LoadResource and LockResource give the bytes in place).
TRELLIS_EXPORT HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
TRELLIS_EXPORT HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
TRELLIS_EXPORT HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
TRELLIS_EXPORT LPVOID LockResource(HGLOBAL hResData);
TRELLIS_EXPORT DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
// cchBufferMax 0: *(const WCHAR**)lpBuffer receives the string in place (not terminated).
TRELLIS_EXPORT int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
}

namespace trellis::kernel {

// The bytes of resource (type, id) of a module, or an empty span. Types are names ("REGISTRY", "TYPELIB",
// without regard to case) or numbers (RT_STRING, RT_VERSION) written as "#6", "#16".
TRELLIS_EXPORT std::span<const uint8_t> findResource(HMODULE module, std::string_view type, uint32_t id);
// String id of the module's string table, in place; empty if absent (what LoadStringW copies).
TRELLIS_EXPORT std::u16string_view loadString(HMODULE module, UINT id);
TRELLIS_EXPORT std::string moduleFileName(HMODULE module);  // full path, "" if unknown
// The module whose code or data contains this address (for a library finding its own record). A library
// that was not loaded through LoadLibrary (a program's direct dependency) gets its record here too.
TRELLIS_EXPORT HMODULE moduleFromAddress(const void* address);
// What the dynamic loader said about this thread's last failed LoadLibrary ("" after a success).
TRELLIS_EXPORT std::string lastLoadError();

// The version record (VERSIONINFO resource 1). A value of the first string table ("FileDescription",
// "OLESelfRegister"); a value present but empty is "", an absent one (or no version record) is nullopt.
TRELLIS_EXPORT std::optional<std::string> versionString(HMODULE module, std::string_view key);
struct FixedVersion {
    uint16_t file[4];     // FILEVERSION a,b,c,d
    uint16_t product[4];  // PRODUCTVERSION a,b,c,d
    uint32_t fileFlags, fileOS, fileType, fileSubtype;
};
TRELLIS_EXPORT std::optional<FixedVersion> fixedVersion(HMODULE module);

}  // namespace trellis::kernel
