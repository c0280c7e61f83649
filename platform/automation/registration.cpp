// Registration of type libraries, in the registry layout the system writes (docs/typelib-format.md):
//   HKCR\TypeLib\{LIBID}\<major>.<minor>          = helpstring          (version numbers in hexadecimal)
//   HKCR\TypeLib\{LIBID}\<major>.<minor>\FLAGS    = library flags (decimal)
//   HKCR\TypeLib\{LIBID}\<major>.<minor>\HELPDIR  = help directory
//   HKCR\TypeLib\{LIBID}\<major>.<minor>\<lcid>\linux = path of the file
//   HKCR\Interface\{IID} = name, ProxyStubClsid(32) = the type-library marshaler, TypeLib = {LIBID}
//                          with Version "<major>.<minor>"  (dual and oleautomation interfaces only)
// Each registration and unregistration is one registry transaction.
#include <cstdio>
#include <string>
#include <vector>

#include "automation/typelib_impl.h"
#include "base/text.h"
#include "registry/registry.h"

namespace trellis::automation {

namespace {

// Writes and removes the registry entries that let a type library be found by LIBID and its
// interfaces be marshaled. Both directions collect the list of marshaled interfaces first, then
// make their changes through one transaction that takes effect at the final commit. Removal works
// from the registered file's own interfaces when it loads, and otherwise searches the registry.
// Version and locale keys are hexadecimal, so version 1.10 means minor 16, and both directions
// must format them alike to meet at the same key.
std::string versionText(WORD major, WORD minor) { return hexText(major) + "." + hexText(minor); }

// Takes ownership of the string and frees it, so the caller must not use it afterwards.
std::string text(BSTR b) {
    std::string s = toUtf8(b);
    SysFreeString(b);
    return s;
}

// Registration writes both fields, while unregistration needs only the IID.
struct Marshaled {
    GUID iid;
    std::string name;
};

// The interfaces of a library that the type-library marshaler serves: dual or oleautomation ones.
std::vector<Marshaled> marshaledInterfaces(ITypeLib* lib) {
    std::vector<Marshaled> out;
    for (UINT i = 0, n = lib->GetTypeInfoCount(); i < n; ++i) {
        ComPtr<ITypeInfo> info;
        // A type that cannot be read is left out, and the rest are still listed.
        if (FAILED(lib->GetTypeInfo(i, info.put()))) continue;
        TYPEATTR* a = nullptr;
        if (FAILED(info->GetTypeAttr(&a))) continue;
        bool kind = a->typekind == TKIND_INTERFACE || a->typekind == TKIND_DISPATCH;
        // Either flag is enough. Interfaces with neither get no Interface key from this library.
        bool marshaled = (a->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) != 0;
        // Copied because the attributes may not be used after ReleaseTypeAttr.
        GUID iid = a->guid;
        info->ReleaseTypeAttr(a);
        if (!kind || !marshaled) continue;
        BSTR name = nullptr;
        info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
        out.push_back({iid, text(name)});
    }
    return out;
}

// Gives callers one error code for any registry failure, and passes success codes through
// unchanged.
HRESULT registryFailure(HRESULT hr) { return FAILED(hr) ? TYPE_E_REGISTRYACCESS : hr; }

}  // namespace

}  // namespace trellis::automation

using namespace trellis;
using namespace trellis::automation;

extern "C" HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    if (!ptlib || !szFullPath) return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    TRELLIS_TRY(ptlib->GetLibAttr(&attr));
    // A copy, so the library's own structure can be released at once and the values used
    // throughout.
    TLIBATTR a = *attr;
    ptlib->ReleaseTLibAttr(attr);
    BSTR nameB = nullptr, docB = nullptr;
    ptlib->GetDocumentation(-1, &nameB, &docB, nullptr, nullptr);
    std::string name = text(nameB), doc = text(docB);
    // Collected before the transaction opens, so no type library calls are made inside it.
    std::vector<Marshaled> interfaces = marshaledInterfaces(ptlib);

    std::string libid = guidToString(a.guid);
    std::string key = "HKCR\\TypeLib\\" + libid + "\\" + versionText(a.wMajorVerNum, a.wMinorVerNum);
    // A step that fails below returns before commit is reached.
    registry::Transaction tx;
    TRELLIS_TRY(registryFailure(tx.status()));
    TRELLIS_TRY(registryFailure(tx.setValue(key, "", doc)));
    TRELLIS_TRY(registryFailure(tx.setValue(key + "\\FLAGS", "", std::to_string(a.wLibFlags))));
    // This is the value findRegistered looks up first when the locale matches exactly. Other
    // locales of the same version have sibling keys and are not touched.
    TRELLIS_TRY(registryFailure(tx.setValue(key + "\\" + hexText(a.lcid) + "\\" + kSysKindKey, "", toUtf8(szFullPath))));
    // Without a help directory, a HELPDIR value from an earlier registration stays.
    if (szHelpDir) TRELLIS_TRY(registryFailure(tx.setValue(key + "\\HELPDIR", "", toUtf8(szHelpDir))));
    const std::string marshaler = guidToString(CLSID_PSOAInterface);
    // Interface keys carry no version in their path, so the latest registration wins: after 1.0
    // and then 2.0, a shared IID names version 2.0.
    for (auto& i : interfaces) {
        std::string ik = "HKCR\\Interface\\" + guidToString(i.iid);
        TRELLIS_TRY(registryFailure(tx.setValue(ik, "", i.name)));
        TRELLIS_TRY(registryFailure(tx.setValue(ik + "\\ProxyStubClsid", "", marshaler)));
        TRELLIS_TRY(registryFailure(tx.setValue(ik + "\\ProxyStubClsid32", "", marshaler)));
        TRELLIS_TRY(registryFailure(tx.setValue(ik + "\\TypeLib", "", libid)));
        TRELLIS_TRY(registryFailure(tx.setValue(ik + "\\TypeLib", "Version", versionText(a.wMajorVerNum, a.wMinorVerNum))));
    }
    return registryFailure(tx.commit());
}

