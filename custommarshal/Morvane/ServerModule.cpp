/*
 * Runs the server from its command line to its exit: it registers, unregisters, or serves class
 * objects from a message loop until idle. Unlock signals an event when the last lock goes, and a
 * monitor thread waits for a quiet spell before posting WM_QUIT to the main thread.
 * InitServerModule has to run on the main thread before the monitor starts, because it records the
 * thread id that the post goes to.
 */
#include "ServerModule.h"

#include "com/com.h"
#include "kernel/message.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

#include <cctype>

CServerModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_CustomMarsh, CCustomMarsh)
END_OBJECT_MAP()

LONG CServerModule::Unlock() {
    // Tests the result of this very decrement, so of several threads unlocking at once only the
    // one that reaches 0 signals.
    LONG l = __atomic_sub_fetch(&m_nLockCnt, 1, __ATOMIC_ACQ_REL);
    if (l == 0) {
        // Raised before the event: a monitor that times out between the two steps sees the flag
        // and goes back to waiting.
        activityFlag.store(true);
        if (HANDLE e = shutdownEvent.load()) SetEvent(e);
    }
    return l;
}

namespace {

DWORD ShutdownMonitorThreadProc(void* module) {
    static_cast<CServerModule*>(module)->MonitorIdleShutdown();
    return 0;
}

}  // namespace

bool CServerModule::StartShutdownMonitor() {
    // Auto-reset and initially unsignalled: each wait consumes one signal, and a server that has
    // not yet been locked and released does not shut down.
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!e) return false;
    shutdownEvent.store(e);
    DWORD id = 0;
    monitorThread = CreateThread(nullptr, 0, ShutdownMonitorThreadProc, this, 0, &id);
    return monitorThread != nullptr;
}

void CServerModule::MonitorIdleShutdown() {
    for (;;) {
        WaitForSingleObject(shutdownEvent.load(), INFINITE);
        DWORD wait;
        // Repeats until 5 ms pass without another signal, so a burst of releases is treated as
        // one.
        do {
            activityFlag.store(false);
            wait = WaitForSingleObject(shutdownEvent.load(), 5);
        } while (wait == WAIT_OBJECT_0);
        // A client may have taken a lock during the quiet spell; the count is then above 0 and the
        // monitor waits for the next drop to 0.
        if (!activityFlag.load() && GetLockCount() == 0) break;
    }
    PostThreadMessageA(mainThreadId, WM_QUIT, 0, 0);
}

void CServerModule::StopShutdownMonitor() {
    if (monitorThread) {
        // The thread waits on the event, so it must have ended before the handle is closed.
        WaitForSingleObject(monitorThread, INFINITE);
        CloseHandle(monitorThread);
        monitorThread = nullptr;
    }
    if (HANDLE e = shutdownEvent.exchange(nullptr)) CloseHandle(e);
}

// Returns the position after the character found: 9 for "Morvane -RegServer". That may equal the
// text's length, which leaves an empty rest.
std::optional<size_t> FindSwitchStart(std::string_view text, std::string_view characters, size_t from) {
    for (size_t i = from; i < text.size(); ++i)
        if (characters.find(text[i]) != std::string_view::npos) return i + 1;
    return std::nullopt;
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

// Each candidate is compared through to the end of the line, so a switch counts only when it comes
// last. For "/opt/Morvane -RegServer" the two slashes yield no match and the dash yields Register.
SwitchKind ScanSwitches(std::string_view commandLine) {
    for (auto at = FindSwitchStart(commandLine, "-/"); at; at = FindSwitchStart(commandLine, "-/", *at)) {
        std::string_view rest = commandLine.substr(*at);
        if (equalsIgnoringCase(rest, "UnregServer")) return SwitchKind::Unregister;
        if (equalsIgnoringCase(rest, "RegServer")) return SwitchKind::Register;
    }
    return SwitchKind::Serve;
}

void InitServerModule() {
    _Module.Init(ObjectMap, GetModuleHandleA(nullptr), &LIBID_MORVANELib);
    _Module.mainThreadId = GetCurrentThreadId();
}

HRESULT MorvaneMain(std::string_view commandLine) {
    CoInitialize(nullptr);
    InitServerModule();
    HRESULT exitCode = S_OK;
    bool runFlag = true;
    // MarshalInterface refuses to write a packet until this becomes 1.
    g_marshalPacket.ready = 0;

    switch (ScanSwitches(commandLine)) {
    case SwitchKind::Unregister:
        _Module.UpdateRegistryFromResource(IDR_Morvane, FALSE);
        exitCode = _Module.UnregisterServer(TRUE);
        runFlag = false;
        break;
    case SwitchKind::Register:
        _Module.UpdateRegistryFromResource(IDR_Morvane, TRUE);
        exitCode = _Module.RegisterServer(TRUE);
        runFlag = false;
        break;
    case SwitchKind::Serve:
        break;
    }

    if (runFlag) {
        _Module.StartShutdownMonitor();
        _Module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
        // The packet's runFlagAddress stays 0: a process address means nothing to the proxy's process.
        MSG msg;
        // Listener messages are posted to the thread and have no window, so DispatchMessageA would
        // not deliver them. Both WM_QUIT (0) and an error (-1) end the loop.
        while (GetMessageA(&msg, nullptr, 0, 0) > 0)
            if (!HandleListenerEnded(msg)) DispatchMessageA(&msg);
        _Module.RevokeClassObjects();
        Sleep(1);
        _Module.StopShutdownMonitor();
    }
    _Module.Term();
    CoUninitialize();
    return exitCode;
}
