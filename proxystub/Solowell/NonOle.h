// CNonOle: the name-record class of Solowell, on the server class library.
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Solowell.h"
#include "resource.h"

class ATL_NO_VTABLE CNonOle : public INonOle,
                            public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CNonOle, &CLSID_NonOle> {
public:
    CNonOle() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_NONOLE)

    BEGIN_COM_MAP(CNonOle)
    COM_INTERFACE_ENTRY(INonOle)
    END_COM_MAP()

    // INonOle
    STDMETHOD(MakeName)(int32_t sizein, _Name* ArrayOfNames);
};
