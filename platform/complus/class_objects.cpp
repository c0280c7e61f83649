// The class objects of the library's creatable classes, served to COM as system classes through the
// export TrellisGetClassObject (the table in platform/com/system_classes.cpp names it).
#include "admin_objects.h"

namespace trellis::complus {

IUnknown* makeRunningList();

namespace {

class Factory final : public Object<IClassFactory> {
public:
    using Make = IUnknown* (*)();
    explicit Factory(Make make) : make_(make) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        IUnknown* object = make_();
        if (!object) return E_OUTOFMEMORY;
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }  // the platform library is never unloaded

private:
    Make make_;
};

IUnknown* makeCatalog() { return static_cast<ICOMAdminCatalog*>(makeObject<AdminCatalog>()); }

}  // namespace

}  // namespace trellis::complus

extern "C" TRELLIS_EXPORT HRESULT TrellisGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    using namespace trellis::complus;
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    Factory::Make make = nullptr;
    if (IsEqualCLSID(clsid, CLSID_COMAdminCatalog))
        make = makeCatalog;
    else if (IsEqualCLSID(clsid, CLSID_MtsGrp))
        make = makeRunningList;
    else
        return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = trellis::makeObject<Factory>(make);
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}
