// Morvane's module record and main routine: registration switches, the idle monitor, the message loop.
#pragma once

#include "CustomMarsh.h"
#include "kernel/sync.h"

#include <optional>
#include <string_view>

class CServerModule : public CComModule {
public:
    // Signals the idle monitor when the count reaches 0.
    LONG Unlock() override;
    // Creates shutdownEvent, then the monitor thread; whether both were created.
    bool StartShutdownMonitor();
    void MonitorIdleShutdown();
    // Waits for the monitor thread to end, then closes the event (Unlock may signal it until then).
    void StopShutdownMonitor();

    DWORD mainThreadId = 0;
    std::atomic<HANDLE> shutdownEvent{nullptr};  // read by Unlock on any thread
    std::atomic<bool> activityFlag{false};
    HANDLE monitorThread = nullptr;
};

extern CServerModule _Module;

// The position just after the first of the given characters in text, or nothing.
std::optional<size_t> FindSwitchStart(std::string_view text, std::string_view characters, size_t from = 0);

enum class SwitchKind { Serve, Register, Unregister };
// The first "-" or "/" whose whole rest of the line is "UnregServer" or "RegServer" (any case).
SwitchKind ScanSwitches(std::string_view commandLine);

// Initialises _Module with the object map, the program's instance and the LIBID; records the main thread.
void InitServerModule();

// The main routine over the whole command line: the registration's HRESULT for a switch run, else S_OK
// when the server run has ended.
HRESULT MorvaneMain(std::string_view commandLine);
