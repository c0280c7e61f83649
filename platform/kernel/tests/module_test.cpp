// The loader: loading by path, module file names, process attach and detach, own exports, errors.
#include "kernel/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/probe.h"
#include "kernel/module_record.h"

namespace {

namespace fs = std::filesystem;

// Drives the Win32 loader calls against small fixture libraries and checks the handles, the error
// codes and the events that the libraries report to a shared probe. The fixture tests start from a
// reset probe, load with LoadLibrary, look functions up through `proc`, and free what they loaded.
// That balance matters because loaded modules belong to the whole process: a leftover reference
// would change the attach counts and the lookups by name in later tests. Expected file names pass
// through `realPath`, since the loader reports resolved paths. The order of events at exit is read
// from a helper process, because it unfolds after main has returned.
const std::string kFixtures = KERNEL_FIXTURE_DIR;
const std::string kAlpha = kFixtures + "/fixture_alpha.dll";
const std::string kBare = kFixtures + "/fixture_bare.dll";
const std::string kPlain = kFixtures + "/libkernel_plain.so";

// When realpath fails, for instance because the file is missing, the path comes back as given, so
// a comparison then fails with a readable name in its output.
std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

std::string fileName(HMODULE h) {
    char buffer[PATH_MAX];
    // The return value is the length without the terminator, so the string is built from it; a
    // failed call returns 0 and gives an empty string.
    DWORD n = GetModuleFileNameA(h, buffer, sizeof buffer);
    return std::string(buffer, n);
}

// F has to be the export's real function pointer type, as the cast checks nothing. A name that is
// not found gives a null pointer of that type.
template <class F>
F proc(HMODULE h, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(h, name));
}

// The old directory is saved in the initializer, before the body changes it, and the destructor
// restores it even when an ASSERT leaves the test early. The working directory is shared by the
// whole process, so these scopes have to nest.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::string& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~CurrentDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

class Modules : public ::testing::Test {
protected:
    // The tests compare exact counts and whole event strings, which works only if no events of an
    // earlier test remain.
    void SetUp() override { probe_reset(); }
};

