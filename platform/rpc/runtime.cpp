// The run time that proxy/stub libraries hand their tables to: the factory record's IPSFactoryBuffer,
// proxies whose methods are made from the format strings (libffi closures), the standard stub buffer,
// and registration of the library's interfaces.
#include <cxxabi.h>
#include <ffi.h>

#include <typeinfo>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/guid.h"
#include "base/object.h"
#include "base/text.h"
#include "com/wire.h"
#include "registry/registry.h"
#include "rpc/ndr.h"
#include "rpc/rpcproxy.h"

namespace trellis::rpc {

namespace {

// Format strings come as bare pointers; every read is still bounded by this and by the codes themselves.
constexpr size_t kFormatLimit = 0x10000;
// Limits how far a table's method count is believed before proxyVtableOf sizes a vtable from it.
constexpr uint32_t kMaxMethods = 1024;

// A null pointer becomes an empty span, so compileProcedure is handed no bytes instead of a bad
// address.
std::span<const uint8_t> formatAt(PFORMAT_STRING p) { return {p, p ? kFormatLimit : 0}; }

// One method as the engine runs it: its Procedure and the call shape (this, then the parameters).
struct Method {
    Procedure proc;
    // The cif keeps a pointer into this vector's storage, so it must not grow after ffi_prep_cif
    // and must live as long as the cif. Closures also hold the Method's address, which is why
    // Methods sit behind unique_ptr and are not moved.
    std::vector<ffi_type*> types;
    ffi_cif cif{};
};

// Shared by proxies and stubs: compiles the description of one method, then prepares the libffi
// call shape from the result. The offset table leaves out IUnknown's three methods, so method 5 is
// read from offsets[2]; a method below 3 is refused because the subtraction would wrap.
Result<std::unique_ptr<Method>> makeMethod(const MIDL_STUB_DESC* desc, PFORMAT_STRING procString,
                                           const unsigned short* offsets, uint32_t method, const char* name) {
    if (!desc || !procString || !offsets || method < 3) return Error{kProcnumOutOfRange};
    std::string why;
    auto proc = compileProcedure(formatAt(procString), offsets[method - 3], formatAt(desc->pFormatTypes), &why);
    if (!proc) {
        std::fprintf(stderr, "trellis_rpc: %s method %u cannot be marshaled: %s\n", name, method, why.c_str());
        return Error{proc.hr()};
    }
    // The number inside the description is what goes out as iMethod and what picks the slot on the
    // object's side. A mismatch with the slot asked for would run a different method, so it is
    // refused here.
    if (proc->method != method) {
        std::fprintf(stderr, "trellis_rpc: %s method %u: its description is of method %u\n", name, method,
                     proc->method);
        return Error{kUnsupportedFormat};
    }
    auto m = std::make_unique<Method>();
    m->proc = std::move(*proc);
    // The argument list starts with the this pointer. A method taking a long and an array gives
    // pointer, sint32, pointer; the return value is left out because libffi takes its type
    // separately.
    m->types.push_back(&ffi_type_pointer);
    for (const Param& p : m->proc.params) {
        if (p.isReturn) continue;
        m->types.push_back(p.kind == Param::Kind::Long ? &ffi_type_sint32 : &ffi_type_pointer);
    }
    if (ffi_prep_cif(&m->cif, FFI_DEFAULT_ABI, unsigned(m->types.size()), &ffi_type_sint32, m->types.data()) != FFI_OK)
        return Error{E_UNEXPECTED};
    return m;
}

// Names a stub's interface in messages by its IID text, where the proxy side uses the name from
// the library's table.
std::string nameOf(const IID& iid) { return guidToString(iid); }

// ---- The library's interfaces.

struct Found {
    // After findInterface succeeds, index is in range for this file and both its proxy and stub
    // entries are non-null, so proxyVtableOf and CreateStub use them unchecked.
    const ProxyFileInfo* file = nullptr;
    int index = 0;
};

// Walks the null-terminated list of files and stops at the first file with a usable entry. A file
// whose entry is out of range or lacks either table is passed over and the search goes on.
bool findInterface(const ProxyFileInfo* const* list, REFIID riid, Found& found) {
    for (; list && *list; ++list) {
        const ProxyFileInfo* file = *list;
        int index = -1;
        if (file->pIIDLookupRtn) {
            if (!file->pIIDLookupRtn(&riid, &index)) continue;
        } else {
            // The fallback scan compares the IIDs in the stub tables. It does not stop at a match,
            // so with duplicates in one file the highest index wins; with no match index stays -1
            // and the range check below skips the file.
            for (int i = 0; i < file->TableSize; ++i)
                if (file->pStubVtblList[i] && IsEqualIID(*file->pStubVtblList[i]->header.piid, riid)) index = i;
        }
        if (index < 0 || index >= file->TableSize) continue;
        if (!file->pProxyVtblList[index] || !file->pStubVtblList[index]) continue;
        found = {file, index};
        return true;
    }
    return false;
}

// Relaxed order is enough for taking a reference; the ordering that matters is on the drop, in
// releaseFactoryRef.
void addFactoryRef(CStdPSFactoryBuffer* f) { __atomic_add_fetch(&f->RefCount, 1, __ATOMIC_RELAXED); }
long releaseFactoryRef(CStdPSFactoryBuffer* f);

// ---- Proxies.

class Proxy;

// What *ppv of CreateProxy points at: the made vtable, then the proxy it belongs to.
struct ProxyFace {
    // Must stay the first member: callers treat the address of the face as a C++ object, whose
    // first word is its vtable pointer. The second word is how proxyEntry and the
    // IUnknown_..._Proxy functions get from the interface pointer back to the Proxy.
    const void* const* lpVtbl;
    Proxy* proxy;
};

// The vtable of one interface's proxies: the table's own entries, with a closure for each -1 entry.
// It is laid out as the C++ ABI lays out a vtable (offset to top and type information before the slots),
// the type being a class of the interface's name derived from IUnknown, so that checked builds that look
// at an object's dynamic type accept calls through a proxy.
struct ProxyVtable {
    // Closures come from libffi's own allocator and have no other owner. They are freed before the
    // members go, so the Methods they refer to are still there.
    ~ProxyVtable() {
        for (ffi_closure* c : closures) ffi_closure_free(c);
    }
    // Skips the two leading words, so index 0 is QueryInterface and the word just before it is the
    // type information.
    const void* const* vtable() const { return slots.data() + 2; }
    // The type information keeps a pointer to these characters, not a copy, so the string must
    // stay unchanged while type exists. Being declared first, it is destroyed after it.
    std::string mangledName;
    std::unique_ptr<__cxxabiv1::__si_class_type_info> type;
    std::vector<const void*> slots;  // offset to top, type, then the methods
    std::vector<std::unique_ptr<Method>> methods;  // by slot (null: the table's own entry)
    std::vector<ffi_closure*> closures;
};

// What the run time made from one library's tables, kept while its factory record has references: when
// the count drops to zero the library may be unloaded, and another may later sit at the same addresses.
struct Made {
    // Both maps are keyed by addresses inside the library's data, which mean something only while
    // that library stays loaded.
    std::map<const CInterfaceProxyVtbl*, std::unique_ptr<ProxyVtable>> proxies;
    std::map<std::pair<const MIDL_SERVER_INFO*, uint32_t>, std::unique_ptr<Method>> stubs;
};
// Guards made() and both maps of every entry, and is held while a method is compiled, so two
// threads cannot build the same entry twice. Finished vtables and Methods are read without it,
// since they no longer change and the factory reference keeps them.
std::mutex madeMutex;
std::map<const CStdPSFactoryBuffer*, Made>& made() {
    static auto* m = new std::map<const CStdPSFactoryBuffer*, Made>;  // outlives every library
    return *m;
}

void proxyEntry(ffi_cif*, void* ret, void** args, void* user);

// Returns the shared vtable for one interface, building it on the first request. The caller must
// hold a reference on the factory record: releaseFactoryRef discards the vtable when the count
// reaches zero. One method that cannot be compiled fails the whole interface, and nothing is
// cached.
Result<const ProxyVtable*> proxyVtableOf(const CStdPSFactoryBuffer* factory, const Found& found) {
    const CInterfaceProxyVtbl* table = found.file->pProxyVtblList[found.index];
    const CInterfaceStubVtbl* stub = found.file->pStubVtblList[found.index];
    std::lock_guard lock(madeMutex);
    auto& proxies = made()[factory].proxies;
    if (auto it = proxies.find(table); it != proxies.end()) return static_cast<const ProxyVtable*>(it->second.get());
    // The proxy table carries no length of its own, so the count comes from the matching stub
    // table. Fewer than three entries could not hold IUnknown's methods.
    uint32_t count = stub->header.DispatchTableCount;
    if (count < 3 || count > kMaxMethods) return Error{kUnsupportedFormat};
    const MIDL_STUBLESS_PROXY_INFO* info = table->header.pStublessProxyInfo;
    const char* name = found.file->pNamesArray ? found.file->pNamesArray[found.index] : "an interface";
    auto v = std::make_unique<ProxyVtable>();
    // The C++ ABI spells a plain class name as its length followed by its characters, so ICalc
    // becomes 5ICalc.
    v->mangledName = std::to_string(std::strlen(name)) + name;
    v->type = std::make_unique<__cxxabiv1::__si_class_type_info>(
        v->mangledName.c_str(), static_cast<const __cxxabiv1::__class_type_info*>(&typeid(IUnknown)));
    // Two extra words precede the methods: with a count of 5 there are 7 words, and method 3 sits
    // at index 5. The vector is sized once here, so the address given out by vtable() stays valid.
    v->slots.resize(count + 2);
    // A null word reads as an offset to top of zero: the face is the start of its own object.
    v->slots[0] = nullptr;
    v->slots[1] = v->type.get();
    v->methods.resize(count);
    for (uint32_t slot = 0; slot < count; ++slot) {
        const void* entry = table->Vtbl[slot];
        // Entries other than -1 go in as the library wrote them. A -1 in one of the first three
        // slots makes makeMethod fail, since IUnknown's methods have no format strings.
        if (entry != reinterpret_cast<const void*>(intptr_t(-1))) {
            v->slots[slot + 2] = entry;
            continue;
        }
        // The format strings matter just for -1 entries, so a table that supplies all its own
        // functions may have no proxy info.
        if (!info) return Error{kUnsupportedFormat};
        TRELLIS_TRY_ASSIGN(v->methods[slot],
                           makeMethod(info->pStubDesc, info->ProcFormatString, info->FormatStringOffset, slot, name));
        // libffi gives two addresses for one closure: the writable one, used to prepare and free
        // it, and the executable one, which is what the vtable slot must hold.
        void* code = nullptr;
        auto* closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
        if (!closure) return Error{E_OUTOFMEMORY};
        if (ffi_prep_closure_loc(closure, &v->methods[slot]->cif, proxyEntry, v->methods[slot].get(), code) != FFI_OK) {
            // This closure is not yet in v->closures, so it has to be freed by hand; those made
            // for earlier slots are freed when v is destroyed on return.
            ffi_closure_free(closure);
            return Error{E_UNEXPECTED};
        }
        v->closures.push_back(closure);
        v->slots[slot + 2] = code;
    }
    const ProxyVtable* result = v.get();
    proxies.emplace(table, std::move(v));
    return result;
}

// The proxy: its face (the interface, whose IUnknown goes to the outer unknown) and its controlling
// IRpcProxyBuffer. It holds a reference on the factory record while it lives.
class Proxy final : public IRpcProxyBuffer {
public:
    // Starts with one reference, which CreateProxy hands out through ppProxy. The outer unknown is
    // kept without a reference, as COM aggregation requires: the outer object owns the proxy, and
    // a counted pointer back would form a cycle.
    Proxy(IUnknown* outer, REFIID iid, const ProxyVtable* vtable, CStdPSFactoryBuffer* factory)
        : outer_(outer), iid_(iid), factory_(factory) {
        face_.lpVtbl = vtable->vtable();
        face_.proxy = this;
        addFactoryRef(factory_);
    }

