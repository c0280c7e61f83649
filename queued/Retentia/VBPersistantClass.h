// VBPersistantClass: a number accumulator whose state is saved as named entries of a property bag
// ("Numbers", "Sum", "Number0" ...) instead of a fixed stream layout. The run time makes it persistable:
// saves become WriteProperties, loads ReadProperties.
#pragma once

#include <vector>

#include "Retentia.h"
#include "forms/persistable.h"

class VBPersistantClass : public trellis::forms::PersistableClass<VBPersistantClass, _VBPersistantClass> {
public:
    HRESULT AddNumber(double Number) override {
        return procedure(IID__VBPersistantClass, [&] { AddNumber_(Number); });
    }
    HRESULT Average(double* result) override {
        return procedure(IID__VBPersistantClass, result, [&] { return Average_(); });
    }
    HRESULT Sum(double* result) override {
        return procedure(IID__VBPersistantClass, result, [&] { return Sum_(); });
    }

protected:
    void Class_Initialize() override;
    void Class_ReadProperties(trellis::forms::PropertyBag& PropBag) override;
    void Class_WriteProperties(trellis::forms::PropertyBag& PropBag) override;

private:
    void AddNumber_(double Number);
    double Average_();
    double Sum_();

    std::vector<trellis::forms::Variant> m_Numbers;
    trellis::forms::Variant m_Count;
    double m_Sum = 0;
};
