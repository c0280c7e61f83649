// The transport between processes: each process that exports objects listens on a Unix stream socket in
// the machine directory (sockets/, 0700) and names it in its OBJREFs. Only peers of our own uid are
// served. Frames are length-prefixed; a request carries a call id so that calls nest (callbacks) and
// overlap on one connection. A connection's references are given back when its peer goes away.
// A call costs what a request/reply exchange on a socket costs: no thread is started and no other thread
// woken for it on either side when calls do not overlap (see the serving and calling sides below).
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "com/apartment.h"
#include "com/call_error.h"
#include "com/call_identity.h"
#include "com/caller.h"
#include "com/socket_transport.h"
#include "com/transports.h"
#include "kernel/machine.h"
#include "kernel/message.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

namespace trellis::com {

namespace {

// Requests being served whose replies are not written yet. A server may end right after a call (a
// method that posts WM_QUIT: its message loop ends while this thread still holds the reply), so the
// process's exit waits, bounded, for those replies to go out.
struct RepliesInFlight {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
};

RepliesInFlight& repliesInFlight() {
    static RepliesInFlight* r = new RepliesInFlight;  // used by threads that outlive static destruction
    return *r;
}

void waitForRepliesAtExit() {
    RepliesInFlight& r = repliesInFlight();
    std::unique_lock lock(r.mutex);
    // A request whose apartment ended without running it never completes: the bound keeps exit prompt.
    r.done.wait_for(lock, std::chrono::seconds(2), [&] { return r.count == 0; });
}

class ReplyInFlight {
public:
    ReplyInFlight() {
        static std::once_flag atExit;
        std::call_once(atExit, [] { std::atexit(waitForRepliesAtExit); });
        std::lock_guard lock(repliesInFlight().mutex);
        ++repliesInFlight().count;
    }
    ~ReplyInFlight() {
        RepliesInFlight& r = repliesInFlight();
        std::lock_guard lock(r.mutex);
        if (--r.count == 0) r.done.notify_all();
    }
    ReplyInFlight(const ReplyInFlight&) = delete;
    ReplyInFlight& operator=(const ReplyInFlight&) = delete;
};

constexpr uint32_t kMaxFrame = 64u << 20;

// kCall (a call without security) is no longer sent; one that arrives is an unauthenticated call.
enum Kind : uint8_t { kCall = 1, kQuery = 2, kAddRef = 3, kRelease = 4, kAdopt = 5, kSecureCall = 6, kReply = 0x80 };

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// A frame body: kind, call id, then the kind's fields.
struct Writer {
    std::vector<uint8_t> bytes;
    Writer(Kind kind, uint64_t id, size_t expected = 64) {
        bytes.reserve(13 + expected);
        u32(0);  // the length, set by finish()
        bytes.push_back(kind);
        u64(id);
    }
    void put(const void* p, size_t n) {
        auto b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void u32(uint32_t v) { put(&v, 4); }
    void u64(uint64_t v) { put(&v, 8); }
    void guid(const GUID& g) { put(&g, sizeof g); }
    std::vector<uint8_t>& finish() {
        uint32_t n = uint32_t(bytes.size() - 4);
        std::memcpy(bytes.data(), &n, 4);
        return bytes;
    }
};

struct Reader {
    const uint8_t* p;
    size_t left;
    bool ok = true;
    bool get(void* out, size_t n) {
        if (!ok || left < n) return ok = false;
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
    uint32_t u32() {
        uint32_t v = 0;
        get(&v, 4);
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        get(&v, 8);
        return v;
    }
    GUID guid() {
        GUID g{};
        get(&g, sizeof g);
        return g;
    }
};

struct Frame {
    Kind kind;
    uint64_t id;
    std::vector<uint8_t> body;
};

// The frames arriving on one socket. Reads as much as has arrived, so that a frame usually costs one
// system call; only one thread reads at a time.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd), buffer_(kChunk) {}

