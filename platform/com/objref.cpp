// OBJREF encoding and its checked decoding.
#include "com/objref.h"

namespace trellis::com {

namespace {

// Malformed content and short reads both end in this one code, while a failure returned by the
// stream itself leaves readObjRefBytes unchanged.
constexpr HRESULT kBad = RPC_E_INVALID_OBJREF;
constexpr size_t kHeader = 4 + 4 + 16;
// With the 24-byte header before these 40 bytes, the resolver's entry count sits at byte 64 of a
// standard OBJREF.
constexpr size_t kStdObjRef = 4 + 4 + 8 + 8 + 16;

void putString(std::vector<uint16_t>& a, const std::u16string& s) {
    for (char16_t c : s) a.push_back(uint16_t(c));
    a.push_back(0);
}

// Collects the array first, because the two counts precede it and are known only once it is
// complete. Both count 16-bit units, not bytes. One binding with address "ab" and no security
// gives tower, 'a', 'b', 0, 0 and then 0, 0: 7 entries, security offset 5.
void encodeResolver(const ResolverAddress& r, ByteWriter& out) {
    std::vector<uint16_t> a;
    for (const auto& b : r.strings) {
        a.push_back(b.towerId);
        putString(a, b.address);
    }
    if (r.strings.empty()) a.push_back(0);
    a.push_back(0);
    const size_t securityOffset = a.size();
    for (const auto& s : r.security) {
        a.push_back(s.authnSvc);
        a.push_back(s.authzSvc);
        putString(a, s.principal);
    }
    if (r.security.empty()) a.push_back(0);
    a.push_back(0);
    out.u16(uint16_t(a.size())).u16(uint16_t(securityOffset));
    for (uint16_t v : a) out.u16(v);
}

// A zero-terminated string of a[pos, end); pos is left after the terminator.
Result<std::u16string> takeString(const std::vector<uint16_t>& a, size_t& pos, size_t end) {
    std::u16string s;
    while (pos < end && a[pos] != 0) s.push_back(char16_t(a[pos++]));
    // The end is that of the caller's section, so an address lacking its terminator cannot run on
    // into the security bindings.
    if (pos >= end) return Error{kBad};
    ++pos;
    return s;
}

Result<ResolverAddress> decodeResolver(ByteReader& in) {
    TRELLIS_TRY_ASSIGN(uint16_t entries, in.u16());
    TRELLIS_TRY_ASSIGN(uint16_t securityOffset, in.u16());
    // Keeps every index below the offset inside the array, including a[0] and a[1] in the test for
    // an empty list.
    if (securityOffset > entries) return Error{kBad};
    std::vector<uint16_t> a(entries);
    for (auto& v : a) TRELLIS_TRY_ASSIGN(v, in.u16());

    ResolverAddress r;
    // String bindings end with an empty entry; an empty list is written as two zeros.
    size_t pos = 0;
    // Tested before the loop, which would stop at the first zero with pos 1 and then fail the
    // comparison with an offset of 2.
    if (securityOffset >= 2 && a[0] == 0 && a[1] == 0) {
        pos = 2;
    } else {
        while (true) {
            if (pos >= securityOffset) return Error{kBad};
            const uint16_t tower = a[pos++];
            if (tower == 0) break;
            TRELLIS_TRY_ASSIGN(std::u16string address, takeString(a, pos, securityOffset));
            r.strings.push_back({tower, std::move(address)});
        }
    }
    // The bindings must fill their section exactly. Equality also keeps pos within entries, so the
    // subtraction below cannot wrap.
    if (pos != securityOffset) return Error{kBad};
    if (entries - pos >= 2 && a[pos] == 0 && a[pos + 1] == 0) {
        pos += 2;
    } else {
        while (true) {
            if (pos >= entries) return Error{kBad};
            const uint16_t authn = a[pos++];
            if (authn == 0) break;
            // A nonzero authn may have been the last unit, so the bound is checked again before
            // authz is read.
            if (pos >= entries) return Error{kBad};
            const uint16_t authz = a[pos++];
            TRELLIS_TRY_ASSIGN(std::u16string principal, takeString(a, pos, entries));
            r.security.push_back({authn, authz, std::move(principal)});
        }
    }
    if (pos != entries) return Error{kBad};
    return r;
}

}  // namespace

void encodeObjRef(const ObjRef& o, ByteWriter& out) {
    out.u32(OBJREF_SIGNATURE).u32(o.flags).guid(o.iid);
    if (o.flags == OBJREF_STANDARD) {
        out.u32(o.std.flags).u32(o.std.publicRefs).u64(o.std.oxid).u64(o.std.oid).guid(o.std.ipid);
        encodeResolver(o.resolver, out);
    } else if (o.flags == OBJREF_CUSTOM) {
        out.guid(o.clsid).u32(0).u32(uint32_t(o.data.size())).bytes(o.data.data(), o.data.size());
    }
}

std::vector<uint8_t> encodeObjRef(const ObjRef& objref) {
    ByteWriter w;
    encodeObjRef(objref, w);
    return w.take();
}

Result<ObjRef> decodeObjRef(ByteReader& source) {
    // A reader of our own, so that a short read fails with the OBJREF's error whatever the caller's is.
    auto rest = source.bytes(0);
    ByteReader in(rest->data(), source.remaining(), kBad);
    ObjRef o;
    TRELLIS_TRY_ASSIGN(uint32_t signature, in.u32());
    if (signature != OBJREF_SIGNATURE) return Error{kBad};
    TRELLIS_TRY_ASSIGN(o.flags, in.u32());
    TRELLIS_TRY_ASSIGN(o.iid, in.guid());
    if (o.flags == OBJREF_STANDARD) {
        TRELLIS_TRY_ASSIGN(o.std.flags, in.u32());
        TRELLIS_TRY_ASSIGN(o.std.publicRefs, in.u32());
        TRELLIS_TRY_ASSIGN(o.std.oxid, in.u64());
        TRELLIS_TRY_ASSIGN(o.std.oid, in.u64());
        TRELLIS_TRY_ASSIGN(o.std.ipid, in.guid());
        // An OBJREF stands for one kind of table entry at most, so both bits together are
        // contradictory.
        if ((o.std.flags & SORF_TABLESTRONG) && (o.std.flags & SORF_TABLEWEAK)) return Error{kBad};
        TRELLIS_TRY_ASSIGN(o.resolver, decodeResolver(in));
    } else if (o.flags == OBJREF_CUSTOM) {
        TRELLIS_TRY_ASSIGN(o.clsid, in.guid());
        TRELLIS_TRY_ASSIGN(uint32_t extension, in.u32());
        TRELLIS_TRY_ASSIGN(uint32_t size, in.u32());
        if (extension != 0 || size > kMaxCustomData) return Error{kBad};
        TRELLIS_TRY_ASSIGN(auto data, in.bytes(size));
        o.data.assign(data.begin(), data.end());
    } else {
        return Error{kBad};
    }
    // The source moves only here, once everything has been accepted; a failed decode leaves it at
    // the start of the OBJREF.
    TRELLIS_TRY(source.skip(in.position()));
    return o;
}

// Reads in steps, each sized by fields already read, so the stream stops right after the OBJREF.
// The resolver's contents are not examined here; decodeObjRef does that.
Result<std::vector<uint8_t>> readObjRefBytes(IStream* stream) {
    if (!stream) return Error{E_INVALIDARG};
    std::vector<uint8_t> bytes;
    // Appends exactly n bytes, treating a successful but short read as malformed. Growing the
    // vector may move its storage, so a ByteReader made over it must not be used after the next
    // call.
    auto take = [&](size_t n) -> HRESULT {
        const size_t at = bytes.size();
        bytes.resize(at + n);
        ULONG got = 0;
        HRESULT hr = stream->Read(bytes.data() + at, ULONG(n), &got);
        if (FAILED(hr)) return hr;
        return got == n ? S_OK : kBad;
    };
    TRELLIS_TRY(take(kHeader));
    ByteReader header(bytes.data(), bytes.size(), kBad);
    TRELLIS_TRY_ASSIGN(uint32_t signature, header.u32());
    TRELLIS_TRY_ASSIGN(uint32_t flags, header.u32());
    if (signature != OBJREF_SIGNATURE) return Error{kBad};
    if (flags == OBJREF_STANDARD) {
        TRELLIS_TRY(take(kStdObjRef + 4));
        // The count is little-endian: bytes 07 00 give 7 entries, hence 14 more bytes and 24 + 40
        // + 4 + 14 = 82 in all.
        const size_t entries = size_t(bytes[kHeader + kStdObjRef]) | size_t(bytes[kHeader + kStdObjRef + 1]) << 8;
        TRELLIS_TRY(take(entries * 2));
    } else if (flags == OBJREF_CUSTOM) {
        TRELLIS_TRY(take(16 + 4 + 4));
        ByteReader sizes(bytes.data() + kHeader + 16, 8, kBad);
        TRELLIS_TRY_ASSIGN(uint32_t extension, sizes.u32());
        TRELLIS_TRY_ASSIGN(uint32_t size, sizes.u32());
        // Must precede the read, since take allocates the full size before the stream has
        // delivered anything.
        if (extension != 0 || size > kMaxCustomData) return Error{kBad};
        TRELLIS_TRY(take(size));
    } else {
        return Error{kBad};
    }
    return bytes;
}

}  // namespace trellis::com