    IUnknown* face() { return reinterpret_cast<IUnknown*>(&face_); }
    IUnknown* outer() const { return outer_; }

    // This is the proxy's private IUnknown, with its own count. It does not give out the marshaled
    // interface; that is reached through the face.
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
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            // Copied out because the member is gone after delete. The factory reference is dropped
            // last: at zero the vtable this proxy used is destroyed and the library may be
            // unloaded.
            CStdPSFactoryBuffer* factory = factory_;
            delete this;
            releaseFactoryRef(factory);
        }
        return left;
    }
    HRESULT Connect(IRpcChannelBuffer* channel) override {
        std::lock_guard lock(mutex_);
        channel_ = channel;
        return S_OK;
    }
    void Disconnect() override {
        // Declared before the lock so that it is destroyed after the unlock; the channel's release
        // then runs outside the mutex.
        ComPtr<IRpcChannelBuffer> gone;
        std::lock_guard lock(mutex_);
        gone = std::move(channel_);
    }

    // The caller's side of one method: encode the arguments, send them through the channel, decode
    // the reply into the caller's memory. The result is the remote method's HRESULT, or the error
    // of whichever step failed.
    HRESULT call(const Procedure& proc, const std::vector<Arg>& args) {
        ComPtr<IRpcChannelBuffer> channel;
        {
            // Holding a copy keeps the channel alive if Disconnect runs during the call, and the
            // mutex is not held while waiting for the reply.
            std::lock_guard lock(mutex_);
            channel = channel_;
        }
        if (!channel) return CO_E_OBJNOTCONNECTED;
        // Encoding comes before GetBuffer because the buffer's size must be known, and so that
        // refused arguments return with no buffer to free.
        TRELLIS_TRY_ASSIGN(std::vector<uint8_t> request, encodeRequest(proc, args));
        RPCOLEMESSAGE message{};
        message.dataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
        message.iMethod = proc.method;
        message.cbBuffer = ULONG(request.size());
        TRELLIS_TRY(channel->GetBuffer(&message, iid_));
        // An empty request may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (!request.empty()) std::memcpy(message.Buffer, request.data(), request.size());
        ULONG status = 0;
        HRESULT hr = channel->SendReceive(&message, &status);
        if (SUCCEEDED(hr)) {
            // After SendReceive the message describes the reply, so Buffer and cbBuffer are read
            // afresh. The buffer is freed further down, once decoding has finished reading from
            // it.
            auto reply = decodeReply(proc, {static_cast<const uint8_t*>(message.Buffer), message.cbBuffer}, args);
            hr = reply ? *reply : reply.hr();
        }
        if (message.Buffer) channel->FreeBuffer(&message);
        return hr;
    }

private:
    ProxyFace face_;
    IUnknown* const outer_;
    const IID iid_;
    CStdPSFactoryBuffer* const factory_;
    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    ComPtr<IRpcChannelBuffer> channel_;
};

