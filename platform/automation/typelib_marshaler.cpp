// The type-library marshaler ({00020424-0000-0000-C000-000000000046}, COM's proxy/stub class of dual and
// oleautomation interfaces): proxies whose vtables are built at run time from the interface's type
// information, one libffi closure per method, and stubs that call the object's slot with ffi_call. Both
// speak COM's call-body encoding (com/wire.h); the IDispatch slots of a dual interface are COM's IDispatch
// marshaling (com/dispatch_marshal.h). Served by TrellisGetClassObject, a system class of COM.
#include <ffi.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/runtime_vtable.h"
#include "automation/typelib.h"
#include "base/object.h"
#include "base/text.h"
#include "com/dispatch_marshal.h"
#include "com/wire.h"

namespace trellis::automation {

namespace {

using runtime::clearValue;
using runtime::kFirstDispatchSlot;
using runtime::kFirstOwnSlotOfDispatch;
using runtime::Layout;
using runtime::Method;
using runtime::Param;
using runtime::storeReturn;
using runtime::zeroValue;

}  // namespace

// ---- The proxy: a vtable of closures over an object of this shape.

class TypelibProxy {
public:
    // The members are initialised in declaration order, so face_ reads the vtable from layout
    // before layout_ moves the pointer away. Keep face_ declared ahead of layout_.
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
    // Hands out a counted copy taken under the lock. A caller that keeps it for the length of a
    // call still has a live channel if Disconnect runs on another thread meanwhile.
    ComPtr<IRpcChannelBuffer> channel() {
        std::lock_guard lock(mutex_);
        return channel_;
    }

private:
    // The proxy's own identity, counted apart from the interface pointer. Its count starts at 1
    // for the creator and governs the lifetime of the whole TypelibProxy, while AddRef and Release
    // through face_ go to the outer object and leave this count alone.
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
            // Inner is a member of the proxy, so this destroys the object whose method is running.
            // Only the local `left` may be used afterwards.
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

