// A publisher as a client program is built: it links COM only, not COM+, creates the fixture's event
// class and fires one call. Prints the call's result in eight hexadecimal digits.
#include <cstdio>

#include "EventFixture.h"
#include "com/com.h"

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    IQuote* quotes = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Quotes, nullptr, CLSCTX_INPROC_SERVER, IID_IQuote, reinterpret_cast<void**>(&quotes));
    if (FAILED(hr)) {
        std::printf("create %08X\n", unsigned(hr));
        return 1;
    }
    BSTR symbol = SysAllocString(u"DQE");
    hr = quotes->PriceChanged(symbol, 1.5);
    SysFreeString(symbol);
    quotes->Release();
    std::printf("%08X\n", unsigned(hr));
    CoUninitialize();
    return 0;
}
