// CNumberClass: collects up to 10000 numbers in single precision and reports their average and sum; it
// saves its whole state into a stream and restores it from one (IPersistStream), which is how the object
// travels by value.
#pragma once

#include "com/persist.h"
#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Numerelle.h"
#include "resource.h"

class ATL_NO_VTABLE CNumberClass : public IDispatchImpl<INumberClass, &IID_INumberClass, &LIBID_NUMERELLELib>,
                                   public IPersistStream,
                                   public ISupportErrorInfo,
                                   public CComObjectRootEx<CComMultiThreadModel>,
                                   public CComCoClass<CNumberClass, &CLSID_NumberClass> {
public:
    static constexpr int32_t kCapacity = 10000;
    // The stream: every slot, then the count and the sum, 4 bytes each.
    static constexpr ULONG kStreamSize = (kCapacity + 2) * 4;

    CNumberClass() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_NUMBERCLASS)

    BEGIN_COM_MAP(CNumberClass)
    COM_INTERFACE_ENTRY2(IDispatch, INumberClass)
    COM_INTERFACE_ENTRY(INumberClass)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IPersistStream)
    END_COM_MAP()

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid);

    // INumberClass
    STDMETHOD(AddNumber)(double Num);
    STDMETHOD(Average)(double* Average);
    STDMETHOD(Sum)(double* Sum);

    // IPersistStream
    STDMETHOD(GetClassID)(CLSID* pClassID);
    STDMETHOD(IsDirty)();
    STDMETHOD(Load)(IStream* pStm);
    STDMETHOD(Save)(IStream* pStm, BOOL fClearDirty);
    STDMETHOD(GetSizeMax)(ULARGE_INTEGER* pcbSize);

private:
    float m_Numbers[kCapacity] = {};
    int32_t m_Count = 0;
    float m_Sum = 0;
};
