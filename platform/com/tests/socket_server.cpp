// A process that exports a class factory over the socket transport: writes its OBJREF (hex) to the file
// named by argv[1] and serves until the last of its objects is released.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "com/apartment.h"
#include "com/channel.h"
#include "com/com.h"
#include "com/socket_transport.h"
#include "kernel/message.h"
#include "marshal_test_support.h"

using namespace trellis;

namespace {

int liveObjects = 0;
bool quitOnUnlock = false;  // LockServer(FALSE) ends the server right after its answer
int quitAt = 0;  // live objects left when the server stops: 1 (its class object) when started by COM

struct Factory final : IClassFactory {
    ULONG refs = 1;
    Factory() { ++liveObjects; }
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
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        ULONG n = --refs;
        if (n == 0) {
            delete this;
            if (--liveObjects == quitAt) PostQuitMessage(0);
        }
        return n;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* f = new Factory;
        HRESULT hr = f->QueryInterface(riid, ppv);
        f->Release();
        return hr;
    }
    // Answers TRUE with the number of live objects (S_OK plus one per object) and FALSE with the server's
    // process id, so that a client can see them.
    HRESULT LockServer(BOOL lock) override {
        if (!lock && quitOnUnlock) PostQuitMessage(0);
        return lock ? HRESULT(liveObjects) : HRESULT(getpid());
    }
};

}  // namespace

// "--client objref-file ready-file": takes the class factory and a second object from the server, says
// so in ready-file and waits to be killed (what a client that dies holding proxies leaves behind).
int client(const std::string& objrefPath, const std::string& readyPath) {
    std::FILE* in = std::fopen(objrefPath.c_str(), "r");
    if (!in) return 10;
    std::vector<uint8_t> bytes;
    unsigned b;
    while (std::fscanf(in, "%2x", &b) == 1) bytes.push_back(uint8_t(b));
    std::fclose(in);
    IClassFactory* factory = nullptr;
    if (FAILED(com::unmarshalInterface(bytes, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) return 11;
    IClassFactory* second = nullptr;
    if (FAILED(factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&second)))) return 12;
    if (factory->LockServer(TRUE) != HRESULT(2)) return 13;
    std::FILE* ready = std::fopen(readyPath.c_str(), "w");
    if (!ready) return 14;
    std::fclose(ready);
    for (;;) pause();
}

// "[switches] -Embedding": started by COM for CLSID_LocalTest; serves its class object until the last
// instance is released. Switches:
//   --exit-early      ends before registering, as a broken server does;
//   --killed-early    is killed by a signal before registering;
//   --wait-for FILE   a slow start: says it runs (creates FILE.started), then registers once FILE exists;
//   --single-use      registers its class object for one activation (REGCLS_SINGLEUSE).
//   --quit-on-unlock  LockServer(FALSE) ends the server as soon as it has answered, leaving main at once.
int embedded(int argc, char** argv) {
    bool singleUse = false;
    std::string waitFor;
    for (int i = 1; i < argc - 1; ++i) {
        const std::string arg = argv[i];
        if (arg == "--exit-early") return 8;
        if (arg == "--killed-early") raise(SIGKILL);
        if (arg == "--single-use") singleUse = true;
        if (arg == "--quit-on-unlock") quitOnUnlock = true;
        if (arg == "--wait-for" && i + 1 < argc - 1) waitFor = argv[++i];
    }
    if (!waitFor.empty()) {
        std::FILE* started = std::fopen((waitFor + ".started").c_str(), "w");
        if (!started) return 15;
        std::fclose(started);
        // Bounded, so that a test that never lets it go does not leave it behind for long.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (access(waitFor.c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > deadline) return 16;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    auto* factory = new Factory;
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(trellis::testing::CLSID_LocalTest, factory, CLSCTX_LOCAL_SERVER,
                                       singleUse ? REGCLS_SINGLEUSE : REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) return 9;
    quitAt = 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (quitOnUnlock) return 0;  // straight out, as a program that leaves main after its loop
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    if (std::string(argv[argc - 1]) == "-Embedding") return embedded(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--client") return client(argv[2], argv[3]);
    if (FAILED(com::startSocketListener())) return 4;
    // "--dispatch file": the test object (calls back into its caller) instead, served until killed.
    const bool dispatch = argc == 3 && std::string(argv[1]) == "--dispatch";
    IUnknown* object = dispatch ? static_cast<IUnknown*>(static_cast<IDispatch*>(makeObject<trellis::testing::TestObject>())) : new Factory;
    auto objref = com::marshalInterface(object, dispatch ? IID_IDispatch : IID_IClassFactory, MSHCTX_LOCAL,
                                        MSHLFLAGS_NORMAL);
    if (dispatch) ++liveObjects;  // never reaches zero
    object->Release();  // the export holds it now
    if (!objref) return 5;
    std::string hex;
    for (uint8_t b : *objref) {
        char t[3];
        std::snprintf(t, sizeof t, "%02x", b);
        hex += t;
    }
    const std::string path = argv[dispatch ? 2 : 1], temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) return 6;
    std::fputs(hex.c_str(), f);
    std::fclose(f);
    if (std::rename(temp.c_str(), path.c_str()) != 0) return 7;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    CoUninitialize();
    return 0;
}
