// The class object of a test fixture's class: makes a new T (no aggregation) for each CreateInstance.
#pragma once

#include "base/object.h"

namespace trellis::testing {

template <class T>
class FixtureFactory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        T* object = makeObject<T>();
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// DllGetClassObject's answer for T's class.
template <class T>
HRESULT fixtureClassObject(REFIID riid, void** ppv) {
    auto* factory = makeObject<FixtureFactory<T>>();
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

}  // namespace trellis::testing
