// Opened queues: access and share checks, sends that wake receivers, receives that wait for a send.
//
// Wake-up: every queue has a file queues/<id> in the machine directory. A sender closes it after writing
// it (after its message is committed), which inotify reports as IN_CLOSE_WRITE to every process watching
// the file; a receiver that finds the queue empty watches the file, looks once more, and sleeps in poll()
// until the file is written, the queue deleted, the queue closed or its deadline reached. The same file
// carries the share locks of the receivers (flock: shared, or exclusive for MQ_DENY_RECEIVE_SHARE).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>

#include "kernel/clock.h"
#include "msmq/store.h"
#include "msmq/testing.h"

namespace trellis::msmq {

namespace {

int64_t now() { return kernel::clock().wallTime(); }

Result<std::string> wakeFile(int64_t id) {
    TRELLIS_TRY_ASSIGN(std::string dir, detail::wakeDirectory());
    return dir + "/" + std::to_string(id);
}

void wakeReceivers(int64_t id) {
    auto file = wakeFile(id);
    if (!file) return;
    int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Watches one queue's wake-up file for the length of one wait.
class Watch {
public:
    HRESULT start(const std::string& file) {
        inotify_ = Fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!inotify_) return S_FALSE;  // no inotify left: fall back to looking again now and then
        Fd made(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (inotify_add_watch(inotify_.get(), file.c_str(),
                              IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
            inotify_.reset();
            return S_FALSE;
        }
        return S_OK;
    }
    bool active() const { return bool(inotify_); }
    int fd() const { return inotify_.get(); }
    // Reads what is pending; false when the watch is gone (the file was removed).
    bool drain() {
        alignas(inotify_event) char buffer[4096];
        bool alive = true;
        for (;;) {
            ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) alive = false;
                p += sizeof(inotify_event) + e->len;
            }
        }
        if (!alive) inotify_.reset();
        return alive;
    }

private:
    Fd inotify_;
};

std::mutex hookMutex;
std::function<void()> waitHook;

void aboutToWait() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = waitHook;
    }
    if (hook) hook();
}

// Without inotify (or under a clock that real time does not move), a waiter looks again this often.
constexpr int kFallbackPollMs = 100;

}  // namespace

struct Queue::Impl {
    QueueInfo info;
    int32_t access = 0;
    int32_t share = 0;
    std::string wakeFile;
    Fd shareLock;  // the wake-up file, flock'ed by receivers
    Fd cancel;     // eventfd: written by close() to end waits
    std::atomic<bool> open{true};

    Result<std::optional<Message>> take(bool remove, uint32_t timeoutMs, bool wantBody);
};

