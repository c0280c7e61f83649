// Windows: classes of this process, windows owned by the thread that made them, and the machine's
// table of windows through which every process finds message-only and top-level windows of every other
// (FindWindowEx, GetClassName, GetWindowText, GetWindowThreadProcessId, IsWindow, EnumWindows) without
// messaging their owners. A window whose process has died is no window. Handles are positive 32-bit
// values, unique in the machine and never reused, in creation order.
//
// The 8-bit (A) forms take and give UTF-8; the W forms UTF-16. A window's procedure gets the text
// messages in the form of its class (RegisterClassA or W); senders of the other form are converted.
#pragma once

#include "kernel/message.h"
#include "kernel/module.h"

using ATOM = WORD;
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HMENU__;
using HMENU = HMENU__*;
using WNDENUMPROC = BOOL(CALLBACK*)(HWND, LPARAM);

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};
struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};
struct WNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
};
struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};
// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};
struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

#define MAKEINTATOM(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))

#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_GLOBALCLASS 0x4000

#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define CW_USEDEFAULT ((int)0x80000000)

// GetWindowLong(Ptr) / SetWindowLong(Ptr) indexes; 0 and up address the window's cbWndExtra bytes.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define GWL_WNDPROC GWLP_WNDPROC
#define GWL_USERDATA GWLP_USERDATA
#define GWL_ID GWLP_ID

#ifndef ERROR_TLW_WITH_WSCHILD
#define ERROR_TLW_WITH_WSCHILD 1406L
#endif
#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_WINDOW_OF_OTHER_THREAD
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#endif
#ifndef ERROR_CLASS_ALREADY_EXISTS
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#endif
#ifndef ERROR_CLASS_DOES_NOT_EXIST
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#endif
#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412L
#endif
#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif

extern "C" {
// Classes belong to the process; names compare without regard to ASCII case. Returns the class atom (0
// and ERROR_CLASS_ALREADY_EXISTS for a name already registered). hInstance is recorded, not part of the
// name. UnregisterClass fails with ERROR_CLASS_HAS_WINDOWS while windows of the class exist.
TRELLIS_EXPORT ATOM RegisterClassA(const WNDCLASSA* lpWndClass);
TRELLIS_EXPORT ATOM RegisterClassW(const WNDCLASSW* lpWndClass);
TRELLIS_EXPORT ATOM RegisterClassExA(const WNDCLASSEXA* lpWndClass);
TRELLIS_EXPORT ATOM RegisterClassExW(const WNDCLASSEXW* lpWndClass);
TRELLIS_EXPORT BOOL UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);
TRELLIS_EXPORT BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);

// hWndParent HWND_MESSAGE: a message-only window; null: a top-level window; a window of this process:
// with WS_CHILD its child, without it a top-level window it owns. The window belongs to the calling
// thread. WM_NCCREATE (FALSE fails the creation) and WM_CREATE (-1 fails it) are sent with a
// CREATESTRUCT; the text is the window's from the start. Fails with null and ERROR_CANNOT_FIND_WND_CLASS,
// ERROR_INVALID_WINDOW_HANDLE (parent), ERROR_TLW_WITH_WSCHILD (WS_CHILD without parent) or
// ERROR_CANTWRITE (the machine's window table cannot be written).
TRELLIS_EXPORT HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                                    int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
TRELLIS_EXPORT HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                                    int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// The owner thread only (else ERROR_ACCESS_DENIED): WM_DESTROY to the window, then its children are
// destroyed, then WM_NCDESTROY; its timers stop and its posted messages are dropped.
TRELLIS_EXPORT BOOL DestroyWindow(HWND hWnd);
// Any live window of the machine.
TRELLIS_EXPORT BOOL IsWindow(HWND hWnd);
// WM_NCCREATE: TRUE. WM_SETTEXT / WM_GETTEXT / WM_GETTEXTLENGTH: the window's text. WM_CLOSE:
// DestroyWindow. Anything else: 0.
TRELLIS_EXPORT LRESULT DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
TRELLIS_EXPORT LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
TRELLIS_EXPORT LRESULT CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
TRELLIS_EXPORT LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Windows of this process only (others: 0, ERROR_ACCESS_DENIED). SetWindowLongPtr returns the old value.
TRELLIS_EXPORT LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex);
TRELLIS_EXPORT LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
TRELLIS_EXPORT LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
TRELLIS_EXPORT LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
TRELLIS_EXPORT LONG GetWindowLongA(HWND hWnd, int nIndex);
TRELLIS_EXPORT LONG GetWindowLongW(HWND hWnd, int nIndex);
TRELLIS_EXPORT LONG SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong);
TRELLIS_EXPORT LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);

