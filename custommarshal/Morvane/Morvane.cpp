// Morvane: the local server of CustomMarsh. Exit code 0 when the run succeeded, 1 otherwise (Linux keeps only
// the low 8 bits of an exit code, so a failed HRESULT could read as success); the HRESULT goes to standard error.
#include "ServerModule.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 0; i < argc; ++i) {
        if (i) commandLine += ' ';
        commandLine += argv[i];
    }
    HRESULT hr = MorvaneMain(commandLine);
    if (hr == S_OK) return 0;
    std::fprintf(stderr, "Morvane: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
}
