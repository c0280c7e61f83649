/*
 * Creates, finds and calls COM objects for late-bound code, turning failed HRESULTs into run-time
 * errors. Creation by class or ProgID goes through one helper that asks for IUnknown first; the
 * wanted interface is queried afterwards, so a class that cannot be created and one that lacks the
 * interface are told apart. Objects handed back as a Variant prefer IDispatch and fall back to
 * IUnknown. Calls by name and by DISPID both check the object first and then share one routine
 * that packs the arguments, invokes and unpacks the result or the error.
 */
#include "forms/objects.h"

#include "base/oleauto.h"
#include "com/com.h"
#include "com/moniker.h"

namespace trellis::forms {

ComPtr<IUnknown> createInstance(REFCLSID clsid) {
    ComPtr<IUnknown> unknown;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IUnknown, unknown.putVoid());
    // A success code with a null pointer counts as a failure too, reported as E_NOINTERFACE, so
    // callers can use the result without a null check.
    if (FAILED(hr) || !unknown) throw creationError(FAILED(hr) ? hr : E_NOINTERFACE);
    return unknown;
}

// A missing interface is reported as a creation error here, not as the type mismatch
// queryInterface raises. The new object is released when unknown goes out of scope.
ComPtr<IUnknown> New(REFCLSID clsid, REFIID iid) {
    ComPtr<IUnknown> unknown = createInstance(clsid);
    ComPtr<IUnknown> result;
    HRESULT hr = unknown->QueryInterface(iid, result.putVoid());
    if (FAILED(hr)) throw creationError(hr);
    return result;
}

ComPtr<IUnknown> queryInterface(IUnknown* object, REFIID iid) {
    // Null is an error here, unlike in the Set template, which passes Nothing through.
    if (!object) throw RuntimeError(vbErrObjectNotSet);
    ComPtr<IUnknown> result;
    if (FAILED(object->QueryInterface(iid, result.putVoid()))) throw RuntimeError(vbErrTypeMismatch);
    return result;
}

Variant CreateObject(const String& progId) {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(progId.c_str(), &clsid))) throw RuntimeError(vbErrCantCreateObject);
    ComPtr<IUnknown> unknown = createInstance(clsid);
    ComPtr<IDispatch> dispatch;
    // An object without IDispatch is still returned, as IUnknown; a late-bound call on it then
    // fails in dispatchOf.
    if (SUCCEEDED(unknown->QueryInterface(IID_IDispatch, dispatch.putVoid())) && dispatch)
        return Variant(dispatch.get());
    return Variant(unknown.get());
}

// A display name bound through COM's monikers; one that no kind of moniker knows is error 432.
static Variant bindObject(const String& displayName) {
    ComPtr<IBindCtx> context;
    if (HRESULT hr = CreateBindCtx(0, context.put()); FAILED(hr)) throw errorFromHResult(hr);
    ULONG eaten = 0;
    ComPtr<IMoniker> moniker;
    HRESULT hr = MkParseDisplayName(context.get(), displayName.c_str(), &eaten, moniker.put());
    // A syntax error with no characters consumed means that not even the start of the name was
    // recognised. If part of it was consumed, the HRESULT itself is raised below.
    if (hr == MK_E_SYNTAX && eaten == 0) throw RuntimeError(432);
    if (FAILED(hr)) throw errorFromHResult(hr);
    ComPtr<IUnknown> unknown;
    hr = moniker->BindToObject(context.get(), nullptr, IID_IUnknown, unknown.putVoid());
    if (FAILED(hr) || !unknown) throw errorFromHResult(FAILED(hr) ? hr : E_NOINTERFACE);
    ComPtr<IDispatch> dispatch;
    if (SUCCEEDED(unknown->QueryInterface(IID_IDispatch, dispatch.putVoid())) && dispatch)
        return Variant(dispatch.get());
    return Variant(unknown.get());
}

Variant GetObject(const std::optional<String>& pathName, const String& className) {
    if (pathName && pathName->empty() && !className.empty()) return CreateObject(className);
    if (pathName && !pathName->empty() && className.empty()) return bindObject(*pathName);
    // What is left with a path is either a path together with a class or two empty strings;
    // without a path, an empty class is refused as well. Past this line there is no path and
    // className is not empty.
    if (pathName || className.empty()) throw RuntimeError(432);
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(className.c_str(), &clsid))) throw RuntimeError(vbErrCantCreateObject);
    ComPtr<IUnknown> unknown;
    // This only looks up a running object; it does not start one when none is registered.
    if (FAILED(GetActiveObject(clsid, nullptr, unknown.put())) || !unknown) throw RuntimeError(vbErrCantCreateObject);
    ComPtr<IDispatch> dispatch;
    if (SUCCEEDED(unknown->QueryInterface(IID_IDispatch, dispatch.putVoid())) && dispatch)
        return Variant(dispatch.get());
    return Variant(unknown.get());
}

