// The running-object table. Each registration is marshaled once (table-strong, or table-weak for a weak
// registration) and its OBJREF published in <machine>/running/{clsid}.<pid>.<cookie>, with the start time
// of the registering process: a registration whose process is gone, or whose pid now names another
// process, is ignored and removed by the next lookup.
#include "com/running_objects.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "com/apartment.h"
#include "com/channel.h"
#include "com/socket_transport.h"
#include "kernel/machine.h"

namespace trellis::com {
namespace {

struct Registration {
    DWORD cookie = 0;
    CLSID clsid = CLSID_NULL;
    std::vector<uint8_t> objref;
    std::string file;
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

std::string runningDirectory() {
    std::string dir = machine::path("running");
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return dir;
}

// The start time of a process (clock ticks after boot), "" when there is no such process. With the pid
// it names one process for the machine's uptime: a pid used again gets another start time.
std::string startTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return {};
    size_t close = stat.rfind(')');  // the program's name may hold blanks and parentheses
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 22) return field;
    }
    return {};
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
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

// Whole or not at all: a reader never sees half a registration.
bool publish(const std::string& file, const std::vector<uint8_t>& objref) {
    const std::string temp = file + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) return false;
        out << startTimeOf(getpid()) << '\n' << toHex(objref) << '\n';
        if (!out.flush()) return false;
    }
    return std::rename(temp.c_str(), file.c_str()) == 0;
}

// A published registration of another process: "{clsid}.<pid>.<cookie>".
struct Published {
    std::filesystem::path file;
    pid_t pid = 0;
};

bool digitsOnly(const std::string& s, size_t most) {
    return !s.empty() && s.size() <= most && s.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<Published> publishedFor(REFCLSID clsid) {
    std::vector<Published> out;
    const std::string dir = runningDirectory();
    if (dir.empty()) return out;
    const std::string prefix = guidToString(clsid) + ".";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const size_t dot = rest.find('.');
        if (dot == std::string::npos) continue;
        const std::string pid = rest.substr(0, dot), cookie = rest.substr(dot + 1);
        if (!digitsOnly(pid, 9) || !digitsOnly(cookie, 10)) continue;
        out.push_back({entry.path(), pid_t(std::stol(pid))});
    }
    // The oldest registration first, as a person would expect of "the running instance".
    std::sort(out.begin(), out.end(), [](const Published& a, const Published& b) {
        std::error_code e1, e2;
        return std::filesystem::last_write_time(a.file, e1) < std::filesystem::last_write_time(b.file, e2);
    });
    return out;
}

// Reads a registration; false when it is malformed.
bool readPublished(const std::filesystem::path& file, std::string& startTime, std::vector<uint8_t>& objref) {
    std::ifstream in(file);
    std::string hex;
    if (!std::getline(in, startTime) || !std::getline(in, hex)) return false;
    return fromHex(hex, objref) && !objref.empty();
}

// Is the process that wrote the registration still running?
bool ownerRuns(pid_t pid, const std::string& startTime) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    const std::string now = startTimeOf(pid);
    return now.empty() || startTime.empty() || now == startTime;  // unknown: give it the benefit
}

// Finds a live registration of the class from another process; removes those of ended processes.
HRESULT fromOtherProcess(REFCLSID clsid, REFIID riid, void** ppv, bool& found) {
    found = false;
    for (const Published& p : publishedFor(clsid)) {
        if (p.pid == getpid()) continue;
        std::string startTime;
        std::vector<uint8_t> objref;
        std::error_code ec;
        if (!readPublished(p.file, startTime, objref)) continue;  // half-removed or not ours: leave it be
        if (!ownerRuns(p.pid, startTime)) {
            std::filesystem::remove(p.file, ec);
            continue;
        }
        found = true;
        if (!ppv) return S_OK;
        HRESULT hr = unmarshalInterface(objref, riid, ppv);
        if (SUCCEEDED(hr)) return hr;
        found = false;
        // It may have ended since it was looked at.
        if (!ownerRuns(p.pid, startTime)) std::filesystem::remove(p.file, ec);
    }
    return MK_E_UNAVAILABLE;
}

}  // namespace

}  // namespace trellis::com

extern "C" {

HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD dwFlags, DWORD* pdwRegister) {
    using namespace trellis::com;
    if (!pdwRegister) return E_POINTER;
    *pdwRegister = 0;
    if (!punk || (dwFlags & ~DWORD(ACTIVEOBJECT_WEAK))) return E_INVALIDARG;
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    TRELLIS_TRY(startSocketListener());
    const std::string dir = runningDirectory();
    if (dir.empty()) return E_ACCESSDENIED;
    auto objref = marshalInterface(punk, IID_IUnknown, MSHCTX_LOCAL,
                                   (dwFlags & ACTIVEOBJECT_WEAK) ? MSHLFLAGS_TABLEWEAK : MSHLFLAGS_TABLESTRONG);
    if (!objref) return objref.hr();

    bool already = false;
    Registration entry;
    {
        std::lock_guard lock(table().mutex);
        for (const auto& e : table().entries) already = already || IsEqualGUID(e.clsid, rclsid);
        entry.cookie = table().next++;
        entry.clsid = rclsid;
        entry.objref = std::move(*objref);
        entry.file = dir + "/" + trellis::guidToString(rclsid) + "." + std::to_string(getpid()) + "." +
                     std::to_string(entry.cookie);
        table().entries.push_back(entry);
    }
    if (!already) {
        bool other = false;
        fromOtherProcess(rclsid, IID_IUnknown, nullptr, other);
        already = other;
    }
    if (!publish(entry.file, entry.objref)) {
        RevokeActiveObject(entry.cookie, nullptr);
        return E_ACCESSDENIED;
    }
    *pdwRegister = entry.cookie;
    return already ? MK_S_MONIKERALREADYREGISTERED : S_OK;
}

HRESULT RevokeActiveObject(DWORD dwRegister, void*) {
    using namespace trellis::com;
    Registration entry;
    {
        std::lock_guard lock(table().mutex);
        auto& entries = table().entries;
        auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.cookie == dwRegister; });
        if (at == entries.end()) return E_INVALIDARG;
        entry = std::move(*at);
        entries.erase(at);
    }
    std::remove(entry.file.c_str());
    std::remove((entry.file + ".tmp").c_str());
    releaseMarshalData(entry.objref);
    return S_OK;
}

HRESULT GetActiveObject(REFCLSID rclsid, void*, IUnknown** ppunk) {
    using namespace trellis::com;
    if (!ppunk) return E_POINTER;
    *ppunk = nullptr;
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    std::vector<std::vector<uint8_t>> own;
    {
        std::lock_guard lock(table().mutex);
        for (const auto& e : table().entries)
            if (IsEqualGUID(e.clsid, rclsid)) own.push_back(e.objref);
    }
    for (const auto& objref : own) {
        if (SUCCEEDED(unmarshalInterface(objref, IID_IUnknown, reinterpret_cast<void**>(ppunk)))) return S_OK;
    }
    bool found = false;
    return fromOtherProcess(rclsid, IID_IUnknown, reinterpret_cast<void**>(ppunk), found);
}

}  // extern "C"
