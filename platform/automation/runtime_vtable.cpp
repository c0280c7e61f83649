// Vtables built at run time from type information (runtime_vtable.h): method descriptions, closures and the
// value helpers that the type-library marshaler and the event system share.
#include "automation/runtime_vtable.h"

#include <cxxabi.h>

#include <cstring>
#include <typeinfo>

#include "base/result.h"
#include "base/text.h"
#include "registry/registry.h"

namespace trellis::automation::runtime {

namespace {

// Turns an interface's type information into a callable vtable. buildLayout has collect walk the
// interface and its bases, base first, and collect has describe turn a function into a Method with
// its libffi call shape. buildLayout then adds C++ type information, fills the leading slots from
// the caller's table and makes a closure for a described slot, which passes its Method to the
// caller's handler. The Methods must stay where they are from then on, since the closures point at
// them. The value helpers work from the same Param and Method.
constexpr size_t kSlot = sizeof(void*);
// Bounds the walks along typedefs and base interfaces, so that type information referring back to
// itself ends in a failure and not in endless recursion. Depth counts from 0, so 17 levels pass.
constexpr int kMaxDepth = 16;

// libffi needs the members of a struct passed by value to choose registers or stack for it. Four
// 16-bit and two 64-bit members make 24 bytes. Both objects are static because call descriptions
// keep pointers to them.
ffi_type* variantType() {
    static ffi_type* elements[] = {&ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16,
                                   &ffi_type_uint64, &ffi_type_uint64, nullptr};
    static ffi_type t{sizeof(VARIANT), alignof(VARIANT), FFI_TYPE_STRUCT, elements};
    return &t;
}

// A null result means "not a scalar", which valueShape and describe take as their cue to refuse
// the type. Signedness matters here: VT_BOOL is signed, so VARIANT_TRUE stays -1 when widened.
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
            // The copy outlives ReleaseTypeAttr but is shallow: only plain members such as vt and
            // hreftype may be read from it afterwards, not what its pointers lead to.
            const TYPEATTR attr = *a;
            ref->ReleaseTypeAttr(a);
            if (attr.typekind == TKIND_ENUM) {
                p.kind = Param::Scalar, p.vt = VT_I4, p.size = 4;
                return true;
            }
            // A reference number has meaning only within the type information that holds it, so
            // the aliased type is resolved against ref and no longer against owner.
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
    // A parameter with neither direction flag counts as [in].
    p.in = (flags & PARAMFLAG_FIN) || !(flags & PARAMFLAG_FOUT);
    p.out = flags & PARAMFLAG_FOUT;
    if (flags & PARAMFLAG_FLCID) {
        p.kind = Param::Scalar, p.vt = VT_UI4, p.size = 4;
        return !p.out;
    }
    const TYPEDESC* td = &e.tdesc;
    int pointers = 0;
    // Strips the pointer levels and counts them. Stopping at three is enough, because even an
    // interface, which gives one level back below, is refused with more than two.
    while (td->vt == VT_PTR && td->lptdesc && pointers < 3) {
        td = td->lptdesc;
        ++pointers;
    }
    IID iid;
    // Interfaces are tried first because valueShape refuses a user-defined interface. One pointer
    // level belongs to the interface itself: IFoo** counts 2, drops to 1 and is by pointer, while
    // IFoo* drops to 0 and is a plain value.
    if (interfaceOf(owner, *td, iid)) {
        if (pointers == 0) return false;  // an interface passed by value
        p.kind = Param::Interface, p.iid = iid;
        --pointers;
    } else if (!valueShape(owner, *td, p)) {
        return false;
    }
    if (pointers > 1) return false;
    p.byPointer = pointers == 1;
    // An [out] parameter needs storage to write to, so one without a remaining pointer level is
    // refused.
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

// When a parameter or the result cannot be carried, the Method still comes back with its slot,
// memid and any name found, but with supported false; buildLayout then leaves that slot answering
// E_NOTIMPL.
Method describe(ITypeInfo* owner, const FUNCDESC& f) {
    Method m;
    // oVft is a byte offset: with 8-byte pointers, 56 gives slot 7. collect has already checked
    // that it is not negative and falls on a slot boundary.
    m.slot = ULONG(f.oVft / SHORT(kSlot));
    m.memid = f.memid;
    BSTR name = nullptr;
    UINT names = 0;
    if (SUCCEEDED(owner->GetNames(f.memid, &name, 1, &names)) && names == 1 && name)
        m.name.assign(name, SysStringLen(name));
    SysFreeString(name);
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
    // The cif keeps the address of m.types' buffer, so types must not grow after this. Moving a
    // Method keeps that buffer; a copy's cif would still point into the original's.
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
    // A TKIND_DISPATCH description is refused here, which is why a dual interface goes through
    // vtableTypeInfo before it reaches buildLayout.
    if (attr.typekind != TKIND_INTERFACE) return TYPE_E_UNSUPFORMAT;
    if (attr.cImplTypes > 0) {
        HREFTYPE href = 0;
        ComPtr<ITypeInfo> base;
        TRELLIS_TRY(info->GetRefTypeOfImplType(0, &href));
        TRELLIS_TRY(info->GetRefTypeInfo(href, base.put()));
        // The base goes first so that names run from the root down, as the chain of C++ types
        // needs, and a derived description replaces a base's one for the same slot.
        TRELLIS_TRY(collect(base.get(), layout, depth + 1));
    }
    BSTR name = nullptr;
    if (SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)) && name)
        layout.names.push_back(toUtf8(name));
    else
        layout.names.push_back("IUnnamed" + std::to_string(depth));
    SysFreeString(name);
    const size_t slots = attr.cbSizeVft / kSlot;
    // The table only grows, so slots that a base has filled stay. With 8-byte pointers, a table of
    // 72 bytes has 9 slots.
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

// Slots without a description (a gap in the table) answer E_NOTIMPL whatever they were given.
HRESULT notImplemented() { return E_NOTIMPL; }

}  // namespace

