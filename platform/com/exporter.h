// The exporter: a stub manager per object that other apartments hold (per apartment), its interface stubs
// (one IPID each) and the counts that keep it: public references of OBJREFs and proxies, and table
// entries (MSHLFLAGS_TABLESTRONG / TABLEWEAK). Internal to libtrellis_com; transports reach it through
// com/channel.h.
#pragma once

#include <memory>

#include "com/apartment.h"
#include "com/channel.h"

namespace trellis::com::exporter {

// The OBJREF that makes riid of object (in the calling thread's apartment) reachable from elsewhere:
// creates the stub manager and the interface stub as needed and counts the OBJREF's hold (one public
// reference for MSHLFLAGS_NORMAL, a table entry for the table flags).
Result<ObjRef> exportInterface(IUnknown* object, REFIID riid, DWORD mshlflags);

// An OBJREF of this process unmarshaled in the object's own apartment: the object itself, as riid.
// Consumes the OBJREF's public references.
HRESULT unmarshalLocal(const ObjRef& objref, REFIID riid, void** ppv);

// What CoReleaseMarshalData does with an OBJREF of this process.
HRESULT releaseMarshalData(const StdObjRef& objref);

// CoDisconnectObject in the calling thread's apartment.
HRESULT disconnectObject(IUnknown* object);

// The apartment is being torn down (on its last thread): every object it exports is disconnected.
void disconnectApartment(const Apartment& apartment);

}  // namespace trellis::com::exporter
