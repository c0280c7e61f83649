// The application host's table and its starter. <machine>/applications/ holds, per application:
//   {APPID}       the entry of its running host: "<pid> <start time> <order>\n<name>", written whole
//                 (renamed into place) once the host serves its classes;
//   {APPID}.lock  the start lock (flock): held by whoever looks for the host or starts it, and by a host
//                 while it ends, so that an activation never meets a host half-way through ending;
//   {APPID}.host  held (flock) by the host for its whole life: a second host of the application refuses;
//   {APPID}.log   the host's standard error, appended to by each host of the application.
// A starter starts tools/apphost directly (no shell) with a pipe on which the host reports that it is
// ready, or why not; the host's end is the pipe's end too, so the wait needs no polling.
#include "complus/application_host.h"
#include "admin_objects.h"
#include "base/guid.h"
#include "base/text.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "complus/comadmin_errors.h"
#include "complus/store.h"
#include "kernel/machine.h"
#include "kernel/sync.h"
#include "security/identity.h"

// The system headers after the platform ones: fcntl.h's LOCK_* macros would clash with the storage
// names of com/stream.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <sys/file.h>

extern char** environ;

namespace trellis::complus {

namespace {

// How long a started host has to report (real time: a scaled test clock must not shorten a start), and
// how long a shut-down host has to end before it is killed.
constexpr int kStartBoundMs = 30000;
constexpr int kEndBoundMs = 15000;

// "" when there is no usable machine directory.
std::string applicationsDirectory() {
    std::string dir;
    try {
        dir = machine::path("applications");
    } catch (const std::exception&) {
        return {};
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return dir;
}

std::string entryFile(const std::string& dir, const GUID& appId) { return dir + "/" + guidToString(appId); }

// Runs blocking work on a thread of its own; a single-threaded caller keeps dispatching meanwhile.
void runAside(const std::function<void()>& work) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!done) {
        work();
        return;
    }
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        work();
        finished.store(true);
        SetEvent(done);
    });
    com::waitDispatching(done, [&] { return finished.load(); });
    worker.join();
    CloseHandle(done);
}