TEST_F(Modules, LoadsByAbsolutePathAndNamesItsFile) {
    HMODULE h = LoadLibraryA(kAlpha.c_str());
    ASSERT_NE(h, nullptr) << trellis::kernel::lastLoadError();
    EXPECT_EQ(fileName(h), realPath(kAlpha));
    EXPECT_EQ(trellis::kernel::moduleFileName(h), realPath(kAlpha));
    EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(Modules, LoadsByRelativePathsWithAnAbsoluteFileName) {
    CurrentDirectory cd(kFixtures);
    // dlopen alone searches its library path for a name without a slash, so the second row needs
    // the loader to consider the current directory as well. The third row relies on the fixture
    // directory being named "fixtures".
    struct Row {
        const char* name;
    } rows[] = {{"./fixture_alpha.dll"}, {"fixture_alpha.dll"}, {"../fixtures/fixture_alpha.dll"}};
    for (const Row& row : rows) {
        HMODULE h = LoadLibraryA(row.name);
        ASSERT_NE(h, nullptr) << row.name << ": " << trellis::kernel::lastLoadError();
        std::string path = fileName(h);
        EXPECT_EQ(path[0], '/') << row.name;
        EXPECT_EQ(path, realPath(kAlpha)) << row.name;
        EXPECT_TRUE(FreeLibrary(h));
    }
}

TEST_F(Modules, FileNameStaysAbsoluteAfterTheDirectoryChanges) {
    HMODULE h;
    {
        CurrentDirectory cd(kFixtures);
        h = LoadLibraryA("./fixture_bare.dll");
        ASSERT_NE(h, nullptr);
    }
    // The scope has ended and the old directory is back, so a name kept as "./fixture_bare.dll"
    // and resolved only now would point to the wrong place. The absolute path has to be settled
    // while loading.
    EXPECT_EQ(fileName(h), realPath(kBare));
    FreeLibrary(h);
}

TEST_F(Modules, WideNames) {
    // Each byte becomes one UTF-16 unit, and `back` reverses this below, which preserves the path
    // only as long as it is ASCII.
    std::u16string wide(kAlpha.begin(), kAlpha.end());
    HMODULE h = LoadLibraryW(wide.c_str());
    ASSERT_NE(h, nullptr);
    WCHAR buffer[PATH_MAX];
    DWORD n = GetModuleFileNameW(h, buffer, PATH_MAX);
    std::string back(buffer, buffer + n);
    EXPECT_EQ(back, realPath(kAlpha));
    // The file on disk has a lower-case name, so this passes only if lookup by name ignores case.
    EXPECT_EQ(GetModuleHandleW(u"FIXTURE_ALPHA.DLL"), h);
    FreeLibrary(h);
}

TEST_F(Modules, AttachOnceForTwoLoadsAndDetachAtTheLastFree) {
    HMODULE first = LoadLibraryA(kAlpha.c_str());
    // The second load only adds a reference: the handle is the same and DllMain does not run
    // again. The first FreeLibrary then takes the count from 2 to 1 without a detach, and the
    // second takes it to 0 and unloads.
    HMODULE second = LoadLibraryA(kAlpha.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(proc<int (*)()>(first, "fixture_attach_count")(), 1);
    EXPECT_EQ(probe_count("alpha:attach"), 1);
    // DllMain was given the module's handle.
    EXPECT_EQ(proc<HINSTANCE (*)()>(first, "fixture_instance")(), first);

    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(probe_count("alpha:detach"), 0);
    EXPECT_EQ(proc<int (*)()>(second, "fixture_attach_count")(), 1);

    EXPECT_TRUE(FreeLibrary(second));
    // The order matters to module code: attach comes after the static constructors and detach
    // before the static destructors, so DllMain can use the module's static objects both times.
    EXPECT_STREQ(probe_events(), "alpha:constructor alpha:attach alpha:detach alpha:destructor");
    // The module is gone: its handle no longer names anything.
    EXPECT_FALSE(FreeLibrary(second));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(Modules, LoadedAgainAfterUnloadAttachesAgain) {
    // Nothing else holds the module, so every free is the last one and every load starts afresh:
    // three rounds give three attaches and three detaches. Loader state surviving a round would
    // upset these counts.
    for (int round = 0; round < 3; ++round) {
        HMODULE h = LoadLibraryA(kAlpha.c_str());
        ASSERT_NE(h, nullptr);
        FreeLibrary(h);
    }
    EXPECT_EQ(probe_count("alpha:attach"), 3);
    EXPECT_EQ(probe_count("alpha:detach"), 3);
    EXPECT_EQ(probe_count("alpha:attached-twice"), 0);
}

TEST_F(Modules, DetachRunsAtExitBeforeStaticDestructors) {
    // popen passes this line to a shell, which splits it at spaces, so neither path may contain
    // one.
    std::string command = std::string(KERNEL_EXIT_HELPER) + " " + kAlpha;
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    // pclose waits for the helper and returns its wait status; 0 means that it exited normally
    // with code 0.
    EXPECT_EQ(pclose(out), 0);
    // The helper returns from main with the library still loaded, so the detach after
    // "main:return" comes from exit handling and not from a FreeLibrary during main.
    EXPECT_EQ(text, "alpha:constructor\nalpha:attach\nmain:return\nalpha:detach\nalpha:destructor\n");
}

TEST_F(Modules, AttachRefusedFailsTheLoad) {
    // DllMain runs inside LoadLibraryA, before a test could call any export, so the refusal is
    // requested through the environment. The variable is removed before the checks, or later loads
    // in this process would be refused too.
    setenv("KERNEL_FIXTURE_REFUSE", "1", 1);
    HMODULE h = LoadLibraryA(kAlpha.c_str());
    // Read at once, before another call can change the thread's last error.
    DWORD error = GetLastError();
    unsetenv("KERNEL_FIXTURE_REFUSE");
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(error, DWORD(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(probe_count("alpha:attach"), 1);
    // As on Windows, a DllMain that refuses the attach is still called once for detach before the
    // module is unloaded.
    EXPECT_EQ(probe_count("alpha:detach"), 1);
    EXPECT_EQ(GetModuleHandleA("fixture_alpha.dll"), nullptr);
}

TEST_F(Modules, GetProcAddressFindsOnlyTheModulesOwnExports) {
    HMODULE h = LoadLibraryA(kAlpha.c_str());
    ASSERT_NE(h, nullptr);
    auto value = proc<int (*)()>(h, "fixture_value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 1234);

    // probe_event is the probe library's, which alpha links: dlsym on alpha's handle finds it.
    void* raw = dlopen(kAlpha.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(raw, nullptr);
    // Proves that the symbol is reachable with plain dlsym, so the null result for "probe_event"
    // below comes from the loader's own restriction and not from a missing symbol.
    EXPECT_NE(dlsym(raw, "probe_event"), nullptr);
    // RTLD_NOLOAD still adds a reference to the loaded library; without this call the FreeLibrary
    // at the end would not unload it.
    dlclose(raw);

    // A dependency's function, two names belonging to the module's own setup, a name that exists
    // nowhere and a kernel call all fail in the same way, so a caller cannot reach past the
    // module's exports.
    struct Row {
        const char* name;
    } missing[] = {{"probe_event"}, {"DllMain"}, {"trellis_module_resources"}, {"no_such_function"}, {"LoadLibraryA"}};
    for (const Row& row : missing) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(h, row.name), nullptr) << row.name;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND)) << row.name;
    }
    // An ordinal is a small integer in place of the name pointer, so it has to be recognised
    // before anything reads it as a string.
    EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCEA(1)), nullptr);
    // The address of a local variable is readable memory but no module, so the handle itself has
    // to be rejected, with a different error from that of a missing name.
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&value), "fixture_value"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    FreeLibrary(h);
}

