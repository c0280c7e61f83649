// Pairwell's MakeName2 (two records) beside its baselines, in one run:
//   through Pairwellrelay's proxy and stub, from a single-threaded apartment into the multithreaded one
//                                               vs  a two-thread wake-up ping-pong
//   the same call on the object itself          (attribution: what the records cost without marshaling)
// Between processes: process_call_bench.cpp.
// Runs on a fresh machine directory of its own, where it registers the staged Pairwell.dll and Pairwellrelay.dll.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <semaphore>
#include <string>
#include <thread>

#include "com/com.h"
#include "kernel/module.h"
#include "ratio_reporter.h"

#include "Pairwell.h"

namespace {

INonOle2* g_direct = nullptr;
INonOle2* g_proxy = nullptr;

_Name* twoRecords() {
    static _Name names[2];
    std::strcpy(names[0].FirstName, "Ann");
    std::strcpy(names[0].LastName, "Lee");
    std::strcpy(names[1].FirstName, "Bo");
    std::strcpy(names[1].LastName, "Wu");
    return names;
}

void BM_MakeName2Direct(benchmark::State& state) {
    _Name* names = twoRecords();
    for (auto _ : state) {
        g_direct->MakeName2(2, names);
        benchmark::DoNotOptimize(names[1].FullName[0]);
    }
}
BENCHMARK(BM_MakeName2Direct);

void BM_MakeName2BetweenApartments(benchmark::State& state) {
    _Name* names = twoRecords();
    for (auto _ : state) {
        g_proxy->MakeName2(2, names);
        benchmark::DoNotOptimize(names[1].FullName[0]);
    }
}
BENCHMARK(BM_MakeName2BetweenApartments)->UseRealTime();

// The physical floor of a call into another thread: wake it, and be woken by it.
void BM_ThreadPingPong(benchmark::State& state) {
    std::binary_semaphore ping(0), pong(0);
    bool stop = false;
    std::thread other([&] {
        for (;;) {
            ping.acquire();
            if (stop) return;
            pong.release();
        }
    });
    for (auto _ : state) {
        ping.release();
        pong.acquire();
    }
    stop = true;
    ping.release();
    other.join();
}
BENCHMARK(BM_ThreadPingPong)->UseRealTime();

class ProxyStubRatios : public RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios (time per iteration):\n");
        ratio("MakeName2 between apartments / thread ping-pong", "BM_MakeName2BetweenApartments", "BM_ThreadPingPong");
        std::printf("Attribution:\n");
        ratio("MakeName2 between apartments / on the object", "BM_MakeName2BetweenApartments", "BM_MakeName2Direct");
    }
};

HRESULT registerLibrary(const std::string& path) {
    HMODULE module = LoadLibraryA(path.c_str());
    auto reg = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
    HRESULT hr = reg ? reg() : E_FAIL;
    if (FAILED(hr)) std::fprintf(stderr, "cannot register %s: 0x%08X\n", path.c_str(), static_cast<unsigned>(hr));
    return hr;
}

}  // namespace

int main(int argc, char** argv) {
    std::string machine = (std::filesystem::temp_directory_path() / "trellis-bench-XXXXXX").string();
    if (!mkdtemp(machine.data())) return 1;
    setenv("TRELLIS_MACHINE", machine.c_str(), 1);
    const char* stage = std::getenv("TRELLIS_STAGE");
    std::string root = stage ? stage : TRELLIS_STAGE_DIR;

    int rc = 1;
    CoInitialize(nullptr);
    if (SUCCEEDED(registerLibrary(root + "/Chapter7/Pairwell/Pairwell.dll")) &&
        SUCCEEDED(registerLibrary(root + "/Chapter7/Pairwellrelay/Pairwellrelay.dll"))) {
        // The object lives in the multithreaded apartment, held there by a thread until the end.
        std::binary_semaphore exported(0), done(0);
        IStream* stream = nullptr;
        HRESULT hr = E_FAIL;
        std::thread owner([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            INonOle2* object = nullptr;
            hr = CoCreateInstance(CLSID_NonOle2, nullptr, CLSCTX_INPROC_SERVER, IID_INonOle2, reinterpret_cast<void**>(&object));
            if (SUCCEEDED(hr)) hr = CoMarshalInterThreadInterfaceInStream(IID_INonOle2, object, &stream);
            if (object) object->Release();
            exported.release();
            done.acquire();
            CoUninitialize();
        });
        exported.acquire();
        if (SUCCEEDED(hr)) hr = CoGetInterfaceAndReleaseStream(stream, IID_INonOle2, reinterpret_cast<void**>(&g_proxy));
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(CLSID_NonOle2, nullptr, CLSCTX_INPROC_SERVER, IID_INonOle2, reinterpret_cast<void**>(&g_direct));
        if (FAILED(hr)) {
            std::fprintf(stderr, "cannot set up NonOle2 between apartments: 0x%08X\n", static_cast<unsigned>(hr));
        } else {
            benchmark::Initialize(&argc, argv);
            ProxyStubRatios reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            benchmark::Shutdown();
            rc = 0;
        }
        if (g_proxy) g_proxy->Release();
        if (g_direct) g_direct->Release();
        done.release();
        owner.join();
    }
    CoUninitialize();
    std::filesystem::remove_all(machine);
    return rc;
}
