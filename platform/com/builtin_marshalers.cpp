// The built-in proxies and stubs: IClassFactory and IDispatch.
#include "com/builtin_marshalers.h"

#include <mutex>

#include "com/connection_marshalers.h"
#include "com/dispatch_marshal.h"
#include "com/proxy_base.h"

namespace trellis::com {

namespace {

constexpr IID IID_ITypeInfoOwn{0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Method numbers on the wire are vtable slots. IUnknown takes 0 to 2, so an interface's own
// methods start at 3. The proxies below write these numbers and BuiltinStub compares against them,
// so both sides must change together.
constexpr ULONG kCreateInstance = 3;
constexpr ULONG kLockServer = 4;
constexpr ULONG kInterfaceSupportsErrorInfo = 3;  // ISupportErrorInfo
// The most arguments an Invoke request may carry (a bound against a hostile count).
constexpr uint32_t kMaxArguments = 1024;

// One byte sent after the arguments of an Invoke, with a bit for each optional output the caller
// gave a pointer for. A caller wanting the result and the argument error sends 1 | 4 = 5.
enum Mask : uint8_t { kWantResult = 1, kWantException = 2, kWantArgErr = 4 };

// Bytes to copy for a plain value behind a reference. Zero means the type is not a plain value
// known here, and storeThroughReference then refuses it.
size_t byrefScalarSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1: return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL: return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR: return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE: return 8;
        default: return 0;
    }
}

// Stores `value` (taken over) where the caller's reference argument points, freeing what was there.
HRESULT storeThroughReference(VARIANT& target, VARIANT& value) {
    // Dropping the flag leaves the type the reference points at: VT_BYREF | VT_I4 (0x4003) gives
    // VT_I4 (3).
    const VARTYPE pointed = target.vt & ~VT_BYREF;
    if (pointed == VT_VARIANT) {
        // A reference to a VARIANT may receive a value of any type, so no type check comes first.
        // What the caller had there is released before it is overwritten.
        VariantClear(target.pvarVal);
        *target.pvarVal = value;
        // The target now owns the string, array or pointer. Marking the source empty keeps a later
        // VariantClear from freeing it a second time.
        value.vt = VT_EMPTY;
        return S_OK;
    }
    // The value comes from the reply, while the memory belongs to the caller and was laid out for
    // the type it declared. A different type would be written with the wrong width or freed in the
    // wrong way later.
    if (value.vt != pointed) {
        VariantClear(&value);
        return RPC_E_INVALID_DATA;
    }
    // VT_ARRAY is a flag combined with the element type, so it is tested as a bit: an array of
    // strings is VT_ARRAY | VT_BSTR, which does not equal VT_BSTR.
    if (pointed & VT_ARRAY) {
        SafeArrayDestroy(*target.pparray);
        *target.pparray = value.parray;
    } else if (pointed == VT_BSTR) {
        SysFreeString(*target.pbstrVal);
        *target.pbstrVal = value.bstrVal;
    } else if (pointed == VT_UNKNOWN || pointed == VT_DISPATCH) {
        // The old reference is given back. The new one needs no AddRef, because the reference held
        // by value moves over with the pointer.
        if (*target.ppunkVal) (*target.ppunkVal)->Release();
        *target.ppunkVal = value.punkVal;
    } else if (size_t n = byrefScalarSize(pointed)) {
        // The members of the VARIANT's union share one address, so the first n bytes at llVal are
        // the value whatever its type. A VT_I2 copies 2 bytes and leaves the caller's memory after
        // it untouched.
        std::memcpy(target.byref, &value.llVal, n);
    } else {
        VariantClear(&value);
        return RPC_E_INVALID_DATA;
    }
    value.vt = VT_EMPTY;
    return S_OK;
}

}  // namespace

// ---- IDispatch on the wire.

