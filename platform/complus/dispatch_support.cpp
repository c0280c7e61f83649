/*
 * Serves IDispatch calls from type information and builds the error objects that failed operations
 * leave behind. The functions in namespace dispatch get an interface's ITypeInfo from typeInfoOf,
 * which loads the type library on first need and caches each result under a lock, and then let the
 * automation library resolve names and make the call. Separately, failWith attaches a description,
 * taken from describe when the caller gives none.
 */
#include "complus/dispatch_support.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "base/text.h"
#include "complus/comadmin_errors.h"

namespace trellis::complus {

namespace {

// The type library beside this library: libtrellis_complus.so -> libtrellis_complus.tlb.
std::string typeLibraryFile() {
    // dladdr reports the file that contains typeInfoOf, so the type library is found wherever this
    // library was loaded from.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&typeInfoOf), &info) || !info.dli_fname) return {};
    std::string file = info.dli_fname;
    size_t slash = file.rfind('/'), dot = file.rfind('.');
    // Only a dot after the last slash starts an extension: /opt/v1.2/libx keeps its full name and
    // becomes /opt/v1.2/libx.tlb.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) file.resize(dot);
    return file + ".tlb";
}

// The mutex guards both lib and byIid. Entries are never removed, which keeps the plain pointers
// handed out by typeInfoOf valid.
struct TypeInfos {
    std::mutex mutex;
    ComPtr<ITypeLib> lib;
    std::map<GUID, ComPtr<ITypeInfo>> byIid;
};

TypeInfos& infos() {
    static auto* t = new TypeInfos;  // never destroyed: objects may outlive static destruction
    return *t;
}

}  // namespace

// The pointer is borrowed from the cache: a caller that passes it on must AddRef it, as typeInfo
// does. Failures are not cached, so the next call tries again.
ITypeInfo* typeInfoOf(REFIID iid) {
    TypeInfos& t = infos();
    std::lock_guard lock(t.mutex);
    if (auto it = t.byIid.find(iid); it != t.byIid.end()) return it->second.get();
    if (!t.lib) {
        std::u16string file = toUtf16(typeLibraryFile());
        // REGKIND_NONE loads the library without registering it.
        if (FAILED(LoadTypeLibEx(file.c_str(), REGKIND_NONE, t.lib.put()))) return nullptr;
    }
    ComPtr<ITypeInfo> info;
    if (FAILED(t.lib->GetTypeInfoOfGuid(iid, info.put()))) return nullptr;
    // The pointer comes from the map's own entry, whose reference remains after the local one is
    // released.
    return (t.byIid[iid] = info).get();
}

std::u16string describe(HRESULT hr) {
    // HRESULT is signed and failure codes are negative, so the value and the labels are all cast
    // to the same unsigned type.
    switch (uint32_t(hr)) {
    case uint32_t(COMADMIN_E_OBJECTERRORS):
        return u"Errors occurred accessing one or more objects - the ErrorInfo collection may have more detail";
    case uint32_t(COMADMIN_E_OBJECTINVALID): return u"One or more of the object's properties are missing or invalid";
    case uint32_t(COMADMIN_E_KEYMISSING): return u"The object was not found in the catalog";
    case uint32_t(COMADMIN_E_ALREADYINSTALLED): return u"The object is already registered";
    case uint32_t(COMADMIN_E_ROLEEXISTS): return u"The role already exists";
    case uint32_t(COMADMIN_E_USERPASSWDNOTVALID): return u"The user name or password is not valid";
    case uint32_t(COMADMIN_E_DLLREGISTERSERVER): return u"DllRegisterServer failed on the component";
    case uint32_t(COMADMIN_E_COMPFILE_DOESNOTEXIST): return u"The component file does not exist";
    case uint32_t(COMADMIN_E_COMPFILE_LOADDLLFAIL): return u"The component library could not be loaded";
    case uint32_t(COMADMIN_E_COMPFILE_BADTLB): return u"The type library of the component is missing or invalid";
    case uint32_t(COMADMIN_E_COMPFILE_NOTINSTALLABLE): return u"The file holds no component that can be installed";
    case uint32_t(COMADMIN_E_NOTCHANGEABLE): return u"Changes to this object and its sub-objects have been disabled";
    case uint32_t(COMADMIN_E_NOTDELETEABLE): return u"The delete function has been disabled for this object";
    case uint32_t(COMADMIN_E_PROPERTYSAVEFAILED): return u"The property is not known to the catalog";
    case uint32_t(COMADMIN_E_OBJECTEXISTS): return u"The object you are attempting to add or rename already exists";
    case uint32_t(COMADMIN_E_PROPERTY_OVERFLOW): return u"A property value is out of range";
    case uint32_t(COMADMIN_E_OBJECTNOTPOOLABLE): return u"This component cannot be pooled";
    case uint32_t(COMADMIN_E_START_APP_NEEDS_COMPONENTS): return u"An application with no components cannot be started";
    case uint32_t(COMADMIN_E_CAN_NOT_START_APP): return u"A library application cannot be started";
    case uint32_t(COMADMIN_E_EVENTCLASS_CANT_BE_SUBSCRIBER): return u"An event class cannot also be a subscriber component";
    case uint32_t(COMADMIN_E_OBJECT_DOES_NOT_EXIST): return u"The object does not exist";
    case uint32_t(COMADMIN_E_REGDB_NOTOPEN): return u"The catalog store cannot be opened";
    case uint32_t(COMADMIN_E_REGDB_SYSTEMERR): return u"The catalog store cannot be written";
    case uint32_t(DISP_E_TYPEMISMATCH): return u"Type mismatch";
    case uint32_t(E_INVALIDARG): return u"The parameter is incorrect";
    case uint32_t(E_NOTIMPL): return u"Not implemented";
    default: return {};
    }
}

// Passes hr through unchanged even if no error object can be made, so an operation can end with a
// return of this call.
HRESULT failWith(HRESULT hr, REFIID iid, const std::u16string& description) {
    ComPtr<ICreateErrorInfo> create;
    if (SUCCEEDED(CreateErrorInfo(create.put()))) {
        std::u16string text = description.empty() ? describe(hr) : description;
        // The setters take non-const strings, hence the local copies whose data() is writable.
        std::u16string source = u"COMAdmin";
        create->SetGUID(iid);
        create->SetSource(source.data());
        create->SetDescription(text.data());
        if (auto info = create.as<IErrorInfo>()) SetErrorInfo(0, info.get());
    }
    return hr;
}

namespace dispatch {

HRESULT typeInfoCount(UINT* n) {
    if (!n) return E_POINTER;
    *n = 1;
    return S_OK;
}

HRESULT typeInfo(REFIID iid, UINT index, ITypeInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Index 0 is the only one, in step with the count of 1 from typeInfoCount.
    if (index != 0) return DISP_E_BADINDEX;
    ITypeInfo* info = typeInfoOf(iid);
    if (!info) return TYPE_E_CANTLOADLIBRARY;
    // The caller receives a reference of its own to release; without this, its Release would take
    // away the cache's.
    info->AddRef();
    *out = info;
    return S_OK;
}

HRESULT idsOfNames(REFIID iid, REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) {
    // IDispatch reserves this argument, and it has to be IID_NULL.
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = typeInfoOf(iid);
    if (!info) return TYPE_E_CANTLOADLIBRARY;
    return DispGetIDsOfNames(info, names, count, ids);
}

HRESULT invoke(void* self, REFIID iid, DISPID id, REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excep, UINT* argErr) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = typeInfoOf(iid);
    if (!info) return TYPE_E_CANTLOADLIBRARY;
    return DispInvoke(self, info, id, flags, params, result, excep, argErr);
}

}  // namespace dispatch

}  // namespace trellis::complus
