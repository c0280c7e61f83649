// The type-library marshaler ({00020424-0000-0000-C000-000000000046}, COM's proxy/stub class of dual and
// oleautomation interfaces): proxies whose vtables are built at run time from the interface's type
// information, one libffi closure per method, and stubs that call the object's slot with ffi_call. Both
// speak COM's call-body encoding (com/wire.h); the IDispatch slots of a dual interface are COM's IDispatch
// marshaling (com/dispatch_marshal.h). Served by TrellisGetClassObject, a system class of COM.
#include <cxxabi.h>
#include <ffi.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "automation/typelib.h"
#include "base/object.h"
#include "base/text.h"
#include "com/dispatch_marshal.h"
#include "com/wire.h"
#include "registry/registry.h"

namespace trellis::automation {

namespace {

constexpr size_t kSlot = sizeof(void*);
constexpr ULONG kFirstDispatchSlot = 3;
constexpr ULONG kFirstOwnSlotOfDispatch = 7;
constexpr int kMaxDepth = 16;

// How one parameter's value travels (what the slot receives is the value, or a pointer to it).
struct Param {
    enum Kind { Scalar, Bstr, Variant, Interface, SafeArray } kind = Scalar;
    VARTYPE vt = VT_EMPTY;  // Scalar: its type
    size_t size = 0;        // Scalar: its bytes
    IID iid = IID_NULL;     // Interface
    bool in = true, out = false;
    bool byPointer = false;
};

struct Method {
    ULONG slot = 0;
    bool supported = false;
    std::vector<Param> params;
    VARTYPE returns = VT_HRESULT;  // VT_HRESULT, VT_VOID or a scalar type
    size_t returnSize = 0;
    ffi_cif cif{};
    std::vector<ffi_type*> types;
};

// The marshaling of one interface: every slot's method, and the proxy vtable made from them. The vtable
// is laid out as the C++ ABI lays one out (offset to top and type information before the slots), the
// type being a class of the interface's name derived from its bases' down to IUnknown or IDispatch, so that
// checked builds that look at an object's dynamic type accept calls through a proxy.
struct Layout {
    IID iid = IID_NULL;
    ComPtr<ITypeInfo> info;
    bool dispatch = false;          // derives from IDispatch: slots 3 to 6 are IDispatch's
    std::vector<std::string> names;  // the interfaces from the first base below IUnknown/IDispatch down
    std::vector<Method> methods;    // by slot
    std::vector<std::string> mangled;
    std::vector<std::unique_ptr<__cxxabiv1::__si_class_type_info>> types;
    std::vector<void*> slots;       // offset to top, type information, then the vtable's slots
    std::vector<ffi_closure*> closures;  // kept for the process, as the layout is
    void** vtable() { return slots.data() + 2; }
};

ffi_type* variantType() {
    static ffi_type* elements[] = {&ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16,
                                   &ffi_type_uint64, &ffi_type_uint64, nullptr};
    static ffi_type t{sizeof(VARIANT), alignof(VARIANT), FFI_TYPE_STRUCT, elements};
    return &t;
}

ffi_type* scalarType(VARTYPE vt) {
    switch (vt) {
        case VT_I1: return &ffi_type_sint8;
        case VT_UI1: return &ffi_type_uint8;
        case VT_I2:
        case VT_BOOL: return &ffi_type_sint16;
        case VT_UI2: return &ffi_type_uint16;
        case VT_I4:
        case VT_INT:
        case VT_ERROR:
        case VT_HRESULT: return &ffi_type_sint32;
        case VT_UI4:
        case VT_UINT: return &ffi_type_uint32;
        case VT_I8:
        case VT_CY: return &ffi_type_sint64;
        case VT_UI8: return &ffi_type_uint64;
        case VT_R4: return &ffi_type_float;
        case VT_R8:
        case VT_DATE: return &ffi_type_double;
        default: return nullptr;
    }
}

// The parameter shape of a value of type td (no pointer level), or false when it cannot travel.
bool valueShape(ITypeInfo* owner, const TYPEDESC& td, Param& p, int depth = 0) {
    if (depth > kMaxDepth) return false;
    switch (td.vt) {
        case VT_BSTR: p.kind = Param::Bstr; return true;
        case VT_VARIANT: p.kind = Param::Variant; return true;
        case VT_UNKNOWN: p.kind = Param::Interface, p.iid = IID_IUnknown; return true;
        case VT_DISPATCH: p.kind = Param::Interface, p.iid = IID_IDispatch; return true;
        case VT_SAFEARRAY: p.kind = Param::SafeArray; return true;
        case VT_USERDEFINED: {
            ComPtr<ITypeInfo> ref;
            if (FAILED(owner->GetRefTypeInfo(td.hreftype, ref.put()))) return false;
            TYPEATTR* a = nullptr;
            if (FAILED(ref->GetTypeAttr(&a))) return false;
            const TYPEATTR attr = *a;
            ref->ReleaseTypeAttr(a);
            if (attr.typekind == TKIND_ENUM) {
                p.kind = Param::Scalar, p.vt = VT_I4, p.size = 4;
                return true;
            }
            if (attr.typekind == TKIND_ALIAS) return valueShape(ref.get(), attr.tdescAlias, p, depth + 1);
            return false;  // an interface by value, a record, a union: not carried
        }
        default:
            if (ffi_type* t = scalarType(td.vt)) {
                p.kind = Param::Scalar, p.vt = td.vt, p.size = t->size;
                return true;
            }
            return false;
    }
}

// An interface type named by td (a VT_USERDEFINED interface, or a typedef of one): its IID.
bool interfaceOf(ITypeInfo* owner, const TYPEDESC& td, IID& iid, int depth = 0) {
    if (depth > kMaxDepth || td.vt != VT_USERDEFINED) return false;
    ComPtr<ITypeInfo> ref;
    if (FAILED(owner->GetRefTypeInfo(td.hreftype, ref.put()))) return false;
    TYPEATTR* a = nullptr;
    if (FAILED(ref->GetTypeAttr(&a))) return false;
    const TYPEATTR attr = *a;
    ref->ReleaseTypeAttr(a);
    if (attr.typekind == TKIND_ALIAS) return interfaceOf(ref.get(), attr.tdescAlias, iid, depth + 1);
    if (attr.typekind != TKIND_INTERFACE && attr.typekind != TKIND_DISPATCH) return false;
    iid = attr.guid;
    return true;
}

// A parameter of the slot: a value, a pointer to an interface (the interface pointer itself), or a
// pointer to either of those (an [out] or [in, out] one).
bool paramShape(ITypeInfo* owner, const ELEMDESC& e, Param& p) {
    const USHORT flags = e.paramdesc.wParamFlags;
    p.in = (flags & PARAMFLAG_FIN) || !(flags & PARAMFLAG_FOUT);
    p.out = flags & PARAMFLAG_FOUT;
    if (flags & PARAMFLAG_FLCID) {
        p.kind = Param::Scalar, p.vt = VT_UI4, p.size = 4;
        return !p.out;
    }
    const TYPEDESC* td = &e.tdesc;
    int pointers = 0;
    while (td->vt == VT_PTR && td->lptdesc && pointers < 3) {
        td = td->lptdesc;
        ++pointers;
    }
    IID iid;
    if (interfaceOf(owner, *td, iid)) {
        if (pointers == 0) return false;  // an interface passed by value
        p.kind = Param::Interface, p.iid = iid;
        --pointers;
    } else if (!valueShape(owner, *td, p)) {
        return false;
    }
    if (pointers > 1) return false;
    p.byPointer = pointers == 1;
    return !p.out || p.byPointer;
}

ffi_type* slotType(const Param& p) {
    if (p.byPointer) return &ffi_type_pointer;
    switch (p.kind) {
        case Param::Scalar: return scalarType(p.vt);
        case Param::Variant: return variantType();
        default: return &ffi_type_pointer;
    }
}

Method describe(ITypeInfo* owner, const FUNCDESC& f) {
    Method m;
    m.slot = ULONG(f.oVft / SHORT(kSlot));
    m.params.resize(size_t(f.cParams));
    bool ok = true;
    for (SHORT i = 0; i < f.cParams && ok; ++i) ok = paramShape(owner, f.lprgelemdescParam[i], m.params[size_t(i)]);
    const TYPEDESC& rt = f.elemdescFunc.tdesc;
    ffi_type* rtype = &ffi_type_void;
    if (rt.vt == VT_HRESULT || rt.vt == VT_VOID) {
        m.returns = rt.vt;
        if (rt.vt == VT_HRESULT) rtype = &ffi_type_sint32, m.returnSize = 4;
    } else if (ffi_type* t = scalarType(rt.vt)) {
        m.returns = rt.vt;
        m.returnSize = t->size;
        rtype = t;
    } else {
        ok = false;
    }
    if (!ok) return m;
    m.types.push_back(&ffi_type_pointer);  // this
    for (const Param& p : m.params) m.types.push_back(slotType(p));
    m.supported = ffi_prep_cif(&m.cif, FFI_DEFAULT_ABI, unsigned(m.types.size()), rtype, m.types.data()) == FFI_OK;
    return m;
}

// Collects the methods of an interface and its bases (IUnknown's and IDispatch's slots are COM's).
HRESULT collect(ITypeInfo* info, Layout& layout, int depth) {
    if (depth > kMaxDepth) return TYPE_E_INVDATAREAD;
    TYPEATTR* a = nullptr;
    TRELLIS_TRY(info->GetTypeAttr(&a));
    const TYPEATTR attr = *a;
    info->ReleaseTypeAttr(a);
    if (IsEqualGUID(attr.guid, IID_IUnknown)) return S_OK;
    if (IsEqualGUID(attr.guid, IID_IDispatch)) {
        layout.dispatch = true;
        return S_OK;
    }
    if (attr.typekind != TKIND_INTERFACE) return TYPE_E_UNSUPFORMAT;
    if (attr.cImplTypes > 0) {
        HREFTYPE href = 0;
        ComPtr<ITypeInfo> base;
        TRELLIS_TRY(info->GetRefTypeOfImplType(0, &href));
        TRELLIS_TRY(info->GetRefTypeInfo(href, base.put()));
        TRELLIS_TRY(collect(base.get(), layout, depth + 1));
    }
    BSTR name = nullptr;
    if (SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)) && name)
        layout.names.push_back(toUtf8(name));
    else
        layout.names.push_back("IUnnamed" + std::to_string(depth));
    SysFreeString(name);
    const size_t slots = attr.cbSizeVft / kSlot;
    if (layout.methods.size() < slots) layout.methods.resize(slots);
    for (UINT i = 0; i < attr.cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        TRELLIS_TRY(info->GetFuncDesc(i, &f));
        if ((f->funckind == FUNC_PUREVIRTUAL || f->funckind == FUNC_VIRTUAL) && f->oVft >= 0 && f->oVft % kSlot == 0) {
            Method m = describe(info, *f);
            if (m.slot >= layout.methods.size()) layout.methods.resize(m.slot + 1);
            layout.methods[m.slot] = std::move(m);
        }
        info->ReleaseFuncDesc(f);
    }
    return S_OK;
}

