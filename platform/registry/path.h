// Registry paths (internal): "HKCR\\A\\B" split into a root and components, and the folded form that
// names a key for comparison and for the cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/hresult.h"

namespace trellis::registry::detail {

// The roots are rows with fixed ids, made with the store.
inline constexpr int64_t kClassesRoot = 1;
inline constexpr int64_t kLocalMachine = 2;
inline constexpr int64_t kCurrentUser = 3;

struct Path {
    int64_t root = 0;
    // Components below the root, as written (for creating keys).
    std::vector<std::string_view> parts;
    // "hkcr\\a\\b": the short root name and the folded components. Equal for names that compare equal.
    std::string folded;
};

// S_OK, or E_INVALIDARG for an unknown root or an empty component. Parts point into `text`; reads,
// which need only the folded form, pass withParts = false.
HRESULT parsePath(std::string_view text, Path& out, bool withParts = true);

// ASCII letters to lower case; every other byte unchanged.
std::string fold(std::string_view name);

}  // namespace trellis::registry::detail
