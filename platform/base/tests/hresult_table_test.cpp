// docs/hresults.md and hresult.h list the same names with the same values.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/hresult.h"

namespace {

// Failing to open the file is recorded as a test failure but does not stop the run; the caller
// then gets empty text.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Maps the name in the first group of each match to the number in the second, read in the given
// base. A name that matches twice keeps its last value.
std::map<std::string, uint64_t> collect(const std::string& text, const std::regex& re, int base) {
    std::map<std::string, uint64_t> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out[(*it)[1].str()] = std::stoull((*it)[2].str(), nullptr, base);
    return out;
}

}  // namespace

TEST(HResultTable, DocumentMatchesHeader) {
    // The path is joined by literal concatenation, so TRELLIS_ROOT_DIR must expand to a string
    // literal.
    std::string header = readFile(TRELLIS_ROOT_DIR "/platform/base/hresult.h");
    std::string doc = readFile(TRELLIS_ROOT_DIR "/docs/hresults.md");
    auto headerHr = collect(header, std::regex(R"(#define (\w+) TRELLIS_HR\(0x([0-9A-Fa-f]+)\))"), 16);
    auto docHr = collect(doc, std::regex(R"(\| `(\w+)` \| `0x([0-9A-Fa-f]{8})` \|)"), 16);
    auto headerWin32 = collect(header, std::regex(R"(#define (ERROR_\w+) (\d+)L)"), 10);
    auto docWin32 = collect(doc, std::regex(R"(\| `(ERROR_\w+)` \| (\d+) \|)"), 10);
    // Two empty maps would compare equal, so a pattern that stopped matching both texts would go
    // unnoticed without these minimum sizes.
    EXPECT_GT(headerHr.size(), 50u);
    EXPECT_EQ(headerHr, docHr);
    EXPECT_GT(headerWin32.size(), 10u);
    EXPECT_EQ(headerWin32, docWin32);
}

TEST(HResultTable, Helpers) {
    // The parsed text is what the compiler sees.
    EXPECT_EQ(uint32_t(DISP_E_TYPEMISMATCH), 0x80020005u);
    EXPECT_EQ(uint32_t(RPC_E_INVALID_DATA), 0x8001000Fu);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_EQ(HRESULT_FACILITY(DISP_E_OVERFLOW), FACILITY_DISPATCH);
    EXPECT_EQ(HRESULT_CODE(E_INVALIDARG), 0x57);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    // 1722 is 0x6BA, which wrapped in the Win32 facility becomes 0x800706BA.
    EXPECT_EQ(HRESULT_FROM_WIN32(1722), RPC_S_SERVER_UNAVAILABLE_HR);
    // The severity bit gives 0x80000000, facility 4 shifted left by 16 gives 0x00040000, and the
    // code adds 0x200.
    EXPECT_EQ(MAKE_HRESULT(1, FACILITY_ITF, 0x200), TRELLIS_HR(0x80040200));
}
