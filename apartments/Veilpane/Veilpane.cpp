// Veilpane: lists every message-only window of the desktop (the windows of COM's single-threaded
// apartments among them) with its class, its text and the ids of its process and thread, one to a line.
// Each click appends a fresh listing to the ones before.
//
// A window that vanishes between being found and being asked about is left out (it is no longer there);
// the enumeration goes on past it. Only the characters a query reports as copied are used, so a failed
// query gives an empty text, never what the buffer held before.
#include <cstring>

#include "forms/conversions.h"
#include "forms/forms.h"
#include "kernel/window.h"

using namespace trellis::forms;

namespace {

const FormSpec kHiddenWindow = {
    .name = "HiddenWindow",
    .caption = "HiddenWindow",
    .rect = {2325, 840, 7950, 4725},
    .startUpPosition = StartUpPosition::Manual,
    .controls =
        {
            {.name = "Frame1", .kind = ControlKind::Frame, .rect = {0, 0, 7935, 4695}},
            {.name = "Command1", .kind = ControlKind::CommandButton, .caption = "Find Hidden Windows",
             .rect = {2760, 360, 2175, 495}, .parent = "Frame1"},
            {.name = "Text1", .kind = ControlKind::TextBox, .rect = {240, 960, 7455, 2895}, .parent = "Frame1",
             .font = Font{.name = "Courier New", .size = 8.25}, .multiLine = true, .locked = true,
             .scrollBars = ScrollBars::Both, .backColor = vbScrollBars},
            {.name = "Label1", .kind = ControlKind::Label,
             .caption = "A simple VB application that iterates through the Hidden Windows (for Windows 2000 systems)",
             .rect = {1680, 4080, 4335, 375}, .parent = "Frame1", .alignment = Alignment::Center},
        },
};

constexpr int kBuffer = 100;

// The part of the text before its first NUL, or all of it.
String CleanUp(const String& apiString) {
    const std::u16string& s = apiString.u16();
    size_t nul = s.find(u'\0');
    return nul == std::u16string::npos ? apiString : String(s.substr(0, nul));
}

// A query's answer into a blank-filled text of the buffer's size: what it copied, then blanks.
String fixedText(const char* buffer, int copied) {
    std::string text(buffer, size_t(copied > 0 ? copied : 0));
    String s(text);
    std::u16string padded = s.u16();
    if (padded.size() < size_t(kBuffer)) padded.append(size_t(kBuffer) - padded.size(), u' ');
    if (copied >= 0 && copied < kBuffer) padded[std::min(padded.size() - 1, s.u16().size())] = u'\0';
    return String(padded);
}

class HiddenWindowForm : public Form {
public:
    HiddenWindowForm() : Form(kHiddenWindow) { on("Command1", Event::Click, [this] { Command1_Click(); }); }

private:
    void Command1_Click() {
        ctl("Text1").setText("");
        for (;;) {
            current_ = FindWindowExA(HWND_MESSAGE, current_, nullptr, nullptr);
            if (!current_) break;
            char buffer[kBuffer + 1];
            std::memset(buffer, ' ', sizeof buffer);
            int n = GetClassNameA(current_, buffer, kBuffer);
            ClassName = fixedText(buffer, n);
            std::memset(buffer, ' ', sizeof buffer);
            n = GetWindowTextA(current_, buffer, kBuffer);
            WindowText = fixedText(buffer, n);
            threadId_ = GetWindowThreadProcessId(current_, &processId_);
            if (!threadId_) continue;  // gone since it was found
            String text = CleanUp(WindowText);
            if (Len(text) != 0) WindowList = WindowList + CleanUp(ClassName) + "/" + text;
            else WindowList = WindowList + CleanUp(ClassName);
            WindowList = WindowList + " ---  ProcessID: " + Hex(Variant(int32_t(processId_))) + ", ThreadID: " +
                         Hex(Variant(int32_t(threadId_))) + "\r\n";
        }
        ctl("Text1").setText(WindowList);
    }

    HWND current_ = nullptr;
    String ClassName, WindowText;
    DWORD processId_ = 0, threadId_ = 0;
    String WindowList;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<HiddenWindowForm>(argc, argv); }
