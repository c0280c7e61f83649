// The baseline class in a shared library of its own (no COM): the same operation as ICalc::Add, reached by
// a plain virtual call across a library boundary, as an in-process server's is.
#include <cstdint>

#include "base/types.h"

struct LocalCalc {
    virtual int32_t Add(int32_t x, int32_t y, int32_t* r) = 0;
};

namespace {
struct LibraryCalc final : LocalCalc {
    int32_t Add(int32_t x, int32_t y, int32_t* r) override {
        *r = static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
        return 0;
    }
};
LibraryCalc g_calc;
}  // namespace

extern "C" TRELLIS_EXPORT LocalCalc* trellisBenchLibraryCalc() { return &g_calc; }