// The start time of a running process (field 22 of /proc/<pid>/stat); nullopt when it has ended
// (a zombie counts as ended).
std::optional<uint64_t> startTimeOf(pid_t pid) {
    // Read with read(2): a process that ends meanwhile makes the read fail (ESRCH), which streams throw on.
    std::string text;
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string state, field;
    fields >> state;
    if (state.empty() || state == "Z" || state == "X") return std::nullopt;
    for (int i = 4; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct Entry {
    pid_t pid = 0;
    uint64_t started = 0;
    uint64_t order = 0;
    std::u16string name;

    bool alive() const {
        auto now = startTimeOf(pid);
        return now && *now == started;  // a pid used again by another process is not the host
    }
};

std::optional<Entry> readEntry(const std::string& file) try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string first;
    if (!std::getline(in, first)) return std::nullopt;
    std::istringstream head(first);
    long long pid = 0;
    Entry e;
    if (!(head >> pid >> e.started >> e.order) || pid <= 0 || pid > INT32_MAX) return std::nullopt;
    e.pid = pid_t(pid);
    std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    e.name = toUtf16(name);
    return e;
} catch (const std::exception&) {
    return std::nullopt;  // a read error
}

uint64_t realNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Waits for the process to end, up to boundMs; true when it has.
bool waitForEnd(pid_t pid, uint64_t started, int boundMs) {
    auto gone = [&] {
        auto now = startTimeOf(pid);
        return !now || *now != started;
    };
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        for (;;) {
            if (gone()) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, int(left.count()));
            if (r < 0 && errno != EINTR) break;
            // Ended, though perhaps not yet reaped by its parent: a zombie counts as ended.
            if (r > 0) {
                close(fd);
                return true;
            }
        }
        close(fd);
        return gone();
    }
    // Without pidfds: look every 10 ms.
    for (int waited = 0; waited < boundMs; waited += 10) {
        if (gone()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return gone();
}

struct Claims {
    std::mutex mutex;
    std::map<GUID, int> fds;  // the .host files this process holds
};

Claims& claims() {
    static Claims* c = new Claims;  // never destroyed: a host withdraws during exit
    return *c;
}

struct ApplicationInfo {
    bool server = true;
    bool hasComponents = false;
    std::u16string identity = u"Interactive User";
    std::u16string credential;
};

HRESULT lookUp(const GUID& appId, ApplicationInfo& app) {
    return withConnection([&](Connection& c) -> HRESULT {
        auto row = c.find("Applications", 0, guidToString16(appId));
        if (!row) return COMADMIN_E_OBJECT_DOES_NOT_EXIST;
        if (auto stored = c.loadOne(*row)) {
            const ValueMap& v = stored->values;
            if (auto a = v.find("Activation"); a != v.end()) app.server = a->second.number == 1;
            if (auto i = v.find("Identity"); i != v.end()) app.identity = i->second.text;
            if (auto k = v.find(kIdentityCredential); k != v.end()) app.credential = k->second.text;
        }
        app.hasComponents = !c.load("Components", *row).empty();
        return S_OK;
    });
}

// The environment the host starts with: the starter's own for the interactive user (the host runs as
// whoever started it), else one that makes it run under a logon of the application's account.
HRESULT hostEnvironment(const ApplicationInfo& app, std::vector<std::string>& env) {
    env.clear();
    if (equalsNoCase(app.identity, u"Interactive User")) {
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        return S_OK;
    }
    if (app.credential.empty()) return CO_E_RUNAS_LOGON_FAILURE;
    auto token = security::fromCredential(toUtf8(app.credential), TokenPrimary, SecurityImpersonation);
    if (!token) return CO_E_RUNAS_LOGON_FAILURE;
    auto made = security::childEnvironment(**token);
    if (!made) return CO_E_RUNAS_LOGON_FAILURE;
    env = std::move(*made);
    return S_OK;
}

// Reads the host's report: "ok", or "fail <hex HRESULT>"; the pipe's end without one means the host ended.
std::optional<HRESULT> readReport(int fd, bool& timedOut) {
    timedOut = false;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            return std::nullopt;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) continue;
        char buffer[64];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
        if (text.size() > 256) break;
        if (text.find('\n') != std::string::npos) break;
    }
    if (text.rfind("ok\n", 0) == 0) return S_OK;
    if (text.rfind("fail ", 0) == 0) {
        try {
            return HRESULT(uint32_t(std::stoul(text.substr(5), nullptr, 16)));
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// Starts the host (the caller holds the start lock) and waits for its report.
HRESULT startHost(const GUID& appId, const ApplicationInfo& app) {
    std::vector<std::string> env;
    if (HRESULT hr = hostEnvironment(app, env); FAILED(hr)) return hr;
    const std::string program = hostProgram();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return E_OUTOFMEMORY;
    constexpr int kReadyFd = 3;
    if (fds[1] == kReadyFd) {  // dup2 onto itself would keep close-on-exec
        int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        close(fds[1]);
        fds[1] = moved;
    }
    std::vector<std::string> args = {program, "/ProcessID:" + guidToString(appId),
                                     "/Ready:" + std::to_string(kReadyFd)};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The host's diagnostics (a component that cannot be served, a refused logon) are kept beside its entry.
    const std::string dir = applicationsDirectory(), log = dir.empty() ? "/dev/null" : entryFile(dir, appId) + ".log";
    // Without O_CLOEXEC: this descriptor is the host's standard error after the exec.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReadyFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kReadyFd + 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (auto& e : env) std::fill(e.begin(), e.end(), '\0');  // the logon entry goes with it
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return CO_E_SERVER_EXEC_FAILURE;
    }
    bool timedOut = false;
    std::optional<HRESULT> report = readReport(fds[0], timedOut);
    close(fds[0]);
    if (report && SUCCEEDED(*report)) {
        // The host outlives this activation; whoever started it reaps it.
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return S_OK;
    }
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (report) return *report;
    if (WIFEXITED(status) && WEXITSTATUS(status) == security::kRefusedLogonExit) return CO_E_RUNAS_LOGON_FAILURE;
    return CO_E_SERVER_EXEC_FAILURE;
}

// Under the start lock: the host runs, or is started now.
HRESULT ensureRunning(const GUID& appId) {
    const std::string dir = applicationsDirectory();
    if (dir.empty()) return CO_E_SERVER_EXEC_FAILURE;
    const std::string file = entryFile(dir, appId);
    if (auto e = readEntry(file); e && e->alive()) return S_OK;
    std::remove(file.c_str());  // a host that died without withdrawing
    ApplicationInfo app;
    if (HRESULT hr = lookUp(appId, app); FAILED(hr)) return hr;
    if (!app.server) return COMADMIN_E_CAN_NOT_START_APP;
    if (!app.hasComponents) return COMADMIN_E_START_APP_NEEDS_COMPONENTS;
    return startHost(appId, app);
}

}  // namespace

StartLock::StartLock(const GUID& appId) {
    std::string dir = applicationsDirectory();
    if (dir.empty()) return;
    int fd = open((entryFile(dir, appId) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return;
        }
    }
    fd_ = fd;
}

StartLock::~StartLock() {
    if (fd_ >= 0) close(fd_);
}

