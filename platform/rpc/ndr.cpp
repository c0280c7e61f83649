// The NDR engine: format strings to Procedures, and the bodies of calls (see ndr.h).
#include "rpc/ndr.h"

#include <cstdio>
#include <cstring>

#include "base/bytes.h"

namespace trellis::rpc {

namespace {

// Format characters and parameter attributes the engine knows.
constexpr uint8_t FC_BYTE = 0x01, FC_CHAR = 0x02, FC_LONG = 0x08, FC_RP = 0x11, FC_STRUCT = 0x15,
                  FC_CARRAY = 0x1B, FC_SMFARRAY = 0x1D, FC_AUTO_HANDLE = 0x33, FC_EMBEDDED_COMPLEX = 0x4C,
                  FC_END = 0x5B, FC_PAD = 0x5C;
constexpr uint8_t kTopLevelLongConformance = 0x28;  // FC_TOP_LEVEL_CONFORMANCE | FC_LONG
// Only bit 0x08 is optional, so the accepted values are 0x64 and 0x6C.
constexpr uint8_t kOiRequired = 0x64, kOiAllowed = 0x6C;
constexpr uint8_t kOi2Allowed = 0x07;
constexpr uint16_t MustSize = 0x01, MustFree = 0x02, IsIn = 0x08, IsOut = 0x10, IsReturn = 0x20,
                   IsBasetype = 0x40, IsSimpleRef = 0x100;
// Any other bit, such as 0x04 or 0x80, makes compileProcedure refuse the procedure rather than
// ignore a meaning it does not handle.
constexpr uint16_t kAttributesAllowed = MustSize | MustFree | IsIn | IsOut | IsReturn | IsBasetype | IsSimpleRef;
constexpr int kMaxDepth = 8;

// Pads to two digits at least: 7 gives 0x07, 0x180 stays 0x180.
std::string hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%02X", v);
    return b;
}

// Reads a format string with every access checked; a failure records why.
class Format {
public:
    // Holds views only: the bytes, the name and the string behind why must outlive the object. why
    // may be null, and then only the HRESULT is reported.
    Format(std::span<const uint8_t> bytes, const char* name, std::string* why) : b_(bytes), name_(name), why_(why) {}