namespace dispatch {

// The reply starts with the object's own HRESULT, followed by its outputs; the other proxy
// functions here read theirs in the same way. A failure to send or decode returns early instead,
// so the caller sees one or the other.
HRESULT proxyGetTypeInfoCount(IRpcChannelBuffer* channel, REFIID iid, UINT* pctinfo) {
    if (!pctinfo) return E_INVALIDARG;
    *pctinfo = 0;
    ProxyCall call(channel, iid, kGetTypeInfoCount);
    TRELLIS_TRY(call.send());
    TRELLIS_TRY_ASSIGN(int32_t hr, call.reply().i32());
    TRELLIS_TRY_ASSIGN(*pctinfo, call.reply().u32());
    return hr;
}

HRESULT proxyGetTypeInfo(IRpcChannelBuffer* channel, REFIID iid, UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    ProxyCall call(channel, iid, kGetTypeInfo);
    call.request().u32(iTInfo).u32(lcid);
    TRELLIS_TRY(call.send());
    TRELLIS_TRY_ASSIGN(int32_t hr, call.reply().i32());
    // Read whatever hr says, since the stub writes a pointer in either case and a null one when
    // the method failed.
    TRELLIS_TRY(call.reply().interfacePointer(IID_ITypeInfoOwn, reinterpret_cast<void**>(ppTInfo)));
    return hr;
}

HRESULT proxyGetIDsOfNames(IRpcChannelBuffer* channel, REFIID iid, REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                           LCID lcid, DISPID* rgDispId) {
    // Null arrays are fine when there are no names. The upper bound is the one the stub applies,
    // so a request it would refuse for its count fails here without a call.
    if ((cNames && (!rgszNames || !rgDispId)) || cNames > kMaxArguments) return E_INVALIDARG;
    ProxyCall call(channel, iid, kGetIDsOfNames);
    call.request().guid(riid).u32(cNames);
    for (UINT i = 0; i < cNames; ++i) call.request().text(rgszNames[i]);
    call.request().u32(lcid);
    TRELLIS_TRY(call.send());
    TRELLIS_TRY_ASSIGN(int32_t hr, call.reply().i32());
    // The ids are read even when hr is a failure: GetIDsOfNames can fail because some names are
    // unknown and still report ids for the others.
    for (UINT i = 0; i < cNames; ++i) TRELLIS_TRY_ASSIGN(rgDispId[i], call.reply().i32());
    return hr;
}

// Sends the arguments by value, including what reference arguments point at, then reads back the
// wanted outputs and the new values of the references. The order of reads must match the order in
// which stubInvokeMember writes.
HRESULT proxyInvoke(IRpcChannelBuffer* channel, REFIID iid, DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                    DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    // A null pDispParams counts as a call without arguments. The shared empty structure is only
    // read, as its zero counts keep the loops below from running.
    static DISPPARAMS none{};
    DISPPARAMS& params = pDispParams ? *pDispParams : none;
    // Named arguments are counted within cArgs: cArgs 3 with cNamedArgs 1 means one named and two
    // positional, and more named than total is refused.
    if ((params.cArgs && !params.rgvarg) || (params.cNamedArgs && !params.rgdispidNamedArgs) ||
        params.cNamedArgs > params.cArgs || params.cArgs > kMaxArguments)
        return E_INVALIDARG;
    // VariantInit sets the type without freeing anything, so the result is treated as
    // uninitialised memory. From here on an early return leaves the caller an empty result and
    // zeroed exception fields.
    if (pVarResult) VariantInit(pVarResult);
    if (pExcepInfo) *pExcepInfo = EXCEPINFO{};
    ProxyCall call(channel, iid, kInvoke);
    WireWriter& w = call.request();
    w.i32(dispIdMember).guid(riid).u32(lcid).u16(wFlags).u32(params.cArgs).u32(params.cNamedArgs);
    for (UINT i = 0; i < params.cNamedArgs; ++i) w.i32(params.rgdispidNamedArgs[i]);
    for (UINT i = 0; i < params.cArgs; ++i) TRELLIS_TRY(w.variant(params.rgvarg[i]));
    w.u8(uint8_t((pVarResult ? kWantResult : 0) | (pExcepInfo ? kWantException : 0) | (puArgErr ? kWantArgErr : 0)));
    TRELLIS_TRY(call.send());

    WireReader& r = call.reply();
    TRELLIS_TRY_ASSIGN(int32_t hr, r.i32());
    if (pVarResult) TRELLIS_TRY(r.variant(pVarResult));
    if (pExcepInfo) {
        // The deferred fill-in function has no place on the wire. The stub has already run it, so
        // the strings arrive complete.
        TRELLIS_TRY_ASSIGN(pExcepInfo->wCode, r.u16());
        TRELLIS_TRY_ASSIGN(pExcepInfo->bstrSource, r.bstr());
        TRELLIS_TRY_ASSIGN(pExcepInfo->bstrDescription, r.bstr());
        TRELLIS_TRY_ASSIGN(pExcepInfo->bstrHelpFile, r.bstr());
        TRELLIS_TRY_ASSIGN(pExcepInfo->dwHelpContext, r.u32());
        TRELLIS_TRY_ASSIGN(pExcepInfo->scode, r.i32());
    }
    if (puArgErr) TRELLIS_TRY_ASSIGN(*puArgErr, r.u32());
    // Only reference arguments come back, in index order and without an index beside them. With
    // arguments by value, by reference, by value, the reply holds one variant and it goes to index
    // 1.
    for (UINT i = 0; i < params.cArgs; ++i) {
        VARIANT& arg = params.rgvarg[i];
        if (!(arg.vt & VT_BYREF)) continue;
        VARIANT value;
        TRELLIS_TRY(r.variant(&value));
        TRELLIS_TRY(storeThroughReference(arg, value));
    }
    return hr;
}

namespace {

// The arguments of one Invoke at the stub: the values, and storage that reference arguments point at.
struct StubArguments {
    // Entries of args may point into storage, so neither vector may grow once readArgument has
    // run; both get their full size first.
    std::vector<VARIANT> args;
    std::vector<VARIANT> storage;
    std::vector<DISPID> named;
    ~StubArguments() {
        // A reference argument owns nothing itself. Its value lives in the storage slot, including
        // whatever the object put there during the call, so that slot is cleared instead.
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i].vt & VT_BYREF)
                VariantClear(&storage[i]);
            else
                VariantClear(&args[i]);
        }
    }
};

