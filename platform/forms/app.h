// App, MsgBox, DoEvents and the current directory, as a program or component of the run time sees them.
// App and MsgBox's default title belong to the module that uses them: a dialog program's App.Title is
// the program's name, a component's is its library's name ("Tallyvex" for Tallyvex.dll).
#pragma once

#include <cstdint>

#include "forms/string.h"
#include "forms/variant.h"

namespace trellis::forms {

namespace detail {
// One per module (hidden symbol): tells the run time which module's App is meant.
__attribute__((visibility("hidden"))) inline const char moduleAnchor = 0;
String moduleDirectory(const void* anchor);
String moduleTitle(const void* anchor);
}  // namespace detail

struct AppObject {
    // The directory that holds the module's file, without a trailing separator.
    String Path() const { return detail::moduleDirectory(&detail::moduleAnchor); }
    // The module's file name without its extension.
    String EXEName() const { return detail::moduleTitle(&detail::moduleAnchor); }
    String Title() const { return detail::moduleTitle(&detail::moduleAnchor); }
};
inline constexpr AppObject App{};

enum VbMsgBoxStyle : int32_t {
    vbOKOnly = 0,
    vbOKCancel = 1,
    vbAbortRetryIgnore = 2,
    vbYesNoCancel = 3,
    vbYesNo = 4,
    vbRetryCancel = 5,
    vbCritical = 16,
    vbQuestion = 32,
    vbExclamation = 48,
    vbInformation = 64,
    vbDefaultButton1 = 0,
    vbDefaultButton2 = 256,
    vbDefaultButton3 = 512,
    vbApplicationModal = 0,
    vbSystemModal = 4096,
};

enum VbMsgBoxResult : int32_t { vbOK = 1, vbCancel = 2, vbAbort = 3, vbRetry = 4, vbIgnore = 5, vbYes = 6, vbNo = 7 };

namespace detail {
int32_t messageBox(const String& prompt, int32_t buttons, const String& title);
}

// MsgBox: a modal box on the process's desktop, journaled; returns the button chosen. The title defaults
// to App.Title. Shown from a component it holds the calling thread (and so the call it serves) until it
// is answered.
inline int32_t MsgBox(const Variant& prompt, int32_t buttons = vbOKOnly, const Variant& title = Variant()) {
    String t = title.isEmpty() || title.isMissing() ? App.Title() : title.toString();
    return detail::messageBox(prompt.toString(), buttons, t);
}

// DoEvents: lets the window thread's pending events run; returns 0 (no forms count is kept).
int32_t DoEvents();

// Paths as the programs write them, on Linux: backslashes are separators, a drive letter ("C:") names
// the one file system's root ("C:\a\b" is "/a/b"; "C:a" is "a", relative).
std::string toLinuxPath(const String& path);
// ChDir: makes the path the current directory (error 76 when it does not exist). ChDrive: there is one
// drive, so any drive letter, or a path that starts with "/", is accepted (error 68 for anything else).
void ChDir(const String& path);
void ChDrive(const String& drive);
String CurDir();

}  // namespace trellis::forms