TEST_F(Modules, TheHandleIsTheModulesRecord) {
    HMODULE h = LoadLibraryA(kAlpha.c_str());
    ASSERT_NE(h, nullptr);
    // The handle is the address of the record, and the export "trellis_module" gives that same
    // address. The record therefore lies inside the library, and its fields may be read only
    // before FreeLibrary.
    auto* record = reinterpret_cast<trellis::kernel::ModuleRecord*>(h);
    EXPECT_EQ(record->magic, trellis::kernel::kModuleMagic);
    EXPECT_EQ(record->kind, trellis::kernel::kLibraryModule);
    EXPECT_NE(record->dllMain, nullptr);
    EXPECT_NE(record->resources, nullptr);
    EXPECT_TRUE(record->flags & trellis::kernel::kProcessAttached);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(h, "trellis_module")), static_cast<void*>(record));
    EXPECT_TRUE(DisableThreadLibraryCalls(h));
    EXPECT_TRUE(record->flags & trellis::kernel::kThreadCallsDisabled);
    FreeLibrary(h);

    HMODULE bare = LoadLibraryA(kBare.c_str());
    ASSERT_NE(bare, nullptr);
    // A module can have a record of its own with neither DllMain nor resources; code that uses
    // these two pointers has to allow for null.
    auto* bareRecord = reinterpret_cast<trellis::kernel::ModuleRecord*>(bare);
    EXPECT_EQ(bareRecord->kind, trellis::kernel::kLibraryModule);
    EXPECT_EQ(bareRecord->dllMain, nullptr);
    EXPECT_EQ(bareRecord->resources, nullptr);
    EXPECT_EQ(proc<int (*)()>(bare, "bare_value")(), 7);
    FreeLibrary(bare);

    int local = 0;
    EXPECT_FALSE(DisableThreadLibraryCalls(reinterpret_cast<HMODULE>(&local)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(Modules, PlainLibraryGetsARecordFromTheLoader) {
    HMODULE h = LoadLibraryA(kPlain.c_str());
    ASSERT_NE(h, nullptr) << trellis::kernel::lastLoadError();
    auto* record = reinterpret_cast<trellis::kernel::ModuleRecord*>(h);
    // The kind tells a record made by the loader from one that the library brings along. Exports,
    // file name and FreeLibrary work alike for both, and a resource search simply comes back
    // empty.
    EXPECT_EQ(record->kind, trellis::kernel::kLoaderMadeModule);
    EXPECT_EQ(record->resources, nullptr);
    EXPECT_EQ(proc<int (*)()>(h, "plain_answer")(), 42);
    EXPECT_EQ(fileName(h), realPath(kPlain));
    EXPECT_TRUE(trellis::kernel::findResource(h, "REGISTRY", 1).empty());
    EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(Modules, FailuresSetTheRightError) {
    std::string dir = (fs::temp_directory_path() / "trellis-kernel-bad").string();
    fs::create_directories(dir);
    std::ofstream(dir + "/text.dll") << "this is not a shared library\n";
    // Opening the stream is enough to create a file of length zero.
    std::ofstream(dir + "/empty.dll");
    // A file that cannot be found gives ERROR_MOD_NOT_FOUND, while one that exists but is no
    // shared library gives ERROR_BAD_FORMAT.
    struct Row {
        std::string name;
        DWORD error;
    } rows[] = {
        {"/nonexistent/directory/missing.dll", ERROR_MOD_NOT_FOUND},
        {"./missing.dll", ERROR_MOD_NOT_FOUND},
        {"no-such-library-anywhere.dll", ERROR_MOD_NOT_FOUND},
        {"", ERROR_MOD_NOT_FOUND},
        {dir + "/text.dll", ERROR_BAD_FORMAT},
        {dir + "/empty.dll", ERROR_BAD_FORMAT},
    };
    for (const Row& row : rows) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(row.name.c_str()), nullptr) << row.name;
        EXPECT_EQ(GetLastError(), row.error) << row.name << ": " << trellis::kernel::lastLoadError();
        EXPECT_FALSE(trellis::kernel::lastLoadError().empty()) << row.name;
    }
    SetLastError(0);
    // Null is an error here, unlike in GetModuleHandleA, where it means the program itself.
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    fs::remove_all(dir);
}

TEST_F(Modules, SystemLibraryAliases) {
    std::string platform = realPath(KERNEL_PLATFORM_DIR);
    HMODULE kernel = LoadLibraryA("KERNEL32.DLL");
    ASSERT_NE(kernel, nullptr) << trellis::kernel::lastLoadError();
    EXPECT_EQ(fileName(kernel), platform + "/libtrellis_kernel.so");
    EXPECT_EQ(GetModuleHandleA("kernel32.dll"), kernel);
    // The alias leads to the copy of the library that this program already uses: the looked-up
    // address equals the linked one. A second copy would have separate state.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "LoadLibraryA")), reinterpret_cast<void*>(&LoadLibraryA));
    EXPECT_TRUE(FreeLibrary(kernel));

    // The other platform libraries, as far as this build has them.
    struct Row {
        const char* alias;
        const char* file;
    } rows[] = {{"OLEAUT32.DLL", "libtrellis_automation.so"}, {"Ole32.dll", "libtrellis_com.so"}, {"rpcrt4.dll", "libtrellis_rpc.so"}};
    int checked = 0;
    for (const Row& row : rows) {
        if (!fs::exists(platform + "/" + row.file)) continue;
        HMODULE h = LoadLibraryA(row.alias);
        ASSERT_NE(h, nullptr) << row.alias << ": " << trellis::kernel::lastLoadError();
        EXPECT_EQ(fileName(h), platform + "/" + row.file) << row.alias;
        FreeLibrary(h);
        ++checked;
    }
    // This comes after the loop, so the libraries that exist are checked even when, say, only 2 of
    // the 3 are there and the test ends as skipped.
    if (checked < 3) GTEST_SKIP() << "only " << checked << " of the other platform libraries are in this build";
}

TEST_F(Modules, ModuleHandlesByName) {
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA("fixture_bare.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    HMODULE h = LoadLibraryA(kBare.c_str());
    ASSERT_NE(h, nullptr);
    // The same handle is found by file name, in another case, without the extension and by full
    // path.
    struct Row {
        std::string name;
    } rows[] = {{"fixture_bare.dll"}, {"FIXTURE_BARE.DLL"}, {"fixture_bare"}, {kBare}};
    for (const Row& row : rows) EXPECT_EQ(GetModuleHandleA(row.name.c_str()), h) << row.name;
    // No reference added: one FreeLibrary unloads it.
    FreeLibrary(h);
    EXPECT_EQ(GetModuleHandleA("fixture_bare.dll"), nullptr);
}

TEST_F(Modules, TheProgramsOwnModule) {
    HMODULE program = GetModuleHandleA(nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(GetModuleHandleW(nullptr), program);
    EXPECT_EQ(reinterpret_cast<trellis::kernel::ModuleRecord*>(program)->kind, trellis::kernel::kProgramModule);
    EXPECT_EQ(fileName(nullptr), realPath("/proc/self/exe"));
    EXPECT_EQ(fileName(program), realPath("/proc/self/exe"));
    // A static variable lies in the program's image, so its address identifies the program; a
    // local one would lie on the stack.
    static int here = 0;
    EXPECT_EQ(trellis::kernel::moduleFromAddress(&here), program);
    EXPECT_EQ(GetModuleHandleA(realPath("/proc/self/exe").c_str()), program);
    EXPECT_EQ(GetModuleHandleA(fs::path(realPath("/proc/self/exe")).filename().c_str()), program);
    EXPECT_TRUE(FreeLibrary(program));  // nothing to release
    EXPECT_EQ(GetModuleHandleA(nullptr), program);
    // A function the program links from the probe library: a resident module, with the loader's record.
    HMODULE probe = trellis::kernel::moduleFromAddress(reinterpret_cast<const void*>(&probe_event));
    ASSERT_NE(probe, nullptr);
    EXPECT_NE(probe, program);
    EXPECT_EQ(fileName(probe), realPath(kFixtures + "/libkernel_probe.so"));
    EXPECT_EQ(GetModuleHandleA("libkernel_probe.so"), probe);
}

TEST_F(Modules, ModuleFromAddressInALoadedLibrary) {
    HMODULE h = LoadLibraryA(kAlpha.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(trellis::kernel::moduleFromAddress(reinterpret_cast<const void*>(GetProcAddress(h, "fixture_value"))), h);
    FreeLibrary(h);
}

TEST_F(Modules, FileNameIntoShortBuffers) {
    HMODULE h = LoadLibraryA(kAlpha.c_str());
    ASSERT_NE(h, nullptr);
    std::string full = realPath(kAlpha);
    char small[8];
    SetLastError(0);
    // A truncated name returns the buffer size, 8, although only 7 characters and the terminator
    // fit. A caller recognises truncation by a result equal to the size it passed.
    EXPECT_EQ(GetModuleFileNameA(h, small, sizeof small), DWORD(sizeof small));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(small), full.substr(0, 7));
    WCHAR wide[8];
    EXPECT_EQ(GetModuleFileNameW(h, wide, 8), 8u);
    EXPECT_EQ(wide[7], 0);
    EXPECT_EQ(GetModuleFileNameA(h, small, 0), 0u);
    int bogus = 0;
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&bogus), small, sizeof small), 0u);
    // An unknown handle gives ERROR_MOD_NOT_FOUND here, whereas FreeLibrary and GetProcAddress
    // report ERROR_INVALID_HANDLE.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    FreeLibrary(h);
}

