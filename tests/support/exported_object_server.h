// The body of a test's server process: enters a single-threaded apartment, listens on the socket transport,
// exports the object that make() gives, writes its OBJREF (hex) to file (complete once renamed into place)
// and serves until it is killed or its message loop ends. Exit codes: 3 COM, 4 the listener, 5 the
// marshaling, 6 and 7 the file.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "com/channel.h"
#include "com/com.h"
#include "com/socket_transport.h"
#include "kernel/message.h"

namespace trellis::testing {

inline int serveExported(const std::string& file, const std::function<ComPtr<IDispatch>()>& make) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    if (FAILED(com::startSocketListener())) return 4;
    ComPtr<IDispatch> object = make();
    auto bytes = com::marshalInterface(object.get(), IID_IDispatch, MSHCTX_LOCAL, MSHLFLAGS_TABLESTRONG);
    if (!bytes) return 5;
    const std::string partial = file + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "w");
    if (!out) return 6;
    for (uint8_t b : *bytes) std::fprintf(out, "%02x", b);
    std::fclose(out);
    if (std::rename(partial.c_str(), file.c_str()) != 0) return 7;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}

}  // namespace trellis::testing
