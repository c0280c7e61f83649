// Strandel: the main thread and one worker each print 100 numbered lines with their thread id. With
// USE_CRITICAL_SECTION each thread's block is printed under one lock; without it the lines mix.
#include <iostream>

#include "kernel/sync.h"
#include "kernel/thread.h"

#ifndef USE_CRITICAL_SECTION
#define USE_CRITICAL_SECTION 0
#endif

static CRITICAL_SECTION g_cs;

static void PrintMessages(const char* msg) {
#if USE_CRITICAL_SECTION
    EnterCriticalSection(&g_cs);
#endif
    for (int i = 0; i < 100; ++i)
        std::cout << msg << ",i=" << i << " and my thread id is " << static_cast<unsigned long>(GetCurrentThreadId()) << std::endl;
#if USE_CRITICAL_SECTION
    LeaveCriticalSection(&g_cs);
#endif
}

static DWORD WINAPI WorkerThreadProc(LPVOID) {
    PrintMessages("I am the worker thread ");
    return 0;
}

int main() {
    InitializeCriticalSection(&g_cs);
    HANDLE worker = CreateThread(nullptr, 0, WorkerThreadProc, nullptr, 0, nullptr);
    PrintMessages("I am the primary thread ");
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    return 0;
}