    Result<uint8_t> u8(size_t at) {
        if (at >= b_.size()) return fail(at, "the format string ends early");
        return b_[at];
    }
    Result<uint16_t> u16(size_t at) {
        if (at + 2 > b_.size()) return fail(at, "the format string ends early");
        // Little-endian: the bytes 34 12 give 0x1234.
        return uint16_t(b_[at] | (b_[at + 1] << 8));
    }
    // The target of a relative offset stored at `at` (counted from `at`).
    Result<size_t> relative(size_t at) {
        TRELLIS_TRY_ASSIGN(uint16_t raw, u16(at));
        // The offset is signed, so a type may refer back to an earlier one: FC FF stored at 10 is
        // -4 and leads to 6. The sum is made in 64 bits so that a negative target is seen before
        // the conversion to size_t.
        int64_t target = int64_t(at) + int16_t(raw);
        if (target < 0 || size_t(target) >= b_.size()) return fail(at, "a relative offset points outside the string");
        return size_t(target);
    }
    // Returns an Error, which converts to whatever Result the caller returns, so a check can
    // record its reason and leave in one statement.
    Error fail(size_t at, const std::string& what, HRESULT hr = kUnsupportedFormat) {
        if (why_) *why_ = what + " (offset " + std::to_string(at) + " of the " + name_ + " format string)";
        return Error{hr};
    }
    Error unsupported(size_t at, uint8_t code, const char* role) {
        return fail(at, std::string("unsupported ") + role + " " + hex(code));
    }

private:
    std::span<const uint8_t> b_;
    const char* name_;
    std::string* why_;
};

Result<size_t> alignmentOf(Format& f, size_t at) {
    TRELLIS_TRY_ASSIGN(uint8_t a, f.u8(at));
    if (a != 0 && a != 1 && a != 3 && a != 7) return f.unsupported(at, a, "alignment");
    // The string stores the alignment less one: 0, 1, 3 and 7 stand for 1, 2, 4 and 8.
    return size_t(a) + 1;
}

// The memory (and wire) size of a flat type: a byte, a char, a fixed array of them, or a simple
// structure of those.
Result<size_t> flatSize(Format& f, size_t at, int depth) {
    // Ends the recursion for a structure that embeds itself, directly or through others. arrayType
    // starts at depth 1, so eight levels pass and a ninth fails.
    if (depth > kMaxDepth) return f.fail(at, "types nest too deeply");
    TRELLIS_TRY_ASSIGN(uint8_t code, f.u8(at));
    switch (code) {
    case FC_BYTE:
    case FC_CHAR:
        return size_t(1);
    case FC_SMFARRAY: {
        // Checked but not used: everything a flat type can hold is made of single bytes, so no
        // padding arises inside it.
        TRELLIS_TRY(alignmentOf(f, at + 1));
        TRELLIS_TRY_ASSIGN(uint16_t total, f.u16(at + 2));
        TRELLIS_TRY_ASSIGN(uint8_t element, f.u8(at + 4));
        if (element != FC_BYTE && element != FC_CHAR) return f.unsupported(at + 4, element, "fixed-array element");
        TRELLIS_TRY_ASSIGN(uint8_t end, f.u8(at + 5));
        if (end != FC_END) return f.unsupported(at + 5, end, "code after a fixed-array element");
        // The elements are one byte each, so the total size is also their number.
        return size_t(total);
    }
    case FC_STRUCT: {
        TRELLIS_TRY(alignmentOf(f, at + 1));
        TRELLIS_TRY_ASSIGN(uint16_t declared, f.u16(at + 2));
        size_t sum = 0;
        // The loop moves p by the length of each member's description; a list without FC_END runs
        // into the end of the string, where u8 fails.
        for (size_t p = at + 4;;) {
            TRELLIS_TRY_ASSIGN(uint8_t m, f.u8(p));
            if (m == FC_END) break;
            if (m == FC_PAD) {
                ++p;
            } else if (m == FC_BYTE || m == FC_CHAR) {
                sum += 1;
                ++p;
            } else if (m == FC_EMBEDDED_COMPLEX) {
                // An embedded member takes four bytes: the code, a memory pad and a two-byte
                // offset counted from its own position, p + 2.
                TRELLIS_TRY_ASSIGN(uint8_t pad, f.u8(p + 1));
                if (pad != 0) return f.unsupported(p + 1, pad, "memory pad");
                TRELLIS_TRY_ASSIGN(size_t target, f.relative(p + 2));
                TRELLIS_TRY_ASSIGN(size_t size, flatSize(f, target, depth + 1));
                sum += size;
                p += 4;
            } else {
                return f.unsupported(p, m, "structure member");
            }
        }
        // Two bytes and an embedded array of 6 must be declared as 8. A difference would mean
        // padding or a member read wrongly, and the copies made later rely on this size.
        if (sum != declared) return f.fail(at, "the structure's members do not add up to its size");
        return size_t(declared);
    }
    default:
        return f.unsupported(at, code, "type");
    }
}

// A conformant array (reached directly or through a reference pointer) into param.
Result<void> arrayType(Format& f, size_t at, Param& param, uint16_t& countOffset) {
    TRELLIS_TRY_ASSIGN(uint8_t code, f.u8(at));
    if (code == FC_RP) {
        TRELLIS_TRY_ASSIGN(uint8_t flags, f.u8(at + 1));
        if (flags != 0) return f.unsupported(at + 1, flags, "pointer flags");
        TRELLIS_TRY_ASSIGN(size_t target, f.relative(at + 2));
        TRELLIS_TRY_ASSIGN(uint8_t pointee, f.u8(target));
        // One reference pointer is followed and a second refused, so this function calls itself
        // once at most. The pointer adds nothing to the body; the array is encoded as if it had
        // been named directly.
        if (pointee == FC_RP) return f.unsupported(target, pointee, "pointee");
        return arrayType(f, target, param, countOffset);
    }
    if (code != FC_CARRAY) return f.unsupported(at, code, "parameter type");
    TRELLIS_TRY_ASSIGN(param.alignment, alignmentOf(f, at + 1));
    TRELLIS_TRY_ASSIGN(uint16_t elementSize, f.u16(at + 2));
    TRELLIS_TRY_ASSIGN(uint8_t conformance, f.u8(at + 4));
    if (conformance != kTopLevelLongConformance) return f.unsupported(at + 4, conformance, "conformance");
    TRELLIS_TRY_ASSIGN(uint8_t op, f.u8(at + 5));
    if (op != 0) return f.unsupported(at + 5, op, "conformance operator");
    // This is the stack offset of the count, not its index. compileProcedure resolves it later,
    // because the count may be declared after the array.
    TRELLIS_TRY_ASSIGN(countOffset, f.u16(at + 6));
    size_t p = at + 8;
    TRELLIS_TRY_ASSIGN(uint8_t element, f.u8(p));
    size_t size = 0;
    if (element == FC_EMBEDDED_COMPLEX) {
        TRELLIS_TRY_ASSIGN(uint8_t pad, f.u8(p + 1));
        if (pad != 0) return f.unsupported(p + 1, pad, "memory pad");
        TRELLIS_TRY_ASSIGN(size_t target, f.relative(p + 2));
        TRELLIS_TRY_ASSIGN(size, flatSize(f, target, 1));
        p += 4;
    } else {
        // A plain element has a one-byte code, so p moves by 1, against 4 for an embedded one.
        TRELLIS_TRY_ASSIGN(size, flatSize(f, p, 1));
        p += 1;
    }
    // A size of zero must not get through: decodeRequest divides by elementSize.
    if (size != elementSize || size == 0) return f.fail(at, "the array's element size does not match its element");
    for (;; ++p) {
        TRELLIS_TRY_ASSIGN(uint8_t c, f.u8(p));
        if (c == FC_END) break;
        if (c != FC_PAD) return f.unsupported(p, c, "code after an array element");
    }
    param.kind = Param::Kind::ConformantArray;
    param.elementSize = elementSize;
    return {};
}

// Pads the writer or skips the reader to a multiple of `a` from the body's start.
void alignTo(ByteWriter& w, size_t a) { w.zeros((a - w.size() % a) % a); }
// At position 5 with a = 4 the padding is (4 - 1) % 4 = 3; at position 8 it is (4 - 0) % 4 = 0,
// where the outer remainder prevents a needless 4.
Result<void> alignTo(ByteReader& r, size_t a) { return r.skip((a - r.position() % a) % a); }

}  // namespace

