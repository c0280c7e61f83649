// ITypeInfo::Invoke: a call of any vtable slot from its type information, through libffi. Arguments
// arrive reversed in DISPPARAMS::rgvarg (named ones first); each is converted to its parameter's type,
// passed by value or by reference, and what the call hands back is returned in the result VARIANT.
#include <ffi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "automation/typelib_impl.h"

namespace trellis::automation {

namespace {

ffi_type* variantType() {
    static ffi_type* elements[] = {&ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16,
                                   &ffi_type_uint64, &ffi_type_uint64, nullptr};
    static ffi_type t{sizeof(VARIANT), alignof(VARIANT), FFI_TYPE_STRUCT, elements};
    return &t;
}

// The libffi type of a value of variant type vt passed by value, or null when it cannot be passed.
ffi_type* scalarType(VARTYPE vt) {
    switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2: case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4: case VT_INT: case VT_ERROR: case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4: case VT_UINT: return &ffi_type_uint32;
    case VT_I8: case VT_CY: return &ffi_type_sint64;
    case VT_UI8: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8: case VT_DATE: return &ffi_type_double;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: case VT_LPSTR: case VT_LPWSTR: return &ffi_type_pointer;
    default: return nullptr;
    }
}

size_t scalarSize(VARTYPE vt) {
    ffi_type* t = scalarType(vt);
    return t ? t->size : 0;
}

// Types that share a representation (a VT_BYREF|VT_I4 argument may stand for an int* parameter).
VARTYPE representation(VARTYPE vt) {
    switch (vt) {
    case VT_INT: return VT_I4;
    case VT_UINT: return VT_UI4;
    default: return vt;
    }
}

// What a parameter's type is, once aliases and enums are seen through.
struct Shape {
    enum K { Scalar, Variant, Interface, SafeArray, Pointer, Bad } k = Bad;
    VARTYPE vt = VT_EMPTY;     // Scalar: its type; Interface: VT_UNKNOWN or VT_DISPATCH; SafeArray: element type
    GUID iid{};                // Interface
    const TYPEDESC* pointee = nullptr;  // Pointer
};

Shape shapeOf(TypeInfoImpl& owner, const TYPEDESC& td, int depth = 0) {
    Shape s;
    if (depth > 8) return s;
    switch (td.vt) {
    case VT_VARIANT: s.k = Shape::Variant; s.vt = VT_VARIANT; return s;
    case VT_UNKNOWN: s.k = Shape::Interface; s.vt = VT_UNKNOWN; s.iid = IID_IUnknown; return s;
    case VT_DISPATCH: s.k = Shape::Interface; s.vt = VT_DISPATCH; s.iid = IID_IDispatch; return s;
    case VT_SAFEARRAY:
        s.k = Shape::SafeArray;
        s.vt = td.lptdesc ? shapeOf(owner, *td.lptdesc, depth + 1).vt : VARTYPE(VT_VARIANT);
        if (s.vt == VT_EMPTY) s.vt = VT_VARIANT;
        return s;
    case VT_PTR: {
        if (!td.lptdesc) return s;
        // A pointer to an interface is the interface pointer itself.
        Shape inner = shapeOf(owner, *td.lptdesc, depth + 1);
        if (inner.k == Shape::Interface && td.lptdesc->vt == VT_USERDEFINED) return inner;
        s.k = Shape::Pointer;
        s.pointee = td.lptdesc;
        return s;
    }
    case VT_USERDEFINED: {
        TYPEKIND kind{};
        GUID guid{};
        bool dispatchable = false;
        TYPEDESC alias{};
        alias.vt = VT_EMPTY;
        if (!owner.describeHref(td.hreftype, kind, guid, dispatchable, &alias)) return s;
        if (kind == TKIND_ENUM) {
            s.k = Shape::Scalar;
            s.vt = VT_I4;
        } else if (kind == TKIND_INTERFACE || kind == TKIND_DISPATCH) {
            s.k = Shape::Interface;
            s.vt = dispatchable ? VT_DISPATCH : VT_UNKNOWN;
            s.iid = guid;
        } else if (kind == TKIND_ALIAS && alias.vt != VT_EMPTY) {
            return shapeOf(owner, alias, depth + 1);
        }
        return s;
    }
    default:
        if (scalarType(td.vt)) {
            s.k = Shape::Scalar;
            s.vt = td.vt;
        }
        return s;
    }
}

// The variant type that a VT_BYREF argument for a pointer to a value of shape `pointee` carries.
VARTYPE byrefType(const Shape& s) {
    switch (s.k) {
    case Shape::Scalar: return s.vt;
    case Shape::Variant: return VT_VARIANT;
    case Shape::Interface: return s.vt;
    case Shape::SafeArray: return VARTYPE(VT_ARRAY | s.vt);
    default: return VT_EMPTY;
    }
}

// Numeric types whose VariantChangeType to the same type is a plain copy of the value.
bool copiesAsIs(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT: case VT_UINT:
    case VT_I8: case VT_UI8: case VT_R4: case VT_R8: return true;
    default: return false;
    }
}

}  // namespace