// Decodes one argument into storage, with its type as sent in sent. By value, it then moves to
// arg; by reference, it stays in storage and arg points at it, so that what the object writes can
// be sent back.
HRESULT readArgument(WireReader& r, VARIANT& arg, VARIANT& storage) {
    VARTYPE sent = VT_EMPTY;
    TRELLIS_TRY(r.variant(&storage, &sent));
    if (!(sent & VT_BYREF)) {
        arg = storage;
        // Only one of the two may own the value after the copy, and the slot of an argument by
        // value stays empty.
        storage.vt = VT_EMPTY;
        return S_OK;
    }
    arg.vt = sent;
    // A reference to a VARIANT gets the whole slot, any other the address of the value inside it.
    // For VT_BYREF | VT_I4 the object writes 4 bytes at storage.llVal, and stubInvokeMember later
    // sends storage back.
    const VARTYPE pointed = sent & ~VT_BYREF;
    if (pointed == VT_VARIANT)
        arg.pvarVal = &storage;
    else if (pointed & VT_ARRAY)
        arg.pparray = &storage.parray;
    else
        arg.byref = &storage.llVal;
    return S_OK;
}

HRESULT stubGetIDsOfNames(IDispatch* object, WireReader& r, WireWriter& w) {
    TRELLIS_TRY_ASSIGN(GUID riid, r.guid());
    TRELLIS_TRY_ASSIGN(uint32_t count, r.u32());
    // The count is checked against the bytes left before anything is sized by it, at 4 bytes or
    // more per name: with 40 bytes left, at most 10 names pass.
    if (count > kMaxArguments || count > r.remaining() / 4) return RPC_E_INVALID_DATA;
    struct Names {
        std::vector<BSTR> v;
        ~Names() {
            for (BSTR s : v) SysFreeString(s);
        }
    } names;
    for (uint32_t i = 0; i < count; ++i) {
        TRELLIS_TRY_ASSIGN(BSTR s, r.bstr());
        names.v.push_back(s);
        if (!s) return RPC_E_INVALID_DATA;
    }
    TRELLIS_TRY_ASSIGN(uint32_t lcid, r.u32());
    // Filled beforehand so that an object that fails without writing its ids still yields defined
    // values. The proxy expects exactly count of them in either case.
    std::vector<DISPID> ids(count, DISPID_UNKNOWN);
    HRESULT hr = object->GetIDsOfNames(riid, names.v.data(), count, lcid, ids.data());
    noteMethodResult(hr);
    w.i32(hr);
    for (DISPID id : ids) w.i32(id);
    // S_OK here says only that the reply was built. The method's own failure travels inside it as
    // hr.
    return S_OK;
}

