// CMimicor1: impersonates its caller, creates Mimicor2, sets the cloaking capability chosen by the
// caller on the new object's proxy and calls it, so that Mimicor2's log shows which identity arrived.
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Mimicor1.h"
#include "resource.h"

class ATL_NO_VTABLE CMimicor1 : public IDispatchImpl<IMimicor1, &IID_IMimicor1, &LIBID_MIMICOR1Lib>,
                                public ISupportErrorInfo,
                                public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CMimicor1, &CLSID_Mimicor1> {
public:
    CMimicor1() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_MIMICOR1)

    BEGIN_COM_MAP(CMimicor1)
    COM_INTERFACE_ENTRY2(IDispatch, IMimicor1)
    COM_INTERFACE_ENTRY(IMimicor1)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid);

    // IMimicor1
    STDMETHOD(CallMimicor2)(BSTR protectedfile, BSTR logfile, int32_t cloaking);
};

// The capability flags that the cloaking argument selects: 0 none, 1 static, anything else dynamic.
DWORD CloakingCapabilities(int32_t cloaking);
