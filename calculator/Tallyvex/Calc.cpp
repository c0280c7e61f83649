/*
 * Supplies the results behind the class's interface methods: sums and differences come from
 * overflow-checked helpers, the two financial figures are constants.
 */
#include "Calc.h"

using namespace trellis::forms;

int32_t Calc::ICalc_Add(int32_t x, int32_t y) { return addLong(x, y); }

int32_t Calc::ICalc_Subtract(int32_t x, int32_t y) { return subtractLong(x, y); }

float Calc::IFinancial_MortgagePayment(float, float, int32_t) { return 1000.0f; }

float Calc::IFinancial_GetPrimeRate() { return 1500.0f; }
