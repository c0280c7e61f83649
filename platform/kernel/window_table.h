// Inside view: the windows and classes of this process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/desktop_windows.h"
#include "kernel/message_queue.h"
#include "kernel/window.h"

namespace trellis::kernel::detail {

struct WindowClass {
    std::u16string name;
    std::string folded;  // UTF-8, ASCII lower-cased: what names compare by
    ATOM atom;
    UINT style;
    WNDPROC proc;
    int clsExtra, wndExtra;
    HINSTANCE instance;
    bool unicode;
    size_t windows = 0;  // under the class table's lock
};

struct Window {
    uint32_t handle = 0;
    DWORD tid = 0;
    std::shared_ptr<ThreadState> owner;
    std::shared_ptr<WindowClass> cls;
    std::shared_ptr<desktop::Store> store;
    int64_t tableParent = 0;  // the `parent` column: desktop::kTopLevel, kMessageOnly or the parent's handle
    HWND parent = nullptr;    // a child's parent, or a top-level window's owner
    bool unicode = false;     // the form its procedure expects

    std::atomic<WNDPROC> proc{nullptr};
    std::mutex mutex;  // everything below
    std::u16string text;
    LONG_PTR userData = 0, id = 0;
    LONG_PTR instance = 0;
    DWORD style = 0, exStyle = 0;
    std::vector<uint8_t> extra;
    bool destroying = false;

    HWND hwnd() const { return reinterpret_cast<HWND>(uintptr_t(handle)); }
};

// A window of this process (not yet destroyed), or null.
std::shared_ptr<Window> localWindow(HWND hwnd);
// The handle value of an HWND (its low 32 bits, so that a value that went through a 32-bit Long and
// came back sign-extended is the same window).
uint32_t handleOf(HWND hwnd);
inline bool isMessageParent(HWND hwnd) { return handleOf(hwnd) == 0xFFFFFFFDu; }

// Calls the window's procedure on this thread; a text message from a sender of the other form (A/W)
// is converted.
LRESULT callWindow(Window& window, UINT message, WPARAM wParam, LPARAM lParam, bool senderUnicode);
// SendMessage: direct on the owner thread, through the owner's queue from another thread.
LRESULT sendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool unicode);
// At the thread's end: its windows go, without messages.
void dropThreadWindows(DWORD tid);

}  // namespace trellis::kernel::detail