    // Every complete frame that has arrived, without waiting for more. False when the peer is gone or
    // sent something malformed (the frames before that are still given). It may stop short of what is
    // queued on the socket once it has a frame; the caller then finds the socket still readable.
    bool drain(std::vector<Frame>& out) {
        lastFilled_ = true;
        for (;;) {
            while (end_ - begin_ >= 4) {
                uint32_t n = 0;
                std::memcpy(&n, buffer_.data() + begin_, 4);
                if (n < 9 || n > kMaxFrame) return false;
                if (end_ - begin_ < 4 + size_t(n)) break;
                const uint8_t* frame = buffer_.data() + begin_ + 4;
                Frame f{Kind(frame[0]), 0, {}};
                std::memcpy(&f.id, frame + 1, 8);
                f.body.assign(frame + 9, frame + n);
                out.push_back(std::move(f));
                begin_ += 4 + size_t(n);
            }
            if (begin_ == end_) begin_ = end_ = 0;
            if (end_ == buffer_.size()) {
                if (begin_ > 0) {
                    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
                    end_ -= begin_;
                    begin_ = 0;
                } else {
                    buffer_.resize(buffer_.size() * 2);  // bounded: a frame over kMaxFrame is refused above
                }
            }
            const size_t room = buffer_.size() - end_;
            if (!out.empty() && !lastFilled_) return true;  // the socket held no more than that
            ssize_t r = ::recv(fd_, buffer_.data() + end_, room, MSG_DONTWAIT);
            if (r > 0) {
                end_ += size_t(r);
                lastFilled_ = size_t(r) == room;
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    // The next frame; false when the peer is gone or sent something malformed.
    bool next(Kind& kind, uint64_t& id, std::vector<uint8_t>& body) {
        if (!fill(4)) return false;
        uint32_t n = 0;
        std::memcpy(&n, buffer_.data() + begin_, 4);
        if (n < 9 || n > kMaxFrame || !fill(4 + size_t(n))) return false;
        const uint8_t* frame = buffer_.data() + begin_ + 4;
        kind = Kind(frame[0]);
        std::memcpy(&id, frame + 1, 8);
        body.assign(frame + 9, frame + n);
        begin_ += 4 + size_t(n);
        if (begin_ == end_) begin_ = end_ = 0;
        return true;
    }

private:
    static constexpr size_t kChunk = 64 * 1024;

    // At least `want` bytes buffered from begin_.
    bool fill(size_t want) {
        if (end_ - begin_ >= want) return true;
        if (buffer_.size() - begin_ < want) {  // make room: move what is here to the front, grow if needed
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            if (buffer_.size() < want) buffer_.resize(want);
        }
        while (end_ - begin_ < want) {
            ssize_t r = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            end_ += size_t(r);
        }
        return true;
    }

    const int fd_;
    std::vector<uint8_t> buffer_;
    size_t begin_ = 0, end_ = 0;
    bool lastFilled_ = true;  // the last read of drain() filled the room it had: more may be waiting
};

bool peerIsUs(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

uint32_t peerProcess(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? uint32_t(cred.pid) : 0;
}

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

// ---- The serving side. The threads of a connection wait together for its socket (epoll, one-shot: the
// kernel wakes one of them when a request arrives). The woken thread takes what has arrived, lets the
// next request wake another waiting thread (starting one when none waits), and serves the request
// itself. So a request is served on the thread that read it, a request that blocks does not hold up the
// next, and neither a thread nor a wake-up of another thread is spent per request.

class ServedConnection : public std::enable_shared_from_this<ServedConnection> {
public:
    explicit ServedConnection(int fd)
        : fd_(fd),
          peer_(peerProcess(fd)),
          epoll_(epoll_create1(EPOLL_CLOEXEC)),
          closing_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ServedConnection() {
        ::close(fd_);
        if (epoll_ >= 0) ::close(epoll_);
        if (closing_ >= 0) ::close(closing_);
    }

    // False when the connection cannot be served (then it is dropped).
    bool open() {
        if (epoll_ < 0 || closing_ < 0) return false;
        epoll_event socket{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, {.u64 = 0}};
        epoll_event closing{EPOLLIN, {.u64 = 1}};  // level-triggered: wakes every waiting thread
        return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &socket) == 0 &&
               epoll_ctl(epoll_, EPOLL_CTL_ADD, closing_, &closing) == 0;
    }

    // Every thread of the connection runs this.
    void run() {
        std::vector<Frame> frames;
        for (;;) {
            epoll_event ev{};
            waiting_.fetch_add(1);
            int n = epoll_wait(epoll_, &ev, 1, -1);
            waiting_.fetch_sub(1);
            if (stopped_.load()) return;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || ev.data.u64 == 1) return;
            frames.clear();
            bool open;
            {
                std::lock_guard lock(readMutex_);
                open = reader_.drain(frames);
            }
            if (open) {
                epoll_event again{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, {.u64 = 0}};
                open = epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &again) == 0;
                if (open && waiting_.load() == 0) {
                    auto self = shared_from_this();
                    std::thread([self] { self->run(); }).detach();
                }
            }
            serve(frames);
            if (!open) {
                close();
                return;
            }
        }
    }

private:
    // Releases in order, at once; every request but the last on a thread of its own (several arrive
    // together only when calls overlap), the last here.
    void serve(std::vector<Frame>& frames) {
        Frame* last = nullptr;
        for (Frame& f : frames) {
            if (f.kind == kRelease || f.kind == kAdopt) {
                handle(f.kind, f.id, std::move(f.body));
                continue;
            }
            if (last) {
                auto self = shared_from_this();
                std::thread([self, f = std::move(*last)]() mutable { self->handle(f.kind, f.id, std::move(f.body)); })
                    .detach();
            }
            last = &f;
        }
        if (last) handle(last->kind, last->id, std::move(last->body));
    }

    // The peer is gone (once): the other threads end, and what the peer still held is given back.
    void close() {
        if (stopped_.exchange(true)) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(closing_, &one, sizeof one);
        ::shutdown(fd_, SHUT_RDWR);
        std::map<IPID, int64_t, GuidLess> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
            closed_ = true;
        }
        for (auto& [ipid, refs] : held)
            if (refs > 0) remReleaseExported(ipid, uint32_t(refs));
    }

private:
    struct GuidLess {
        bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
    };

