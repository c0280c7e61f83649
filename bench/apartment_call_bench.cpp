// A call between two single-threaded apartments beside its physical baseline, in one run:
//   ICalc::Add on Tallyon's Calc through a proxy (the type-library marshaler)   vs  two threads waking each
//     other with the same primitives (a message posted to a window, the reply an event waited for with
//     MsgWaitForMultipleObjectsEx)                                              (goal <= 1.5)
//   the same Add through IDispatch::Invoke on the proxy                        vs  the same baseline
// Runs on a fresh machine directory of its own, where it registers the staged Tallyon.dll.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "com/com.h"
#include "kernel/message.h"
#include "kernel/module.h"
#include "ratio_reporter.h"
#include "kernel/thread.h"
#include "kernel/window.h"

#include "Tallyon.h"

namespace {

constexpr UINT WM_PING = WM_USER + 1;
HANDLE g_pong = nullptr;

LRESULT CALLBACK pingProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_PING) {
        SetEvent(g_pong);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, w, l);
}

// The serving thread: an STA that makes Tallyon's Calc and a plain window, then dispatches until WM_QUIT.
struct Server {
    std::thread thread;
    DWORD id = 0;
    HWND window = nullptr;
    IStream* calc = nullptr;  // ICalc, marshaled for the benchmark's thread
    HRESULT hr = E_FAIL;

    void start() {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread = std::thread([this, ready = std::move(ready)]() mutable {
            CoInitialize(nullptr);
            id = GetCurrentThreadId();
            WNDCLASSW wc{};
            wc.lpfnWndProc = pingProc;
            wc.lpszClassName = u"BenchPing";
            RegisterClassW(&wc);
            window = CreateWindowExW(0, wc.lpszClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
            ICalc* object = nullptr;
            hr = CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, reinterpret_cast<void**>(&object));
            if (SUCCEEDED(hr)) hr = CoMarshalInterThreadInterfaceInStream(IID_ICalc, object, &calc);
            if (object) object->Release();
            ready.set_value();
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            if (window) DestroyWindow(window);
            CoUninitialize();
        });
        started.wait();
    }
    void stop() {
        PostThreadMessageW(id, WM_QUIT, 0, 0);
        thread.join();
    }
};

Server g_server;
ICalc* g_proxy = nullptr;
IDispatch* g_dispatch = nullptr;

// The baseline: post to the other thread's window and wait for its event, dispatching meanwhile.
void BM_TwoThreadWakeUp(benchmark::State& state) {
    for (auto _ : state) {
        PostMessageW(g_server.window, WM_PING, 0, 0);
        while (MsgWaitForMultipleObjectsEx(1, &g_pong, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE) != WAIT_OBJECT_0) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        }
    }
}
BENCHMARK(BM_TwoThreadWakeUp);

void BM_CrossApartmentAdd(benchmark::State& state) {
    int32_t r = 0, x = 1;
    for (auto _ : state) {
        g_proxy->Add(x, 2, &r);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CrossApartmentAdd);

void BM_CrossApartmentInvokeAdd(benchmark::State& state) {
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
BENCHMARK(BM_CrossApartmentInvokeAdd);

class ApartmentRatios : public RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios (time per iteration):\n");
        ratio("cross-apartment ICalc::Add / two-thread wake-up", "BM_CrossApartmentAdd", "BM_TwoThreadWakeUp", 1.5);
        ratio("cross-apartment Invoke(Add) / two-thread wake-up", "BM_CrossApartmentInvokeAdd", "BM_TwoThreadWakeUp");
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
    g_pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HMODULE module = LoadLibraryA(dll.c_str());
    auto reg = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
    HRESULT hr = reg ? reg() : E_FAIL;
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot register %s: 0x%08X\n", dll.c_str(), static_cast<unsigned>(hr));
    } else {
        g_server.start();
        if (FAILED(g_server.hr) || !g_server.window ||
            FAILED(CoGetInterfaceAndReleaseStream(g_server.calc, IID_ICalc, reinterpret_cast<void**>(&g_proxy))) ||
            FAILED(g_proxy->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&g_dispatch)))) {
            std::fprintf(stderr, "cannot reach Tallyon's Calc in the other apartment: 0x%08X\n",
                         static_cast<unsigned>(g_server.hr));
        } else {
            benchmark::Initialize(&argc, argv);
            ApartmentRatios reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            benchmark::Shutdown();
            rc = 0;
        }
        if (g_dispatch) g_dispatch->Release();
        if (g_proxy) g_proxy->Release();
        g_server.stop();
    }
    CoUninitialize();
    std::filesystem::remove_all(machine);
    return rc;
}
