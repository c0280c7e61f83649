// CNonOle2's operation: FullName = FirstName, ", ", LastName for each of the first sizein records.
#include "NonOle2.h"

#include <cstring>

namespace {

// A name that fills its 25 bytes without a zero is taken as its 25 bytes: 25 + 2 + 25 and the zero still
// fit FullName's 60.
size_t nameLength(const char (&name)[25]) { return strnlen(name, sizeof name); }

void join(const char (&first)[25], const char (&second)[25], char (&full)[60]) {
    static_assert(2 * sizeof first + 2 + 1 <= sizeof full);
    size_t a = nameLength(first), b = nameLength(second);
    std::memcpy(full, first, a);
    std::memcpy(full + a, ", ", 2);
    std::memcpy(full + a + 2, second, b);
    full[a + 2 + b] = '\0';
}

}  // namespace

STDMETHODIMP CNonOle2::MakeName2(int32_t sizein, _Name* ArrayOfNames) {
    for (int32_t i = 0; i < sizein; ++i) {
        _Name& n = ArrayOfNames[i];
        join(n.FirstName, n.LastName, n.FullName);
    }
    return S_OK;
}
