// The call-body encoding (see wire.h).
#include "com/wire.h"

#include <cstring>

#include "com/channel.h"

namespace trellis::com {

namespace {

// Turns call arguments and results into a flat little-endian body and back. WireWriter appends
// values and remembers where it put marshaled interface pointers, because those hold references
// until someone receives them. WireReader takes a body from another process, so it checks counts,
// types and depth before it allocates or recurses. ProxyCall joins the two: it writes a request,
// sends it through the channel and opens a reader on the reply, while sendReply does the stub's
// half. Both tell the writer once its bytes are handed over, and until then its destructor takes
// the references back.
constexpr HRESULT kBad = RPC_E_INVALID_DATA;
// The outermost value is at depth 0, so depth 16 still passes and 17 is refused. An array in a
// VARIANT counts as a level, and so does a VARIANT in an array. Writer and reader share the bound.
constexpr int kMaxDepth = 16;
// Keeps a null string apart from an empty one, whose length is 0.
constexpr uint32_t kNullBstr = 0xFFFFFFFF;

// Bytes of a scalar element of vt, or 0 when vt is not a scalar this encoding carries as raw bytes.
size_t scalarSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1: return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL: return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
        case VT_HRESULT: return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE: return 8;
        // Used for array elements; a single VARIANT holding a DECIMAL is turned down by both
        // variantAt methods.
        case VT_DECIMAL: return sizeof(DECIMAL);
        default: return 0;
    }
}

// The address of a VARIANT's value of type vt (for scalars the union's start).
const void* valueAddress(const VARIANT& v) { return &v.llVal; }

}  // namespace

// ---- Writer.

WireWriter::WireWriter(DWORD destContext) : destContext_(destContext) {}

// A marshaled pointer holds a reference for whoever unmarshals it. If the body was not delivered
// nobody will, so the references are released here.
WireWriter::~WireWriter() {
    if (delivered_) return;
    // Offsets are kept instead of pointers because the buffer can move as it grows.
    for (auto [offset, size] : objrefs_) releaseMarshalData({w_.data() + offset, size});
}

WireWriter& WireWriter::f32(float v) {
    uint32_t bits;
    // Copies the bit pattern; a conversion to an integer would change the value.
    std::memcpy(&bits, &v, 4);
    return u32(bits);
}

WireWriter& WireWriter::f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return u64(bits);
}

WireWriter& WireWriter::bstr(const OLECHAR* s) {
    if (!s) return u32(kNullBstr);
    // The length comes from the BSTR's own prefix, so zeros inside the string are carried too.
    const UINT n = SysStringLen(const_cast<BSTR>(s));
    u32(n);
    for (UINT i = 0; i < n; ++i) w_.u16(uint16_t(s[i]));
    return *this;
}

// For plain terminated strings, which have no length prefix and must be counted. The result has
// the same form as bstr(), so WireReader::bstr reads both.
WireWriter& WireWriter::text(const OLECHAR* s) {
    if (!s) return u32(kNullBstr);
    size_t n = 0;
    while (s[n]) ++n;
    u32(uint32_t(n));
    for (size_t i = 0; i < n; ++i) w_.u16(uint16_t(s[i]));
    return *this;
}

HRESULT WireWriter::interfacePointer(IUnknown* p, REFIID riid) {
    if (!p) {
        // Size 0 stands for a null pointer, and the reader gives null back for it.
        u32(0);
        return S_OK;
    }
    auto objref = marshalInterface(p, riid, destContext_, MSHLFLAGS_NORMAL);
    if (!objref) return objref.hr();
    u32(uint32_t(objref->size()));
    // Must follow the size field and precede the bytes: w_.size() is then the offset at which the
    // OBJREF starts.
    objrefs_.emplace_back(w_.size(), objref->size());
    w_.bytes(objref->data(), objref->size());
    return S_OK;
}

HRESULT WireWriter::variant(const VARIANT& v) { return variantAt(v, 0); }
HRESULT WireWriter::safeArray(SAFEARRAY* psa) { return safeArrayAt(psa, 0); }

