// A thread in an apartment of its own choosing that runs what a test hands it: an STA thread dispatches
// its messages between (and during) the pieces of work, as an application's thread does; an MTA thread
// just waits for the next piece.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "com/apartment.h"
#include "com/com.h"
#include "kernel/message.h"
#include "kernel/thread.h"

namespace trellis::testing {

class ApartmentThread {
public:
    explicit ApartmentThread(DWORD coinit = COINIT_APARTMENTTHREADED) : sta_(coinit & COINIT_APARTMENTTHREADED) {
        std::promise<void> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, coinit, started = std::move(started)]() mutable {
            kernel::ensureMessageQueue();
            hr_ = CoInitializeEx(nullptr, coinit);
            id_ = GetCurrentThreadId();
            apartment_ = com::currentApartment();
            started.set_value();
            loop();
            if (SUCCEEDED(hr_)) CoUninitialize();
        });
        ready.wait();
    }
    ~ApartmentThread() { stop(); }
    ApartmentThread(const ApartmentThread&) = delete;
    ApartmentThread& operator=(const ApartmentThread&) = delete;

    HRESULT initResult() const { return hr_; }
    DWORD id() const { return id_; }
    const std::shared_ptr<com::Apartment>& apartment() const { return apartment_; }

    // Runs f on the thread and waits for it (generously bounded: a hang is reported, not waited out).
    void run(std::function<void()> f) {
        auto task = std::make_shared<Task>();
        task->f = std::move(f);
        auto done = task->done.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(task);
        }
        if (sta_)
            PostThreadMessageW(id_, kRun, 0, 0);
        else
            wake_.notify_one();
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "a task on an apartment thread did not finish\n");
            std::abort();
        }
    }

    // Leaves the apartment (CoUninitialize) and ends the thread.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (sta_)
            PostThreadMessageW(id_, WM_QUIT, 0, 0);
        else
            wake_.notify_one();
        thread_.join();
    }

private:
    static constexpr UINT kRun = WM_APP + 0x51;
    struct Task {
        std::function<void()> f;
        std::promise<void> done;
    };

    bool runOne() {
        std::shared_ptr<Task> task;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return false;
            task = queue_.front();
            queue_.pop_front();
        }
        task->f();
        task->done.set_value();
        return true;
    }

    void loop() {
        if (sta_) {
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                if (msg.hwnd == nullptr && msg.message == kRun) {
                    runOne();
                    continue;
                }
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            return;
        }
        while (true) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty() && stopping_) return;
            }
            runOne();
        }
    }

    const bool sta_;
    std::thread thread_;
    HRESULT hr_ = E_UNEXPECTED;
    DWORD id_ = 0;
    std::shared_ptr<com::Apartment> apartment_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Task>> queue_;
    bool stopping_ = false;
};

}  // namespace trellis::testing
