// apphost /ProcessID:{appid} [/Ready:<fd>]: the host process of one COM+ server application. It loads
// each component's library in-process, registers the class objects for local-server activation (many
// uses), enters itself in the machine's table of running applications and serves calls on its main
// thread (a single-threaded apartment). It ends after the application's ShutdownAfter minutes (by the
// machine's clock) with no object held by a client, or when asked (SIGTERM: ShutdownApplication).
// With /Ready the host writes "ok\n" or "fail <HRESULT in hex>\n" on that descriptor once it serves, or
// cannot (how its starter learns when to go on).
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/guid.h"
#include "base/text.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "com/channel.h"
#include "com/com.h"
#include "complus/application_host.h"
#include "complus/catalog.h"
#include "complus/comadmin_errors.h"
#include "kernel/clock.h"
#include "kernel/machine.h"
#include "kernel/sync.h"

namespace complus = trellis::complus;

namespace {

// How often the host looks whether a client still holds one of its objects (real time).
constexpr int kLookMs = 50;

int readyFd = -1;

void report(HRESULT hr) {
    if (readyFd < 0) return;
    char line[32];
    int n = SUCCEEDED(hr) ? std::snprintf(line, sizeof line, "ok\n")
                          : std::snprintf(line, sizeof line, "fail %08X\n", unsigned(hr));
    ssize_t ignored = write(readyFd, line, size_t(n));
    (void)ignored;
    close(readyFd);
    readyFd = -1;
}

int fail(HRESULT hr, const char* what) {
    std::fprintf(stderr, "apphost: %s (%08X)\n", what, unsigned(hr));
    report(hr);
    return 1;
}

struct Settings {
    std::u16string name;
    int32_t shutdownAfter = 3;  // minutes
    bool runForever = false;
    bool server = true;
};

HRESULT readApplication(const GUID& appId, Settings& s, std::vector<CLSID>& classes) {
    std::vector<complus::CatalogEntry> apps;
    if (HRESULT hr = complus::readCollection("Applications", {}, apps); FAILED(hr)) return hr;
    const std::u16string key = trellis::guidToString16(appId);
    const complus::CatalogEntry* app = nullptr;
    for (const auto& a : apps)
        if (a.key == key) app = &a;
    if (!app) return COMADMIN_E_OBJECT_DOES_NOT_EXIST;
    if (auto v = app->find("Name")) s.name = v->text;
    if (auto v = app->find("ShutdownAfter")) s.shutdownAfter = v->number;
    if (auto v = app->find("RunForever")) s.runForever = v->isTrue();
    if (auto v = app->find("Activation")) s.server = v->number == 1;
    std::vector<complus::CatalogEntry> components;
    if (HRESULT hr = complus::readCollection("Components", {key}, components); FAILED(hr)) return hr;
    for (const auto& c : components)
        if (auto id = trellis::parseGuid(std::u16string_view(c.key))) classes.push_back(*id);
    return S_OK;
}

// Whether a client holds anything of this process: an object, or a class object it fetched.
bool clientsHoldObjects() {
    for (const auto& e : trellis::com::exportedObjects())
        if (e.publicRefs > 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<GUID> appId;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string_view name) -> std::optional<std::string_view> {
            if (arg.size() > name.size() && (arg[0] == '/' || arg[0] == '-') &&
                trellis::equalsNoCase(arg.substr(1, name.size()), name) && arg[name.size() + 1] == ':')
                return arg.substr(name.size() + 2);
            return std::nullopt;
        };
        if (auto v = value("ProcessID")) {
            appId = trellis::parseGuid(*v);
        } else if (auto r = value("Ready")) {
            try {
                readyFd = std::stoi(std::string(*r));
            } catch (const std::exception&) {
                readyFd = -1;
            }
        }
    }
    if (!appId) {
        std::fprintf(stderr, "usage: apphost /ProcessID:{application id}\n");
        report(E_INVALIDARG);
        return 2;
    }

    // SIGTERM is read by the watch thread (signalfd); every thread started from here on blocks it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    int signals = signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);