HRESULT stubInvokeMember(IDispatch* object, WireReader& r, WireWriter& w) {
    TRELLIS_TRY_ASSIGN(int32_t dispid, r.i32());
    TRELLIS_TRY_ASSIGN(GUID riid, r.guid());
    TRELLIS_TRY_ASSIGN(uint32_t lcid, r.u32());
    TRELLIS_TRY_ASSIGN(uint16_t flags, r.u16());
    TRELLIS_TRY_ASSIGN(uint32_t cArgs, r.u32());
    TRELLIS_TRY_ASSIGN(uint32_t cNamed, r.u32());
    // Every argument takes at least its two-byte type.
    if (cArgs > kMaxArguments || cNamed > cArgs || cArgs > r.remaining() / 2) return RPC_E_INVALID_DATA;
    // Declared before the arguments are read, so that each early return below frees those already
    // decoded.
    StubArguments a;
    a.named.resize(cNamed);
    for (auto& id : a.named) TRELLIS_TRY_ASSIGN(id, r.i32());
    a.args.resize(cArgs);
    a.storage.resize(cArgs);
    for (uint32_t i = 0; i < cArgs; ++i) {
        VariantInit(&a.args[i]);
        VariantInit(&a.storage[i]);
    }
    for (uint32_t i = 0; i < cArgs; ++i) TRELLIS_TRY(readArgument(r, a.args[i], a.storage[i]));
    TRELLIS_TRY_ASSIGN(uint8_t mask, r.u8());
    // Leftover bytes mean the request was not what this code expects. It is refused before the
    // object is called, so the call has had no effect on the object.
    if (!r.atEnd()) return RPC_E_INVALID_DATA;

    DISPPARAMS params{a.args.data(), a.named.data(), cArgs, cNamed};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    UINT argErr = 0;
    // Outputs the caller did not ask for are passed as null, so the object sees the same choice of
    // pointers as in a direct call.
    HRESULT hr = object->Invoke(dispid, riid, lcid, flags, &params, (mask & kWantResult) ? &result : nullptr,
                                (mask & kWantException) ? &excep : nullptr, (mask & kWantArgErr) ? &argErr : nullptr);
    noteMethodResult(hr);
    // The function pointer means something only in this process, so it is called here, before the
    // strings it may supply are written to the reply.
    if (excep.pfnDeferredFillIn) {
        excep.pfnDeferredFillIn(&excep);
        excep.pfnDeferredFillIn = nullptr;
    }
    w.i32(hr);
    // A failed write is remembered rather than returned at once, because the result and the
    // exception strings still have to be freed below.
    HRESULT written = S_OK;
    if (mask & kWantResult) written = w.variant(result);
    VariantClear(&result);
    if (mask & kWantException) {
        w.u16(excep.wCode).bstr(excep.bstrSource).bstr(excep.bstrDescription).bstr(excep.bstrHelpFile);
        w.u32(excep.dwHelpContext).i32(excep.scode);
    }
    // The caller of Invoke owns the strings of an EXCEPINFO, and here that is the stub. They have
    // been written to the reply by now if they were wanted.
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (mask & kWantArgErr) w.u32(argErr);
    for (uint32_t i = 0; i < cArgs && SUCCEEDED(written); ++i)
        if (a.args[i].vt & VT_BYREF) written = w.variant(a.storage[i]);
    // On failure stubInvoke returns without reaching sendReply, so a partly written reply is not
    // sent.
    return written;
}

}  // namespace