// What Invoke needs of a member's signature, worked out once per member: the shape of every parameter
// (and of what a pointer parameter points to), which parameters the arguments fill, and the prepared
// libffi call.
struct InvokePlan {
    struct Param {
        USHORT flags = 0;
        Shape shape;              // the parameter's type
        Shape pointee;            // a Pointer, or the [out, retval] parameter: the type pointed to
        VARTYPE want = VT_EMPTY;  // a Pointer: the variant type of a VT_BYREF argument for it
        int slot = -1;            // its place among the parameters that arguments fill
    };
    int n = 0;
    int retval = -1;
    std::vector<int> slots;  // the parameters that arguments fill: all but [lcid] and the [out, retval] one
    std::vector<Param> params;
    std::vector<ffi_type*> types;  // the instance, then each parameter (null where its shape is bad)
    ffi_type* rtype = &ffi_type_void;
    Shape rshape;
    bool returnOk = true;
    // Every type was resolved, so the plan may be kept (a type of a library that is not registered yet
    // is looked for again at the next call).
    bool complete = true;
    ffi_cif cif{};
    bool cifOk = false;
};

void freeInvokePlan(InvokePlan* plan) { delete plan; }

namespace {

std::unique_ptr<InvokePlan> makePlan(TypeInfoImpl& owner, const FUNCDESC& desc) {
    auto plan = std::make_unique<InvokePlan>();
    const int n = desc.cParams;
    plan->n = n;
    plan->params.resize(size_t(n));
    plan->types.assign(size_t(n) + 1, nullptr);
    plan->types[0] = &ffi_type_pointer;
    for (int i = 0; i < n; ++i) {
        const ELEMDESC& e = desc.lprgelemdescParam[i];
        InvokePlan::Param& p = plan->params[size_t(i)];
        ffi_type*& type = plan->types[size_t(i) + 1];
        p.flags = e.paramdesc.wParamFlags;
        if (p.flags & PARAMFLAG_FLCID) {
            type = &ffi_type_uint32;
            continue;
        }
        if ((p.flags & PARAMFLAG_FRETVAL) && i == n - 1) {
            plan->retval = i;
            type = &ffi_type_pointer;
            if (e.tdesc.vt == VT_PTR && e.tdesc.lptdesc) {
                p.pointee = shapeOf(owner, *e.tdesc.lptdesc);
                if (p.pointee.k == Shape::Bad) plan->complete = false;
            }
            continue;
        }
        p.slot = int(plan->slots.size());
        plan->slots.push_back(i);
        p.shape = shapeOf(owner, e.tdesc);
        switch (p.shape.k) {
        case Shape::Scalar: type = scalarType(p.shape.vt); break;
        case Shape::Variant: type = variantType(); break;
        case Shape::Interface:
        case Shape::SafeArray: type = &ffi_type_pointer; break;
        case Shape::Pointer:
            type = &ffi_type_pointer;
            p.pointee = shapeOf(owner, *p.shape.pointee);
            p.want = byrefType(p.pointee);
            if (p.want == VT_EMPTY) plan->complete = false;
            break;
        case Shape::Bad: plan->complete = false; break;
        }
    }
    const TYPEDESC& rt = desc.elemdescFunc.tdesc;
    if (rt.vt == VT_HRESULT) {
        plan->rtype = &ffi_type_sint32;
    } else if (rt.vt != VT_VOID) {
        plan->rshape = shapeOf(owner, rt);
        if (plan->rshape.k == Shape::Scalar) plan->rtype = scalarType(plan->rshape.vt);
        else if (plan->rshape.k == Shape::Interface) plan->rtype = &ffi_type_pointer;
        else plan->returnOk = false;
        if (plan->rshape.k == Shape::Bad) plan->complete = false;
    }
    if (plan->returnOk && std::find(plan->types.begin(), plan->types.end(), nullptr) == plan->types.end())
        plan->cifOk = ffi_prep_cif(&plan->cif, FFI_DEFAULT_ABI, unsigned(n + 1), plan->rtype, plan->types.data()) == FFI_OK;
    return plan;
}

// Up to N elements in place and more on the heap, so that a call with few arguments allocates nothing;
// only the n elements used are constructed (default-initialised: scalars are left for the caller to set).
template <class T, size_t N>
class SmallArray {
public:
    explicit SmallArray(size_t n) : n_(n) {
        if (n > N) {
            heap_ = std::make_unique<T[]>(n);
            data_ = heap_.get();
        } else {
            data_ = std::uninitialized_default_construct_n(reinterpret_cast<T*>(inline_), n) - n;
        }
    }
    ~SmallArray() {
        if (!heap_) std::destroy_n(data_, n_);
    }
    SmallArray(const SmallArray&) = delete;
    SmallArray& operator=(const SmallArray&) = delete;
    T& operator[](size_t i) { return data_[i]; }
    T* data() { return data_; }

private:
    alignas(T) unsigned char inline_[N * sizeof(T)];
    size_t n_;
    std::unique_ptr<T[]> heap_;
    T* data_;
};

constexpr size_t kInlineArgs = 8;

// VariantInit, without a call into the base library.
void initVariant(VARIANT& v) {
    v.vt = VT_EMPTY;
    v.wReserved1 = v.wReserved2 = v.wReserved3 = 0;
    v.llVal = 0;
}

// VariantClear of a value Invoke made, with no call for the types that own nothing.
void clearVariant(VARIANT& v) {
    if (v.vt == VT_EMPTY || copiesAsIs(v.vt)) {
        initVariant(v);
        return;
    }
    VariantClear(&v);
}

struct Arg {
    VARIANT temp;        // a converted value (owned), or the storage of an out-value
    void* pointer = nullptr;
    uint32_t lcid = 0;
    VARIANT* writeBack = nullptr;  // a VT_BYREF|VT_VARIANT argument that receives temp after the call
    IUnknown* held = nullptr;      // a QueryInterface result, released after the call
    Arg() { initVariant(temp); }
};

// Reads an out-value of a pointer parameter's pointee type into a VARIANT (taking ownership).
void storeResult(const Shape& s, const VARIANT& storage, VARIANT* out) {
    initVariant(*out);
    switch (s.k) {
    case Shape::Scalar:
        out->vt = s.vt == VT_HRESULT ? VARTYPE(VT_ERROR) : s.vt;
        std::memcpy(&out->llVal, &storage.llVal, scalarSize(s.vt));
        break;
    case Shape::Variant: std::memcpy(out, &storage, sizeof(VARIANT)); break;
    case Shape::Interface: out->vt = s.vt; out->punkVal = storage.punkVal; break;
    case Shape::SafeArray: out->vt = VARTYPE(VT_ARRAY | s.vt); out->parray = storage.parray; break;
    default: break;
    }
}

void freeStorage(const Shape& s, VARIANT& storage) {
    VARIANT v;
    storeResult(s, storage, &v);
    VariantClear(&v);
}

HRESULT fillException(HRESULT hr, EXCEPINFO* excep) {
    if (excep) {
        std::memset(excep, 0, sizeof *excep);
        excep->scode = hr;
        IErrorInfo* info = nullptr;
        if (GetErrorInfo(0, &info) == S_OK && info) {
            info->GetSource(&excep->bstrSource);
            info->GetDescription(&excep->bstrDescription);
            info->GetHelpFile(&excep->bstrHelpFile);
            info->GetHelpContext(&excep->dwHelpContext);
            info->Release();
        }
    }
    return DISP_E_EXCEPTION;
}

class Call {
public:
    Call(const InvokePlan& plan, const FUNCDESC& desc, void* instance)
        : plan_(plan), desc_(desc), instance_(instance), args_(size_t(plan.n)) {}