// The interface's type information: HKCR\Interface\{iid}\TypeLib names the library and its version.
HRESULT typeInfoFor(REFIID iid, ComPtr<ITypeInfo>& out) {
    const std::string key = "HKCR\\Interface\\" + guidToString(iid) + "\\TypeLib";
    std::string libid, version;
    HRESULT hr = registry::queryValue(key, "", libid);
    if (hr != S_OK) return FAILED(hr) ? hr : REGDB_E_IIDNOTREG;
    auto lib = parseGuid(libid);
    if (!lib) return REGDB_E_IIDNOTREG;
    WORD major = 0, minor = 0;
    if (registry::queryValue(key, "Version", version) == S_OK) {
        auto dot = version.find('.');
        major = WORD(std::strtoul(version.substr(0, dot).c_str(), nullptr, 16));
        if (dot != std::string::npos) minor = WORD(std::strtoul(version.substr(dot + 1).c_str(), nullptr, 16));
    }
    ComPtr<ITypeLib> typeLib;
    TRELLIS_TRY(LoadRegTypeLib(*lib, major, minor, LOCALE_NEUTRAL, typeLib.put()));
    ComPtr<ITypeInfo> info;
    TRELLIS_TRY(typeLib->GetTypeInfoOfGuid(iid, info.put()));
    TYPEATTR* a = nullptr;
    TRELLIS_TRY(info->GetTypeAttr(&a));
    const TYPEKIND kind = a->typekind;
    info->ReleaseTypeAttr(a);
    if (kind == TKIND_DISPATCH) {
        // A dual interface's vtable part; a pure dispinterface has none (IDispatch alone).
        HREFTYPE href = 0;
        ComPtr<ITypeInfo> vtable;
        if (SUCCEEDED(info->GetRefTypeOfImplType(UINT(-1), &href)) &&
            SUCCEEDED(info->GetRefTypeInfo(href, vtable.put())))
            info = vtable;
    }
    out = info;
    return S_OK;
}

