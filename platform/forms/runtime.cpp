/*
 * Runs a forms program from start to end and gives the rest of the run time its one desktop,
 * message boxes, posted tasks and file paths. startProgram has to come first: it takes the options
 * from the command line and marks the program as started, and both steer the choice of desktop,
 * which is made on the first call of desktop() and then kept. runForm builds the form, hands
 * control to the desktop's loop, and afterwards journals the end and takes everything down. Tasks
 * posted by other threads wait in a queue that the desktop empties when it is woken or pumped.
 * Ending goes through endProgram, whose first caller fixes the exit code and reason.
 */
#include "forms/runtime.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>

#include "com/com.h"
#include "forms/app.h"
#include "forms/headless.h"
#include "forms/journal.h"
#include "kernel/machine.h"
#include "kernel/message.h"

namespace trellis::forms {
namespace {

ProgramOptions g_options;
std::mutex g_desktopMutex;
std::unique_ptr<Desktop> g_desktop;
// Stays open once loaded, as the code of the desktop object lives in that library.
void* g_qtLibrary = nullptr;
std::atomic<bool> g_ending{false};
std::atomic<int> g_exitCode{0};
// Holds the pointer and not a copy, so a reason has to be a string that lasts until the end, such
// as a literal.
const char* g_endReason = "closed";

// ---- Posted tasks.
std::mutex g_taskMutex;
std::condition_variable g_taskCv;
std::deque<std::function<void()>> g_tasks;
std::mutex g_hookMutex;
// Hooks are only added, and run in the order of adding.
std::vector<std::function<void()>> g_hooks;

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
    return s.substr(b);
}

// desktop = qt|headless in the machine's desktop.conf, or "".
std::string machineDesktopSetting() {
    std::string file;
    // A machine path that cannot be had counts as no setting.
    try {
        file = machine::path("desktop.conf");
    } catch (...) {
        return {};
    }
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The first line with this key wins. The split is at the first equals sign and both halves
        // are trimmed, so "desktop = qt" gives "qt".
        if (trim(line.substr(0, eq)) == "desktop") return trim(line.substr(eq + 1));
    }
    return {};
}

std::string libraryDirectory() {
    Dl_info info{};
    // The address of a function of this library leads to the file it was loaded from, so the Qt
    // library is found beside it whatever the working directory is.
    if (dladdr(reinterpret_cast<void*>(&machineDesktopSetting), &info) && info.dli_fname) {
        std::string p = info.dli_fname;
        size_t slash = p.rfind('/');
        if (slash != std::string::npos) return p.substr(0, slash);
    }
    return ".";
}

// Set by startProgram. While it is false there is no window thread, and a Qt desktop has to bring
// its own.
bool g_programStarted = false;

// The Qt desktop, from libtrellis_forms_qt.so beside this library; null when it does not load or has no
// display to show on.
Desktop* loadQtDesktop(bool quiet) {
    using Create = Desktop* (*)(int ownThread, const char* script);
    if (!g_qtLibrary) {
        std::string path = libraryDirectory() + "/libtrellis_forms_qt.so";
        // RTLD_NOW makes an unresolved symbol fail here, where there is a fallback, and not later
        // in the middle of a call. A failed load leaves the handle null.
        g_qtLibrary = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!g_qtLibrary) {
            if (!quiet) std::fprintf(stderr, "forms: the Qt desktop does not load: %s\n", dlerror());
            return nullptr;
        }
    }
    auto create = reinterpret_cast<Create>(dlsym(g_qtLibrary, "trellis_forms_qt_create"));
    if (!create) return nullptr;
    Desktop* d = create(g_programStarted ? 0 : 1, g_options.script.c_str());
    if (!d && !quiet) std::fprintf(stderr, "forms: the Qt desktop has no display to show on\n");
    return d;
}