// Every closure lands here, with its Method as user data. libffi passes the address of each
// argument, so args[0] points at the this pointer, which is a ProxyFace. The result is stored as a
// full ffi_sarg because libffi expects small integer results widened to register size.
void proxyEntry(ffi_cif*, void* ret, void** args, void* user) {
    const Method& m = *static_cast<const Method*>(user);
    auto* face = *static_cast<ProxyFace**>(args[0]);
    std::vector<Arg> values(m.proc.params.size());
    // Counts libffi arguments apart from parameters, since the return value has no argument. For a
    // long, an array and a return value, args[1] fills values[0], args[2] fills values[1], and
    // values[2] stays unused but keeps the indexes equal to parameter numbers.
    size_t next = 1;
    for (size_t i = 0; i < m.proc.params.size(); ++i) {
        const Param& p = m.proc.params[i];
        if (p.isReturn) continue;
        if (p.kind == Param::Kind::Long)
            values[i].value = *static_cast<int32_t*>(args[next++]);
        else
            values[i].pointer = *static_cast<void**>(args[next++]);
    }
    *static_cast<ffi_sarg*>(ret) = face->proxy->call(m.proc, values);
}

// ---- Stubs.

// The standard stub buffer. Its IRpcStubBuffer methods are the library's stub table (the run time's
// CStdStubBuffer_ operations and the library's own Release), called with the stub itself.
class Stub final : public IRpcStubBuffer {
public:
    // Takes no factory reference itself: CreateStub adds one beforehand, and
    // NdrCStdStubBuffer_Release gives it back.
    Stub(const CInterfaceStubVtbl* table, CStdPSFactoryBuffer* factory) : table_(table), factory_(factory) {}

