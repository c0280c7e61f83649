// CoMarshalInterface and its relatives: which marshaling an object gets (its own IMarshal, a proxy's
// re-marshaling, or the standard one), the marshaler of each interface, and the stream functions.
#include "com/marshal.h"

#include <cstring>
#include <mutex>

#include "base/text.h"
#include "com/builtin_marshalers.h"
#include "com/channel.h"
#include "com/com.h"
#include "com/exporter.h"
#include "com/importer.h"
#include "com/transports.h"
#include "registry/registry.h"

namespace trellis::com {

namespace {

// {00020424-0000-0000-C000-000000000046}: the type-library marshaler (a system class of the automation
// library).
constexpr CLSID CLSID_TypeLibMarshaler{0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The interface's ProxyStubClsid32, or REGDB_E_IIDNOTREG.
HRESULT registeredMarshalerClass(REFIID riid, CLSID& clsid) {
    // An absent value comes back from queryValue as S_FALSE, which FAILED() does not catch, so it
    // is tested first and turned into the error. Text that is not a GUID counts as no registration
    // too. clsid is written only on success, and CoGetPSClsid relies on that to leave CLSID_NULL
    // in the caller's variable on failure.
    std::string text;
    HRESULT hr = registry::queryValue("HKCR\\Interface\\" + guidToString(riid) + "\\ProxyStubClsid32", "", text);
    if (hr == S_FALSE) return REGDB_E_IIDNOTREG;
    if (FAILED(hr)) return hr;
    auto parsed = parseGuid(text);
    if (!parsed) return REGDB_E_IIDNOTREG;
    clsid = *parsed;
    return S_OK;
}

// The factory of a proxy/stub class (loaded once per class for the process; the type-library
// marshaler is the platform's own, others come from their libraries through CoGetClassObject).
HRESULT marshalerOfClass(REFCLSID clsid, ComPtr<IPSFactoryBuffer>& factory) {
    if (IPSFactoryBuffer* builtin = builtinMarshaler(clsid)) {
        factory = builtin;
        return S_OK;
    }
    // The factory pointer is kept with the reference CoGetClassObject gave it and is not released
    // here; callers get references of their own through the ComPtr. Only success is cached, so a
    // failed load is tried again by the next call. The lock keeps two threads from both filling
    // the pointer.
    if (IsEqualCLSID(clsid, CLSID_TypeLibMarshaler)) {
        static std::mutex mutex;
        static IPSFactoryBuffer* cached = nullptr;  // kept for the process, as its library is
        std::lock_guard lock(mutex);
        if (!cached) {
            void* p = nullptr;
            HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IPSFactoryBuffer, &p);
            if (FAILED(hr)) return hr == REGDB_E_CLASSNOTREG ? REGDB_E_IIDNOTREG : hr;
            cached = static_cast<IPSFactoryBuffer*>(p);
        }
        factory = cached;
        return S_OK;
    }
    void* p = nullptr;
    HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IPSFactoryBuffer, &p);
    // A class that is not registered, or that has no IPSFactoryBuffer, means to the caller that
    // the interface has no marshaler, hence the interface's error code. Other failures pass
    // through unchanged.
    if (hr == REGDB_E_CLASSNOTREG || hr == E_NOINTERFACE) return REGDB_E_IIDNOTREG;
    if (FAILED(hr)) return hr;
    // CoGetClassObject already counted a reference for us, so it is adopted; a plain assignment,
    // as for the built-in factory above, would leave one too many.
    factory = ComPtr<IPSFactoryBuffer>::adopt(static_cast<IPSFactoryBuffer*>(p));
    return S_OK;
}

// The objref of a standard OBJREF's bytes, or of a custom one, decoded whole.
Result<ObjRef> decodeWhole(std::span<const uint8_t> bytes) {
    ByteReader r(bytes, RPC_E_INVALID_OBJREF);
    TRELLIS_TRY_ASSIGN(ObjRef o, decodeObjRef(r));
    // Bytes left over after a well-formed OBJREF make the whole input invalid. Callers must pass
    // the exact extent of one OBJREF, as readObjRefBytes cuts it from a stream.
    if (!r.atEnd()) return Error{RPC_E_INVALID_OBJREF};
    return o;
}

// A memory stream holding bytes, positioned at its start.
Result<ComPtr<IStream>> streamOver(std::span<const uint8_t> bytes) {
    ComPtr<IStream> s;
    // TRUE hands the memory block to the stream, which frees it with its last release.
    TRELLIS_TRY(CreateStreamOnHGlobal(nullptr, TRUE, s.put()));
    ULONG written = 0;
    if (!bytes.empty()) TRELLIS_TRY(s->Write(bytes.data(), ULONG(bytes.size()), &written));
    // Write leaves the position behind the last byte; without the rewind the unmarshaling class
    // would read from the end and find nothing.
    LARGE_INTEGER zero{};
    TRELLIS_TRY(s->Seek(zero, STREAM_SEEK_SET, nullptr));
    return s;
}

// Everything a memory stream holds.
Result<std::vector<uint8_t>> contentsOf(IStream* s) {
    HGLOBAL block = nullptr;
    TRELLIS_TRY(GetHGlobalFromStream(s, &block));
    STATSTG stat{};
    // The length comes from the stream, not from the block: a global block may be larger than what
    // was written to it, and the surplus would end up in the OBJREF.
    TRELLIS_TRY(s->Stat(&stat, STATFLAG_NONAME));
    std::vector<uint8_t> bytes(size_t(stat.cbSize.QuadPart));
    if (!bytes.empty()) {
        void* data = GlobalLock(block);
        if (!data) return Error{E_OUTOFMEMORY};
        std::memcpy(bytes.data(), data, bytes.size());
        GlobalUnlock(block);
    }
    return bytes;
}

// The object's own marshaling, when it has an IMarshal that names another class than the standard one.
ComPtr<IMarshal> customMarshaler(IUnknown* object, REFIID riid, DWORD destContext, DWORD mshlflags, void* pv,
                                 CLSID& clsid) {
    // A null result means "use the standard marshaling". That covers an object without IMarshal,
    // one whose GetUnmarshalClass fails, and one that names CLSID_StdMarshal itself. clsid has a
    // meaning for the caller only when the result is not null.
    ComPtr<IMarshal> custom;
    if (FAILED(object->QueryInterface(IID_IMarshal, custom.putVoid())) || !custom) return nullptr;
    if (FAILED(custom->GetUnmarshalClass(riid, pv, destContext, nullptr, mshlflags, &clsid))) return nullptr;
    if (IsEqualCLSID(clsid, CLSID_StdMarshal)) return nullptr;
    return custom;
}

// The contexts run without gaps from MSHCTX_LOCAL (0) to MSHCTX_CROSSCTX (4), so one comparison is
// enough; a new context has to extend this bound.
bool validDestContext(DWORD context) { return context <= MSHCTX_CROSSCTX; }
// Accepts the three known bits, but not both table modes together. For example 5 (TABLESTRONG with
// NOPING) passes, 3 (TABLESTRONG with TABLEWEAK) fails the second test, and 8 fails the first as
// an unknown bit.
bool validFlags(DWORD flags) {
    return (flags & ~DWORD(MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK | MSHLFLAGS_NOPING)) == 0 &&
           (flags & (MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK)) != (MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK);
}

// A stream may report success and still take fewer bytes than offered. If 60 of 100 are written,
// the result is STG_E_MEDIUMFULL, so that callers testing FAILED() also give back the references
// of a truncated OBJREF.
HRESULT writeAll(IStream* stream, const std::vector<uint8_t>& bytes) {
    ULONG written = 0;
    HRESULT hr = stream->Write(bytes.data(), ULONG(bytes.size()), &written);
    if (FAILED(hr)) return hr;
    return written == bytes.size() ? S_OK : STG_E_MEDIUMFULL;
}

}  // namespace