void proxyMethod(ffi_cif* cif, void* ret, void** args, void* user);

// Slots without a description (a gap in the table) answer E_NOTIMPL whatever they were given.
HRESULT notImplemented() { return E_NOTIMPL; }

}  // namespace

// ---- The proxy: a vtable of closures over an object of this shape.

class TypelibProxy {
public:
    TypelibProxy(IUnknown* outer, std::shared_ptr<Layout> layout)
        : face_{layout->vtable(), this}, outer_(outer), layout_(std::move(layout)) {
        inner_.self = this;
    }

    // The interface pointer is the address of face_, whose first word is the vtable.
    static TypelibProxy* from(void* pointer) { return static_cast<Face*>(pointer)->self; }
    void* pointer() { return &face_; }
    IRpcProxyBuffer* controller() { return &inner_; }
    IUnknown* outer() const { return outer_; }
    const Layout& layout() const { return *layout_; }
    ComPtr<IRpcChannelBuffer> channel() {
        std::lock_guard lock(mutex_);
        return channel_;
    }

private:
    struct Inner final : IRpcProxyBuffer {
        TypelibProxy* self = nullptr;
        std::atomic<ULONG> refs{1};
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IRpcProxyBuffer)) {
                AddRef();
                *ppv = static_cast<IRpcProxyBuffer*>(this);
                return S_OK;
            }
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ULONG AddRef() override { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }
        ULONG Release() override {
            ULONG left = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if (left == 0) delete self;
            return left;
        }
        HRESULT Connect(IRpcChannelBuffer* channel) override {
            std::lock_guard lock(self->mutex_);
            self->channel_ = channel;
            return S_OK;
        }
        void Disconnect() override {
            std::lock_guard lock(self->mutex_);
            self->channel_ = nullptr;
        }
    };

    struct Face {
        void** vtable;
        TypelibProxy* self;
    } face_;
    IUnknown* const outer_;
    const std::shared_ptr<Layout> layout_;
    Inner inner_;
    std::mutex mutex_;
    ComPtr<IRpcChannelBuffer> channel_;
};