// Sends WM_SETTEXT (a window of another thread of this process: through its queue; of another process:
// FALSE, ERROR_ACCESS_DENIED).
TRELLIS_EXPORT BOOL SetWindowTextA(HWND hWnd, LPCSTR lpString);
TRELLIS_EXPORT BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
// A window of the calling thread is asked (WM_GETTEXT); any other window's text is read from the
// machine's table, without messaging its owner. Returns the length copied (the text cut to nMaxCount - 1,
// never inside a UTF-8 sequence), 0 for no text; lpString always ends with a NUL when nMaxCount > 0,
// also when the window does not exist (0, ERROR_INVALID_WINDOW_HANDLE).
TRELLIS_EXPORT int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
TRELLIS_EXPORT int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
TRELLIS_EXPORT int GetWindowTextLengthA(HWND hWnd);
TRELLIS_EXPORT int GetWindowTextLengthW(HWND hWnd);
// Any window of the machine; the same rules for the buffer as GetWindowText.
TRELLIS_EXPORT int GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount);
TRELLIS_EXPORT int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
// The owner thread's id (and *lpdwProcessId its process's); 0 (and *lpdwProcessId 0) for no window.
TRELLIS_EXPORT DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// The next window after hWndChildAfter (null: the first) among the children of hWndParent:
// HWND_MESSAGE for the message-only windows of the machine, null for its top-level windows, in handle
// order. A class (name or atom of this process) and a title narrow it (null: any; the class without
// regard to ASCII case, the title exactly). A hWndChildAfter that no longer exists still counts by its
// place, so an enumeration goes on past a window that vanished. Null when there is no further window.
TRELLIS_EXPORT HWND FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow);
TRELLIS_EXPORT HWND FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass, LPCWSTR lpszWindow);
TRELLIS_EXPORT HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
TRELLIS_EXPORT HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
// The top-level windows of the machine, in handle order, until lpEnumFunc returns FALSE (then FALSE).
TRELLIS_EXPORT BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
}

#define CreateWindowA(c, n, s, x, y, w, h, p, m, i, l) CreateWindowExA(0, c, n, s, x, y, w, h, p, m, i, l)
#define CreateWindowW(c, n, s, x, y, w, h, p, m, i, l) CreateWindowExW(0, c, n, s, x, y, w, h, p, m, i, l)

#ifdef UNICODE
#define WNDCLASS WNDCLASSW
#define WNDCLASSEX WNDCLASSEXW
#define CREATESTRUCT CREATESTRUCTW
#define RegisterClass RegisterClassW
#define RegisterClassEx RegisterClassExW
#define UnregisterClass UnregisterClassW
#define CreateWindowEx CreateWindowExW
#define CreateWindow CreateWindowW
#define DefWindowProc DefWindowProcW
#define CallWindowProc CallWindowProcW
#define GetWindowLongPtr GetWindowLongPtrW
#define SetWindowLongPtr SetWindowLongPtrW
#define GetWindowLong GetWindowLongW
#define SetWindowLong SetWindowLongW
#define SetWindowText SetWindowTextW
#define GetWindowText GetWindowTextW
#define GetWindowTextLength GetWindowTextLengthW
#define GetClassName GetClassNameW
#define FindWindowEx FindWindowExW
#define FindWindow FindWindowW
#else
#define WNDCLASS WNDCLASSA
#define WNDCLASSEX WNDCLASSEXA
#define CREATESTRUCT CREATESTRUCTA
#define RegisterClass RegisterClassA
#define RegisterClassEx RegisterClassExA
#define UnregisterClass UnregisterClassA
#define CreateWindowEx CreateWindowExA
#define CreateWindow CreateWindowA
#define DefWindowProc DefWindowProcA
#define CallWindowProc CallWindowProcA
#define GetWindowLongPtr GetWindowLongPtrA
#define SetWindowLongPtr SetWindowLongPtrA
#define GetWindowLong GetWindowLongA
#define SetWindowLong SetWindowLongA
#define SetWindowText SetWindowTextA
#define GetWindowText GetWindowTextA
#define GetWindowTextLength GetWindowTextLengthA
#define GetClassName GetClassNameA
#define FindWindowEx FindWindowExA
#define FindWindow FindWindowA
#endif