    ~Call() {
        for (int i = 0; i < plan_.n; ++i) {
            Arg& a = args_[size_t(i)];
            clearVariant(a.temp);
            if (a.held) a.held->Release();
        }
    }

    HRESULT run(DISPPARAMS* dp, VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
        const int n = plan_.n;
        const std::vector<int>& slots = plan_.slots;
        SmallArray<void*, kInlineArgs + 1> values(size_t(n) + 1);
        values[0] = &instance_;
        const int retval = plan_.retval;
        const UINT cArgs = dp->cArgs, cNamed = dp->cNamedArgs;
        if (cNamed > cArgs || (cArgs && !dp->rgvarg) || (cNamed && !dp->rgdispidNamedArgs)) return E_INVALIDARG;
        bool put = desc_.invkind == INVOKE_PROPERTYPUT || desc_.invkind == INVOKE_PROPERTYPUTREF;

        // Which argument (index into rgvarg) goes to which parameter slot.
        SmallArray<int, kInlineArgs> given(slots.size());  // set below
        for (size_t k = 0; k < slots.size(); ++k) given[k] = -1;
        const size_t last = slots.size() - 1;  // used only when there are slots
        for (UINT j = 0; j < cNamed; ++j) {
            DISPID id = dp->rgdispidNamedArgs[j];
            int slot = -1;
            if (id == DISPID_PROPERTYPUT && put && !slots.empty()) {
                slot = int(last);
            } else {
                for (size_t k = 0; k < slots.size(); ++k) {
                    if (slots[k] == id) slot = int(k);
                }
            }
            if (slot < 0 || given[size_t(slot)] >= 0) {
                if (argErr) *argErr = j;
                return DISP_E_PARAMNOTFOUND;
            }
            given[size_t(slot)] = int(j);
        }
        UINT positional = cArgs - cNamed;
        if (put && !slots.empty() && given[last] < 0 && positional > 0) {
            // A put whose value is not named: the value is the last argument (rgvarg[cNamed]).
            given[last] = int(cNamed);
            --positional;
        }
        size_t room = slots.size() - (put && !slots.empty() ? 1 : 0);
        if (positional > room) return DISP_E_BADPARAMCOUNT;
        for (UINT p = 0; p < positional; ++p) {
            size_t slot = p;
            if (given[slot] >= 0) return DISP_E_BADPARAMCOUNT;
            given[slot] = int(cArgs - 1 - p);
        }

        for (int i = 0; i < n; ++i) {
            const ELEMDESC& e = desc_.lprgelemdescParam[i];
            const InvokePlan::Param& p = plan_.params[size_t(i)];
            Arg& a = args_[size_t(i)];
            void*& value = values[size_t(i) + 1];
            USHORT pf = p.flags;
            if (pf & PARAMFLAG_FLCID) {
                a.lcid = LOCALE_USER_DEFAULT;
                value = &a.lcid;
                continue;
            }
            if (i == retval) {
                if (e.tdesc.vt != VT_PTR || !e.tdesc.lptdesc) return DISP_E_BADVARTYPE;
                // The callee writes its value into temp (a VARIANT whole, anything else in its value part).
                bool variant = p.pointee.k == Shape::Variant;
                a.pointer = variant ? static_cast<void*>(&a.temp) : static_cast<void*>(&a.temp.llVal);
                value = &a.pointer;
                continue;
            }
            int index = given[size_t(p.slot)];
            VARIANT* arg = index >= 0 ? &dp->rgvarg[index] : nullptr;
            // An optional VARIANT, by value or by pointer, left out arrives as "parameter not found".
            const bool variantPointer = p.shape.k == Shape::Pointer && p.want == VT_VARIANT;
            const bool variantShaped = p.shape.k == Shape::Variant || variantPointer;
            if (arg && arg->vt == VT_ERROR && arg->scode == DISP_E_PARAMNOTFOUND && (pf & PARAMFLAG_FOPT) &&
                p.shape.k != Shape::Variant)
                arg = nullptr;  // an optional argument left out
            if (!arg) {
                VARIANT missing;
                VariantInit(&missing);
                if (pf & PARAMFLAG_FHASDEFAULT) {
                    VariantCopy(&missing, &e.paramdesc.pparamdescex->varDefaultValue);
                } else if ((pf & PARAMFLAG_FOPT) && variantShaped) {
                    missing.vt = VT_ERROR;
                    missing.scode = DISP_E_PARAMNOTFOUND;
                } else {
                    return cNamed ? DISP_E_PARAMNOTOPTIONAL : DISP_E_BADPARAMCOUNT;
                }
                a.temp = missing;  // owned by temp from here on
                arg = &a.temp;
                index = -1;
                if (variantPointer) {  // the callee gets the address of the stand-in, [out] or not
                    a.pointer = &a.temp;
                    value = &a.pointer;
                    continue;
                }
            }
            HRESULT hr = prepare(p, *arg, a, value);
            if (FAILED(hr)) {
                if (argErr && index >= 0) *argErr = UINT(index);
                return hr;
            }
        }

        // The call.
        const TYPEDESC& rt = desc_.elemdescFunc.tdesc;
        if (!plan_.returnOk || !plan_.cifOk) return DISP_E_BADVARTYPE;
        const Shape& rshape = plan_.rshape;
        ffi_type* rtype = plan_.rtype;
        void** vtable = *static_cast<void***>(instance_);
        void* fn = vtable[size_t(desc_.oVft) / sizeof(void*)];
        union {
            ffi_arg word;
            uint64_t bits;
            float f;
            double d;
        } ret{};
        ffi_call(const_cast<ffi_cif*>(&plan_.cif), reinterpret_cast<void (*)()>(fn), &ret, values.data());

        if (rt.vt == VT_HRESULT) {
            HRESULT hr = HRESULT(int32_t(ret.word));
            if (FAILED(hr)) return fillException(hr, excep);
        }
        // Out-values: write-backs, then the result.
        for (int i = 0; i < n; ++i) {
            Arg& a = args_[size_t(i)];
            if (!a.writeBack) continue;
            VariantClear(a.writeBack);
            *a.writeBack = a.temp;
            VariantInit(&a.temp);
        }
        if (retval >= 0) {
            const Shape& pointee = plan_.params[size_t(retval)].pointee;
            VARIANT storage = args_[size_t(retval)].temp;
            initVariant(args_[size_t(retval)].temp);
            if (result) storeResult(pointee, storage, result);
            else freeStorage(pointee, storage);
        } else if (rt.vt != VT_VOID && rt.vt != VT_HRESULT) {
            VARIANT v;
            VariantInit(&v);
            v.vt = rshape.vt;
            if (rtype == &ffi_type_float) v.fltVal = ret.f;
            else if (rtype == &ffi_type_double) v.dblVal = ret.d;
            else std::memcpy(&v.llVal, &ret.bits, scalarSize(rshape.vt) ? scalarSize(rshape.vt) : 8);
            if (rshape.k == Shape::Interface) v.punkVal = reinterpret_cast<IUnknown*>(ret.word);
            if (rtype == &ffi_type_sint32) v.lVal = int32_t(ret.word);
            if (rtype == &ffi_type_sint16) v.iVal = int16_t(ret.word);
            if (result) *result = v;
            else VariantClear(&v);
        } else if (result) {
            VariantInit(result);
        }
        return S_OK;
    }

private:
    // Converts one argument for parameter p and sets its libffi value (its type is in the plan).
    HRESULT prepare(const InvokePlan::Param& p, VARIANT& arg, Arg& a, void*& value) {
        const Shape& s = p.shape;
        USHORT pf = p.flags;
        VARIANT* src = &arg;
        if (src->vt == (VT_BYREF | VT_VARIANT) && s.k != Shape::Pointer && src->pvarVal) src = src->pvarVal;
        switch (s.k) {
        case Shape::Scalar: {
            if (copiesAsIs(s.vt) && representation(src->vt) == representation(s.vt)) {
                a.temp.vt = s.vt;
                a.temp.llVal = src->llVal;
            } else if (FAILED(VariantChangeType(&a.temp, src, 0, s.vt))) {
                return DISP_E_TYPEMISMATCH;
            }
            value = &a.temp.llVal;
            return S_OK;
        }
        case Shape::Variant:
            value = src;
            return S_OK;
        case Shape::Interface: {
            VARIANT* v = src;
            if ((v->vt & VT_BYREF) && (representation(VARTYPE(v->vt & ~VT_BYREF)) == VT_UNKNOWN ||
                                       (v->vt & ~VT_BYREF) == VT_DISPATCH)) {
                a.temp.vt = VARTYPE(v->vt & ~VT_BYREF);
                a.temp.punkVal = *v->ppunkVal;
                if (a.temp.punkVal) a.temp.punkVal->AddRef();
                v = &a.temp;
            }
            IUnknown* unk = nullptr;
            if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) unk = v->punkVal;
            else if (v->vt == VT_I4 && v->lVal == 0) unk = nullptr;  // a default of 0: a null pointer
            else if (v->vt != VT_EMPTY && v->vt != VT_NULL && v->vt != VT_ERROR) return DISP_E_TYPEMISMATCH;
            if (unk) {
                void* q = nullptr;
                if (FAILED(unk->QueryInterface(s.iid, &q)) || !q) return DISP_E_TYPEMISMATCH;
                a.held = static_cast<IUnknown*>(q);
            }
            a.pointer = a.held;
            value = &a.pointer;
            return S_OK;
        }
        case Shape::SafeArray: {
            VARIANT* v = src;
            if ((v->vt & VT_ARRAY) == 0) return DISP_E_TYPEMISMATCH;
            a.pointer = (v->vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : v->parray;
            value = &a.pointer;
            return S_OK;
        }
        case Shape::Pointer: {
            value = &a.pointer;
            VARTYPE want = p.want;
            if (want == VT_EMPTY) return DISP_E_BADVARTYPE;
            if (arg.vt & VT_BYREF) {
                VARTYPE got = VARTYPE(arg.vt & ~VT_BYREF);
                if (representation(got) == representation(want)) {
                    a.pointer = arg.byref;
                    return S_OK;
                }
                if (got == VT_VARIANT && arg.pvarVal) {
                    if (want == VT_VARIANT) {
                        a.pointer = arg.pvarVal;
                        return S_OK;
                    }
                    // A variant standing for a typed out-parameter: converted in, written back after.
                    HRESULT hr = (pf & PARAMFLAG_FIN) || !(pf & PARAMFLAG_FOUT)
                                     ? VariantChangeType(&a.temp, arg.pvarVal, 0, want)
                                     : S_OK;
                    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
                    a.temp.vt = want;
                    a.writeBack = arg.pvarVal;
                    a.pointer = want == VT_VARIANT ? static_cast<void*>(&a.temp) : static_cast<void*>(&a.temp.llVal);
                    return S_OK;
                }
                return DISP_E_TYPEMISMATCH;
            }
            if (pf & PARAMFLAG_FOUT) return DISP_E_TYPEMISMATCH;
            // An [in] pointer given a value: the address of a converted copy.
            if (want == VT_VARIANT) {
                a.pointer = &arg;
                return S_OK;
            }
            if (!scalarType(want) || FAILED(VariantChangeType(&a.temp, &arg, 0, want))) return DISP_E_TYPEMISMATCH;
            a.pointer = &a.temp.llVal;
            return S_OK;
        }
        case Shape::Bad: break;
        }
        return DISP_E_BADVARTYPE;
    }

