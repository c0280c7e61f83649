// The run time's binary record of a Variant, which binary files (Put/Get) and the stream form of
// persistable classes hold (little-endian):
//   u16 VarType, then by type: Empty/Null nothing; Integer, Boolean 2 bytes; Long, Single, Error 4;
//   Double, Currency, Date 8; Byte 1; String u32 count of UTF-16 units, then the units;
//   array (vbArray | element type): u16 dimensions (1 to 60), per dimension u32 count and i32 lower bound,
//   then the elements in order, each a whole record when the element type is Variant, else its data alone.
// Reading takes outside bytes: every length is checked against what the source delivers, and memory grows
// only with bytes actually read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "forms/variant.h"

namespace trellis::forms::record {

// What a reader throws: the bytes end inside a record, or they hold what no writer makes.
struct Cut {};
struct Bad {};

// Where a record is read from: take() fills exactly n bytes or throws Cut.
class Source {
public:
    virtual void take(void* into, size_t n) = 0;

protected:
    ~Source() = default;
};

// Whether an element of a Variant array may itself be an array (of anything but Variants).
enum class Nesting { ArraysInVariantArrays, None };

// Appends the value's record; an object, or an array the nesting refuses, is error 13.
void write(std::vector<uint8_t>& out, const Variant& value, Nesting nesting);
// One record.
Variant read(Source& in, Nesting nesting);

}  // namespace trellis::forms::record