// Decodes the request by method number, calls the object and builds the reply in w. The reply is
// sent at one place, after the switch; a malformed request or an unknown method returns an error
// before that.
HRESULT stubInvoke(IDispatch* object, REFIID iid, RPCOLEMESSAGE* message, IRpcChannelBuffer* channel) {
    WireReader r(message->Buffer, message->cbBuffer);
    WireWriter w(destContextOf(channel));
    switch (message->iMethod) {
        case kGetTypeInfoCount: {
            if (!r.atEnd()) return RPC_E_INVALID_DATA;
            UINT count = 0;
            HRESULT hr = object->GetTypeInfoCount(&count);
            w.i32(hr).u32(count);
            break;
        }
        case kGetTypeInfo: {
            TRELLIS_TRY_ASSIGN(uint32_t index, r.u32());
            TRELLIS_TRY_ASSIGN(uint32_t lcid, r.u32());
            ITypeInfo* info = nullptr;
            HRESULT hr = object->GetTypeInfo(index, lcid, &info);
            // Takes over the reference GetTypeInfo returned, so it is released on each way out.
            // After a failure info is ignored, whatever the object left in it. The cast works
            // because each COM interface begins with IUnknown's methods.
            auto held = ComPtr<IUnknown>::adopt(reinterpret_cast<IUnknown*>(SUCCEEDED(hr) ? info : nullptr));
            w.i32(hr);
            TRELLIS_TRY(w.interfacePointer(held.get(), IID_ITypeInfoOwn));
            break;
        }
        case kGetIDsOfNames: TRELLIS_TRY(stubGetIDsOfNames(object, r, w)); break;
        case kInvoke: TRELLIS_TRY(stubInvokeMember(object, r, w)); break;
        default: return RPC_E_INVALID_DATA;
    }
    return sendReply(message, channel, iid, w);
}

}  // namespace dispatch

// ---- Proxies.

namespace {

using detail::ProxyBase;

class DispatchProxy final : public IDispatch, public ProxyBase {
public:
    // The interface id is a parameter, unlike in the two proxies below, because BuiltinFactory
    // makes this proxy for whatever id it is asked for. Calls carry that id.
    DispatchProxy(IUnknown* outer, REFIID iid) : ProxyBase(outer, iid) {}
    TRELLIS_DELEGATE_UNKNOWN
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        return dispatch::proxyGetTypeInfoCount(channel().get(), iid_, pctinfo);
    }
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override {
        return dispatch::proxyGetTypeInfo(channel().get(), iid_, iTInfo, lcid, ppTInfo);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override {
        return dispatch::proxyGetIDsOfNames(channel().get(), iid_, riid, rgszNames, cNames, lcid, rgDispId);
    }
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
        return dispatch::proxyInvoke(channel().get(), iid_, dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult,
                                     pExcepInfo, puArgErr);
    }
};

class ClassFactoryProxy final : public IClassFactory, public ProxyBase {
public:
    explicit ClassFactoryProxy(IUnknown* outer) : ProxyBase(outer, IID_IClassFactory) {}
    TRELLIS_DELEGATE_UNKNOWN
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;  // an object of another apartment cannot be aggregated
        ProxyCall call(channel().get(), iid_, kCreateInstance);
        // Only the interface id is sent. The outer object was refused above, and the stub passes
        // null for it.
        call.request().guid(riid);
        TRELLIS_TRY(call.send());
        TRELLIS_TRY_ASSIGN(int32_t hr, call.reply().i32());
        TRELLIS_TRY(call.reply().interfacePointer(riid, ppvObject));
        return hr;
    }
    HRESULT LockServer(BOOL fLock) override {
        ProxyCall call(channel().get(), iid_, kLockServer);
        call.request().i32(fLock);
        TRELLIS_TRY(call.send());
        TRELLIS_TRY_ASSIGN(int32_t hr, call.reply().i32());
        return hr;
    }
};

