// A process that exports a class factory over the socket transport: writes its OBJREF (hex) to the file
// named by argv[1] and serves until the last of its objects is released.
#include <cstdio>
#include <string>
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
    // Answers with the number of live objects (S_OK plus one per object) so that a client can see them.
    HRESULT LockServer(BOOL) override { return HRESULT(liveObjects); }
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

// "[--exit-early] -Embedding": started by COM for CLSID_LocalTest; serves its class object until the
// last instance is released (--exit-early: ends before registering, as a broken server does).
int embedded(bool exitEarly) {
    if (exitEarly) return 8;
    auto* factory = new Factory;
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(trellis::testing::CLSID_LocalTest, factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) return 9;
    quitAt = 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    if (std::string(argv[argc - 1]) == "-Embedding") return embedded(argc == 3 && std::string(argv[1]) == "--exit-early");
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
