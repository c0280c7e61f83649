// Overlune: an overridden virtual operation called through a pointer to the base class.
#include <iostream>

namespace {

// Slot 0 FuncOne, slot 1 FuncTwo. The virtual destructor is declared after them, so it takes the slots
// after these two, and it makes deleting a B through an A* well defined.
class A {
public:
    virtual void FuncOne() { std::cout << "This is Func 1 in A \n "; }
    virtual void FuncTwo() { std::cout << "This is Func 2 in A \n "; }
    virtual ~A() = default;
};

class B : public A {
public:
    void FuncTwo() override { std::cout << "This is an override of Func 2 in B \n "; }
};

}  // namespace

int main() {
    A* object = new B;
    object->FuncTwo();
    delete object;
    return 0;
}