    const InvokePlan& plan_;
    const FUNCDESC& desc_;
    void* instance_;
    SmallArray<Arg, kInlineArgs> args_;
};

}  // namespace

HRESULT invokeMember(TypeInfoImpl& info, void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params,
                     VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
    if (!instance || !params) return E_INVALIDARG;
    const typelib::TypeInfo& d = info.data();
    if (d.kind == typelib::Kind::Dispatch) {
        // A dispinterface has no vtable of its own: its members are reached through the object's Invoke.
        return static_cast<IDispatch*>(instance)->Invoke(memid, IID_NULL, LOCALE_USER_DEFAULT, flags, params, result,
                                                         excep, argErr);
    }
    if (d.kind != typelib::Kind::Interface) return DISP_E_MEMBERNOTFOUND;
    const std::vector<TypeInfoImpl::Member>& members = info.members();
    TypeInfoImpl::InvokeSlot* slots = info.invokeSlots();
    size_t index = 0;
    while (index < members.size() && !(slots[index].memid == memid && (slots[index].invkind & flags))) ++index;
    if (index == members.size()) return DISP_E_MEMBERNOTFOUND;
    const TypeInfoImpl::Member& found = members[index];

    // The member's plan is made at its first call and kept with the type info.
    std::atomic<InvokePlan*>& kept = slots[index].plan;
    const InvokePlan* plan = kept.load(std::memory_order_acquire);
    std::unique_ptr<InvokePlan> made;
    if (!plan) {
        made = makePlan(*found.owner, *found.desc);
        plan = made.get();
        InvokePlan* expected = nullptr;
        if (made->complete) {
            if (kept.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
                made.release();
            else
                plan = expected;  // another thread's came first
        }
    }
    Call call(*plan, *found.desc, instance);
    return call.run(params, result, excep, argErr);
}

}  // namespace trellis::automation