TEST_F(Modules, ConcurrentLoadsAndFreesPairAttachWithDetach) {
    HMODULE keep = LoadLibraryA(kBare.c_str());  // something else loaded throughout
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Eight threads with 50 rounds each make 400 pairs of load and free, so the count keeps
    // reaching zero while other threads are loading. Each thread calls an export between the two,
    // which needs its own reference to keep the module loaded.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                HMODULE h = LoadLibraryA(kAlpha.c_str());
                if (!h || proc<int (*)()>(h, "fixture_value")() != 1234) ++failures;
                if (h && !FreeLibrary(h)) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(probe_count("alpha:attached-twice"), 0);
    // The number of attaches depends on timing: 1 if the loads overlap throughout, up to 400 if
    // none do. Only its equality with the number of detaches is fixed.
    EXPECT_GE(probe_count("alpha:attach"), 1);
    EXPECT_EQ(probe_count("alpha:attach"), probe_count("alpha:detach"));
    EXPECT_EQ(GetModuleHandleA("fixture_alpha.dll"), nullptr);
    FreeLibrary(keep);
}

TEST(LastError, IsPerThread) {
    SetLastError(5);
    // 99 is a value the new thread should replace: its own last error starts at 0. The 7 it sets
    // must not reach this thread, which still reads 5.
    DWORD seen = 99;
    std::thread([&] {
        seen = GetLastError();
        SetLastError(7);
    }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace
