// CVBGUID: the context identifier class of Ambitag, on the server class library. It is left out of the
// catalog, so it runs in the context of the object that creates it and reports that context.
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Ambitag.h"
#include "resource.h"

class ATL_NO_VTABLE CVBGUID : public IDispatchImpl<IVBGUID, &IID_IVBGUID, &LIBID_AMBITAGLib>,
                              public ISupportErrorInfo,
                              public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CVBGUID, &CLSID_VBGUID> {
public:
    CVBGUID() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_VBGUID)

    BEGIN_COM_MAP(CVBGUID)
    COM_INTERFACE_ENTRY2(IDispatch, IVBGUID)
    COM_INTERFACE_ENTRY(IVBGUID)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid);

    // IVBGUID
    STDMETHOD(ContextGuid)(BSTR* CntxGuid);
};
