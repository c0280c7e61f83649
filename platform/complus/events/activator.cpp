// Activation of event classes: a class installed in the catalog as an event class is served by the event
// system, in the creator's apartment, whatever its own library would make. Registered into COM's chain
// when this library loads, ahead of the other COM+ activators (docs/events.md).
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "base/text.h"
#include "com/activation.h"
#include "complus/catalog.h"
#include "complus/events/event_system.h"
#include "kernel/machine.h"

namespace trellis::complus::events {

namespace {

// Before the configured classes of server applications: an event class installed in a server
// application still gives its event object in the creator's process.
constexpr int kPlace = com::order::ApplicationHost - 10;

class EventClassFactory final : public Object<IClassFactory> {
public:
    EventClassFactory(CLSID clsid, std::string file, std::u16string multiFilter)
        : clsid_(clsid), file_(std::move(file)), multiFilter_(std::move(multiFilter)) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        std::shared_ptr<const EventClass> cls;
        TRELLIS_TRY(eventClassOf(clsid_, file_, cls));
        return makeEventObject(std::move(cls), multiFilter_, riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }  // the platform library is never unloaded

private:
    const CLSID clsid_;
    const std::string file_;
    const std::u16string multiFilter_;
};

std::u16string textOf(const CatalogEntry& e, const char* property) {
    const Value* v = e.find(property);
    return v && v->vt == VT_BSTR ? v->text : std::u16string();
}

// What activation needs of an event class, read from its catalog entry.
struct EventClassEntry {
    std::string file;            // the class's library, whose type library describes it
    std::u16string multiFilter;  // MultiInterfacePublisherFilterCLSID
};

// The catalog files as they stand: while the stamp holds, nothing was committed to the catalog, and the
// answers read before stand too (a warm activation reads no catalog).
struct Stamp {
    struct File {
        bool exists = false;
        ino_t inode = 0;
        off_t size = 0;
        int64_t mtime = 0;
        friend bool operator==(const File&, const File&) = default;
    };
    std::string directory;
    File db, wal;
    friend bool operator==(const Stamp&, const Stamp&) = default;

    static File of(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return {};
        return {true, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
};

class EventClassActivator final : public com::Activator {
public:
    std::string_view name() const override { return "event system"; }

    HRESULT getClassObject(const com::ActivationRequest& request, com::ClassObject& result) override {
        if (!(request.context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
            return REGDB_E_CLASSNOTREG;
        auto entry = lookUp(request.clsid);
        if (!entry) return REGDB_E_CLASSNOTREG;
        auto factory = ComPtr<IClassFactory>::adopt(
            makeObject<EventClassFactory>(request.clsid, std::move(entry->file), std::move(entry->multiFilter)));
        void* object = nullptr;
        TRELLIS_TRY(factory->QueryInterface(request.iid, &object));
        result.object = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(object));
        result.model = com::ThreadingModel::Both;
        result.servedContext = CLSCTX_INPROC_SERVER;
        result.server.clear();
        result.activator = std::string(name());
        result.apartment = request.apartment;
        return S_OK;
    }

private:
    std::optional<EventClassEntry> lookUp(REFCLSID clsid) {
        Stamp now;
        try {
            now.directory = machine::directory();
        } catch (const std::exception&) {
            return std::nullopt;
        }
        now.db = Stamp::of(now.directory + "/catalog.db");
        now.wal = Stamp::of(now.directory + "/catalog.db-wal");
        // A machine without a catalog has no event classes; looking would make the catalog.
        if (!now.db.exists) return std::nullopt;
        std::lock_guard lock(mutex_);
        if (!(now == stamp_)) {
            answers_.clear();
            stamp_ = now;
        }
        if (auto it = answers_.find(clsid); it != answers_.end()) return it->second;
        std::optional<EventClassEntry> answer;
        if (auto configured = findConfiguredClass(clsid)) {
            const Value* isEvent = configured->component.find("IsEventClass");
            if (isEvent && isEvent->isTrue())
                answer = EventClassEntry{toUtf8(textOf(configured->component, "DLL")),
                                         textOf(configured->component, "MultiInterfacePublisherFilterCLSID")};
        }
        return answers_[clsid] = answer;
    }

    std::mutex mutex_;
    Stamp stamp_;
    std::map<CLSID, std::optional<EventClassEntry>> answers_;
};

struct Registration {
    Registration() { com::addActivator(kPlace, std::make_shared<EventClassActivator>()); }
} registration;

}  // namespace

}  // namespace trellis::complus::events
