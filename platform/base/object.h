// trellis::Object: the one IUnknown implementation of the platform's own COM objects, and trellis::ComPtr,
// the owning interface pointer.
//
//   class Thing final : public trellis::Object<IThing, IOther> { ... IThing's and IOther's methods ... };
//   trellis::ComPtr<IThing> thing = trellis::ComPtr<IThing>::adopt(trellis::makeObject<Thing>(args));
//
// QueryInterface answers IUnknown (through the first interface, so identity holds), every listed interface
// and every interface they derive from as declared by InterfaceTraits<I>::Base (TRELLIS_DECLARE_IID_BASE),
// then asks queryExtra. The count is atomic; the last Release deletes the object.
// List only the most derived interfaces (IThingDual, not also IDispatch): the bases come with them, and
// listing both would make the base ambiguous. makeObject returns the object with a count of 1; an object
// made with plain `new` starts at 0.
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

#include "base/unknown.h"

namespace trellis {

namespace detail {

template <class I, class = void>
struct InterfaceBase {
    using type = void;
};
template <class I>
struct InterfaceBase<I, std::void_t<typename InterfaceTraits<I>::Base>> {
    using type = typename InterfaceTraits<I>::Base;
};

// Finds riid among I and its bases; p is the object seen as I.
template <class I>
void* findInterface(I* p, REFIID riid) {
    if (IsEqualIID(riid, iidOf<I>())) return p;
    using B = typename InterfaceBase<I>::type;
    if constexpr (!std::is_void_v<B> && !std::is_same_v<B, IUnknown>) {
        return findInterface<B>(static_cast<B*>(p), riid);
    } else {
        return nullptr;
    }
}

template <class First, class...>
struct FirstOf {
    using type = First;
};

}  // namespace detail

template <class... Interfaces>
class Object : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0, "Object needs at least one interface");
    using First = typename detail::FirstOf<Interfaces...>::type;

public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        void* found = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            found = static_cast<IUnknown*>(static_cast<First*>(this));
        } else {
            ((found = found ? found : detail::findInterface<Interfaces>(static_cast<Interfaces*>(this), riid)), ...);
            if (!found) found = queryExtra(riid);
        }
        if (!found) return E_NOINTERFACE;
        static_cast<IUnknown*>(found)->AddRef();
        *ppv = found;
        return S_OK;
    }

    ULONG AddRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG Release() override {
        ULONG left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    // The object as IUnknown (its identity), without AddRef.
    IUnknown* identity() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

protected:
    virtual ~Object() = default;
    // Hook for extra interfaces: return a pointer (not yet AddRef'd) or nullptr. QueryInterface AddRefs it
    // through the pointer itself, so a tear-off or an inner object counts on its own.
    virtual void* queryExtra(REFIID) { return nullptr; }

private:
    std::atomic<ULONG> count_{0};
};

// Creates a T (derived from Object) with a count of 1; the caller owns that reference.
template <class T, class... Args>
T* makeObject(Args&&... args) {
    T* p = new T(std::forward<Args>(args)...);
    p->AddRef();
    return p;
}

// Owning interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Shares p (AddRef).
    ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(ComPtr<U>&& o) noexcept : p_(o.detach()) {}
    ~ComPtr() { reset(); }

    ComPtr& operator=(const ComPtr& o) {
        ComPtr(o).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        ComPtr(std::move(o)).swap(*this);
        return *this;
    }
    ComPtr& operator=(T* p) {
        ComPtr(p).swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        reset();
        return *this;
    }

    // Takes over p's reference (no AddRef).
    static ComPtr adopt(T* p) {
        ComPtr r;
        r.p_ = p;
        return r;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Releases the current pointer and returns the address for an out-parameter.
    T** put() {
        reset();
        return &p_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }

    // Gives up ownership without Release.
    T* detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() {
        if (T* p = detach()) p->Release();
    }
    void swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    // QueryInterface for U; empty on failure (or when this is empty).
    template <class U>
    ComPtr<U> as() const {
        ComPtr<U> r;
        if (p_) p_->QueryInterface(iidOf<U>(), r.putVoid());
        return r;
    }
    HRESULT queryInterface(REFIID riid, void** ppv) const {
        if (!ppv) return E_POINTER;
        if (!p_) {
            *ppv = nullptr;
            return E_POINTER;
        }
        return p_->QueryInterface(riid, ppv);
    }
    // Hands out a new reference (AddRef) through an out-parameter; S_OK, or E_POINTER on null pp.
    HRESULT copyTo(T** pp) const {
        if (!pp) return E_POINTER;
        *pp = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

private:
    T* p_ = nullptr;
};

// COM identity: do a and b denote the same object (equal IUnknown pointers)?
inline bool sameObject(IUnknown* a, IUnknown* b) {
    if (!a || !b) return a == b;
    ComPtr<IUnknown> ua, ub;
    if (FAILED(a->QueryInterface(IID_IUnknown, ua.putVoid())) ||
        FAILED(b->QueryInterface(IID_IUnknown, ub.putVoid())))
        return false;
    return ua.get() == ub.get();
}

}  // namespace trellis
