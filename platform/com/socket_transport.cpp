// The transport between processes: each process that exports objects listens on a Unix stream socket in
// the machine directory (sockets/, 0700) and names it in its OBJREFs. Only peers of our own uid are
// served. Frames are length-prefixed; a request carries a call id so that calls nest (callbacks) and
// overlap on one connection. A connection's references are given back when its peer goes away.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "com/apartment.h"
#include "com/socket_transport.h"
#include "com/transports.h"
#include "kernel/machine.h"
#include "kernel/message.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

namespace trellis::com {

namespace {

constexpr uint32_t kMaxFrame = 64u << 20;

enum Kind : uint8_t { kCall = 1, kQuery = 2, kAddRef = 3, kRelease = 4, kAdopt = 5, kReply = 0x80 };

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

bool readAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// A frame body: kind, call id, then the kind's fields.
struct Writer {
    std::vector<uint8_t> bytes;
    Writer(Kind kind, uint64_t id) {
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

// One frame; false when the peer is gone or sent something malformed.
bool readFrame(int fd, Kind& kind, uint64_t& id, std::vector<uint8_t>& body) {
    uint32_t n = 0;
    if (!readAll(fd, reinterpret_cast<uint8_t*>(&n), 4) || n < 9 || n > kMaxFrame) return false;
    body.resize(n);
    if (!readAll(fd, body.data(), n)) return false;
    kind = Kind(body[0]);
    std::memcpy(&id, body.data() + 1, 8);
    body.erase(body.begin(), body.begin() + 9);
    return true;
}

bool peerIsUs(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

// ---- The serving side: one thread per accepted connection, one per request it carries.

class ServedConnection : public std::enable_shared_from_this<ServedConnection> {
public:
    explicit ServedConnection(int fd) : fd_(fd) {}
    ~ServedConnection() { ::close(fd_); }

    void run() {
        Kind kind;
        uint64_t id;
        std::vector<uint8_t> body;
        while (readFrame(fd_, kind, id, body)) {
            if (kind == kRelease || kind == kAdopt) {
                handle(kind, id, std::move(body));  // quick, and keeps releases in order
                continue;
            }
            auto self = shared_from_this();
            std::thread([self, kind, id, b = std::move(body)]() mutable { self->handle(kind, id, std::move(b)); })
                .detach();
            body.clear();
        }
        ::shutdown(fd_, SHUT_RDWR);
        // The peer is gone: what it still held is given back.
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

    void reply(Writer& w) {
        std::lock_guard lock(writeMutex_);
        auto& bytes = w.finish();
        writeAll(fd_, bytes.data(), bytes.size());
    }

    void handle(Kind kind, uint64_t id, std::vector<uint8_t> body) {
        Reader r{body.data(), body.size()};
        Writer w(kReply, id);
        switch (kind) {
        case kCall: {
            IPID ipid = r.guid();
            IID iid = r.guid();
            RPCOLEMESSAGE m{};
            m.iMethod = r.u32();
            m.dataRepresentation = r.u32();
            uint32_t size = r.u32();
            if (!r.ok || size != r.left) return fail(w, RPC_E_INVALID_DATA);
            m.Buffer = size ? const_cast<uint8_t*>(r.p) : nullptr;
            m.cbBuffer = size;
            ULONG status = 0;
            HRESULT hr = invokeExported(ipid, iid, m, status);
            w.u32(uint32_t(hr));
            w.u32(status);
            if (SUCCEEDED(hr)) {
                w.u32(m.cbBuffer);
                w.put(m.Buffer, m.cbBuffer);
                CoTaskMemFree(m.Buffer);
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
    std::mutex mutex_, writeMutex_;
    std::map<IPID, int64_t, GuidLess> held_;
    bool closed_ = false;
};

// ---- The calling side.

struct Pending {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> done{false};
    bool ok = false;
    std::vector<uint8_t> body;
    ~Pending() {
        if (event) CloseHandle(event);
    }
};

// Waits for the reply; a single-threaded caller dispatches its messages meanwhile (calls into its
// apartment from the peer among them). A WM_QUIT seen meanwhile is posted again afterwards.
void waitPumping(Pending& p) {
    auto mine = currentApartment();
    const bool modal = mine && mine->kind() == ApartmentKind::SingleThreaded;
    bool quit = false;
    int quitCode = 0;
    while (!p.done.load()) {
        if (!modal) {
            WaitForSingleObject(p.event, INFINITE);
            continue;
        }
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

    void start() {
        auto self = shared_from_this();
        std::thread([self] { self->readReplies(); }).detach();
    }
    bool dead() const { return dead_.load(); }

    HRESULT sendReceive(const IPID& ipid, REFIID riid, RPCOLEMESSAGE& message, ULONG& status) override {
        Writer w(kCall, 0);
        w.guid(ipid);
        w.guid(riid);
        w.u32(message.iMethod);
        w.u32(message.dataRepresentation);
        w.u32(message.cbBuffer);
        w.put(message.Buffer, message.cbBuffer);
        std::vector<uint8_t> body;
        HRESULT hr = exchange(w, body);
        if (FAILED(hr)) return hr;
        Reader r{body.data(), body.size()};
        hr = HRESULT(r.u32());
        status = r.u32();
        uint32_t size = r.u32();
        if (!r.ok || size != r.left) return RPC_E_INVALID_DATA;
        if (FAILED(hr)) return hr;
        void* reply = CoTaskMemAlloc(size ? size : 1);
        if (!reply) return E_OUTOFMEMORY;
        if (size) std::memcpy(reply, r.p, size);
        message.Buffer = reply;
        message.cbBuffer = size;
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
        return !dead_ && writeAll(fd_, bytes.data(), bytes.size());
    }

    HRESULT exchange(Writer& w, std::vector<uint8_t>& body) {
        auto p = std::make_shared<Pending>();
        if (!p->event) return E_OUTOFMEMORY;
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
        waitPumping(*p);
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

    void readReplies() {
        Kind kind;
        uint64_t id;
        std::vector<uint8_t> body;
        while (readFrame(fd_, kind, id, body) && kind == kReply) {
            std::shared_ptr<Pending> p;
            {
                std::lock_guard lock(mutex_);
                auto it = pending_.find(id);
                if (it == pending_.end()) continue;
                p = it->second;
                pending_.erase(it);
            }
            finish(p, true, std::move(body));
        }
        std::map<uint64_t, std::shared_ptr<Pending>> orphans;
        {
            std::lock_guard lock(mutex_);
            dead_ = true;
            orphans.swap(pending_);
        }
        ::shutdown(fd_, SHUT_RDWR);
        for (auto& [_, p] : orphans) finish(p, false, {});
    }

    const int fd_;
    std::mutex mutex_, writeMutex_;
    std::atomic<bool> dead_{false};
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
