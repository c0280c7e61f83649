// Each operation writes one line naming its class and itself; none reads its object.
#include "classes.h"

#include <iostream>

namespace slotwise {

// Slots follow the order of declaration in the interfaces, not the order of these definitions, so
// moving a definition changes no table.
void Calc::AddRef() { std::cout << "Calc: AddRef." << '\n'; }
void Calc::QueryInterface() { std::cout << "Calc: QueryInterface." << '\n'; }
void Calc::Release() { std::cout << "Calc: Release." << '\n'; }
void Calc::Add() { std::cout << "Calc: Add." << '\n'; }
void Calc::Subtract() { std::cout << "Calc: Subtract." << '\n'; }

// One definition serves both IPseudoUnknown bases, so a call to AddRef through the ICalc or the
// IFinancial table prints this same line.
void Tallyon::AddRef() { std::cout << "Tallyon: AddRef." << '\n'; }
void Tallyon::QueryInterface() { std::cout << "Tallyon: QueryInterface." << '\n'; }
void Tallyon::Release() { std::cout << "Tallyon: Release." << '\n'; }
void Tallyon::Add() { std::cout << "Tallyon: Add." << '\n'; }
void Tallyon::Subtract() { std::cout << "Tallyon: Subtract." << '\n'; }
void Tallyon::Mortgage() { std::cout << "Tallyon: Mortgage." << '\n'; }
void Tallyon::Stocks() { std::cout << "Tallyon: Stocks." << '\n'; }

}  // namespace slotwise
