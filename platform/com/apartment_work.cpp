// Work between apartments: the apartment window of an STA and its queue, the MTA's worker threads, and
// the wait of a caller (a single-threaded one keeps dispatching while it waits).
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "com/apartment.h"
#include "kernel/thread.h"
#include "kernel/window.h"

namespace trellis::com {

// An event that a waiting thread reuses. Whoever may still signal it holds it too: the pool hands out
// only events nobody else holds, so a late SetEvent never reaches another wait.
struct PooledEvent {
    HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~PooledEvent() {
        if (handle) CloseHandle(handle);
    }
};

// One piece of work on its way into an apartment. Exactly one of run() and fail() takes effect.
struct Apartment::Queued {
    ApartmentWork* work = nullptr;        // waited for by a caller
    std::function<void()> posted;         // or run without a waiter
    std::shared_ptr<PooledEvent> event;   // the waiter's (set once done)
    std::atomic<bool> claimed{false};
    std::atomic<bool> done{false};
    HRESULT hr = S_OK;

    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
    void run() {
        if (!claim()) return;
        if (work)
            work->run();
        else if (posted)
            posted();
        finish(S_OK);
    }
    void fail() {
        if (claim()) finish(RPC_E_DISCONNECTED);
    }
    bool isDone() const { return done.load(std::memory_order_acquire); }

private:
    void finish(HRESULT result) {
        // The event is read before done is set: after that the waiter may drop its hold on this item.
        std::shared_ptr<PooledEvent> e = event;
        hr = result;
        done.store(true, std::memory_order_release);
        if (e) SetEvent(e->handle);
    }
};

namespace {

// The apartment window's message: run the oldest queued work.
constexpr UINT WM_APARTMENT_WORK = WM_USER + 0x0C0D;
constexpr char16_t kWindowClass[] = u"OleMainThreadWndClass";
constexpr char16_t kWindowName[] = u"OleMainThreadWndName";

// The STA of the calling thread, for the window procedure (the window belongs to this thread).
thread_local SingleThreadedApartment* windowApartment = nullptr;

LRESULT CALLBACK apartmentWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace

class ApartmentQueues {
public:
    static void runNext(SingleThreadedApartment& sta) { sta.runNext(); }
};

namespace {

LRESULT CALLBACK apartmentWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_APARTMENT_WORK) {
        if (windowApartment && windowApartment->window() == hwnd) ApartmentQueues::runNext(*windowApartment);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

bool registerWindowClass() {
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = apartmentWindowProc;
        wc.lpszClassName = kWindowClass;
        return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

// Set when this thread's pool is gone (the thread is ending): later waits use an event each.
thread_local bool eventsGone = false;

// Events for the waits of this thread (a wait inside a wait needs its own), made once and kept.
struct EventPool {
    std::vector<std::shared_ptr<PooledEvent>> events;
    ~EventPool() { eventsGone = true; }
};
thread_local EventPool events;

std::shared_ptr<PooledEvent> takeEvent() {
    if (!eventsGone)
        for (auto& e : events.events)
            if (e.use_count() == 1) {  // nobody else may signal it
                ResetEvent(e->handle);
                return e;
            }
    auto e = std::make_shared<PooledEvent>();
    if (!e->handle) return nullptr;
    if (!eventsGone) events.events.push_back(e);
    return e;
}

// Waits for item; a thread of an STA dispatches its messages meanwhile (calls into its own apartment
// among them).
void waitFor(Apartment::Queued& item) {
    waitDispatching(item.event->handle, [&] { return item.isDone(); });
}

// The MTA's workers: threads of COM's own that carry work into the MTA. One is made whenever work
// arrives and none is idle (up to kMaxWorkers); idle ones wait for more.
class Workers {
public:
    static constexpr int kMaxWorkers = 256;

    static Workers& instance() {
        static Workers* w = new Workers;  // never destroyed: workers outlive static destruction
        return *w;
    }

    void submit(std::shared_ptr<Apartment> mta, std::shared_ptr<Apartment::Queued> item) {
        std::unique_lock lock(mutex_);
        queue_.emplace_back(std::move(mta), std::move(item));
        if (idle_ > 0 || threads_ >= kMaxWorkers) {  // at the bound, the work waits for a worker to finish
            lock.unlock();
            wake_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        std::thread([this] { serve(); }).detach();
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            wake_.wait(lock, [&] { return !queue_.empty(); });
            --idle_;
            auto [mta, item] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            if (mta->alive())
                runInMultithreadedApartment(mta, [&] { item->run(); });
            else
                item->fail();
            mta.reset();
            item.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::shared_ptr<Apartment>, std::shared_ptr<Apartment::Queued>>> queue_;
    int idle_ = 0;
    int threads_ = 0;
};

}  // namespace

// ---- COM's modal wait.

void waitDispatching(HANDLE event, const std::function<bool()>& done) {
    auto mine = currentApartment();
    const bool modal = mine && mine->kind() == ApartmentKind::SingleThreaded;
    bool quit = false;
    int quitCode = 0;
    while (!done()) {
        if (!modal) {
            WaitForSingleObject(event, INFINITE);
            continue;
        }
        DWORD r = MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (r == WAIT_OBJECT_0) continue;
        if (r != WAIT_OBJECT_0 + 1) {
            WaitForSingleObject(event, INFINITE);
            continue;
        }
        MSG msg;
        while (!done() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                quitCode = int(msg.wParam);
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (quit) PostQuitMessage(quitCode);
}

// ---- Apartment.

HRESULT Apartment::execute(ApartmentWork& work) {
    if (isCurrent()) {
        work.run();
        return S_OK;
    }
    if (!alive()) return RPC_E_DISCONNECTED;
    auto item = std::make_shared<Queued>();
    item->work = &work;
    item->event = takeEvent();
    if (!item->event) return E_OUTOFMEMORY;
    if (!enqueue(item)) return RPC_E_DISCONNECTED;
    waitFor(*item);
    return item->hr;
}

HRESULT Apartment::execute(const std::function<void()>& f) {
    struct Call final : ApartmentWork {
        const std::function<void()>& f;
        explicit Call(const std::function<void()>& f) : f(f) {}
        void run() override { f(); }
    } call(f);
    return execute(call);
}

bool Apartment::post(std::function<void()> work) {
    if (!alive()) return false;
    auto item = std::make_shared<Queued>();
    item->posted = std::move(work);
    return enqueue(std::move(item));
}

// ---- The single-threaded apartment's window and queue.

SingleThreadedApartment::~SingleThreadedApartment() = default;

HRESULT SingleThreadedApartment::open() {
    if (!registerWindowClass()) return HRESULT_FROM_WIN32(GetLastError());
    HWND window = CreateWindowExW(0, kWindowClass, kWindowName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!window) {
        DWORD error = GetLastError();
        return error ? HRESULT_FROM_WIN32(error) : E_OUTOFMEMORY;
    }
    std::lock_guard lock(queueMutex_);
    window_ = window;
    windowApartment = this;
    return S_OK;
}

HWND SingleThreadedApartment::window() const {
    std::lock_guard lock(queueMutex_);
    return window_;
}

bool SingleThreadedApartment::enqueue(std::shared_ptr<Queued> item) {
    HWND window;
    {
        std::lock_guard lock(queueMutex_);
        if (closed_ || !window_) return false;
        queue_.push_back(item);
        window = window_;
    }
    // Posted outside the lock, so that the woken thread does not find it still held.
    if (!PostMessageW(window, WM_APARTMENT_WORK, 0, 0)) item->fail();  // its thread has ended meanwhile
    return true;
}

void SingleThreadedApartment::runNext() {
    std::shared_ptr<Queued> item;
    {
        std::lock_guard lock(queueMutex_);
        if (head_ >= queue_.size()) return;
        item = std::move(queue_[head_++]);
        if (head_ == queue_.size() || head_ > 64) {
            queue_.erase(queue_.begin(), queue_.begin() + ptrdiff_t(head_));
            head_ = 0;
        }
    }
    item->run();
}

void SingleThreadedApartment::onTeardown() {
    std::vector<std::shared_ptr<Queued>> left;
    HWND window = nullptr;
    {
        std::lock_guard lock(queueMutex_);
        closed_ = true;
        left.assign(queue_.begin() + ptrdiff_t(head_), queue_.end());
        queue_.clear();
        head_ = 0;
        window = window_;
        window_ = nullptr;
    }
    for (auto& item : left) item->fail();
    if (window && std::this_thread::get_id() == thread_) DestroyWindow(window);
    if (windowApartment == this) windowApartment = nullptr;
}

// ---- The multithreaded apartment's work.

bool MultiThreadedApartment::enqueue(std::shared_ptr<Queued> item) {
    {
        std::lock_guard lock(queueMutex_);
        if (closed_) return false;
        // Kept until teardown so that work still waiting for a worker then fails.
        std::erase_if(pending_, [](const std::shared_ptr<Queued>& q) { return q->claimed.load(); });
        pending_.push_back(item);
    }
    Workers::instance().submit(shared_from_this(), std::move(item));
    return true;
}

void MultiThreadedApartment::onTeardown() {
    std::vector<std::shared_ptr<Queued>> left;
    {
        std::lock_guard lock(queueMutex_);
        closed_ = true;
        left.swap(pending_);
    }
    for (auto& item : left) item->fail();
}

}  // namespace trellis::com
