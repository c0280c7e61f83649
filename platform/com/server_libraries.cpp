#include "com/server_libraries.h"

#include <atomic>
#include <utility>

#include "kernel/module.h"

namespace trellis::com {

namespace {

constexpr uint64_t kGoneApartments = 0;  // the holder key of libraries left by apartments that are gone
constexpr std::chrono::milliseconds kDefaultDelay{10 * 60 * 1000};
#ifndef E_PENDING
constexpr HRESULT E_PENDING = TRELLIS_HR(0x8000000A);
#endif

struct Holder {
    bool multithreaded = false;
    std::optional<std::chrono::steady_clock::time_point> unusedSince;  // first S_OK of the current run
};

}  // namespace

struct ServerLibraries::Entry {
    explicit Entry(std::string p) : path(std::move(p)) {}

    const std::string path;
    std::mutex loadMutex;  // held while loading, so each path loads once
    // Set once, under loadMutex, while busy > 0; read by others only after that.
    HMODULE module = nullptr;
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    LPFNCANUNLOADNOW canUnloadNow = nullptr;
    std::atomic<int> busy{0};  // leases and acquisitions in progress
    // The rest is guarded by the table's mutex.
    uint64_t acquisitions = 0;          // every acquire, so a sweep sees one that came and went
    std::map<uint64_t, Holder> holders;  // apartment id -> its hold
};

ServerLibraries::Lease::Lease(Lease&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}

ServerLibraries::Lease& ServerLibraries::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        if (entry_) entry_->busy.fetch_sub(1, std::memory_order_acq_rel);
        entry_ = std::exchange(other.entry_, nullptr);
    }
    return *this;
}

ServerLibraries::Lease::~Lease() {
    if (entry_) entry_->busy.fetch_sub(1, std::memory_order_acq_rel);
}

LPFNGETCLASSOBJECT ServerLibraries::Lease::getClassObject() const { return entry_ ? entry_->getClassObject : nullptr; }
HMODULE ServerLibraries::Lease::module() const { return entry_ ? entry_->module : nullptr; }

ServerLibraries& ServerLibraries::instance() {
    // Never destroyed: libraries still loaded at exit are the kernel's to detach, and objects released
    // during exit may still reach this table.
    static ServerLibraries* table = new ServerLibraries;
    return *table;
}

static HRESULT loaderFailure(DWORD error) {
    switch (error) {
        case 0:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_MOD_NOT_FOUND:
            return CO_E_DLLNOTFOUND;
        default:
            return HRESULT_FROM_WIN32(error);
    }
}

HRESULT ServerLibraries::acquire(const std::string& path, const Apartment& apartment, Lease& lease, Ticket* ticket) {
    lease = Lease();
    std::shared_ptr<Entry> entry;
    const Holder holder{apartment.kind() == ApartmentKind::MultiThreaded, {}};
    bool addedHolder = false;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end()) it = entries_.emplace(path, std::make_shared<Entry>(path)).first;
        entry = it->second;
        entry->busy.fetch_add(1, std::memory_order_acq_rel);
        ++entry->acquisitions;
        // The apartment holds it from now on, so no sweep sees it held by nobody while it is being used.
        addedHolder = entry->holders.try_emplace(apartment.id(), holder).second;
    }

    HRESULT hr = S_OK;
    {
        std::lock_guard load(entry->loadMutex);
        if (!entry->module) {
            SetLastError(0);
            HMODULE module = LoadLibraryA(path.c_str());
            if (!module) {
                hr = loaderFailure(GetLastError());
            } else {
                {
                    std::lock_guard lock(mutex_);
                    ++loads_[path];
                }
                auto getter = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
                if (!getter) {
                    FreeLibrary(module);
                    hr = CO_E_ERRORINDLL;
                } else {
                    entry->getClassObject = getter;
                    entry->canUnloadNow =
                        reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
                    entry->module = module;
                }
            }
        }
    }

    std::lock_guard lock(mutex_);
    if (FAILED(hr)) {
        epoch_.fetch_add(1);
        if (addedHolder && !entry->module) entry->holders.erase(apartment.id());
        // The last one out of a failed entry removes it, so a later registration can load afresh; one still
        // waiting to load keeps it.
        if (entry->busy.fetch_sub(1, std::memory_order_acq_rel) == 1 && !entry->module) {
            auto it = entries_.find(path);
            if (it != entries_.end() && it->second == entry) entries_.erase(it);
        }
        return hr;
    }
    entry->holders.try_emplace(apartment.id(), holder);  // again, should a failed attempt have taken it away
    if (ticket) {
        ticket->epoch_ = epoch_.load();
        ticket->entry_ = entry;
    }
    lease = Lease(entry.get());
    return S_OK;
}

bool ServerLibraries::renew(const Ticket& ticket, Lease& lease) {
    lease = Lease();
    Entry* entry = ticket.entry_.get();
    if (!entry) return false;
    // Busy first, then the epoch (both sequentially consistent), against a sweep that moves the epoch and
    // then reads busy: either the sweep sees this lease, or this sees the sweep and backs off.
    entry->busy.fetch_add(1);
    if (epoch_.load() != ticket.epoch_) {
        entry->busy.fetch_sub(1);
        return false;
    }
    lease = Lease(entry);
    return true;
}

