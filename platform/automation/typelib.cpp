// ITypeLib and ITypeInfo over the format's data.
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "automation/typelib_impl.h"
#include "base/text.h"
#include "kernel/module.h"

namespace trellis::automation {

namespace tl = trellis::typelib;

namespace {

// Presents the parsed data of a type library through the COM interfaces ITypeLib and ITypeInfo. A
// library object owns its data and one type info per type, plus a second, vtable-side type info
// for each dual interface. Descriptors are converted once, when a type info is constructed, while
// the list that includes inherited members is built on first use. References between types are
// numbers that resolve() turns into type infos, loading an imported library when it is needed.
// References to a type info are counted on its library, so a type info lives as long as the
// library and the descriptors handed out point into it.
BSTR bstr(const std::u16string& s) { return SysAllocStringLen(s.data(), UINT(s.size())); }

std::u16string u16(const std::string& s) { return toUtf16(s); }

// Copies a type description recursively, so a pointer to a pointer to an I4 becomes two linked
// TYPEDESC nodes that end in VT_I4. The nested nodes come from the arena and are not freed one by
// one. Pointer, SAFEARRAY and array types must have an element type in inner.
void convertType(Arena& arena, const tl::TypeDesc& in, TYPEDESC& out) {
    out.vt = in.vt;
    switch (in.vt) {
    case VT_PTR:
    case VT_SAFEARRAY:
        out.lptdesc = arena.make<TYPEDESC>();
        convertType(arena, in.inner.at(0), *out.lptdesc);
        break;
    case VT_CARRAY: {
        size_t n = in.dims.size();
        // ARRAYDESC already contains one bound, so only n - 1 more are added: three dimensions
        // need two extra. The test for zero keeps the unsigned subtraction from wrapping round.
        auto* a = static_cast<ARRAYDESC*>(arena.alloc(sizeof(ARRAYDESC) + (n ? n - 1 : 0) * sizeof(SAFEARRAYBOUND)));
        convertType(arena, in.inner.at(0), a->tdescElem);
        a->cDims = USHORT(n);
        for (size_t i = 0; i < n; ++i) {
            a->rgbounds[i].cElements = in.dims[i].elements;
            a->rgbounds[i].lLbound = in.dims[i].lbound;
        }
        out.lpadesc = a;
        break;
    }
    // Only the reference number is stored here. It is looked up later by resolve(), so building
    // one type does not load the libraries it refers to.
    case VT_USERDEFINED: out.hreftype = in.ref; break;
    default: out.lptdesc = nullptr; break;
    }
}

}  // namespace

// The source keeps integers in i, reals in r and text in s; the type tag decides which one is read
// and which union member is written. Types not listed end as VT_EMPTY. A string result owns a new
// BSTR, so the variant must be cleared later.
void toVariant(const tl::Value& v, VARIANT* out) {
    VariantInit(out);
    out->vt = v.vt;
    switch (v.vt) {
    case VT_EMPTY: case VT_NULL: break;
    case VT_I1: out->cVal = CHAR(v.i); break;
    case VT_UI1: out->bVal = BYTE(v.i); break;
    case VT_I2: out->iVal = SHORT(v.i); break;
    case VT_UI2: out->uiVal = USHORT(v.i); break;
    // VARIANT_TRUE is -1, so a stored 1 has to be mapped and cannot simply be copied.
    case VT_BOOL: out->boolVal = v.i ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_I4: case VT_INT: case VT_ERROR: case VT_HRESULT: out->lVal = LONG(v.i); break;
    case VT_UI4: case VT_UINT: out->ulVal = ULONG(v.i); break;
    case VT_I8: case VT_UI8: out->llVal = v.i; break;
    case VT_CY: out->cyVal.int64 = v.i; break;
    case VT_R4: out->fltVal = float(v.r); break;
    case VT_R8: case VT_DATE: out->dblVal = v.r; break;
    case VT_BSTR: out->bstrVal = bstr(u16(v.s)); break;
    default: out->vt = VT_EMPTY; break;
    }
}

// Returns the implementation object behind an interface pointer, or null for a null pointer or
// another implementation. The private interface id is answered without adding a reference, so the
// result is borrowed: it must not be released, and it is good only while the caller keeps its own
// reference.
TypeInfoImpl* asImpl(ITypeInfo* info) {
    if (!info) return nullptr;
    void* p = nullptr;
    if (FAILED(info->QueryInterface(kTypeInfoImplIid, &p))) return nullptr;
    return static_cast<TypeInfoImpl*>(p);
}

// ---- TypeInfoImpl

TypeInfoImpl::TypeInfoImpl(TypeLibImpl* lib, uint32_t index, View view) : lib_(lib), index_(index), view_(view) {
    // This reads the library's data through lib_, so the library must have stored its data before
    // it creates type infos.
    build();
}

TypeInfoImpl::~TypeInfoImpl() {
    // Default and constant values may own BSTRs, which releasing the arena's memory does not free.
    // This runs before the members are destroyed, so the pointers into the arena are still good.
    for (VARIANT* v : variants_) VariantClear(v);
    // There are no slots when the member list was never asked for.
    if (slots_)
        for (size_t i = 0; i < members_.size(); ++i) freeInvokePlan(slots_[i].plan.load());
}

const tl::TypeInfo& TypeInfoImpl::data() const { return lib_->data().types[index_]; }

// True for the side of a dual interface that callers get first. The vtable side shares the same
// data and flags but has another view, so it answers false and shows the functions as declared.
bool TypeInfoImpl::isDualDispatchView() const {
    const tl::TypeInfo& d = data();
    return view_ == View::Primary && d.kind == tl::Kind::Interface && (d.flags & TYPEFLAG_FDUAL);
}

void TypeInfoImpl::build() {
    const tl::TypeInfo& d = data();
    name_ = u16(d.name);
    doc_ = u16(d.doc);
    attr_.guid = d.guid;
    attr_.lcid = lib_->data().lcid;
    attr_.memidConstructor = MEMBERID_NIL;
    attr_.memidDestructor = MEMBERID_NIL;
    attr_.cbSizeInstance = d.sizeInstance;
    attr_.typekind = TYPEKIND(d.kind);
    attr_.cImplTypes = WORD(d.impls.size());
    attr_.cbSizeVft = d.sizeVft;
    attr_.cbAlignment = d.alignment;
    attr_.wTypeFlags = d.flags;
    attr_.wMajorVerNum = d.major;
    attr_.wMinorVerNum = d.minor;
    if (d.kind == tl::Kind::Alias) convertType(arena_, d.alias, attr_.tdescAlias);
    // These values replace the general ones set above. The dispatch side has IDispatch as its one
    // base and a table of seven slots, three from IUnknown and four from IDispatch, however many
    // functions the interface has.
    if (isDualDispatchView()) {
        attr_.typekind = TKIND_DISPATCH;
        attr_.cImplTypes = 1;
        attr_.cbSizeVft = 7 * tl::kPointerSize;
    }
    for (auto& f : d.funcs) {
        Own o;
        FUNCDESC& fd = o.desc;
        fd.memid = f.memid;
        fd.funckind = FUNCKIND(f.funcKind);
        fd.invkind = INVOKEKIND(f.invKind);
        fd.callconv = CALLCONV(f.callConv);
        fd.cParams = SHORT(f.params.size());
        fd.cParamsOpt = f.optionalCount;
        fd.oVft = SHORT(f.vtableOffset);
        fd.wFuncFlags = f.flags;
        convertType(arena_, f.result, fd.elemdescFunc.tdesc);
        fd.elemdescFunc.idldesc.wIDLFlags = f.resultFlags;
        if (!f.params.empty()) {
            fd.lprgelemdescParam = static_cast<ELEMDESC*>(arena_.alloc(sizeof(ELEMDESC) * f.params.size()));
        }
        // Entry 0 is the function's name and parameter i is at entry i + 1, so Add gives Add, x,
        // y, r. GetNames() and GetIDsOfNames() rely on this order.
        o.names.push_back(u16(f.name));
        for (size_t i = 0; i < f.params.size(); ++i) {
            const tl::Param& p = f.params[i];
            ELEMDESC& e = fd.lprgelemdescParam[i];
            convertType(arena_, p.type, e.tdesc);
            e.paramdesc.wParamFlags = p.flags;
            if (p.flags & PARAMFLAG_FHASDEFAULT) {
                auto* ex = arena_.make<PARAMDESCEX>();
                ex->cBytes = sizeof(PARAMDESCEX);
                toVariant(p.defaultValue, &ex->varDefaultValue);
                // Remembered so that the destructor can clear it; the value may hold a string.
                variants_.push_back(&ex->varDefaultValue);
                e.paramdesc.pparamdescex = ex;
            }
            o.names.push_back(u16(p.name));
        }
        o.doc = u16(f.doc);
        own_.push_back(std::move(o));
    }
    for (auto& v : d.vars) {
        OwnVar o;
        VARDESC& vd = o.desc;
        vd.memid = v.memid;
        vd.varkind = VARKIND(v.varKind);
        vd.wVarFlags = v.flags;
        convertType(arena_, v.type, vd.elemdescVar.tdesc);
        // The constant's value pointer and the instance offset share a union in VARDESC, so only
        // the one that fits the kind may be set.
        if (v.varKind == VAR_CONST) {
            auto* value = arena_.make<VARIANT>();
            toVariant(v.value, value);
            variants_.push_back(value);
            vd.lpvarValue = value;
        } else {
            vd.oInst = v.offset;
        }
        o.name = u16(v.name);
        o.doc = u16(v.doc);
        vars_.push_back(std::move(o));
    }
    attr_.cVars = WORD(vars_.size());
    // Counts the type's own functions. For the dispatch side of a dual interface, buildMembers()
    // later replaces it with the full count.
    attr_.cFuncs = WORD(own_.size());
}

// Returns the inherited members followed by the type's own, building the list on the first call.
// Threads that arrive during the build wait in call_once. The acquire load pairs with the release
// store, so a thread that sees the flag set also sees the finished list.
const std::vector<TypeInfoImpl::Member>& TypeInfoImpl::members() {
    // The flag spares every later call the cost of call_once (it touches thread-local state).
    if (!membersBuilt_.load(std::memory_order_acquire)) {
        std::call_once(membersOnce_, [this] { buildMembers(); });
        membersBuilt_.store(true, std::memory_order_release);
    }
    return members_;
}

void TypeInfoImpl::buildMembers() {
    // The base chain of a damaged file may loop; a type info already being listed on this thread is skipped.
    static thread_local std::vector<TypeInfoImpl*> building;
    building.push_back(this);
    // The destructor takes this type off the list on each way out, including an exception. A
    // leftover entry would make later builds on this thread skip the type as a base.
    struct Pop {
        ~Pop() { building.pop_back(); }
    } pop;
    const tl::TypeInfo& d = data();
    if (d.kind == tl::Kind::Interface) {
        if (!d.impls.empty()) {
            // An interface has a single base, so only the first entry is followed. A base that
            // cannot be resolved is left out, and the type's own members are still listed.
            if (ComPtr<TypeInfoImpl> base = resolve(d.impls[0].ref)) {
                // If A is based on B and B on A, building A asks B for its members. B then finds A
                // already in progress and leaves it out, which ends the recursion.
                if (std::find(building.begin(), building.end(), base.get()) == building.end()) {
                    // The base's members come first, which keeps the list in vtable order. The
                    // copied entries point to descriptors and names stored in the base, so a
                    // reference to the base is kept with them.
                    members_ = base->members();
                    keep_.push_back(base);
                }
            }
        }
    }
    if (d.kind == tl::Kind::Interface || d.kind == tl::Kind::Dispatch) {
        // The entries hold addresses inside own_, so its elements must stay where they are once
        // this list exists.
        for (auto& o : own_) members_.push_back(Member{&o.desc, &o.names, this, {}});
    }
    if (isDualDispatchView()) {
        for (Member& m : members_) {
            // Works on a copy, because the vtable side and derived types still need the declared
            // form. The parameter array is shared between the two forms, so it may be shortened by
            // count but not changed.
            FUNCDESC f = *m.desc;
            f.funckind = FUNC_DISPATCH;
            if (f.cParams > 0 && (f.lprgelemdescParam[f.cParams - 1].paramdesc.wParamFlags & PARAMFLAG_FRETVAL) &&
                f.lprgelemdescParam[f.cParams - 1].tdesc.vt == VT_PTR) {
                // The type that the last parameter points to becomes the result. Add(x, y, r),
                // with r a pointer to an I4, becomes a function of two parameters that returns an
                // I4.
                f.elemdescFunc.tdesc = *f.lprgelemdescParam[f.cParams - 1].tdesc.lptdesc;
                f.elemdescFunc.paramdesc = {};
                --f.cParams;
            } else if (f.elemdescFunc.tdesc.vt == VT_HRESULT) {
                // With no return value parameter, the HRESULT only reports success or failure, so
                // a dispatch caller sees no result.
                f.elemdescFunc.tdesc.vt = VT_VOID;
            }
            // Dropping the last parameter may leave fewer parameters than the optional count. With
            // three of three optional and one dropped, the count falls to two.
            if (f.cParamsOpt > f.cParams) f.cParamsOpt = f.cParams;
            m.dispatchForm = f;
        }
        // Includes the inherited functions, so the attributes are complete only after this has
        // run.
        attr_.cFuncs = WORD(members_.size());
    }
    // Slot i belongs to member i. The array gets its final size here, and the destructor uses the
    // same length to free the plans.
    slots_ = std::make_unique<InvokeSlot[]>(members_.size());
    for (size_t i = 0; i < members_.size(); ++i) {
        slots_[i].memid = members_[i].desc->memid;
        slots_[i].invkind = members_[i].desc->invkind;
    }
}

// The dispatch side of a dual interface lists inherited functions too, while other types list just
// their own. For an interface with 15 functions based directly on IDispatch, that gives 22 on one
// side and 15 on the other.
UINT TypeInfoImpl::exposedFuncCount() {
    if (isDualDispatchView()) return UINT(members().size());
    return UINT(own_.size());
}

const FUNCDESC* TypeInfoImpl::exposedFunc(UINT index) {
    if (index >= exposedFuncCount()) return nullptr;
    if (isDualDispatchView()) return &members()[index].dispatchForm;
    return &own_[index].desc;
}

HRESULT TypeInfoImpl::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Used by asImpl() to recognise this class. No reference is added, unlike in the branch below,
    // so the pointer must not be released.
    if (IsEqualIID(riid, kTypeInfoImplIid)) {
        *ppv = this;
        return S_OK;
    }
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeInfo)) {
        AddRef();
        *ppv = static_cast<ITypeInfo*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

// A type info has no count of its own. Holding one keeps the whole library alive, which matters
// because its data, its arena and the other type infos belong to that library.
ULONG TypeInfoImpl::AddRef() { return lib_->AddRef(); }
ULONG TypeInfoImpl::Release() { return lib_->Release(); }

HRESULT TypeInfoImpl::GetTypeAttr(TYPEATTR** pp) {
    if (!pp) return E_INVALIDARG;
    // Building the member list sets the final cFuncs for a dual interface. Without this call, an
    // early caller would see only the type's own functions.
    if (isDualDispatchView()) members();
    *pp = &attr_;
    return S_OK;
}

HRESULT TypeInfoImpl::GetTypeComp(ITypeComp** pp) {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
}

HRESULT TypeInfoImpl::GetFuncDesc(UINT index, FUNCDESC** pp) {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    const FUNCDESC* f = exposedFunc(index);
    if (!f) return TYPE_E_ELEMENTNOTFOUND;
    *pp = const_cast<FUNCDESC*>(f);
    return S_OK;
}

HRESULT TypeInfoImpl::GetVarDesc(UINT index, VARDESC** pp) {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    if (index >= vars_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pp = &vars_[index].desc;
    return S_OK;
}

// Finds a member's names by id, with its documentation if wanted, and returns null when there is
// no such member. The first match wins, which matters when property accessors share one id. The
// strings belong to this object or to the type that declared the member, except for variables,
// which use the buffer below.
const std::vector<std::u16string>* TypeInfoImpl::namesOf(MEMBERID memid, const std::u16string** doc, DWORD* context) {
    const tl::TypeInfo& d = data();
    if (d.kind == tl::Kind::Interface || d.kind == tl::Kind::Dispatch) {
        for (auto& m : members()) {
            if (m.desc->memid != memid) continue;
            for (auto& o : m.owner->own_) {
                // The member list has no documentation, so the declaring type's record is found by
                // the address of its descriptor.
                if (&o.desc == m.desc) {
                    if (doc) *doc = &o.doc;
                    if (context) *context = 0;
                    return &o.names;
                }
            }
        }
    }
    // A variable has just one name and no stored list, so it is put in a list made for the
    // purpose. Each thread has its own, and the next variable lookup on that thread overwrites it.
    static thread_local std::vector<std::u16string> single;
    for (auto& v : vars_) {
        if (v.desc.memid == memid) {
            single.assign(1, v.name);
            if (doc) *doc = &v.doc;
            if (context) *context = 0;
            return &single;
        }
    }
    return nullptr;
}

HRESULT TypeInfoImpl::GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) {
    if (!names || !count) return E_INVALIDARG;
    *count = 0;
    const std::vector<std::u16string>* found = namesOf(memid, nullptr, nullptr);
    if (!found) return TYPE_E_ELEMENTNOTFOUND;
    size_t n = found->size();
    if (isDualDispatchView()) {
        for (auto& m : members()) {
            if (m.desc->memid == memid) {
                // Leaves out the name of the parameter that became the result. Add has four stored
                // names, but its dispatch form has two parameters, so n becomes 2 + 1 = 3.
                n = std::min(n, size_t(m.dispatchForm.cParams) + 1);
                break;
            }
        }
    }
    UINT i = 0;
    // A short array is filled as far as it goes and the call still succeeds; count tells how many
    // names were written. The caller owns these BSTRs.
    for (; i < n && i < max; ++i) names[i] = bstr((*found)[i]);
    *count = i;
    return S_OK;
}

HRESULT TypeInfoImpl::GetRefTypeOfImplType(UINT index, HREFTYPE* p) {
    if (!p) return E_INVALIDARG;
    const tl::TypeInfo& d = data();
    // Index -1 asks the dispatch side of a dual interface for its vtable partner. The answer is
    // this type's index marked with a flag bit, which resolve() takes apart again. Other types
    // have no partner.
    if (index == UINT(-1)) {
        if (isDualDispatchView()) {
            *p = kVtableViewHref | index_;
            return S_OK;
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // Seen from the dispatch side, the only base is IDispatch, even if the interface derives from
    // another dual interface. The declared base can be reached through the vtable side.
    if (isDualDispatchView()) {
        if (index != 0) return TYPE_E_ELEMENTNOTFOUND;
        *p = kStdDispatchHref;
        return S_OK;
    }
    if (index >= d.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *p = d.impls[index].ref;
    return S_OK;
}

HRESULT TypeInfoImpl::GetImplTypeFlags(UINT index, INT* p) {
    if (!p) return E_INVALIDARG;
    const tl::TypeInfo& d = data();
    if (isDualDispatchView()) {
        if (index != 0) return TYPE_E_ELEMENTNOTFOUND;
        *p = 0;
        return S_OK;
    }
    if (index >= d.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    *p = d.impls[index].flags;
    return S_OK;
}

// Maps a member name, and after it the names of its arguments, to ids without regard to case.
// Functions are searched first, inherited ones included, and then variables. The ids array must
// have room for count entries.
HRESULT TypeInfoImpl::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
    if (!names || !ids || count == 0) return E_INVALIDARG;
    // Set before any search, so that after a failure the names not found or not reached read as
    // DISPID_UNKNOWN.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (!names[0]) return DISP_E_UNKNOWNNAME;
    std::u16string_view wanted(names[0]);
    const std::vector<std::u16string>* found = nullptr;
    const tl::TypeInfo& d = data();
    if (d.kind == tl::Kind::Interface || d.kind == tl::Kind::Dispatch) {
        for (auto& m : members()) {
            if (equalsNoCase((*m.names)[0], wanted)) {
                ids[0] = m.desc->memid;
                found = m.names;
                break;
            }
        }
    }
    if (!found) {
        for (auto& v : vars_) {
            if (equalsNoCase(v.name, wanted)) {
                ids[0] = v.desc.memid;
                // A variable takes no arguments, so any further name is unknown. The variable's
                // own id has already been stored.
                if (count > 1) return DISP_E_UNKNOWNNAME;
                return S_OK;
            }
        }
        return DISP_E_UNKNOWNNAME;
    }
    for (UINT i = 1; i < count; ++i) {
        bool ok = false;
        if (names[i]) {
            for (size_t p = 1; p < found->size(); ++p) {
                if (equalsNoCase((*found)[p], std::u16string_view(names[i]))) {
                    // Entry 0 is the function's name, so a parameter found at entry p has position
                    // p - 1: y in Add, x, y is entry 2 and gets id 1.
                    ids[i] = MEMBERID(p - 1);
                    ok = true;
                    break;
                }
            }
        }
        if (!ok) return DISP_E_UNKNOWNNAME;
    }
    return S_OK;
}

HRESULT TypeInfoImpl::Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO* excep, UINT* argErr) {
    return invokeMember(*this, instance, memid, flags, params, result, excep, argErr);
}

// MEMBERID_NIL describes the type itself and other ids describe a member. Each output may be null
// when it is not wanted. The strings are new BSTRs that the caller frees, and an unknown member
// leaves the outputs untouched.
HRESULT TypeInfoImpl::GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* context, BSTR* helpFile) {
    if (memid == MEMBERID_NIL) {
        if (name) *name = bstr(name_);
        if (doc) *doc = bstr(doc_);
        if (context) *context = data().helpContext;
        if (helpFile) *helpFile = lib_->data().helpFile.empty() ? nullptr : bstr(u16(lib_->data().helpFile));
        return S_OK;
    }
    const std::u16string* d = nullptr;
    DWORD c = 0;
    const std::vector<std::u16string>* names = namesOf(memid, &d, &c);
    if (!names) return TYPE_E_ELEMENTNOTFOUND;
    if (name) *name = bstr((*names)[0]);
    if (doc) *doc = d ? bstr(*d) : nullptr;
    if (context) *context = c;
    if (helpFile) *helpFile = nullptr;
    return S_OK;
}

HRESULT TypeInfoImpl::GetDllEntry(MEMBERID, INVOKEKIND, BSTR* dll, BSTR* name, WORD* ordinal) {
    if (dll) *dll = nullptr;
    if (name) *name = nullptr;
    if (ordinal) *ordinal = 0;
    return TYPE_E_BADMODULEKIND;
}

// Turns a reference number into a type info, or an empty pointer when that fails. A number is a
// flagged type index, the special value for IDispatch, or an index into this library's reference
// table. The two special forms must be tested first, because they are not table indexes.
ComPtr<TypeInfoImpl> TypeInfoImpl::resolve(HREFTYPE href) {
    if (href & kVtableViewHref) {
        uint32_t i = href & ~kVtableViewHref;
        // vtableView() is null for a type that is not dual, so both the range and the view have to
        // be checked.
        if (i < lib_->data().types.size() && lib_->vtableView(i)) return ComPtr<TypeInfoImpl>(lib_->vtableView(i));
        return {};
    }
    if (href == kStdDispatchHref) return ComPtr<TypeInfoImpl>(stdOle2()->info(1));
    const tl::Library& data = lib_->data();
    if (href >= data.refs.size()) return {};
    const tl::Reference& r = data.refs[href];
    if (!r.imported) {
        if (r.vtableView && lib_->vtableView(r.index)) return ComPtr<TypeInfoImpl>(lib_->vtableView(r.index));
        return ComPtr<TypeInfoImpl>(lib_->info(r.index));
    }
    ComPtr<ITypeLib> other = lib_->imported(r.index);
    if (!other) return {};
    ComPtr<ITypeInfo> found;
    // A GUID identifies the type exactly. Without one, the types of the other library are compared
    // by name, and here upper and lower case do matter.
    if (r.guid != GUID_NULL) {
        other->GetTypeInfoOfGuid(r.guid, found.put());
    } else {
        std::u16string wanted = u16(r.name);
        for (UINT i = 0, n = other->GetTypeInfoCount(); i < n && !found; ++i) {
            BSTR name = nullptr;
            if (SUCCEEDED(other->GetDocumentation(INT(i), &name, nullptr, nullptr, nullptr)) && name &&
                std::u16string_view(name) == wanted)
                other->GetTypeInfo(i, found.put());
            SysFreeString(name);
        }
    }
    // An imported library may come from another implementation, whose type infos cannot be used
    // here. The pointer is borrowed, and found keeps it alive until the return.
    TypeInfoImpl* impl = asImpl(found.get());
    if (!impl) return {};
    // Both lookups above return the primary side. A reference that means the vtable side has to be
    // switched over, or a derived interface would get the dispatch form as its base.
    if (r.vtableView && impl->isDualDispatchView())
        return ComPtr<TypeInfoImpl>(impl->library()->vtableView(impl->index_));
    return ComPtr<TypeInfoImpl>(impl);
}

// Reports what a reference finally stands for, following aliases of user-defined types. An alias
// of a plain type ends the search: kind is then TKIND_ALIAS and aliasOut receives the type behind
// it. The outputs are not written when the result is false.
bool TypeInfoImpl::describeHref(HREFTYPE href, TYPEKIND& kind, GUID& guid, bool& dispatchable, TYPEDESC* aliasOut) {
    ComPtr<TypeInfoImpl> t = resolve(href);
    // The limit ends a chain of aliases that leads back to itself.
    for (int depth = 0; t && depth < tl::kMaxTypeDepth; ++depth) {
        const TYPEATTR& a = t->attr_;
        if (a.typekind == TKIND_ALIAS) {
            if (a.tdescAlias.vt == VT_USERDEFINED) {
                // The number belongs to the library that defines the alias, so the alias's own
                // type info must resolve it.
                t = t->resolve(a.tdescAlias.hreftype);
                continue;
            }
            if (aliasOut) *aliasOut = a.tdescAlias;
        }
        kind = a.typekind;
        guid = a.guid;
        dispatchable = (a.wTypeFlags & TYPEFLAG_FDISPATCHABLE) != 0 || a.typekind == TKIND_DISPATCH;
        return true;
    }
    return false;
}

HRESULT TypeInfoImpl::GetRefTypeInfo(HREFTYPE href, ITypeInfo** pp) {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    ComPtr<TypeInfoImpl> t = resolve(href);
    if (!t) {
        // Tells a failed reference into another library from a bad number in this one, since the
        // cure differs.
        if (href < lib_->data().refs.size() && lib_->data().refs[href].imported) return TYPE_E_LIBNOTREGISTERED;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    *pp = t.detach();
    return S_OK;
}

HRESULT TypeInfoImpl::AddressOfMember(MEMBERID, INVOKEKIND, PVOID* ppv) {
    if (ppv) *ppv = nullptr;
    return TYPE_E_BADMODULEKIND;
}

HRESULT TypeInfoImpl::CreateInstance(IUnknown* outer, REFIID riid, PVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (attr_.typekind != TKIND_COCLASS) return TRELLIS_HR(0x8002802A);  // TYPE_E_WRONGTYPEKIND
    // The COM run time sits above this library: reach it by the system's name for it.
    using Create = HRESULT (*)(REFCLSID, IUnknown*, DWORD, REFIID, LPVOID*);
    // Looked up on the first call and kept for the life of the process. A failure is kept too, so
    // later calls return CO_E_DLLNOTFOUND without trying again.
    static Create create = [] {
        HMODULE ole = LoadLibraryA("ole32.dll");
        return ole ? reinterpret_cast<Create>(GetProcAddress(ole, "CoCreateInstance")) : nullptr;
    }();
    if (!create) return CO_E_DLLNOTFOUND;
    return create(attr_.guid, outer, 0x17 /*CLSCTX_SERVER*/, riid, ppv);
}

HRESULT TypeInfoImpl::GetMops(MEMBERID, BSTR* p) {
    if (!p) return E_INVALIDARG;
    *p = nullptr;
    return S_OK;
}

HRESULT TypeInfoImpl::GetContainingTypeLib(ITypeLib** pp, UINT* index) {
    if (pp) {
        lib_->AddRef();
        *pp = lib_;
    }
    // Both sides of a dual interface carry the same index, the type's position in the library.
    if (index) *index = index_;
    return S_OK;
}

// The matching Get methods return pointers to storage inside this object, so there is nothing to
// free. The pointers last as long as the library does.
void TypeInfoImpl::ReleaseTypeAttr(TYPEATTR*) {}
void TypeInfoImpl::ReleaseFuncDesc(FUNCDESC*) {}
void TypeInfoImpl::ReleaseVarDesc(VARDESC*) {}

// ---- TypeLibImpl

TypeLibImpl::TypeLibImpl(tl::Library data, std::string key, std::string path)
    : data_(std::move(data)), key_(std::move(key)), path_(std::move(path)) {
    attr_.guid = data_.libid;
    attr_.lcid = data_.lcid;
    attr_.syskind = SYSKIND(data_.syskind);
    attr_.wMajorVerNum = data_.major;
    attr_.wMinorVerNum = data_.minor;
    attr_.wLibFlags = data_.flags;
    for (uint32_t i = 0; i < data_.types.size(); ++i) {
        infos_.push_back(std::make_unique<TypeInfoImpl>(this, i, TypeInfoImpl::View::Primary));
        bool dual = data_.types[i].kind == tl::Kind::Interface && (data_.types[i].flags & TYPEFLAG_FDUAL);
        // Types that are not dual get a null entry, which keeps vtable_ and infos_ in step with
        // the type index.
        vtable_.push_back(dual ? std::make_unique<TypeInfoImpl>(this, i, TypeInfoImpl::View::Vtable) : nullptr);
    }
    // The entries start empty and are filled by imported() when a reference first needs them.
    imports_.resize(data_.imports.size());
}

TypeLibImpl::~TypeLibImpl() = default;

HRESULT TypeLibImpl::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeLib)) {
        AddRef();
        *ppv = static_cast<ITypeLib*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG TypeLibImpl::AddRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

// Takes a reference only if somebody still holds one. A count of zero means that the last
// Release() has begun to destroy the object, and adding to it then would bring back a dying
// library. A failed exchange reloads c, so the zero test is repeated with the current value.
bool TypeLibImpl::tryAddRef() {
    ULONG c = count_.load(std::memory_order_relaxed);
    while (c != 0) {
        if (count_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void forgetLibrary(TypeLibImpl* lib);  // loader.cpp

ULONG TypeLibImpl::Release() {
    ULONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // Must come before the delete, since forgetLibrary() is given the object itself.
        if (!key_.empty()) forgetLibrary(this);
        delete this;
    }
    return left;
}

UINT TypeLibImpl::GetTypeInfoCount() { return UINT(infos_.size()); }

HRESULT TypeLibImpl::GetTypeInfo(UINT index, ITypeInfo** pp) {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
    // The reference is counted on the library, so this one call covers the type info being
    // returned.
    AddRef();
    *pp = infos_[index].get();
    return S_OK;
}

HRESULT TypeLibImpl::GetTypeInfoType(UINT index, TYPEKIND* p) {
    if (!p) return E_INVALIDARG;
    if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
    TYPEATTR* a = nullptr;
    // Goes through the attributes and not the stored kind, so that a dual interface is reported as
    // TKIND_DISPATCH.
    infos_[index]->GetTypeAttr(&a);
    *p = a->typekind;
    return S_OK;
}

HRESULT TypeLibImpl::GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** pp) {
    if (!pp) return E_INVALIDARG;
    *pp = nullptr;
    // Types without an id of their own carry GUID_NULL, so searching for it could return an
    // unrelated type.
    if (guid == GUID_NULL) return TYPE_E_ELEMENTNOTFOUND;
    for (uint32_t i = 0; i < data_.types.size(); ++i) {
        if (data_.types[i].guid == guid) return GetTypeInfo(i, pp);
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeLibImpl::GetLibAttr(TLIBATTR** pp) {
    if (!pp) return E_INVALIDARG;
    *pp = &attr_;
    return S_OK;
}

HRESULT TypeLibImpl::GetTypeComp(ITypeComp** pp) {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
}

HRESULT TypeLibImpl::GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* context, BSTR* helpFile) {
    if (index == -1) {
        if (name) *name = bstr(u16(data_.name));
        if (doc) *doc = bstr(u16(data_.doc));
        if (context) *context = data_.helpContext;
        if (helpFile) *helpFile = data_.helpFile.empty() ? nullptr : bstr(u16(data_.helpFile));
        return S_OK;
    }
    if (index < 0 || size_t(index) >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
    return infos_[size_t(index)]->GetDocumentation(MEMBERID_NIL, name, doc, context, helpFile);
}

namespace {

// The stored spelling of `name` among the library's type and member names, or null.
const std::string* findName(const tl::Library& lib, std::u16string_view name, std::vector<uint32_t>* types,
                            std::vector<MEMBERID>* ids) {
    // Keeps the first spelling found, while the search goes on to collect the other types for
    // FindName(). The two lists are passed together or not at all.
    const std::string* first = nullptr;
    for (uint32_t i = 0; i < lib.types.size(); ++i) {
        const tl::TypeInfo& t = lib.types[i];
        auto hit = [&](const std::string& n, MEMBERID id) {
            if (!equalsNoCase(toUtf16(n), name)) return false;
            if (!first) first = &n;
            if (types) types->push_back(i), ids->push_back(id);
            return true;
        };
        // When the type's own name matches, its members are not searched, so a type adds one entry
        // at most.
        if (hit(t.name, MEMBERID_NIL)) continue;
        bool found = false;
        // Once found is true, the short circuit skips the remaining members. Property accessors
        // with the same name therefore give one entry and not several.
        for (auto& f : t.funcs) found = found || hit(f.name, f.memid);
        for (auto& v : t.vars) found = found || hit(v.name, v.memid);
    }
    return first;
}

}  // namespace

HRESULT TypeLibImpl::IsName(LPOLESTR name, ULONG, BOOL* found) {
    if (!name || !found) return E_INVALIDARG;
    const std::string* stored = findName(data_, name, nullptr, nullptr);
    *found = stored ? TRUE : FALSE;
    if (stored) {
        std::u16string s = u16(*stored);
        // The stored spelling replaces the caller's text in place, so GETPRICE could become
        // GetPrice. The lengths must agree, or the copy could run past the caller's buffer.
        if (s.size() == length16(name)) std::memcpy(name, s.data(), s.size() * sizeof(OLECHAR));
    }
    return S_OK;
}

HRESULT TypeLibImpl::FindName(LPOLESTR name, ULONG, ITypeInfo** infos, MEMBERID* ids, USHORT* count) {
    if (!name || !infos || !ids || !count) return E_INVALIDARG;
    std::vector<uint32_t> types;
    std::vector<MEMBERID> memids;
    findName(data_, name, &types, &memids);
    USHORT n = 0;
    // On entry count is the room in the caller's arrays, and on return the number of entries
    // filled. Each type info returned carries a reference. An id of MEMBERID_NIL means that the
    // type's own name matched.
    for (size_t i = 0; i < types.size() && n < *count; ++i, ++n) {
        GetTypeInfo(types[i], &infos[n]);
        ids[n] = memids[i];
    }
    *count = n;
    return S_OK;
}

void TypeLibImpl::ReleaseTLibAttr(TLIBATTR*) {}

namespace {

// The directory of this shared library, where the platform's libraries and their type libraries are.
std::string platformDirectory() {
    Dl_info info{};
    // The address of this very function tells the loader which shared library it lies in. If that
    // fails, the current directory is used.
    if (!dladdr(reinterpret_cast<void*>(&platformDirectory), &info) || !info.dli_fname) return ".";
    return std::filesystem::path(info.dli_fname).parent_path().string();
}

}  // namespace

// Finds a library that this one imports and keeps it for later calls. The built-in library is
// tried first, then the registration, then files. The lock is held throughout, so two threads
// cannot fill the same entry at once.
ComPtr<ITypeLib> TypeLibImpl::imported(uint32_t index) {
    if (index >= data_.imports.size()) return {};
    std::lock_guard<std::mutex> lock(importsLock_);
    if (imports_[index]) return imports_[index];
    const tl::Import& im = data_.imports[index];
    ComPtr<ITypeLib> lib;
    if (im.libid == tl::kStdOleLibid) {
        lib = ComPtr<ITypeLib>(stdOle2());
    } else if (SUCCEEDED(LoadRegTypeLib(im.libid, im.major, im.minor, im.lcid, lib.put()))) {
    } else {
        // Not registered: the file as it was named (beside this library when the name is relative).
        namespace fs = std::filesystem;
        std::vector<fs::path> candidates;
        fs::path file(im.file);
        if (file.is_absolute()) {
            candidates.push_back(file);
        } else {
            if (!path_.empty()) candidates.push_back(fs::path(path_).parent_path() / file);
            // The platform's own libraries (COM+ services, the event system) lie beside its shared libraries.
            candidates.push_back(fs::path(platformDirectory()) / file.filename());
        }
        std::string ext = file.extension().string();
        // The cast matters because tolower is undefined for negative values, which a plain char
        // may hold.
        for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        size_t n = candidates.size();
        // The original count is fixed first because the list grows in the loop. The .tlb variants
        // therefore come after all names as given: for x.dll, each directory is tried with x.dll
        // before any is tried with x.tlb.
        for (size_t i = 0; i < n; ++i) {
            if (ext != ".tlb") candidates.push_back(fs::path(candidates[i]).replace_extension(".tlb"));
        }
        for (auto& c : candidates) {
            std::error_code ec;
            if (!fs::exists(c, ec)) continue;
            ComPtr<ITypeLib> l;
            if (FAILED(loadTypeLib(c.string(), l.put()))) continue;
            TLIBATTR* a = nullptr;
            // A file with the right name may hold a different library, so it is accepted only if
            // its id matches. Otherwise the next candidate is tried.
            if (SUCCEEDED(l->GetLibAttr(&a)) && a->guid == im.libid) {
                lib = l;
                break;
            }
        }
    }
    // A failure stores an empty pointer, which the check at the top does not count as cached, so
    // the next call searches again.
    imports_[index] = lib;
    return lib;
}

// Makes the built-in library on the first call and returns the same object afterwards. The
// language guarantees that the static is initialised once, even if several threads call together.
TypeLibImpl* stdOle2() {
    static TypeLibImpl* lib = new TypeLibImpl(tl::stdole2(), "", "");
    return lib;
}

}  // namespace trellis::automation
