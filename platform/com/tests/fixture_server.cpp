// A tiny in-process server, written by hand the way a third party would: one class (CLSID_FixtureObject)
// with IFixture, a static class factory, a module lock count, DllGetClassObject and DllCanUnloadNow. Built
// without DllGetClassObject (FIXTURE_NO_GETCLASSOBJECT) for the missing-export case.
#include <time.h>

#include <atomic>

#include "fixture.h"
#include "kernel/module.h"

namespace {

std::atomic<LONG> locks{0};
std::atomic<LONG> attaches{0};

class Object final : public IFixture {
public:
    Object() { locks.fetch_add(1); }
    ~Object() { locks.fetch_sub(1); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IFixture)) {
            *ppv = static_cast<IFixture*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return count_.fetch_add(1) + 1; }
    ULONG Release() override {
        ULONG left = count_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    HRESULT Answer(LONG* value) override {
        if (!value) return E_POINTER;
        *value = 42;
        return S_OK;
    }

private:
    std::atomic<ULONG> count_{0};
};

class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: every outside reference is a module lock.
    ULONG AddRef() override { return ULONG(locks.fetch_add(1) + 1); }
    ULONG Release() override { return ULONG(locks.fetch_sub(1) - 1); }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* object = new Object;
        object->AddRef();
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            locks.fetch_add(1);
        else
            locks.fetch_sub(1);
        return S_OK;
    }
};

Factory factory;

[[maybe_unused]] HRESULT getClassObject(REFCLSID served, REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, served)) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, ppv);
}

}  // namespace

extern "C" BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        attaches.fetch_add(1);
        // Widens the window in which a second thread could load the library again.
        timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return TRUE;
}

STDAPI DllCanUnloadNow() { return locks.load() == 0 ? S_OK : S_FALSE; }

#ifndef FIXTURE_NO_GETCLASSOBJECT
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return getClassObject(CLSID_FixtureObject, rclsid, riid, ppv);
}
// A platform-library-style export: the same factory, as a system class.
STDAPI TrellisGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return getClassObject(CLSID_FixtureSystem, rclsid, riid, ppv);
}
#endif

STDAPI_(LONG) FixtureLocks() { return locks.load(); }
STDAPI_(LONG) FixtureAttaches() { return attaches.load(); }
