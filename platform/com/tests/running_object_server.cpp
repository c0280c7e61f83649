// A process that registers an EventSource as the running object of CLSID_RunningTest and serves it:
// "running_object_server <ready-file> [weak]". It writes the ready file once registered, revokes the
// registration when the object's kRevoke is called, and serves until it is killed.
#include <cstdio>
#include <string>

#include <unistd.h>

#include "com/com.h"
#include "event_source.h"
#include "kernel/message.h"

using namespace trellis;

namespace {
DWORD g_cookie = 0;
void revokeRegistration() { RevokeActiveObject(g_cookie, nullptr); }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    const bool weak = argc > 2 && std::string(argv[2]) == "weak";
    auto* source = makeObject<testing::EventSource>(&revokeRegistration);
    HRESULT hr = RegisterActiveObject(static_cast<IDispatch*>(source), testing::CLSID_RunningTest,
                                      weak ? ACTIVEOBJECT_WEAK : ACTIVEOBJECT_STRONG, &g_cookie);
    static_cast<IDispatch*>(source)->Release();
    if (FAILED(hr)) return 4;
    const std::string path = argv[1], temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) return 5;
    std::fprintf(f, "%d\n", int(getpid()));
    std::fclose(f);
    if (std::rename(temp.c_str(), path.c_str()) != 0) return 6;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    CoUninitialize();
    return 0;
}