    if (HRESULT hr = complus::claimHost(*appId); FAILED(hr)) return fail(hr, "the application has a host already");
    Settings settings;
    std::vector<CLSID> classes;
    if (HRESULT hr = readApplication(*appId, settings, classes); FAILED(hr)) return fail(hr, "cannot read the catalog");
    if (!settings.server) return fail(COMADMIN_E_CAN_NOT_START_APP, "a library application has no host");
    if (classes.empty()) return fail(COMADMIN_E_START_APP_NEEDS_COMPONENTS, "the application has no components");

    if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr)) return fail(hr, "CoInitializeEx");
    std::vector<DWORD> cookies;
    for (const CLSID& clsid : classes) {
        IUnknown* factory = nullptr;
        // In-process: the components' own libraries, in this process.
        HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown,
                                      reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) {
            std::fprintf(stderr, "apphost: %s is not served (%08X)\n", trellis::guidToString(clsid).c_str(),
                         unsigned(hr));
            continue;
        }
        DWORD cookie = 0;
        hr = CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        factory->Release();
        if (SUCCEEDED(hr)) cookies.push_back(cookie);
    }
    if (cookies.empty()) {
        CoUninitialize();
        return fail(CO_E_SERVER_EXEC_FAILURE, "no class of the application could be served");
    }
    // A machine that has been taken away (a finished test's) has nothing left to serve. It is known by its
    // directory's identity, taken before the host says it is ready (a caller may take the machine away as soon
    // as it is): a lookup elsewhere in the process may make the directory anew.
    const std::string machineDirectory = trellis::machine::directory();
    struct stat machineAtStart {};
    if (::stat(machineDirectory.c_str(), &machineAtStart) != 0) {
        for (DWORD c : cookies) CoRevokeClassObject(c);
        CoUninitialize();
        return fail(CO_E_SERVER_EXEC_FAILURE, "the machine's directory is gone");
    }
    if (HRESULT hr = complus::publishHost(*appId, settings.name); FAILED(hr)) {
        for (DWORD c : cookies) CoRevokeClassObject(c);
        CoUninitialize();
        return fail(hr, "cannot enter the running applications");
    }
    auto serviceEnds = complus::startHostServices(*appId);
    report(S_OK);

    // The watch thread decides when to end; the main thread serves calls until then, then revokes.
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::mutex mutex;
    std::condition_variable revokedCv;
    std::atomic<bool> ending{false};
    bool revoked = false;
    std::thread watch([&] {
        const uint64_t idleLimit =
            settings.runForever ? UINT64_MAX : uint64_t(std::max(settings.shutdownAfter, 0)) * 60000;
        uint64_t idleSince = GetTickCount64();
        bool asked = false;
        for (;;) {
            pollfd p{signals, POLLIN, 0};
            if (poll(&p, signals >= 0 ? 1 : 0, kLookMs) > 0) {
                signalfd_siginfo info;
                while (read(signals, &info, sizeof info) == ssize_t(sizeof info)) asked = true;
            }
            // Ending the usual way would write into it again (and so make it anew): leave at once.
            struct stat machineNow {};
            if (::stat(machineDirectory.c_str(), &machineNow) != 0 || machineNow.st_ino != machineAtStart.st_ino ||
                machineNow.st_dev != machineAtStart.st_dev)
                _exit(0);
            const uint64_t now = GetTickCount64();
            if (!asked) {
                if (clientsHoldObjects()) {
                    idleSince = now;
                    continue;
                }
                if (idleLimit == UINT64_MAX || now - idleSince < idleLimit) continue;
            }
            // No activation may be half-way through while the host ends: it holds the start lock.
            complus::StartLock lock(*appId);
            if (!asked && clientsHoldObjects()) {
                idleSince = GetTickCount64();
                continue;
            }
            ending.store(true);
            SetEvent(wake);
            std::unique_lock l(mutex);
            revokedCv.wait(l, [&] { return revoked; });
            complus::withdrawHost(*appId);
            return;  // the lock goes with the scope, after the entry
        }
    });
    trellis::com::waitDispatching(wake, [&] { return ending.load(); });
    for (auto& end : serviceEnds) end();
    for (DWORD c : cookies) CoRevokeClassObject(c);
    {
        std::lock_guard l(mutex);
        revoked = true;
    }
    revokedCv.notify_all();
    watch.join();
    CloseHandle(wake);
    // Objects that clients still hold at a shut-down are cut off with the process.
    std::fflush(nullptr);
    _exit(0);
}
