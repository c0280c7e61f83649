// Calls into another process beside their physical baseline, in one run:
//   ICalc::Add on Tallyon's Calc in a server process (the type-library marshaler, over the socket channel)
//                                             vs  a Unix-socket request/reply ping-pong between the same two
//                                                 processes with the frames' sizes          (goal <= 1.5)
//   Pairwell's MakeName2 (two records) through Pairwellrelay's proxy and stub, the same way
//                                             vs  the ping-pong with its frames' sizes
// The calls are made from this process's multithreaded apartment (as the baseline, the caller waits for
// the reply itself); the rows "FromSingleThreaded" make them from a single-threaded apartment, which keeps
// dispatching its messages while it waits. The server process is bench_host (both objects in its
// multithreaded apartment). Runs on a fresh machine directory of its own, where it registers the staged
// Tallyon.dll, Pairwell.dll and Pairwellrelay.dll.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "com/channel.h"
#include "com/com.h"
#include "kernel/module.h"
#include "ratio_reporter.h"

#include "Pairwell.h"
#include "Tallyon.h"

extern char** environ;

namespace {

// The frames of the two calls on the wire, header included: what the ping-pong sends. A request frame is
// 57 bytes (length, kind, call id, IPID, IID, method, data representation, body size) and its body; a
// reply 25 (length, kind, call id, result, status, body size) and its body.
//   Add: x and y (8) / its HRESULT and r (8)
//   MakeName2 of two records: sizein, count, 2 x 110 (228) / count, 2 x 110, HRESULT (228)
constexpr uint32_t kAddRequest = 57 + 8, kAddReply = 25 + 8;
constexpr uint32_t kNamesRequest = 57 + 228, kNamesReply = 25 + 228;

int g_socket = -1;  // to the host: its OBJREFs, then the ping-pong
ICalc* g_calc = nullptr;
INonOle2* g_names = nullptr;

bool readLine(std::string& line) {
    line.clear();
    char c;
    while (::recv(g_socket, &c, 1, 0) == 1) {
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A request of `request` bytes on the wire (its length, the reply length it asks for, filler), and its
// reply of `reply` bytes.
void pingPong(benchmark::State& state, uint32_t request, uint32_t reply) {
    std::vector<uint8_t> out(request, 0x5A), in(reply);
    const uint32_t length = request - 4, replyLength = reply - 4;
    std::memcpy(out.data(), &length, 4);
    std::memcpy(out.data() + 4, &replyLength, 4);
    for (auto _ : state) {
        if (::send(g_socket, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
            state.SkipWithError("send failed");
            break;
        }
        size_t got = 0;
        while (got < in.size()) {
            ssize_t r = ::recv(g_socket, in.data() + got, in.size() - got, 0);
            if (r <= 0) {
                state.SkipWithError("recv failed");
                return;
            }
            got += size_t(r);
        }
    }
}

void BM_PingPongAddSized(benchmark::State& state) { pingPong(state, kAddRequest, kAddReply); }
BENCHMARK(BM_PingPongAddSized)->UseRealTime();

void BM_PingPongMakeName2Sized(benchmark::State& state) { pingPong(state, kNamesRequest, kNamesReply); }
BENCHMARK(BM_PingPongMakeName2Sized)->UseRealTime();

void addLoop(benchmark::State& state, ICalc* calc) {
    int32_t r = 0, x = 1;
    for (auto _ : state) {
        if (FAILED(calc->Add(x, 2, &r))) {
            state.SkipWithError("Add failed");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}

void namesLoop(benchmark::State& state, INonOle2* names) {
    _Name records[2];
    std::memset(records, 0, sizeof records);
    std::strcpy(records[0].FirstName, "Ann");
    std::strcpy(records[0].LastName, "Lee");
    std::strcpy(records[1].FirstName, "Bo");
    std::strcpy(records[1].LastName, "Wu");
    for (auto _ : state) {
        if (FAILED(names->MakeName2(2, records))) {
            state.SkipWithError("MakeName2 failed");
            break;
        }
        benchmark::DoNotOptimize(records[1].FullName[0]);
    }
}

void BM_AddBetweenProcesses(benchmark::State& state) { addLoop(state, g_calc); }
BENCHMARK(BM_AddBetweenProcesses)->UseRealTime();

void BM_MakeName2BetweenProcesses(benchmark::State& state) { namesLoop(state, g_names); }
BENCHMARK(BM_MakeName2BetweenProcesses)->UseRealTime();

// The loop on a thread of a single-threaded apartment of its own, with its own proxy.
template <class I>
void fromSingleThreaded(benchmark::State& state, I* mine, REFIID iid, void (*loop)(benchmark::State&, I*)) {
    auto objref = trellis::com::marshalInterface(mine, iid, MSHCTX_INPROC, MSHLFLAGS_NORMAL);
    if (!objref) {
        state.SkipWithError("cannot marshal for the single-threaded apartment");
        return;
    }
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        I* p = nullptr;
        if (FAILED(trellis::com::unmarshalInterface(*objref, iid, reinterpret_cast<void**>(&p)))) {
            state.SkipWithError("cannot unmarshal in the single-threaded apartment");
        } else {
            loop(state, p);
            p->Release();
        }
        CoUninitialize();
    }).join();
}

void BM_AddBetweenProcessesFromSingleThreaded(benchmark::State& state) {
    fromSingleThreaded<ICalc>(state, g_calc, IID_ICalc, addLoop);
}
BENCHMARK(BM_AddBetweenProcessesFromSingleThreaded)->UseRealTime();

void BM_MakeName2BetweenProcessesFromSingleThreaded(benchmark::State& state) {
    fromSingleThreaded<INonOle2>(state, g_names, IID_INonOle2, namesLoop);
}
BENCHMARK(BM_MakeName2BetweenProcessesFromSingleThreaded)->UseRealTime();

class ProcessRatios : public RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios (time per iteration):\n");
        ratio("ICalc::Add between processes / socket ping-pong", "BM_AddBetweenProcesses", "BM_PingPongAddSized", 1.5);
        ratio("MakeName2 between processes / socket ping-pong", "BM_MakeName2BetweenProcesses",
              "BM_PingPongMakeName2Sized");
        std::printf("From a single-threaded apartment:\n");
        ratio("ICalc::Add between processes / socket ping-pong", "BM_AddBetweenProcessesFromSingleThreaded",
              "BM_PingPongAddSized");
        ratio("MakeName2 between processes / socket ping-pong", "BM_MakeName2BetweenProcessesFromSingleThreaded",
              "BM_PingPongMakeName2Sized");
    }
};

HRESULT registerLibrary(const std::string& path) {
    HMODULE module = LoadLibraryA(path.c_str());
    auto reg = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
    HRESULT hr = reg ? reg() : E_FAIL;
    if (FAILED(hr)) std::fprintf(stderr, "cannot register %s: 0x%08X\n", path.c_str(), static_cast<unsigned>(hr));
    return hr;
}

// Starts the host with one end of a socket pair as its descriptor 3.
pid_t startHost() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    std::string program = BENCH_HOST;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    g_socket = pair[0];
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    std::string machine = (std::filesystem::temp_directory_path() / "trellis-bench-XXXXXX").string();
    if (!mkdtemp(machine.data())) return 1;
    setenv("TRELLIS_MACHINE", machine.c_str(), 1);
    const char* stage = std::getenv("TRELLIS_STAGE");
    std::string root = stage ? stage : TRELLIS_STAGE_DIR;

    int rc = 1;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    pid_t host = -1;
    if (SUCCEEDED(registerLibrary(root + "/Chapter1/Tallyon/Cpp/Tallyon.dll")) &&
        SUCCEEDED(registerLibrary(root + "/Chapter7/Pairwell/Pairwell.dll")) &&
        SUCCEEDED(registerLibrary(root + "/Chapter7/Pairwellrelay/Pairwellrelay.dll")) && (host = startHost()) > 0) {
        std::string calc, names;
        HRESULT hr = E_FAIL;
        if (readLine(calc) && readLine(names)) {
            hr = trellis::com::unmarshalInterface(fromHex(calc), IID_ICalc, reinterpret_cast<void**>(&g_calc));
            if (SUCCEEDED(hr))
                hr = trellis::com::unmarshalInterface(fromHex(names), IID_INonOle2, reinterpret_cast<void**>(&g_names));
        }
        if (FAILED(hr)) {
            std::fprintf(stderr, "cannot reach the host's objects: 0x%08X\n", static_cast<unsigned>(hr));
        } else {
            benchmark::Initialize(&argc, argv);
            ProcessRatios reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            benchmark::Shutdown();
            rc = 0;
        }
        if (g_calc) g_calc->Release();
        if (g_names) g_names->Release();
    }
    if (g_socket >= 0) ::close(g_socket);  // the host ends
    if (host > 0) waitpid(host, nullptr, 0);
    CoUninitialize();
    std::filesystem::remove_all(machine);
    return rc;
}
