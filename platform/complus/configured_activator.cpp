// The chain's activator of configured classes (at order::ApplicationHost): a class installed in a COM+
// server application is served by that application's host process, started when it does not run, for
// any request that allows a local server (CLSCTX_LOCAL_SERVER, CLSCTX_ALL, ...). A class of a library
// application, a request for in-process servers only, and the host's own classes inside the host go on
// down the chain. The library adds it when it loads; platform/com loads the library when the machine has
// a catalog (docs/activation.md).
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "complus/application_host.h"
#include "complus/catalog.h"
#include "complus/comadmin_errors.h"
#include "com/activation.h"
#include "kernel/machine.h"

namespace trellis::complus {

namespace {

// What the catalog files look like now: while it stands, nothing has been committed to the catalog.
struct Stamp {
    std::string directory;
    struct File {
        bool exists = false;
        ino_t inode = 0;
        off_t size = 0;
        int64_t mtime = 0;
        friend bool operator==(const File&, const File&) = default;
    } db, wal;
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp::File stampOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct ServerClass {
    GUID appId;
};

// Answers per class, kept while the catalog's files stand as they were.
class ClassCache {
public:
    std::optional<ServerClass> lookUp(REFCLSID clsid) {
        Stamp now;
        try {
            now.directory = machine::directory();
        } catch (const std::exception&) {
            return std::nullopt;
        }
        now.db = stampOf(now.directory + "/catalog.db");
        if (!now.db.exists) return std::nullopt;  // no catalog: nothing is configured (and none is made)
        now.wal = stampOf(now.directory + "/catalog.db-wal");
        {
            std::lock_guard lock(mutex_);
            if (!(now == stamp_)) {
                answers_.clear();
                stamp_ = now;
            }
            if (auto it = answers_.find(clsid); it != answers_.end()) return it->second;
        }
        std::optional<ServerClass> answer;
        if (auto configured = findConfiguredClass(clsid)) {
            const Value* activation = configured->application.find("Activation");
            auto id = parseGuid(std::u16string_view(configured->application.key));
            if (id && activation && activation->number == 1) answer = ServerClass{*id};
        }
        std::lock_guard lock(mutex_);
        if (now == stamp_) answers_[clsid] = answer;
        return answer;
    }

private:
    std::mutex mutex_;
    Stamp stamp_;
    std::map<CLSID, std::optional<ServerClass>> answers_;
};

class ConfiguredActivator final : public com::Activator {
public:
    std::string_view name() const override { return "application-host"; }

    HRESULT getClassObject(const com::ActivationRequest& request, com::ClassObject& result) override {
        if (!(request.context & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
        auto served = cache_.lookUp(request.clsid);
        if (!served || hostsApplication(served->appId)) return REGDB_E_CLASSNOTREG;
        void* object = nullptr;
        HRESULT hr = withRunningHost(served->appId, [&] {
            return com::findPublishedClassObject(request.clsid, request.iid, &object);
        });
        // A host that runs without serving the class (installed after the host started).
        if (hr == REGDB_E_CLASSNOTREG) hr = CO_E_SERVER_EXEC_FAILURE;
        if (FAILED(hr)) return hr;
        result.object = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(object));
        result.servedContext = CLSCTX_LOCAL_SERVER;
        result.server = hostProgram();
        return S_OK;
    }

private:
    ClassCache cache_;
};

const bool registered = [] {
    com::addActivator(com::order::ApplicationHost, std::make_shared<ConfiguredActivator>());
    return true;
}();

}  // namespace

}  // namespace trellis::complus
