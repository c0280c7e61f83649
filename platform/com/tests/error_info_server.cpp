// A server for the error information tests: exports one Raiser over the socket transport, writes its OBJREF
// (hex) to the file named by argv[1] (complete once renamed into place) and serves until killed.
#include <cstdio>
#include <string>

#include "com/channel.h"
#include "com/com.h"
#include "com/socket_transport.h"
#include "error_info_object.h"
#include "kernel/message.h"

using namespace trellis;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    if (FAILED(com::startSocketListener())) return 4;
    auto object = ComPtr<IDispatch>::adopt(makeObject<testing::Raiser>());
    auto bytes = com::marshalInterface(object.get(), IID_IDispatch, MSHCTX_LOCAL, MSHLFLAGS_TABLESTRONG);
    if (!bytes) return 5;
    const std::string file = argv[1], partial = file + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (!out) return 6;
    for (uint8_t b : *bytes) std::fprintf(out, "%02x", b);
    std::fclose(out);
    if (std::rename(partial.c_str(), file.c_str()) != 0) return 7;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