    void count(const IPID& ipid, int64_t refs) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            if (refs > 0) remReleaseExported(ipid, uint32_t(refs));
            return;
        }
        held_[ipid] += refs;
    }

    // A request for an object of the multithreaded apartment runs on this thread, counted in that
    // apartment for the call as COM's own workers are, instead of being carried to a worker.
    static HRESULT invoke(const IPID& ipid, REFIID iid, RPCOLEMESSAGE& m, ULONG& status) {
        auto mta = currentApartment() ? nullptr : multithreadedApartment();
        if (!mta || !mta->alive()) return invokeExported(ipid, iid, m, status);
        HRESULT hr = E_UNEXPECTED;
        runInMultithreadedApartment(mta, [&] { hr = invokeExported(ipid, iid, m, status); });
        return hr;
    }

    void reply(Writer& w) {
        std::lock_guard lock(writeMutex_);
        auto& bytes = w.finish();
        writeAll(fd_, bytes.data(), bytes.size());
    }

    void handle(Kind kind, uint64_t id, std::vector<uint8_t> body) {
        ReplyInFlight replying;
        IncomingCallScope from(peer_);  // what callerProcessId() answers to the object
        Reader r{body.data(), body.size()};
        Writer w(kReply, id);
        switch (kind) {
        case kCall:
        case kSecureCall: {
            IPID ipid = r.guid();
            IID iid = r.guid();
            RPCOLEMESSAGE m{};
            m.iMethod = r.u32();
            m.dataRepresentation = r.u32();
            if (!r.ok) return fail(w, RPC_E_INVALID_DATA);
            // The caller's identity, checked before anything of the call is looked at.
            CallSecurityPtr security;
            if (kind == kSecureCall) {
                size_t used = 0;
                auto decoded = detail::decodeCallSecurity({r.p, r.left}, used);
                if (!decoded) return fail(w, decoded.hr());
                security = *decoded;
                r.p += used;
                r.left -= used;
            } else if (processAuthnLevel() > RPC_C_AUTHN_LEVEL_NONE) {
                return fail(w, E_ACCESSDENIED);
            } else {
                auto anonymous = std::make_shared<CallSecurity>();
                anonymous->direct = {nullptr, RPC_C_AUTHN_NONE, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_ANONYMOUS};
                anonymous->crossProcess = true;
                security = std::move(anonymous);
            }
            detail::IncomingSecurityScope identity(std::move(security));
            uint32_t size = r.u32();
            if (!r.ok || size != r.left) return fail(w, RPC_E_INVALID_DATA);
            m.Buffer = size ? const_cast<uint8_t*>(r.p) : nullptr;
            m.cbBuffer = size;
            ULONG status = 0;
            detail::takeReplyError();
            HRESULT hr = invoke(ipid, iid, m, status);
            auto error = detail::takeReplyError();
            w.u32(uint32_t(hr));
            w.u32(status);
            if (SUCCEEDED(hr)) {
                w.bytes.reserve(w.bytes.size() + 4 + m.cbBuffer);
                w.u32(m.cbBuffer);
                w.put(m.Buffer, m.cbBuffer);
                CoTaskMemFree(m.Buffer);
                // The error information of a failed call follows the reply.
                if (error) detail::encodeCallError(*error, w.bytes);
            } else {
                w.u32(0);
            }
            break;
        }
        case kQuery: {
            IPID ipid = r.guid();
            IID iid = r.guid();
            uint32_t refs = r.u32();
            if (!r.ok) return fail(w, RPC_E_INVALID_DATA);
            IPID result{};
            HRESULT hr = remQueryInterfaceExported(ipid, iid, refs, result);
            if (SUCCEEDED(hr)) count(result, refs);
            w.u32(uint32_t(hr));
            w.guid(result);
            break;
        }
        case kAddRef: {
            IPID ipid = r.guid();
            uint32_t refs = r.u32();
            if (!r.ok) return fail(w, RPC_E_INVALID_DATA);
            HRESULT hr = remAddRefExported(ipid, refs);
            if (SUCCEEDED(hr)) count(ipid, refs);
            w.u32(uint32_t(hr));
            break;
        }
        case kRelease: {
            IPID ipid = r.guid();
            uint32_t refs = r.u32();
            if (!r.ok) return;
            // References that came with an OBJREF are not counted here: only those this connection added.
            {
                std::lock_guard lock(mutex_);
                auto it = held_.find(ipid);
                if (it != held_.end()) it->second -= refs;
            }
            remReleaseExported(ipid, refs);
            return;
        }
        case kAdopt: {
            IPID ipid = r.guid();
            uint32_t refs = r.u32();
            if (r.ok) count(ipid, refs);
            return;
        }
        default:
            return fail(w, RPC_E_INVALID_DATA);
        }
        reply(w);
    }

