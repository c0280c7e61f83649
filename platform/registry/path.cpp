/*
 * Turns a registry path into a root id, its components and one folded string that names the key.
 * parsePath folds the text before the first backslash to pick the root, then walks the rest one
 * component at a time. The short root name is written whichever spelling came in, so
 * "HKEY_CLASSES_ROOT\A" and "hkcr\a" both fold to "hkcr\a".
 */
#include "registry/path.h"

namespace trellis::registry::detail {

namespace {

struct RootName {
    std::string_view shortName, longName;
    int64_t id;
};
constexpr RootName kRoots[] = {
    {"hkcr", "hkey_classes_root", kClassesRoot},
    {"hklm", "hkey_local_machine", kLocalMachine},
    {"hkcu", "hkey_current_user", kCurrentUser},
};

char foldChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string fold(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = foldChar(c);
    return out;
}

// Use `out` only after S_OK: a bad later component returns with the root and the earlier
// components already filled in.
HRESULT parsePath(std::string_view text, Path& out, bool withParts) {
    out.root = 0;
    out.parts.clear();
    out.folded.clear();
    // "HKCR\A\\" keeps one backslash, so its last component is empty and is refused.
    if (!text.empty() && text.back() == '\\') text.remove_suffix(1);  // one trailing backslash

    size_t cut = text.find('\\');
    std::string rootName = fold(text.substr(0, cut));
    for (const RootName& r : kRoots)
        if (rootName == r.shortName || rootName == r.longName) {
            out.root = r.id;
            out.folded.reserve(text.size());
            out.folded = r.shortName;
        }
    if (!out.root) return E_INVALIDARG;

    while (cut != std::string_view::npos) {
        size_t start = cut + 1;
        cut = text.find('\\', start);
        std::string_view part = text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (part.empty() || part.find('\0') != std::string_view::npos) return E_INVALIDARG;
        if (withParts) out.parts.push_back(part);
        out.folded += '\\';
        for (char c : part) out.folded += foldChar(c);
    }
    return S_OK;
}

}  // namespace trellis::registry::detail