namespace {

// ---- Slots 0 to 6 of a proxy: IUnknown goes to the proxy manager, IDispatch is COM's marshaling.

HRESULT proxyQueryInterface(void* self, REFIID riid, void** ppv) {
    return TypelibProxy::from(self)->outer()->QueryInterface(riid, ppv);
}
ULONG proxyAddRef(void* self) { return TypelibProxy::from(self)->outer()->AddRef(); }
ULONG proxyRelease(void* self) { return TypelibProxy::from(self)->outer()->Release(); }
HRESULT proxyGetTypeInfoCount(void* self, UINT* p) {
    auto* proxy = TypelibProxy::from(self);
    return com::dispatch::proxyGetTypeInfoCount(proxy->channel().get(), proxy->layout().iid, p);
}
HRESULT proxyGetTypeInfo(void* self, UINT i, LCID lcid, ITypeInfo** pp) {
    auto* proxy = TypelibProxy::from(self);
    return com::dispatch::proxyGetTypeInfo(proxy->channel().get(), proxy->layout().iid, i, lcid, pp);
}
HRESULT proxyGetIDsOfNames(void* self, REFIID riid, LPOLESTR* names, UINT n, LCID lcid, DISPID* ids) {
    auto* proxy = TypelibProxy::from(self);
    return com::dispatch::proxyGetIDsOfNames(proxy->channel().get(), proxy->layout().iid, riid, names, n, lcid, ids);
}
HRESULT proxyInvoke(void* self, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT* r,
                    EXCEPINFO* e, UINT* a) {
    auto* proxy = TypelibProxy::from(self);
    return com::dispatch::proxyInvoke(proxy->channel().get(), proxy->layout().iid, id, riid, lcid, flags, p, r, e, a);
}

// ---- Values on the wire, shared by the proxy (in: its arguments; out: what comes back) and the stub.

HRESULT writeValue(com::WireWriter& w, const Param& p, const void* value) {
    switch (p.kind) {
        case Param::Scalar:
            switch (p.size) {
                case 1: w.u8(*static_cast<const uint8_t*>(value)); break;
                case 2: w.u16(*static_cast<const uint16_t*>(value)); break;
                case 4: w.u32(*static_cast<const uint32_t*>(value)); break;
                default: w.u64(*static_cast<const uint64_t*>(value)); break;
            }
            return S_OK;
        case Param::Bstr: w.bstr(*static_cast<const BSTR*>(value)); return S_OK;
        case Param::Variant: return w.variant(*static_cast<const VARIANT*>(value));
        case Param::Interface: return w.interfacePointer(*static_cast<IUnknown* const*>(value), p.iid);
        case Param::SafeArray: return w.safeArray(*static_cast<SAFEARRAY* const*>(value));
    }
    return E_UNEXPECTED;
}

// Reads a value into storage that holds nothing (the receiver owns what it reads).
HRESULT readValue(com::WireReader& r, const Param& p, void* value) {
    switch (p.kind) {
        case Param::Scalar:
            switch (p.size) {
                case 1: TRELLIS_TRY_ASSIGN(*static_cast<uint8_t*>(value), r.u8()); break;
                case 2: TRELLIS_TRY_ASSIGN(*static_cast<uint16_t*>(value), r.u16()); break;
                case 4: TRELLIS_TRY_ASSIGN(*static_cast<uint32_t*>(value), r.u32()); break;
                default: TRELLIS_TRY_ASSIGN(*static_cast<uint64_t*>(value), r.u64()); break;
            }
            return S_OK;
        case Param::Bstr: TRELLIS_TRY_ASSIGN(*static_cast<BSTR*>(value), r.bstr()); return S_OK;
        case Param::Variant: return r.variant(static_cast<VARIANT*>(value));
        case Param::Interface: return r.interfacePointer(p.iid, static_cast<void**>(value));
        case Param::SafeArray: return r.safeArray(static_cast<SAFEARRAY**>(value));
    }
    return E_UNEXPECTED;
}

// Frees what a value holds and leaves it empty.
void clearValue(const Param& p, void* value) {
    switch (p.kind) {
        case Param::Scalar: break;
        case Param::Bstr:
            SysFreeString(*static_cast<BSTR*>(value));
            *static_cast<BSTR*>(value) = nullptr;
            break;
        case Param::Variant: VariantClear(static_cast<VARIANT*>(value)); break;
        case Param::Interface:
            if (auto* u = *static_cast<IUnknown**>(value)) u->Release();
            *static_cast<IUnknown**>(value) = nullptr;
            break;
        case Param::SafeArray:
            SafeArrayDestroy(*static_cast<SAFEARRAY**>(value));
            *static_cast<SAFEARRAY**>(value) = nullptr;
            break;
    }
}

void zeroValue(const Param& p, void* value) {
    if (p.kind == Param::Variant)
        VariantInit(static_cast<VARIANT*>(value));
    else
        std::memset(value, 0, p.kind == Param::Scalar ? p.size : sizeof(void*));
}

void storeReturn(const Method& m, void* ret, uint64_t value) {
    if (m.returns == VT_VOID) return;
    // libffi wants results narrower than a register widened to one.
    if (m.returns == VT_R4) {
        uint32_t bits = uint32_t(value);
        std::memcpy(ret, &bits, 4);
    } else if (m.returns == VT_R8 || m.returns == VT_DATE || m.returnSize == 8) {
        std::memcpy(ret, &value, 8);
    } else if (m.returns == VT_UI1 || m.returns == VT_UI2 || m.returns == VT_UI4 || m.returns == VT_UINT) {
        *static_cast<ffi_arg*>(ret) = ffi_arg(value & ((uint64_t(1) << (8 * m.returnSize)) - 1));
    } else {
        const int shift = int(64 - 8 * m.returnSize);
        *static_cast<ffi_sarg*>(ret) = ffi_sarg(int64_t(value << shift) >> shift);
    }
}

// A call through a proxy's own slot: the [in] arguments go out, the [out] ones come back.
void proxyMethod(ffi_cif*, void* ret, void** args, void* user) {
    const Method& m = *static_cast<const Method*>(user);
    auto* proxy = TypelibProxy::from(*static_cast<void**>(args[0]));
    auto fail = [&](HRESULT hr) { storeReturn(m, ret, m.returns == VT_HRESULT ? uint64_t(uint32_t(hr)) : 0); };

    // Where each argument's value is (through the pointer for a by-pointer parameter).
    std::vector<void*> values(m.params.size());
    for (size_t i = 0; i < m.params.size(); ++i) {
        const Param& p = m.params[i];
        values[i] = p.byPointer ? *static_cast<void**>(args[i + 1]) : args[i + 1];
        if (!values[i]) return fail(E_POINTER);
    }
    // An [out]-only value starts empty, so that a failure leaves nothing to free.
    for (size_t i = 0; i < m.params.size(); ++i)
        if (m.params[i].out && !m.params[i].in) zeroValue(m.params[i], values[i]);

    com::ProxyCall call(proxy->channel().get(), proxy->layout().iid, m.slot);
    for (size_t i = 0; i < m.params.size(); ++i)
        if (m.params[i].in)
            if (HRESULT hr = writeValue(call.request(), m.params[i], values[i]); FAILED(hr)) return fail(hr);
    if (HRESULT hr = call.send(); FAILED(hr)) return fail(hr);

    com::WireReader& r = call.reply();
    uint64_t result = 0;
    if (m.returnSize) {
        Param rp;
        rp.kind = Param::Scalar;
        rp.size = m.returnSize;
        if (FAILED(readValue(r, rp, &result))) return fail(RPC_E_INVALID_DATA);
    }
    for (size_t i = 0; i < m.params.size(); ++i) {
        const Param& p = m.params[i];
        if (!p.out) continue;
        // What an [in, out] argument held is replaced by what the object left there.
        if (p.in) clearValue(p, values[i]);
        if (FAILED(readValue(r, p, values[i]))) {
            zeroValue(p, values[i]);
            return fail(RPC_E_INVALID_DATA);
        }
    }
    storeReturn(m, ret, result);
}

// ---- Building layouts (once per interface's type information, kept for the process).

HRESULT buildLayout(REFIID iid, const ComPtr<ITypeInfo>& info, std::shared_ptr<Layout>& out) {
    auto layout = std::make_shared<Layout>();
    layout->iid = iid;
    layout->info = info;
    TRELLIS_TRY(collect(info.get(), *layout, 0));
    const size_t slots = std::max(layout->methods.size(), size_t(layout->dispatch ? kFirstOwnSlotOfDispatch : 3));
    layout->methods.resize(slots);
    // The type: each interface a class derived from the one before, the first from IUnknown or IDispatch.
    const __cxxabiv1::__class_type_info* base = static_cast<const __cxxabiv1::__class_type_info*>(
        layout->dispatch ? &typeid(IDispatch) : &typeid(IUnknown));
    layout->mangled.reserve(layout->names.size());
    for (const std::string& name : layout->names) {
        layout->mangled.push_back(std::to_string(name.size()) + name);
        layout->types.push_back(std::make_unique<__cxxabiv1::__si_class_type_info>(layout->mangled.back().c_str(), base));
        base = layout->types.back().get();
    }
    layout->slots.assign(slots + 2, reinterpret_cast<void*>(&notImplemented));
    layout->slots[0] = nullptr;
    layout->slots[1] = const_cast<__cxxabiv1::__class_type_info*>(base);
    void** vtable = layout->vtable();
    vtable[0] = reinterpret_cast<void*>(&proxyQueryInterface);
    vtable[1] = reinterpret_cast<void*>(&proxyAddRef);
    vtable[2] = reinterpret_cast<void*>(&proxyRelease);
    const ULONG own = layout->dispatch ? kFirstOwnSlotOfDispatch : 3;
    if (layout->dispatch) {
        vtable[3] = reinterpret_cast<void*>(&proxyGetTypeInfoCount);
        vtable[4] = reinterpret_cast<void*>(&proxyGetTypeInfo);
        vtable[5] = reinterpret_cast<void*>(&proxyGetIDsOfNames);
        vtable[6] = reinterpret_cast<void*>(&proxyInvoke);
    }
    for (ULONG slot = own; slot < slots; ++slot) {
        Method& m = layout->methods[slot];
        if (!m.supported) continue;
        void* code = nullptr;
        auto* closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
        if (!closure) return E_OUTOFMEMORY;
        if (ffi_prep_closure_loc(closure, &m.cif, proxyMethod, &m, code) != FFI_OK) {
            ffi_closure_free(closure);
            return E_OUTOFMEMORY;
        }
        layout->closures.push_back(closure);
        vtable[slot] = code;
    }
    out = std::move(layout);
    return S_OK;
}

HRESULT layoutFor(REFIID iid, std::shared_ptr<Layout>& out) {
    ComPtr<ITypeInfo> info;
    TRELLIS_TRY(typeInfoFor(iid, info));
    static std::mutex mutex;
    static auto* layouts = new std::map<std::pair<IID, ITypeInfo*>, std::shared_ptr<Layout>>;
    std::lock_guard lock(mutex);
    auto& slot = (*layouts)[{iid, info.get()}];
    if (!slot) {
        HRESULT hr = buildLayout(iid, info, slot);
        if (FAILED(hr)) {
            layouts->erase({iid, info.get()});
            return hr;
        }
    }
    out = slot;
    return S_OK;
}

// ---- The stub: reads the [in] values, calls the object's slot, writes the [out] ones.

class TypelibStub final : public Object<IRpcStubBuffer> {
public:
    explicit TypelibStub(std::shared_ptr<Layout> layout) : layout_(std::move(layout)) {}

