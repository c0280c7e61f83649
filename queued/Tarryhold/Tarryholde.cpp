#include "Tarryholde.h"

#include "forms/forms.h"

using namespace trellis::forms;

// A failing Average or Sum raises its error, which ends the operation with that failure; a box already
// shown stays shown.
void Tarryholde::GetInfoVB_(_VBPersistantClass* p) {
    Use(p);
    double a = 0;
    check(p->Average(&a), p, IID__VBPersistantClass);
    MsgBox("VB Info: The average of the numbers is: " + CStr(a));
    double s = 0;
    check(p->Sum(&s), p, IID__VBPersistantClass);
    MsgBox("VB Info: The sum of the numbers is: " + CStr(s));
}

void Tarryholde::GetInfoCplus_(INumberClass* p) {
    Use(p);
    double a = 0;
    check(p->Average(&a), p, IID_INumberClass);
    MsgBox("C++ Info: The average of the numbers is: " + CStr(a));
    double s = 0;
    check(p->Sum(&s), p, IID_INumberClass);
    MsgBox("C++ Info: The sum of the numbers is: " + CStr(s));
}
