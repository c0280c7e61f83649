#include "tallyon.h"

#include <iostream>
#include <memory>
#include <new>
#include <vector>

#include "base/hresult.h"

namespace duetica {

namespace {

// Tallyon counts no references, so no client can ever tell it to go: every object lives until the
// program ends. The module keeps the objects it handed out and frees them then, so that nothing is lost.
std::vector<std::unique_ptr<Tallyon>>& liveObjects() {
    static std::vector<std::unique_ptr<Tallyon>> objects;
    return objects;
}

}  // namespace

// ---- Tallyon

HRESULT Tallyon::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_ICalc || riid == IID_IUnknown) {
        *ppv = static_cast<ICalc*>(this);
    } else if (riid == IID_IFinancial) {
        *ppv = static_cast<IFinancial*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    static_cast<ICalc*>(this)->AddRef();
    return S_OK;
}

ULONG Tallyon::AddRef() {
    std::cout << "TALLYON AddRef \n";
    return 0;
}

ULONG Tallyon::Release() {
    std::cout << "TALLYON release \n ";
    return 0;
}

HRESULT Tallyon::Add(int32_t a, int32_t b, int32_t* result) {
    std::cout << "add \n ";
    if (!result) return E_POINTER;
    *result = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));  // wraps, no UB
    return S_OK;
}

HRESULT Tallyon::Subtract(int32_t a, int32_t b, int32_t* result) {
    std::cout << "Subtract \n ";
    if (!result) return E_POINTER;
    *result = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    return S_OK;
}

HRESULT Tallyon::Mortgage(int32_t first, int32_t second, int32_t third, int32_t* result) {
    std::cout << "mortage \n " << second << '\n';
    if (!result) return E_POINTER;
    *result = -22;
    return S_OK;
}

// ---- CalcClassFactory

CalcClassFactory g_calcFactory;

HRESULT CalcClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IClassFactory || riid == IID_IUnknown) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CalcClassFactory::AddRef() { return 1; }
ULONG CalcClassFactory::Release() { return 1; }

HRESULT CalcClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    std::unique_ptr<Tallyon> made(new (std::nothrow) Tallyon);
    if (!made) return E_OUTOFMEMORY;
    Tallyon* object = made.get();
    auto& objects = liveObjects();
    try {
        objects.push_back(std::move(made));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;  // `made` still owns the object and frees it
    }
    HRESULT hr = object->QueryInterface(riid, ppv);
    if (FAILED(hr)) objects.pop_back();  // no one holds it: freed here
    return hr;
}

HRESULT CalcClassFactory::LockServer(BOOL) { return S_OK; }

std::size_t liveTallyonCount() { return liveObjects().size(); }

// ---- The class-object lookup

HRESULT GetCalcClassObject(REFCLSID rclsid, DWORD, COSERVERINFO*, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (rclsid != CLSID_Tallyon) {
        *ppv = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_calcFactory.QueryInterface(riid, ppv);
}

}  // namespace duetica
