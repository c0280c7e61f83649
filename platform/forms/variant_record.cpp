/*
 * Turns a Variant into a flat byte record and builds it again. write and read enter writeRecord
 * and readRecord at depth 0; these handle the type word and the array header, call themselves for
 * the elements of a Variant array, and pass plain values to writeData and readData. Both
 * directions must keep the same field order and widths, because only the type word tells the
 * reader what follows. The writer refuses a value with a type mismatch error, while the reader
 * throws Bad for impossible content and lets the source's Cut pass through.
 */
#include "forms/variant_record.h"

#include <cstring>
#include <string>

#include "forms/errors.h"

namespace trellis::forms::record {

namespace {

constexpr uint16_t kMaxDimensions = 60;

// Appends the bytes as the machine holds them, so T alone fixes the width in the record; callers
// cast to the exact type.
template <class T> void put(std::vector<uint8_t>& out, T v) {
    uint8_t bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.insert(out.end(), bytes, bytes + sizeof v);
}

template <class T> T get(Source& in) {
    T v{};
    in.take(&v, sizeof v);
    return v;
}

// Must stay in step with readData: a type accepted here without a case there ends in Bad.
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

// Converts to `type`, which for an array element is the array's element type and not the element's
// own.
void writeData(std::vector<uint8_t>& out, const Variant& v, uint16_t type) {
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

void writeRecord(std::vector<uint8_t>& out, const Variant& v, Nesting nesting, int depth) {
    if (v.isObject()) throw RuntimeError(vbErrTypeMismatch);
    const uint16_t type = v.varType();
    put(out, type);
    if (!v.isArray()) {
        writeData(out, v, type);
        return;
    }
    const VariantArray& a = v.arrayData();
    // Depth above 0 means this array is an element of a Variant array. Refusing Variant arrays
    // there keeps the recursion to one level.
    if (depth > 0 && (nesting == Nesting::None || a.elementType == vbVariant)) throw RuntimeError(vbErrTypeMismatch);
    put(out, uint16_t(a.bounds.size()));
    for (const SAFEARRAYBOUND& b : a.bounds) {
        put(out, uint32_t(b.cElements));
        put(out, int32_t(b.lLbound));
    }
    for (const Variant& e : a.elements) {
        if (a.elementType == vbVariant)
            writeRecord(out, e, nesting, depth + 1);
        else
            writeData(out, e, a.elementType);
    }
}

// count UTF-16 units, read in pieces so that a count the source does not back allocates nothing big.
std::u16string units(Source& in, uint32_t count) {
    // 70000 units arrive as 32768, 32768 and 4464. With a huge count and few bytes, take() throws
    // after one piece too many at most.
    std::u16string text;
    constexpr uint32_t kPiece = 0x8000;
    while (count > 0) {
        const uint32_t n = count > kPiece ? kPiece : count;
        const size_t old = text.size();
        text.resize(old + n);
        in.take(text.data() + old, size_t(n) * 2);
        count -= n;
    }
    return text;
}

Variant readData(Source& in, uint16_t type) {
    switch (type) {
    case vbEmpty: return Variant();
    case vbNull: return Variant::null();
    case vbInteger: return Variant(get<int16_t>(in));
    case vbLong: return Variant(get<int32_t>(in));
    case vbSingle: return Variant(get<float>(in));
    case vbDouble: return Variant(get<double>(in));
    case vbCurrency: return Variant(Currency{get<int64_t>(in)});
    case vbDate: return Variant(Date{get<double>(in)});
    case vbBoolean: return Variant(get<int16_t>(in) != 0);
    case vbByte: return Variant(get<uint8_t>(in));
    case vbError: return Variant::error(get<int32_t>(in));
    case vbString: return Variant(String(units(in, get<uint32_t>(in))));
    default: throw Bad{};
    }
}

Variant readRecord(Source& in, Nesting nesting, int depth) {
    const uint16_t type = get<uint16_t>(in);
    if (!(type & vbArray)) {
        if (!scalarType(type)) throw Bad{};
        return readData(in, type);
    }
    const uint16_t elementType = uint16_t(type & ~vbArray);
    if (depth > 0 && (nesting == Nesting::None || elementType == vbVariant)) throw Bad{};
    // Empty and Null elements would take no bytes, so a large count could then grow the array
    // without any input behind it.
    if (elementType != vbVariant && (!scalarType(elementType) || elementType == vbEmpty || elementType == vbNull))
        throw Bad{};
    VariantArray a;
    a.elementType = VbVarType(elementType);
    const uint16_t dimensions = get<uint16_t>(in);
    if (dimensions == 0 || dimensions > kMaxDimensions) throw Bad{};
    uint64_t total = 1;
    for (uint16_t d = 0; d < dimensions; ++d) {
        SAFEARRAYBOUND b{};
        b.cElements = get<uint32_t>(in);
        b.lLbound = get<int32_t>(in);
        // Cannot overflow: total is at most 0x7FFFFFFF before each step and the count has 32 bits,
        // so the product stays below 2^63. A zero count makes the whole array empty.
        total *= b.cElements;
        if (total > 0x7FFFFFFF) throw Cut{};  // more elements than any record carries: the bytes end first
        a.bounds.push_back(b);
    }
    // Every element takes at least one byte, so the elements grow only as bytes arrive.
    for (uint64_t i = 0; i < total; ++i)
        a.elements.push_back(elementType == vbVariant ? readRecord(in, nesting, depth + 1) : readData(in, elementType));
    return Variant(std::move(a));
}

}  // namespace

void write(std::vector<uint8_t>& out, const Variant& value, Nesting nesting) { writeRecord(out, value, nesting, 0); }

Variant read(Source& in, Nesting nesting) { return readRecord(in, nesting, 0); }

}  // namespace trellis::forms::record
