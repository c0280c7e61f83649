// CMimicor2: writes a log of the account its thread runs under before and after it impersonates its
// caller, and whether that account may open a given file.
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Mimicor2.h"
#include "resource.h"

class ATL_NO_VTABLE CMimicor2 : public IDispatchImpl<IMimicor2, &IID_IMimicor2, &LIBID_MIMICOR2Lib>,
                                public ISupportErrorInfo,
                                public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CMimicor2, &CLSID_Mimicor2> {
public:
    CMimicor2() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_MIMICOR2)

    BEGIN_COM_MAP(CMimicor2)
    COM_INTERFACE_ENTRY2(IDispatch, IMimicor2)
    COM_INTERFACE_ENTRY(IMimicor2)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid);

    // IMimicor2
    STDMETHOD(Mimicorcall)(BSTR protectedfile, BSTR logfile);

private:
    // Fills `account` (kAreaSize bytes) with DOMAIN\user of the thread's token, else the process's.
    static BOOL GetTokenAccountName(char* account);
    static BOOL CanOpenFile(const char* path);
};