// The built-in table is asked before the registry, so a registered ProxyStubClsid32 cannot replace
// the marshaler of one of the platform's own interfaces. CoGetPSClsid keeps the same order; the
// two must agree. factory is null after any failure, as it is cleared first.
HRESULT getMarshaler(REFIID riid, ComPtr<IPSFactoryBuffer>& factory) {
    factory = nullptr;
    if (const CLSID* builtin = builtinMarshalerClass(riid)) return marshalerOfClass(*builtin, factory);
    CLSID clsid;
    TRELLIS_TRY(registeredMarshalerClass(riid, clsid));
    return marshalerOfClass(clsid, factory);
}

// Chooses among three ways, and the order matters. A proxy is recognised first and re-marshaled by
// the importer, so it is never exported as if the object lived here. Then the object's own
// IMarshal is tried, and the standard export comes last. The result holds the references of the
// OBJREF: a caller that cannot deliver the bytes must pass them to releaseMarshalData.
Result<std::vector<uint8_t>> marshalInterface(IUnknown* object, REFIID riid, DWORD destContext, DWORD mshlflags) {
    if (!object) return Error{E_INVALIDARG};
    if (!validDestContext(destContext) || !validFlags(mshlflags)) return Error{E_INVALIDARG};
    if (!currentApartment()) return Error{CO_E_NOTINITIALIZED};
    if (auto* manager = importer::proxyManagerOf(object)) {
        TRELLIS_TRY_ASSIGN(ObjRef o, importer::marshalProxy(manager, riid, mshlflags));
        return encodeObjRef(o);
    }
    // Asking for riid before anything is exported or written makes a missing interface fail with
    // nothing to undo. The pointer is also what a custom marshaler receives as pv.
    ComPtr<IUnknown> pv;
    TRELLIS_TRY(object->QueryInterface(riid, pv.putVoid()));
    CLSID clsid;
    if (auto custom = customMarshaler(object, riid, destContext, mshlflags, pv.get(), clsid)) {
        // The class's data goes to a stream of its own first, so that a failure leaves nothing behind.
        ComPtr<IStream> s;
        TRELLIS_TRY(CreateStreamOnHGlobal(nullptr, TRUE, s.put()));
        TRELLIS_TRY(custom->MarshalInterface(s.get(), riid, pv.get(), destContext, nullptr, mshlflags));
        ObjRef o;
        o.flags = OBJREF_CUSTOM;
        o.iid = riid;
        o.clsid = clsid;
        TRELLIS_TRY_ASSIGN(o.data, contentsOf(s.get()));
        if (o.data.size() > kMaxCustomData) return Error{E_OUTOFMEMORY};
        return encodeObjRef(o);
    }
    TRELLIS_TRY_ASSIGN(ObjRef o, exporter::exportInterface(object, riid, mshlflags));
    return encodeObjRef(o);
}

