// Sumprobe: the console client of the aggregate. Creates Sumvault's AdvCalc, reaches Sumbase's IBasicCalc
// through it and prints one result of each interface. It always exits with 0.
//
// A failed call (these servers' operations never fail) throws a _com_error, caught before any part of its
// result line is written: a diagnostic goes to standard error.
#include <iostream>

#include "support/comdef.h"

#include "Sumbase.h"
#include "Sumvault.h"

namespace {

// The throwing form of a call whose result comes back through a plain [out] parameter (idlc makes
// wrappers for [out, retval] results only).
void check(HRESULT hr, IUnknown* object, REFIID iid) {
    if (FAILED(hr)) _com_issue_errorex(hr, object, iid);
}

}  // namespace

int main() {
    CoInitialize(nullptr);

    IAdvCalcPtr pIAdvCalc;
    IBasicCalcPtr pIBasicCalc;

    HRESULT hr = CoCreateInstance(CLSID_AdvCalc, nullptr, CLSCTX_INPROC_SERVER, IID_IAdvCalc,
                                  reinterpret_cast<void**>(&pIAdvCalc));
    if (hr != S_OK) {
        std::cout << "Could not get the Advanced calculator component. " << std::endl;
        return 0;
    }

    hr = pIAdvCalc->QueryInterface(IID_IBasicCalc, reinterpret_cast<void**>(&pIBasicCalc));
    if (hr != S_OK) {
        std::cout << "Could not get the Basic calculator component from the advanced one. " << std::endl;
        pIAdvCalc.Release();
        return 0;
    }

    try {
        int32_t product = 0;
        check(pIAdvCalc->Multiply(4, 5, &product), pIAdvCalc, IID_IAdvCalc);
        std::cout << "IAdvCalc says: 4 * 5 = " << product << std::endl;

        int32_t sum = 0;
        check(pIBasicCalc->Add(4, 5, &sum), pIBasicCalc, IID_IBasicCalc);
        std::cout << "IBasicCalc says: 4 + 5 = " << sum << std::endl;
    } catch (const _com_error& e) {
        std::cerr << "Sumprobe: a call failed with 0x" << std::hex << std::uppercase
                  << static_cast<uint32_t>(e.Error()) << std::dec << " (" << e.ErrorMessage() << ")" << std::endl;
    }

    pIAdvCalc.Release();
    pIBasicCalc.Release();
    return 0;
}
