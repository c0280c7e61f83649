// IUnknown and IClassFactory: the two interfaces every COM object and class object starts from.
// Interfaces are abstract classes without a virtual destructor, so slot 0 is QueryInterface.
#pragma once

#include "base/guid.h"

inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;
};
using LPCLASSFACTORY = IClassFactory*;

namespace trellis {

// Maps an interface type to its IID; idlc emits a specialisation for every interface it declares.
template <class T>
struct InterfaceTraits;

template <>
struct InterfaceTraits<IUnknown> {
    static constexpr const IID& iid() { return IID_IUnknown; }
};
template <>
struct InterfaceTraits<IClassFactory> {
    static constexpr const IID& iid() { return IID_IClassFactory; }
};

template <class T>
constexpr const IID& iidOf() {
    return InterfaceTraits<T>::iid();
}

}  // namespace trellis

// Declares the IID of an interface type for trellis::iidOf<T>(), at global scope.
// An interface that derives from IUnknown directly needs nothing more.
#define TRELLIS_DECLARE_IID(Interface, IIDConstant)                  \
    template <>                                                      \
    struct trellis::InterfaceTraits<Interface> {                     \
        static constexpr const IID& iid() { return IIDConstant; }    \
    }

// The same for an interface that derives from another interface than IUnknown (for example a dual interface
// deriving from IDispatch): trellis::Object then answers QueryInterface for the base interface too.
#define TRELLIS_DECLARE_IID_BASE(Interface, IIDConstant, BaseInterface) \
    template <>                                                         \
    struct trellis::InterfaceTraits<Interface> {                        \
        using Base = BaseInterface;                                     \
        static constexpr const IID& iid() { return IIDConstant; }       \
    }