// Takes exactly one encoded OBJREF. A custom one is handed to an instance of the class it names; a
// standard one goes to the exporter or the importer, depending on where the object lives. *ppv is
// null until one of them succeeds in filling it.
HRESULT unmarshalInterface(std::span<const uint8_t> bytes, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto apartment = currentApartment();
    if (!apartment) return CO_E_NOTINITIALIZED;
    TRELLIS_TRY_ASSIGN(ObjRef o, decodeWhole(bytes));
    // IID_NULL asks for whichever interface was marshaled; the OBJREF itself records it.
    const IID& wanted = IsEqualIID(riid, IID_NULL) ? o.iid : riid;
    if (o.flags == OBJREF_CUSTOM) {
        ComPtr<IMarshal> unmarshaler;
        TRELLIS_TRY(CoCreateInstance(o.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMarshal, unmarshaler.putVoid()));
        TRELLIS_TRY_ASSIGN(auto s, streamOver(o.data));
        return unmarshaler->UnmarshalInterface(s.get(), wanted, ppv);
    }
    // The direct way needs both the same process and the same apartment. An object in another
    // apartment of this process goes through the importer like a remote one, because its pointer
    // must not be called from here directly.
    if (namesThisProcess(o.resolver) && o.std.oxid == apartment->id()) return exporter::unmarshalLocal(o, wanted, ppv);
    return importer::unmarshal(o, wanted, ppv);
}