// Asked by a client after a failed call: does the object's error information describe this interface?
class SupportErrorInfoProxy final : public ISupportErrorInfo, public ProxyBase {
public:
    explicit SupportErrorInfoProxy(IUnknown* outer) : ProxyBase(outer, IID_ISupportErrorInfo) {}
    TRELLIS_DELEGATE_UNKNOWN
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        // The thread's error object stays for the caller to take after this question.
        IErrorInfo* pending = nullptr;
        // GetErrorInfo takes the error object off the thread and hands over its reference, so it
        // must be put back once the question is answered.
        if (GetErrorInfo(0, &pending) != S_OK) pending = nullptr;
        HRESULT answer = ask(riid);
        // Restores the saved object, or with null clears anything the question itself left on the
        // thread. SetErrorInfo takes a reference of its own, so ours is released afterwards.
        SetErrorInfo(0, pending);
        if (pending) pending->Release();
        return answer;
    }

private:
    // Kept apart from InterfaceSupportsErrorInfo so that an early return from here still passes
    // through the restoring of the error object.
    HRESULT ask(REFIID riid) {
        ProxyCall call(channel().get(), iid_, kInterfaceSupportsErrorInfo);
        call.request().guid(riid);
        TRELLIS_TRY(call.send());
        TRELLIS_TRY_ASSIGN(int32_t hr, call.reply().i32());
        return hr;
    }
};

// ---- Stubs.

enum class Kind { ClassFactory, Dispatch, SupportErrorInfo };

// One stub class serves three interfaces. The kind fixed at creation decides how the server
// pointer is cast and which method numbers are accepted.
class BuiltinStub final : public detail::StubBase {
public:
    BuiltinStub(Kind kind, REFIID iid) : StubBase(iid), kind_(kind) {}

    HRESULT Invoke(RPCOLEMESSAGE* message, IRpcChannelBuffer* channel) override {
        if (!message || !channel) return E_INVALIDARG;
        // The local reference keeps the object alive for the whole call, even if the stub is
        // disconnected while the call runs.
        ComPtr<IUnknown> server = this->server();
        // A stub can exist without an object, since CreateStub accepts a null server.
        if (!server) return CO_E_OBJNOTCONNECTED;
        if (kind_ == Kind::Dispatch)
            return dispatch::stubInvoke(reinterpret_cast<IDispatch*>(server.get()), iid_, message, channel);
        if (kind_ == Kind::SupportErrorInfo)
            return invokeSupportErrorInfo(reinterpret_cast<ISupportErrorInfo*>(server.get()), message, channel);
        return invokeClassFactory(reinterpret_cast<IClassFactory*>(server.get()), message, channel);
    }

private:
    HRESULT invokeClassFactory(IClassFactory* factory, RPCOLEMESSAGE* message, IRpcChannelBuffer* channel) {
        WireReader r(message->Buffer, message->cbBuffer);
        WireWriter w(destContextOf(channel));
        if (message->iMethod == kCreateInstance) {
            TRELLIS_TRY_ASSIGN(GUID riid, r.guid());
            if (!r.atEnd()) return RPC_E_INVALID_DATA;
            IUnknown* object = nullptr;
            HRESULT hr = factory->CreateInstance(nullptr, riid, reinterpret_cast<void**>(&object));
            // Takes over the new object's reference. Once the reply is written, or if writing
            // fails, the stub gives it up; after a failed CreateInstance a null pointer is written
            // instead.
            auto held = ComPtr<IUnknown>::adopt(SUCCEEDED(hr) ? object : nullptr);
            w.i32(hr);
            TRELLIS_TRY(w.interfacePointer(held.get(), riid));
        } else if (message->iMethod == kLockServer) {
            TRELLIS_TRY_ASSIGN(int32_t lock, r.i32());
            if (!r.atEnd()) return RPC_E_INVALID_DATA;
            w.i32(factory->LockServer(lock));
        } else {
            return RPC_E_INVALID_DATA;
        }
        return sendReply(message, channel, iid_, w);
    }

    HRESULT invokeSupportErrorInfo(ISupportErrorInfo* object, RPCOLEMESSAGE* message, IRpcChannelBuffer* channel) {
        if (message->iMethod != kInterfaceSupportsErrorInfo) return RPC_E_INVALID_DATA;
        WireReader r(message->Buffer, message->cbBuffer);
        TRELLIS_TRY_ASSIGN(GUID riid, r.guid());
        if (!r.atEnd()) return RPC_E_INVALID_DATA;
        WireWriter w(destContextOf(channel));
        w.i32(object->InterfaceSupportsErrorInfo(riid));
        noteMethodResult(S_OK);  // an answer, not a failure: no error object goes back with it
        return sendReply(message, channel, iid_, w);
    }

