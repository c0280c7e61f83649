// Objects as a program of the run time creates and uses them: New (early-bound creation by class),
// Set (asking an object for an interface), CreateObject (by ProgID, late-bound), and late-bound calls
// through IDispatch (CallByName). Failures become run-time errors with the run time's numbers: a class
// that cannot be created is 429, an object without the interface a Set asks for is 13, a failed call
// raises the error that its HRESULT and error information name.
#pragma once

#include <initializer_list>
#include <optional>
#include <vector>

#include "base/object.h"
#include "forms/errors.h"
#include "forms/string.h"
#include "forms/variant.h"

namespace trellis::forms {

// The platform's owning interface pointer, as programs of the run time hold their object references.
using ::trellis::ComPtr;
using ::trellis::iidOf;

// CoCreateInstance of the class (in-process or local server) for IUnknown; error 429 when it fails.
ComPtr<IUnknown> createInstance(REFCLSID clsid);
// The object's interface `iid`; error 13 (type mismatch) when it has none, 91 for Nothing.
ComPtr<IUnknown> queryInterface(IUnknown* object, REFIID iid);

// New: an object of the class through its default interface I (error 429 or 430).
template <class I>
ComPtr<I> New(REFCLSID clsid) {
    ComPtr<IUnknown> unknown = createInstance(clsid);
    ComPtr<I> result;
    HRESULT hr = unknown->QueryInterface(iidOf<I>(), result.putVoid());
    if (FAILED(hr)) throw creationError(hr);
    return result;
}

// New for a class whose interfaces the program does not declare: the object through the interface iid.
ComPtr<IUnknown> New(REFCLSID clsid, REFIID iid);

// Set x = object: the object's interface I (error 13 when it lacks it; Nothing stays Nothing).
template <class I, class P>
ComPtr<I> Set(const P& object) {
    IUnknown* unknown = nullptr;
    if constexpr (std::is_pointer_v<P>) unknown = object;
    else unknown = object.get();
    if (!unknown) return {};
    ComPtr<I> result;
    HRESULT hr = unknown->QueryInterface(iidOf<I>(), result.putVoid());
    if (FAILED(hr)) throw RuntimeError(vbErrTypeMismatch);
    return result;
}

// Raises error 91 (object variable not set) when the reference is Nothing; returns it otherwise.
template <class P>
const P& Use(const P& p) {
    if (!p) throw RuntimeError(vbErrObjectNotSet);
    return p;
}

// CreateObject(ProgID): the object through IDispatch (error 429 for an unknown ProgID or a class that
// cannot be created).
Variant CreateObject(const String& progId);

// GetObject(pathName, class). Without a path (std::nullopt, Basic's omitted argument): the running object
// of the ProgID's class (the running-object table's), through IDispatch; error 429 when the ProgID is
// unknown or no object of its class runs. An empty path: a new object, as CreateObject. Any other path
// without a class is a display name bound through COM's monikers ("queue:/new:..."), a binding failure
// raised as its HRESULT; a name no kind of moniker knows (a file, for one), or a path with a class, is
// error 432.
Variant GetObject(const std::optional<String>& pathName, const String& className);

// Late-bound calls: the member by name (without regard to letter case), arguments in order.
enum class CallType { Method = 1, Get = 2, Let = 4, Set = 8 };
Variant CallByName(const Variant& object, const String& name, CallType type, std::vector<Variant> args = {});
inline Variant Call(const Variant& object, const String& name, std::vector<Variant> args = {}) {
    return CallByName(object, name, CallType::Method, std::move(args));
}
inline Variant Get(const Variant& object, const String& name, std::vector<Variant> args = {}) {
    return CallByName(object, name, CallType::Get, std::move(args));
}
inline void Let(const Variant& object, const String& name, const Variant& value, std::vector<Variant> args = {}) {
    args.push_back(value);
    CallByName(object, name, CallType::Let, std::move(args));
}
// The same by DISPID.
Variant Invoke(const Variant& object, DISPID id, CallType type, std::vector<Variant> args = {});

}  // namespace trellis::forms
