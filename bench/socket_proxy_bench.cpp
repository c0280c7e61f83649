// Morvelink's proxy beside its physical baseline, in one run:
//   ICustomMarsh::Add through Morvelink's ProxyCls to a socket listener        vs  a raw TCP connect to a
//     (one new connection per call, as the wire format has it)                      loopback server and one
//                                                                                   2004-byte exchange (goal <= 1.2)
// The listener is the one Morvane runs (the wire logic of custommarshal/common), in this process; the proxy is
// the staged Morvelink.dll, handed the listener's packet through IMarshal::UnmarshalInterface.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "com/com.h"
#include "com/marshal.h"
#include "com/stream.h"
#include "kernel/module.h"
#include "ratio_reporter.h"
#include "net/winsock.h"

#include "Morvelink.h"
#include "socket_server.h"

namespace {

using namespace custommarshal;

HRESULT add(int32_t x, int32_t y, int32_t* r) {
    *r = int32_t(uint32_t(x) + uint32_t(y));
    return S_OK;
}
HRESULT toUpper(int32_t, char*) { return S_OK; }
const ServedOperations kOps{add, add, toUpper, nullptr};

ICustomMarsh* g_proxy = nullptr;

// The baseline server: accepts, reads 2004 bytes, writes them back, closes; one connection at a time.
struct EchoServer {
    SOCKET listener = INVALID_SOCKET;
    u_short port = 0;
    std::thread thread;

    void start() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, SOMAXCONN_WINSOCK);
        int len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            char buf[kMessageSize];
            for (;;) {
                SOCKET c = accept(listener, nullptr, nullptr);
                if (c == INVALID_SOCKET) return;
                size_t got = 0;
                int n;
                while (got < sizeof buf && (n = recv(c, buf + got, int(sizeof buf - got), 0)) > 0) got += size_t(n);
                send(c, buf, int(got), 0);
                closesocket(c);
            }
        });
    }
    void stop() {
        shutdown(listener, SD_BOTH);
        thread.join();
        closesocket(listener);
    }
} g_echo;

void BM_ProxyAdd(benchmark::State& state) {
    int32_t r = 0;
    for (auto _ : state) {
        if (FAILED(g_proxy->Add(1, 2, &r))) state.SkipWithError("Add failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ProxyAdd);

void BM_RawTcpExchange(benchmark::State& state) {
    char out[kMessageSize] = {1, 0, 0, 0, '1', ',', '2', 0};
    char in[kMessageSize];
    for (auto _ : state) {
        SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(g_echo.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        send(c, out, sizeof out, 0);
        size_t got = 0;
        int n;
        while (got < sizeof in && (n = recv(c, in + got, int(sizeof in - got), 0)) > 0) got += size_t(n);
        closesocket(c);
        benchmark::DoNotOptimize(in[4]);
    }
}
BENCHMARK(BM_RawTcpExchange);

class SocketProxyRatios : public RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (!measured("BM_ProxyAdd", "BM_RawTcpExchange")) return;
        std::printf("\nRatios (time per iteration):\n");
        ratio("socket proxy Add / raw TCP connect and exchange", "BM_ProxyAdd", "BM_RawTcpExchange", 1.2);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string machine = (std::filesystem::temp_directory_path() / "trellis-bench-XXXXXX").string();
    if (!mkdtemp(machine.data())) return 1;
    setenv("TRELLIS_MACHINE", machine.c_str(), 1);
    const char* stage = std::getenv("TRELLIS_STAGE");
    std::string dll = std::string(stage ? stage : TRELLIS_STAGE_DIR) + "/Chapter6/Morvelink/Morvelink.dll";

    CoInitialize(nullptr);
    WSADATA wsa;
    WSAStartup(MAKEWORD(1, 1), &wsa);
    MarshalPacket packet;
    Endpoint endpoint;
    HRESULT hr = StartSocketListener(packet, kOps, {}, &endpoint);
    HMODULE module = SUCCEEDED(hr) ? LoadLibraryA(dll.c_str()) : nullptr;
    auto get = module ? reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject")) : nullptr;
    IClassFactory* factory = nullptr;
    IMarshal* marshal = nullptr;
    IStream* stream = nullptr;
    if (get && SUCCEEDED(get(CLSID_ProxyCls, IID_IClassFactory, reinterpret_cast<void**>(&factory))) &&
        SUCCEEDED(factory->CreateInstance(nullptr, IID_IMarshal, reinterpret_cast<void**>(&marshal))) &&
        SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) {
        PacketBytes bytes = encodePacket(packet);
        stream->Write(bytes.data(), ULONG(bytes.size()), nullptr);
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        hr = marshal->UnmarshalInterface(stream, IID_ICustomMarsh, reinterpret_cast<void**>(&g_proxy));
    } else if (SUCCEEDED(hr)) {
        hr = E_FAIL;
    }
    int rc = 1;
    if (FAILED(hr) || !g_proxy) {
        std::fprintf(stderr, "cannot set up the proxy of %s: 0x%08X\n", dll.c_str(), static_cast<unsigned>(hr));
    } else {
        g_echo.start();
        benchmark::Initialize(&argc, argv);
        SocketProxyRatios reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        g_echo.stop();
        rc = 0;
    }
    if (stream) stream->Release();
    if (marshal) marshal->Release();
    if (g_proxy) g_proxy->Release();  // the close request
    if (factory) factory->Release();
    std::error_code ec;
    std::filesystem::remove_all(machine, ec);
    return rc;
}