// The code addresses in slots stop working here, so no call through vtable() may come later or
// still be running.
Layout::~Layout() {
    for (ffi_closure* c : closures) ffi_closure_free(c);
}

HRESULT vtableTypeInfo(ComPtr<ITypeInfo>& info) {
    if (!info) return E_POINTER;
    TYPEATTR* a = nullptr;
    TRELLIS_TRY(info->GetTypeAttr(&a));
    const TYPEKIND kind = a->typekind;
    info->ReleaseTypeAttr(a);
    if (kind == TKIND_DISPATCH) {
        // A dual interface's vtable part; a pure dispinterface has none (IDispatch alone).
        HREFTYPE href = 0;
        ComPtr<ITypeInfo> vtable;
        // Index -1 asks a dual interface for its vtable twin. If there is none, info is left as it
        // was and the result is still S_OK.
        if (SUCCEEDED(info->GetRefTypeOfImplType(UINT(-1), &href)) &&
            SUCCEEDED(info->GetRefTypeInfo(href, vtable.put())))
            info = vtable;
    }
    return S_OK;
}

// Frees what a value holds and leaves it empty.
void clearValue(const Param& p, void* value) {
    // value is the storage of the value itself. byPointer is not looked at, so for such a
    // parameter the caller passes the storage pointed to.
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

// Meant for storage not yet in use: whatever a live value owned would be leaked. For a scalar just
// p.size bytes are written.
void zeroValue(const Param& p, void* value) {
    if (p.kind == Param::Variant)
        VariantInit(static_cast<VARIANT*>(value));
    else
        std::memset(value, 0, p.kind == Param::Scalar ? p.size : sizeof(void*));
}

// value holds the result's raw bits in its low end. Unsigned results are masked to their size, so
// 0x1FF returned as VT_UI1 becomes 0xFF.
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
        // Shifting up and back copies the sign bit: a VT_I2 of 0xFFFF has a shift of 48 and comes
        // out as -1. returnSize must not be 0 here, as the shift would then be 64.
        const int shift = int(64 - 8 * m.returnSize);
        *static_cast<ffi_sarg*>(ret) = ffi_sarg(int64_t(value << shift) >> shift);
    }
}

