// Message bodies and extensions: a VARIANT's type and bytes as the store keeps them, both ways, with
// every stored byte count checked against its type before it becomes a VARIANT again.
#include <bit>
#include <cstdio>
#include <cstring>

#include "base/guid.h"
#include "base/text.h"
#include "msmq/queue.h"

namespace trellis::msmq {

// Flattens a VARIANT into a type tag plus raw bytes and rebuilds one from them. On the way in,
// references are resolved first, then the type decides between string, byte array and fixed-size
// copying. On the way out, Body::check() runs before any byte is copied, so a wrong count fails
// instead of overrunning the VARIANT. Extensions take the same route but accept only byte arrays
// or nothing. Values are copied as they lie in memory, hence the byte order demanded here.
static_assert(std::endian::native == std::endian::little, "the store's numbers are little-endian");

namespace {

// Bytes of a fixed-size type; 0 for the empty ones; -1 for variable-size types; -2 for types a body
// cannot carry.
int fixedSize(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            return 0;
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_R4:
        case VT_ERROR:
        case VT_INT:
        case VT_UINT:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return 8;
        case VT_BSTR:
        case VT_ARRAY | VT_UI1:
            return -1;
        default:
            return -2;
    }
}

// The bytes of a one-dimensional byte array; DISP_E_TYPEMISMATCH for any other array.
Result<std::vector<uint8_t>> arrayBytes(SAFEARRAY* array) {
    // A null array pointer counts as an empty array, not as a type mismatch.
    if (!array) return std::vector<uint8_t>();
    VARTYPE element = VT_EMPTY;
    if (SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &element)) || element != VT_UI1 ||
        array->cbElements != 1)
        return Error{DISP_E_TYPEMISMATCH};
    size_t n = array->rgsabound[0].cElements;
    if (n > kMaxBodyBytes) return Error{MQ_ERROR_INSUFFICIENT_RESOURCES};
    void* data = nullptr;
    TRELLIS_TRY(SafeArrayAccessData(array, &data));
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
    SafeArrayUnaccessData(array);
    return bytes;
}

// The value itself, references followed (a Basic variable passed by reference).
class Direct {
public:
    explicit Direct(const VARIANT& v) {
        // Initialised in both cases because the destructor clears copy_ even when no reference was
        // followed or the copy failed.
        VariantInit(&copy_);
        if (v.vt & VT_BYREF) {
            hr_ = VariantCopyInd(&copy_, &v);
            value_ = &copy_;
        } else {
            // Without VT_BYREF nothing is copied, so the caller's VARIANT must outlive this
            // object.
            value_ = &v;
        }
    }
    ~Direct() { VariantClear(&copy_); }
    HRESULT hr() const { return hr_; }
    const VARIANT& operator*() const { return *value_; }

private:
    VARIANT copy_;
    const VARIANT* value_;
    HRESULT hr_ = S_OK;
};

}  // namespace

Result<Body> Body::fromVariant(const VARIANT& value) {
    Direct direct(value);
    if (FAILED(direct.hr())) return Error{DISP_E_TYPEMISMATCH};
    const VARIANT& v = *direct;
    int size = fixedSize(v.vt);
    // Must precede the resize below, where a negative size cast to size_t would become huge.
    if (size == -2) return Error{DISP_E_TYPEMISMATCH};
    Body body;
    body.type = v.vt;
    if (v.vt == VT_BSTR) {
        // The length comes from the BSTR's prefix, so embedded NULs survive; a null BSTR gives 0
        // and is stored like an empty string.
        UINT n = SysStringLen(v.bstrVal);
        if (size_t(n) * 2 > kMaxBodyBytes) return Error{MQ_ERROR_INSUFFICIENT_RESOURCES};
        body.bytes.resize(size_t(n) * 2);
        if (n) std::memcpy(body.bytes.data(), v.bstrVal, body.bytes.size());
    } else if (v.vt == (VT_ARRAY | VT_UI1)) {
        TRELLIS_TRY_ASSIGN(body.bytes, arrayBytes(v.parray));
    } else {
        body.bytes.resize(size_t(size));
        // The union's members share one address, so copying from llVal serves each fixed-size
        // type: a VT_I4 of 258 is stored as 02 01 00 00.
        if (size) std::memcpy(body.bytes.data(), &v.llVal, size_t(size));
    }
    return body;
}

