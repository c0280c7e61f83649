// Ferrypoint: hands Tallyon's ICalc from the main thread's single-threaded apartment to a second thread's
// through a stream of inter-thread marshaling; the second thread's proxy calls Add, which the main thread
// serves while it pumps messages.
//
// The hand-off record is static (a second thread still waiting when main returns on a failure path
// never reads a dead frame); the second thread gives back its proxy before it signals, wakes the main
// thread's loop when it is done, and reports a failed call instead of ending the process.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "com/marshal.h"
#include "kernel/message.h"
#include "kernel/thread.h"
#include "support/comdef.h"

#include "Tallyon.h"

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

DWORD WINAPI SecondThreadProc(LPVOID param) {
    auto* h = static_cast<ThreadHandoff*>(param);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    say("Second thread: Started.  Waiting for stream. ");
    h->bStreamReady.wait(0, std::memory_order_acquire);
    say("Second thread: Stream is ready.");
    say("Second thread: Attempting to unpackage stream. ");

    ICalc* calc = nullptr;
    HRESULT hr = CoGetInterfaceAndReleaseStream(h->pStream, IID_ICalc, reinterpret_cast<void**>(&calc));
    h->pStream = nullptr;
    if (FAILED(hr) || !calc) {
        say("Second Thread: Did not obtain an interface pointer from the stream.");
    } else {
        say("Second Thread: Successfully obtained interface pointer from stream.");
        try {
            int32_t r = calc->Add(3, 4);
            say("Second Thread: Using ICalc, 3+4=" + std::to_string(r));
        } catch (const _com_error& e) {
            say("Second Thread: Add failed, HRESULT " + hex(e.Error()));
        }
        calc->Release();
    }

    say("SecondThread: Finished, signal to Thread 1 we are done.");
    h->bDone.store(1, std::memory_order_release);
    PostThreadMessageW(h->mainThreadId, WM_NULL, 0, 0);
    CoUninitialize();
    return 0;
}

}  // namespace

int main() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ThreadHandoff* h = &g_handoff;
    h->bStreamReady = 0;
    h->bDone = 0;
    h->mainThreadId = GetCurrentThreadId();
    trellis::kernel::ensureMessageQueue();

    say("Main Thread: Spawning second thread. ");
    HANDLE thread = CreateThread(nullptr, 0, SecondThreadProc, h, 0, nullptr);

    ICalc* calc = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, reinterpret_cast<void**>(&calc));
    if (hr != S_OK) {
        say("MainThread: Could not create component, quitting");
        return 0;
    }
    try {
        int32_t r = calc->Add(1, 2);
        say("Main Thread:  Using ICalc,  1+2 = " + std::to_string(r));
    } catch (const _com_error& e) {
        say("Main Thread: Add failed, HRESULT " + hex(e.Error()));
    }

    hr = CoMarshalInterThreadInterfaceInStream(IID_ICalc, calc, &h->pStream);
    if (hr != S_OK) {
        say("MainThread: Could not package interface, quitting");
        std::cerr << "Ferrypoint: " << hex(hr) << std::endl;
        return 0;
    }
    say("MainThread: Stream ready for Thread 2.");
    h->bStreamReady.store(1, std::memory_order_release);
    h->bStreamReady.notify_all();

    // The second thread's calls reach the object through this loop.
    MSG msg;
    while (!h->bDone.load(std::memory_order_acquire) && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    calc->Release();

    say("MainThread: Done, cleaning up");
    CoUninitialize();
    return 0;
}