// The counterpart of unmarshalInterface for an OBJREF nobody will unmarshal. It does not test for
// an apartment itself: CoReleaseMarshalData does so first, while CoGetInterfaceAndReleaseStream
// calls this precisely on a thread that has none.
HRESULT releaseMarshalData(std::span<const uint8_t> bytes) {
    TRELLIS_TRY_ASSIGN(ObjRef o, decodeWhole(bytes));
    if (o.flags == OBJREF_CUSTOM) {
        ComPtr<IMarshal> unmarshaler;
        TRELLIS_TRY(CoCreateInstance(o.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMarshal, unmarshaler.putVoid()));
        TRELLIS_TRY_ASSIGN(auto s, streamOver(o.data));
        return unmarshaler->ReleaseMarshalData(s.get());
    }
    // Only the process is compared here, not the apartment: the exporter takes back references for
    // whichever apartment of this process exported the object.
    if (namesThisProcess(o.resolver)) return exporter::releaseMarshalData(o.std);
    return importer::releaseMarshalData(o);
}

namespace {

// The standard marshaler as an object (CoGetStandardMarshal, and the class CLSID_StdMarshal, which
// unmarshals standard OBJREFs). Bound to an object, it marshals that object.
class StandardMarshaler final : public trellis::Object<IMarshal> {
public:
    // object may be null. Such a marshaler can unmarshal and release, which need only the stream,
    // but MarshalInterface answers E_UNEXPECTED.
    explicit StandardMarshaler(IUnknown* object) : object_(object) {}

    HRESULT GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* pCid) override {
        if (!pCid) return E_POINTER;
        *pCid = CLSID_StdMarshal;
        return S_OK;
    }
    // Measures a trial OBJREF encoded with this process's resolver address. Nothing is exported,
    // so a caller may ask for the size and then never marshal.
    HRESULT GetMarshalSizeMax(REFIID riid, void*, DWORD, void*, DWORD, DWORD* pSize) override {
        if (!pSize) return E_POINTER;
        ObjRef o;
        o.iid = riid;
        o.resolver = localResolverAddress();
        *pSize = DWORD(encodeObjRef(o).size());
        return S_OK;
    }
    HRESULT MarshalInterface(IStream* pStm, REFIID riid, void*, DWORD dwDestContext, void*, DWORD mshlflags) override {
        if (!pStm) return E_INVALIDARG;
        if (!object_) return E_UNEXPECTED;
        if (!validDestContext(dwDestContext) || !validFlags(mshlflags)) return E_INVALIDARG;
        // The error is only a starting value; one of the two branches replaces it. A proxy is told
        // apart here just as in marshalInterface, but the object's own IMarshal is not consulted:
        // this class is the standard way itself, and a custom marshaler may delegate to it.
        Result<ObjRef> o = Error{E_UNEXPECTED};
        if (auto* manager = importer::proxyManagerOf(object_.get()))
            o = importer::marshalProxy(manager, riid, mshlflags);
        else
            o = exporter::exportInterface(object_.get(), riid, mshlflags);
        if (!o) return o.hr();
        auto bytes = encodeObjRef(*o);
        HRESULT hr = writeAll(pStm, bytes);
        // The export has already taken references for the OBJREF. If the bytes do not reach the
        // stream, nobody else can release them.
        if (FAILED(hr)) releaseMarshalData(bytes);
        return hr;
    }
    HRESULT UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        auto bytes = readObjRefBytes(pStm);
        if (!bytes) return bytes.hr();
        return unmarshalInterface(*bytes, riid, ppv);
    }
    HRESULT ReleaseMarshalData(IStream* pStm) override {
        auto bytes = readObjRefBytes(pStm);
        if (!bytes) return bytes.hr();
        return releaseMarshalData(*bytes);
    }
    HRESULT DisconnectObject(DWORD) override {
        return object_ ? exporter::disconnectObject(object_.get()) : S_OK;
    }

