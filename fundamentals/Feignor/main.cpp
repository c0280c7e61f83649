// Feignor: one object with two interfaces that both begin with QueryInterface, AddRef and
// Release, called through three interface pointers, to show which operation each slot reaches.
#include <iostream>

namespace {

struct IPseudoUnknown {
    virtual void QueryInterface() = 0;
    virtual void AddRef() = 0;
    virtual void Release() = 0;
};

struct IPseudoFirst : IPseudoUnknown {
    virtual void a() = 0;
    virtual void b() = 0;
    virtual void c() = 0;
};

struct IPseudoSecond : IPseudoUnknown {
    virtual void d() = 0;
    virtual void e() = 0;
    virtual void f() = 0;
};

// Two table pointers, IPseudoFirst's first. The shared three operations are implemented once; the
// IPseudoSecond table reaches them through thunks that move the pointer back to the start of the object.
class CPseudoObject final : public IPseudoFirst, public IPseudoSecond {
public:
    void QueryInterface() override { std::cout << "QueryInterface \n"; }
    void AddRef() override { std::cout << "AddRef \n"; }
    void Release() override { std::cout << "Release\n"; }
    void a() override { std::cout << "a \n"; }
    void b() override { std::cout << "b \n"; }
    void c() override { std::cout << "c \n"; }
    void d() override { std::cout << "d \n"; }
    void e() override { std::cout << "e \n"; }
    void f() override { std::cout << "f \n"; }
};

}  // namespace

int main() {
    CPseudoObject object;
    IPseudoFirst* first = &object;
    IPseudoUnknown* unknown = first;  // the IPseudoFirst table seen as IPseudoUnknown
    IPseudoSecond* second = &object;  // the second table

    unknown->AddRef();
    first->a();   // slot 3 of the first table
    second->d();  // slot 3 of the second table
    unknown->Release();
    first->Release();
    second->Release();
    return 0;
}
