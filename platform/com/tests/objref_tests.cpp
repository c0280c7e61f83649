// The OBJREF's bytes, and the decoder's checks.
#include <gtest/gtest.h>

#include "com/objref.h"

namespace com = trellis::com;
using trellis::ByteReader;

namespace {

// Builds sample OBJREFs, encodes them and checks the result in three ways: against a hand-written
// byte layout, by decoding back to the same fields, and by damaging the bytes so that the decoder
// has to refuse them. standardRef is the shared sample; the custom form is built inside the tests
// that need it. Changing a binding here moves the counts and offsets that the tests spell out as
// numbers.
com::ObjRef standardRef() {
    com::ObjRef o;
    o.flags = com::OBJREF_STANDARD;
    o.iid = IID_IUnknown;
    o.std = {0, 5, 0x0102030405060708ull, 0x1112131415161718ull,
             GUID{0xA1A2A3A4, 0xB1B2, 0xC1C2, {1, 2, 3, 4, 5, 6, 7, 8}}};
    o.resolver.strings = {{com::TOWER_INPROCESS, u"p:1"}, {com::TOWER_LOCAL, u"/m/s"}};
    o.resolver.security = {{10, 0xFFFF, u"me"}};
    return o;
}

}  // namespace

TEST(ObjRef, StandardLayout) {
    auto bytes = com::encodeObjRef(standardRef());
    const std::vector<uint8_t> header = {
        'M', 'E', 'O', 'W',  // signature 0x574F454D
        1, 0, 0, 0,          // OBJREF_STANDARD
        0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46,  // IID_IUnknown
        0, 0, 0, 0,                                             // STDOBJREF flags
        5, 0, 0, 0,                                             // public references
        8, 7, 6, 5, 4, 3, 2, 1,                                 // OXID
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,         // OID
        0xA4, 0xA3, 0xA2, 0xA1, 0xB2, 0xB1, 0xC2, 0xC1, 1, 2, 3, 4, 5, 6, 7, 8,  // IPID
    };
    ASSERT_GE(bytes.size(), header.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + ptrdiff_t(header.size())), header);
    // Then the resolver address: string bindings (tower, text, 0), an empty one, security bindings.
    const std::vector<uint16_t> entries = {0x0100, 'p', ':', '1', 0, 0x0010, '/', 'm', '/', 's', 0, 0,
                                           10, 0xFFFF, 'm', 'e', 0, 0};
    ByteReader r(bytes.data() + header.size(), bytes.size() - header.size());
    // The count is in 16-bit entries and leaves out the two words read here, so it is 18. The
    // string part takes 5 entries for "p:1", 6 for "/m/s" and 1 for the empty binding, which puts
    // the security part at entry 12.
    EXPECT_EQ(*r.u16(), entries.size());
    EXPECT_EQ(*r.u16(), 12u) << "security offset";
    for (uint16_t e : entries) EXPECT_EQ(*r.u16(), e);
    EXPECT_TRUE(r.atEnd());
}

TEST(ObjRef, RoundTrips) {
    com::ObjRef empty = standardRef();
    empty.resolver = {};
    com::ObjRef custom;
    custom.flags = com::OBJREF_CUSTOM;
    custom.iid = IID_IClassFactory;
    custom.clsid = GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    custom.data = {9, 8, 7};
    for (const auto& o : {standardRef(), empty, custom}) {
        auto bytes = com::encodeObjRef(o);
        ByteReader r(bytes.data(), bytes.size());
        auto back = com::decodeObjRef(r);
        ASSERT_TRUE(back.ok());
        EXPECT_TRUE(r.atEnd());
        EXPECT_EQ(back->flags, o.flags);
        EXPECT_EQ(back->iid, o.iid);
        EXPECT_EQ(back->std.oxid, o.std.oxid);
        EXPECT_EQ(back->std.ipid, o.std.ipid);
        EXPECT_TRUE(back->resolver == o.resolver);
        EXPECT_EQ(back->clsid, o.clsid);
        EXPECT_EQ(back->data, o.data);
    }
}

TEST(ObjRef, EveryTruncationAndMalformedFieldFails) {
    com::ObjRef custom;
    custom.flags = com::OBJREF_CUSTOM;
    custom.data = {1, 2, 3, 4};
    for (const auto& o : {standardRef(), custom}) {
        auto bytes = com::encodeObjRef(o);
        // Cuts the encoding at every length short of the whole: 0 to 103 bytes for the standard
        // sample.
        for (size_t n = 0; n < bytes.size(); ++n) {
            ByteReader r(bytes.data(), n);
            EXPECT_EQ(com::decodeObjRef(r).hr(), RPC_E_INVALID_OBJREF) << n << " bytes";
            EXPECT_EQ(r.position(), 0u) << "a failed decode moved the reader";
        }
    }
    auto good = com::encodeObjRef(standardRef());
    // Offsets are into the standard sample, where entry i of the resolver address starts at 68 + 2
    // * i. Writing 4 at offset 66 makes the string part stop after "p:1", before its zero. Offset
    // 90 is entry 11, the empty binding that closes the list.
    struct Row {
        const char* name;
        size_t offset;
        uint8_t value;
    } rows[] = {
        {"signature", 3, 'X'},
        {"handler form", 4, 2},
        {"unknown form", 4, 9},
        {"both table flags", 24, 3},
        {"security offset past the entries", 66, 0xFF},
        {"string bindings without their end", 66, 4},
        {"the bindings' list without its end", 90, 'x'},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto bad = good;
        bad[row.offset] = row.value;
        ByteReader r(bad.data(), bad.size());
        EXPECT_EQ(com::decodeObjRef(r).hr(), RPC_E_INVALID_OBJREF);
    }
    // A custom OBJREF with an extension, or a size beyond the bound.
    auto bytes = com::encodeObjRef(custom);
    // The extension and the data size follow the CLSID, four bytes each, low byte first. Setting
    // the top byte turns the size 4 into 0x7F000004.
    for (size_t at : {size_t(40), size_t(44)}) {
        auto bad = bytes;
        bad[at + 3] = 0x7F;
        ByteReader r(bad.data(), bad.size());
        EXPECT_EQ(com::decodeObjRef(r).hr(), RPC_E_INVALID_OBJREF) << "field at " << at;
    }
}