private:
    ComPtr<IUnknown> object_;
};

// The class object behind CLSID_StdMarshal. Its instances are bound to no object, as they serve
// the unmarshaling side.
class StandardMarshalerClass final : public trellis::Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        // adopt takes over the creation reference, so the marshaler lives on only through what
        // QueryInterface hands out, and is destroyed at once when riid is not supported.
        auto m = ComPtr<StandardMarshaler>::adopt(makeObject<StandardMarshaler>(nullptr));
        return m->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

HRESULT standardMarshalerClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_StdMarshal)) return CLASS_E_CLASSNOTAVAILABLE;
    // One class object serves the whole process and keeps its creation reference, so callers'
    // releases never destroy it. That is also why LockServer has nothing to do.
    static IClassFactory* const factory = makeObject<StandardMarshalerClass>();
    return factory->QueryInterface(riid, ppv);
}

}  // namespace trellis::com

// ---- The system's entry points.

using namespace trellis;
using namespace trellis::com;

extern "C" {

// The OBJREF is built completely in memory before the caller's stream is touched, so a failure to
// marshal leaves the stream as it was. The apartment check is made in marshalInterface.
HRESULT CoMarshalInterface(LPSTREAM pStm, REFIID riid, LPUNKNOWN pUnk, DWORD dwDestContext, LPVOID, DWORD mshlflags) {
    if (!pStm || !pUnk) return E_INVALIDARG;
    auto bytes = marshalInterface(pUnk, riid, dwDestContext, mshlflags);
    if (!bytes) return bytes.hr();
    HRESULT hr = writeAll(pStm, *bytes);
    if (FAILED(hr)) releaseMarshalData(*bytes);
    return hr;
}

HRESULT CoUnmarshalInterface(LPSTREAM pStm, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!pStm) return E_INVALIDARG;
    // Tested before reading, so that on a thread without COM the stream keeps its position and its
    // OBJREF can still be unmarshaled elsewhere.
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    auto bytes = readObjRefBytes(pStm);
    if (!bytes) return bytes.hr();
    return unmarshalInterface(*bytes, riid, ppv);
}

HRESULT CoReleaseMarshalData(LPSTREAM pStm) {
    if (!pStm) return E_INVALIDARG;
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    auto bytes = readObjRefBytes(pStm);
    if (!bytes) return bytes.hr();
    return releaseMarshalData(*bytes);
}

