// Apartia: hands an ISyncCalc pointer from the main thread to a second thread through a stream of
// inter-thread marshaling, then both threads call Power. g_bUseMTA puts both threads in the
// multithreaded apartment (the pointer is used directly) or each in its own single-threaded apartment
// (the second thread gets a proxy whose calls the main thread serves while it pumps messages).
//
// The hand-off record is static, so a second thread still waiting when main returns on a failure path
// never reads a dead frame. The second thread wakes the main thread when it is done, gives back its
// pointer before it says so (a proxy's release is itself a call the main thread serves), and reports a
// failed call instead of ending the process.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "com/marshal.h"
#include "kernel/message.h"
#include "kernel/thread.h"
#include "support/comdef.h"

#include "SyncCalc.h"

#ifndef APARTIA_USE_MTA
#define APARTIA_USE_MTA 1
#endif
static const bool g_bUseMTA = APARTIA_USE_MTA;

namespace {

struct ThreadHandoff {
    IStream* pStream = nullptr;
    std::atomic<int32_t> bStreamReady{0};
    std::atomic<int32_t> bDone{0};
    DWORD mainThreadId = 0;
};

ThreadHandoff g_handoff;

// One write per line, so that the two threads' lines never mix inside a line.
void say(const std::string& line) { std::cout << (line + "\n") << std::flush; }

std::string hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

void signalDone(ThreadHandoff* h) {
    h->bDone.store(1, std::memory_order_release);
    h->bDone.notify_all();
    // The main thread may be waiting for a message in its loop: give it one.
    PostThreadMessageW(h->mainThreadId, WM_NULL, 0, 0);
}

DWORD WINAPI SecondThreadProc(LPVOID param) {
    auto* h = static_cast<ThreadHandoff*>(param);
    CoInitializeEx(nullptr, g_bUseMTA ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);

    say("Second thread.  Waiting for packaged stream of Thread #1.");
    h->bStreamReady.wait(0, std::memory_order_acquire);
    say("Second thread: Stream is ready.");
    say("Second thread: Attempting to unpackage stream. ");

    ISyncCalc* calc = nullptr;
    HRESULT hr = CoGetInterfaceAndReleaseStream(h->pStream, IID_ISyncCalc, reinterpret_cast<void**>(&calc));
    h->pStream = nullptr;
    if (FAILED(hr) || !calc) {
        say("Second Thread: Did not obtain an interface pointer from the stream.");
    } else {
        say("Second Thread: Successfully obtained interface pointer from stream.");
        try {
            for (int32_t i = 1; i <= 5; ++i) {
                int32_t r = calc->Power(3, i);
                say("Second Thread: 3^" + std::to_string(i) + "=" + std::to_string(r));
            }
        } catch (const _com_error& e) {
            say("Second Thread: Power failed, HRESULT " + hex(e.Error()));
        }
        calc->Release();
    }

    say("SecondThread: Finished, signal to Thread 1 we are done.");
    signalDone(h);
    CoUninitialize();
    return 0;
}

}  // namespace

int main() {
    HRESULT hr;
    if (g_bUseMTA) {
        say("Syncronization MTA demo ");
        say("------------------------\n");
        hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    } else {
        say("Syncronization STA demo ");
        say("------------------------\n");
        hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    }
    if (hr != S_OK) {
        say("SyncronizationDemo:  could not initialize COM library.");
        return 0;
    }

    ThreadHandoff* h = &g_handoff;
    h->bStreamReady = 0;
    h->bDone = 0;
    h->mainThreadId = GetCurrentThreadId();
    trellis::kernel::ensureMessageQueue();
    say("Main Thread, Spawning second thread. ");
    HANDLE thread = CreateThread(nullptr, 0, SecondThreadProc, h, 0, nullptr);

    ISyncCalc* calc = nullptr;
    hr = CoCreateInstance(CLSID_SyncCalc, nullptr, CLSCTX_ALL, IID_ISyncCalc, reinterpret_cast<void**>(&calc));
    if (hr != S_OK) {
        say("MainThread: Could not create component, quitting");
        return 0;
    }
    hr = CoMarshalInterThreadInterfaceInStream(IID_ISyncCalc, calc, &h->pStream);
    if (hr != S_OK) {
        say("MainThread: Could not package interface, quitting");
        std::cerr << "Apartia: " << hex(hr) << std::endl;
        return 0;
    }
    say("MainThread: Stream ready for Thread 2.");
    h->bStreamReady.store(1, std::memory_order_release);
    h->bStreamReady.notify_all();

    try {
        for (int32_t i = 1; i <= 5; ++i) {
            int32_t r = calc->Power(2, i);
            say("Main Thread: 2^" + std::to_string(i) + "=" + std::to_string(r));
        }
    } catch (const _com_error& e) {
        say("Main Thread: Power failed, HRESULT " + hex(e.Error()));
    }

    if (g_bUseMTA) {
        h->bDone.wait(0, std::memory_order_acquire);
    } else {
        MSG msg;
        while (!h->bDone.load(std::memory_order_acquire) && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    calc->Release();

    say("MainThread: Done ");
    CoUninitialize();
    return 0;
}