    // Each virtual call goes through the library's C table with the stub as first argument; the
    // CStdStubBuffer_ functions then recover the Stub with stubOf.
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return table_->Vtbl.QueryInterface(this, riid, ppv); }
    ULONG AddRef() override { return table_->Vtbl.AddRef(this); }
    ULONG Release() override { return table_->Vtbl.Release(this); }
    HRESULT Connect(IUnknown* server) override { return table_->Vtbl.Connect(this, server); }
    void Disconnect() override { table_->Vtbl.Disconnect(this); }
    HRESULT Invoke(RPCOLEMESSAGE* m, IRpcChannelBuffer* c) override { return table_->Vtbl.Invoke(this, m, c); }
    IRpcStubBuffer* IsIIDSupported(REFIID riid) override { return table_->Vtbl.IsIIDSupported(this, riid); }
    ULONG CountRefs() override { return table_->Vtbl.CountRefs(this); }
    HRESULT DebugServerQueryInterface(void** ppv) override { return table_->Vtbl.DebugServerQueryInterface(this, ppv); }
    void DebugServerRelease(void* pv) override { table_->Vtbl.DebugServerRelease(this, pv); }

    const CInterfaceStubHeader& header() const { return table_->header; }
    CStdPSFactoryBuffer* factory() const { return factory_; }

    std::atomic<long> refs{1};
    // Guards server alone; the table and factory pointers are fixed at construction and refs is
    // atomic.
    std::mutex mutex;
    IUnknown* server = nullptr;  // the connected interface, one reference

