// Local servers. A registration is marshaled table-strong once; its OBJREF is written (hex) to
// <machine>/classes/{clsid}.<pid>, so a client of another process needs only the directory to find it.
// Starting LocalServer32 is serialised by a lock file per class: two clients racing get one server. A
// single-use registration is taken, under that lock, by renaming its file away: exactly one client gets it,
// and the next one starts a new server. Whoever waits (for the lock, or for the started server) sleeps
// until the classes directory changes (inotify), the started server ends or the bound passes; a
// single-threaded waiter keeps dispatching its messages meanwhile.
#include "com/local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "com/apartment.h"
#include "com/channel.h"
#include "com/socket_transport.h"
#include "kernel/machine.h"
#include "kernel/sync.h"
#include "registry/registry.h"

extern char** environ;

namespace trellis::com {
namespace {

// How long a started server has to register its class object (real time: a server's start does not
// speed up with a scaled clock), and how long a client waits for another client's start.
constexpr auto kStartBound = std::chrono::seconds(30);

// The word that opens the file of a single-use registration.
constexpr std::string_view kSingleUse = "single";

struct Registration {
    DWORD cookie = 0;
    CLSID clsid = CLSID_NULL;
    DWORD context = 0;
    std::vector<uint8_t> objref;
    std::string file;  // "" when not published (not CLSCTX_LOCAL_SERVER)
    bool singleUse = false;
    bool used = false;  // a single-use registration that served its one activation
};

struct Table {
    std::mutex mutex;
    DWORD next = 1;
    std::vector<Registration> entries;
};

Table& table() {
    static Table* t = new Table;  // never destroyed: revocations may run during exit
    return *t;
}

std::string classesDirectory() {
    std::string dir = machine::path("classes");
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return dir;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) hex += digits[b >> 4], hex += digits[b & 15];
    return hex;
}

bool fromHex(const std::string& hex, std::vector<uint8_t>& bytes) {
    if (hex.size() % 2) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

// Writes whole or not at all: a reader never sees half an OBJREF.
bool publish(const std::string& file, const std::vector<uint8_t>& objref, bool singleUse) {
    const std::string temp = file + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) return false;
        if (singleUse) out << kSingleUse << ' ';
        out << toHex(objref);
        if (!out.flush()) return false;
    }
    return std::rename(temp.c_str(), file.c_str()) == 0;
}

// A published registration as read back: "[single ]<hex of the OBJREF>".
struct Published {
    bool singleUse = false;
    std::vector<uint8_t> objref;
};

bool readPublished(const std::string& file, Published& out) {
    std::ifstream in(file);
    std::string first, second;
    if (!(in >> first)) return false;
    out.singleUse = first == kSingleUse;
    if (out.singleUse && !(in >> second)) return false;
    return fromHex(out.singleUse ? second : first, out.objref) && !out.objref.empty();
}

// Is `name` the file of a registration of the class (its prefix "{clsid}." then a process id)?
bool isRegistrationName(std::string_view name, std::string_view prefix, pid_t* pid = nullptr) {
    if (name.substr(0, prefix.size()) != prefix) return false;
    const std::string_view rest = name.substr(prefix.size());
    if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (pid) *pid = pid_t(std::stol(std::string(rest)));
    return true;
}

// The class object of a registration in this process, as riid. A single-use one serves once: its file
// goes, unless another process has taken it already.
HRESULT ownClassObject(REFCLSID clsid, DWORD context, REFIID riid, void** ppv) {
    std::vector<uint8_t> objref;
    {
        std::lock_guard lock(table().mutex);
        for (auto& e : table().entries) {
            if (!IsEqualGUID(e.clsid, clsid) || !(e.context & context)) continue;
            if (e.singleUse) {
                if (e.used) continue;
                e.used = true;
                if (!e.file.empty() && unlink(e.file.c_str()) != 0) continue;
            }
            objref = e.objref;
            break;
        }
    }
    if (objref.empty()) return REGDB_E_CLASSNOTREG;
    return unmarshalInterface(objref, riid, ppv);
}