std::unique_ptr<Desktop> chooseDesktop() {
    // The command line goes before the machine's setting, and the environment is asked when both
    // are empty. Each path that yields no Qt desktop ends at the headless one, so the result is
    // never null.
    std::string name = g_options.desktop;
    if (name.empty()) name = machineDesktopSetting();
    if (name == "qt") {
        // Qt was asked for by name, so a failure is reported; the automatic choice below stays
        // quiet.
        if (Desktop* d = loadQtDesktop(false)) return std::unique_ptr<Desktop>(d);
        std::fprintf(stderr, "forms: using the headless desktop\n");
    } else if (name.empty()) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((display && *display) || (wayland && *wayland)) {
            if (Desktop* d = loadQtDesktop(true)) return std::unique_ptr<Desktop>(d);
        }
    } else if (name != "headless") {
        std::fprintf(stderr, "forms: unknown desktop \"%s\"; using the headless desktop\n", name.c_str());
    }
    return std::make_unique<HeadlessDesktop>(g_options.script);
}

// The file of the module that holds `anchor`; the program's own file for the executable.
std::string moduleFile(const void* anchor) {
    Dl_info info{};
    if (!dladdr(anchor, &info) || !info.dli_fname) return {};
    struct Find {
        const void* base;
        bool isMain = false;
        int index = 0;
    } find{info.dli_fbase};
    dl_iterate_phdr(
        [](dl_phdr_info* phdr, size_t, void* data) {
            auto* f = static_cast<Find*>(data);
            if (f->index++ == 0) {
                // The first object is the program itself; its load address is that of its first segment.
                for (int i = 0; i < phdr->dlpi_phnum; ++i) {
                    if (phdr->dlpi_phdr[i].p_type == PT_LOAD) {
                        // Gives the address at which offset 0 of the program's file is mapped. For
                        // a program linked to a fixed address, dlpi_addr is 0; with a first
                        // segment at 0x400000 and offset 0 the result is 0x400000, the base that
                        // dladdr reports.
                        const void* start = reinterpret_cast<const void*>(phdr->dlpi_addr + phdr->dlpi_phdr[i].p_vaddr -
                                                                          phdr->dlpi_phdr[i].p_offset);
                        f->isMain = start == f->base || reinterpret_cast<const void*>(phdr->dlpi_addr) == f->base;
                        break;
                    }
                }
            }
            // A value other than 0 ends the walk, so only the first object is looked at.
            return 1;
        },
        &find);
    std::string path = info.dli_fname;
    if (find.isMain || path.empty()) {
        char buf[4096];
        // For the program itself dladdr may give just the name it was started with, while this
        // link holds the full path. readlink adds no terminator, so the string is built with the
        // returned length.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) return std::string(buf, size_t(n));
    }
    char resolved[4096];
    if (realpath(path.c_str(), resolved)) return resolved;
    return path;
}

}  // namespace

// ---- App and the module's identity.

namespace detail {

std::string moduleFilePath(const void* anchor) { return moduleFile(anchor); }

String moduleDirectory(const void* anchor) {
    std::string f = moduleFile(anchor);
    size_t slash = f.rfind('/');
    if (slash == std::string::npos) return String(".");
    // A file directly under the root keeps "/", where cutting at the slash would leave an empty
    // string.
    return String(slash == 0 ? std::string("/") : f.substr(0, slash));
}

String moduleTitle(const void* anchor) {
    std::string f = moduleFile(anchor);
    size_t slash = f.rfind('/');
    std::string base = slash == std::string::npos ? f : f.substr(slash + 1);
    size_t dot = base.rfind('.');
    // Cuts the last extension only: "pay.run.exe" becomes "pay.run". A dot in front is part of the
    // name, so ".tool" stays whole.
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    return String(base);
}

int32_t messageBox(const String& prompt, int32_t buttons, const String& title) {
    static const char* icons[] = {"", "Critical", "Question", "Exclamation", "Information"};
    int icon = (buttons >> 4) & 7;
    // Journalled before the box is shown, so the entry is there while an answer is still awaited.
    // An icon number above 4 is written as an empty name.
    journal::write("box", {{"title", title},
                           {"text", prompt},
                           {"buttons", boxButtonsName(buttons)},
                           {"icon", icon <= 4 ? icons[icon] : ""}});
    std::string by;
    int32_t answer = desktop().messageBox(BoxRequest{title, prompt, buttons}, by);
    journal::write("box-answer", {{"title", title}, {"answer", boxAnswerName(answer)}, {"by", by}});
    return answer;
}

}  // namespace detail

// ---- Boxes.