private:
    const CInterfaceStubVtbl* const table_;
    CStdPSFactoryBuffer* const factory_;
};

// An unchecked downcast: This must be a stub made by CreateStub.
Stub* stubOf(IRpcStubBuffer* This) { return static_cast<Stub*>(This); }

// Compiles a method on its first call and keeps it for later ones. Unlike a proxy, a stub with one
// unsupported method still serves the others; the failure is not cached, so each call to that
// method tries again.
Result<const Method*> stubMethod(const CStdPSFactoryBuffer* factory, const CInterfaceStubHeader& header,
                                 uint32_t method) {
    // The number comes from the incoming message, so it is checked before it indexes the offset
    // table. With a count of 5, methods 3 and 4 pass.
    if (method < 3 || method >= header.DispatchTableCount) return Error{kProcnumOutOfRange};
    const MIDL_SERVER_INFO* info = header.pServerInfo;
    if (!info) return Error{kUnsupportedFormat};
    std::lock_guard lock(madeMutex);
    auto& stubs = made()[factory].stubs;
    auto key = std::make_pair(info, method);
    if (auto it = stubs.find(key); it != stubs.end()) return static_cast<const Method*>(it->second.get());
    std::string name = nameOf(*header.piid);
    TRELLIS_TRY_ASSIGN(auto m, makeMethod(info->pStubDesc, info->ProcString, info->FmtStringOffset, method, name.c_str()));
    const Method* result = m.get();
    stubs.emplace(key, std::move(m));
    return result;
}

// ---- The factory record's IPSFactoryBuffer.

long releaseFactoryRef(CStdPSFactoryBuffer* f) {
    long left = __atomic_sub_fetch(&f->RefCount, 1, __ATOMIC_ACQ_REL);
    if (left == 0) {
        std::lock_guard lock(madeMutex);
        // Another thread may have taken a reference between the decrement and the lock, in which
        // case the tables are still wanted. Erasing the entry frees the closures, vtables and
        // compiled methods together.
        if (__atomic_load_n(&f->RefCount, __ATOMIC_ACQUIRE) == 0) made().erase(f);
    }
    return left;
}

// One per factory record (its lpVtbl points at it), kept for the process; the record holds its count.
class Factory final : public IPSFactoryBuffer {
public:
    explicit Factory(CStdPSFactoryBuffer* record) : record_(record) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPSFactoryBuffer)) {
            AddRef();
            *ppv = static_cast<IPSFactoryBuffer*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Counting happens on the library's record, which NdrDllCanUnloadNow reads, and reaching zero
    // does not delete this object.
    ULONG AddRef() override { return ULONG(__atomic_add_fetch(&record_->RefCount, 1, __ATOMIC_RELAXED)); }
    ULONG Release() override { return ULONG(releaseFactoryRef(record_)); }

    HRESULT CreateProxy(IUnknown* pUnkOuter, REFIID riid, IRpcProxyBuffer** ppProxy, void** ppv) override {
        if (!ppProxy || !ppv) return E_POINTER;
        *ppProxy = nullptr;
        *ppv = nullptr;
        // An outer unknown is required because the face's IUnknown_..._Proxy functions forward to
        // it.
        if (!pUnkOuter) return E_INVALIDARG;
        Found found;
        if (!findInterface(record_->pProxyFileList, riid, found)) return E_NOINTERFACE;
        TRELLIS_TRY_ASSIGN(const ProxyVtable* vtable, proxyVtableOf(record_, found));
        auto* proxy = new Proxy(pUnkOuter, riid, vtable, record_);
        *ppProxy = proxy;
        *ppv = proxy->face();
        // References taken through the face are counted on the outer object, so the first one is
        // added there and not on the proxy.
        pUnkOuter->AddRef();  // the reference *ppv carries
        return S_OK;
    }

    HRESULT CreateStub(REFIID riid, IUnknown* pUnkServer, IRpcStubBuffer** ppStub) override {
        if (!ppStub) return E_POINTER;
        *ppStub = nullptr;
        Found found;
        if (!findInterface(record_->pProxyFileList, riid, found)) return E_NOINTERFACE;
        // Taken before the stub exists because the stub's final release drops one, including on
        // the failure path below. A null server is allowed: Invoke answers CO_E_OBJNOTCONNECTED
        // until Connect is called.
        addFactoryRef(record_);
        auto* stub = new Stub(found.file->pStubVtblList[found.index], record_);
        if (pUnkServer) {
            HRESULT hr = stub->Connect(pUnkServer);
            if (FAILED(hr)) {
                // Drops the sole reference, which destroys the stub and returns its factory
                // reference.
                stub->Release();
                return hr;
            }
        }
        *ppStub = stub;
        return S_OK;
    }

private:
    CStdPSFactoryBuffer* const record_;
};

