// Duetica: a hand-written COM class with its class factory and a client, in one program.
// COM is initialised and uninitialised, but the class comes from the program's own lookup.
//
// The client checks every result: on a failure it writes what failed to standard error, calls nothing
// through the pointer it did not get, and ends with exit code 1. On the normal path the output is the
// Part's, byte for byte.
#include <cstdio>
#include <iostream>

#include "com/com.h"
#include "tallyon.h"

using namespace duetica;

namespace {

int fail(const char* what, HRESULT hr) {
    std::cout.flush();
    std::fprintf(stderr, "Duetica: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    CoUninitialize();
    return 1;
}

}  // namespace

int main() {
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        std::fprintf(stderr, "Duetica: CoInitialize failed: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }

    IClassFactory* factory = nullptr;
    hr = GetCalcClassObject(CLSID_Tallyon, 7, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return fail("GetCalcClassObject", hr);

    IFinancial* financial = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IFinancial, reinterpret_cast<void**>(&financial));
    factory->Release();
    if (FAILED(hr)) return fail("CreateInstance", hr);

    int32_t payment = 0;
    hr = financial->Mortgage(0, 0, 0, &payment);
    if (FAILED(hr)) {
        financial->Release();
        return fail("Mortgage", hr);
    }
    std::cout << "Mortgage is " << payment << '\n';

    ICalc* calc = nullptr;
    hr = financial->QueryInterface(IID_ICalc, reinterpret_cast<void**>(&calc));
    financial->Release();
    if (FAILED(hr)) return fail("QueryInterface(ICalc)", hr);

    int32_t sum = 0;
    hr = calc->Add(1, 2, &sum);  // the sum, 3, is not printed
    calc->Release();
    if (FAILED(hr)) return fail("Add", hr);

    CoUninitialize();
    return 0;
}
