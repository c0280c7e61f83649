// Apartments and the per-thread COM state: CoInitialize(Ex), CoUninitialize, CoGetApartmentType.
#include "com/apartment.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>

#include "base/result.h"
#include "com/exporter.h"
#include "com/importer.h"
#include "com/server_libraries.h"
#include "kernel/machine.h"
#include "kernel/thread.h"

namespace trellis::com {

namespace {

std::atomic<uint64_t> nextApartmentId{1};

// What a thread knows of COM: how often it initialised, and its apartment while the count is above 0.
struct ThreadState {
    int count = 0;
    std::shared_ptr<Apartment> apartment;
    bool borrowed = false;  // a worker of COM's carrying work into the MTA (runInMultithreadedApartment)
    ~ThreadState();
};

thread_local ThreadState threadState;
// Set while a thread of COM's own enters the apartment it will host.
thread_local bool enteringAsHost = false;

bool isMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

}  // namespace

// The process's apartments: the one MTA and the main STA.
class Apartments {
public:
    // The apartment the calling thread enters; a failure (the STA's window could not be made) enters none.
    static Result<std::shared_ptr<Apartment>> enter(ApartmentKind kind) {
        State& s = state();
        if (kind == ApartmentKind::SingleThreaded) {
            std::shared_ptr<SingleThreadedApartment> sta;
            {
                std::lock_guard lock(s.mutex);
                // COM's own host STA never becomes the main one.
                const bool main = s.mainSta == nullptr && !enteringAsHost;
                sta = std::make_shared<SingleThreadedApartment>(main);
                if (main) s.mainSta = sta.get(), s.mainStaPtr = sta;
            }
            // The window is made outside the lock: making it may write the machine's window table.
            HRESULT hr = sta->open();
            std::lock_guard lock(s.mutex);
            if (FAILED(hr)) {
                if (s.mainSta == sta.get()) s.mainSta = nullptr, s.mainStaPtr.reset();
                return Error{hr};
            }
            s.byId[sta->id()] = sta;
            return std::shared_ptr<Apartment>(sta);
        }
        std::lock_guard lock(s.mutex);
        if (!s.mta) {
            s.mta = std::make_shared<MultiThreadedApartment>();
            s.byId[s.mta->id()] = s.mta;
        }
        s.mta->threads_.fetch_add(1, std::memory_order_relaxed);
        return std::shared_ptr<Apartment>(s.mta);
    }

    static void leave(std::shared_ptr<Apartment> apartment) {
        State& s = state();
        bool last = true;
        {
            std::lock_guard lock(s.mutex);
            if (apartment->kind() == ApartmentKind::SingleThreaded) {
                if (s.mainSta == apartment.get()) s.mainSta = nullptr, s.mainStaPtr.reset();
            } else {
                auto* mta = static_cast<MultiThreadedApartment*>(apartment.get());
                last = mta->threads_.fetch_sub(1, std::memory_order_relaxed) == 1;
                if (last && s.mta == apartment) s.mta.reset();
            }
            if (last) s.byId.erase(apartment->id());
        }
        if (last) apartment->teardown();
    }

    // The main thread's apartment at process exit: not torn down (the libraries' code may already be
    // going away), kept reachable so that nothing in it runs.
    static void abandon(std::shared_ptr<Apartment> apartment) {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.abandoned.push_back(std::move(apartment));
    }

    static std::shared_ptr<Apartment> mta() {
        State& s = state();
        std::lock_guard lock(s.mutex);
        return s.mta;
    }

    static std::shared_ptr<Apartment> mainSta() {
        State& s = state();
        std::lock_guard lock(s.mutex);
        return s.mainStaPtr.lock();
    }

    static std::shared_ptr<Apartment> byId(uint64_t id) {
        State& s = state();
        std::lock_guard lock(s.mutex);
        auto it = s.byId.find(id);
        return it == s.byId.end() ? nullptr : it->second.lock();
    }

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<MultiThreadedApartment> mta;
        const Apartment* mainSta = nullptr;
        std::weak_ptr<Apartment> mainStaPtr;
        std::map<uint64_t, std::weak_ptr<Apartment>> byId;  // the live apartments
        std::vector<std::shared_ptr<Apartment>> abandoned;
    };
    static State& state() {
        static State* s = new State;  // never destroyed: threads may leave during exit
        return *s;
    }
};

namespace {

ThreadState::~ThreadState() {
    if (count == 0 || !apartment || borrowed) return;
    // A thread that ends without balancing CoUninitialize leaves its apartment here; the main thread ends
    // only with the process, whose exit the kernel handles.
    count = 0;
    if (isMainThread())
        Apartments::abandon(std::move(apartment));
    else
        Apartments::leave(std::move(apartment));
}

}  // namespace

Apartment::Apartment(ApartmentKind kind, bool main)
    : kind_(kind), id_(nextApartmentId.fetch_add(1, std::memory_order_relaxed)), main_(main) {}

Apartment::~Apartment() = default;

APTTYPE Apartment::type() const {
    if (kind_ == ApartmentKind::MultiThreaded) return APTTYPE_MTA;
    return main_ ? APTTYPE_MAINSTA : APTTYPE_STA;
}

bool Apartment::alive() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

bool Apartment::own(ComPtr<IUnknown> object) {
    std::lock_guard lock(mutex_);
    if (!alive_) return false;
    owned_.push_back(std::move(object));
    return true;
}

bool Apartment::atTeardown(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    if (!alive_) return false;
    callbacks_.push_back(std::move(callback));
    return true;
}

