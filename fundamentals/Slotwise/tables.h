// Reading the compiler's tables of operations, and calling an entry of one. The only code of Slotwise
// that depends on the ABI (x86-64 Linux, Itanium C++ ABI) is tables.cpp, which states what it assumes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace slotwise {

// A word of memory: an object's table pointer or a table's entry, printed as an unsigned number.
using Word = std::uintptr_t;

// Word `index` (0 = the first) of an object: its table pointers, one per polymorphic subobject.
Word objectWord(const void* object, std::size_t index);
// The table of a polymorphic subobject: the word at its offset 0.
Word tableOf(const void* subobject);
// Entry `index` (0 = the first) of a table.
Word tableEntry(Word table, std::size_t index);
// Calls an entry of a table (an operation without arguments that returns nothing) with the subobject
// whose table it was read from: entries of a secondary table are thunks that adjust that pointer.
void callEntry(Word entry, void* subobject);

}  // namespace slotwise