std::mutex& factoryInit() {
    static std::mutex m;
    return m;
}

}  // namespace

}  // namespace trellis::rpc

using namespace trellis;
using namespace trellis::rpc;

extern "C" {

// Gives out the library's factory, filling in its record on first use. The record serves one
// class, so any CLSID other than *pclsid is refused.
HRESULT NdrDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv, const ProxyFileInfo* const* pProxyFileList,
                             const CLSID* pclsid, CStdPSFactoryBuffer* pPSFactoryBuffer) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!pProxyFileList || !pPSFactoryBuffer) return E_INVALIDARG;
    if (!pclsid || !IsEqualCLSID(rclsid, *pclsid)) return CLASS_E_CLASSNOTAVAILABLE;
    Factory* factory = nullptr;
    {
        std::lock_guard lock(factoryInit());
        // A null lpVtbl marks a record not yet filled in. The test and the writes are under one
        // mutex, so concurrent first calls agree on one factory.
        if (!pPSFactoryBuffer->lpVtbl) {
            // One object per record address, kept for the process: a record's last reference may go while
            // its library is being unloaded, and a library loaded again finds its record zeroed.
            static auto* factories = new std::map<CStdPSFactoryBuffer*, std::unique_ptr<Factory>>;
            auto& f = (*factories)[pPSFactoryBuffer];
            if (!f) f = std::make_unique<Factory>(pPSFactoryBuffer);
            pPSFactoryBuffer->pProxyFileList = pProxyFileList;
            // Stores the address of the Factory object itself, which the cast below turns back
            // into a Factory pointer.
            pPSFactoryBuffer->lpVtbl = f.get();
        }
        factory = static_cast<Factory*>(const_cast<void*>(pPSFactoryBuffer->lpVtbl));
    }
    // QueryInterface adds the caller's reference; an unknown riid leaves the count as it was.
    return factory->QueryInterface(riid, ppv);
}

HRESULT NdrDllCanUnloadNow(CStdPSFactoryBuffer* pPSFactoryBuffer) {
    if (!pPSFactoryBuffer) return S_OK;
    return __atomic_load_n(&pPSFactoryBuffer->RefCount, __ATOMIC_ACQUIRE) == 0 ? S_OK : S_FALSE;
}

HRESULT NdrDllRegisterProxy(HMODULE hDll, const ProxyFileInfo* const* pProxyFileList, const CLSID* pclsid) {
    if (!pProxyFileList || !pclsid) return E_INVALIDARG;
    char path[4096];
    DWORD n = GetModuleFileNameA(hDll, path, sizeof path);
    // A path too long for the buffer comes back truncated with a length equal to the buffer size,
    // so that case is refused along with failure.
    if (n == 0 || n >= sizeof path) return E_FAIL;
    std::string clsid = guidToString(*pclsid);
    registry::Transaction t;
    for (const ProxyFileInfo* const* list = pProxyFileList; *list; ++list) {
        const ProxyFileInfo* file = *list;
        for (int i = 0; i < file->TableSize; ++i) {
            const CInterfaceStubVtbl* stub = file->pStubVtblList[i];
            if (!stub) continue;
            std::string key = "HKCR\\Interface\\" + guidToString(*stub->header.piid);
            t.setValue(key, "", file->pNamesArray && file->pNamesArray[i] ? file->pNamesArray[i] : "");
            // Written as decimal text and including IUnknown's three: an interface with two
            // methods of its own gets 5.
            t.setValue(key + "\\NumMethods", "", std::to_string(stub->header.DispatchTableCount));
            t.setValue(key + "\\ProxyStubClsid32", "", clsid);
        }
    }
    std::string classKey = "HKCR\\CLSID\\" + clsid;
    t.setValue(classKey, "", "PSFactoryBuffer");
    t.setValue(classKey + "\\InprocServer32", "", path);
    t.setValue(classKey + "\\InprocServer32", "ThreadingModel", "Both");
    // Checked once for the whole batch, which is why the setValue calls above are not checked
    // singly.
    TRELLIS_TRY(t.status());
    return t.commit();
}