    void fail(Writer& w, HRESULT hr) {
        w.u32(uint32_t(hr));
        reply(w);
    }

    const int fd_;
    const uint32_t peer_;
    const int epoll_, closing_;  // the socket and closing_ (written once the peer is gone)
    std::mutex readMutex_;
    FrameReader reader_{fd_};  // under readMutex_
    std::atomic<int> waiting_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_, writeMutex_;
    std::map<IPID, int64_t, GuidLess> held_;
    bool closed_ = false;
};

// ---- The calling side. A caller that may block (not a single-threaded apartment's) reads the replies
// itself while no other thread does: its own ends its wait without a thread between, and any other that
// arrives meanwhile is handed to its caller. A single-threaded caller keeps dispatching while it waits, so
// the connection's helper thread reads for it. The reading passes on to a waiting caller (or the helper)
// when its reader's own reply has come.

struct Pending {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // set when done, or to pass the reading on
    std::atomic<bool> done{false};
    bool ok = false;
    bool pumps = false;  // a single-threaded caller: never reads itself
    std::vector<uint8_t> body;
    ~Pending() {
        if (event) CloseHandle(event);
    }
};

// A Pending for a call of this thread: the thread's own, unless a call of its still holds it (a call
// made while the thread dispatches during another).
std::shared_ptr<Pending> takePending() {
    thread_local std::shared_ptr<Pending> mine;
    if (mine && mine.use_count() == 1) {
        mine->done.store(false);
        mine->ok = false;
        mine->body.clear();
        ResetEvent(mine->event);
        return mine;
    }
    auto p = std::make_shared<Pending>();
    if (!mine) mine = p;
    return p;
}

// Waits for the reply; a single-threaded caller dispatches its messages meanwhile (calls into its
// apartment from the peer among them). A WM_QUIT seen meanwhile is posted again afterwards.
void waitPumping(Pending& p) {
    bool quit = false;
    int quitCode = 0;
    while (!p.done.load()) {
        DWORD r = MsgWaitForMultipleObjectsEx(1, &p.event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (r != WAIT_OBJECT_0 + 1) {
            if (r != WAIT_OBJECT_0) WaitForSingleObject(p.event, INFINITE);
            continue;
        }
        MSG msg;
        while (!p.done.load() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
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

class SocketConnection final : public Connection, public std::enable_shared_from_this<SocketConnection> {
public:
    explicit SocketConnection(int fd) : fd_(fd) {}
    ~SocketConnection() override { ::close(fd_); }

    void start() {}
    bool dead() const { return dead_.load(); }

    HRESULT sendReceive(const IPID& ipid, REFIID riid, RPCOLEMESSAGE& message, ULONG& status) override {
        CallSecurityPtr security = detail::outgoingCallSecurity();
        if (!security) {
            auto made = detail::outgoingSecurity(detail::defaultBlanket(), true);
            if (!made) return made.hr();
            security = *made;
        }
        Writer w(kSecureCall, 0, 300 + message.cbBuffer);
        w.guid(ipid);
        w.guid(riid);
        w.u32(message.iMethod);
        w.u32(message.dataRepresentation);
        auto encoded = detail::encodeCallSecurity(*security, w.bytes);
        if (!encoded) return encoded.hr();
        w.u32(message.cbBuffer);
        w.put(message.Buffer, message.cbBuffer);
        std::vector<uint8_t> body;
        HRESULT hr = exchange(w, body);
        if (FAILED(hr)) return hr;
        Reader r{body.data(), body.size()};
        hr = HRESULT(r.u32());
        if (r.ok && r.left == 0 && FAILED(hr)) return hr;  // refused before the call ran (its identity, say)
        status = r.u32();
        uint32_t size = r.u32();
        if (!r.ok || size > r.left) return RPC_E_INVALID_DATA;
        if (FAILED(hr)) return size == r.left ? hr : RPC_E_INVALID_DATA;
        // After the reply: nothing (also what an older server sends), or the call's error information.
        std::optional<detail::CallError> error;
        if (size < r.left) {
            auto decoded = detail::decodeCallError({r.p + size, r.left - size});
            if (!decoded) return decoded.hr();
            error = std::move(*decoded);
        }
        void* reply = CoTaskMemAlloc(size ? size : 1);
        if (!reply) return E_OUTOFMEMORY;
        if (size) std::memcpy(reply, r.p, size);
        message.Buffer = reply;
        message.cbBuffer = size;
        detail::setReplyError(std::move(error));
        return S_OK;
    }
    HRESULT remQueryInterface(const IPID& ipid, REFIID riid, uint32_t refs, IPID& result) override {
        Writer w(kQuery, 0);
        w.guid(ipid);
        w.guid(riid);
        w.u32(refs);
        std::vector<uint8_t> body;
        HRESULT hr = exchange(w, body);
        if (FAILED(hr)) return hr;
        Reader r{body.data(), body.size()};
        hr = HRESULT(r.u32());
        if (FAILED(hr)) return r.ok ? hr : RPC_E_INVALID_DATA;
        result = r.guid();
        return r.ok ? hr : RPC_E_INVALID_DATA;
    }
    HRESULT remAddRef(const IPID& ipid, uint32_t refs) override {
        Writer w(kAddRef, 0);
        w.guid(ipid);
        w.u32(refs);
        std::vector<uint8_t> body;
        HRESULT hr = exchange(w, body);
        if (FAILED(hr)) return hr;
        Reader r{body.data(), body.size()};
        hr = HRESULT(r.u32());
        return r.ok ? hr : RPC_E_INVALID_DATA;
    }
    void remRelease(const IPID& ipid, uint32_t refs) override {
        Writer w(kRelease, 0);
        w.guid(ipid);
        w.u32(refs);
        send(w.finish());
    }
    void adoptRefs(const IPID& ipid, uint32_t refs) override {
        if (!refs) return;
        Writer w(kAdopt, 0);
        w.guid(ipid);
        w.u32(refs);
        send(w.finish());
    }
    DWORD destContext() const override { return MSHCTX_LOCAL; }

private:
    bool send(const std::vector<uint8_t>& bytes) {
        std::lock_guard lock(writeMutex_);
        if (dead_) return false;
        if (writeAll(fd_, bytes.data(), bytes.size())) return true;
        ::shutdown(fd_, SHUT_RDWR);  // the stream is cut mid-frame: whoever reads finds it dead
        return false;
    }

    HRESULT exchange(Writer& w, std::vector<uint8_t>& body) {
        auto p = takePending();
        if (!p->event) return E_OUTOFMEMORY;
        auto mine = currentApartment();
        p->pumps = mine && mine->kind() == ApartmentKind::SingleThreaded;
        uint64_t id;
        {
            std::lock_guard lock(mutex_);
            if (dead_) return RPC_E_SERVER_DIED_DNE;
            id = ++nextId_;
            pending_[id] = p;
        }
        std::memcpy(w.bytes.data() + 5, &id, 8);
        if (!send(w.finish())) {
            std::lock_guard lock(mutex_);
            pending_.erase(id);
            return RPC_E_SERVER_DIED_DNE;
        }
        if (p->pumps) {
            {
                std::lock_guard lock(mutex_);
                if (!reading_) wakeHelperLocked();
            }
            waitPumping(*p);
        } else {
            std::unique_lock lock(mutex_);
            while (!p->done.load()) {
                if (!reading_) {
                    reading_ = true;
                    lock.unlock();
                    readReplies(p.get());
                    lock.lock();
                    continue;
                }
                lock.unlock();
                WaitForSingleObject(p->event, INFINITE);
                lock.lock();
            }
        }
        if (!p->ok) return RPC_E_SERVER_DIED_DNE;
        body = std::move(p->body);
        return S_OK;
    }

    void finish(const std::shared_ptr<Pending>& p, bool ok, std::vector<uint8_t> body) {
        p->ok = ok;
        p->body = std::move(body);
        p->done.store(true);
        SetEvent(p->event);
    }

    // Under mutex_: the helper thread is to read (started at first need).
    void wakeHelperLocked() {
        helperWanted_ = true;
        if (!helperStarted_) {
            helperStarted_ = true;
            auto self = shared_from_this();
            std::thread([self] { self->helper(); }).detach();
        } else {
            helperWake_.notify_one();
        }
    }

    // Under mutex_, after a reader stopped: someone reads for the calls still waiting.
    void passReadingOnLocked() {
        if (pending_.empty()) return;
        for (auto& [_, q] : pending_)
            if (!q->pumps) {
                SetEvent(q->event);  // it wakes, finds nobody reading and reads
                return;
            }
        wakeHelperLocked();
    }

    // The helper: reads while single-threaded callers wait, sleeps otherwise.
    void helper() {
        std::unique_lock lock(mutex_);
        for (;;) {
            helperWake_.wait(lock, [&] { return dead_ || (helperWanted_ && !reading_); });
            if (dead_) return;
            helperWanted_ = false;
            if (pending_.empty()) continue;
            reading_ = true;
            lock.unlock();
            readReplies(nullptr);
            lock.lock();
        }
    }

    // Reads replies (this thread holds the reading) until own's has come, or, for the helper (own null),
    // until no call waits. The connection dies with the first frame that is not a reply.
    void readReplies(Pending* own) {
        Kind kind;
        uint64_t id;
        std::vector<uint8_t> body;
        while (reader_.next(kind, id, body) && kind == kReply) {
            std::shared_ptr<Pending> p;
            {
                std::lock_guard lock(mutex_);
                auto it = pending_.find(id);
                if (it != pending_.end()) {
                    p = std::move(it->second);
                    pending_.erase(it);
                }
                if (p && p.get() == own) {
                    p->ok = true;
                    p->body = std::move(body);
                    p->done.store(true);
                    reading_ = false;
                    passReadingOnLocked();
                    return;
                }
                if (!own && pending_.empty() && p) {
                    reading_ = false;
                    finish(p, true, std::move(body));
                    return;
                }
            }
            if (p) finish(p, true, std::move(body));
            body = {};
        }
        std::map<uint64_t, std::shared_ptr<Pending>> orphans;
        {
            std::lock_guard lock(mutex_);
            dead_ = true;
            reading_ = false;
            orphans.swap(pending_);
            helperWake_.notify_all();
        }
        ::shutdown(fd_, SHUT_RDWR);
        for (auto& [_, p] : orphans) finish(p, false, {});
    }

    const int fd_;
    FrameReader reader_{fd_};  // used by the thread that holds the reading only
    std::mutex mutex_, writeMutex_;
    std::condition_variable helperWake_;
    std::atomic<bool> dead_{false};
    bool reading_ = false;  // a thread reads replies now
    bool helperStarted_ = false, helperWanted_ = false;
    uint64_t nextId_ = 0;
    std::map<uint64_t, std::shared_ptr<Pending>> pending_;
};

class SocketTransport final : public Transport {
public:
    std::string_view name() const override { return "local-socket"; }
    bool reaches(const StringBinding& binding) const override {
        return binding.towerId == TOWER_LOCAL && !binding.address.empty() &&
               binding.address.size() < sizeof(sockaddr_un{}.sun_path);
    }
    HRESULT connect(const StringBinding& binding, OXID, std::shared_ptr<Connection>& out) override {
        if (!reaches(binding)) return RPC_E_DISCONNECTED;
        // A peer that calls us back needs an address of ours.
        startSocketListener();
        const std::string path = narrow(binding.address);
        std::lock_guard lock(mutex_);
        auto it = connections_.find(path);
        if (it != connections_.end() && !it->second->dead()) {
            out = it->second;
            return S_OK;
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return RPC_E_DISCONNECTED;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peerIsUs(fd)) {
            ::close(fd);
            return RPC_E_SERVER_DIED_DNE;
        }
        auto c = std::make_shared<SocketConnection>(fd);
        c->start();
        connections_[path] = c;
        out = c;
        return S_OK;
    }
    bool isLocalProcess(const StringBinding& binding) const override {
        std::lock_guard lock(listenMutex());
        return binding.towerId == TOWER_LOCAL && binding.address == listening();
    }

    static std::mutex& listenMutex() {
        static std::mutex* m = new std::mutex;
        return *m;
    }
    static std::u16string& listening() {
        static std::u16string* s = new std::u16string;
        return *s;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SocketConnection>> connections_;
};

void acceptLoop(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (!peerIsUs(fd)) {
            ::close(fd);
            continue;
        }
        auto c = std::make_shared<ServedConnection>(fd);
        if (!c->open()) continue;  // closes the socket: the peer sees the connection go
        std::thread([c] { c->run(); }).detach();
    }
}

}  // namespace

std::shared_ptr<Transport> makeSocketTransport() { return std::make_shared<SocketTransport>(); }

HRESULT startSocketListener() {
    std::lock_guard lock(SocketTransport::listenMutex());
    std::string dir;
    try {
        dir = machine::path("sockets");
    } catch (...) {
        return E_FAIL;
    }
    // Listening already, unless the socket went with its machine directory (a process that moves to
    // another machine directory, as tests do): then a new one replaces it.
    std::u16string& current = SocketTransport::listening();
    if (!current.empty()) {
        const std::string path = narrow(current);
        struct stat was{};
        if (path.starts_with(dir + "/") && ::lstat(path.c_str(), &was) == 0 && S_ISSOCK(was.st_mode)) return S_OK;
        removeLocalBinding(StringBinding{TOWER_LOCAL, current});
        current.clear();
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return E_FAIL;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return E_ACCESSDENIED;
    ::chmod(dir.c_str(), 0700);
    const GUID g = newGuid();
    char name[64];
    std::snprintf(name, sizeof name, "/%d-%08x.sock", int(getpid()), unsigned(g.Data1));
    const std::string path = dir + name;
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return E_FAIL;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return E_FAIL;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return E_FAIL;
    }
    std::thread([fd] { acceptLoop(fd); }).detach();
    std::u16string address(path.begin(), path.end());
    SocketTransport::listening() = address;
    addLocalBinding(StringBinding{TOWER_LOCAL, std::move(address)});
    return S_OK;
}

}  // namespace trellis::com