HRESULT WireWriter::variantAt(const VARIANT& v, int depth) {
    if (depth > kMaxDepth) return kBad;
    const VARTYPE vt = v.vt;
    const VARTYPE base = vt & VT_TYPEMASK;
    const bool byref = vt & VT_BYREF;
    // Refuses other flag bits, such as VT_VECTOR, before anything is written.
    if ((vt & ~(VT_TYPEMASK | VT_BYREF | VT_ARRAY)) != 0) return DISP_E_BADVARTYPE;
    if (byref && !v.byref) return E_INVALIDARG;
    // The type goes out with VT_BYREF still set, so the reader can report what the caller passed
    // although just the value travels.
    u16(vt);
    if (vt & VT_ARRAY) return safeArrayAt(byref ? *v.pparray : v.parray, depth + 1);
    if (vt == VT_EMPTY || vt == VT_NULL) return S_OK;
    // A reference to a VARIANT is written as a whole VARIANT of its own. A bare VT_VARIANT falls
    // through to the switch and is refused.
    if (byref && base == VT_VARIANT) return variantAt(*v.pvarVal, depth + 1);
    // From here on the value is found through one pointer, whether it lies in the VARIANT or
    // behind a reference.
    const void* at = byref ? v.byref : valueAddress(v);
    // A DECIMAL overlays the whole VARIANT, type field included, so it is not at the union's
    // start; VT_HRESULT is not a VARIANT type. Both end in DISP_E_BADVARTYPE below.
    if (size_t n = scalarSize(base); n && base != VT_DECIMAL && base != VT_HRESULT) {
        w_.bytes(at, n);  // little-endian in memory already
        return S_OK;
    }
    switch (base) {
        case VT_BSTR: bstr(*static_cast<const BSTR*>(at)); return S_OK;
        case VT_UNKNOWN: return interfacePointer(*static_cast<IUnknown* const*>(at), IID_IUnknown);
        case VT_DISPATCH:
            return interfacePointer(reinterpret_cast<IUnknown*>(*static_cast<IDispatch* const*>(at)), IID_IDispatch);
        default: return DISP_E_BADVARTYPE;
    }
}

