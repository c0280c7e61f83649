// Apartments: the rooms that COM objects live in.
//
// A single-threaded apartment (STA) belongs to one thread: made when the thread first calls
// CoInitialize(Ex) with COINIT_APARTMENTTHREADED, torn down at its last CoUninitialize. The multithreaded
// apartment (MTA) is one per process: made when the first thread enters it, torn down when the last thread
// in it leaves (a later CoInitializeEx(COINIT_MULTITHREADED) then makes a new one). The first STA of the
// process while it lives is the main STA (where classes with no ThreadingModel go); COM's host STA never is.
//
// Teardown fails the work still queued for the apartment, disconnects the objects it exports and makes its
// proxies give their references back, releases what it owns (own(), in reverse order), runs the
// atTeardown() callbacks, and lets COM free the server libraries that now answer DllCanUnloadNow with S_OK. The object itself may
// outlive its teardown (anything holding the shared_ptr keeps it); alive() then answers false.
//
// Work from other apartments (calls, releases, activations) reaches an STA through its apartment window,
// a message-only window of class "OleMainThreadWndClass" made on its thread at CoInitialize(Ex): it runs
// when that thread dispatches messages. Work for the MTA runs on a thread of the MTA's own (or at once on
// a caller that is in the MTA). A waiting single-threaded caller keeps dispatching (execute).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/object.h"
#include "com/com.h"
#include "kernel/message.h"

namespace trellis::com {

enum class ApartmentKind { SingleThreaded, MultiThreaded };

// Something to run in an apartment (Apartment::execute); it stays the caller's.
class TRELLIS_EXPORT ApartmentWork {
public:
    virtual void run() = 0;

protected:
    ~ApartmentWork() = default;
};

class TRELLIS_EXPORT Apartment : public std::enable_shared_from_this<Apartment> {
public:
    virtual ~Apartment();
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    ApartmentKind kind() const { return kind_; }
    // Unique within the process, never reused.
    uint64_t id() const { return id_; }
    // The system's name for it (APTTYPE_STA, APTTYPE_MAINSTA or APTTYPE_MTA).
    APTTYPE type() const;
    bool isMain() const { return main_; }
    bool alive() const;

    // Holds a reference until teardown (a registered class object, a stub's object, ...). Returns false,
    // holding nothing, once the apartment is torn down.
    bool own(ComPtr<IUnknown> object);
    // Runs at teardown, after the owned objects are released, in reverse order of registration. Returns
    // false, running nothing, once the apartment is torn down.
    bool atTeardown(std::function<void()> callback);

    // Runs work in this apartment and returns when it has run: at once when the calling thread is in this
    // apartment; else on the STA's thread when it dispatches the message posted to its apartment window,
    // or on a thread of the MTA. While it waits, a single-threaded caller dispatches its own messages (calls
    // into its apartment, window messages), a multithreaded one just waits. RPC_E_DISCONNECTED when the
    // apartment is gone, or goes before the work has run.
    HRESULT execute(ApartmentWork& work);
    HRESULT execute(const std::function<void()>& work);
    // Queues work to run in the apartment later, without waiting; false (nothing will run) when it is gone.
    bool post(std::function<void()> work);
    // Is the calling thread in this apartment now?
    bool isCurrent() const;

    // Work on its way in (internal to the run time); enqueue() queues it: true when queued, and then
    // exactly one of its run and fail follows.
    struct Queued;

protected:
    Apartment(ApartmentKind kind, bool main);
    // The kind's own part of teardown; runs first, on the thread that leaves last.
    virtual void onTeardown() {}

    virtual bool enqueue(std::shared_ptr<Queued> item) = 0;

private:
    friend class Apartments;
    friend class ApartmentQueues;
    void teardown();

    const ApartmentKind kind_;
    const uint64_t id_;
    const bool main_;
    mutable std::mutex mutex_;
    bool alive_ = true;
    std::vector<ComPtr<IUnknown>> owned_;
    std::vector<std::function<void()>> callbacks_;
};

class TRELLIS_EXPORT SingleThreadedApartment final : public Apartment {
public:
    SingleThreadedApartment(bool main);
    ~SingleThreadedApartment() override;
    // The thread the apartment belongs to.
    std::thread::id thread() const { return thread_; }
    DWORD threadId() const { return threadId_; }
    // The apartment window (null once torn down, or when it could not be made).
    HWND window() const;

protected:
    void onTeardown() override;
    bool enqueue(std::shared_ptr<Queued> item) override;

private:
    friend class Apartments;
    friend class ApartmentQueues;
    // Makes the window; on the apartment's thread, before anyone can see the apartment.
    HRESULT open();
    // Runs the oldest queued work (the apartment window's procedure, for each message posted to it).
    void runNext();

    const std::thread::id thread_;
    const DWORD threadId_;
    mutable std::mutex queueMutex_;
    HWND window_ = nullptr;
    bool closed_ = false;
    std::vector<std::shared_ptr<Queued>> queue_;  // oldest first; under queueMutex_
    size_t head_ = 0;
};

class TRELLIS_EXPORT MultiThreadedApartment final : public Apartment {
public:
    MultiThreadedApartment();
    // Threads in it now.
    int threads() const { return threads_.load(std::memory_order_relaxed); }

protected:
    void onTeardown() override;
    bool enqueue(std::shared_ptr<Queued> item) override;

private:
    friend class Apartments;
    std::atomic<int> threads_{0};  // changed under Apartments' mutex
    std::mutex queueMutex_;
    bool closed_ = false;
    std::vector<std::shared_ptr<Queued>> pending_;  // handed to workers, not yet started
};

// The apartment of the calling thread; null when the thread has not initialised COM.
TRELLIS_EXPORT std::shared_ptr<Apartment> currentApartment();
// The process's MTA if one exists now (some thread is in it), else null.
TRELLIS_EXPORT std::shared_ptr<Apartment> multithreadedApartment();
// The main STA if one exists now, else null.
TRELLIS_EXPORT std::shared_ptr<Apartment> mainApartment();
// A single-threaded apartment on a thread of COM's own (made at the first call, kept for the process):
// where objects of ThreadingModel Apartment go when created from the MTA.
TRELLIS_EXPORT std::shared_ptr<Apartment> hostApartment();
// The MTA, made (with a thread of COM's own that stays in it) when no thread is in it: where objects of
// ThreadingModel Free go when created from an STA.
TRELLIS_EXPORT std::shared_ptr<Apartment> ensureMultithreadedApartment();
// The apartment with this id if it still lives (OXIDs are apartment ids).
TRELLIS_EXPORT std::shared_ptr<Apartment> apartmentById(uint64_t id);

// COM's modal wait: returns once done() holds, which is checked again whenever event (signalled by whoever
// makes it hold) or a message wakes the caller. A single-threaded caller dispatches its messages meanwhile
// (calls into its apartment, window messages); a WM_QUIT seen meanwhile is posted again afterwards. Any
// other caller just waits.
TRELLIS_EXPORT void waitDispatching(HANDLE event, const std::function<bool()>& done);

// Runs f with the calling thread counted in the MTA (a worker of COM's that carries a call into it),
// without changing the MTA's count of threads. The thread must not be in COM.
TRELLIS_EXPORT void runInMultithreadedApartment(const std::shared_ptr<Apartment>& mta, const std::function<void()>& f);

}  // namespace trellis::com