// A class object another process published. Single-use ones only when asked (the caller holds the class's
// start lock, so that a client that started a server is not robbed of its registration); such a one is
// taken first (renamed away, which only one client can do). Registrations left by dead processes are
// removed. *skipped tells whether a single-use one was passed over.
HRESULT publishedClassObject(const std::string& dir, REFCLSID clsid, REFIID riid, void** ppv, bool singleUseToo,
                             bool* skipped = nullptr) {
    static std::atomic<unsigned> taken{0};
    const std::string prefix = guidToString(clsid) + ".";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        if (!isRegistrationName(name, prefix, &pid) || pid == getpid()) continue;
        std::string file = entry.path().string();
        Published published;
        if (!readPublished(file, published)) {
            if (kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove(file, ec);
            continue;
        }
        if (published.singleUse) {
            if (!singleUseToo) {
                if (skipped) *skipped = true;
                continue;
            }
            // Read again once taken: the file taken is the one used.
            const std::string claim = file + ".taken." + std::to_string(getpid()) + "." + std::to_string(++taken);
            if (std::rename(file.c_str(), claim.c_str()) != 0) continue;
            const bool read = readPublished(claim, published);
            std::filesystem::remove(claim, ec);
            if (!read) continue;
            file.clear();  // nothing left to clean up
        }
        if (SUCCEEDED(unmarshalInterface(published.objref, riid, ppv))) return S_OK;
        if (!file.empty() && kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove(file, ec);
    }
    return REGDB_E_CLASSNOTREG;
}

// LocalServer32's command line: words apart by blanks, a word in double quotes may hold blanks.
std::vector<std::string> splitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

// What wakes a waiting activation: raised whenever what it waits for may have happened; the waiter then
// looks again.
class Wakeup {
public:
    Wakeup() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Wakeup() {
        if (event_) CloseHandle(event_);
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool ok() const { return event_ != nullptr; }

    void raise() {
        raised_.store(true);
        SetEvent(event_);
    }
    // Returns after the next raise (one since the last wait counts); a single-threaded caller dispatches
    // its messages meanwhile.
    void wait() {
        waitDispatching(event_, [this] { return raised_.load(); });
        raised_.store(false);
    }

private:
    HANDLE event_;
    std::atomic<bool> raised_{false};
};

// Watches the classes directory on a thread of its own until destroyed, raising the wakeup when a
// registration of the class appears (its file is renamed into place), when the class's start lock is let
// go (the lock file is closed), and once at the deadline. Without inotify it raises every 20 ms.
class DirectoryWatch {
public:
    DirectoryWatch(const std::string& dir, const std::string& clsidText, std::shared_ptr<Wakeup> wakeup)
        : prefix_(clsidText + "."), lock_(clsidText + ".lock"), wakeup_(std::move(wakeup)),
          deadline_(std::chrono::steady_clock::now() + kStartBound) {
        inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify_ >= 0 && inotify_add_watch(inotify_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            close(inotify_);
            inotify_ = -1;
        }
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~DirectoryWatch() {
        const uint64_t one = 1;
        if (stop_ >= 0) {
            while (write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
            }
        } else {
            stopping_.store(true);
        }
        thread_.join();
        if (inotify_ >= 0) close(inotify_);
        if (stop_ >= 0) close(stop_);
    }
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    bool timedOut() const { return timedOut_.load(); }

private:
    void run() {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            int timeout = int(left.count());
            if (inotify_ < 0 || stop_ < 0) timeout = std::min(timeout, 20);
            pollfd fds[2] = {{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}};
            const int r = poll(fds, 2, timeout);
            if (r < 0 && errno != EINTR) break;
            if (fds[0].revents || stopping_.load()) return;
            if (inotify_ < 0) {
                wakeup_->raise();
            } else if (fds[1].revents && relevant()) {
                wakeup_->raise();
            }
        }
        timedOut_.store(true);
        wakeup_->raise();
    }

    // Reads what the directory says; true when a registration of the class or its lock is among it.
    bool relevant() {
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        for (;;) {
            const ssize_t n = read(inotify_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return any || (n < 0 && errno != EAGAIN);
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string_view name(e->name, e->len ? strnlen(e->name, e->len) : 0);
                if (e->mask & IN_Q_OVERFLOW) any = true;
                if ((e->mask & IN_MOVED_TO) && isRegistrationName(name, prefix_)) any = true;
                if ((e->mask & IN_CLOSE_WRITE) && name == lock_) any = true;
                at += ssize_t(sizeof(inotify_event)) + e->len;
            }
        }
    }

    const std::string prefix_, lock_;
    const std::shared_ptr<Wakeup> wakeup_;
    const std::chrono::steady_clock::time_point deadline_;
    int inotify_ = -1, stop_ = -1;
    std::atomic<bool> stopping_{false}, timedOut_{false};
    std::thread thread_;
};

// A started server process. A thread of its own waits for it to end (no SIGCHLD, no polling), raises
// the wakeup then, and reaps it; the process may outlive the activation by far.
class Child {
public:
    static std::shared_ptr<Child> follow(pid_t pid, std::shared_ptr<Wakeup> wakeup) {
        auto child = std::shared_ptr<Child>(new Child(pid));
        std::thread([child, wakeup = std::move(wakeup)] {
            siginfo_t info{};
            while (waitid(P_PID, id_t(child->pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            child->exited_.store(true);
            wakeup->raise();
            std::lock_guard lock(child->mutex_);
            while (waitpid(child->pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            child->reaped_ = true;
        }).detach();
        return child;
    }

    bool exited() const { return exited_.load(); }
    // Ends it unless it has ended and been reaped (its pid may name another process by then).
    void kill() {
        std::lock_guard lock(mutex_);
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    const pid_t pid_;
    std::atomic<bool> exited_{false};
    std::mutex mutex_;
    bool reaped_ = false;
};

// Starts the program (no shell: the registry's text never becomes a command) and waits for a
// registration of the class, the program's end, or the bound.
HRESULT startServer(const std::string& dir, REFCLSID clsid, const std::string& commandLine, REFIID riid, void** ppv) {
    std::vector<std::string> words = splitCommandLine(commandLine);
    if (words.empty()) return CO_E_SERVER_EXEC_FAILURE;
    words.push_back("-Embedding");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    auto wakeup = std::make_shared<Wakeup>();
    if (!wakeup->ok()) return E_OUTOFMEMORY;
    DirectoryWatch watch(dir, guidToString(clsid), wakeup);  // before the start, so that nothing is missed
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return CO_E_SERVER_EXEC_FAILURE;
    auto child = Child::follow(pid, wakeup);
    for (;;) {
        if (SUCCEEDED(publishedClassObject(dir, clsid, riid, ppv, true))) return S_OK;
        if (child->exited()) return CO_E_SERVER_EXEC_FAILURE;
        if (watch.timedOut()) {
            child->kill();
            return CO_E_SERVER_EXEC_FAILURE;
        }
        wakeup->wait();
    }
}

// The class's lock file: held by the client that starts its server.
class StartLock {
public:
    StartLock(const std::string& dir, REFCLSID clsid) {
        fd_ = open((dir + "/" + guidToString(clsid) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    ~StartLock() {
        if (fd_ >= 0) close(fd_);  // lets go of the lock, and tells the waiters (their watch sees the close)
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    bool opened() const { return fd_ >= 0; }
    bool tryTake() {
        for (;;) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EINTR) return false;
        }
    }

private:
    int fd_ = -1;
};

class LocalServerActivator final : public Activator {
public:
    std::string_view name() const override { return "local-server"; }
    HRESULT getClassObject(const ActivationRequest& request, ClassObject& result) override {
        void* object = nullptr;
        HRESULT hr = ownClassObject(request.clsid, request.context, request.iid, &object);
        if (hr == REGDB_E_CLASSNOTREG && (request.context & CLSCTX_LOCAL_SERVER)) hr = fromOtherProcess(request, &object);
        if (FAILED(hr)) return hr;
        result.object = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(object));
        result.servedContext = (request.context & CLSCTX_LOCAL_SERVER) ? DWORD(CLSCTX_LOCAL_SERVER) : DWORD(CLSCTX_INPROC_SERVER);
        return S_OK;
    }

private:
    HRESULT fromOtherProcess(const ActivationRequest& request, void** ppv) {
        const std::string dir = classesDirectory();
        bool singleUse = false;
        if (!dir.empty() && SUCCEEDED(publishedClassObject(dir, request.clsid, request.iid, ppv, false, &singleUse)))
            return S_OK;
        auto line = registry::getValue("HKCR\\CLSID\\" + guidToString(request.clsid) + "\\LocalServer32");
        // A running single-use server is served even when the class has no LocalServer32.
        if (!line && !singleUse) return REGDB_E_CLASSNOTREG;
        if (dir.empty()) return CO_E_SERVER_EXEC_FAILURE;
        StartLock lock(dir, request.clsid);
        if (!lock.opened()) return CO_E_SERVER_EXEC_FAILURE;
        if (!lock.tryTake()) {
            // Another client is starting the server: its registration (for many uses), or the lock, comes.
            auto wakeup = std::make_shared<Wakeup>();
            if (!wakeup->ok()) return E_OUTOFMEMORY;
            DirectoryWatch watch(dir, guidToString(request.clsid), wakeup);
            for (;;) {
                if (SUCCEEDED(publishedClassObject(dir, request.clsid, request.iid, ppv, false))) return S_OK;
                if (lock.tryTake()) break;
                if (watch.timedOut()) return CO_E_SERVER_EXEC_FAILURE;
                wakeup->wait();
            }
        }
        // Another client may have started it while this one waited for the lock; a single-use one left
        // over is taken now.
        if (SUCCEEDED(publishedClassObject(dir, request.clsid, request.iid, ppv, true))) return S_OK;
        if (!line) return REGDB_E_CLASSNOTREG;
        return startServer(dir, request.clsid, *line, request.iid, ppv);
    }
};

}  // namespace

std::shared_ptr<Activator> makeLocalServerActivator() { return std::make_shared<LocalServerActivator>(); }

HRESULT findPublishedClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const std::string dir = classesDirectory();
    if (dir.empty()) return REGDB_E_CLASSNOTREG;
    return publishedClassObject(dir, clsid, riid, ppv, false);
}

}  // namespace trellis::com

extern "C" {

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags, DWORD* lpdwRegister) {
    using namespace trellis::com;
    if (!lpdwRegister) return E_POINTER;
    *lpdwRegister = 0;
    if (!pUnk) return E_INVALIDARG;
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    // A class registered for several uses from this process serves in-process callers as well; one
    // registered for a single use serves one activation and is withdrawn.
    if (flags & REGCLS_MULTIPLEUSE) dwClsContext |= CLSCTX_INPROC_SERVER;
    const bool singleUse = (flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0;
    std::string file;
    if (dwClsContext & CLSCTX_LOCAL_SERVER) {
        HRESULT hr = startSocketListener();
        if (FAILED(hr)) return hr;
        const std::string dir = classesDirectory();
        if (dir.empty()) return E_ACCESSDENIED;
        file = dir + "/" + trellis::guidToString(rclsid) + "." + std::to_string(getpid());
    }
    auto objref = marshalInterface(pUnk, IID_IUnknown, MSHCTX_LOCAL, MSHLFLAGS_TABLESTRONG);
    if (!objref) return objref.hr();
    Registration entry{0, rclsid, dwClsContext, std::move(*objref), file, singleUse};
    {
        std::lock_guard lock(table().mutex);
        for (const auto& e : table().entries) {
            if (IsEqualGUID(e.clsid, rclsid) && !e.file.empty() && !file.empty()) {
                releaseMarshalData(entry.objref);
                return CO_E_OBJISREG;
            }
        }
        entry.cookie = table().next++;
        table().entries.push_back(entry);
    }
    if (!file.empty() && !publish(file, entry.objref, singleUse)) {
        CoRevokeClassObject(entry.cookie);
        return E_ACCESSDENIED;
    }
    *lpdwRegister = entry.cookie;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    using namespace trellis::com;
    Registration entry;
    {
        std::lock_guard lock(table().mutex);
        auto& entries = table().entries;
        auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.cookie == dwRegister; });
        if (at == entries.end()) return CO_E_OBJNOTREG;
        entry = std::move(*at);
        entries.erase(at);
    }
    if (!entry.file.empty()) std::remove(entry.file.c_str());
    releaseMarshalData(entry.objref);
    return S_OK;
}

}  // extern "C"