Result<std::optional<Message>> Queue::Impl::take(bool remove, uint32_t timeoutMs, bool wantBody) {
    const bool forever = timeoutMs == kInfinite;
    const uint64_t deadline = forever ? 0 : kernel::clock().ticks() + timeoutMs;
    Watch watch;
    bool watching = false;
    for (;;) {
        if (!open) return Error{MQ_ERROR_INVALID_HANDLE};
        TRELLIS_TRY_ASSIGN(std::optional<Message> found, detail::firstMessage(info.id, remove, wantBody));
        if (found) return found;
        if (!forever && kernel::clock().ticks() >= deadline) return std::optional<Message>();
        if (!watching) {
            // Watch first, then look again: a send between the two is seen either way.
            watching = true;
            watch.start(wakeFile);
            continue;
        }
        int waitMs = -1;
        if (!forever) {
            int64_t ns = kernel::clock().realNanosecondsUntil(deadline);
            waitMs = ns < 0 ? kFallbackPollMs : int(std::min<int64_t>((ns + 999'999) / 1'000'000, INT_MAX));
        }
        if (!watch.active() && (waitMs < 0 || waitMs > kFallbackPollMs)) waitMs = kFallbackPollMs;
        aboutToWait();
        pollfd fds[2] = {{cancel.get(), POLLIN, 0}, {watch.active() ? watch.fd() : -1, POLLIN, 0}};
        int n = ::poll(fds, 2, waitMs);
        if (n < 0 && errno != EINTR) return Error{MQ_ERROR};
        if (fds[0].revents & POLLIN) return Error{MQ_ERROR_INVALID_HANDLE};
        if (watch.active() && (fds[1].revents & POLLIN) && !watch.drain()) watching = false;
    }
}

Result<Queue> Queue::open(std::u16string_view pathName, int32_t access, int32_t share) {
    if (access != kReceiveAccess && access != kSendAccess && access != kPeekAccess)
        return Error{MQ_ERROR_UNSUPPORTED_ACCESS_MODE};
    if ((share != kDenyNone && share != kDenyReceiveShare) || (share == kDenyReceiveShare && access == kSendAccess))
        return Error{MQ_ERROR_INVALID_PARAMETER};
    TRELLIS_TRY_ASSIGN(QueueInfo info, findQueue(pathName));
    auto impl = std::make_unique<Impl>();
    impl->info = std::move(info);
    impl->access = access;
    impl->share = share;
    TRELLIS_TRY_ASSIGN(impl->wakeFile, wakeFile(impl->info.id));
    if (access != kSendAccess) {
        impl->cancel = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!impl->cancel) return Error{MQ_ERROR_INSUFFICIENT_RESOURCES};
        // Receivers share the queue unless one asked for it alone; peekers take part only when exclusive.
        if (access == kReceiveAccess || share == kDenyReceiveShare) {
            impl->shareLock = Fd(::open(impl->wakeFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!impl->shareLock) return Error{MQ_ERROR_SERVICE_NOT_AVAILABLE};
            int mode = share == kDenyReceiveShare ? LOCK_EX : LOCK_SH;
            while (::flock(impl->shareLock.get(), mode | LOCK_NB) != 0) {
                if (errno == EINTR) continue;
                return Error{errno == EWOULDBLOCK ? MQ_ERROR_SHARING_VIOLATION : MQ_ERROR_SERVICE_NOT_AVAILABLE};
            }
        }
    }
    return Queue(std::move(impl));
}

Queue::Queue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Queue::Queue(Queue&&) noexcept = default;
Queue& Queue::operator=(Queue&&) noexcept = default;
Queue::~Queue() = default;

bool Queue::isOpen() const { return impl_ && impl_->open; }
const QueueInfo& Queue::info() const { return impl_->info; }
int32_t Queue::access() const { return impl_->access; }
int32_t Queue::share() const { return impl_->share; }

void Queue::close() {
    if (!impl_ || !impl_->open.exchange(false)) return;
    if (impl_->cancel) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(impl_->cancel.get(), &one, sizeof one);
    }
    impl_->shareLock.reset();
}

HRESULT Queue::send(Message& message, Transaction transaction) {
    if (!isOpen()) return MQ_ERROR_INVALID_HANDLE;
    if (impl_->access != kSendAccess) return MQ_ERROR_ACCESS_DENIED;
    if (impl_->info.transactional != (transaction == Transaction::SingleMessage)) return MQ_ERROR_TRANSACTION_USAGE;
    if (message.label.size() > kMaxMessageLabel) return MQ_ERROR_LABEL_TOO_LONG;
    if (message.priority < 0 || message.priority > kMaxPriority) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
    if (message.extension.size() > kMaxBodyBytes || message.body.bytes.size() > kMaxBodyBytes)
        return MQ_ERROR_INSUFFICIENT_RESOURCES;
    if (FAILED(message.body.check())) return DISP_E_TYPEMISMATCH;
    TRELLIS_TRY(detail::insertMessage(impl_->info.id, message, now()));
    wakeReceivers(impl_->info.id);
    return S_OK;
}

Result<std::optional<Message>> Queue::receive(uint32_t timeoutMs, Transaction transaction, bool wantBody) {
    if (!isOpen()) return Error{MQ_ERROR_INVALID_HANDLE};
    if (impl_->access != kReceiveAccess) return Error{MQ_ERROR_ACCESS_DENIED};
    if (transaction == Transaction::SingleMessage && !impl_->info.transactional)
        return Error{MQ_ERROR_TRANSACTION_USAGE};
    return impl_->take(true, timeoutMs, wantBody);
}

Result<std::optional<Message>> Queue::peek(uint32_t timeoutMs, bool wantBody) {
    if (!isOpen()) return Error{MQ_ERROR_INVALID_HANDLE};
    if (impl_->access == kSendAccess) return Error{MQ_ERROR_ACCESS_DENIED};
    return impl_->take(false, timeoutMs, wantBody);
}

// ---- Queues by path name.

namespace {

Result<PathName> usablePath(std::u16string_view pathName) {
    TRELLIS_TRY_ASSIGN(PathName path, parsePathName(pathName));
    if (!path.isPrivate && workgroupMode()) return Error{MQ_ERROR_UNSUPPORTED_OPERATION};
    return path;
}

}  // namespace

Result<QueueInfo> createQueue(std::u16string_view pathName, const CreateOptions& options) {
    TRELLIS_TRY_ASSIGN(PathName path, usablePath(pathName));
    if (options.label.size() > kMaxQueueLabel) return Error{MQ_ERROR_ILLEGAL_PROPERTY_VALUE};
    return detail::insertQueue(path, options, now());
}

HRESULT deleteQueue(std::u16string_view pathName) {
    TRELLIS_TRY_ASSIGN(PathName path, usablePath(pathName));
    TRELLIS_TRY_ASSIGN(int64_t id, detail::removeQueue(path));
    // Waiting receivers look again and find the queue gone.
    if (auto file = wakeFile(id)) {
        wakeReceivers(id);
        ::unlink(file->c_str());
    }
    return S_OK;
}

Result<QueueInfo> findQueue(std::u16string_view pathName) {
    TRELLIS_TRY_ASSIGN(PathName path, usablePath(pathName));
    return detail::queueByName(path);
}

HRESULT setQueueLabel(std::u16string_view pathName, std::u16string_view label) {
    TRELLIS_TRY_ASSIGN(PathName path, usablePath(pathName));
    if (label.size() > kMaxQueueLabel) return MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
    return detail::updateLabel(path, label, now());
}

void testing::setWaitHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    waitHook = std::move(hook);
}

}  // namespace trellis::msmq
