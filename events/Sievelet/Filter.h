// Filter: a publisher filter of the event system, in both forms (multi-interface and single-interface).
// Initialize lists the event class's subscriptions, PrepareToFire delivers the call to every one of
// them; each step is announced in a message box so that the user can follow the event system's calls.
#pragma once

#include "base/object.h"
#include "complus/eventsystem.h"
#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Sievelet.h"
#include "resource.h"

class ATL_NO_VTABLE Filter : public IDispatchImpl<I_Filter, &IID_I_Filter, &LIBID_SIEVELETLib>,
                             public ISupportErrorInfo,
                             public IMultiInterfacePublisherFilter,
                             public IPublisherFilter,
                             public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<Filter, &CLSID_Filter> {
public:
    Filter();

    DECLARE_REGISTRY_RESOURCEID(IDR_FILTER)

    BEGIN_COM_MAP(Filter)
    COM_INTERFACE_ENTRY2(IDispatch, I_Filter)
    COM_INTERFACE_ENTRY(I_Filter)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IMultiInterfacePublisherFilter)
    COM_INTERFACE_ENTRY(IPublisherFilter)
    END_COM_MAP()

    // Every QueryInterface leaves a trace line (the class, the interface, " - failed" when refused).
    static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                                 void** ppvObject);

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid);

    // IMultiInterfacePublisherFilter
    STDMETHOD(Initialize)(IMultiInterfaceEventControl* pEIC);
    STDMETHOD(PrepareToFire)(REFIID iid, BSTR methodName, IFiringControl* firingControl);

    // IPublisherFilter
    STDMETHOD(Initialize)(BSTR methodName, IDispatch* dispUserDefined);
    STDMETHOD(PrepareToFire)(BSTR methodName, IFiringControl* firingControl);

private:
    HRESULT LoadSubscriptions(bool multiInterface);

    // One filter serves one event object and one call at a time: no lock.
    trellis::ComPtr<IEventControl> m_eventControl;
    trellis::ComPtr<IEventObjectCollection> m_collection;
    trellis::ComPtr<IEnumEventObject> m_enum;
    trellis::ComPtr<IEventSubscription> m_subscription;
    trellis::ComPtr<IUnknown> m_object;
};
