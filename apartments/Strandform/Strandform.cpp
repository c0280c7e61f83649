// Strandform: the button starts four threads; each counts in steps of its own size (1, 5, 20, 100),
// wraps above 5000, shows its count in its own text box and pauses its own time between steps (none,
// 200, 500, 1000 ms), until the button or the closing of the window stops them.
//
// A thread hands each count to the window thread and waits until it is shown, as the window system's
// sent message would, so that the counting thread never floods the window thread. Delay waits on the
// monotonic clock and ends at once when the threads are stopped. Start waits (pumping) for the threads of
// an earlier run to end before it starts new ones, and Unload waits for them before the controls go.
#include <atomic>
#include <cstdint>

#include "forms/forms.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

using namespace trellis::forms;

namespace {

// ---- VBThreadModule

std::atomic<int32_t> RunThreads{0};
HANDLE g_stopped = nullptr;  // manual reset: set while the threads are told to stop
HANDLE g_threads[4] = {};
Form* g_form = nullptr;

// Pauses for ms milliseconds, or until the threads are stopped.
void Delay(int32_t ms) {
    if (RunThreads.load() == 0) return;
    WaitForSingleObject(g_stopped, DWORD(ms));
}

// Shows the count in Text1(index) and waits until the window thread has done so.
void show(int index, int32_t count) {
    HANDLE shown = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_form->post([index, count, shown] {
        g_form->ctl("Text1", index).setText(CStr(count));
        SetEvent(shown);
    });
    WaitForSingleObject(shown, INFINITE);
    CloseHandle(shown);
}

template <class Counter, int Index, int32_t Step, int32_t Pause>
DWORD WINAPI ThreadProc(LPVOID) {
    Counter counter = 0;
    do {
        counter = Counter(counter + Step);
        if (counter > 5000) counter = 0;
        show(Index, counter);
        if (Pause) Delay(Pause);
    } while (RunThreads.load() == 1);
    return 0;
}

const LPTHREAD_START_ROUTINE kThreadProcs[4] = {
    ThreadProc<int16_t, 0, 1, 0>,     // ThreadProc1
    ThreadProc<int32_t, 1, 5, 200>,   // ThreadProc2
    ThreadProc<int32_t, 2, 20, 500>,  // ThreadProc3
    ThreadProc<int32_t, 3, 100, 1000>,  // ThreadProc4
};

// Waits for the threads of the last run to end, letting the window thread show what they hand it.
void waitForThreads() {
    for (HANDLE& t : g_threads) {
        if (!t) continue;
        while (WaitForSingleObject(t, 10) == WAIT_TIMEOUT) DoEvents();
        CloseHandle(t);
        t = nullptr;
    }
}

// ---- Form VBThread

ControlSpec counterBox(int index, int32_t left, int32_t top, std::optional<uint32_t> color) {
    return {.name = "Text1", .kind = ControlKind::TextBox, .text = CStr(index + 1), .rect = {left, top, 2655, 1815},
            .parent = "Frame1", .index = index, .font = Font{.name = "MS Sans Serif", .size = 48.75},
            .alignment = Alignment::Center, .locked = true, .foreColor = color, .backColor = vbScrollBars};
}

const FormSpec kVBThread = {
    .name = "VBThread",
    .caption = "Quarrendon, Chapter 4 -- VB Thread Application",
    .rect = {0, 0, 6165, 5835},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Frame1", .kind = ControlKind::Frame, .rect = {0, 0, 6135, 5775}},
            {.name = "ThreadDemo", .kind = ControlKind::CommandButton, .caption = "Start Thread Demo",
             .rect = {1680, 360, 2535, 495}, .parent = "Frame1"},
            counterBox(0, 360, 1320, std::nullopt),
            counterBox(1, 3000, 1320, 0x00FF0000u),
            counterBox(2, 360, 3120, 0x000000FFu),
            counterBox(3, 3000, 3120, 0x0000FF00u),
            {.name = "Label1", .kind = ControlKind::Label,
             .caption = "An Example of calling CreateThread() from Visual Basic. ", .rect = {480, 5040, 5175, 255},
             .parent = "Frame1", .alignment = Alignment::Center},
            {.name = "Label2", .kind = ControlKind::Label,
             .caption = " DO NOT RUN this from VB IDE, compile it to an EXE to run.", .rect = {480, 5280, 5175, 255},
             .parent = "Frame1", .font = Font{.name = "MS Sans Serif", .size = 8.25, .bold = true}},
        },
};

class VBThreadForm : public Form {
public:
    VBThreadForm() : Form(kVBThread) {
        g_form = this;
        g_stopped = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        on("ThreadDemo", Event::Click, [this] { ThreadDemo_Click(); });
        on(Event::Unload, [] { stop(); });
    }
    ~VBThreadForm() override {
        stop();
        CloseHandle(g_stopped);
        g_form = nullptr;
    }

private:
    static void stop() {
        RunThreads = 0;
        SetEvent(g_stopped);
        waitForThreads();
    }

    void ThreadDemo_Click() {
        if (RunThreads.load() == 1) {
            ctl("ThreadDemo").setCaption("Start Thread Demo");
            RunThreads = 0;
            SetEvent(g_stopped);
            return;
        }
        // The threads of the last run end first; none of them may run on into the new one.
        waitForThreads();
        ctl("ThreadDemo").setCaption("Stop Thread Demo");
        ResetEvent(g_stopped);
        RunThreads = 1;
        for (int i = 0; i < 4; ++i) g_threads[i] = CreateThread(nullptr, 0, kThreadProcs[i], nullptr, 0, nullptr);
    }
};

}  // namespace

int main(int argc, char** argv) { return runProgram<VBThreadForm>(argc, argv); }
