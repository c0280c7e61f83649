// The importer: one proxy manager per imported object per apartment (so that every interface of it has
// one identity), its interface proxies made on demand (QueryInterface on a proxy asks the exporter), and
// the client channel each proxy sends through. Internal to libtrellis_com.
#pragma once

#include "com/apartment.h"
#include "com/channel.h"

namespace trellis::com::importer {

// A standard OBJREF of an object in another apartment (or process), unmarshaled in the calling
// thread's apartment: riid of its proxy manager. Takes over the OBJREF's public references.
HRESULT unmarshal(const ObjRef& objref, REFIID riid, void** ppv);

// What CoReleaseMarshalData does with a standard OBJREF of another process.
HRESULT releaseMarshalData(const ObjRef& objref);

// The proxy manager behind pUnk (which may be any interface of it), or null when pUnk is no proxy.
class ProxyManager;
ProxyManager* proxyManagerOf(IUnknown* pUnk);
// The OBJREF for riid of the object a proxy manager stands for (the object's own address, with a new
// public reference for MSHLFLAGS_NORMAL).
Result<ObjRef> marshalProxy(ProxyManager* manager, REFIID riid, DWORD mshlflags);

// The apartment is being torn down: its proxy managers give their references back and disconnect.
void disconnectApartment(const Apartment& apartment);

}  // namespace trellis::com::importer
