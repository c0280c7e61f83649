// Local servers. A registration is marshaled table-strong once; its OBJREF is written (hex) to
// <machine>/classes/{clsid}.<pid>, so a client of another process needs only the directory to find it.
// Starting LocalServer32 is serialised by a lock file per class: two clients racing get one server.
#include "com/local_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "com/channel.h"
#include "com/socket_transport.h"
#include "kernel/machine.h"
#include "registry/registry.h"

extern char** environ;

namespace trellis::com {
namespace {

// How long a started server has to register its class object.
constexpr auto kStartBound = std::chrono::seconds(30);

struct Registration {
    DWORD cookie = 0;
    CLSID clsid = CLSID_NULL;
    DWORD context = 0;
    std::vector<uint8_t> objref;
    std::string file;  // "" when not published (not CLSCTX_LOCAL_SERVER)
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
bool publish(const std::string& file, const std::vector<uint8_t>& objref) {
    const std::string temp = file + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) return false;
        out << toHex(objref);
        if (!out.flush()) return false;
    }
    return std::rename(temp.c_str(), file.c_str()) == 0;
}

// The class object of a registration in this process, as riid.
HRESULT ownClassObject(REFCLSID clsid, DWORD context, REFIID riid, void** ppv) {
    std::vector<uint8_t> objref;
    {
        std::lock_guard lock(table().mutex);
        for (const auto& e : table().entries) {
            if (IsEqualGUID(e.clsid, clsid) && (e.context & context)) {
                objref = e.objref;
                break;
            }
        }
    }
    if (objref.empty()) return REGDB_E_CLASSNOTREG;
    return unmarshalInterface(objref, riid, ppv);
}

// A class object another process published. Registrations left by dead processes are removed.
HRESULT publishedClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    const std::string dir = classesDirectory();
    if (dir.empty()) return REGDB_E_CLASSNOTREG;
    const std::string prefix = guidToString(clsid) + ".";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 9) continue;
        const pid_t pid = pid_t(std::stol(rest));
        if (pid == getpid()) continue;
        std::ifstream in(entry.path());
        std::string hex;
        in >> hex;
        std::vector<uint8_t> objref;
        if (fromHex(hex, objref) && !objref.empty() && SUCCEEDED(unmarshalInterface(objref, riid, ppv))) return S_OK;
        if (kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove(entry.path(), ec);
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

// Starts the program (no shell: the registry's text never becomes a command) and waits for its
// registration, or its exit.
HRESULT startServer(REFCLSID clsid, const std::string& commandLine, REFIID riid, void** ppv) {
    std::vector<std::string> words = splitCommandLine(commandLine);
    if (words.empty()) return CO_E_SERVER_EXEC_FAILURE;
    words.push_back("-Embedding");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return CO_E_SERVER_EXEC_FAILURE;
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    for (;;) {
        HRESULT hr = publishedClassObject(clsid, riid, ppv);
        if (SUCCEEDED(hr)) break;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return CO_E_SERVER_EXEC_FAILURE;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return CO_E_SERVER_EXEC_FAILURE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The server outlives this activation; reap it when it ends so that no zombie stays.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return S_OK;
}

// Holds the class's lock file while held.
class StartLock {
public:
    explicit StartLock(REFCLSID clsid) {
        const std::string dir = classesDirectory();
        if (dir.empty()) return;
        fd_ = open((dir + "/" + guidToString(clsid) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~StartLock() {
        if (fd_ >= 0) close(fd_);
    }
    bool held() const { return fd_ >= 0; }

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
        if (SUCCEEDED(publishedClassObject(request.clsid, request.iid, ppv))) return S_OK;
        auto line = registry::getValue("HKCR\\CLSID\\" + guidToString(request.clsid) + "\\LocalServer32");
        if (!line) return REGDB_E_CLASSNOTREG;
        StartLock lock(request.clsid);
        if (!lock.held()) return CO_E_SERVER_EXEC_FAILURE;
        // Another client may have started it while this one waited for the lock.
        if (SUCCEEDED(publishedClassObject(request.clsid, request.iid, ppv))) return S_OK;
        return startServer(request.clsid, *line, request.iid, ppv);
    }
};

}  // namespace

std::shared_ptr<Activator> makeLocalServerActivator() { return std::make_shared<LocalServerActivator>(); }

}  // namespace trellis::com

extern "C" {

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags, DWORD* lpdwRegister) {
    using namespace trellis::com;
    if (!lpdwRegister) return E_POINTER;
    *lpdwRegister = 0;
    if (!pUnk) return E_INVALIDARG;
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    // A class registered for several uses from this process serves in-process callers as well.
    if (flags & REGCLS_MULTIPLEUSE) dwClsContext |= CLSCTX_INPROC_SERVER;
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
    Registration entry{0, rclsid, dwClsContext, std::move(*objref), file};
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
    if (!file.empty() && !publish(file, entry.objref)) {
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
