// Kernel objects of one process and waiting for them: events and threads (thread.h) behind HANDLEs,
// WaitForSingleObject / WaitForMultipleObjects, Sleep; critical sections; interlocked operations.
// Timeouts are milliseconds of kernel::clock() (a test's manual clock, or the machine's scaled clock).
// Waits that also watch the thread's message queue are MsgWaitForMultipleObjects(Ex), in message.h.
#pragma once

#include <cstdint>

#include "base/types.h"

using HANDLE = void*;
using LPHANDLE = HANDLE*;
using PHANDLE = HANDLE*;
using LPDWORD = DWORD*;
using LPLONG = LONG*;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFF
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_IO_COMPLETION 0x000000C0L
#define WAIT_TIMEOUT 258L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define STILL_ACTIVE 259L

#ifndef ERROR_ALREADY_EXISTS
#define ERROR_ALREADY_EXISTS 183L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif

// The system's layout (40 bytes); the fields are this implementation's own state.
struct CRITICAL_SECTION {
    void* DebugInfo;
    LONG LockCount;       // 0 free, 1 held, 2 held with waiters (a futex word)
    LONG RecursionCount;  // entries by the owner
    HANDLE OwningThread;  // the owner's thread id
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

extern "C" {
// Events. lpName: a name shared by the events of this process only (a second CreateEvent of the same
// name opens the first, GetLastError() = ERROR_ALREADY_EXISTS); across processes names mean nothing.
TRELLIS_EXPORT HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
TRELLIS_EXPORT HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
TRELLIS_EXPORT BOOL SetEvent(HANDLE hEvent);
TRELLIS_EXPORT BOOL ResetEvent(HANDLE hEvent);
TRELLIS_EXPORT BOOL CloseHandle(HANDLE hObject);

// WAIT_OBJECT_0 (+ index), WAIT_TIMEOUT, or WAIT_FAILED with GetLastError() = ERROR_INVALID_HANDLE (a
// handle that is not an event or thread of this process) or ERROR_INVALID_PARAMETER (no handles, more than
// MAXIMUM_WAIT_OBJECTS, or one handle twice with bWaitAll). A waited auto-reset event is reset.
TRELLIS_EXPORT DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
TRELLIS_EXPORT DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
TRELLIS_EXPORT void Sleep(DWORD dwMilliseconds);

// Recursive, as the system's are: the owner may enter again and must leave as often.
TRELLIS_EXPORT void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TRELLIS_EXPORT BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
TRELLIS_EXPORT void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TRELLIS_EXPORT BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TRELLIS_EXPORT void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
TRELLIS_EXPORT void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Atomic, full barrier. Each returns the new value (Increment, Decrement) or the old one (the others).
TRELLIS_EXPORT LONG InterlockedIncrement(LONG volatile* Addend);
TRELLIS_EXPORT LONG InterlockedDecrement(LONG volatile* Addend);
TRELLIS_EXPORT LONG InterlockedExchange(LONG volatile* Target, LONG Value);
TRELLIS_EXPORT LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
TRELLIS_EXPORT LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand);
TRELLIS_EXPORT LONGLONG InterlockedIncrement64(LONGLONG volatile* Addend);
TRELLIS_EXPORT LONGLONG InterlockedDecrement64(LONGLONG volatile* Addend);
TRELLIS_EXPORT LONGLONG InterlockedExchange64(LONGLONG volatile* Target, LONGLONG Value);
TRELLIS_EXPORT LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* Addend, LONGLONG Value);
TRELLIS_EXPORT LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination, LONGLONG Exchange, LONGLONG Comparand);
TRELLIS_EXPORT PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
TRELLIS_EXPORT PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand);
}

#ifdef UNICODE
#define CreateEvent CreateEventW
#else
#define CreateEvent CreateEventA
#endif