HRESULT registeredTypeInfo(REFIID iid, ComPtr<ITypeInfo>& out) {
    const std::string key = "HKCR\\Interface\\" + guidToString(iid) + "\\TypeLib";
    std::string libid, version;
    HRESULT hr = registry::queryValue(key, "", libid);
    // A success code other than S_OK also means that there is no value to use, so it becomes
    // REGDB_E_IIDNOTREG; real failures pass through.
    if (hr != S_OK) return FAILED(hr) ? hr : REGDB_E_IIDNOTREG;
    auto lib = parseGuid(libid);
    if (!lib) return REGDB_E_IIDNOTREG;
    WORD major = 0, minor = 0;
    if (registry::queryValue(key, "Version", version) == S_OK) {
        auto dot = version.find('.');
        // Both halves are read as hexadecimal: "1.a" is major 1, minor 10. Without a dot the minor
        // stays 0, and without a Version value both do.
        major = WORD(std::strtoul(version.substr(0, dot).c_str(), nullptr, 16));
        if (dot != std::string::npos) minor = WORD(std::strtoul(version.substr(dot + 1).c_str(), nullptr, 16));
    }
    ComPtr<ITypeLib> typeLib;
    TRELLIS_TRY(LoadRegTypeLib(*lib, major, minor, LOCALE_NEUTRAL, typeLib.put()));
    ComPtr<ITypeInfo> info;
    TRELLIS_TRY(typeLib->GetTypeInfoOfGuid(iid, info.put()));
    TRELLIS_TRY(vtableTypeInfo(info));
    out = info;
    return S_OK;
}

HRESULT buildLayout(REFIID iid, const ComPtr<ITypeInfo>& info, const std::array<void*, 7>& fixed,
                   Handler handler, std::shared_ptr<Layout>& out) {
    auto layout = std::make_shared<Layout>();
    layout->iid = iid;
    layout->info = info;
    TRELLIS_TRY(collect(info.get(), *layout, 0));
    // The fixed slots exist even if the type information describes no methods, so there are at
    // least 7 or 3. The resize has to come before the closures take addresses of elements.
    const size_t slots = std::max(layout->methods.size(), size_t(layout->dispatch ? kFirstOwnSlotOfDispatch : 3));
    layout->methods.resize(slots);
    // The type: each interface a class derived from the one before, the first from IUnknown or IDispatch.
    const __cxxabiv1::__class_type_info* base = static_cast<const __cxxabiv1::__class_type_info*>(
        layout->dispatch ? &typeid(IDispatch) : &typeid(IUnknown));
    // The type objects keep pointers to these strings' characters. Growth of the vector would move
    // short strings, which hold their characters inside themselves, and leave those pointers
    // dangling.
    layout->mangled.reserve(layout->names.size());
    for (const std::string& name : layout->names) {
        // The C++ ABI's name for a class outside a namespace is its length and then the name:
        // ITester becomes 7ITester.
        layout->mangled.push_back(std::to_string(name.size()) + name);
        layout->types.push_back(std::make_unique<__cxxabiv1::__si_class_type_info>(layout->mangled.back().c_str(), base));
        base = layout->types.back().get();
    }
    // Two extra entries precede slot 0: the offset to top, which is null, and the type of the most
    // derived interface.
    layout->slots.assign(slots + 2, reinterpret_cast<void*>(&notImplemented));
    layout->slots[0] = nullptr;
    layout->slots[1] = const_cast<__cxxabiv1::__class_type_info*>(base);
    void** vtable = layout->vtable();
    const ULONG own = layout->firstOwnSlot();
    for (ULONG slot = 0; slot < own; ++slot) vtable[slot] = fixed[slot];
    for (ULONG slot = own; slot < slots; ++slot) {
        Method& m = layout->methods[slot];
        if (!m.supported) continue;
        void* code = nullptr;
        // A closure has two addresses: the one returned is for preparing and freeing it, while
        // code is the one to call and so goes into the vtable.
        auto* closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
        if (!closure) return E_OUTOFMEMORY;
        if (ffi_prep_closure_loc(closure, &m.cif, handler, &m, code) != FFI_OK) {
            ffi_closure_free(closure);
            return E_OUTOFMEMORY;
        }
        // Recorded once prepared, so that the destructor frees it; on a later failure, dropping
        // layout frees the closures made so far.
        layout->closures.push_back(closure);
        vtable[slot] = code;
    }
    out = std::move(layout);
    return S_OK;
}

}  // namespace trellis::automation::runtime
