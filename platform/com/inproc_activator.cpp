#include "com/inproc_activator.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "com/channel.h"
#include "com/server_libraries.h"
#include "com/system_classes.h"
#include "registry/registry.h"

namespace trellis::com {

HRESULT InProcessActivator::getClassObject(const ActivationRequest& request, ClassObject& result) {
    if (request.context & CLSCTX_INPROC_SERVER) {
        HRESULT hr = fromRegistry(request, "InprocServer32", CLSCTX_INPROC_SERVER, result);
        if (hr != REGDB_E_CLASSNOTREG) return hr;
        ThreadingModel model;
        if (SUCCEEDED(systemClassModel(request.clsid, model))) {
            return placed(request, model, [](const ActivationRequest& there, ClassObject& r) {
                HRESULT made = getSystemClassObject(there.clsid, there.iid, r);
                if (SUCCEEDED(made)) r.servedContext = CLSCTX_INPROC_SERVER;
                return made;
            }, result);
        }
    }
    if (request.context & CLSCTX_INPROC_HANDLER) {
        HRESULT hr = fromRegistry(request, "InprocHandler32", CLSCTX_INPROC_HANDLER, result);
        if (hr != REGDB_E_CLASSNOTREG) return hr;
    }
    return REGDB_E_CLASSNOTREG;
}

namespace {

// What HKCR\CLSID\{clsid}\InprocServer32 (or InprocHandler32) said, and the registry's generation when it
// was read: while the generation stands, activation reads no registry at all.
struct ServerRecord {
    uint64_t generation = 0;
    bool registered = false;
    std::string file;
    ThreadingModel model = ThreadingModel::None;
};

struct ServerQuestion {
    CLSID clsid;
    DWORD context;
    bool operator==(const ServerQuestion& o) const { return context == o.context && IsEqualGUID(clsid, o.clsid); }
};

struct ServerQuestionHash {
    size_t operator()(const ServerQuestion& q) const {
        uint64_t half[2];
        std::memcpy(half, &q.clsid, sizeof half);
        return std::hash<uint64_t>{}(half[0] ^ (half[1] * 0x9E3779B97F4A7C15ull) ^ q.context);
    }
};

// The process's answers, each replaced whole (a reader keeps the one it took while it uses it).
class ServerRecords {
public:
    std::shared_ptr<const ServerRecord> find(const ServerQuestion& q, uint64_t generation) {
        std::lock_guard lock(mutex_);
        auto found = records_.find(q);
        if (found == records_.end() || found->second->generation != generation) return nullptr;
        return found->second;
    }
    void keep(const ServerQuestion& q, std::shared_ptr<const ServerRecord> record) {
        std::lock_guard lock(mutex_);
        if (records_.size() >= kLimit) records_.clear();
        records_[q] = std::move(record);
    }

private:
    static constexpr size_t kLimit = 4096;  // a bound on the classes remembered; past it, start again
    std::mutex mutex_;
    std::unordered_map<ServerQuestion, std::shared_ptr<const ServerRecord>, ServerQuestionHash> records_;
};

ServerRecords& serverRecords() {
    static ServerRecords* records = new ServerRecords;  // never destroyed: activation may run during exit
    return *records;
}

// One read for the key's values (the default value is the path, ThreadingModel the model).
HRESULT readServer(const ActivationRequest& request, const char* key, ServerRecord& record) {
    const std::string path = "HKCR\\CLSID\\" + guidToString(request.clsid) + "\\" + key;
    std::vector<std::pair<std::string, std::string>> values;
    HRESULT hr = registry::queryValues(path, values);
    if (hr == S_FALSE) return S_OK;  // not registered
    if (FAILED(hr)) return hr;       // the store cannot be read
    std::string modelText;
    for (const auto& [name, data] : values) {
        if (name.empty())
            record.file = data;
        else if (equalsNoCase(name, "ThreadingModel"))
            modelText = data;
    }
    record.registered = true;
    record.model = parseThreadingModel(modelText);
    return S_OK;
}

}  // namespace

namespace {

// This thread's last answers, for the warm path: per class, context and apartment, the registration read
// under a generation and, when the class object is made in the caller's apartment, the ticket of its
// library. A hit takes no lock but the registry's one generation check and allocates nothing.
struct WarmServer {
    CLSID clsid = CLSID_NULL;
    DWORD context = 0;
    uint64_t apartment = 0;  // its id; 0: an empty slot (ids start above it)
    uint64_t generation = 0;
    std::shared_ptr<const ServerRecord> record;
    ServerLibraries::Ticket ticket;  // valid: made in the caller's apartment
};

}  // namespace

struct WarmServers {
    static constexpr unsigned kSlots = 8;
    WarmServer slots[kSlots];
    unsigned next = 0;

