// The calculator server's paths beside their baselines, in one run:
//   Add through ICalc (Tallyon, created in-process)   vs  a plain C++ virtual call into a plain shared
//                                                        library, the same instructions at both ends (goal <= 1.05)
//   Add through IDispatch::Invoke by DISPID          vs  the ICalc vtable call                  (goal <= 60)
//   warm CoCreateInstance of Tallyon's Calc          vs  its class object's CreateInstance       (goal <= 3)
// Runs on a fresh machine directory of its own, where it registers the staged Tallyon.dll.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "automation/typelib.h"
#include "com/com.h"
#include "kernel/module.h"
#include "ratio_reporter.h"

#include "Tallyon.h"

namespace {

// The baseline: a local class with the same operation, called through its table.
struct LocalCalc {
    virtual int32_t Add(int32_t x, int32_t y, int32_t* r) = 0;
};
struct LocalCalcImpl final : LocalCalc {
    int32_t Add(int32_t x, int32_t y, int32_t* r) override {
        *r = static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
        return 0;
    }
};
LocalCalcImpl g_local;
// Through an opaque call, so that the compiler cannot see the object's type at the call site.
__attribute__((noinline)) LocalCalc* localCalc() {
    LocalCalc* p = &g_local;
    benchmark::DoNotOptimize(p);
    return p;
}

}  // namespace

// The same class in a shared library of its own (local_calc.cpp).
extern "C" LocalCalc* trellisBenchLibraryCalc();

namespace {

void BM_LibraryVirtualAdd(benchmark::State& state) {
    LocalCalc* calc = trellisBenchLibraryCalc();
    benchmark::DoNotOptimize(calc);
    int32_t r = 0, x = 1;
    for (auto _ : state) {
        calc->Add(x, 2, &r);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_LibraryVirtualAdd);

ICalc* g_calc = nullptr;
ITypeInfo* g_typeInfo = nullptr;
IDispatch* g_dispatch = nullptr;
IClassFactory* g_factory = nullptr;

void BM_PlainVirtualAdd(benchmark::State& state) {
    LocalCalc* local = localCalc();
    int32_t r = 0, x = 1;
    for (auto _ : state) {
        local->Add(x, 2, &r);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_PlainVirtualAdd);

void BM_ICalcAdd(benchmark::State& state) {
    ICalc* calc = g_calc;
    benchmark::DoNotOptimize(calc);
    int32_t r = 0, x = 1;
    for (auto _ : state) {
        calc->Add(x, 2, &r);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ICalcAdd);

void BM_InvokeAdd(benchmark::State& state) {
    VARIANT args[2];
    VARIANT result;
    for (auto _ : state) {
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[1].vt = VT_I4;
        args[1].lVal = 1;
        args[0].vt = VT_I4;
        args[0].lVal = 2;
        DISPPARAMS params{args, nullptr, 2, 0};
        VariantInit(&result);
        g_dispatch->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        benchmark::DoNotOptimize(result.lVal);
    }
}
BENCHMARK(BM_InvokeAdd);

// Attribution: the type information's own Invoke on the same table (what IDispatchImpl hands the call to).
void BM_TypeInfoInvokeAdd(benchmark::State& state) {
    VARIANT args[2];
    VARIANT result;
    for (auto _ : state) {
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[1].vt = VT_I4;
        args[1].lVal = 1;
        args[0].vt = VT_I4;
        args[0].lVal = 2;
        DISPPARAMS params{args, nullptr, 2, 0};
        VariantInit(&result);
        g_typeInfo->Invoke(g_calc, 1, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        benchmark::DoNotOptimize(result.lVal);
    }
}
BENCHMARK(BM_TypeInfoInvokeAdd);

void BM_ClassObjectCreateInstance(benchmark::State& state) {
    for (auto _ : state) {
        ICalc* calc = nullptr;
        g_factory->CreateInstance(nullptr, IID_ICalc, reinterpret_cast<void**>(&calc));
        calc->Release();
    }
}
BENCHMARK(BM_ClassObjectCreateInstance);

void BM_CoCreateInstanceWarm(benchmark::State& state) {
    for (auto _ : state) {
        ICalc* calc = nullptr;
        CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, reinterpret_cast<void**>(&calc));
        calc->Release();
    }
}
BENCHMARK(BM_CoCreateInstanceWarm);

// Attribution: the class-object lookup alone (registry read, loaded-library table).
void BM_CoGetClassObjectWarm(benchmark::State& state) {
    for (auto _ : state) {
        IClassFactory* cf = nullptr;
        CoGetClassObject(CLSID_Calc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&cf));
        cf->Release();
    }
}
BENCHMARK(BM_CoGetClassObjectWarm);

class CalculatorRatios : public RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios (time per iteration):\n");
        // The fair baseline of a call into an in-process server is a call into another library: a call
        // within the program is cheaper on some cores for where its target lies, not for anything COM does.
        ratio("Add through ICalc / virtual call into a plain library", "BM_ICalcAdd", "BM_LibraryVirtualAdd", 1.05);
        ratio("Add through IDispatch::Invoke / ICalc vtable call", "BM_InvokeAdd", "BM_ICalcAdd", 60);
        ratio("warm CoCreateInstance / class object CreateInstance", "BM_CoCreateInstanceWarm",
              "BM_ClassObjectCreateInstance", 3);
        std::printf("Attribution:\n");
        ratio("Add through ICalc / virtual call within the program", "BM_ICalcAdd", "BM_PlainVirtualAdd", 1.05);
        ratio("ITypeInfo::Invoke alone / ICalc vtable call", "BM_TypeInfoInvokeAdd", "BM_ICalcAdd", 60);
        ratio("CoGetClassObject alone / class object CreateInstance", "BM_CoGetClassObjectWarm",
              "BM_ClassObjectCreateInstance", 3);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string machine = (std::filesystem::temp_directory_path() / "trellis-bench-XXXXXX").string();
    if (!mkdtemp(machine.data())) return 1;
    setenv("TRELLIS_MACHINE", machine.c_str(), 1);
    const char* stage = std::getenv("TRELLIS_STAGE");
    std::string dll = std::string(stage ? stage : TRELLIS_STAGE_DIR) + "/Chapter1/Tallyon/Cpp/Tallyon.dll";

    int rc = 1;
    CoInitialize(nullptr);
    HMODULE module = LoadLibraryA(dll.c_str());
    auto reg = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
    HRESULT hr = reg ? reg() : E_FAIL;
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot register %s: 0x%08X\n", dll.c_str(), static_cast<unsigned>(hr));
    } else if (FAILED(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, reinterpret_cast<void**>(&g_calc))) ||
               FAILED(g_calc->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&g_dispatch))) ||
               FAILED(g_dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &g_typeInfo)) ||
               FAILED(CoGetClassObject(CLSID_Calc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                       reinterpret_cast<void**>(&g_factory)))) {
        std::fprintf(stderr, "cannot create Tallyon's Calc\n");
    } else {
        benchmark::Initialize(&argc, argv);
        CalculatorRatios reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        rc = 0;
    }
    if (g_factory) g_factory->Release();
    if (g_typeInfo) g_typeInfo->Release();
    if (g_dispatch) g_dispatch->Release();
    if (g_calc) g_calc->Release();
    CoUninitialize();
    std::filesystem::remove_all(machine);
    return rc;
}