std::string boxButtonsName(int32_t style) {
    switch (style & 7) {
        case vbOKCancel: return "OKCancel";
        case vbAbortRetryIgnore: return "AbortRetryIgnore";
        case vbYesNoCancel: return "YesNoCancel";
        case vbYesNo: return "YesNo";
        case vbRetryCancel: return "RetryCancel";
        default: return "OK";
    }
}

std::string boxAnswerName(int32_t answer) {
    switch (answer) {
        case vbOK: return "OK";
        case vbCancel: return "Cancel";
        case vbAbort: return "Abort";
        case vbRetry: return "Retry";
        case vbIgnore: return "Ignore";
        case vbYes: return "Yes";
        case vbNo: return "No";
        default: return "?";
    }
}

int32_t boxAnswerFromName(std::string_view name) {
    std::string l;
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char c : name) l += char(std::tolower((unsigned char)c));
    if (l == "ok") return vbOK;
    if (l == "cancel") return vbCancel;
    if (l == "abort") return vbAbort;
    if (l == "retry") return vbRetry;
    if (l == "ignore") return vbIgnore;
    if (l == "yes") return vbYes;
    if (l == "no") return vbNo;
    // 0 is not the number of any button, so it can stand for an unknown name.
    return 0;
}

int32_t defaultBoxAnswer(int32_t style) {
    // One row for each set of buttons, one column for each default position. Rows with fewer than
    // three buttons repeat their last one, so a default past the end gives the last button. The
    // style 0x104 reads row 4, column 1, and answers No.
    static const int32_t buttons[6][3] = {{vbOK, vbOK, vbOK},          {vbOK, vbCancel, vbCancel},
                                          {vbAbort, vbRetry, vbIgnore}, {vbYes, vbNo, vbCancel},
                                          {vbYes, vbNo, vbNo},          {vbRetry, vbCancel, vbCancel}};
    int kind = style & 7;
    if (kind > 5) kind = 0;
    // These two sets answer OK whatever default the style names.
    if (kind == vbOKOnly || kind == vbOKCancel) return vbOK;
    int which = (style >> 8) & 3;
    return buttons[kind][std::min(which, 2)];
}

// ---- Tasks for the window thread.

void postTask(std::function<void()> task) {
    {
        std::lock_guard lock(g_taskMutex);
        g_tasks.push_back(std::move(task));
    }
    // The task lock is released by now, so the two mutexes are never held together here. If there
    // is no desktop yet, the task waits in the queue until something runs it.
    g_taskCv.notify_all();
    std::lock_guard lock(g_desktopMutex);
    if (g_desktop) g_desktop->wake();
}

bool runPostedTasks() {
    bool any = false;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(g_taskMutex);
            if (g_tasks.empty()) return any;
            // Taken out of the queue before it runs, so a task that pumps events does not start
            // itself again. It runs without the lock and may post more tasks, which this same loop
            // then also runs.
            task = std::move(g_tasks.front());
            g_tasks.pop_front();
        }
        any = true;
        task();
    }
}

void waitForTasks(int ms) {
    std::unique_lock lock(g_taskMutex);
    // Returns at once if a task is already queued, otherwise on the first one or after ms. It runs
    // nothing itself.
    g_taskCv.wait_for(lock, std::chrono::milliseconds(ms), [] { return !g_tasks.empty(); });
}

void addDoEventsHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMutex);
    g_hooks.push_back(std::move(hook));
}

void runDoEventsHooks() {
    // The thread's own message queue: calls into its apartment and its timers (an alarm's callback)
    // arrive there.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // The quit message is removed and ends the draining for this call; the hooks still run.
        if (msg.message == WM_QUIT) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(g_hookMutex);
        // Works on a copy, so a hook may add another without blocking on the lock; the new one
        // runs from the next call on.
        hooks = g_hooks;
    }
    for (auto& h : hooks) h();
}

int32_t DoEvents() {
    desktop().doEvents();
    return 0;
}

// ---- Paths.

std::string toLinuxPath(const String& path) {
    std::string p = path.utf8();
    for (char& c : p)
        if (c == '\\') c = '/';
    // The drive letter is dropped, so all drives share one tree: "C:\data\a.txt" becomes
    // "/data/a.txt", and "C:" alone becomes empty.
    if (p.size() >= 2 && std::isalpha((unsigned char)p[0]) && p[1] == ':') p = p.substr(2);
    return p;
}

