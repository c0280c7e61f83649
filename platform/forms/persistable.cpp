// Property bags of persistable classes, and their stream form (little-endian):
//   u32 magic "TRPB", u32 entry count, then per entry: u32 name length (UTF-16 units, 1 to 1024), the
//   name's units, the value's record: u16 type, then its data (none for Empty and Null; 1, 2, 4 or 8 bytes
//   for the numbers; u32 count and the units for a String; for an array u16 dimensions (1 to 60), per
//   dimension u32 count and i32 lower bound, then the elements: a whole record each for Variant
//   elements, else their data alone).
// Nothing but this file reads the form back, and it reads it from a stream of outside bytes: every
// length is checked against what the stream delivers, memory grows only with bytes actually read, and
// anything else fails with E_FAIL.
#include "forms/persistable.h"

#include <cstring>

#include "forms/objects.h"
#include "forms/text_functions.h"

namespace trellis::forms {

namespace {

constexpr uint32_t kMagic = 0x42505254;  // "TRPB"
constexpr uint32_t kMaxName = 1024;
constexpr uint16_t kMaxDimensions = 60;

bool sameName(const String& a, const String& b) { return StrComp(a, b, true) == 0; }

// ---- Writing.

template <class V>
void put(std::vector<uint8_t>& out, V v) {
    uint8_t bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.insert(out.end(), bytes, bytes + sizeof v);
}

void putData(std::vector<uint8_t>& out, const Variant& v, uint16_t type) {
    switch (type) {
    case vbEmpty:
    case vbNull: return;
    case vbInteger: put(out, v.toInteger()); return;
    case vbLong: put(out, v.toLong()); return;
    case vbSingle: put(out, v.toSingle()); return;
    case vbDouble: put(out, v.toDouble()); return;
    case vbCurrency: put(out, v.toCurrency().scaled); return;
    case vbDate: put(out, v.toDate().value); return;
    case vbBoolean: put(out, int16_t(v.toBoolean() ? -1 : 0)); return;
    case vbByte: put(out, v.toByte()); return;
    case vbError: put(out, v.errorCode()); return;
    case vbString: {
        const String text = v.toString();
        put(out, uint32_t(text.u16().size()));
        for (char16_t c : text.u16()) put(out, uint16_t(c));
        return;
    }
    default: throw RuntimeError(vbErrTypeMismatch);
    }
}

void putRecord(std::vector<uint8_t>& out, const Variant& v, bool inArray = false) {
    if (v.isObject()) throw RuntimeError(vbErrTypeMismatch);
    const uint16_t type = v.varType();
    if (!v.isArray()) {
        put(out, type);
        putData(out, v, type);
        return;
    }
    if (inArray) throw RuntimeError(vbErrTypeMismatch);
    const VariantArray& a = v.arrayData();
    put(out, type);
    put(out, uint16_t(a.bounds.size()));
    for (const SAFEARRAYBOUND& b : a.bounds) {
        put(out, uint32_t(b.cElements));
        put(out, int32_t(b.lLbound));
    }
    for (const Variant& e : a.elements) {
        if (a.elementType == vbVariant)
            putRecord(out, e, true);
        else
            putData(out, e, a.elementType);
    }
}

// Checks that a value can be written before the bag takes it, so a refused value leaves the bag as it was.
void checkWritable(const Variant& v) {
    std::vector<uint8_t> scratch;
    putRecord(scratch, v);
}

// ---- Reading.

struct Malformed {};

class StreamReader {
public:
    explicit StreamReader(IStream* stream) : stream_(stream) {}

