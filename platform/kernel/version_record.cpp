// VS_VERSIONINFO encoding and decoding, and the version queries on a module.
#include "kernel/version_record.h"

#include "base/bytes.h"
#include "base/text.h"
#include "kernel/module.h"

namespace trellis::kernel {
namespace {

// Turns a VersionNode tree into the bytes of a version record and back, and answers version
// queries from a module's record. Encoding builds each node with its children in a buffer of its
// own and fills in the length last. Decoding calls readNode again for each child, with the limit
// narrowed to the parent's end, and one bad node rejects the whole record. Both directions rest on
// rounding up to a multiple of 4: 38 becomes 40, and 40 stays.
size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

void pad4(ByteWriter& w) { w.zeros(align4(w.size()) - w.size()); }

void writeText(ByteWriter& w, std::u16string_view text) {
    for (char16_t c : text) w.u16(c);
    w.u16(0);
}

// One node at `offset` of `bytes`, inside [offset, limit). Offsets are from the record's start, where
// the alignment is counted.
std::optional<VersionNode> readNode(std::span<const uint8_t> bytes, size_t offset, size_t limit, size_t* length,
                                    int depth) {
    if (depth > 8) return std::nullopt;
    ByteReader r(bytes.data(), limit);
    if (!r.seek(offset)) return std::nullopt;
    auto total = r.u16(), valueLength = r.u16(), type = r.u16();
    // Six bytes are the three header words. For a child, limit is the parent's end, so a length
    // reaching past the parent is refused.
    if (!total || !valueLength || !type || *total < 6 || *total > limit - offset || *type > 1) return std::nullopt;
    size_t end = offset + *total;
    ByteReader node(bytes.data(), end);
    (void)node.seek(r.position());
    VersionNode result;
    result.text = *type == 1;
    for (;;) {
        auto c = node.u16();
        if (!c) return std::nullopt;
        if (*c == 0) break;
        result.key.push_back(char16_t(*c));
    }
    // A node that ends right after its key may lack the padding: with the key ending at 38 and end
    // at 38, the seek goes to 38, not 40.
    if (!node.seek(std::min(align4(node.position()), end))) return std::nullopt;
    // The length counts UTF-16 units for text and bytes for binary, so a text length of 5 covers
    // 10 bytes.
    size_t valueBytes = result.text ? size_t(*valueLength) * 2 : *valueLength;
    auto value = node.bytes(valueBytes);
    if (!value) return std::nullopt;
    result.hasValue = *valueLength > 0;
    if (result.text) {
        for (size_t i = 0; i + 1 < value->size(); i += 2) {
            char16_t c = char16_t((*value)[i] | (*value)[i + 1] << 8);
            if (c == 0) break;
            result.textValue.push_back(c);
        }
    } else {
        result.binaryValue.assign(value->begin(), value->end());
    }
    // Fewer than 6 bytes cannot hold a header and are passed over as padding. An accepted child is
    // at least 6 bytes long, so pos moves forward on each pass.
    for (size_t pos = align4(node.position()); pos + 6 <= end;) {
        size_t childLength = 0;
        auto child = readNode(bytes, pos, end, &childLength, depth + 1);
        if (!child) return std::nullopt;
        result.children.push_back(std::move(*child));
        pos = align4(pos + childLength);
    }
    *length = *total;
    return result;
}

const VersionNode* child(const VersionNode& node, std::u16string_view key) {
    for (const VersionNode& c : node.children)
        if (equalsNoCase(c.key, key)) return &c;
    return nullptr;
}

std::optional<VersionNode> versionRecord(HMODULE module) {
    std::span<const uint8_t> bytes = findResource(module, "#16", 1);
    if (bytes.empty()) return std::nullopt;
    return decodeVersionNode(bytes);
}

uint32_t dword(const std::vector<uint8_t>& b, size_t index) {
    size_t i = index * 4;
    return uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24;
}

}  // namespace

std::vector<uint8_t> encodeVersionNode(const VersionNode& node) {
    ByteWriter w;
    // Text counts its terminating zero: an empty text value has length 1 and is read back with
    // hasValue set, while a node without a value has 0.
    size_t valueLength = !node.hasValue ? 0 : node.text ? node.textValue.size() + 1 : node.binaryValue.size();
    w.u16(0).u16(uint16_t(valueLength)).u16(node.text ? 1 : 0);
    writeText(w, node.key);
    pad4(w);
    if (node.hasValue) {
        if (node.text)
            writeText(w, node.textValue);
        else
            w.bytes(node.binaryValue);
    }
    for (const VersionNode& c : node.children) {
        // The padding stays outside the child's own length. As each child starts on a multiple of
        // 4, what is aligned in its buffer is aligned in the record too.
        pad4(w);
        w.bytes(encodeVersionNode(c));
    }
    std::vector<uint8_t> bytes = w.take();
    bytes[0] = uint8_t(bytes.size());
    bytes[1] = uint8_t(bytes.size() >> 8);
    return bytes;
}

std::optional<VersionNode> decodeVersionNode(std::span<const uint8_t> bytes) {
    size_t length = 0;
    return readNode(bytes, 0, bytes.size(), &length, 0);
}

std::optional<std::string> versionString(HMODULE module, std::string_view key) {
    std::optional<VersionNode> root = versionRecord(module);
    if (!root) return std::nullopt;
    const VersionNode* strings = child(*root, u"StringFileInfo");
    if (!strings || strings->children.empty()) return std::nullopt;
    // Searches the first language's table and no other.
    const VersionNode* value = child(strings->children.front(), toUtf16(key));
    if (!value) return std::nullopt;
    return toUtf8(value->textValue);
}

std::optional<FixedVersion> fixedVersion(HMODULE module) {
    std::optional<VersionNode> root = versionRecord(module);
    // The size is tested first because dword checks no bounds; 52 bytes cover indices 0 to 12. A
    // root of text type has an empty binaryValue and fails here.
    if (!root || root->binaryValue.size() < kFixedFileInfoSize || dword(root->binaryValue, 0) != kFixedFileInfoSignature)
        return std::nullopt;
    const std::vector<uint8_t>& b = root->binaryValue;
    // For example, ms 0x00010002 and ls 0x00030004 give 1, 2, 3, 4.
    auto split = [](uint32_t ms, uint32_t ls, uint16_t* out) {
        out[0] = uint16_t(ms >> 16), out[1] = uint16_t(ms), out[2] = uint16_t(ls >> 16), out[3] = uint16_t(ls);
    };
    FixedVersion v{};
    split(dword(b, 2), dword(b, 3), v.file);
    split(dword(b, 4), dword(b, 5), v.product);
    v.fileFlags = dword(b, 7);
    v.fileOS = dword(b, 8);
    v.fileType = dword(b, 9);
    v.fileSubtype = dword(b, 10);
    return v;
}

}  // namespace trellis::kernel
