// Calc: the automation calculator. It implements ICalc and IFinancial (Tallyon's interfaces) with four
// procedures named after interface and operation; Add and Subtract raise run-time error 6 on overflow
// where Tallyon's wrap around.
#pragma once

#include "Tallyvex.h"
#include "forms/component.h"

class Calc : public trellis::forms::BasicClass<Calc, _Calc, ICalc, IFinancial> {
public:
    // ICalc's table.
    HRESULT Add(int32_t x, int32_t y, int32_t* r) override {
        return procedure(IID_ICalc, r, [&] { return ICalc_Add(x, y); });
    }
    HRESULT Subtract(int32_t x, int32_t y, int32_t* r) override {
        return procedure(IID_ICalc, r, [&] { return ICalc_Subtract(x, y); });
    }
    // IFinancial's table.
    HRESULT MortgagePayment(float amount, float percent, int32_t period, float* payment) override {
        return procedure(IID_IFinancial, payment, [&] { return IFinancial_MortgagePayment(amount, percent, period); });
    }
    HRESULT GetPrimeRate(float* rate) override {
        return procedure(IID_IFinancial, rate, [&] { return IFinancial_GetPrimeRate(); });
    }

private:
    int32_t ICalc_Add(int32_t x, int32_t y);
    int32_t ICalc_Subtract(int32_t x, int32_t y);
    float IFinancial_MortgagePayment(float amount, float percent, int32_t period);
    float IFinancial_GetPrimeRate();
};