void ChDir(const String& path) {
    std::string p = toLinuxPath(path);
    // A bare drive or an empty path leads to the root.
    if (p.empty()) p = "/";
    if (::chdir(p.c_str()) != 0) throw RuntimeError(errno == EACCES ? vbErrPermissionDenied : vbErrPathNotFound);
}

void ChDrive(const String& drive) {
    std::string d = drive.utf8();
    // There are no drives to change to, so a letter or a leading slash is accepted without effect.
    if (d.empty() || std::isalpha((unsigned char)d[0]) || d[0] == '/' || d[0] == '\\') return;
    throw RuntimeError(68);
}

String CurDir() {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) throw RuntimeError(vbErrPathNotFound);
    return String(buf);
}

// ---- The program.

Desktop& desktop() {
    // The lock is held while the desktop is chosen, so two threads cannot make two. For the same
    // reason nothing called by chooseDesktop may call desktop() itself.
    std::lock_guard lock(g_desktopMutex);
    if (!g_desktop) g_desktop = chooseDesktop();
    return *g_desktop;
}

ProgramOptions takeProgramOptions(int& argc, char** argv) {
    ProgramOptions o;
    // Moves the arguments that are kept to the front of argv and lowers argc. From "prog
    // --desktop=qt a --script=s" remain "prog a" and argc 2. When an option is repeated, the last
    // one counts.
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--desktop=", 0) == 0) o.desktop = a.substr(10);
        else if (a.rfind("--script=", 0) == 0) o.script = a.substr(9);
        else argv[out++] = argv[i];
    }
    if (out < argc) argv[out] = nullptr;
    argc = out;
    return o;
}

const ProgramOptions& programOptions() { return g_options; }

void startProgram(int& argc, char** argv) {
    // The run time's texts do not depend on the process locale; fix it for everything else too.
    std::setlocale(LC_ALL, "C");
    g_options = takeProgramOptions(argc, argv);
    g_ending = false;
    // Set before desktop() below, which passes it on to tell Qt to use this thread.
    g_programStarted = true;
    // The window thread is a single-threaded apartment.
    CoInitialize(nullptr);
    // Made now, on the window thread, and not by whichever thread happens to ask first.
    desktop();
}

bool programEnding() { return g_ending.load(); }

void endProgram(int exitCode, const char* reason) {
    // The first caller wins; a later one changes neither the code nor the reason.
    if (g_ending.exchange(true)) return;
    g_exitCode = exitCode;
    g_endReason = reason;
    desktop().quit(exitCode);
}

void reportUnhandledError(const RuntimeError& error) {
    detail::messageBox(unhandledErrorText(error), vbOKOnly, String(journal::programName()));
    // Does not return: the error ends the program by way of the EndProgram handler in runForm.
    throw EndProgram{1, "error"};
}

int runForm(const std::function<std::unique_ptr<Form>()>& make) {
    std::unique_ptr<Form> form;
    int code = 0;
    try {
        // Two levels are needed, because reportUnhandledError throws from inside the inner
        // handler, and only an enclosing try can catch that.
        try {
            form = make();
        } catch (const RuntimeError& e) {
            reportUnhandledError(e);
        }
    } catch (const EndProgram& end) {
        endProgram(end.exitCode, end.reason);
    }
    if (form && !programEnding()) {
        form->load();
        form->show();
    }
    // Asked a second time, as loading or showing the form may itself have ended the program.
    if (form && !programEnding()) {
        code = desktop().run();
    }
    if (programEnding()) code = g_exitCode;
    else g_endReason = "closed";
    journal::write("end", {{"code", code}, {"reason", g_endReason}});
    // The form goes before the apartment is closed below, so whatever it holds is released while
    // COM is still up.
    form.reset();
    {
        std::lock_guard lock(g_taskMutex);
        // Tasks still waiting are dropped, since the form they may have been meant for is gone.
        g_tasks.clear();
    }
    // Balances the CoInitialize in startProgram, so runForm is to be called once for each start.
    CoUninitialize();
    return code;
}

}  // namespace trellis::forms