    WarmServer* find(REFCLSID clsid, DWORD context, uint64_t apartment, uint64_t generation) {
        for (WarmServer& w : slots)
            if (w.apartment == apartment && w.context == context && w.generation == generation &&
                IsEqualGUID(w.clsid, clsid))
                return &w;
        return nullptr;
    }
    // The slot of the question, or a fresh one in place of the oldest.
    WarmServer& slotFor(REFCLSID clsid, DWORD context, uint64_t apartment) {
        for (WarmServer& w : slots)
            if (w.apartment == apartment && w.context == context && IsEqualGUID(w.clsid, clsid)) return w;
        WarmServer& w = slots[next++ % kSlots];
        w = WarmServer();
        w.clsid = clsid;
        w.context = context;
        w.apartment = apartment;
        return w;
    }
};

WarmServers* makeWarmServers() { return new WarmServers; }
void dropWarmServers(WarmServers* warm) { delete warm; }

HRESULT InProcessActivator::fromRegistry(const ActivationRequest& request, const char* key, DWORD context,
                                         ClassObject& result) {
    // The hot path of every CoCreateInstance: the answer read before, while the registry has not moved.
    // The generation is taken before reading: a later commit moves it.
    const ActivationScope* scope = currentActivationScope();
    const uint64_t generation = scope ? scope->generation : registry::generation();
    const bool record = !scope || scope->record;
    const uint64_t apartment = request.apartment->id();
    // Outside an activation (the activator called directly) there is nothing to keep answers in.
    std::unique_ptr<WarmServers> spare;
    if (!scope || !scope->warm) spare = std::make_unique<WarmServers>();
    WarmServers& warmServers = spare ? *spare : *scope->warm;

    if (WarmServer* warm = warmServers.find(request.clsid, context, apartment, generation)) {
        if (!warm->record->registered) return REGDB_E_CLASSNOTREG;
        ServerLibraries::Lease lease;
        if (warm->ticket.valid() && ServerLibraries::instance().renew(warm->ticket, lease)) {
            // Taken before the server runs: a nested activation may reuse the slot.
            result.model = warm->record->model;
            if (record) {
                result.server = warm->record->file;
                result.apartment = request.apartment;
            }
            void* object = nullptr;
            HRESULT made = lease.getClassObject()(request.clsid, request.iid, &object);
            if (FAILED(made)) return made;  // *ppv of a failing server is not trusted
            if (!object) return E_UNEXPECTED;
            result.object = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(object));
            result.servedContext = context;
            return made;
        }
    }

    const ServerQuestion question{request.clsid, context};
    std::shared_ptr<const ServerRecord> found = serverRecords().find(question, generation);
    if (!found) {
        auto read = std::make_shared<ServerRecord>();
        read->generation = generation;
        HRESULT hr = readServer(request, key, *read);
        if (FAILED(hr)) return hr;  // a failure to read is not kept
        serverRecords().keep(question, read);
        found = std::move(read);
    }
    if (!found->registered) {
        WarmServer& warm = warmServers.slotFor(request.clsid, context, apartment);
        warm.generation = generation;
        warm.record = std::move(found);
        warm.ticket = {};
        return REGDB_E_CLASSNOTREG;
    }
    const std::string& file = found->file;
    const ThreadingModel model = found->model;
    const bool here = placement(model, request.apartment) == request.apartment;
    ServerLibraries::Ticket ticket;
    HRESULT hr = placed(request, model, [&](const ActivationRequest& there, ClassObject& r) {
        ServerLibraries::Lease lease;
        HRESULT made = ServerLibraries::instance().acquire(file, *there.apartment, lease, here ? &ticket : nullptr);
        if (FAILED(made)) return made;
        void* object = nullptr;
        made = lease.getClassObject()(there.clsid, there.iid, &object);
        if (FAILED(made)) return made;  // *ppv of a failing server is not trusted
        if (!object) return E_UNEXPECTED;
        r.object = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(object));
        r.model = model;
        r.servedContext = context;
        r.server = file;
        return made;
    }, result);
    // The library loaded and the registration stands: the next activation here needs neither looked up.
    if (ticket.valid() || !here) {
        WarmServer& warm = warmServers.slotFor(request.clsid, context, apartment);
        warm.generation = generation;
        warm.record = std::move(found);
        warm.ticket = std::move(ticket);
    }
    return hr;
}

HRESULT InProcessActivator::placed(const ActivationRequest& request, ThreadingModel model, const Make& make,
                                   ClassObject& result) {
    auto target = placement(model, request.apartment);
    if (!target) return CO_E_NOTINITIALIZED;
    if (target == request.apartment) {
        HRESULT hr = make(request, result);
        if (SUCCEEDED(hr)) result.apartment = target;
        return hr;
    }
    ActivationRequest there = request;
    there.apartment = target;
    ClassObject made;
    HRESULT answer = E_UNEXPECTED;
    std::vector<uint8_t> objref;
    HRESULT hr = target->execute([&] {
        answer = make(there, made);
        if (SUCCEEDED(answer)) {
            auto bytes = marshalInterface(made.object.get(), request.iid, MSHCTX_INPROC, MSHLFLAGS_NORMAL);
            if (bytes)
                objref = std::move(*bytes);
            else
                answer = bytes.hr();
        }
        made.object.reset();  // released where it lives
    });
    if (FAILED(hr)) return hr;
    if (FAILED(answer)) return answer;
    void* p = nullptr;
    hr = unmarshalInterface(objref, request.iid, &p);
    if (FAILED(hr)) return hr;
    result = std::move(made);
    result.object = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(p));
    result.apartment = target;
    return answer;
}

std::shared_ptr<Apartment> InProcessActivator::placement(ThreadingModel model, const std::shared_ptr<Apartment>& caller) {
    const bool fromSta = caller->kind() == ApartmentKind::SingleThreaded;
    switch (model) {
        case ThreadingModel::Both:
        case ThreadingModel::Neutral: return caller;
        case ThreadingModel::Free: return fromSta ? ensureMultithreadedApartment() : caller;
        case ThreadingModel::Apartment: return fromSta ? caller : hostApartment();
        case ThreadingModel::None:
            if (auto main = mainApartment()) return main;
            return hostApartment();
    }
    return caller;
}

}  // namespace trellis::com
