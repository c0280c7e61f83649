#include "com/inproc_activator.h"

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

HRESULT InProcessActivator::fromRegistry(const ActivationRequest& request, const char* key, DWORD context,
                                         ClassObject& result) {
    const std::string path = "HKCR\\CLSID\\" + guidToString(request.clsid) + "\\" + key;
    // One read for the key's values (the default value is the path, ThreadingModel the model): the hot path
    // of every CoCreateInstance.
    std::vector<std::pair<std::string, std::string>> values;
    HRESULT hr = registry::queryValues(path, values);
    if (hr == S_FALSE) return REGDB_E_CLASSNOTREG;
    if (FAILED(hr)) return hr;  // the store cannot be read
    std::string file, modelText;
    for (const auto& [name, data] : values) {
        if (name.empty())
            file = data;
        else if (equalsNoCase(name, "ThreadingModel"))
            modelText = data;
    }
    const ThreadingModel model = parseThreadingModel(modelText);
    return placed(request, model, [&](const ActivationRequest& there, ClassObject& r) {
        ServerLibraries::Lease lease;
        HRESULT made = ServerLibraries::instance().acquire(file, *there.apartment, lease);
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