// Works in two passes: the first reads each parameter and notes where its count lies on the stack,
// the second turns those stack offsets into parameter indexes. The encoders and decoders then use
// the Procedure without looking at the format strings again.
Result<Procedure> compileProcedure(std::span<const uint8_t> proc, size_t offset, std::span<const uint8_t> types,
                                   std::string* why) {
    Format f(proc, "procedure", why);
    Format t(types, "type", why);
    TRELLIS_TRY_ASSIGN(uint8_t handle, f.u8(offset));
    if (handle != FC_AUTO_HANDLE) return f.unsupported(offset, handle, "handle type");
    TRELLIS_TRY_ASSIGN(uint8_t oi, f.u8(offset + 1));
    // Both halves matter: the required bits must all be set and no bit outside the allowed ones
    // may be.
    if ((oi & kOiRequired) != kOiRequired || (oi & ~kOiAllowed)) return f.unsupported(offset + 1, oi, "Oi flags");
    Procedure p;
    TRELLIS_TRY_ASSIGN(p.method, f.u16(offset + 6));
    TRELLIS_TRY_ASSIGN(uint8_t oi2, f.u8(offset + 14));
    if (oi2 & ~kOi2Allowed) return f.unsupported(offset + 14, oi2, "Oi2 flags");
    TRELLIS_TRY_ASSIGN(uint8_t count, f.u8(offset + 15));
    // Runs parallel to p.params; an entry has a meaning only where the parameter is an array.
    std::vector<uint16_t> countOffsets(count, 0);
    size_t at = offset + 16;
    // The header takes 16 bytes and a description 6, so with offset 0 the first three parameters
    // start at 16, 22 and 28.
    for (size_t i = 0; i < count; ++i, at += 6) {
        TRELLIS_TRY_ASSIGN(uint16_t attributes, f.u16(at));
        if (attributes & ~kAttributesAllowed) return f.fail(at, "unsupported parameter attributes " + hex(attributes));
        Param param;
        param.in = attributes & IsIn;
        param.out = attributes & IsOut;
        param.isReturn = attributes & IsReturn;
        TRELLIS_TRY_ASSIGN(param.stackOffset, f.u16(at + 2));
        TRELLIS_TRY(f.u8(at + 5));  // the description is whole
        // The attribute decides how the bytes at + 4 are read: as a type code for a base type,
        // otherwise as a 16-bit offset into the type string. This branch leaves param.kind at its
        // default, which has to be Long for the count search below to work.
        if (attributes & IsBasetype) {
            TRELLIS_TRY_ASSIGN(uint8_t type, f.u8(at + 4));
            if (type != FC_LONG) return f.unsupported(at + 4, type, "base type");
            // A long travels by value in, or comes back as the return value; no [out] long*.
            if (attributes & IsSimpleRef) return f.fail(at, "a base type by reference is not supported");
            // The return value must be out and not in; any other long must be in and not out.
            if (param.isReturn ? (param.in || !param.out) : (param.out || !param.in))
                return f.fail(at, "a long must be [in] or the return value");
        } else {
            if (param.isReturn) return f.fail(at, "the return value must be a base type");
            // An array that comes back was therefore also sent, so its count and the caller's
            // buffer are known before the reply arrives. decodeReply and encodeReply depend on
            // this.
            if (!param.in) return f.fail(at, "an [out]-only array is not supported");
            TRELLIS_TRY_ASSIGN(uint16_t typeOffset, f.u16(at + 4));
            TRELLIS_TRY(arrayType(t, typeOffset, param, countOffsets[i]));
        }
        if (param.isReturn && i + 1 != count) return f.fail(at, "the return value must be the last parameter");
        p.params.push_back(param);
    }
    for (size_t i = 0; i < p.params.size(); ++i) {
        Param& param = p.params[i];
        if (param.kind != Param::Kind::ConformantArray) continue;
        bool found = false;
        for (size_t j = 0; j < p.params.size(); ++j) {
            const Param& c = p.params[j];
            // The count has to be [in], since the receiver checks the array against the value that
            // was sent.
            if (c.stackOffset == countOffsets[i] && c.kind == Param::Kind::Long && c.in) {
                param.countParam = j;
                found = true;
            }
        }
        if (!found) return f.fail(offset, "an array's count is not an [in] long parameter");
    }
    return p;
}

