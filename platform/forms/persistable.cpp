// Property bags of persistable classes, and their stream form (little-endian):
//   u32 magic "TRPB", u32 entry count, then per entry: u32 name length (UTF-16 units, 1 to 1024), the
//   name's units, the value's record (forms/variant_record.h; no array within an array).
// Nothing but this file reads the form back, and it reads it from a stream of outside bytes: every
// length is checked against what the stream delivers, memory grows only with bytes actually read, and
// anything else fails with E_FAIL.
#include "forms/persistable.h"

#include <cstring>

#include "forms/objects.h"
#include "forms/text_functions.h"
#include "forms/variant_record.h"

namespace trellis::forms {

namespace {

constexpr uint32_t kMagic = 0x42505254;  // "TRPB"
constexpr uint32_t kMaxName = 1024;

// Names ignore letter case as text comparison does (StrComp with vbTextCompare).
std::u16string folded(const String& name) { return LCase(name).u16(); }

// ---- Writing.

template <class V>
void put(std::vector<uint8_t>& out, V v) {
    uint8_t bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.insert(out.end(), bytes, bytes + sizeof v);
}

void putRecord(std::vector<uint8_t>& out, const Variant& v) { record::write(out, v, record::Nesting::None); }

// Checks that a value can be written before the bag takes it, so a refused value leaves the bag as it was.
void checkWritable(const Variant& v) {
    std::vector<uint8_t> scratch;
    putRecord(scratch, v);
}

// ---- Reading.

class StreamReader final : public record::Source {
public:
    explicit StreamReader(IStream* stream) : stream_(stream) {}

    void take(void* into, size_t count) override {
        auto* at = static_cast<uint8_t*>(into);
        while (count > 0) {
            ULONG asked = ULONG(count > 0x10000 ? 0x10000 : count);
            ULONG got = 0;
            HRESULT hr = stream_->Read(at, asked, &got);
            if (FAILED(hr) || got == 0 || got > asked) throw record::Cut{};
            at += got;
            count -= got;
        }
    }
    template <class V>
    V value() {
        V v;
        take(&v, sizeof v);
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
            take(text.data() + old, size_t(n) * 2);
            count -= n;
        }
        return text;
    }

private:
    IStream* stream_;
};

}  // namespace

Variant PropertyBag::ReadProperty(const String& name, const Variant& defaultValue) const {
    const Variant fallback = defaultValue.isMissing() ? Variant() : defaultValue;
    if (!bag_) {
        auto at = index_.find(folded(name));
        return at == index_.end() ? fallback : entries_[at->second].second;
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
        auto at = index_.find(folded(name));
        if (at != index_.end()) {
            entries_[at->second].second = value;
            return;
        }
        append(name, value);
        return;
    }
    if (value.isObject()) throw RuntimeError(vbErrTypeMismatch);
    VARIANT v;
    value.toVARIANT(&v);
    HRESULT hr = bag_->Write(name.u16().c_str(), &v);
    VariantClear(&v);
    if (FAILED(hr)) throw errorFromHResult(hr);
}

void PropertyBag::append(String name, Variant value) {
    index_.emplace(folded(name), entries_.size());  // a name met again keeps its first place
    entries_.emplace_back(std::move(name), std::move(value));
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
            Variant value = record::read(in, record::Nesting::None);
            bag.append(std::move(name), std::move(value));
        }
    } catch (const record::Cut&) {
        return E_FAIL;
    } catch (const record::Bad&) {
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