    HRESULT Connect(IUnknown* pUnkServer) override {
        ComPtr<IUnknown> server;
        if (pUnkServer) TRELLIS_TRY(pUnkServer->QueryInterface(layout_->iid, server.putVoid()));
        std::lock_guard lock(mutex_);
        server_ = std::move(server);
        return S_OK;
    }
    void Disconnect() override {
        ComPtr<IUnknown> gone;
        std::lock_guard lock(mutex_);
        gone = std::move(server_);
    }

    HRESULT Invoke(RPCOLEMESSAGE* message, IRpcChannelBuffer* channel) override {
        if (!message || !channel) return E_INVALIDARG;
        ComPtr<IUnknown> server;
        {
            std::lock_guard lock(mutex_);
            server = server_;
        }
        if (!server) return CO_E_OBJNOTCONNECTED;
        const ULONG slot = message->iMethod;
        if (layout_->dispatch && slot >= kFirstDispatchSlot && slot < kFirstOwnSlotOfDispatch)
            return com::dispatch::stubInvoke(reinterpret_cast<IDispatch*>(server.get()), layout_->iid, message, channel);
        if (slot >= layout_->methods.size() || slot < (layout_->dispatch ? kFirstOwnSlotOfDispatch : 3))
            return RPC_E_INVALID_DATA;
        const Method& m = layout_->methods[slot];
        if (!m.supported) return E_NOTIMPL;
        return call(server.get(), m, message, channel);
    }

