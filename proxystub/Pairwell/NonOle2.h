// CNonOle2: the name-record class of Pairwell, on the server class library.
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Pairwell.h"
#include "resource.h"

class ATL_NO_VTABLE CNonOle2 : public INonOle2,
                            public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CNonOle2, &CLSID_NonOle2> {
public:
    CNonOle2() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_NONOLE2)

    BEGIN_COM_MAP(CNonOle2)
    COM_INTERFACE_ENTRY(INonOle2)
    END_COM_MAP()

    // INonOle2
    STDMETHOD(MakeName2)(int32_t sizein, _Name* ArrayOfNames);
};
