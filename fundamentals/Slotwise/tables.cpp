// The ABI-dependent part of Slotwise. Under the Itanium C++ ABI on x86-64:
// - every polymorphic subobject holds, at its offset 0, the address of its table of operations; a class
//   with one polymorphic base is that one word, a class with two non-virtual polymorphic bases is two
//   words, the primary base's table pointer first;
// - a table pointer addresses the first entry (the offset-to-top and type information words lie before
//   it); each entry is the address of a function that takes the object pointer as its first argument;
// - the entries that a class puts into the table of a secondary base are thunks that move the pointer of
//   that base's subobject back to the start of the object before going on to the class's operation.
// Words are read with memcpy, so nothing is read through a pointer of the wrong type.
#include "tables.h"

#include <cstring>
#include <type_traits>

#include "classes.h"

#if !defined(__x86_64__) || !defined(__linux__) || !defined(__GXX_ABI_VERSION)
#error "Slotwise reads tables laid out by the Itanium C++ ABI on x86-64 Linux"
#endif

namespace slotwise {

namespace {

using Operation = void (*)(void*);  // an entry: void f(Class* this)

static_assert(sizeof(Word) == 8 && sizeof(void*) == sizeof(Word), "a word is a data pointer");
static_assert(sizeof(Operation) == sizeof(Word), "a table entry is a code pointer of one word");
static_assert(std::is_polymorphic_v<Calc> && std::is_polymorphic_v<Tallyon>);
static_assert(sizeof(Calc) == 1 * sizeof(Word), "a Calc object is its one table pointer");
static_assert(sizeof(Tallyon) == 2 * sizeof(Word), "a Tallyon object is its two table pointers");
static_assert(alignof(Tallyon) == alignof(Word), "the two table pointers lie one word apart");

}  // namespace

Word objectWord(const void* object, std::size_t index) {
    Word word;
    std::memcpy(&word, static_cast<const unsigned char*>(object) + index * sizeof(Word), sizeof word);
    return word;
}

Word tableOf(const void* subobject) { return objectWord(subobject, 0); }

Word tableEntry(Word table, std::size_t index) {
    Word entry;
    std::memcpy(&entry, reinterpret_cast<const unsigned char*>(table) + index * sizeof(Word), sizeof entry);
    return entry;
}

void callEntry(Word entry, void* subobject) {
    Operation operation;
    std::memcpy(&operation, &entry, sizeof operation);
    operation(subobject);
}

}  // namespace slotwise