void Apartment::teardown() {
    std::vector<ComPtr<IUnknown>> owned;
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (!alive_) return;
        alive_ = false;
        owned.swap(owned_);
        callbacks.swap(callbacks_);
    }
    // Work queued for the apartment fails; then the objects other apartments hold are disconnected (on
    // this thread, the apartment's last) and the proxies it holds give their references back.
    onTeardown();
    exporter::disconnectApartment(*this);
    importer::disconnectApartment(*this);
    while (!owned.empty()) owned.pop_back();  // released last to first
    std::for_each(callbacks.rbegin(), callbacks.rend(), [](auto& f) { f(); });
    // The apartment stops holding the server libraries it loaded; those nobody else holds are freed if
    // their DllCanUnloadNow agrees.
    ServerLibraries::instance().leave(*this);
}

SingleThreadedApartment::SingleThreadedApartment(bool main)
    : Apartment(ApartmentKind::SingleThreaded, main), thread_(std::this_thread::get_id()), threadId_(GetCurrentThreadId()) {}

MultiThreadedApartment::MultiThreadedApartment() : Apartment(ApartmentKind::MultiThreaded, false) {}

std::shared_ptr<Apartment> currentApartment() { return threadState.count > 0 ? threadState.apartment : nullptr; }

bool Apartment::isCurrent() const { return threadState.count > 0 && threadState.apartment.get() == this; }

std::shared_ptr<Apartment> multithreadedApartment() { return Apartments::mta(); }

std::shared_ptr<Apartment> mainApartment() { return Apartments::mainSta(); }

std::shared_ptr<Apartment> apartmentById(uint64_t id) { return Apartments::byId(id); }

void runInMultithreadedApartment(const std::shared_ptr<Apartment>& mta, const std::function<void()>& f) {
    ThreadState& ts = threadState;
    ts.count = 1;
    ts.apartment = mta;
    ts.borrowed = true;
    f();
    ts.count = 0;
    ts.apartment.reset();
    ts.borrowed = false;
}

namespace {

// A thread of COM's own that enters an apartment and serves it for the rest of the process.
std::shared_ptr<Apartment> startHostThread(DWORD coinit) {
    std::promise<std::shared_ptr<Apartment>> entered;
    auto apartment = entered.get_future();
    std::thread([coinit, entered = std::move(entered)]() mutable {
        enteringAsHost = true;
        HRESULT hr = CoInitializeEx(nullptr, coinit);
        enteringAsHost = false;
        entered.set_value(SUCCEEDED(hr) ? currentApartment() : nullptr);
        if (FAILED(hr)) return;
        if (coinit & COINIT_APARTMENTTHREADED) {
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        } else {
            // Holds the MTA open; the work for it runs on COM's worker threads.
            std::promise<void>().get_future().wait();
        }
    }).detach();
    return apartment.get();
}

}  // namespace

std::shared_ptr<Apartment> hostApartment() {
    struct Host {
        std::shared_ptr<Apartment> apartment;
        std::string machine;  // its window belongs to this machine's desktop
    };
    static std::mutex mutex;
    static Host* host = new Host;  // kept for the process
    std::string machine;
    try {
        machine = trellis::machine::directory();
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex);
    // A process that moves to another machine directory (tests do) gets a host STA with a window there.
    if (!host->apartment || !host->apartment->alive() || host->machine != machine) {
        host->apartment = startHostThread(COINIT_APARTMENTTHREADED);
        host->machine = machine;
    }
    return host->apartment;
}

std::shared_ptr<Apartment> ensureMultithreadedApartment() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto mta = Apartments::mta()) return mta;
    return startHostThread(COINIT_MULTITHREADED);
}

}  // namespace trellis::com

// ---- The system's entry points.

using trellis::com::ApartmentKind;
using trellis::com::Apartments;

extern "C" {

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved) return E_INVALIDARG;
    if (dwCoInit & ~DWORD(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY))
        return E_INVALIDARG;
    const ApartmentKind kind =
        (dwCoInit & COINIT_APARTMENTTHREADED) ? ApartmentKind::SingleThreaded : ApartmentKind::MultiThreaded;
    auto& ts = trellis::com::threadState;
    if (ts.count > 0) {
        if (ts.apartment->kind() != kind) return RPC_E_CHANGED_MODE;  // the count stays as it is
        ++ts.count;
        return S_FALSE;
    }
    auto entered = Apartments::enter(kind);
    if (!entered) return entered.hr();
    ts.apartment = std::move(*entered);
    ts.count = 1;
    return S_OK;
}

void CoUninitialize() {
    auto& ts = trellis::com::threadState;
    if (ts.count == 0) return;
    if (--ts.count > 0) return;
    if (ts.borrowed) {  // an unbalanced call in work carried into the MTA leaves the MTA as it is
        ts.count = 1;
        return;
    }
    Apartments::leave(std::move(ts.apartment));
    ts.apartment.reset();
}

HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier) {
    if (!pAptType || !pAptQualifier) return E_INVALIDARG;
    *pAptType = APTTYPE_CURRENT;
    *pAptQualifier = APTTYPEQUALIFIER_NONE;
    auto apartment = trellis::com::currentApartment();
    if (!apartment) return CO_E_NOTINITIALIZED;
    *pAptType = apartment->type();
    return S_OK;
}

DWORD CoGetCurrentProcess() {
    static std::atomic<DWORD> next{1};
    thread_local DWORD mine = 0;
    if (mine == 0) mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

}  // extern "C"
