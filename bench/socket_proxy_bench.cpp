// Morvelink's proxy beside its physical baseline, in one run:
//   ICustomMarsh::Add through Morvelink's ProxyCls to a socket listener        vs  a raw TCP connect to a
//     (one new connection per call, and one new server thread per              loopback server, one 2004-byte
//     connection, as the design has it)                                           exchange and a close, the
//                                                                                 server starting a thread per
//                                                                                 accepted connection (goal <= 1.2)
// The same exchange with the server answering on its accepting thread is measured too, to show what the
// thread per connection itself costs.
// The listener is the one Morvane runs (the wire logic of custommarshal/common), in this process; the proxy is
// the staged Morvelink.dll, handed the listener's packet through IMarshal::UnmarshalInterface.
#include <benchmark/benchmark.h>

#include <pthread.h>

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

// One baseline connection: read the 2004-byte request, write it back, close.
void echo(SOCKET c) {
    char buf[kMessageSize];
    size_t got = 0;
    int n;
    while (got < sizeof buf && (n = recv(c, buf + got, int(sizeof buf - got), 0)) > 0) got += size_t(n);
    send(c, buf, int(got), 0);
    closesocket(c);
}

void* echoThread(void* c) {
    echo(SOCKET(reinterpret_cast<uintptr_t>(c)));
    return nullptr;
}

// The baseline server: accepts and echoes, on its own thread or on a new thread per connection (detached,
// small stack: the cheapest start of a thread there is).
struct EchoServer {
    explicit EchoServer(bool threadPerConnection) : threadPerConnection(threadPerConnection) {}
    const bool threadPerConnection;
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
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            pthread_attr_setstacksize(&attributes, 128u << 10);
            for (;;) {
                SOCKET c = accept(listener, nullptr, nullptr);
                if (c == INVALID_SOCKET) break;
                pthread_t t;
                if (!threadPerConnection ||
                    pthread_create(&t, &attributes, echoThread, reinterpret_cast<void*>(uintptr_t(c))) != 0)
                    echo(c);
            }
            pthread_attr_destroy(&attributes);
        });
    }
    void stop() {
        shutdown(listener, SD_BOTH);
        thread.join();
        closesocket(listener);
    }
};
EchoServer g_echo(false);
EchoServer g_threadedEcho(true);

void BM_ProxyAdd(benchmark::State& state) {
    int32_t r = 0;
    for (auto _ : state) {
        if (FAILED(g_proxy->Add(1, 2, &r))) state.SkipWithError("Add failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ProxyAdd);

// The client's side of one exchange: connect, send 2004 bytes, receive 2004 bytes, close.
void rawExchange(benchmark::State& state, const EchoServer& server) {
    char out[kMessageSize] = {1, 0, 0, 0, '1', ',', '2', 0};
    char in[kMessageSize];
    for (auto _ : state) {
        SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        send(c, out, sizeof out, 0);
        size_t got = 0;
        int n;
        while (got < sizeof in && (n = recv(c, in + got, int(sizeof in - got), 0)) > 0) got += size_t(n);
        closesocket(c);
        if (got != sizeof in) state.SkipWithError("short reply");
        benchmark::DoNotOptimize(in[4]);
    }
}

void BM_RawTcpExchange(benchmark::State& state) { rawExchange(state, g_echo); }
BENCHMARK(BM_RawTcpExchange);

void BM_RawTcpExchangeThreadPerConnection(benchmark::State& state) { rawExchange(state, g_threadedEcho); }
BENCHMARK(BM_RawTcpExchangeThreadPerConnection);

class SocketProxyRatios : public RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (!measured("BM_ProxyAdd", "BM_RawTcpExchangeThreadPerConnection")) return;
        std::printf("\nRatios (time per iteration):\n");
        ratio("proxy Add / raw exchange, thread per connection", "BM_ProxyAdd",
              "BM_RawTcpExchangeThreadPerConnection", 1.2);
        ratio("proxy Add / raw exchange, no thread", "BM_ProxyAdd", "BM_RawTcpExchange");
        ratio("raw: thread per connection / no thread", "BM_RawTcpExchangeThreadPerConnection", "BM_RawTcpExchange");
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
        g_threadedEcho.start();
        benchmark::Initialize(&argc, argv);
        SocketProxyRatios reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        g_threadedEcho.stop();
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