// Matches version, locale and platform exactly, with none of the fallbacks used for loading.
extern "C" HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
    std::string libid = guidToString(libID);
    std::string libKey = "HKCR\\TypeLib\\" + libid;
    std::string version = versionText(wVerMajor, wVerMinor);
    std::string key = libKey + "\\" + version;
    // Any kind other than these three means the native key.
    const char* sys = syskind == SYS_WIN16 ? "win16" : syskind == SYS_WIN32 ? "win32" : syskind == SYS_MAC ? "mac"
                                                                                        : kSysKindKey;
    std::string fileKey = key + "\\" + hexText(lcid) + "\\" + sys;

    // The interfaces this library registered: from the registered file when it loads, else every
    // Interface key that names this library and version.
    std::vector<GUID> iids;
    std::string path;
    // The file entry must exist, so unregistering something unknown fails here before anything is
    // changed.
    if (registry::queryValue(fileKey, "", path) != S_OK) return TYPE_E_REGISTRYACCESS;
    ComPtr<ITypeLib> lib;
    bool listed = false;
    // loadTypeLib is used rather than LoadTypeLibEx because the latter could register the library
    // again.
    if (!path.empty() && SUCCEEDED(loadTypeLib(path, lib.put()))) {
        for (auto& i : marshaledInterfaces(lib.get())) iids.push_back(i.iid);
        listed = true;
    }
    // Drops the library before the registry is changed, as only the IIDs are needed from here on.
    lib.reset();
    if (!listed) {
        std::vector<std::string> all;
        registry::querySubkeys("HKCR\\Interface", all);
        for (auto& name : all) {
            std::string owner, ver;
            std::string tk = "HKCR\\Interface\\" + name + "\\TypeLib";
            if (registry::queryValue(tk, "", owner) == S_OK && equalsNoCase(owner, libid) &&
                registry::queryValue(tk, "Version", ver) == S_OK && ver == version) {
                // Keys whose names do not parse as GUIDs are skipped.
                if (auto g = parseGuid(name)) iids.push_back(*g);
            }
        }
    }

    registry::Transaction tx;
    TRELLIS_TRY(registryFailure(tx.status()));
    for (auto& iid : iids) {
        std::string ik = "HKCR\\Interface\\" + guidToString(iid);
        // Ownership is read again inside the transaction: an interface whose key now names another
        // library is left alone.
        auto owner = tx.getValue(ik + "\\TypeLib");
        if (owner && equalsNoCase(*owner, libid)) TRELLIS_TRY(registryFailure(tx.deleteTree(ik)));
    }
    TRELLIS_TRY(registryFailure(tx.deleteTree(fileKey)));
    // The locale key stays while another platform's entry remains under it.
    TRELLIS_TRY(registryFailure(tx.deleteKeyIfEmpty(key + "\\" + hexText(lcid))));
    // The version key goes when no locale is left under it (FLAGS and HELPDIR are not locales).
    bool localeLeft = false;
    for (auto& sub : tx.subkeys(key)) {
        if (!equalsNoCase(sub, "FLAGS") && !equalsNoCase(sub, "HELPDIR")) localeLeft = true;
    }
    // Deletes the whole tree, because FLAGS and HELPDIR may still be there.
    if (!localeLeft) TRELLIS_TRY(registryFailure(tx.deleteTree(key)));
    // The LIBID key goes only with its last version.
    TRELLIS_TRY(registryFailure(tx.deleteKeyIfEmpty(libKey)));
    return registryFailure(tx.commit());
}