    void bytes(void* into, size_t count) {
        auto* at = static_cast<uint8_t*>(into);
        while (count > 0) {
            ULONG asked = ULONG(count > 0x10000 ? 0x10000 : count);
            ULONG got = 0;
            HRESULT hr = stream_->Read(at, asked, &got);
            if (FAILED(hr) || got == 0 || got > asked) throw Malformed{};
            at += got;
            count -= got;
        }
    }
    template <class V>
    V value() {
        V v;
        bytes(&v, sizeof v);
        return v;
    }
    // count UTF-16 units, read in pieces so that a length the stream does not back allocates nothing big.
    std::u16string units(uint32_t count) {
        std::u16string text;
        constexpr uint32_t kPiece = 0x8000;
        while (count > 0) {
            uint32_t n = count > kPiece ? kPiece : count;
            size_t old = text.size();
            text.resize(old + n);
            bytes(text.data() + old, size_t(n) * 2);
            count -= n;
        }
        return text;
    }

private:
    IStream* stream_;
};

bool scalarType(uint16_t type) {
    switch (type) {
    case vbEmpty:
    case vbNull:
    case vbInteger:
    case vbLong:
    case vbSingle:
    case vbDouble:
    case vbCurrency:
    case vbDate:
    case vbBoolean:
    case vbByte:
    case vbError:
    case vbString: return true;
    default: return false;
    }
}

Variant readData(StreamReader& in, uint16_t type) {
    switch (type) {
    case vbEmpty: return Variant();
    case vbNull: return Variant::null();
    case vbInteger: return Variant(in.value<int16_t>());
    case vbLong: return Variant(in.value<int32_t>());
    case vbSingle: return Variant(in.value<float>());
    case vbDouble: return Variant(in.value<double>());
    case vbCurrency: return Variant(Currency{in.value<int64_t>()});
    case vbDate: return Variant(Date{in.value<double>()});
    case vbBoolean: return Variant(in.value<int16_t>() != 0);
    case vbByte: return Variant(in.value<uint8_t>());
    case vbError: return Variant::error(in.value<int32_t>());
    case vbString: return Variant(String(in.units(in.value<uint32_t>())));
    default: throw Malformed{};
    }
}

Variant readRecord(StreamReader& in, bool inArray = false) {
    const uint16_t type = in.value<uint16_t>();
    if (!(type & vbArray)) {
        if (!scalarType(type)) throw Malformed{};
        return readData(in, type);
    }
    const uint16_t elementType = uint16_t(type & ~vbArray);
    if (inArray || (elementType != vbVariant && (!scalarType(elementType) || elementType == vbEmpty ||
                                                 elementType == vbNull)))
        throw Malformed{};
    VariantArray a;
    a.elementType = VbVarType(elementType);
    const uint16_t dimensions = in.value<uint16_t>();
    if (dimensions == 0 || dimensions > kMaxDimensions) throw Malformed{};
    uint64_t total = 1;
    for (uint16_t d = 0; d < dimensions; ++d) {
        SAFEARRAYBOUND b{};
        b.cElements = in.value<uint32_t>();
        b.lLbound = in.value<int32_t>();
        total *= b.cElements;
        if (total > 0x7FFFFFFF) throw Malformed{};
        a.bounds.push_back(b);
    }
    // Every element takes at least one byte of the stream, so the elements grow only as bytes arrive.
    for (uint64_t i = 0; i < total; ++i)
        a.elements.push_back(elementType == vbVariant ? readRecord(in, true) : readData(in, elementType));
    return Variant(std::move(a));
}

}  // namespace

Variant PropertyBag::ReadProperty(const String& name, const Variant& defaultValue) const {
    const Variant fallback = defaultValue.isMissing() ? Variant() : defaultValue;
    if (!bag_) {
        for (const auto& [key, value] : entries_)
            if (sameName(key, name)) return value;
        return fallback;
    }
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = bag_->Read(name.u16().c_str(), &v, log_);
    // E_INVALIDARG is a bag's answer for a name it does not hold.
    if (hr == E_INVALIDARG) return fallback;
    if (FAILED(hr)) throw errorFromHResult(hr);
    Variant value = Variant::fromVARIANT(v);
    VariantClear(&v);
    return value;
}

void PropertyBag::WriteProperty(const String& name, const Variant& value) {
    if (!bag_) {
        checkWritable(value);
        for (auto& [key, held] : entries_) {
            if (sameName(key, name)) {
                held = value;
                return;
            }
        }
        entries_.emplace_back(name, value);
        return;
    }
    if (value.isObject()) throw RuntimeError(vbErrTypeMismatch);
    VARIANT v;
    value.toVARIANT(&v);
    HRESULT hr = bag_->Write(name.u16().c_str(), &v);
    VariantClear(&v);
    if (FAILED(hr)) throw errorFromHResult(hr);
}

std::vector<uint8_t> PropertyBag::encode() const {
    std::vector<uint8_t> out;
    put(out, kMagic);
    put(out, uint32_t(entries_.size()));
    for (const auto& [name, value] : entries_) {
        put(out, uint32_t(name.u16().size()));
        for (char16_t c : name.u16()) put(out, uint16_t(c));
        putRecord(out, value);
    }
    return out;
}

HRESULT PropertyBag::decode(IStream* stream, PropertyBag& out) {
    PropertyBag bag;
    try {
        StreamReader in(stream);
        if (in.value<uint32_t>() != kMagic) return E_FAIL;
        const uint32_t count = in.value<uint32_t>();
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t length = in.value<uint32_t>();
            if (length == 0 || length > kMaxName) return E_FAIL;
            String name(in.units(length));
            Variant value = readRecord(in);
            bag.entries_.emplace_back(std::move(name), std::move(value));
        }
    } catch (const Malformed&) {
        return E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    out = std::move(bag);
    return S_OK;
}

namespace detail {

HRESULT writeStream(IStream* stream, const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ULONG asked = ULONG(bytes.size() - at > 0x10000 ? 0x10000 : bytes.size() - at);
        ULONG written = 0;
        HRESULT hr = stream->Write(bytes.data() + at, asked, &written);
        if (FAILED(hr)) return hr;
        if (written == 0 || written > asked) return STG_E_CANTSAVE;
        at += written;
    }
    return S_OK;
}

}  // namespace detail

}  // namespace trellis::forms
