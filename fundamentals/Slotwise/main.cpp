// Slotwise: prints the words of a Calc and a Tallyon object and of their tables, then calls
// operations through entries taken out of the tables.
#include <iostream>

#include "classes.h"
#include "tables.h"

using namespace slotwise;

namespace {

constexpr const char* kRule = "============================================";

// The five entries of a table, labelled as the Part gives them (always "in ICalc vtable").
void printEntries(Word table, const char* const (&names)[5]) {
    // Five is the three operations of IPseudoUnknown plus the two that ICalc or IFinancial adds. A
    // larger bound would read past the table's last entry.
    for (int i = 0; i < 5; ++i)
        std::cout << "\tAddress " << i + 1 << " in ICalc vtable: " << tableEntry(table, i) << ", " << names[i]
                  << " \n";
}

// A name's index must equal its slot, because printEntries pairs names[i] with entry i.
constexpr const char* kCalcNames[5] = {"AddRef", "QueryInterface", "Release", "Add", "Subtract"};
constexpr const char* kFinancialNames[5] = {"AddRef", "QueryInterface", "Release", "Mortgage", "Stocks"};

}  // namespace

int main() {
    Calc* calc = new Calc;
    std::cout << "Calc example \n" << kRule << "\n\n";
    std::cout << "Calc VTable: \n";
    std::cout << "\tAddress 1 in vtable: " << objectWord(calc, 0) << ", pointer to ICalc vtable\n\n";
    Word calcTable = tableOf(calc);
    std::cout << "Calc's ICalc vtable, Contents at location " << calcTable << ", (ICalc vtable): \n";
    printEntries(calcTable, kCalcNames);
    std::cout << "\nCall ICalc functions directly (proof!): \n";
    std::cout << "Calling Tallyon's AddRef: ";
    // Calc has one base at offset 0, so calc itself is already the pointer that the entry expects.
    callEntry(tableEntry(calcTable, 0), calc);
    std::cout << "Calling Tallyon's Subtract: ";
    callEntry(tableEntry(calcTable, 4), calc);
    std::cout << "\n\n";

    Tallyon* tallyon = new Tallyon;
    ICalc* asCalc = tallyon;
    // This conversion moves the pointer one word on, to the second table pointer, while asCalc
    // keeps the address of the object.
    IFinancial* asFinancial = tallyon;
    std::cout << "Tallyon example (multiple inheritence example) \n" << kRule << "\n\n";
    std::cout << "Tallyon's Vtable: \n";
    std::cout << "\tAddress 1 in vtable: " << objectWord(tallyon, 0) << ", pointer to ICalc vtable\n";
    std::cout << "\tAddress 2 in vtable: " << objectWord(tallyon, 1) << ", pointer to IFinancial vtable.\n\n";
    Word tallyonCalcTable = tableOf(asCalc);
    std::cout << "Tallyon's ICalc vtable, Contents at location " << tallyonCalcTable << '\n';
    printEntries(tallyonCalcTable, kCalcNames);
    std::cout << "Calling Tallyon's release: ";
    callEntry(tableEntry(tallyonCalcTable, 2), asCalc);
    std::cout << '\n';
    Word financialTable = tableOf(asFinancial);
    std::cout << "Tallyon's IFinancial vtable, Contents at location \n";
    printEntries(financialTable, kFinancialNames);
    std::cout << "Calling Tallyon's Mortagage: ";
    // Entry 3 follows the three IPseudoUnknown entries. It must be given asFinancial, not tallyon:
    // the thunk steps back one word, and from tallyon it would land before the object.
    callEntry(tableEntry(financialTable, 3), asFinancial);

    // The interfaces have no virtual destructor, so the objects are deleted through their own
    // class type and not through asCalc or asFinancial.
    delete tallyon;
    delete calc;
    return 0;
}