HRESULT WireWriter::safeArrayAt(SAFEARRAY* psa, int depth) {
    if (depth > kMaxDepth) return kBad;
    if (!psa) {
        // A single 0 stands for a null array, which differs from an array with no elements.
        u8(0);
        return S_OK;
    }
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(psa, &vt))) return DISP_E_BADVARTYPE;
    u8(1).u16(vt).u16(psa->cDims);
    // The descriptor keeps its bounds last dimension first; the wire has them first dimension first.
    size_t count = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        // With two dimensions the first pass reads rgsabound[1], the bounds of dimension one, and
        // the second reads rgsabound[0].
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
        u32(b.cElements).i32(b.lLbound);
        count *= b.cElements;
    }
    const char* data = static_cast<const char*>(psa->pvData);
    // Missing data is fine when one of the dimensions is 0, since there is nothing to copy.
    if (count && !data) return E_INVALIDARG;
    if (size_t n = scalarSize(vt)) {
        // The block copy below takes count * n bytes, which is right only if the cells really have
        // that size.
        if (psa->cbElements != n) return DISP_E_BADVARTYPE;
        w_.bytes(data, count * n);
        return S_OK;
    }
    for (size_t i = 0; i < count; ++i) {
        const void* cell = data + i * psa->cbElements;
        HRESULT hr = S_OK;
        switch (vt) {
            case VT_BSTR: bstr(*static_cast<const BSTR*>(cell)); break;
            case VT_VARIANT: hr = variantAt(*static_cast<const VARIANT*>(cell), depth + 1); break;
            case VT_UNKNOWN: hr = interfacePointer(*static_cast<IUnknown* const*>(cell), IID_IUnknown); break;
            case VT_DISPATCH:
                hr = interfacePointer(*static_cast<IUnknown* const*>(cell), IID_IDispatch);
                break;
            default: return DISP_E_BADVARTYPE;
        }
        // Pointers marshaled for earlier cells are already recorded, so the writer's destructor
        // releases them if the body is not sent.
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// ---- Reader.

WireReader::WireReader(const void* data, size_t size) : r_(data, size, kBad) {}

Result<float> WireReader::f32() {
    TRELLIS_TRY_ASSIGN(uint32_t bits, r_.u32());
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

Result<double> WireReader::f64() {
    TRELLIS_TRY_ASSIGN(uint64_t bits, r_.u64());
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// The caller owns the string and frees it. The bytes are fetched before the allocation, so no
// error can occur while the new string is held.
Result<BSTR> WireReader::bstr() {
    TRELLIS_TRY_ASSIGN(uint32_t n, r_.u32());
    if (n == kNullBstr) return BSTR(nullptr);
    // Divides the rest instead of doubling n, which could overflow. A length of 0x7FFFFFFF with 2
    // bytes left is refused, as 2 / 2 = 1.
    if (n > r_.remaining() / 2) return Error{kBad};
    TRELLIS_TRY_ASSIGN(auto raw, r_.bytes(size_t(n) * 2));
    BSTR s = SysAllocStringLen(nullptr, n);
    if (!s) return Error{E_OUTOFMEMORY};
    // Puts each unit together from its low and high byte: 68 00 becomes 'h'.
    for (uint32_t i = 0; i < n; ++i) s[i] = char16_t(raw[2 * i] | raw[2 * i + 1] << 8);
    return s;
}

HRESULT WireReader::interfacePointer(REFIID riid, void** ppv) {
    *ppv = nullptr;
    TRELLIS_TRY_ASSIGN(uint32_t size, r_.u32());
    // Success with a null pointer, the counterpart of the writer's size 0.
    if (size == 0) return S_OK;
    TRELLIS_TRY_ASSIGN(auto objref, r_.bytes(size));
    return unmarshalInterface(objref, riid, ppv);
}

HRESULT WireReader::variant(VARIANT* out, VARTYPE* sent) { return variantAt(out, sent, 0); }
HRESULT WireReader::safeArray(SAFEARRAY** out) { return safeArrayAt(out, 0); }

HRESULT WireReader::variantAt(VARIANT* out, VARTYPE* sent, int depth) {
    // Initialises without clearing, so the caller must not pass a VARIANT that still owns
    // something. The type is set after the value has been read, so a failure leaves VT_EMPTY.
    VariantInit(out);
    if (sent) *sent = VT_EMPTY;
    if (depth > kMaxDepth) return kBad;
    TRELLIS_TRY_ASSIGN(uint16_t vt, r_.u16());
    if ((vt & ~(VT_TYPEMASK | VT_BYREF | VT_ARRAY)) != 0) return kBad;
    if (sent) *sent = vt;
    const VARTYPE plain = vt & ~VT_BYREF;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (plain & VT_ARRAY) {
        SAFEARRAY* psa = nullptr;
        TRELLIS_TRY(safeArrayAt(&psa, depth + 1));
        VARTYPE elements = VT_EMPTY;
        // The element type is in the body twice, in the VARIANT's type and in the array itself,
        // and the two must agree. A null array has no type to compare and passes.
        if (psa && (FAILED(SafeArrayGetVartype(psa, &elements)) || elements != base)) {
            SafeArrayDestroy(psa);
            return kBad;
        }
        out->vt = plain;
        out->parray = psa;
        return S_OK;
    }
    if (plain == VT_EMPTY || plain == VT_NULL) {
        if (vt & VT_BYREF) return kBad;
        out->vt = plain;
        return S_OK;
    }
    if (plain == VT_VARIANT) {
        // Only a reference to a VARIANT carries a VARIANT inside.
        if (!(vt & VT_BYREF)) return kBad;
        // The inner value is decoded straight into out, which drops the reference. The sent type
        // was stored above, so the inner call gets no place to overwrite it.
        return variantAt(out, nullptr, depth + 1);
    }
    // Excludes the same two types as the writer, which leaves at most 8 bytes, the size of llVal.
    if (size_t n = scalarSize(base); n && base != VT_DECIMAL && base != VT_HRESULT) {
        TRELLIS_TRY_ASSIGN(auto raw, r_.bytes(n));
        std::memcpy(&out->llVal, raw.data(), n);
        out->vt = base;
        return S_OK;
    }
    switch (base) {
        case VT_BSTR: {
            TRELLIS_TRY_ASSIGN(BSTR s, bstr());
            out->vt = VT_BSTR;
            out->bstrVal = s;
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            void* p = nullptr;
            TRELLIS_TRY(interfacePointer(base == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p));
            out->vt = base;
            out->punkVal = static_cast<IUnknown*>(p);
            return S_OK;
        }
        default: return kBad;
    }
}

HRESULT WireReader::safeArrayAt(SAFEARRAY** out, int depth) {
    *out = nullptr;
    if (depth > kMaxDepth) return kBad;
    TRELLIS_TRY_ASSIGN(uint8_t present, r_.u8());
    if (present == 0) return S_OK;
    // Presence is 0 or 1; other values are refused.
    if (present != 1) return kBad;
    TRELLIS_TRY_ASSIGN(uint16_t vt, r_.u16());
    TRELLIS_TRY_ASSIGN(uint16_t dims, r_.u16());
    if (dims == 0) return kBad;
    const size_t element = scalarSize(vt);
    if (!element && vt != VT_BSTR && vt != VT_VARIANT && vt != VT_UNKNOWN && vt != VT_DISPATCH) return kBad;
    std::vector<SAFEARRAYBOUND> bounds(dims);
    size_t count = 1;
    for (auto& b : bounds) {
        TRELLIS_TRY_ASSIGN(b.cElements, r_.u32());
        TRELLIS_TRY_ASSIGN(b.lLbound, r_.i32());
        // Every element takes at least one byte of the body (a BSTR or an interface four): a count
        // beyond the body's rest is a lie, refused before anything is allocated.
        if (b.cElements && count > r_.remaining() / b.cElements) return kBad;
        // Cannot overflow, as the check above keeps the product within what is left of the body. A
        // dimension of 0 makes the count 0 for good.
        count *= b.cElements;
    }
    // Checked again because the bounds of later dimensions have used up bytes since the check in
    // the loop.
    if (count > r_.remaining()) return kBad;
    SAFEARRAY* psa = nullptr;
    TRELLIS_TRY(SafeArrayAllocDescriptorEx(vt, dims, &psa));
    // Turns the order round again, undoing what the writer did.
    for (uint16_t d = 0; d < dims; ++d) psa->rgsabound[dims - 1 - d] = bounds[d];
    if (HRESULT hr = SafeArrayAllocData(psa); FAILED(hr)) {
        // The data was not allocated, so there is just the descriptor to free.
        SafeArrayDestroyDescriptor(psa);
        return hr;
    }
    char* data = static_cast<char*>(psa->pvData);
    HRESULT hr = S_OK;
    if (element) {
        // The count check allowed one byte per element, so this can still fail: four VT_I4 with 8
        // bytes left pass it but need 16.
        auto raw = r_.bytes(count * element);
        if (raw)
            std::memcpy(data, raw->data(), raw->size());
        else
            hr = raw.hr();
    } else {
        for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
            void* cell = data + i * psa->cbElements;
            switch (vt) {
                case VT_BSTR: {
                    auto s = bstr();
                    if (s)
                        *static_cast<BSTR*>(cell) = *s;
                    else
                        hr = s.hr();
                    break;
                }
                case VT_VARIANT: hr = variantAt(static_cast<VARIANT*>(cell), nullptr, depth + 1); break;
                default:
                    hr = interfacePointer(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, static_cast<void**>(cell));
                    break;
            }
        }
    }
    if (FAILED(hr)) {
        // Frees the array together with the strings, VARIANTs and interface pointers already read
        // into it.
        SafeArrayDestroy(psa);
        return hr;
    }
    *out = psa;
    return S_OK;
}

// ---- Proxy calls and stub replies.

namespace {
// A send that did not reach the stub leaves the status at this value.
constexpr ULONG kNotDelivered = 0xFFFFFFFF;
}  // namespace

DWORD destContextOf(IRpcChannelBuffer* channel) {
    DWORD context = MSHCTX_INPROC;
    // A channel that cannot tell its context is treated like no channel at all: as in-process.
    if (channel && FAILED(channel->GetDestCtx(&context, nullptr))) context = MSHCTX_INPROC;
    return context;
}

// The request is given the channel's destination up front, since interface pointers are marshaled
// for it as they are written.
ProxyCall::ProxyCall(IRpcChannelBuffer* channel, REFIID iid, ULONG method)
    : channel_(channel), iid_(iid), request_(destContextOf(channel)) {
    message_.iMethod = method;
    message_.dataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
}

ProxyCall::~ProxyCall() {
    // The reply reader looks into this buffer, so values must be read before the ProxyCall goes
    // away.
    if (channel_ && message_.Buffer) channel_->FreeBuffer(&message_);
}

HRESULT ProxyCall::send() {
    if (!channel_) return CO_E_OBJNOTCONNECTED;
    message_.cbBuffer = ULONG(request_.size());
    TRELLIS_TRY(channel_->GetBuffer(&message_, iid_));
    if (request_.size()) std::memcpy(message_.Buffer, request_.bytes().data(), request_.size());
    // Preset so that a status set by the channel can be told from one it left alone.
    ULONG status = kNotDelivered;
    HRESULT hr = channel_->SendReceive(&message_, &status);
    // Comes before the check of hr: a call can reach the stub and still fail, and the references
    // in the request then belong to the receiver. Releasing them here as well would free them
    // twice.
    if (status != kNotDelivered) request_.delivered();
    if (FAILED(hr)) return hr;
    // After SendReceive the message describes the reply, no longer the request copied in above.
    reply_.emplace(message_.Buffer, message_.cbBuffer);
    return S_OK;
}

HRESULT sendReply(RPCOLEMESSAGE* message, IRpcChannelBuffer* channel, REFIID iid, WireWriter& reply) {
    message->cbBuffer = ULONG(reply.size());
    TRELLIS_TRY(channel->GetBuffer(message, iid));
    if (reply.size()) std::memcpy(message->Buffer, reply.bytes().data(), reply.size());
    // Follows the copy: from here the message carries the marshaled pointers. If GetBuffer fails
    // this is not reached, and the writer's destructor releases them.
    reply.delivered();
    return S_OK;
}

}  // namespace trellis::com