// The keys follow from the IIDs and the CLSID alone, so the module handle is not needed.
HRESULT NdrDllUnregisterProxy(HMODULE /*hDll*/, const ProxyFileInfo* const* pProxyFileList, const CLSID* pclsid) {
    if (!pProxyFileList || !pclsid) return E_INVALIDARG;
    registry::Transaction t;
    for (const ProxyFileInfo* const* list = pProxyFileList; *list; ++list) {
        const ProxyFileInfo* file = *list;
        for (int i = 0; i < file->TableSize; ++i)
            if (const CInterfaceStubVtbl* stub = file->pStubVtblList[i])
                t.deleteTree("HKCR\\Interface\\" + guidToString(*stub->header.piid));
    }
    t.deleteTree("HKCR\\CLSID\\" + guidToString(*pclsid));
    TRELLIS_TRY(t.status());
    return t.commit();
}

// pPSF is the library's factory record (as the library's stub Release passes it).
ULONG NdrCStdStubBuffer_Release(IRpcStubBuffer* This, IPSFactoryBuffer* pPSF) {
    Stub* s = stubOf(This);
    long left = s->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // No lock is needed: with the last reference gone, nobody else may be using the stub.
        if (s->server) s->server->Release();
        // Worked out before the delete, since the fallback reads a member of the stub. The factory
        // reference goes last, as in Proxy::Release.
        CStdPSFactoryBuffer* record = pPSF ? reinterpret_cast<CStdPSFactoryBuffer*>(pPSF) : s->factory();
        delete s;
        releaseFactoryRef(record);
    }
    return ULONG(left);
}

