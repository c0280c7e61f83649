// Threads: CreateThread and the identifiers of threads and processes. A thread handle is signalled
// when the thread has ended; by then its message queue, timers and windows are gone (message.h).
#pragma once

#include "kernel/sync.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

extern "C" {
// dwStackSize 0: the default size. dwCreationFlags: 0 or CREATE_SUSPENDED (runs at ResumeThread).
// *lpThreadId (if given) receives the new thread's id.
TRELLIS_EXPORT HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                   LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                   DWORD dwCreationFlags, LPDWORD lpThreadId);
// Only the suspension of CREATE_SUSPENDED: returns 1 for a thread it starts, 0 for a running one,
// (DWORD)-1 for a bad handle.
TRELLIS_EXPORT DWORD ResumeThread(HANDLE hThread);
// STILL_ACTIVE while the thread runs, then what its start routine returned.
TRELLIS_EXPORT BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
TRELLIS_EXPORT DWORD GetThreadId(HANDLE Thread);
// The kernel's thread id (gettid): small, unique among the machine's running threads.
TRELLIS_EXPORT DWORD GetCurrentThreadId();
TRELLIS_EXPORT DWORD GetCurrentProcessId();
}
