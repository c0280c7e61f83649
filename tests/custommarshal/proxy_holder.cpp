// A client of CustomMarsh that holds its proxy for as long as the test says: it creates the object through
// COM (which starts Morvane), makes one call, prints its result and waits for the end of standard input;
// then it releases the proxy and ends. A test that kills it instead leaves a client that died holding it.
#include <cstdio>
#include <unistd.h>

#include "com/com.h"

#include "Morvane.h"

int main() {
    CoInitialize(nullptr);
    ICustomMarsh* proxy = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_CustomMarsh, nullptr, CLSCTX_LOCAL_SERVER, IID_ICustomMarsh,
                                  reinterpret_cast<void**>(&proxy));
    if (FAILED(hr)) {
        std::fprintf(stderr, "creation failed: 0x%08X\n", unsigned(hr));
        return 1;
    }
    int32_t r = 0;
    hr = proxy->Add(1, 2, &r);
    std::printf("%s %d\n", SUCCEEDED(hr) ? "holding" : "failed", int(r));
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    proxy->Release();
    return 0;
}