HRESULT CoGetMarshalSizeMax(ULONG* pulSize, REFIID riid, LPUNKNOWN pUnk, DWORD dwDestContext, LPVOID pvDestContext,
                            DWORD mshlflags) {
    if (!pulSize) return E_INVALIDARG;
    *pulSize = 0;
    if (!pUnk) return E_INVALIDARG;
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    ComPtr<IUnknown> pv;
    TRELLIS_TRY(pUnk->QueryInterface(riid, pv.putVoid()));
    ComPtr<IMarshal> marshaler;
    CLSID clsid;
    DWORD size = 0;
    if (auto custom = customMarshaler(pUnk, riid, dwDestContext, mshlflags, pv.get(), clsid)) {
        TRELLIS_TRY(custom->GetMarshalSizeMax(riid, pv.get(), dwDestContext, pvDestContext, mshlflags, &size));
        ObjRef o;
        o.flags = OBJREF_CUSTOM;
        *pulSize = ULONG(encodeObjRef(o).size()) + size;
        return S_OK;
    }
    // For a proxy this gives the proxy's own IMarshal, so the size then comes from the proxy
    // rather than from StandardMarshaler.
    TRELLIS_TRY(CoGetStandardMarshal(riid, pUnk, dwDestContext, pvDestContext, mshlflags, marshaler.put()));
    TRELLIS_TRY(marshaler->GetMarshalSizeMax(riid, pv.get(), dwDestContext, pvDestContext, mshlflags, &size));
    *pulSize = size;
    return S_OK;
}

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm) {
    if (!ppStm) return E_INVALIDARG;
    *ppStm = nullptr;
    if (!pUnk) return E_INVALIDARG;
    ComPtr<IStream> s;
    TRELLIS_TRY(CreateStreamOnHGlobal(nullptr, TRUE, s.put()));
    TRELLIS_TRY(CoMarshalInterface(s.get(), riid, pUnk, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL));
    LARGE_INTEGER zero{};
    // CoGetInterfaceAndReleaseStream reads from the current position, so the stream must be handed
    // over rewound.
    TRELLIS_TRY(s->Seek(zero, STREAM_SEEK_SET, nullptr));
    *ppStm = s.detach();
    return S_OK;
}

HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv) {
    if (ppv) *ppv = nullptr;
    if (!pStm) return E_INVALIDARG;
    // Adopted before ppv is checked, so the caller's reference to the stream is dropped on every
    // path from here on, including the one for a null ppv.
    auto stream = ComPtr<IStream>::adopt(pStm);
    if (!ppv) return E_INVALIDARG;
    auto bytes = readObjRefBytes(pStm);
    if (!bytes) return bytes.hr();
    HRESULT hr = unmarshalInterface(*bytes, iid, ppv);
    // A thread without COM cannot take the pointer; what the stream held is given back, since the
    // stream (its only copy) goes now.
    if (hr == CO_E_NOTINITIALIZED) releaseMarshalData(*bytes);
    return hr;
}

HRESULT CoDisconnectObject(LPUNKNOWN pUnk, DWORD dwReserved) {
    if (!pUnk) return E_INVALIDARG;
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    if (importer::proxyManagerOf(pUnk)) return S_OK;  // a proxy: the object is elsewhere
    ComPtr<IUnknown> pv;
    CLSID clsid;
    // The interface asked about is IID_IUnknown, so pUnk itself serves as pv. An object with
    // custom marshaling handles its own connections, and the exporter is not involved.
    if (auto custom = customMarshaler(pUnk, IID_IUnknown, MSHCTX_INPROC, MSHLFLAGS_NORMAL, pUnk, clsid))
        return custom->DisconnectObject(dwReserved);
    return exporter::disconnectObject(pUnk);
}

HRESULT CoGetStandardMarshal(REFIID riid, LPUNKNOWN pUnk, DWORD, LPVOID, DWORD, LPMARSHAL* ppMarshal) {
    if (!ppMarshal) return E_INVALIDARG;
    *ppMarshal = nullptr;
    if (!currentApartment()) return CO_E_NOTINITIALIZED;
    // A proxy brings its own IMarshal; wrapping it in a StandardMarshaler is left to real objects
    // and to a null pUnk, which gives an unbound marshaler.
    if (pUnk && importer::proxyManagerOf(pUnk)) return pUnk->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(ppMarshal));
    *ppMarshal = makeObject<StandardMarshaler>(pUnk);
    return S_OK;
}

HRESULT CoGetPSClsid(REFIID riid, CLSID* pClsid) {
    if (!pClsid) return E_INVALIDARG;
    *pClsid = CLSID_NULL;
    if (const CLSID* builtin = builtinMarshalerClass(riid)) {
        *pClsid = *builtin;
        return S_OK;
    }
    return registeredMarshalerClass(riid, *pClsid);
}

}  // extern "C"
