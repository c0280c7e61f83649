// A process with a single-threaded apartment (and so an apartment window) that lives until the test says
// so: it writes "<pid> <tid>" to owner.ready in the machine directory, then waits for owner.release.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "com/com.h"
#include "kernel/sync.h"
#include "kernel/thread.h"

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    std::string dir = std::getenv("TRELLIS_MACHINE");
    std::string tmp = dir + "/owner.ready.tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "%u %u\n", unsigned(GetCurrentProcessId()), unsigned(GetCurrentThreadId()));
    std::fclose(f);
    std::rename(tmp.c_str(), (dir + "/owner.ready").c_str());
    // Bounded: a test that failed before releasing it does not leave it behind for long.
    for (int i = 0; i < 6000 && access((dir + "/owner.release").c_str(), F_OK) != 0; ++i) Sleep(10);
    return 0;
}