// Writes the [in] parameters in order, each starting at a multiple of 4. An array's count goes out
// twice, as its own long and in front of the elements: a count of 3 and three 8-byte elements with
// alignment 4 make 4 + 4 + 24 = 32 bytes.
Result<std::vector<uint8_t>> encodeRequest(const Procedure& p, const std::vector<Arg>& args) {
    if (args.size() != p.params.size()) return Error{E_INVALIDARG};
    ByteWriter w;
    for (size_t i = 0; i < p.params.size(); ++i) {
        const Param& param = p.params[i];
        if (!param.in) continue;
        alignTo(w, 4);
        if (param.kind == Param::Kind::Long) {
            w.i32(args[i].value);
            continue;
        }
        int32_t n = args[param.countParam].value;
        // Tested before the conversion to unsigned, where -1 would become 4294967295.
        if (n < 0) return Error{kInvalidBound};
        // A reference pointer may not be null, even when the count is 0.
        if (!args[i].pointer) return Error{kNullRefPointer};
        w.u32(uint32_t(n));
        alignTo(w, param.alignment);
        w.bytes(args[i].pointer, size_t(n) * param.elementSize);
    }
    return w.take();
}

Result<HRESULT> decodeReply(const Procedure& p, std::span<const uint8_t> body, const std::vector<Arg>& args) {
    if (args.size() != p.params.size()) return Error{E_INVALIDARG};
    ByteReader r(body, kBadStubData);
    // The arrays are only noted here and copied after the whole body has been checked, so a bad
    // reply leaves the caller's buffers untouched.
    std::vector<std::pair<size_t, std::span<const uint8_t>>> copies;
    HRESULT result = S_OK;
    for (size_t i = 0; i < p.params.size(); ++i) {
        const Param& param = p.params[i];
        if (!param.out) continue;
        TRELLIS_TRY(alignTo(r, 4));
        if (param.isReturn) {
            TRELLIS_TRY_ASSIGN(result, r.i32());
            continue;
        }
        TRELLIS_TRY_ASSIGN(uint32_t n, r.u32());
        // The reply must carry as many elements as were sent, or the copy could overrun the
        // caller's buffer. In 64 bits a count of -1 does not equal 4294967295.
        if (int64_t(n) != int64_t(args[param.countParam].value)) return Error{kBadStubData};
        TRELLIS_TRY(alignTo(r, param.alignment));
        TRELLIS_TRY_ASSIGN(auto bytes, r.bytes(size_t(n) * param.elementSize));
        copies.emplace_back(i, bytes);
    }
    // Bytes left over mean that the two sides disagree about the layout.
    if (!r.atEnd()) return Error{kBadStubData};
    for (auto& [i, bytes] : copies)
        if (!bytes.empty()) std::memcpy(args[i].pointer, bytes.data(), bytes.size());
    // Stays S_OK when the procedure has no return value.
    return result;
}