    // COM callers take the first word of an interface pointer as the vtable, so vtable has to stay
    // first. The vtable is shared by the proxies of one layout; self is how a slot function gets
    // from the pointer it was called on to its own proxy.
    struct Face {
        void** vtable;
        TypelibProxy* self;
    } face_;
    // Not counted by the proxy: the constructor takes no reference. References that clients hold
    // through face_ are counted directly on this object.
    IUnknown* const outer_;
    // Shared with the layout cache and other proxies; it keeps the vtable that face_ points to in
    // existence for as long as this proxy does.
    const std::shared_ptr<Layout> layout_;
    Inner inner_;
    // Guards channel_ alone; the other members that slot functions read are fixed at construction.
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
    // The temporary returned by channel() lives until the end of the full expression, so the
    // channel stays referenced throughout the call. The other IDispatch slots rely on the same
    // thing.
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
    // The encoding depends only on the Param, so readValue on the other side must be given an
    // equal Param, and values must be read in the order they were written. Scalars travel as raw
    // bits of their width, whatever their signedness.
    switch (p.kind) {
        case Param::Scalar:
            switch (p.size) {
                case 1: w.u8(*static_cast<const uint8_t*>(value)); break;
                case 2: w.u16(*static_cast<const uint16_t*>(value)); break;
                case 4: w.u32(*static_cast<const uint32_t*>(value)); break;
                // Any size other than 1, 2 or 4 is sent as eight bytes, so value must then point
                // at eight readable bytes.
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
    // Mirrors writeValue case by case. Nothing already in the storage is released here, so a
    // caller that reuses a filled value has to clear it first, as proxyMethod does for [in, out]
    // arguments.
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

// A call through a proxy's own slot: the [in] arguments go out, the [out] ones come back.
void proxyMethod(ffi_cif*, void* ret, void** args, void* user) {
    // libffi passes args as an array of addresses of the arguments: args[0] is the address of the
    // interface pointer the caller used, and parameter i is at args[i + 1]. The user pointer is
    // the Method this closure was built for.
    const Method& m = *static_cast<const Method*>(user);
    auto* proxy = TypelibProxy::from(*static_cast<void**>(args[0]));
    // A method that does not return HRESULT has no way to report an error, so its caller gets 0.
    // The cast through uint32_t prevents sign extension: E_POINTER becomes 0x0000000080004003, not
    // 0xFFFFFFFF80004003.
    auto fail = [&](HRESULT hr) { storeReturn(m, ret, m.returns == VT_HRESULT ? uint64_t(uint32_t(hr)) : 0); };

    // Where each argument's value is (through the pointer for a by-pointer parameter).
    std::vector<void*> values(m.params.size());
    for (size_t i = 0; i < m.params.size(); ++i) {
        const Param& p = m.params[i];
        values[i] = p.byPointer ? *static_cast<void**>(args[i + 1]) : args[i + 1];
        // Only a by-pointer parameter can be null here, as the argument slots themselves have
        // addresses. The check covers all parameters before the next loop starts writing through
        // them.
        if (!values[i]) return fail(E_POINTER);
    }
    // An [out]-only value starts empty, so that a failure leaves nothing to free.
    for (size_t i = 0; i < m.params.size(); ++i)
        if (m.params[i].out && !m.params[i].in) zeroValue(m.params[i], values[i]);

    com::ProxyCall call(proxy->channel().get(), proxy->layout().iid, m.slot);
    // Request values go out in parameter order with [out]-only ones skipped; the stub walks the
    // same list with the same test, which is what keeps both ends in step.
    for (size_t i = 0; i < m.params.size(); ++i)
        if (m.params[i].in)
            if (HRESULT hr = writeValue(call.request(), m.params[i], values[i]); FAILED(hr)) return fail(hr);
    // Up to this point [in, out] arguments have not been modified, so when sending fails the
    // caller still owns exactly what it passed.
    if (HRESULT hr = call.send(); FAILED(hr)) return fail(hr);

    com::WireReader& r = call.reply();
    uint64_t result = 0;
    // The return value comes first in the reply, ahead of the [out] values. It is read as a plain
    // scalar into a zeroed 64-bit variable, so a narrower result leaves the remaining bytes zero.
    if (m.returnSize) {
        Param rp;
        rp.kind = Param::Scalar;
        rp.size = m.returnSize;
        if (FAILED(readValue(r, rp, &result))) return fail(RPC_E_INVALID_DATA);
    }
    // Runs even when the result just read is a failing HRESULT: the stub writes the [out] values
    // regardless of what the method returned, and the caller must receive them.
    for (size_t i = 0; i < m.params.size(); ++i) {
        const Param& p = m.params[i];
        if (!p.out) continue;
        // What an [in, out] argument held is replaced by what the object left there.
        if (p.in) clearValue(p, values[i]);
        if (FAILED(readValue(r, p, values[i]))) {
            // The old content has been cleared and the new one did not arrive whole, so the value
            // is emptied to keep the caller from freeing a stale or partial one.
            zeroValue(p, values[i]);
            return fail(RPC_E_INVALID_DATA);
        }
    }
    storeReturn(m, ret, result);
}

// ---- Building layouts (once per interface's type information, kept for the process).

HRESULT layoutFor(REFIID iid, std::shared_ptr<Layout>& out) {
    ComPtr<ITypeInfo> info;
    // Looked up on each request, before the lock, because the type info pointer is half of the
    // cache key. If the IID later leads to another type info object, a separate layout is built
    // for it.
    TRELLIS_TRY(runtime::registeredTypeInfo(iid, info));
    static std::mutex mutex;
    // Allocated once and never deleted, so the layouts and their closures also survive static
    // destruction at process exit.
    static auto* layouts = new std::map<std::pair<IID, ITypeInfo*>, std::shared_ptr<Layout>>;
    // Held while the layout is built: a second thread asking for the same interface waits and then
    // finds the finished layout instead of building another.
    std::lock_guard lock(mutex);
    auto& slot = (*layouts)[{iid, info.get()}];
    if (!slot) {
        // The position in this array is the vtable slot: IUnknown's three methods, then
        // IDispatch's four in their declared order. Reordering entries would send calls to
        // functions with other signatures.
        const std::array<void*, 7> fixed{
            reinterpret_cast<void*>(&proxyQueryInterface),   reinterpret_cast<void*>(&proxyAddRef),
            reinterpret_cast<void*>(&proxyRelease),          reinterpret_cast<void*>(&proxyGetTypeInfoCount),
            reinterpret_cast<void*>(&proxyGetTypeInfo),      reinterpret_cast<void*>(&proxyGetIDsOfNames),
            reinterpret_cast<void*>(&proxyInvoke)};
        HRESULT hr = runtime::buildLayout(iid, info, fixed, proxyMethod, slot);
        if (FAILED(hr)) {
            // Removes the entry that operator[] inserted, so a later request starts afresh. The
            // reference `slot` is dangling after this and must not be touched.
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
        // The query makes server_ the pointer for exactly this interface, whose vtable call()
        // indexes by slot. It runs before the lock is taken, so the object's code does not execute
        // under the mutex. On failure the previous server stays connected; a null argument
        // disconnects.
        if (pUnkServer) TRELLIS_TRY(pUnkServer->QueryInterface(layout_->iid, server.putVoid()));
        std::lock_guard lock(mutex_);
        server_ = std::move(server);
        return S_OK;
    }
    void Disconnect() override {
        // Declared before the lock so that it is destroyed after it: the reference is released
        // with the mutex free, and an object that calls back into this stub while being destroyed
        // does not deadlock.
        ComPtr<IUnknown> gone;
        std::lock_guard lock(mutex_);
        gone = std::move(server_);
    }

    HRESULT Invoke(RPCOLEMESSAGE* message, IRpcChannelBuffer* channel) override {
        if (!message || !channel) return E_INVALIDARG;
        ComPtr<IUnknown> server;
        {
            std::lock_guard lock(mutex_);
            // A counted copy keeps the object alive through the call even if Disconnect happens
            // meanwhile, and lets the call run without the mutex, so calls may overlap or
            // re-enter.
            server = server_;
        }
        if (!server) return CO_E_OBJNOTCONNECTED;
        const ULONG slot = message->iMethod;
        // iMethod is the vtable slot. On a dual interface slots 3 to 6 are IDispatch's and take
        // the shared marshaling; slot 7 is the first that call() handles.
        if (layout_->dispatch && slot >= kFirstDispatchSlot && slot < kFirstOwnSlotOfDispatch)
            return com::dispatch::stubInvoke(reinterpret_cast<IDispatch*>(server.get()), layout_->iid, message, channel);
        // The slot number comes with the message, so it is checked before it indexes methods.
        // IUnknown's slots are refused as well, since proxies answer those through their outer
        // object and do not send them: slot 2 gives RPC_E_INVALID_DATA.
        if (slot >= layout_->methods.size() || slot < (layout_->dispatch ? kFirstOwnSlotOfDispatch : 3))
            return RPC_E_INVALID_DATA;
        const Method& m = layout_->methods[slot];
        // Refuses just this method; other slots of the same interface remain callable.
        if (!m.supported) return E_NOTIMPL;
        return call(server.get(), m, message, channel);
    }

    IRpcStubBuffer* IsIIDSupported(REFIID riid) override {
        if (!IsEqualIID(riid, layout_->iid)) return nullptr;
        // The returned pointer carries a reference that the caller must release.
        AddRef();
        return this;
    }
    ULONG CountRefs() override { return 0; }
    HRESULT DebugServerQueryInterface(void** ppv) override {
        if (!ppv) return E_POINTER;
        // The pointer is lent without AddRef, which is why DebugServerRelease has nothing to do.
        // When no server is connected, *ppv is null and the result is E_UNEXPECTED.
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
        // Sized up front and never resized, because argv will hold addresses of elements of
        // pointers and of the cells in storage.
        std::vector<void*> values(n), pointers(n), argv(n + 1);
        for (size_t i = 0; i < n; ++i) {
            // The vector has already zeroed the cells, so an [out]-only value starts as null or 0,
            // and clearing a value that was never read finds nothing to free.
            VariantInit(&storage[i]);
            values[i] = m.params[i].kind == Param::Variant ? static_cast<void*>(&storage[i])
                                                           : static_cast<void*>(&storage[i].llVal);
        }
        // Frees the values on every way out, including a failed read halfway through. The stub
        // owns both what it read and what the object returned. It is declared after storage and
        // values, so it runs while they still exist.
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
        // Leftover bytes mean that the two sides disagree about the signature, so the call is
        // refused before the object sees any argument.
        if (!r.atEnd()) return RPC_E_INVALID_DATA;

        void* self = server;
        // ffi_call wants the address of each argument, the `this` pointer included, hence the
        // local variable.
        argv[0] = &self;
        for (size_t i = 0; i < n; ++i) {
            pointers[i] = values[i];
            // For a by-value long of 5, argv points straight at the cell holding 5. For an [out]
            // long*, argv points at pointers[i], which holds the cell's address, so the method
            // receives that address and writes its result into the cell.
            argv[i + 1] = m.params[i].byPointer ? static_cast<void*>(&pointers[i]) : values[i];
        }
        void* fn = (*reinterpret_cast<void***>(server))[m.slot];
        // Kept at 64 bits even for smaller results, because libffi widens integral return values
        // to a full register and would write past a narrower variable.
        uint64_t result = 0;
        ffi_call(const_cast<ffi_cif*>(&m.cif), FFI_FN(fn), &result, argv.data());
        // Only an HRESULT method's result is a status: a method that returns a count of 5 is noted
        // as S_OK. The cast keeps the low 32 bits, the part an HRESULT occupies.
        com::noteMethodResult(m.returns == VT_HRESULT ? HRESULT(uint32_t(result)) : S_OK);

        com::WireWriter w(com::destContextOf(channel));
        // Reply order is the return value, then the [out] values in parameter order, which is the
        // order proxyMethod reads them in. A failing HRESULT does not shorten the reply.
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

// Keeps no state of its own, so one instance can serve all interfaces; what differs between them
// is in the layout that layoutFor finds for the IID.
class TypelibMarshaler final : public Object<IPSFactoryBuffer> {
public:
    HRESULT CreateProxy(IUnknown* pUnkOuter, REFIID riid, IRpcProxyBuffer** ppProxy, void** ppv) override {
        if (!ppProxy || !ppv) return E_POINTER;
        *ppProxy = nullptr;
        *ppv = nullptr;
        if (!pUnkOuter) return E_INVALIDARG;
        std::shared_ptr<Layout> layout;
        TRELLIS_TRY(layoutFor(riid, layout));
        // The proxy is born with one reference on its controller, which passes to the caller
        // through *ppProxy. The interface pointer is counted separately, on the outer object.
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
        // The smart pointer takes over the creation reference, so the stub is released if Connect
        // fails; detach passes that reference to the caller on success.
        auto stub = ComPtr<TypelibStub>::adopt(makeObject<TypelibStub>(std::move(layout)));
        // A stub may be created without an object; until Connect supplies one, its Invoke answers
        // CO_E_OBJNOTCONNECTED.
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
    // Created on the first request, with C++ making the initialisation thread-safe. Its creation
    // reference is never given up, so callers releasing theirs cannot destroy it.
    static IPSFactoryBuffer* const marshaler = trellis::makeObject<trellis::automation::TypelibMarshaler>();
    return marshaler->QueryInterface(riid, ppv);
}
