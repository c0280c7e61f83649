// Message queues, one per thread, made at the thread's first queue call (GetMessage, PeekMessage,
// MsgWaitForMultipleObjects(Ex), GetQueueStatus, WaitMessage, SetTimer, CreateWindowEx, SendMessage, or
// trellis::kernel::ensureMessageQueue) and gone when the thread ends: posts to it fail from then on, its
// pending sent messages return 0, its timers stop and its windows are destroyed.
//
// Retrieval order, as the system's: sent messages (run at once, never returned), posted messages in
// order, WM_QUIT of PostQuitMessage, WM_TIMER of due timers. A timer has at most one WM_TIMER pending: it
// is made when retrieved, and removing it starts the next interval. Timers and timeouts run on
// kernel::clock() (clock.h). Windows and window procedures are in window.h.
#pragma once

#include <cstdint>

#include "kernel/sync.h"

struct HWND__;
using HWND = HWND__*;
using UINT_PTR = uintptr_t;
using INT_PTR = intptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using WNDPROC = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void(CALLBACK*)(HWND, UINT, UINT_PTR, DWORD);

struct POINT {
    LONG x;
    LONG y;
};
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // GetTickCount() when posted
    POINT pt;    // always 0,0: there is no pointer
};
using LPMSG = MSG*;
using PMSG = MSG*;

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))

// The parent of message-only windows (window.h), and the filter "thread messages only" of GetMessage.
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)

// Messages.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_SHOWWINDOW 0x0018
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_USER 0x0400
#define WM_APP 0x8000

// Edit-control messages (a text box's window procedure answers them; the kernel only delivers).
#define EM_GETSEL 0x00B0
#define EM_SETSEL 0x00B1
#define EM_SCROLL 0x00B5
#define EM_LINESCROLL 0x00B6
#define EM_SCROLLCARET 0x00B7
#define EM_GETLINECOUNT 0x00BA
#define EM_REPLACESEL 0x00C2
#define EM_LIMITTEXT 0x00C5
#define EM_GETFIRSTVISIBLELINE 0x00CE
#define EM_SETREADONLY 0x00CF

// PeekMessage.
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// Kinds of input (GetQueueStatus, MsgWaitForMultipleObjects(Ex)).
#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
#define QS_HOTKEY 0x0080
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_RAWINPUT 0x0400
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)

#define MWMO_WAITALL 0x0001
#define MWMO_ALERTABLE 0x0002
#define MWMO_INPUTAVAILABLE 0x0004

#define USER_TIMER_MINIMUM 0x0000000A
#define USER_TIMER_MAXIMUM 0x7FFFFFFF

#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif
#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif

extern "C" {
// hWnd: null for every message of the thread, (HWND)-1 for thread messages only, or one window of the
// thread. wMsgFilterMin/Max: an inclusive range, 0/0 for all; WM_QUIT passes any range. GetMessage waits
// and returns 0 for WM_QUIT, -1 when hWnd is not a window of this thread or lpMsg is null.
TRELLIS_EXPORT BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
TRELLIS_EXPORT BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
TRELLIS_EXPORT BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
TRELLIS_EXPORT BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// No keyboard translation: returns FALSE.
TRELLIS_EXPORT BOOL TranslateMessage(const MSG* lpMsg);
// Calls the window procedure of lpMsg->hwnd (a window of this thread). WM_TIMER with a TIMERPROC of a
// timer of this thread calls that procedure. A thread message (hwnd null) goes nowhere: 0.
TRELLIS_EXPORT LRESULT DispatchMessageA(const MSG* lpMsg);
TRELLIS_EXPORT LRESULT DispatchMessageW(const MSG* lpMsg);
// Fails with ERROR_INVALID_THREAD_ID when the thread has no queue (or has ended), ERROR_NOT_ENOUGH_QUOTA
// when 10000 messages wait in it.
TRELLIS_EXPORT BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
TRELLIS_EXPORT BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// To the queue of the window's thread (hWnd null: to this thread, as a thread message). Windows of other
// processes: FALSE, ERROR_ACCESS_DENIED.
TRELLIS_EXPORT BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
TRELLIS_EXPORT BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// A window of this thread: its procedure is called directly. Of another thread of this process: the
// message waits in that thread's queue until the thread retrieves messages or waits in SendMessage
// itself; meanwhile this thread runs messages sent to it. Returns the procedure's result; 0 when the
// window or its thread is gone. Windows of other processes: 0, ERROR_ACCESS_DENIED. Text messages
// (WM_SETTEXT, WM_GETTEXT, WM_GETTEXTLENGTH) are converted between the A (UTF-8) and W (UTF-16) forms.
TRELLIS_EXPORT LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
TRELLIS_EXPORT LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
TRELLIS_EXPORT void PostQuitMessage(int nExitCode);
// HIWORD: kinds of input now in the queue; LOWORD: kinds arrived since the last GetMessage,
// PeekMessage or GetQueueStatus (which this call clears for the kinds asked).
TRELLIS_EXPORT DWORD GetQueueStatus(UINT flags);
// Waits until input arrives that the thread has not yet seen.
TRELLIS_EXPORT BOOL WaitMessage();

// Waits for the handles (as WaitForMultipleObjects) or for input of the kinds in dwWakeMask:
// WAIT_OBJECT_0 + nCount then. Without MWMO_INPUTAVAILABLE only input that arrived since the thread last
// looked at its queue counts (the system's rule; a loop that leaves messages in the queue wants
// MWMO_INPUTAVAILABLE). Sent messages are not run here: the caller's PeekMessage runs them. MWMO_ALERTABLE
// is accepted (there are no APCs).
TRELLIS_EXPORT DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds, DWORD dwWakeMask);
TRELLIS_EXPORT DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask, DWORD dwFlags);

// hWnd null: a thread timer of this thread; returns nIDEvent if that is one of its timers (reset), else
// a new id. hWnd a window of this process: the timer (hWnd, nIDEvent) of the window's thread, made or
// reset; returns nIDEvent (1 for 0). uElapse is kept within USER_TIMER_MINIMUM..USER_TIMER_MAXIMUM.
// Fails with 0 and ERROR_INVALID_WINDOW_HANDLE.
TRELLIS_EXPORT UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
TRELLIS_EXPORT BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);
}

namespace trellis::kernel {
// Gives the calling thread its queue now, so that other threads can post to it at once.
TRELLIS_EXPORT void ensureMessageQueue();
}  // namespace trellis::kernel

#ifdef UNICODE
#define GetMessage GetMessageW
#define PeekMessage PeekMessageW
#define DispatchMessage DispatchMessageW
#define PostThreadMessage PostThreadMessageW
#define PostMessage PostMessageW
#define SendMessage SendMessageW
#else
#define GetMessage GetMessageA
#define PeekMessage PeekMessageA
#define DispatchMessage DispatchMessageA
#define PostThreadMessage PostThreadMessageA
#define PostMessage PostMessageA
#define SendMessage SendMessageA
#endif