// Each array gets a block of its own from allocate. On success the blocks belong to the caller,
// who gives them back with freeRequest; on failure the ones made so far are released here.
Result<std::vector<Arg>> decodeRequest(const Procedure& p, std::span<const uint8_t> body, void* (*allocate)(size_t),
                                       void (*release)(void*)) {
    ByteReader r(body, kBadStubData);
    std::vector<Arg> args(p.params.size());
    std::vector<uint32_t> counts(p.params.size(), 0);
    // Entries not yet reached have no pointer, so this is right at any point of the loop.
    auto fail = [&](HRESULT hr) {
        freeRequest(p, args, release);
        return Error{hr};
    };
    for (size_t i = 0; i < p.params.size(); ++i) {
        const Param& param = p.params[i];
        if (!param.in) continue;
        if (!alignTo(r, 4)) return fail(kBadStubData);
        if (param.kind == Param::Kind::Long) {
            auto v = r.i32();
            if (!v) return fail(kBadStubData);
            args[i].value = *v;
            continue;
        }
        auto n = r.u32();
        if (!n || !alignTo(r, param.alignment)) return fail(kBadStubData);
        // The count must fit the bytes that came before anything is allocated.
        if (*n > r.remaining() / param.elementSize) return fail(kBadStubData);
        // Cannot overflow: the check above keeps the product within the bytes remaining.
        size_t size = size_t(*n) * param.elementSize;
        auto bytes = r.bytes(size);
        if (!bytes) return fail(kBadStubData);
        // An empty array still gets a block of one byte, since an allocator may answer null for
        // size 0, which the next line would take for lack of memory.
        void* block = allocate(size ? size : 1);
        if (!block) return fail(E_OUTOFMEMORY);
        if (size) std::memcpy(block, bytes->data(), size);
        args[i].pointer = block;
        counts[i] = *n;
    }
    if (!r.atEnd()) return fail(kBadStubData);
    // Compared after the loop because the count may follow its array in the body. A long of 3 with
    // an array of 4 elements is refused, as is a negative long.
    for (size_t i = 0; i < p.params.size(); ++i) {
        const Param& param = p.params[i];
        if (param.kind != Param::Kind::ConformantArray) continue;
        int32_t declared = args[param.countParam].value;
        if (declared < 0 || uint32_t(declared) != counts[i]) return fail(kBadStubData);
    }
    return args;
}

// Writes the layout decodeReply reads. args must be those decodeRequest made for the same
// procedure: the counts are then not negative and the array pointers are set, and neither is
// tested again here.
std::vector<uint8_t> encodeReply(const Procedure& p, const std::vector<Arg>& args, HRESULT result) {
    ByteWriter w;
    for (size_t i = 0; i < p.params.size(); ++i) {
        const Param& param = p.params[i];
        if (!param.out) continue;
        alignTo(w, 4);
        if (param.isReturn) {
            // The return value comes from result, not from its entry in args.
            w.i32(result);
            continue;
        }
        uint32_t n = uint32_t(args[param.countParam].value);
        w.u32(n);
        alignTo(w, param.alignment);
        w.bytes(args[i].pointer, size_t(n) * param.elementSize);
    }
    return w.take();
}

void freeRequest(const Procedure& p, std::vector<Arg>& args, void (*release)(void*)) {
    for (size_t i = 0; i < p.params.size() && i < args.size(); ++i) {
        if (p.params[i].kind == Param::Kind::ConformantArray && args[i].pointer) {
            release(args[i].pointer);
            // Cleared so that a second call with the same args releases nothing twice.
            args[i].pointer = nullptr;
        }
    }
}

}  // namespace trellis::rpc
