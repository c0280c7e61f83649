// A helper for the registry tests, run as a separate program (not a fork of the test):
//   registry_tool set <path> <name> <data>     one-shot write; exit 0 on success
//   registry_tool get <path> <name>            prints the data; exit 1 when absent, 2 on failure
#include <cstdio>
#include <cstring>
#include <string>

#include "registry/registry.h"

int main(int argc, char** argv) {
    using namespace trellis::registry;
    if (argc == 5 && std::strcmp(argv[1], "set") == 0) {
        HRESULT hr = setValue(argv[2], argv[3], argv[4]);
        if (FAILED(hr)) std::fprintf(stderr, "set: 0x%08X %s\n", unsigned(hr), lastFailure().c_str());
        return FAILED(hr) ? 2 : 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "get") == 0) {
        std::string data;
        HRESULT hr = queryValue(argv[2], argv[3], data);
        if (hr == S_OK) std::printf("%s\n", data.c_str());
        return hr == S_OK ? 0 : hr == S_FALSE ? 1 : 2;
    }
    std::fprintf(stderr, "usage: registry_tool set <path> <name> <data> | get <path> <name>\n");
    return 2;
}
