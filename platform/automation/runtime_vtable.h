// Vtables built at run time from an interface's type information: one libffi closure per described slot,
// laid out with the C++ ABI's type information so that checked builds accept calls through them. The
// type-library marshaler's proxies and the event system's event objects present such vtables; both call
// an object's slot with ffi_call through the same method descriptions.
#pragma once

#include <ffi.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "automation/dispatch.h"
#include "automation/typelib.h"
#include "base/object.h"

namespace __cxxabiv1 {
class __si_class_type_info;
}

namespace trellis::automation::runtime {

inline constexpr ULONG kFirstDispatchSlot = 3;
inline constexpr ULONG kFirstOwnSlotOfDispatch = 7;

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
    bool supported = false;         // every parameter and the result can be described
    MEMBERID memid = MEMBERID_NIL;
    std::u16string name;
    std::vector<Param> params;
    VARTYPE returns = VT_HRESULT;  // VT_HRESULT, VT_VOID or a scalar type
    size_t returnSize = 0;
    ffi_cif cif{};
    std::vector<ffi_type*> types;
};

// One interface's slots and the vtable made from them (offset to top and type information before the
// slots, the type being a class of the interface's name derived from its bases' down to IUnknown or
// IDispatch). The closures live as long as the layout.
struct Layout {
    IID iid = IID_NULL;
    ComPtr<ITypeInfo> info;
    bool dispatch = false;           // derives from IDispatch: slots 3 to 6 are IDispatch's
    std::vector<Method> methods;     // by slot
    void** vtable() { return slots.data() + 2; }
    ULONG firstOwnSlot() const { return dispatch ? kFirstOwnSlotOfDispatch : kFirstDispatchSlot; }

    Layout() = default;
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    TRELLIS_EXPORT ~Layout();

    std::vector<std::string> names;  // the interfaces from the first base below IUnknown/IDispatch down
    std::vector<std::string> mangled;
    std::vector<std::unique_ptr<__cxxabiv1::__si_class_type_info>> types;
    std::vector<void*> slots;
    std::vector<ffi_closure*> closures;
};

// Called for a slot of the layout: args[0] points to the interface pointer, args[1..] to the arguments;
// method is the slot's Method.
using Handler = void (*)(ffi_cif* cif, void* ret, void** args, void* method);

// Describes info (an interface and its bases; a dual interface's vtable part) and builds its vtable:
// slots 0 to 2, and 3 to 6 when it derives from IDispatch, are fixed's; every described own slot is a
// closure over handler; every other slot answers E_NOTIMPL whatever it is given.
TRELLIS_EXPORT HRESULT buildLayout(REFIID iid, const ComPtr<ITypeInfo>& info, const std::array<void*, 7>& fixed,
                                   Handler handler, std::shared_ptr<Layout>& out);

// The vtable part of a dual interface's type information; any other interface's stays as it is.
TRELLIS_EXPORT HRESULT vtableTypeInfo(ComPtr<ITypeInfo>& info);

// The registered type information of an interface (HKCR\Interface\{iid}\TypeLib names the library and its
// version), a dual interface's vtable part; REGDB_E_IIDNOTREG when the interface names no library.
TRELLIS_EXPORT HRESULT registeredTypeInfo(REFIID iid, ComPtr<ITypeInfo>& out);

// Frees what a value holds and leaves it empty.
TRELLIS_EXPORT void clearValue(const Param& p, void* value);
// Makes storage hold nothing, without looking at what it held.
TRELLIS_EXPORT void zeroValue(const Param& p, void* value);
// Stores a slot's result as libffi wants it (narrow results widened to a register).
TRELLIS_EXPORT void storeReturn(const Method& m, void* ret, uint64_t value);

// The fixed slots of a vtable made for an object of the platform's own (an event object, a recorder) whose
// every interface pointer is a Face: a record that begins with the vtable pointer. IUnknown's three go to
// owner(face); IDispatch's four answer from typeInfo(face), the interface's own type information, so a
// late-bound call comes back through the same vtable's slots.
template <class Face, IUnknown* (*owner)(Face*), ITypeInfo* (*typeInfo)(Face*)>
struct FaceSlots {
    static Face* face(void* self) { return static_cast<Face*>(self); }
    static HRESULT queryInterface(void* self, REFIID riid, void** ppv) {
        return owner(face(self))->QueryInterface(riid, ppv);
    }
    static ULONG addRef(void* self) { return owner(face(self))->AddRef(); }
    static ULONG release(void* self) { return owner(face(self))->Release(); }
    static HRESULT getTypeInfoCount(void*, UINT* n) {
        if (!n) return E_POINTER;
        *n = 1;
        return S_OK;
    }
    static HRESULT getTypeInfo(void* self, UINT index, LCID, ITypeInfo** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        ITypeInfo* info = typeInfo(face(self));
        info->AddRef();
        *out = info;
        return S_OK;
    }
    static HRESULT getIDsOfNames(void* self, REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        return DispGetIDsOfNames(typeInfo(face(self)), names, count, ids);
    }
    static HRESULT invoke(void* self, DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                          EXCEPINFO* excep, UINT* argErr) {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        return DispInvoke(self, typeInfo(face(self)), id, flags, params, result, excep, argErr);
    }
    static const std::array<void*, 7>& table() {
        static const std::array<void*, 7> slots{
            reinterpret_cast<void*>(&queryInterface),   reinterpret_cast<void*>(&addRef),
            reinterpret_cast<void*>(&release),          reinterpret_cast<void*>(&getTypeInfoCount),
            reinterpret_cast<void*>(&getTypeInfo),      reinterpret_cast<void*>(&getIDsOfNames),
            reinterpret_cast<void*>(&invoke)};
        return slots;
    }
};

}  // namespace trellis::automation::runtime
