// CProxyCls: the client-side end of CustomMarsh's custom marshaling. Each call is one exchange over a new
// TCP connection to the endpoint this object unmarshaled; its last release closes that endpoint.
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"
#include "com/marshal.h"

#include "Morvelink.h"
#include "resource.h"
#include "exchange.h"

#include <memory>
#include <mutex>

class ATL_NO_VTABLE CProxyCls : public IDispatchImpl<ICustomMarsh, &IID_ICustomMarsh, &LIBID_MORVELINKLib>,
                                public IMarshal,
                                public ISupportErrorInfo,
                                public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CProxyCls, &CLSID_ProxyCls> {
public:
    CProxyCls() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_PROXYCLS)

    BEGIN_COM_MAP(CProxyCls)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ICustomMarsh)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IMarshal)
    END_COM_MAP()

    // The release hook: the close request goes out once, when the count reaches 0.
    ULONG InternalRelease();

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

    // ICustomMarsh
    STDMETHOD(Add)(int32_t x, int32_t y, int32_t* r) override;
    STDMETHOD(Subtract)(int32_t x, int32_t y, int32_t* r) override;
    STDMETHOD(ToUpper)(int32_t ArraySize, char* cArray) override;

    // IMarshal
    STDMETHOD(GetUnmarshalClass)(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags,
                                 CLSID* pCid) override;
    STDMETHOD(GetMarshalSizeMax)(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags,
                                 DWORD* pSize) override;
    STDMETHOD(MarshalInterface)(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                DWORD mshlflags) override;
    STDMETHOD(UnmarshalInterface)(IStream* pStm, REFIID riid, void** ppv) override;
    STDMETHOD(ReleaseMarshalData)(IStream* pStm) override;
    STDMETHOD(DisconnectObject)(DWORD dwReserved) override;

private:
    // This object's own endpoint, set only from a complete, checked packet; its address is looked up once.
    std::shared_ptr<custommarshal::EndpointAddress> endpoint() const;
    HRESULT SendToServer(int32_t command, char* text, size_t capacity);
    HRESULT NumberCall(int32_t command, int32_t x, int32_t y, int32_t* r);

    mutable std::mutex endpointLock_;
    std::shared_ptr<custommarshal::EndpointAddress> endpoint_;
};