std::string hostProgram() {
    const std::string& lib = com::platformLibraryDirectory();
    std::string beside = lib + "/apphost";
    if (access(beside.c_str(), X_OK) == 0) return beside;
    auto slash = lib.rfind('/');
    return (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/bin/apphost";
}

HRESULT withRunningHost(const GUID& appId, const std::function<HRESULT()>& whileRunning) {
    std::optional<StartLock> lock;
    HRESULT hr = S_OK;
    runAside([&] {
        lock.emplace(appId);
        if (lock->held()) hr = ensureRunning(appId);
    });
    if (!lock->held()) return CO_E_SERVER_EXEC_FAILURE;  // no usable machine directory
    if (FAILED(hr)) return hr;
    return whileRunning ? whileRunning() : S_OK;
}

HRESULT startApplication(const GUID& appId) {
    ApplicationInfo app;
    if (HRESULT hr = lookUp(appId, app); FAILED(hr)) return hr;
    if (!app.server) return COMADMIN_E_CAN_NOT_START_APP;
    if (!app.hasComponents) return COMADMIN_E_START_APP_NEEDS_COMPONENTS;
    HRESULT hr = withRunningHost(appId, nullptr);
    return hr == CO_E_RUNAS_LOGON_FAILURE ? COMADMIN_E_USERPASSWDNOTVALID : hr;
}

HRESULT shutdownApplication(const GUID& appId) {
    ApplicationInfo app;
    if (HRESULT hr = lookUp(appId, app); FAILED(hr)) return hr;
    const std::string dir = applicationsDirectory();
    if (dir.empty()) return S_OK;
    const std::string file = entryFile(dir, appId);
    auto e = readEntry(file);
    if (!e || !e->alive()) return S_OK;
    // The host ends on SIGTERM: it withdraws its classes and its entry, then exits.
    if (kill(e->pid, SIGTERM) != 0) return S_OK;
    if (!waitForEnd(e->pid, e->started, kEndBoundMs)) {
        if (e->alive()) kill(e->pid, SIGKILL);
        waitForEnd(e->pid, e->started, kEndBoundMs);
    }
    if (auto now = readEntry(file); now && now->pid == e->pid && !now->alive()) std::remove(file.c_str());
    return S_OK;
}

std::vector<RunningApplication> runningApplications() {
    std::vector<std::pair<Entry, GUID>> found;
    const std::string dir = applicationsDirectory();
    if (dir.empty()) return {};
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = item.path().filename().string();
        auto id = name.size() == 38 ? parseGuid(std::string_view(name)) : std::nullopt;
        if (!id) continue;
        auto e = readEntry(item.path().string());
        if (!e) continue;
        if (e->alive()) {
            found.push_back({std::move(*e), *id});
            continue;
        }
        // A host that died without withdrawing: its entry goes, unless a new host is being started.
        int fd = open((item.path().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (auto again = readEntry(item.path().string()); again && !again->alive())
                std::filesystem::remove(item.path(), ec);
        }
        if (fd >= 0) close(fd);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first.order != b.first.order ? a.first.order < b.first.order : a.first.pid < b.first.pid;
    });
    std::vector<RunningApplication> out;
    for (auto& [e, id] : found) out.push_back({id, std::move(e.name), int32_t(e.pid)});
    return out;
}

HRESULT claimHost(const GUID& appId) {
    const std::string dir = applicationsDirectory();
    if (dir.empty()) return E_ACCESSDENIED;
    std::lock_guard lock(claims().mutex);
    if (claims().fds.count(appId)) return S_OK;
    int fd = open((entryFile(dir, appId) + ".host").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return E_ACCESSDENIED;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    claims().fds[appId] = fd;
    return S_OK;
}

bool hostsApplication(const GUID& appId) {
    std::lock_guard lock(claims().mutex);
    return claims().fds.count(appId) != 0;
}

HRESULT publishHost(const GUID& appId, std::u16string_view name) {
    const std::string dir = applicationsDirectory();
    if (dir.empty()) return E_ACCESSDENIED;
    auto started = startTimeOf(getpid());
    if (!started) return E_UNEXPECTED;
    const std::string file = entryFile(dir, appId), temp = file + "." + std::to_string(getpid()) + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << getpid() << ' ' << *started << ' ' << realNanoseconds() << '\n' << toUtf8(name);
        if (!out.flush()) return E_ACCESSDENIED;
    }
    chmod(temp.c_str(), 0600);
    if (std::rename(temp.c_str(), file.c_str()) != 0) {
        std::remove(temp.c_str());
        return E_ACCESSDENIED;
    }
    return S_OK;
}

void withdrawHost(const GUID& appId) {
    const std::string dir = applicationsDirectory();
    if (!dir.empty()) {
        const std::string file = entryFile(dir, appId);
        if (auto e = readEntry(file); e && e->pid == getpid()) std::remove(file.c_str());
    }
    std::lock_guard lock(claims().mutex);
    if (auto it = claims().fds.find(appId); it != claims().fds.end()) {
        close(it->second);
        claims().fds.erase(it);
    }
}

std::mutex& hostServicesMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<HostService>& hostServices() {
    static std::vector<HostService> services;
    return services;
}

void addHostService(HostService service) {
    std::lock_guard lock(hostServicesMutex());
    hostServices().push_back(std::move(service));
}

std::vector<std::function<void()>> startHostServices(const GUID& appId) {
    std::vector<HostService> services;
    {
        std::lock_guard lock(hostServicesMutex());
        services = hostServices();
    }
    std::vector<std::function<void()>> ends;
    for (auto& service : services)
        if (auto end = service(appId)) ends.insert(ends.begin(), std::move(end));
    return ends;
}

}  // namespace trellis::complus