    const Kind kind_;
};

// ---- The factories.

class BuiltinFactory final : public trellis::Object<IPSFactoryBuffer> {
public:
    // With dispatch true the factory makes IDispatch proxies and stubs for any interface id; with
    // false it knows only IClassFactory and ISupportErrorInfo.
    explicit BuiltinFactory(bool dispatch) : dispatch_(dispatch) {}

    HRESULT CreateProxy(IUnknown* pUnkOuter, REFIID riid, IRpcProxyBuffer** ppProxy, void** ppv) override {
        if (!ppProxy || !ppv) return E_POINTER;
        *ppProxy = nullptr;
        *ppv = nullptr;
        // The proxies are built as parts of an outer object, and the reference for *ppv is counted
        // on it, so there must be one.
        if (!pUnkOuter) return E_INVALIDARG;
        if (dispatch_) {
            auto* p = new DispatchProxy(pUnkOuter, riid);
            *ppProxy = p->controller();
            *ppv = static_cast<IDispatch*>(p);
        } else if (IsEqualIID(riid, IID_IClassFactory)) {
            auto* p = new ClassFactoryProxy(pUnkOuter);
            *ppProxy = p->controller();
            *ppv = static_cast<IClassFactory*>(p);
        } else if (IsEqualIID(riid, IID_ISupportErrorInfo)) {
            auto* p = new SupportErrorInfoProxy(pUnkOuter);
            *ppProxy = p->controller();
            *ppv = static_cast<ISupportErrorInfo*>(p);
        } else {
            return E_NOINTERFACE;
        }
        pUnkOuter->AddRef();  // the reference *ppv carries
        return S_OK;
    }

    HRESULT CreateStub(REFIID riid, IUnknown* pUnkServer, IRpcStubBuffer** ppStub) override {
        if (!ppStub) return E_POINTER;
        *ppStub = nullptr;
        Kind kind;
        if (dispatch_)
            kind = Kind::Dispatch;
        else if (IsEqualIID(riid, IID_IClassFactory))
            kind = Kind::ClassFactory;
        else if (IsEqualIID(riid, IID_ISupportErrorInfo))
            kind = Kind::SupportErrorInfo;
        else
            return E_NOINTERFACE;
        // Holds the stub's first reference, so a failed Connect frees it on return; detach then
        // passes that reference to the caller.
        auto stub = ComPtr<BuiltinStub>::adopt(makeObject<BuiltinStub>(kind, riid));
        if (pUnkServer) TRELLIS_TRY(stub->Connect(pUnkServer));
        *ppStub = stub.detach();
        return S_OK;
    }

private:
    const bool dispatch_;
};

}  // namespace

// Gives the class whose factory builtinMarshaler returns. IID_IDispatch, for instance, leads to
// CLSID_PSDispatch and so to the factory made with true. Ids not listed here are left to the
// connection marshalers.
const CLSID* builtinMarshalerClass(REFIID riid) {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory) || IsEqualIID(riid, IID_ISupportErrorInfo))
        return &CLSID_PSFactoryBuffer;
    if (IsEqualIID(riid, IID_IDispatch)) return &CLSID_PSDispatch;
    return connectionMarshalerClass(riid);
}

// The two factories here are returned without an added reference, so a caller that wants to keep
// one takes its own.
IPSFactoryBuffer* builtinMarshaler(REFCLSID clsid) {
    // Made once, never released: proxies of them may be released during exit.
    static IPSFactoryBuffer* const core = makeObject<BuiltinFactory>(false);
    static IPSFactoryBuffer* const dispatch = makeObject<BuiltinFactory>(true);
    if (IsEqualCLSID(clsid, CLSID_PSFactoryBuffer)) return core;
    if (IsEqualCLSID(clsid, CLSID_PSDispatch)) return dispatch;
    return connectionMarshaler(clsid);
}

}  // namespace trellis::com