    IRpcStubBuffer* IsIIDSupported(REFIID riid) override {
        if (!IsEqualIID(riid, layout_->iid)) return nullptr;
        AddRef();
        return this;
    }
    ULONG CountRefs() override { return 0; }
    HRESULT DebugServerQueryInterface(void** ppv) override {
        if (!ppv) return E_POINTER;
        std::lock_guard lock(mutex_);
        *ppv = server_.get();
        return server_ ? S_OK : E_UNEXPECTED;
    }
    void DebugServerRelease(void*) override {}

private:
    HRESULT call(IUnknown* server, const Method& m, RPCOLEMESSAGE* message, IRpcChannelBuffer* channel) {
        const size_t n = m.params.size();
        // Each value lives in a VARIANT-sized cell (a VARIANT whole, anything else in its value part).
        std::vector<VARIANT> storage(n);
        std::vector<void*> values(n), pointers(n), argv(n + 1);
        for (size_t i = 0; i < n; ++i) {
            VariantInit(&storage[i]);
            values[i] = m.params[i].kind == Param::Variant ? static_cast<void*>(&storage[i])
                                                           : static_cast<void*>(&storage[i].llVal);
        }
        struct Cleanup {
            const Method& m;
            std::vector<void*>& values;
            ~Cleanup() {
                for (size_t i = 0; i < m.params.size(); ++i) clearValue(m.params[i], values[i]);
            }
        } cleanup{m, values};

        com::WireReader r(message->Buffer, message->cbBuffer);
        for (size_t i = 0; i < n; ++i)
            if (m.params[i].in) TRELLIS_TRY(readValue(r, m.params[i], values[i]));
        if (!r.atEnd()) return RPC_E_INVALID_DATA;

        void* self = server;
        argv[0] = &self;
        for (size_t i = 0; i < n; ++i) {
            pointers[i] = values[i];
            argv[i + 1] = m.params[i].byPointer ? static_cast<void*>(&pointers[i]) : values[i];
        }
        void* fn = (*reinterpret_cast<void***>(server))[m.slot];
        uint64_t result = 0;
        ffi_call(const_cast<ffi_cif*>(&m.cif), FFI_FN(fn), &result, argv.data());

        com::WireWriter w(com::destContextOf(channel));
        if (m.returnSize) {
            Param rp;
            rp.kind = Param::Scalar;
            rp.size = m.returnSize;
            TRELLIS_TRY(writeValue(w, rp, &result));
        }
        for (size_t i = 0; i < n; ++i)
            if (m.params[i].out) TRELLIS_TRY(writeValue(w, m.params[i], values[i]));
        return com::sendReply(message, channel, layout_->iid, w);
    }

