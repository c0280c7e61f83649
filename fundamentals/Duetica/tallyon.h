// The class Tallyon, its class factory and the program's own class-object lookup. Every
// operation of Tallyon prints its text first, so that the console shows the order of the calls.
#pragma once

#include <cstddef>

#include "com/com.h"
#include "interfaces.h"

namespace duetica {

// Two table pointers: ICalc's, then IFinancial's. No data, no reference count: AddRef and Release only
// print. IFinancial's three IUnknown entries are the compiler's thunks to the class's own operations.
class Tallyon final : public ICalc, public IFinancial {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Add(int32_t a, int32_t b, int32_t* result) override;
    HRESULT Subtract(int32_t a, int32_t b, int32_t* result) override;
    HRESULT Mortgage(int32_t first, int32_t second, int32_t third, int32_t* result) override;
};

// No data; one global instance, never created or freed at run time. AddRef and Release return 1.
class CalcClassFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // CLASS_E_NOAGGREGATION for an outer object; E_OUTOFMEMORY when no object can be had.
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL lock) override;
};

extern CalcClassFactory g_calcFactory;

// How many Tallyon objects the factory has handed out (they live until the program ends).
std::size_t liveTallyonCount();

// The replacement for the run time's class-object lookup: the factory for CLSID_Tallyon, otherwise
// CLASS_E_CLASSNOTAVAILABLE. The context and the server information are not read.
HRESULT GetCalcClassObject(REFCLSID rclsid, DWORD context, COSERVERINFO* serverInfo, REFIID riid, void** ppv);

}  // namespace duetica
