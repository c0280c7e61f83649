// CCustomMarsh: Morvane's one class. It marshals itself: each marshal starts a TCP listener on loopback
// and names Morvelink's ProxyCls as the class that unmarshals the 276-byte packet.
#pragma once

#include "templates/atlbase.h"
#include "templates/atlcom.h"
#include "com/marshal.h"

#include "Morvane.h"
#include "resource.h"
#include "socket_server.h"

#include "kernel/message.h"

#include <condition_variable>
#include <map>
#include <mutex>

// Morvelink's ProxyCls, the unmarshal class of every CustomMarsh reference.
inline constexpr CLSID CLSID_ProxyCls{0x637560A0, 0x7674, 0x443A, {0x86, 0x55, 0xA7, 0xD3, 0x4C, 0x63, 0xAB, 0xDF}};

// The served-object slot: the object the request threads call, the one created last, with a reference of
// its own. A call holds the slot's object for its duration; the reference is given back (on the main thread)
// only once no call is running, so no request thread ever calls a destroyed object.
class ServedObjectSlot {
public:
    // Replaces the object (null: empties the slot) and releases the earlier one.
    void replace(ICustomMarsh* object);
    ICustomMarsh* peek();
    // Runs f on the object, or answers E_UNEXPECTED when the slot is empty.
    template <class F>
    HRESULT call(F&& f) {
        ICustomMarsh* o;
        {
            std::lock_guard g(lock_);
            if (!object_) return E_UNEXPECTED;
            o = object_;
            ++calls_;
        }
        HRESULT hr = f(o);
        std::lock_guard g(lock_);
        if (--calls_ == 0) idle_.notify_all();
        return hr;
    }

private:
    std::mutex lock_;
    std::condition_variable idle_;
    ICustomMarsh* object_ = nullptr;
    int calls_ = 0;
};
extern ServedObjectSlot g_pCustomMarsh;
// The packet of the newest listener; written and read on the main thread only.
extern custommarshal::MarshalPacket g_marshalPacket;

// Posted to the main thread when a listener has ended (wParam: its Endpoint::id).
#define WM_MORVANE_LISTENER_ENDED (WM_APP + 0x61)
// The main thread's part: gives back the marshaled connection's reference of that listener and, when no
// listener is left, the slot's. Returns whether msg was this message.
bool HandleListenerEnded(const MSG& msg);

// Morvane's class factory: records every object it creates in g_pCustomMarsh.
class CMarshalClassFactory : public CComClassFactory {
public:
    STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override;
};

class ATL_NO_VTABLE CCustomMarsh : public IDispatchImpl<ICustomMarsh, &IID_ICustomMarsh, &LIBID_MORVANELib>,
                                   public IMarshal,
                                   public ISupportErrorInfo,
                                   public CComObjectRootEx<CComSingleThreadModel>,
                                   public CComCoClass<CCustomMarsh, &CLSID_CustomMarsh> {
public:
    CCustomMarsh() {}

    DECLARE_REGISTRY_RESOURCEID(IDR_CUSTOMMARSH)
    // The class object holds no lock: only objects and LockServer keep the server running.
    typedef CComCreator<CComObjectNoLock<CMarshalClassFactory> > _ClassFactoryCreatorClass;

    BEGIN_COM_MAP(CCustomMarsh)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ICustomMarsh)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IMarshal)
    END_COM_MAP()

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
};

// What the request threads call: the operations of the object named by g_pCustomMarsh.
const custommarshal::ServedOperations& ServedObjectOperations();
