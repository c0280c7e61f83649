// The serving process of trellis_bench_processes. Started with a socket on descriptor 3: it makes Tallyon's
// Calc and Pairwell's NonOle2 in its multithreaded apartment, writes their OBJREFs (one hex line each, ICalc
// then INonOle2) to that socket, then answers the baseline's ping-pong on it: each request is a 4-byte
// length and as many bytes, each reply the reply length that the request's first 4 bytes of body name,
// and as many bytes. It ends when the socket closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "com/channel.h"
#include "com/com.h"
#include "com/socket_transport.h"

#include "Pairwell.h"
#include "Tallyon.h"

namespace {

constexpr int kSocket = 3;

bool writeAll(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    while (n) {
        ssize_t w = ::send(kSocket, b, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        b += w;
        n -= size_t(w);
    }
    return true;
}

std::string hexLine(const std::vector<uint8_t>& bytes) {
    std::string s;
    char t[3];
    for (uint8_t b : bytes) std::snprintf(t, sizeof t, "%02x", b), s += t;
    return s + "\n";
}

HRESULT exportObject(REFCLSID clsid, REFIID iid, std::string& line) {
    IUnknown* object = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return hr;
    auto objref = trellis::com::marshalInterface(object, iid, MSHCTX_LOCAL, MSHLFLAGS_NORMAL);
    object->Release();  // the export holds it
    if (!objref) return objref.hr();
    line = hexLine(*objref);
    return S_OK;
}

// The baseline's peer: one recv per request as a lean server would do it (more only when it comes in
// pieces), one send per reply.
void pingPong() {
    std::vector<uint8_t> in(1 << 16), out(1 << 16);
    size_t have = 0;
    auto fill = [&](size_t want) {
        while (have < want) {
            ssize_t r = ::recv(kSocket, in.data() + have, in.size() - have, 0);
            if (r <= 0) return false;
            have += size_t(r);
        }
        return true;
    };
    for (;;) {
        uint32_t length = 0, replyLength = 0;
        if (!fill(8)) return;
        std::memcpy(&length, in.data(), 4);
        std::memcpy(&replyLength, in.data() + 4, 4);
        if (length < 4 || length + 4 > in.size() || replyLength + 4 > out.size() || !fill(4 + length)) return;
        std::memcpy(out.data(), &replyLength, 4);
        if (!writeAll(out.data(), 4 + replyLength)) return;
        have -= 4 + length;
        std::memmove(in.data(), in.data() + 4 + length, have);
    }
}

}  // namespace

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    if (FAILED(trellis::com::startSocketListener())) return 3;
    std::string calc, names;
    HRESULT hr = exportObject(CLSID_Calc, IID_ICalc, calc);
    if (SUCCEEDED(hr)) hr = exportObject(CLSID_NonOle2, IID_INonOle2, names);
    if (FAILED(hr)) {
        std::fprintf(stderr, "bench host: cannot export its objects: 0x%08X\n", unsigned(hr));
        return 4;
    }
    const std::string both = calc + names;
    if (!writeAll(both.data(), both.size())) return 5;
    pingPong();
    return 0;
}
