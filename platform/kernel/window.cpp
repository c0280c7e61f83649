// Window classes and windows of this process, their procedures and text, and the machine-wide queries
// that read the window table instead of messaging owners.
#include "kernel/window.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "kernel/message_queue.h"
#include "kernel/thread.h"
#include "kernel/window_table.h"

namespace trellis::kernel::detail {
namespace {

// Implements window classes, windows and their text behind paired A and W entry points, which pass
// a unicode flag to shared functions. Text is held as UTF-16; the A side speaks UTF-8. A window
// lives in windows() and as a row of the machine-wide store, which supplies its handle:
// createWindow fills both and removeWindow clears both. callWindow hands messages to a procedure
// and converts text when the sender's form differs. The locks of classes(), windows() and a Window
// are taken one at a time and released before a procedure is called, so procedures may call back
// into this code.
constexpr size_t kMaxTextLength = size_t(1) << 24;  // what a procedure's WM_GETTEXTLENGTH may claim
constexpr int kMaxExtraBytes = 1 << 16;

// Both maps hold the same class objects and change together under the mutex. nextAtom is wider
// than an ATOM so that it can pass 0xFFFF without wrapping to 0.
struct Classes {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<WindowClass>> byName;
    std::map<ATOM, std::shared_ptr<WindowClass>> byAtom;
    unsigned nextAtom = 0xC000;
};
// Never deleted: a window removed during static destruction still lowers its class's count under
// this mutex.
Classes& classes() {
    static Classes* c = new Classes;
    return *c;
}

struct Windows {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::shared_ptr<Window>> byHandle;
};
Windows& windows() {
    static Windows* w = new Windows;  // windows of the main thread go after the static objects
    return *w;
}

// Registered names and names looked up both pass through here, so they must be folded alike;
// findWindowEx applies lowerAscii to the store's class names for the same reason.
std::string fold(std::u16string_view name) { return lowerAscii(toUtf8(name)); }

std::u16string textOf(const void* p, bool unicode) {
    if (!p) return {};
    return unicode ? std::u16string(static_cast<const char16_t*>(p)) : toUtf16(static_cast<const char*>(p));
}

// The class named by a name or an atom (MAKEINTATOM) of this process.
std::shared_ptr<WindowClass> findClass(const void* name, bool unicode) {
    if (!name) return nullptr;
    auto& c = classes();
    std::lock_guard lock(c.mutex);
    // A value with nothing above its low 16 bits is an atom, not a pointer: 0xC001 is looked up in
    // byAtom, while 0x10000 and up is read as a string.
    if ((uintptr_t(name) >> 16) == 0) {
        auto it = c.byAtom.find(ATOM(uintptr_t(name)));
        return it == c.byAtom.end() ? nullptr : it->second;
    }
    auto it = c.byName.find(fold(textOf(name, unicode)));
    return it == c.byName.end() ? nullptr : it->second;
}

ATOM registerClass(const void* name, bool unicode, UINT style, WNDPROC proc, int clsExtra, int wndExtra, HINSTANCE instance) {
    // A name in the atom range is refused, since registering needs text to read.
    if (!name || (uintptr_t(name) >> 16) == 0 || !proc || clsExtra < 0 || wndExtra < 0 || clsExtra > kMaxExtraBytes ||
        wndExtra > kMaxExtraBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto cls = std::make_shared<WindowClass>();
    cls->name = textOf(name, unicode);
    cls->folded = fold(cls->name);
    if (cls->name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    cls->style = style, cls->proc = proc, cls->clsExtra = clsExtra, cls->wndExtra = wndExtra;
    cls->instance = instance, cls->unicode = unicode;
    auto& c = classes();
    std::lock_guard lock(c.mutex);
    // The instance is no part of the key, so two modules of one process cannot both hold the same
    // class name.
    if (c.byName.count(cls->folded)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Atoms run from 0xC000 to 0xFFFF and unregistering does not give them back, so a process can
    // register at most 16384 classes in its life.
    if (c.nextAtom > 0xFFFF) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    cls->atom = ATOM(c.nextAtom++);
    c.byName[cls->folded] = cls;
    c.byAtom[cls->atom] = cls;
    return cls->atom;
}

BOOL unregisterClass(const void* name, bool unicode) {
    // Looked up before the lock below, because findClass takes the same mutex and would deadlock
    // under it.
    auto cls = findClass(name, unicode);
    auto& c = classes();
    std::lock_guard lock(c.mutex);
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // createWindow and removeWindow change this count under the same mutex.
    if (cls->windows) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    c.byName.erase(cls->folded);
    c.byAtom.erase(cls->atom);
    return TRUE;
}

// The row of a window of any process of the machine.
std::optional<desktop::Row> machineWindow(HWND hwnd) {
    uint32_t handle = handleOf(hwnd);
    // Null and other values outside 0x10000 to 0x7FFFFFFF are turned away without asking the
    // store.
    if (handle <= 0xFFFF || handle > 0x7FFFFFFF) return std::nullopt;
    auto store = desktop::Store::current();
    if (!store) return std::nullopt;
    return store->find(handle);
}

// Copies text into a caller's buffer of n characters (n > 0), cut to n - 1 and terminated; the cut
// never splits a UTF-8 sequence or a surrogate pair. Returns the characters copied.
int copyText(std::u16string_view text, void* buffer, int n, bool unicode) {
    size_t room = size_t(n) - 1;
    if (unicode) {
        size_t count = std::min(text.size(), room);
        // Units 0xD800 to 0xDBFF open a surrogate pair. For a text of one pair and n = 2, room is
        // 1 and the cut would keep half the pair, so count drops to 0.
        if (count > 0 && count < text.size() && text[count - 1] >= 0xD800 && text[count - 1] <= 0xDBFF) --count;
        auto* out = static_cast<char16_t*>(buffer);
        std::copy_n(text.data(), count, out);
        out[count] = 0;
        return int(count);
    }
    std::string bytes = toUtf8(text);
    size_t count = std::min(bytes.size(), room);
    // bytes[count] is the first byte left out; if it is a continuation byte, the cut lies inside a
    // sequence. For 61 C3 A9 and n = 3, count goes from 2 back to 1 and just 61 is copied.
    if (count < bytes.size())
        while (count > 0 && (static_cast<unsigned char>(bytes[count]) & 0xC0) == 0x80) --count;
    auto* out = static_cast<char*>(buffer);
    std::memcpy(out, bytes.data(), count);
    out[count] = 0;
    return int(count);
}

// The length in the caller's units: U+00E9 counts 1 in UTF-16 and 2 in UTF-8.
size_t lengthIn(std::u16string_view text, bool unicode) { return unicode ? text.size() : toUtf8(text).size(); }

// Returns a copy, as another thread may replace the text once the lock is released.
std::u16string storedText(Window& w) {
    std::lock_guard lock(w.mutex);
    return w.text;
}

void setStoredText(Window& w, std::u16string text) {
    // Converted first, because the move below takes the contents of text. The store needs the new
    // text as well: other processes read it from there.
    std::string utf8 = toUtf8(text);
    {
        std::lock_guard lock(w.mutex);
        w.text = std::move(text);
    }
    if (w.store) w.store->setText(w.handle, utf8);
}

// The text of a window through its procedure, in the procedure's form (for a conversion).
std::u16string askText(Window& w, WNDPROC proc) {
    HWND hwnd = w.hwnd();
    // The procedure's two answers need not agree, so neither is relied on. The length is capped
    // before anything is allocated, and the count from WM_GETTEXT is held between 0 and room - 1:
    // a count of -1 gives an empty text, one of room + 5 gives room - 1 characters.
    LRESULT length = proc(hwnd, WM_GETTEXTLENGTH, 0, 0);
    if (length <= 0) return {};
    size_t room = std::min(size_t(length), kMaxTextLength) + 1;
    if (w.unicode) {
        std::u16string buffer(room, 0);
        LRESULT got = proc(hwnd, WM_GETTEXT, WPARAM(room), reinterpret_cast<LPARAM>(buffer.data()));
        buffer.resize(std::clamp<size_t>(size_t(std::max<LRESULT>(got, 0)), 0, room - 1));
        return buffer;
    }
    std::string buffer(room, 0);
    LRESULT got = proc(hwnd, WM_GETTEXT, WPARAM(room), reinterpret_cast<LPARAM>(buffer.data()));
    buffer.resize(std::clamp<size_t>(size_t(std::max<LRESULT>(got, 0)), 0, room - 1));
    return toUtf16(buffer);
}

void removeWindow(const std::shared_ptr<Window>& w) {
    {
        auto& all = windows();
        std::lock_guard lock(all.mutex);
        auto it = all.byHandle.find(w->handle);
        // Finding nothing, or another window, under the handle means this one was removed already.
        // Returning here keeps the class count from being lowered twice.
        if (it == all.byHandle.end() || it->second != w) return;
        all.byHandle.erase(it);
    }
    {
        auto& c = classes();
        std::lock_guard lock(c.mutex);
        --w->cls->windows;
    }
    if (w->store) w->store->remove(w->handle);
    forgetWindow(*w->owner, w->hwnd());
}

// pick runs with the windows() lock held, so it must not call localWindow or anything else that
// takes it. The result is a snapshot that shares ownership, which lets callers remove windows
// while they walk it. Sorting by handle gives a fixed order, which the unordered map lacks.
std::vector<std::shared_ptr<Window>> windowsWhere(const std::function<bool(const Window&)>& pick) {
    std::vector<std::shared_ptr<Window>> found;
    auto& all = windows();
    std::lock_guard lock(all.mutex);
    for (auto& [handle, w] : all.byHandle)
        if (pick(*w)) found.push_back(w);
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a->handle < b->handle; });
    return found;
}

HWND createWindow(DWORD exStyle, const void* className, const void* windowName, bool unicode, DWORD style, HWND parent,
                  HMENU menu, HINSTANCE instance, LPVOID param, int x, int y, int width, int height) {
    auto cls = findClass(className, unicode);
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // The store and the Window record the parent separately. A WS_CHILD window is filed under its
    // parent's handle. One with a parent but no WS_CHILD stays top-level in the store, and
    // parentHwnd names its owner. A message-only window keeps parentHwnd null.
    int64_t tableParent = desktop::kTopLevel;
    HWND parentHwnd = nullptr;
    if (isMessageParent(parent)) {
        tableParent = desktop::kMessageOnly;
    } else if (!parent) {
        if (style & WS_CHILD) {
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
    } else {
        // localWindow knows this process's windows alone, so a window of another process is
        // refused as a parent.
        auto p = localWindow(parent);
        if (!p) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        parentHwnd = p->hwnd();
        if (style & WS_CHILD) tableParent = p->handle;
    }
    auto owner = currentQueue();
    if (!owner) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return nullptr;
    }
    std::u16string text = textOf(windowName, unicode);
    auto store = desktop::Store::current();
    std::optional<uint32_t> handle;
    // The handle comes from the new row, so without a store or a row there is no window. Failures
    // after this point have to take the row out again, which removeWindow does.
    if (store) handle = store->add(tableParent, owner->tid, toUtf8(cls->name), toUtf8(text));
    if (!handle) {
        SetLastError(ERROR_CANTWRITE);
        return nullptr;
    }

    auto w = std::make_shared<Window>();
    w->handle = *handle;
    w->tid = owner->tid;
    w->owner = owner;
    w->cls = cls;
    w->store = store;
    w->tableParent = tableParent;
    w->parent = parentHwnd;
    w->unicode = cls->unicode;
    w->proc = cls->proc;
    w->text = text;
    // For a child window the menu argument carries its id; other windows start with id 0.
    w->id = (style & WS_CHILD) ? LONG_PTR(menu) : 0;
    w->instance = LONG_PTR(instance);
    w->style = style;
    w->exStyle = exStyle;
    w->extra.assign(size_t(cls->wndExtra), 0);
    {
        auto& c = classes();
        std::lock_guard lock(c.mutex);
        // Counted before the procedure first runs, so that unregistering the class from within a
        // creation message is refused.
        ++cls->windows;
    }
    {
        auto& all = windows();
        std::lock_guard lock(all.mutex);
        // Entered before WM_NCCREATE, because the procedure may use the handle at once:
        // defWindowProc finds the window through this map.
        all.byHandle[w->handle] = w;
    }

    // The creation messages carry the names in the procedure's form.
    std::string nameA = toUtf8(text), classA = toUtf8(cls->name);
    std::u16string classW = cls->name;
    // The structures point into text, nameA, classA and classW, which therefore have to live until
    // both creation messages have returned.
    CREATESTRUCTA a{param, instance, menu, parentHwnd, height, width, y, x, LONG(style), nameA.c_str(), classA.c_str(), exStyle};
    CREATESTRUCTW wide{param, instance, menu, parentHwnd, height, width, y, x, LONG(style), text.c_str(), classW.c_str(), exStyle};
    LPARAM cs = w->unicode ? reinterpret_cast<LPARAM>(&wide) : reinterpret_cast<LPARAM>(&a);
    HWND hwnd = w->hwnd();
    // A refusal here removes the window with no further message. A -1 from WM_CREATE goes through
    // DestroyWindow instead, so the procedure still gets WM_DESTROY and WM_NCDESTROY to release
    // what it had set up.
    if (!callWindow(*w, WM_NCCREATE, 0, cs, w->unicode)) {
        removeWindow(w);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (callWindow(*w, WM_CREATE, 0, cs, w->unicode) == -1) {
        DestroyWindow(hwnd);
        // Set after DestroyWindow, since the procedure it calls may change the last error.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return hwnd;
}

LRESULT defWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool unicode) {
    switch (message) {
    case WM_NCCREATE:
        return TRUE;
    case WM_SETTEXT: {
        auto w = localWindow(hwnd);
        if (!w) return FALSE;
        // A null lParam stores an empty text, as textOf turns null into one.
        setStoredText(*w, textOf(reinterpret_cast<const void*>(lParam), unicode));
        return TRUE;
    }
    case WM_GETTEXT: {
        auto w = localWindow(hwnd);
        // Capped before narrowing, so that a huge wParam does not become a negative int and count
        // as no room.
        int n = int(std::min<WPARAM>(wParam, WPARAM(INT32_MAX)));
        if (!w || n <= 0 || !lParam) return 0;
        return copyText(storedText(*w), reinterpret_cast<void*>(lParam), n, unicode);
    }
    case WM_GETTEXTLENGTH: {
        auto w = localWindow(hwnd);
        return w ? LRESULT(lengthIn(storedText(*w), unicode)) : 0;
    }
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    default:
        return 0;
    }
}

BOOL setWindowText(HWND hwnd, const void* text, bool unicode) {
    if (!localWindow(hwnd)) {
        // A window the store knows but this process does not belongs to someone else: access is
        // denied, rather than the handle being invalid.
        SetLastError(machineWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return sendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), unicode) ? TRUE : FALSE;
}

int getWindowText(HWND hwnd, void* buffer, int n, bool unicode) {
    if (!buffer || n <= 0) return 0;
    // Terminated first: whatever fails below leaves an empty text, not the caller's old bytes.
    if (unicode) static_cast<char16_t*>(buffer)[0] = 0;
    else static_cast<char*>(buffer)[0] = 0;
    std::u16string text;
    if (auto w = localWindow(hwnd)) {
        // The calling thread's own windows are asked through their procedure, which may answer
        // with a text of its own. For another thread's window the stored text is read, so the call
        // does not wait for that thread.
        if (w->tid == GetCurrentThreadId()) {
            LRESULT got = sendMessage(hwnd, WM_GETTEXT, WPARAM(n), reinterpret_cast<LPARAM>(buffer), unicode);
            if (got < 0 || got >= n) got = 0;  // a procedure that answered nonsense
            // Terminated at the reported count, so buffer and return value agree whatever the
            // procedure wrote beyond it.
            if (unicode) static_cast<char16_t*>(buffer)[got] = 0;
            else static_cast<char*>(buffer)[got] = 0;
            return int(got);
        }
        text = storedText(*w);
    } else if (auto row = machineWindow(hwnd)) {
        text = toUtf16(row->text);
    } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return copyText(text, buffer, n, unicode);
}

int getWindowTextLength(HWND hwnd, bool unicode) {
    if (auto w = localWindow(hwnd)) {
        // Splits by thread as getWindowText does, so that length and text come from the same
        // source.
        if (w->tid == GetCurrentThreadId()) return int(sendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0, unicode));
        return int(lengthIn(storedText(*w), unicode));
    }
    if (auto row = machineWindow(hwnd)) return int(unicode ? toUtf16(row->text).size() : row->text.size());
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

int getClassName(HWND hwnd, void* buffer, int n, bool unicode) {
    if (!buffer || n <= 0) return 0;
    if (unicode) static_cast<char16_t*>(buffer)[0] = 0;
    else static_cast<char*>(buffer)[0] = 0;
    std::u16string name;
    // The name as it was registered, not the folded key.
    if (auto w = localWindow(hwnd)) name = w->cls->name;
    else if (auto row = machineWindow(hwnd)) name = toUtf16(row->className);
    else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return copyText(name, buffer, n, unicode);
}

HWND findWindowEx(HWND parent, HWND after, const void* className, const void* title, bool unicode) {
    // With no parent the search covers top-level windows; message-only ones are searched when the
    // parent asks for them.
    int64_t key = desktop::kTopLevel;
    if (isMessageParent(parent)) key = desktop::kMessageOnly;
    else if (parent) {
        if (!IsWindow(parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        key = handleOf(parent);
    }
    std::optional<std::string> wantClass;
    if (className) {
        if ((uintptr_t(className) >> 16) == 0) {
            auto cls = findClass(className, unicode);
            if (!cls) return nullptr;  // an atom of no class here names no window
            // An atom has meaning in this process alone, so it is turned into the class name
            // before the store's rows are compared.
            wantClass = cls->folded;
        } else {
            wantClass = fold(textOf(className, unicode));
        }
    }
    std::optional<std::string> wantTitle;
    // Titles are compared exactly, case included. Null accepts any title, while an empty title is
    // a condition too and matches windows without text.
    if (title) wantTitle = toUtf8(textOf(title, unicode));
    auto store = desktop::Store::current();
    if (!store) return nullptr;
    HWND found = nullptr;
    // By handle, not by position: a window after `after` that vanished does not end the walk.
    store->forEachChild(key, after ? handleOf(after) : 0, [&](const desktop::Row& row) {
        // Returning true goes on to the next row; false ends the walk at the first match.
        if (wantClass && lowerAscii(row.className) != *wantClass) return true;
        if (wantTitle && row.text != *wantTitle) return true;
        found = reinterpret_cast<HWND>(uintptr_t(row.handle));
        return false;
    });
    return found;
}

LONG_PTR getLong(HWND hwnd, int index, size_t size) {
    auto w = localWindow(hwnd);
    if (!w) {
        SetLastError(machineWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard lock(w->mutex);
    switch (index) {
    case GWLP_WNDPROC: return LONG_PTR(w->proc.load());
    case GWLP_HINSTANCE: return w->instance;
    case GWLP_HWNDPARENT: return LONG_PTR(w->parent);
    case GWLP_ID: return w->id;
    case GWL_STYLE: return LONG_PTR(w->style);
    case GWL_EXSTYLE: return LONG_PTR(w->exStyle);
    case GWLP_USERDATA: return w->userData;
    }
    // Negative indices without a case above end here too. With 8 extra bytes, a 4-byte value fits
    // at indices 0 to 4 and an 8-byte one at 0 alone.
    if (index < 0 || size_t(index) + size > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    if (size == sizeof(LONG)) {
        LONG v;
        // Copied with memcpy because index need not be aligned for the type.
        std::memcpy(&v, w->extra.data() + index, sizeof v);
        return v;
    }
    LONG_PTR v;
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
}

LONG_PTR setLong(HWND hwnd, int index, LONG_PTR value, size_t size) {
    auto w = localWindow(hwnd);
    if (!w) {
        SetLastError(machineWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard lock(w->mutex);
    LONG_PTR old;
    switch (index) {
    case GWLP_WNDPROC:
        if (!value) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // An atomic exchange, as callWindow loads proc without taking w->mutex. The caller gets
        // the old procedure and can pass messages on to it.
        return LONG_PTR(w->proc.exchange(reinterpret_cast<WNDPROC>(value)));
    case GWLP_HINSTANCE: old = w->instance, w->instance = value; return old;
    case GWLP_ID: old = w->id, w->id = value; return old;
    case GWL_STYLE: old = LONG_PTR(w->style), w->style = DWORD(value); return old;
    case GWL_EXSTYLE: old = LONG_PTR(w->exStyle), w->exStyle = DWORD(value); return old;
    case GWLP_USERDATA: old = w->userData, w->userData = value; return old;
    }
    // Checked before anything is written, so a refused index leaves the extra bytes as they were.
    if (index < 0 || size_t(index) + size > w->extra.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    if (size == sizeof(LONG)) {
        LONG v, nv = LONG(value);
        std::memcpy(&v, w->extra.data() + index, sizeof v);
        std::memcpy(w->extra.data() + index, &nv, sizeof nv);
        return v;
    }
    std::memcpy(&old, w->extra.data() + index, sizeof old);
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    return old;
}

}  // namespace

// Keeps the low 32 bits, the width in which windows() and the store hold handles.
uint32_t handleOf(HWND hwnd) { return uint32_t(uintptr_t(hwnd)); }

// The caller shares ownership, so the Window stays valid in its hands even if another thread
// removes it meanwhile.
std::shared_ptr<Window> localWindow(HWND hwnd) {
    if (!hwnd) return nullptr;
    auto& all = windows();
    std::lock_guard lock(all.mutex);
    auto it = all.byHandle.find(handleOf(hwnd));
    return it == all.byHandle.end() ? nullptr : it->second;
}

LRESULT callWindow(Window& w, UINT message, WPARAM wParam, LPARAM lParam, bool senderUnicode) {
    WNDPROC proc = w.proc.load();
    HWND hwnd = w.hwnd();
    // createWindow and DestroyWindow send in the window's own form and so take this path; that is
    // why createWindow builds its structure in the right form itself.
    if (senderUnicode == w.unicode) return proc(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_SETTEXT: {
        if (!lParam) break;
        if (senderUnicode) {
            // The converted copy lives until the procedure returns, so a procedure has to copy the
            // text rather than keep the pointer.
            std::string text = toUtf8(reinterpret_cast<const char16_t*>(lParam));
            return proc(hwnd, message, wParam, reinterpret_cast<LPARAM>(text.c_str()));
        }
        std::u16string text = toUtf16(reinterpret_cast<const char*>(lParam));
        return proc(hwnd, message, wParam, reinterpret_cast<LPARAM>(text.c_str()));
    }
    case WM_GETTEXT: {
        int n = int(std::min<WPARAM>(wParam, WPARAM(INT32_MAX)));
        if (n <= 0 || !lParam) break;
        // Fetches the text, converts it and cuts it last, because n counts the sender's units:
        // U+00E9 is one unit in UTF-16 but two bytes in UTF-8.
        return copyText(askText(w, proc), reinterpret_cast<void*>(lParam), n, senderUnicode);
    }
    case WM_GETTEXTLENGTH:
        // The other form's length cannot be derived from the procedure's number, so the text
        // itself is fetched. The procedure sees WM_GETTEXTLENGTH and, if that is positive,
        // WM_GETTEXT for this one request.
        return LRESULT(lengthIn(askText(w, proc), senderUnicode));
    }
    return proc(hwnd, message, wParam, lParam);
}

void dropThreadWindows(DWORD tid) {
    // These windows go without WM_DESTROY or WM_NCDESTROY; their procedures are not called.
    for (auto& w : windowsWhere([&](const Window& w) { return w.tid == tid; })) removeWindow(w);
}

}  // namespace trellis::kernel::detail

using namespace trellis::kernel::detail;

extern "C" ATOM RegisterClassA(const WNDCLASSA* c) {
    if (!c) return SetLastError(ERROR_INVALID_PARAMETER), ATOM(0);
    return registerClass(c->lpszClassName, false, c->style, c->lpfnWndProc, c->cbClsExtra, c->cbWndExtra, c->hInstance);
}
extern "C" ATOM RegisterClassW(const WNDCLASSW* c) {
    if (!c) return SetLastError(ERROR_INVALID_PARAMETER), ATOM(0);
    return registerClass(c->lpszClassName, true, c->style, c->lpfnWndProc, c->cbClsExtra, c->cbWndExtra, c->hInstance);
}
extern "C" ATOM RegisterClassExA(const WNDCLASSEXA* c) {
    // cbSize has to match exactly and is tested before the other fields are read.
    if (!c || c->cbSize != sizeof(WNDCLASSEXA)) return SetLastError(ERROR_INVALID_PARAMETER), ATOM(0);
    return registerClass(c->lpszClassName, false, c->style, c->lpfnWndProc, c->cbClsExtra, c->cbWndExtra, c->hInstance);
}
extern "C" ATOM RegisterClassExW(const WNDCLASSEXW* c) {
    if (!c || c->cbSize != sizeof(WNDCLASSEXW)) return SetLastError(ERROR_INVALID_PARAMETER), ATOM(0);
    return registerClass(c->lpszClassName, true, c->style, c->lpfnWndProc, c->cbClsExtra, c->cbWndExtra, c->hInstance);
}
// The instance is ignored, as class names are shared by the whole process.
extern "C" BOOL UnregisterClassA(LPCSTR name, HINSTANCE) { return unregisterClass(name, false); }
extern "C" BOOL UnregisterClassW(LPCWSTR name, HINSTANCE) { return unregisterClass(name, true); }

extern "C" HWND CreateWindowExA(DWORD ex, LPCSTR cls, LPCSTR name, DWORD style, int x, int y, int w, int h, HWND parent,
                                HMENU menu, HINSTANCE inst, LPVOID param) {
    return createWindow(ex, cls, name, false, style, parent, menu, inst, param, x, y, w, h);
}
extern "C" HWND CreateWindowExW(DWORD ex, LPCWSTR cls, LPCWSTR name, DWORD style, int x, int y, int w, int h, HWND parent,
                                HMENU menu, HINSTANCE inst, LPVOID param) {
    return createWindow(ex, cls, name, true, style, parent, menu, inst, param, x, y, w, h);
}

extern "C" BOOL DestroyWindow(HWND hwnd) {
    auto w = localWindow(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The messages below call the procedure directly on the current thread, so that must be the
    // thread the window belongs to.
    if (w->tid != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        std::lock_guard lock(w->mutex);
        if (w->destroying) return TRUE;  // called again from its own WM_DESTROY
        w->destroying = true;
    }
    // Sent while the window and its children are still in windows(), so the procedure can use
    // their handles.
    callWindow(*w, WM_DESTROY, 0, 0, w->unicode);
    // Children and owned windows go with it; those of this thread with their messages.
    HWND self = w->hwnd();
    // parent holds the parent of a WS_CHILD window and the owner of others, so one test finds
    // both. A child of another thread is removed without messages, since its procedure must not
    // run on this one.
    for (auto& child : windowsWhere([&](const Window& c) { return c.parent == self; })) {
        if (child->tid == w->tid) DestroyWindow(child->hwnd());
        else removeWindow(child);
    }
    // The last message: the children are gone, but the handle works until removeWindow.
    callWindow(*w, WM_NCDESTROY, 0, 0, w->unicode);
    removeWindow(w);
    return TRUE;
}

extern "C" BOOL IsWindow(HWND hwnd) {
    if (!hwnd) return FALSE;
    // The local table is asked first, which spares the store for this process's own windows.
    return localWindow(hwnd) || machineWindow(hwnd) ? TRUE : FALSE;
}

extern "C" LRESULT DefWindowProcA(HWND h, UINT m, WPARAM w, LPARAM l) { return defWindowProc(h, m, w, l, false); }
extern "C" LRESULT DefWindowProcW(HWND h, UINT m, WPARAM w, LPARAM l) { return defWindowProc(h, m, w, l, true); }
// Both forms call p directly and convert no text, so p must expect the form in which the message
// arrives.
extern "C" LRESULT CallWindowProcA(WNDPROC p, HWND h, UINT m, WPARAM w, LPARAM l) { return p ? p(h, m, w, l) : 0; }
extern "C" LRESULT CallWindowProcW(WNDPROC p, HWND h, UINT m, WPARAM w, LPARAM l) { return p ? p(h, m, w, l) : 0; }

extern "C" LONG_PTR GetWindowLongPtrA(HWND h, int i) { return getLong(h, i, sizeof(LONG_PTR)); }
extern "C" LONG_PTR GetWindowLongPtrW(HWND h, int i) { return getLong(h, i, sizeof(LONG_PTR)); }
extern "C" LONG_PTR SetWindowLongPtrA(HWND h, int i, LONG_PTR v) { return setLong(h, i, v, sizeof(LONG_PTR)); }
extern "C" LONG_PTR SetWindowLongPtrW(HWND h, int i, LONG_PTR v) { return setLong(h, i, v, sizeof(LONG_PTR)); }
// The LONG forms narrow the result: a pointer-sized field such as the user data comes back as its
// low 32 bits.
extern "C" LONG GetWindowLongA(HWND h, int i) { return LONG(getLong(h, i, sizeof(LONG))); }
extern "C" LONG GetWindowLongW(HWND h, int i) { return LONG(getLong(h, i, sizeof(LONG))); }
extern "C" LONG SetWindowLongA(HWND h, int i, LONG v) { return LONG(setLong(h, i, v, sizeof(LONG))); }
extern "C" LONG SetWindowLongW(HWND h, int i, LONG v) { return LONG(setLong(h, i, v, sizeof(LONG))); }

extern "C" BOOL SetWindowTextA(HWND h, LPCSTR t) { return setWindowText(h, t, false); }
extern "C" BOOL SetWindowTextW(HWND h, LPCWSTR t) { return setWindowText(h, t, true); }
extern "C" int GetWindowTextA(HWND h, LPSTR b, int n) { return getWindowText(h, b, n, false); }
extern "C" int GetWindowTextW(HWND h, LPWSTR b, int n) { return getWindowText(h, b, n, true); }
extern "C" int GetWindowTextLengthA(HWND h) { return getWindowTextLength(h, false); }
extern "C" int GetWindowTextLengthW(HWND h) { return getWindowTextLength(h, true); }
extern "C" int GetClassNameA(HWND h, LPSTR b, int n) { return getClassName(h, b, n, false); }
extern "C" int GetClassNameW(HWND h, LPWSTR b, int n) { return getClassName(h, b, n, true); }

extern "C" DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD pid) {
    // Both stay 0 for an unknown window, so *pid is written on failure too.
    DWORD tid = 0, process = 0;
    if (auto w = localWindow(hwnd)) {
        tid = w->tid, process = GetCurrentProcessId();
    } else if (auto row = machineWindow(hwnd)) {
        tid = row->tid, process = row->pid;
    } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    if (pid) *pid = process;
    return tid;
}

extern "C" HWND FindWindowExA(HWND p, HWND after, LPCSTR cls, LPCSTR title) { return findWindowEx(p, after, cls, title, false); }
extern "C" HWND FindWindowExW(HWND p, HWND after, LPCWSTR cls, LPCWSTR title) { return findWindowEx(p, after, cls, title, true); }
// Searches the top-level windows from the first one; message-only windows are not found this way.
extern "C" HWND FindWindowA(LPCSTR cls, LPCSTR title) { return findWindowEx(nullptr, nullptr, cls, title, false); }
extern "C" HWND FindWindowW(LPCWSTR cls, LPCWSTR title) { return findWindowEx(nullptr, nullptr, cls, title, true); }

extern "C" BOOL EnumWindows(WNDENUMPROC proc, LPARAM lParam) {
    if (!proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto store = trellis::kernel::desktop::Store::current();
    if (!store) return TRUE;
    std::vector<HWND> found;
    // Handles are gathered first and proc runs after the walk, so it is free to create or destroy
    // windows. A handle may therefore be gone by the time proc receives it.
    store->forEachChild(trellis::kernel::desktop::kTopLevel, 0, [&](const trellis::kernel::desktop::Row& row) {
        found.push_back(reinterpret_cast<HWND>(uintptr_t(row.handle)));
        return true;
    });
    for (HWND h : found)
        if (!proc(h, lParam)) return FALSE;
    return TRUE;
}
