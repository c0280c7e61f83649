// Morvedrive: the console client of CustomMarsh. Creates it through COM (which starts Morvane) and calls
// its three operations in 101 passes, three lines each.
//
// A failed call (the proxy reports a failed exchange) is caught here: "Terminating application. " is
// printed, the HRESULT goes to standard error, and the exit code is 1.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "support/comdef.h"

#include "Morvane.h"

int main() {
    CoInitialize(nullptr);
    try {
        ICustomMarshPtr pICustomMarsh;
        HRESULT hr = CoCreateInstance(CLSID_CustomMarsh, nullptr,
                                      CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                                      IID_ICustomMarsh, reinterpret_cast<void**>(&pICustomMarsh));
        if (hr != S_OK) {
            std::cout << "Problem obtaining ICustomMarsh." << std::endl;
            std::cout << "Terminating application. " << std::endl;
            return 1;
        }
        for (int32_t i = 0; i <= 100; ++i) {
            char text[12];
            std::memcpy(text, "HeLlO wOrLd", 12);
            int32_t r = pICustomMarsh->Add(1, i);
            std::printf("Custom Add says: 1+%i = %i\n", i, r);
            r = pICustomMarsh->Subtract(1, i);
            std::printf("Custom Subtract says: 1-%i = %i\n", i, r);
            std::printf("Custom ToUpper: %s", text);
            pICustomMarsh->ToUpper(int32_t(std::strlen(text)), text);
            std::printf("-> %s\n", text);
            std::fflush(stdout);
        }
        pICustomMarsh.Release();
        return 0;
    } catch (const _com_error& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "Morvedrive: a call failed with 0x%08X\n", static_cast<unsigned>(e.Error()));
        std::cout << "Terminating application. " << std::endl;
        return 1;
    }
}
