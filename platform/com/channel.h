// The platform's side of marshaling: how an OBJREF is turned into a connection, how calls travel, and
// where a transport between processes plugs in. The system's functions are in com/marshal.h.
//
// Importing (the caller's side): an OBJREF names an exporting process by its string bindings; the first
// transport that reaches one of them connects to the apartment (OXID) and gives a Connection. Proxies
// send through it; the proxy manager counts references and asks for interfaces through it.
// Exporting (the object's side): a transport that receives a request hands it to the exporter functions
// below, which find the object by IPID and run the call in the object's apartment.
// Same process: the in-process transport (built in) calls the exporter functions directly.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/object.h"
#include "com/marshal.h"
#include "com/objref.h"

namespace trellis::com {

// One exporting apartment as seen from an importer.
class TRELLIS_EXPORT Connection {
public:
    virtual ~Connection() = default;
    // Sends message (iMethod, Buffer/cbBuffer: the request, which stays the caller's) to the interface
    // ipid and waits; while it waits, a single-threaded caller keeps dispatching. On S_OK message.Buffer
    // is the reply, allocated with CoTaskMemAlloc, which the caller frees; status is the stub's result.
    // RPC_E_DISCONNECTED when the apartment is gone.
    virtual HRESULT sendReceive(const IPID& ipid, REFIID riid, RPCOLEMESSAGE& message, ULONG& status) = 0;
    // The interface riid of the object that ipid belongs to, with `refs` public references on it.
    virtual HRESULT remQueryInterface(const IPID& ipid, REFIID riid, uint32_t refs, IPID& result) = 0;
    virtual HRESULT remAddRef(const IPID& ipid, uint32_t refs) = 0;
    // Gives references back; need not wait for the exporter.
    virtual void remRelease(const IPID& ipid, uint32_t refs) = 0;
    // Where a body sent through here goes (MSHCTX_INPROC, MSHCTX_LOCAL).
    virtual DWORD destContext() const = 0;
    // The importer took `refs` references on ipid from an OBJREF: a connection that gives back what it
    // held when it closes counts them as its own.
    virtual void adoptRefs(const IPID& ipid, uint32_t refs) {}
};

class TRELLIS_EXPORT Transport {
public:
    virtual ~Transport() = default;
    virtual std::string_view name() const = 0;
    // Does the binding name a process this transport reaches?
    virtual bool reaches(const StringBinding& binding) const = 0;
    // A connection to apartment oxid of the process the binding names. RPC_E_DISCONNECTED (or
    // RPC_E_SERVER_DIED_DNE) when it cannot be reached.
    virtual HRESULT connect(const StringBinding& binding, OXID oxid, std::shared_ptr<Connection>& out) = 0;
    // Would an importer in this process treat the binding as this process itself?
    virtual bool isLocalProcess(const StringBinding&) const { return false; }
};

// Transports are asked in the order added; the in-process one is first and always there.
TRELLIS_EXPORT void addTransport(std::shared_ptr<Transport> transport);
TRELLIS_EXPORT void removeTransport(const Transport* transport);

// The string bindings this process writes into its OBJREFs: the in-process one, then those added by
// transports that listen (for example a socket in the machine directory).
TRELLIS_EXPORT ResolverAddress localResolverAddress();
TRELLIS_EXPORT void addLocalBinding(StringBinding binding);
// The in-process binding: it names this process only.
TRELLIS_EXPORT const StringBinding& inProcessBinding();

// ---- Marshaling on bytes (what the system's stream functions do, without a stream).

// The OBJREF for riid of object, marshaled in the calling apartment.
TRELLIS_EXPORT Result<std::vector<uint8_t>> marshalInterface(IUnknown* object, REFIID riid, DWORD destContext,
                                                             DWORD mshlflags);
TRELLIS_EXPORT HRESULT unmarshalInterface(std::span<const uint8_t> objref, REFIID riid, void** ppv);
TRELLIS_EXPORT HRESULT releaseMarshalData(std::span<const uint8_t> objref);

// The marshaler of riid (built in, the type-library marshaler, or a proxy/stub library named by
// ProxyStubClsid32). REGDB_E_IIDNOTREG when there is none.
TRELLIS_EXPORT HRESULT getMarshaler(REFIID riid, ComPtr<IPSFactoryBuffer>& factory);

// ---- The exporter, for transports that receive requests.

// Runs a request for interface ipid in its object's apartment and waits for it. message.Buffer is the
// request (the caller's); on S_OK message.Buffer is the reply (CoTaskMemAlloc'd, the caller frees it).
// CO_E_OBJNOTCONNECTED when no such interface is exported; RPC_E_DISCONNECTED when its apartment is gone.
TRELLIS_EXPORT HRESULT invokeExported(const IPID& ipid, REFIID riid, RPCOLEMESSAGE& message, ULONG& status);
TRELLIS_EXPORT HRESULT remQueryInterfaceExported(const IPID& ipid, REFIID riid, uint32_t refs, IPID& result);
TRELLIS_EXPORT HRESULT remAddRefExported(const IPID& ipid, uint32_t refs);
TRELLIS_EXPORT void remReleaseExported(const IPID& ipid, uint32_t refs);

// ---- For tests and diagnostics.

struct ExportedObject {
    OID oid;
    OXID oxid;
    uint32_t publicRefs;
    uint32_t tableStrong;
    uint32_t tableWeak;
};
// The objects this process exports now (also how the COM+ application host tells whether a client still
// holds anything of it).
TRELLIS_EXPORT std::vector<ExportedObject> exportedObjects();
// The proxy managers (imported objects) of the calling thread's apartment.
TRELLIS_EXPORT size_t importedObjectCount();

}  // namespace trellis::com