template <class Decide>
void ServerLibraries::sweep(const std::vector<std::shared_ptr<Entry>>& entries, Decide decide) {
    std::vector<HMODULE> toFree;
    for (const auto& entry : entries) {
        uint64_t acquisitions;
        bool busyBefore;
        {
            std::lock_guard lock(mutex_);
            // Tickets are void from here: a renewal that started earlier is seen as busy now, or finished
            // before the server is asked.
            epoch_.fetch_add(1);
            acquisitions = entry->acquisitions;
            busyBefore = entry->busy.load() != 0;
        }
        // The server's own code runs outside the lock. An acquisition that comes in meanwhile makes the
        // answer stale.
        HRESULT answer = entry->canUnloadNow && entry->canUnloadNow() == S_OK ? S_OK : S_FALSE;
        std::lock_guard lock(mutex_);
        auto it = entries_.find(entry->path);
        if (it == entries_.end() || it->second != entry) continue;  // freed by another caller
        if (busyBefore || entry->acquisitions != acquisitions || entry->busy.load() != 0) answer = E_PENDING;
        decide(*entry, answer);
        if (entry->holders.empty()) {
            toFree.push_back(entry->module);
            entries_.erase(it);
        }
    }
    for (HMODULE module : toFree) FreeLibrary(module);  // DllMain(DLL_PROCESS_DETACH) runs outside the lock
}

void ServerLibraries::freeUnused(const Apartment& caller, std::optional<std::chrono::milliseconds> delay) {
    const uint64_t id = caller.id();
    std::vector<std::shared_ptr<Entry>> candidates;
    {
        std::lock_guard lock(mutex_);
        for (auto& [path, entry] : entries_) {
            if (entry->module && entry->canUnloadNow && entry->busy.load(std::memory_order_acquire) == 0 &&
                (entry->holders.count(id) || entry->holders.count(kGoneApartments)))
                candidates.push_back(entry);
        }
    }
    const auto now = std::chrono::steady_clock::now();
    sweep(candidates, [&](Entry& entry, HRESULT answer) {
        for (uint64_t key : {id, kGoneApartments}) {
            auto h = entry.holders.find(key);
            if (h == entry.holders.end() || answer == E_PENDING) continue;
            if (answer != S_OK) {
                h->second.unusedSince.reset();
                continue;
            }
            const auto wait = delay ? *delay
                                    : (key == kGoneApartments || h->second.multithreaded ? kDefaultDelay
                                                                                         : std::chrono::milliseconds(0));
            if (wait.count() > 0) {
                if (!h->second.unusedSince) {
                    h->second.unusedSince = now;
                    continue;
                }
                if (now - *h->second.unusedSince < wait) continue;
            }
            entry.holders.erase(h);
        }
    });
}

void ServerLibraries::leave(const Apartment& apartment) {
    const uint64_t id = apartment.id();
    std::vector<std::shared_ptr<Entry>> lastHeld;
    {
        std::lock_guard lock(mutex_);
        epoch_.fetch_add(1);
        for (auto& [path, entry] : entries_) {
            auto h = entry->holders.find(id);
            if (h == entry->holders.end()) continue;
            if (entry->holders.size() > 1)
                entry->holders.erase(h);  // others hold it still; they decide when it goes
            else
                lastHeld.push_back(entry);
        }
    }
    // An answer made stale by an apartment that used the library and has let it go again meanwhile is asked
    // again (a few times), rather than leaving the library to the long delay of gone apartments.
    constexpr int kRounds = 8;
    for (int round = 0; !lastHeld.empty(); ++round) {
        std::vector<std::shared_ptr<Entry>> again;
        sweep(lastHeld, [&](Entry& entry, HRESULT answer) {
            auto h = entry.holders.find(id);
            if (h == entry.holders.end()) return;
            if (answer == E_PENDING && entry.holders.size() == 1 && round + 1 < kRounds) {
                for (const auto& e : lastHeld)
                    if (e.get() == &entry) again.push_back(e);
                return;  // still ours alone: ask again
            }
            entry.holders.erase(h);
            // Still in use though nobody holds it: left for later CoFreeUnusedLibraries calls. (An acquirer
            // that came in meanwhile holds it already.)
            if (answer != S_OK && entry.holders.empty()) entry.holders.try_emplace(kGoneApartments, Holder{true, {}});
        });
        lastHeld.swap(again);
    }
}

std::vector<LoadedServer> ServerLibraries::loaded() const {
    std::vector<std::shared_ptr<Entry>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [path, entry] : entries_) all.push_back(entry);
    }
    std::vector<LoadedServer> out;
    for (auto& entry : all) {
        std::lock_guard load(entry->loadMutex);  // never taken while holding mutex_
        if (entry->module) out.push_back({entry->path, entry->module});
    }
    return out;
}

unsigned ServerLibraries::loadCount(std::string_view path) const {
    std::lock_guard lock(mutex_);
    auto it = loads_.find(path);
    return it == loads_.end() ? 0 : it->second;
}

std::vector<LoadedServer> loadedServers() { return ServerLibraries::instance().loaded(); }
unsigned serverLoadCount(std::string_view path) { return ServerLibraries::instance().loadCount(path); }

}  // namespace trellis::com

// ---- The system's entry points.

using trellis::com::ServerLibraries;

extern "C" {

void CoFreeUnusedLibraries() { CoFreeUnusedLibrariesEx(0xFFFFFFFFu, 0); }

void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD) {
    auto apartment = trellis::com::currentApartment();
    if (!apartment) return;
    // INFINITE asks for the system's default delay (none in an STA, ten minutes in the MTA).
    std::optional<std::chrono::milliseconds> delay;
    if (dwUnloadDelay != 0xFFFFFFFFu) delay = std::chrono::milliseconds(dwUnloadDelay);
    ServerLibraries::instance().freeUnused(*apartment, delay);
}

HINSTANCE CoLoadLibrary(LPOLESTR lpszLibName, BOOL) {
    if (!lpszLibName) return nullptr;
    return LoadLibraryW(lpszLibName);
}

void CoFreeLibrary(HINSTANCE hInst) {
    if (hInst) FreeLibrary(hInst);
}

}  // extern "C"
