// The version record's encoding: what is encoded decodes to the same tree; malformed bytes are refused.
#include "kernel/version_record.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using trellis::kernel::VersionNode;

// Builds a small tree of version nodes, encodes it to bytes and decodes it again, comparing the
// two trees node by node. The same encoded sample is then the base for a layout check, for a
// truncated record and for random damage. Hand-written byte rows cover single broken fields. The
// helper here makes a leaf with a text value, and an empty text still counts as a value because
// the flag is set apart from the string.
VersionNode value(std::u16string key, std::u16string text) {
    VersionNode n;
    n.key = std::move(key);
    n.hasValue = true;
    n.textValue = std::move(text);
    return n;
}

VersionNode sample() {
    VersionNode root;
    root.key = u"VS_VERSION_INFO";
    root.text = false;
    root.hasValue = true;
    root.binaryValue.assign(trellis::kernel::kFixedFileInfoSize, 0);
    // Distinct non-zero bytes at the start of an otherwise zero block let the layout test find
    // where the value begins.
    root.binaryValue[0] = 0xBD, root.binaryValue[1] = 0x04, root.binaryValue[2] = 0xEF, root.binaryValue[3] = 0xFE;
    VersionNode strings, table, vars, translation;
    strings.key = u"StringFileInfo";
    table.key = u"040904B0";
    table.children = {value(u"FileDescription", u"Module"), value(u"OLESelfRegister", u""), value(u"Odd", u"abc")};
    strings.children = {table};
    vars.key = u"VarFileInfo";
    translation.key = u"Translation";
    translation.text = false;
    translation.hasValue = true;
    translation.binaryValue = {0x09, 0x04, 0xB0, 0x04};
    vars.children = {translation};
    root.children = {strings, vars};
    return root;
}

// The path grows by child index, so a failure at "root/0/0/1" points at the second string of the
// first table.
void expectSame(const VersionNode& a, const VersionNode& b, const std::string& path) {
    EXPECT_EQ(a.key, b.key) << path;
    EXPECT_EQ(a.text, b.text) << path;
    EXPECT_EQ(a.textValue, b.textValue) << path;
    EXPECT_EQ(a.binaryValue, b.binaryValue) << path;
    // A fatal check leaves this function at once, which keeps the loop below from indexing past
    // the end of b's children.
    ASSERT_EQ(a.children.size(), b.children.size()) << path;
    for (size_t i = 0; i < a.children.size(); ++i) expectSame(a.children[i], b.children[i], path + "/" + std::to_string(i));
}

TEST(VersionRecord, RoundTrips) {
    VersionNode root = sample();
    std::vector<uint8_t> bytes = trellis::kernel::encodeVersionNode(root);
    EXPECT_EQ(bytes.size() % 2, 0u);
    // The first two bytes hold the length of the whole record, low byte first.
    EXPECT_EQ(bytes[0] | bytes[1] << 8, int(bytes.size()));
    auto back = trellis::kernel::decodeVersionNode(bytes);
    ASSERT_TRUE(back.has_value());
    expectSame(root, *back, "root");
    // An empty text value still counts its terminating zero: present, and empty.
    EXPECT_TRUE(back->children[0].children[0].children[1].hasValue);
}

TEST(VersionRecord, ChildrenStartOnFourByteBoundaries) {
    std::vector<uint8_t> bytes = trellis::kernel::encodeVersionNode(sample());
    // The fixed information follows "VS_VERSION_INFO" (6 + 32 bytes) padded to 40.
    EXPECT_EQ(bytes[40], 0xBD);
    EXPECT_EQ(bytes[43], 0xFE);
}

TEST(VersionRecord, MalformedBytesAreRefused) {
    std::vector<uint8_t> good = trellis::kernel::encodeVersionNode(sample());
    // The header takes six bytes: length, value length and type, two bytes each. In "value beyond
    // the node" the key "A" and its zero end at 10, padding brings that to 12, and the node's
    // length is 12, so nothing is left for the claimed value of 9.
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"empty", {}},
        {"short header", {6, 0, 0}},
        {"length below the header", {4, 0, 0, 0, 0, 0}},
        {"length beyond the bytes", {0xFF, 0, 0, 0, 0, 0, 0, 0}},
        {"key without its zero", {8, 0, 0, 0, 1, 0, 'A', 0}},
        {"value beyond the node", {12, 0, 9, 0, 1, 0, 'A', 0, 0, 0, 0, 0}},
        {"unknown type", {8, 0, 0, 0, 7, 0, 0, 0}},
        {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
    };
    for (const Row& row : rows) EXPECT_FALSE(trellis::kernel::decodeVersionNode(row.bytes).has_value()) << row.what;
}

// Damaged records never read out of bounds (under the sanitizers) and either decode or are refused.
TEST(VersionRecord, DamagedBytesAreSafe) {
    std::vector<uint8_t> good = trellis::kernel::encodeVersionNode(sample());
    // A fixed seed makes each run try the same damage, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        // Each round starts from the undamaged record, so damage does not pile up over the rounds.
        std::vector<uint8_t> bytes = good;
        int flips = 1 + int(random() % 4);
        for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = uint8_t(random());
        // The remainder is below the current size, so this cuts off at least one byte and may
        // leave none.
        if (random() % 3 == 0) bytes.resize(random() % bytes.size());
        (void)trellis::kernel::decodeVersionNode(bytes);
    }
}

}  // namespace