namespace {

// Three different errors come from here: a value that is no object, an object reference that is
// Nothing, and an object without IDispatch, which is treated as having no such member.
ComPtr<IDispatch> dispatchOf(const Variant& object) {
    if (!object.isObject()) throw RuntimeError(vbErrObjectRequired);
    IUnknown* unknown = object.object();
    if (!unknown) throw RuntimeError(vbErrObjectNotSet);
    ComPtr<IDispatch> dispatch;
    if (FAILED(unknown->QueryInterface(IID_IDispatch, dispatch.putVoid())) || !dispatch)
        throw RuntimeError(vbErrNoSuchMember);
    return dispatch;
}

Variant invoke(IDispatch* dispatch, DISPID id, CallType type, std::vector<Variant>& args) {
    std::vector<VARIANT> argv(args.size());
    // IDispatch expects arguments last to first: {a, b, c} is passed as {c, b, a}. A Let puts its
    // value last in args, so it lands in argv[0], where the named argument must stand.
    for (size_t i = 0; i < args.size(); ++i) args[args.size() - 1 - i].toVARIANT(&argv[i]);  // reversed
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{argv.data(), nullptr, UINT(argv.size()), 0};
    // The CallType values equal the DISPATCH_ flags (1, 2, 4, 8), so the cast is enough; changing
    // the enum would change the calls.
    WORD flags = WORD(type);
    if (type == CallType::Let || type == CallType::Set) {
        // A property put must name its value argument DISPID_PROPERTYPUT. The params keep a
        // pointer to put, so it has to live until Invoke returns.
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    } else if (type == CallType::Method) {
        flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;  // a Basic call may name either
    }
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO info{};
    UINT argErr = 0;
    HRESULT hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, &info, &argErr);
    // Cleared before hr is looked at, so that the throwing paths below do not leak the arguments.
    for (VARIANT& v : argv) VariantClear(&v);
    if (hr == DISP_E_EXCEPTION) {
        // A server may delay filling in the error details; this has to run before any field of
        // info is read.
        if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
        // Servers set either scode or wCode. A wCode of 13 becomes 0x800A000D, the HRESULT form of
        // a Basic error number.
        HRESULT code = info.scode ? info.scode : HRESULT(0x800A0000u | info.wCode);
        RuntimeError base = errorFromHResult(code);
        // The server's own description wins; without one, the standard text for the error is used.
        String description = info.bstrDescription ? String::fromBstr(info.bstrDescription) : base.description();
        String source = info.bstrSource ? String::fromBstr(info.bstrSource) : String();
        // The caller owns these strings, and SysFreeString accepts null for those the server left
        // out.
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrHelpFile);
        throw RuntimeError(base.number(), description, source);
    }
    if (FAILED(hr)) throw errorFromHResult(hr);
    Variant out = Variant::fromVARIANT(result);
    VariantClear(&result);
    return out;
}

}  // namespace

Variant CallByName(const Variant& object, const String& name, CallType type, std::vector<Variant> args) {
    ComPtr<IDispatch> dispatch = dispatchOf(object);
    // GetIDsOfNames takes a non-const pointer, so the name needs a local, writable copy that lasts
    // through the call.
    std::u16string n = name.u16();
    LPOLESTR names[] = {n.data()};
    DISPID id = DISPID_UNKNOWN;
    // Whatever the reason for the failed lookup, the caller sees the error for a missing member.
    if (FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) throw RuntimeError(vbErrNoSuchMember);
    return invoke(dispatch.get(), id, type, args);
}

// Skips the name lookup for callers that already hold the DISPID; the object checks and argument
// order are the same as in CallByName.
Variant Invoke(const Variant& object, DISPID id, CallType type, std::vector<Variant> args) {
    ComPtr<IDispatch> dispatch = dispatchOf(object);
    return invoke(dispatch.get(), id, type, args);
}

}  // namespace trellis::forms