    const std::shared_ptr<Layout> layout_;
    std::mutex mutex_;
    ComPtr<IUnknown> server_;
};

class TypelibMarshaler final : public Object<IPSFactoryBuffer> {
public:
    HRESULT CreateProxy(IUnknown* pUnkOuter, REFIID riid, IRpcProxyBuffer** ppProxy, void** ppv) override {
        if (!ppProxy || !ppv) return E_POINTER;
        *ppProxy = nullptr;
        *ppv = nullptr;
        if (!pUnkOuter) return E_INVALIDARG;
        std::shared_ptr<Layout> layout;
        TRELLIS_TRY(layoutFor(riid, layout));
        auto* proxy = new TypelibProxy(pUnkOuter, std::move(layout));
        *ppProxy = proxy->controller();
        *ppv = proxy->pointer();
        pUnkOuter->AddRef();  // the reference *ppv carries
        return S_OK;
    }

    HRESULT CreateStub(REFIID riid, IUnknown* pUnkServer, IRpcStubBuffer** ppStub) override {
        if (!ppStub) return E_POINTER;
        *ppStub = nullptr;
        std::shared_ptr<Layout> layout;
        TRELLIS_TRY(layoutFor(riid, layout));
        auto stub = ComPtr<TypelibStub>::adopt(makeObject<TypelibStub>(std::move(layout)));
        if (pUnkServer) TRELLIS_TRY(stub->Connect(pUnkServer));
        *ppStub = stub.detach();
        return S_OK;
    }
};

}  // namespace

}  // namespace trellis::automation

// The platform library's classes for COM (its system-class table names this export).
extern "C" TRELLIS_EXPORT HRESULT TrellisGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_PSOAInterface)) return CLASS_E_CLASSNOTAVAILABLE;
    static IPSFactoryBuffer* const marshaler = trellis::makeObject<trellis::automation::TypelibMarshaler>();
    return marshaler->QueryInterface(riid, ppv);
}
