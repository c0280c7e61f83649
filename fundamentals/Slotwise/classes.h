// The interfaces and classes whose layout Slotwise shows: plain virtual operations, no COM.
#pragma once

namespace slotwise {

// AddRef first, unlike COM's order.
struct IPseudoUnknown {
    virtual void AddRef() = 0;
    virtual void QueryInterface() = 0;
    virtual void Release() = 0;
};

struct ICalc : IPseudoUnknown {
    virtual void Add() = 0;
    virtual void Subtract() = 0;
};

struct IFinancial : IPseudoUnknown {
    virtual void Mortgage() = 0;
    virtual void Stocks() = 0;
};

// One word: the address of Calc's ICalc table.
class Calc final : public ICalc {
public:
    void AddRef() override;
    void QueryInterface() override;
    void Release() override;
    void Add() override;
    void Subtract() override;
};

// Two words: the ICalc table, then the IFinancial table (whose first three entries adjust the object
// pointer back to the start of the object and go on to the same three operations).
class Tallyon final : public ICalc, public IFinancial {
public:
    void AddRef() override;
    void QueryInterface() override;
    void Release() override;
    void Add() override;
    void Subtract() override;
    void Mortgage() override;
    void Stocks() override;
};

}  // namespace slotwise