Body Body::fromString(std::u16string_view text) {
    Body body;
    body.type = VT_BSTR;
    body.bytes.resize(text.size() * 2);
    if (!text.empty()) std::memcpy(body.bytes.data(), text.data(), body.bytes.size());
    return body;
}

// Fixed-size types need their exact count, so a VT_I4 with 3 bytes or a VT_EMPTY with 1 fails;
// strings need whole UTF-16 units, so 5 bytes fail.
HRESULT Body::check() const {
    int size = fixedSize(type);
    if (size == -2 || bytes.size() > kMaxBodyBytes) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    if (size >= 0 && bytes.size() != size_t(size)) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    if (type == VT_BSTR && bytes.size() % 2 != 0) return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    return S_OK;
}

HRESULT Body::toVariant(VARIANT* out) const {
    if (!out) return E_POINTER;
    // Overwrites without clearing, so out must not own anything on entry; a failure afterwards
    // leaves it VT_EMPTY.
    VariantInit(out);
    TRELLIS_TRY(check());
    if (type == VT_BSTR) {
        BSTR s = SysAllocStringLen(nullptr, UINT(bytes.size() / 2));
        if (!s) return E_OUTOFMEMORY;
        if (!bytes.empty()) std::memcpy(s, bytes.data(), bytes.size());
        out->vt = VT_BSTR;
        out->bstrVal = s;
        return S_OK;
    }
    if (type == (VT_ARRAY | VT_UI1)) return byteArrayVariant(bytes, out);
    out->vt = type;
    // check() has limited the count to at most 8 here, which fits llVal.
    if (!bytes.empty()) std::memcpy(&out->llVal, bytes.data(), bytes.size());
    return S_OK;
}

Result<std::vector<uint8_t>> extensionFromVariant(const VARIANT& value) {
    Direct direct(value);
    if (FAILED(direct.hr())) return Error{DISP_E_TYPEMISMATCH};
    const VARIANT& v = *direct;
    // VT_EMPTY means no extension; VT_NULL is refused as a mismatch.
    if (v.vt == VT_EMPTY) return std::vector<uint8_t>();
    if (v.vt != (VT_ARRAY | VT_UI1)) return Error{DISP_E_TYPEMISMATCH};
    return arrayBytes(v.parray);
}

HRESULT byteArrayVariant(std::span<const uint8_t> bytes, VARIANT* out) {
    if (!out) return E_POINTER;
    VariantInit(out);
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, ULONG(bytes.size()));
    if (!array) return E_OUTOFMEMORY;
    if (!bytes.empty()) {
        void* data = nullptr;
        HRESULT hr = SafeArrayAccessData(array, &data);
        if (FAILED(hr)) {
            // out does not own the array yet, so it has to be freed here.
            SafeArrayDestroy(array);
            return hr;
        }
        std::memcpy(data, bytes.data(), bytes.size());
        SafeArrayUnaccessData(array);
    }
    // Set only after the data is in place; an empty span yields a zero-element array rather than
    // VT_EMPTY.
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = array;
    return S_OK;
}

std::vector<uint8_t> Message::id() const {
    std::vector<uint8_t> id(20);
    std::memcpy(id.data(), &machine, 16);
    // Only the low 32 bits of the sequence go into the id, after the 16 machine bytes.
    uint32_t n = uint32_t(sequence);
    std::memcpy(id.data() + 16, &n, 4);
    return id;
}

std::u16string QueueInfo::formatName() const {
    if (!path.isPrivate) return u"PUBLIC=" + toUtf16(guidToUuidString(guid));
    char number[16];
    // The mask keeps the number to eight digits, so it fits the buffer: id 26 becomes 0000001a.
    std::snprintf(number, sizeof number, "%08llx", static_cast<unsigned long long>(id) & 0xFFFFFFFFull);
    return u"PRIVATE=" + toUtf16(guidToUuidString(machine)) + u"\\" + toUtf16(number);
}

}  // namespace trellis::msmq
