// CAmbiscope: the context diagnostics class of Ambiscope, on the server class library. Each operation
// reports, in a box shown from inside the server, what COM+ tells the object about its context.
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Ambiscope.h"
#include "resource.h"

class ATL_NO_VTABLE CAmbiscope : public IDispatchImpl<IAmbiscope, &IID_IAmbiscope, &LIBID_AMBISCOPELib>,
                                 public ISupportErrorInfo,
                                 public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CAmbiscope, &CLSID_Ambiscope> {
public:
    CAmbiscope();

    DECLARE_REGISTRY_RESOURCEID(IDR_AMBISCOPE)

    BEGIN_COM_MAP(CAmbiscope)
    COM_INTERFACE_ENTRY2(IDispatch, IAmbiscope)
    COM_INTERFACE_ENTRY(IAmbiscope)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid);

    // IAmbiscope
    STDMETHOD(ContextInformation)();
    STDMETHOD(TransactionInformation)();
    STDMETHOD(ApartmentInformation)();
    STDMETHOD(GetContextInterfaces)();
};
