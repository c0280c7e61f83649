// The chain's activator of configured classes (at order::ApplicationHost): a class installed in a COM+
// server application is served by that application's host process, started when it does not run, for
// any request that allows a local server (CLSCTX_LOCAL_SERVER, CLSCTX_ALL, ...). A class of a library
// application, a request for in-process servers only, and the host's own classes inside the host go on
// down the chain. The library adds it when it loads; platform/com loads the library when the machine has
// a catalog (docs/activation.md).
#include <optional>

#include "complus/application_host.h"
#include "complus/catalog.h"
#include "complus/class_answers.h"
#include "complus/comadmin_errors.h"
#include "com/activation.h"
#include "kernel/machine.h"

namespace trellis::complus {

namespace {

struct ServerClass {
    GUID appId;
};

// The application of a configured class of a server application, or none.
std::optional<ServerClass> serverClassOf(REFCLSID clsid) {
    auto configured = findConfiguredClass(clsid);
    if (!configured) return std::nullopt;
    const Value* activation = configured->application.find("Activation");
    auto id = parseGuid(std::u16string_view(configured->application.key));
    if (id && activation && activation->number == 1) return ServerClass{*id};
    return std::nullopt;
}

class ConfiguredActivator final : public com::Activator {
public:
    std::string_view name() const override { return "application-host"; }

    HRESULT getClassObject(const com::ActivationRequest& request, com::ClassObject& result) override {
        if (!(request.context & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
        auto served = cache_.lookUp(request.clsid, serverClassOf);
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
    ClassAnswers<ServerClass> cache_;
};

const bool registered = [] {
    com::addActivator(com::order::ApplicationHost, std::make_shared<ConfiguredActivator>());
    return true;
}();

}  // namespace

}  // namespace trellis::complus
