#include "VBPersistantClass.h"

#include <cmath>

#include "forms/conversions.h"

using namespace trellis::forms;

namespace {
String entryName(int16_t i) { return "Number" + CStr(i); }
}  // namespace

void VBPersistantClass::Class_Initialize() {
    m_Count = int16_t(0);
    m_Sum = 0;
    m_Numbers.assign(1, Variant());
}

void VBPersistantClass::AddNumber_(double Number) {
    // ReDim Preserve m_Numbers(m_Count): the list grows to hold the new slot.
    const int32_t slot = m_Count.toLong();
    if (slot < 0) throw RuntimeError(vbErrSubscript);
    if (size_t(slot) >= m_Numbers.size()) m_Numbers.resize(size_t(slot) + 1);
    m_Numbers[size_t(slot)] = Number;
    // Integer until 32767, then Long: Variant arithmetic widens on overflow.
    m_Count = m_Count + Variant(int16_t(1));
    const double sum = Number + m_Sum;
    if (std::isinf(sum)) throw RuntimeError(vbErrOverflow);
    m_Sum = sum;
}

double VBPersistantClass::Average_() { return (Variant(m_Sum) / m_Count).toDouble(); }

double VBPersistantClass::Sum_() { return m_Sum; }

void VBPersistantClass::Class_WriteProperties(PropertyBag& PropBag) {
    PropBag.WriteProperty("Numbers", m_Count);
    PropBag.WriteProperty("Sum", Variant(m_Sum));
    // The loop index is an Integer: a limit above 32767 overflows, and so does the step past 32767.
    const int16_t limit = (m_Count - Variant(int16_t(1))).toInteger();
    for (int16_t i = 0; i <= limit; i = addInteger(i, 1)) {
        if (size_t(i) >= m_Numbers.size()) throw RuntimeError(vbErrSubscript);
        PropBag.WriteProperty(entryName(i), m_Numbers[size_t(i)]);
    }
}

void VBPersistantClass::Class_ReadProperties(PropertyBag& PropBag) {
    // Read into locals and take them only when the whole bag has been read, so that a bag that fails
    // leaves the object as it was, still usable.
    Variant count = PropBag.ReadProperty("Numbers");
    const double sum = PropBag.ReadProperty("Sum").toDouble();
    // ReDim m_Numbers(count): indices 0 to count.
    const int32_t upper = count.toLong();
    if (upper < 0) throw RuntimeError(vbErrSubscript);
    // The Integer loop limit overflows above 32768 numbers; raised before the list is made, so that a
    // count the bag claims never sizes memory.
    const int16_t limit = (count - Variant(int16_t(1))).toInteger();
    std::vector<Variant> numbers(size_t(upper) + 1);
    for (int16_t i = 0; i <= limit; i = addInteger(i, 1)) numbers[size_t(i)] = PropBag.ReadProperty(entryName(i));
    m_Count = std::move(count);
    m_Sum = sum;
    m_Numbers = std::move(numbers);
}
