// The version record (a VERSIONINFO resource) in the original platform's binary layout, VS_VERSIONINFO:
// a tree of nodes, each { u16 length, u16 value length, u16 type (1 text, 0 binary), UTF-16 key with its
// terminating zero, padding to 4 bytes, value, padding to 4 bytes, children }. The root's key is
// "VS_VERSION_INFO" and its value the 52-byte fixed file information; its children are the
// "StringFileInfo" block (string tables, one per language, of text values) and the "VarFileInfo" block.
// trellis-rc encodes it; the kernel decodes it. See docs/modules.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/types.h"

namespace trellis::kernel {

// A BLOCK (children, no value) or a VALUE (a text or a binary value, no children) of the script.
struct VersionNode {
    std::u16string key;
    bool text = true;          // wType: 1 text, 0 binary
    bool hasValue = false;     // a VALUE; a text value may still be empty
    std::u16string textValue;  // without its terminating zero
    std::vector<uint8_t> binaryValue;
    std::vector<VersionNode> children;
};

inline constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
inline constexpr size_t kFixedFileInfoSize = 52;

TRELLIS_EXPORT std::vector<uint8_t> encodeVersionNode(const VersionNode& node);
// Checks every length against the bytes it was given; nullopt for a malformed record.
TRELLIS_EXPORT std::optional<VersionNode> decodeVersionNode(std::span<const uint8_t> bytes);

}  // namespace trellis::kernel