HRESULT CStdStubBuffer_QueryInterface(IRpcStubBuffer* This, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IRpcStubBuffer)) {
        CStdStubBuffer_AddRef(This);
        *ppv = This;
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CStdStubBuffer_AddRef(IRpcStubBuffer* This) {
    return ULONG(stubOf(This)->refs.fetch_add(1, std::memory_order_relaxed) + 1);
}

HRESULT CStdStubBuffer_Connect(IRpcStubBuffer* This, IUnknown* pUnkServer) {
    if (!pUnkServer) return E_INVALIDARG;
    Stub* s = stubOf(This);
    IUnknown* server = nullptr;
    // Invoke calls through raw vtable slots, so the pointer must be for exactly this interface; a
    // plain IUnknown pointer may lead to a different vtable. If the query fails, the earlier
    // connection stays in place.
    TRELLIS_TRY(pUnkServer->QueryInterface(*s->header().piid, reinterpret_cast<void**>(&server)));
    IUnknown* old = nullptr;
    {
        std::lock_guard lock(s->mutex);
        old = s->server;
        s->server = server;
    }
    // Released outside the mutex because the object's Release may run code that calls back into
    // this stub.
    if (old) old->Release();
    return S_OK;
}

void CStdStubBuffer_Disconnect(IRpcStubBuffer* This) {
    Stub* s = stubOf(This);
    IUnknown* old = nullptr;
    {
        std::lock_guard lock(s->mutex);
        old = s->server;
        s->server = nullptr;
    }
    if (old) old->Release();
}

// The object's side of one call: decode the request, call the method through libffi, encode the
// reply into a new channel buffer. The returned HRESULT speaks for the marshaling; the method's
// own result travels inside the reply.
HRESULT CStdStubBuffer_Invoke(IRpcStubBuffer* This, RPCOLEMESSAGE* pMessage, IRpcChannelBuffer* pChannel) {
    if (!pMessage || !pChannel) return E_INVALIDARG;
    Stub* s = stubOf(This);
    const CInterfaceStubHeader& header = s->header();
    TRELLIS_TRY_ASSIGN(const Method* m, stubMethod(s->factory(), header, pMessage->iMethod));
    // A local reference keeps the object alive through the call even if Disconnect runs meanwhile.
    ComPtr<IUnknown> server;
    {
        std::lock_guard lock(s->mutex);
        server = s->server;
    }
    if (!server) return CO_E_OBJNOTCONNECTED;
    // pServerInfo is known to be non-null here, since stubMethod has already refused a null one.
    const MIDL_STUB_DESC* desc = header.pServerInfo->pStubDesc;
    void* (*allocate)(size_t) = desc && desc->pfnAllocate ? desc->pfnAllocate : NdrOleAllocate;
    void (*release)(void*) = desc && desc->pfnFree ? desc->pfnFree : NdrOleFree;
    std::span<const uint8_t> body(static_cast<const uint8_t*>(pMessage->Buffer), pMessage->Buffer ? pMessage->cbBuffer : 0);
    TRELLIS_TRY_ASSIGN(std::vector<Arg> args, decodeRequest(m->proc, body, allocate, release));

    // The call: this, then each parameter's value, through the object's own slot.
    IUnknown* object = server.get();
    // libffi wants the address of each argument's value, so the first entry is the address of the
    // object pointer, not the pointer itself. The entries added below point into args, which must
    // not be resized before the call.
    std::vector<void*> values{&object};
    for (size_t i = 0; i < m->proc.params.size(); ++i) {
        const Param& p = m->proc.params[i];
        if (p.isReturn) continue;
        values.push_back(p.kind == Param::Kind::Long ? static_cast<void*>(&args[i].value) : &args[i].pointer);
    }
    // The object's first word is its vtable, and the method number is the slot index, counting
    // IUnknown's three.
    auto* const* slots = *reinterpret_cast<void* const* const*>(object);
    // libffi writes integer results at register width, so a 4-byte variable would be overrun. The
    // int32_t casts then keep the low 32 bits, which are the HRESULT.
    ffi_arg result = 0;
    ffi_call(const_cast<ffi_cif*>(&m->cif), FFI_FN(slots[m->proc.method]), &result, values.data());
    com::noteMethodResult(HRESULT(int32_t(result)));
    // Must come before freeRequest, because the [out] arrays being encoded live in the memory that
    // it frees.
    std::vector<uint8_t> reply = encodeReply(m->proc, args, HRESULT(int32_t(result)));
    freeRequest(m->proc, args, release);

    pMessage->cbBuffer = ULONG(reply.size());
    // Asks for a buffer of the reply's size, set in cbBuffer just above. The arguments are already
    // freed, so a failure here can return directly.
    TRELLIS_TRY(pChannel->GetBuffer(pMessage, *header.piid));
    if (!reply.empty()) std::memcpy(pMessage->Buffer, reply.data(), reply.size());
    return S_OK;
}

IRpcStubBuffer* CStdStubBuffer_IsIIDSupported(IRpcStubBuffer* This, REFIID riid) {
    Stub* s = stubOf(This);
    if (!IsEqualIID(riid, *s->header().piid)) return nullptr;
    std::lock_guard lock(s->mutex);
    if (!s->server) return nullptr;
    // The returned pointer carries its own reference. Taking it under the mutex cannot deadlock,
    // as AddRef touches just the atomic count.
    CStdStubBuffer_AddRef(This);
    return This;
}

// Reports whether the stub holds a server, as 1 or 0, and not the stub's own reference count.
ULONG CStdStubBuffer_CountRefs(IRpcStubBuffer* This) {
    Stub* s = stubOf(This);
    std::lock_guard lock(s->mutex);
    return s->server ? 1 : 0;
}

// Lends the server pointer without adding a reference, which is why DebugServerRelease has nothing
// to undo. The pointer is good just while the stub stays connected.
HRESULT CStdStubBuffer_DebugServerQueryInterface(IRpcStubBuffer* This, void** ppv) {
    if (!ppv) return E_POINTER;
    Stub* s = stubOf(This);
    std::lock_guard lock(s->mutex);
    *ppv = s->server;
    return s->server ? S_OK : CO_E_OBJNOTCONNECTED;
}

void CStdStubBuffer_DebugServerRelease(IRpcStubBuffer*, void*) {}

// These three serve as the IUnknown slots of a proxy's vtable, so This must be a ProxyFace.
// Forwarding to the outer unknown gives all interfaces of the aggregate one identity and one
// count.
HRESULT IUnknown_QueryInterface_Proxy(IUnknown* This, REFIID riid, void** ppv) {
    return reinterpret_cast<ProxyFace*>(This)->proxy->outer()->QueryInterface(riid, ppv);
}
ULONG IUnknown_AddRef_Proxy(IUnknown* This) { return reinterpret_cast<ProxyFace*>(This)->proxy->outer()->AddRef(); }
ULONG IUnknown_Release_Proxy(IUnknown* This) { return reinterpret_cast<ProxyFace*>(This)->proxy->outer()->Release(); }

// Stands in when a stub descriptor names no allocator; NdrOleFree is its counterpart, both on the
// COM task allocator.
void* NdrOleAllocate(size_t size) { return CoTaskMemAlloc(size); }
void NdrOleFree(void* p) { CoTaskMemFree(p); }

}  // extern "C"
