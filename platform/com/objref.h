// The OBJREF: the marshaled form of an interface pointer, little-endian.
//
//   u32 signature "MEOW" (0x574F454D), u32 flags (OBJREF_STANDARD 1 / OBJREF_CUSTOM 4), IID (16 bytes)
//   standard: STDOBJREF { u32 flags, u32 cPublicRefs, u64 OXID, u64 OID, IPID (16 bytes) },
//             then the resolver address, a DUALSTRINGARRAY: u16 wNumEntries, u16 wSecurityOffset,
//             u16[wNumEntries]: string bindings (u16 tower id, UTF-16 address, 0) ... 0, then security
//             bindings (u16 authn, u16 authz, UTF-16 principal, 0) ... 0. An empty list is two zeros.
//   custom:   CLSID of the unmarshal class, u32 cbExtension (0), u32 size, size bytes of the class's data.
//
// OXID names the exporting apartment, OID the object, IPID one interface of it; the string bindings name
// the exporting process (one per transport that reaches it). See docs/marshaling.md.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "com/stream.h"

namespace trellis::com {

using OXID = uint64_t;
using OID = uint64_t;
using IPID = GUID;

inline constexpr uint32_t OBJREF_SIGNATURE = 0x574F454D;
inline constexpr uint32_t OBJREF_STANDARD = 0x1;
inline constexpr uint32_t OBJREF_HANDLER = 0x2;
inline constexpr uint32_t OBJREF_CUSTOM = 0x4;

// STDOBJREF flags. The two table bits are the platform's own (bits the system reserves for the object
// exporter): they tell CoReleaseMarshalData which table entry an OBJREF stands for.
inline constexpr uint32_t SORF_NOPING = 0x1000;
inline constexpr uint32_t SORF_TABLESTRONG = 0x1;
inline constexpr uint32_t SORF_TABLEWEAK = 0x2;

// Tower identifiers of string bindings: this process (the address is the process's key), and the
// machine's local transport (the address is an exporter's socket in the machine directory).
inline constexpr uint16_t TOWER_INPROCESS = 0x0100;
inline constexpr uint16_t TOWER_LOCAL = 0x0010;

// The largest custom marshal data accepted (a bound against a hostile size field).
inline constexpr uint32_t kMaxCustomData = 16u << 20;

struct StringBinding {
    uint16_t towerId = 0;
    std::u16string address;
    friend bool operator==(const StringBinding&, const StringBinding&) = default;
};

struct SecurityBinding {
    uint16_t authnSvc = 0;
    uint16_t authzSvc = 0;
    std::u16string principal;
    friend bool operator==(const SecurityBinding&, const SecurityBinding&) = default;
};

// Where the exporter can be reached.
struct ResolverAddress {
    std::vector<StringBinding> strings;
    std::vector<SecurityBinding> security;
    friend bool operator==(const ResolverAddress&, const ResolverAddress&) = default;
};

struct StdObjRef {
    uint32_t flags = 0;
    uint32_t publicRefs = 0;
    OXID oxid = 0;
    OID oid = 0;
    IPID ipid = GUID_NULL;
};

struct ObjRef {
    uint32_t flags = OBJREF_STANDARD;
    IID iid = IID_NULL;
    // OBJREF_STANDARD
    StdObjRef std;
    ResolverAddress resolver;
    // OBJREF_CUSTOM
    CLSID clsid = CLSID_NULL;
    std::vector<uint8_t> data;
};

TRELLIS_EXPORT void encodeObjRef(const ObjRef& objref, ByteWriter& out);
TRELLIS_EXPORT std::vector<uint8_t> encodeObjRef(const ObjRef& objref);
// One OBJREF from the reader's position; the reader is left after it. Every field is checked:
// RPC_E_INVALID_OBJREF for a short, malformed or unknown form.
TRELLIS_EXPORT Result<ObjRef> decodeObjRef(ByteReader& in);
// The bytes of exactly one OBJREF from the stream's position (nothing further is read); decode them
// with decodeObjRef. RPC_E_INVALID_OBJREF when the stream ends first or the header is no OBJREF's.
TRELLIS_EXPORT Result<std::vector<uint8_t>> readObjRefBytes(IStream* stream);

}  // namespace trellis::com
