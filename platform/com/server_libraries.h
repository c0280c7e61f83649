// The process-wide table of in-process server libraries that COM has loaded: path -> module, each path
// loaded once however many threads ask at the same time. Internal to libtrellis_com.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "com/activation.h"

namespace trellis::com {

class ServerLibraries {
public:
    struct Entry;

    // A loaded library held in use: CoFreeUnusedLibraries does not free it while a Lease on it exists.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        LPFNGETCLASSOBJECT getClassObject() const;
        HMODULE module() const;

    private:
        friend class ServerLibraries;
        // The table keeps a busy entry: a loaded entry leaves it only when no apartment holds it, and a
        // busy one is always held.
        explicit Lease(Entry* entry) : entry_(entry) {}
        Entry* entry_ = nullptr;
    };

    // What a warm activation keeps of an acquisition, to lease the library again without a look-up
    // (renew) while nothing has let go of a library since.
    class Ticket {
    public:
        bool valid() const { return entry_ != nullptr; }

    private:
        friend class ServerLibraries;
        std::shared_ptr<Entry> entry_;
        uint64_t epoch_ = 0;
    };

    static ServerLibraries& instance();

    // Loads the library at path the first time (LoadLibraryA, then its DllGetClassObject export) and leases
    // it; the apartment becomes one of its holders. CO_E_DLLNOTFOUND when the file is not there,
    // HRESULT_FROM_WIN32 of the loader's error when it does not load, CO_E_ERRORINDLL when it has no
    // DllGetClassObject (then it is not kept loaded).
    HRESULT acquire(const std::string& path, const Apartment& apartment, Lease& lease, Ticket* ticket = nullptr);

    // A lease on the ticket's library for the apartment it was acquired in, with no lock and no look-up:
    // false (and no lease) when any apartment has stopped holding a library since, or a library was freed.
    bool renew(const Ticket& ticket, Lease& lease);

    // CoFreeUnusedLibraries(Ex) in `caller`: for each library it holds (and each left by an apartment that
    // is gone), asks DllCanUnloadNow; on S_OK the caller stops holding it, and the library is freed when no
    // apartment holds it any more. A library must answer S_OK at calls at least `delay` apart; no delay
    // given: none in a single-threaded apartment, ten minutes in the multithreaded one and for libraries
    // left by gone apartments (a thread of the apartment may still be running the library's code in the
    // Release that brought its count to 0).
    void freeUnused(const Apartment& caller, std::optional<std::chrono::milliseconds> delay);

    // The apartment is being torn down: it stops holding its libraries. One that is held by no other
    // apartment is freed if it answers S_OK, else left for later CoFreeUnusedLibraries calls.
    void leave(const Apartment& apartment);

    std::vector<LoadedServer> loaded() const;
    unsigned loadCount(std::string_view path) const;

private:
    ServerLibraries() = default;
    // Asks each entry's DllCanUnloadNow outside the lock, then, under it, calls decide(entry, answer) with
    // answer S_OK or S_FALSE, or E_PENDING when the entry was used meanwhile (the answer is stale). Frees
    // the libraries that end up held by no apartment.
    template <class Decide>
    void sweep(const std::vector<std::shared_ptr<Entry>>& entries, Decide decide);

    mutable std::mutex mutex_;
    // Moves, under mutex_, before any apartment stops holding a library (and before every sweep asks a
    // library whether it may go): a ticket of an older epoch is not trusted.
    std::atomic<uint64_t> epoch_{1};
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
    std::map<std::string, unsigned, std::less<>> loads_;
};

}  // namespace trellis::com
