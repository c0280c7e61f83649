// Every test binary knows where the build placed the deliverables and tools, whether it runs under ctest
// or by hand: TRELLIS_STAGE and TRELLIS_BIN default to this build's, unless already set.
#include <cstdlib>

namespace {
const int environmentSet = [] {
    setenv("TRELLIS_STAGE", TRELLIS_TEST_STAGE, 0);
    setenv("TRELLIS_BIN", TRELLIS_TEST_BIN, 0);
    return 0;
}();
}  // namespace
