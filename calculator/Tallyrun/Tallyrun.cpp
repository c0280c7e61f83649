// Tallyrun: the console client of the calculator server. Creates Tallyon's Calc, calls Add and
// GetPrimeRate through the support library's wrappers and prints the results.
//
// A wrapper that throws (Tallyon's operations never fail) ends the program: the error is caught here,
// before any part of a result line is written, the line "Terminating application. " is printed, a
// diagnostic goes to standard error, and the exit code is 1.
#include <iostream>

#include "support/comdef.h"

#include "Tallyon.h"

int main() {
    CoInitialize(nullptr);
    try {
        ICalcPtr pICalc;
        IFinancialPtr pIFinancial;

        HRESULT hr = CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                                      IID_ICalc, reinterpret_cast<void**>(&pICalc));
        if (hr != S_OK) {
            std::cout << "Problem obtaining ICalc." << std::endl;
            std::cout << "Terminating application. " << std::endl;
            return 1;
        }

        int32_t sum = pICalc->Add(1, 2);
        std::cout << "ICalc Add says 1+2 = " << sum << std::endl;

        hr = pICalc->QueryInterface(IID_IFinancial, reinterpret_cast<void**>(&pIFinancial));
        if (hr != S_OK) {
            std::cout << "Problem obtaining IFinancial" << std::endl;
            std::cout << "Terminating application. " << std::endl;
            return 1;
        }

        float rate = pIFinancial->GetPrimeRate();
        std::cout << "IFinancial GetPrimeRate says the Prime Rate is: " << rate << std::endl;

        pICalc.Release();
        pIFinancial.Release();
        return 0;
    } catch (const _com_error& e) {
        std::cerr << "Tallyrun: a call failed with 0x" << std::hex << std::uppercase
                  << static_cast<uint32_t>(e.Error()) << std::dec << " (" << e.ErrorMessage() << ")" << std::endl;
        std::cout << "Terminating application. " << std::endl;
        return 1;
    }
}
