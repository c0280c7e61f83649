// InstallComponent and InstallHeraldine: a library's classes, read from its type library and its
// registration, become components of an application, all of them or none.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "admin_objects.h"
#include "base/guid.h"
#include "base/text.h"
#include "complus/comadmin_errors.h"
#include "kernel/module.h"
#include "registry/registry.h"

namespace trellis::complus {

namespace {

namespace fs = std::filesystem;

// A path as the programs write it (backslashes, perhaps a drive letter), on this file system: each part
// that does not exist as written is looked for without regard to letter case. Opened as given otherwise.
std::string hostPath(std::u16string_view written) {
    // The parts are joined one at a time onto `out`, so each directory is matched before its
    // contents are searched. `C:\Libs\Foo.dll` becomes `/Libs/Foo.dll`, and if only
    // `/libs/foo.DLL` exists, that is the path found.
    std::string p = toUtf8(written);
    for (char& c : p)
        if (c == '\\') c = '/';
    // Only the two characters of the drive go: `C:\a.dll` stays absolute, while `C:a.dll` is left
    // as a relative path.
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') p = p.substr(2);
    std::string out = !p.empty() && p[0] == '/' ? "/" : "";
    size_t start = out.size();
    while (start <= p.size()) {
        size_t slash = p.find('/', start);
        std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // One past the end ends the loop after the last part. A path that ends in a slash gives
        // one more, empty part, which is skipped.
        start = slash == std::string::npos ? p.size() + 1 : slash + 1;
        if (part.empty()) continue;
        std::string candidate = out + part;
        struct stat st;
        // lstat looks at the name itself, so a symbolic link whose target is missing still counts
        // as existing as written.
        if (part != "." && part != ".." && ::lstat(candidate.c_str(), &st) != 0) {
            if (DIR* dir = ::opendir(out.empty() ? "." : out.c_str())) {
                while (dirent* e = ::readdir(dir))
                    if (equalsNoCase(std::string_view(e->d_name), std::string_view(part))) {
                        // The first match in directory order wins. Without a match the part stays
                        // as written, and the caller's isFile then fails on it.
                        candidate = out + e->d_name;
                        break;
                    }
                ::closedir(dir);
            }
        }
        out = candidate + (start <= p.size() ? "/" : "");
    }
    std::error_code ec;
    // The weak form accepts a path whose last parts don't exist; the error code overloads report
    // failure without throwing.
    fs::path full = fs::weakly_canonical(fs::absolute(out, ec), ec);
    return ec ? out : full.string();
}

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct InterfaceInfo {
    GUID iid;
    std::u16string name;
    bool queueable;
};

// ProgID and threading model come from the registry, the rest from the type library. An empty
// string means that the source had no value.
struct ClassInfo {
    GUID clsid;
    std::u16string progId, threadingModel, description;
    std::vector<InterfaceInfo> interfaces;
};

std::u16string nameOf(ITypeInfo* info) {
    BSTR name = nullptr;
    std::u16string out;
    if (SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)) && name)
        out.assign(name, SysStringLen(name));
    // Reached on failure too: SysFreeString accepts null.
    SysFreeString(name);
    return out;
}

// A call can be queued when it carries nothing back: every parameter of every own method is [in] only.
bool queueable(ITypeInfo* info) {
    ComPtr<ITypeInfo> vtable(info);
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr))) return false;
    // A dual interface is described as a dispatch type with the dual flag; a plain dispinterface
    // has no vtable methods of its own to record and is refused below.
    bool dual = attr->typekind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL);
    bool dispatchOnly = attr->typekind == TKIND_DISPATCH && !dual;
    info->ReleaseTypeAttr(attr);
    if (dispatchOnly) return false;
    if (dual) {
        HREFTYPE ref = 0;
        ComPtr<ITypeInfo> side;
        // Index -1 asks a dual interface for its vtable half. The dispatch half shows an [out,
        // retval] parameter as the return type, so the parameter check below would miss it.
        if (FAILED(info->GetRefTypeOfImplType(UINT(-1), &ref)) || FAILED(info->GetRefTypeInfo(ref, side.put())))
            return false;
        vtable = side;
    }
    if (FAILED(vtable->GetTypeAttr(&attr))) return false;
    WORD count = attr->cFuncs;
    vtable->ReleaseTypeAttr(attr);
    // One parameter that returns something rules out the whole interface: `Add([in] a, [out,
    // retval] sum)` makes it not queueable, whatever its other methods are. An interface without
    // methods passes.
    for (UINT i = 0; i < count; ++i) {
        FUNCDESC* f = nullptr;
        if (FAILED(vtable->GetFuncDesc(i, &f))) return false;
        bool ok = true;
        for (SHORT p = 0; p < f->cParams; ++p)
            if (f->lprgelemdescParam[p].paramdesc.wParamFlags & (PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)) ok = false;
        // The descriptor is released before the result is acted on, so the early return doesn't
        // leak it.
        vtable->ReleaseFuncDesc(f);
        if (!ok) return false;
    }
    return true;
}

// The classes of the type library that the registry knows as in-process classes, in library order.
std::vector<ClassInfo> classesOf(ITypeLib* lib) {
    std::vector<ClassInfo> out;
    for (UINT i = 0, n = lib->GetTypeInfoCount(); i < n; ++i) {
        TYPEKIND kind;
        if (FAILED(lib->GetTypeInfoType(i, &kind)) || kind != TKIND_COCLASS) continue;
        ComPtr<ITypeInfo> info;
        TYPEATTR* attr = nullptr;
        if (FAILED(lib->GetTypeInfo(i, info.put())) || FAILED(info->GetTypeAttr(&attr))) continue;
        ClassInfo c{attr->guid, {}, {}, {}, {}};
        // Copied out because the attributes are gone after ReleaseTypeAttr.
        WORD flags = attr->wTypeFlags, implCount = attr->cImplTypes;
        info->ReleaseTypeAttr(attr);
        if (!(flags & TYPEFLAG_FCANCREATE)) continue;
        std::string key = "HKCR\\CLSID\\" + guidToString(c.clsid);
        // This key is normally written by the library's own DllRegisterServer, so registerLibrary
        // has to run before this function.
        if (!registry::keyExists(key + "\\InprocServer32")) continue;
        c.progId = toUtf16(registry::getValue(key + "\\ProgID").value_or(""));
        c.threadingModel = toUtf16(registry::getValue(key + "\\InprocServer32", "ThreadingModel").value_or(""));
        BSTR doc = nullptr;
        if (SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, nullptr, &doc, nullptr, nullptr)) && doc)
            c.description.assign(doc, SysStringLen(doc));
        SysFreeString(doc);
        for (UINT j = 0; j < implCount; ++j) {
            INT implFlags = 0;
            HREFTYPE ref = 0;
            ComPtr<ITypeInfo> itf;
            // Source interfaces are those the class calls on its clients, not ones it implements,
            // so they are no part of the component.
            if (FAILED(info->GetImplTypeFlags(j, &implFlags)) || (implFlags & IMPLTYPEFLAG_FSOURCE)) continue;
            // An interface of a library that cannot be found (not registered) is left out.
            if (FAILED(info->GetRefTypeOfImplType(j, &ref)) || FAILED(info->GetRefTypeInfo(ref, itf.put()))) continue;
            TYPEATTR* ia = nullptr;
            if (FAILED(itf->GetTypeAttr(&ia))) continue;
            GUID iid = ia->guid;
            itf->ReleaseTypeAttr(ia);
            // The two base interfaces say nothing particular about the class and get no row.
            if (iid == IID_IUnknown || iid == IID_IDispatch) continue;
            c.interfaces.push_back({iid, nameOf(itf.get()), queueable(itf.get())});
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Runs the library's DllRegisterServer, if it has one; `loaded` tells whether the library loaded at all.
HRESULT registerLibrary(const std::string& path, bool& loaded) {
    // A library that doesn't load gives S_OK with `loaded` false, so callers must test `loaded`
    // before the result. One without the export counts as registered.
    HMODULE module = LoadLibraryA(path.c_str());
    loaded = module != nullptr;
    if (!module) return S_OK;
    HRESULT hr = S_OK;
    using Register = HRESULT (*)();
    if (auto reg = reinterpret_cast<Register>(GetProcAddress(module, "DllRegisterServer"))) hr = reg();
    // The function's address is valid only while the module is held, hence the release after the
    // call.
    FreeLibrary(module);
    return hr;
}

}  // namespace

// Works in two stages: the files are checked, registered and read first, then the rows are written
// in one transaction. The transaction covers the catalog only; registration has already happened
// by then. Trouble with a file or class is returned as COMADMIN_E_OBJECTERRORS, with the
// particular code in `errors`.
HRESULT installLibrary(std::u16string_view app, std::u16string_view dll, std::u16string_view tlb,
                       std::u16string_view psdll, bool eventClasses, std::vector<ObjectError>& errors,
                       std::u16string& description) {
    errors.clear();
    if (app.empty() || dll.empty()) return E_INVALIDARG;
    // Looked up before any library is loaded, so an unknown application fails without running the
    // library's code.
    ApplicationRef target;
    TRELLIS_TRY(withConnection([&](Connection& c) -> HRESULT {
        TRELLIS_TRY_ASSIGN(target, findApplication(c, app));
        return S_OK;
    }));

    auto fileError = [&](std::u16string_view file, HRESULT code) {
        errors.push_back({std::u16string(file), code, std::u16string(file), {}});
        return COMADMIN_E_OBJECTERRORS;
    };
    std::string path = hostPath(dll);
    if (!isFile(path)) return fileError(dll, COMADMIN_E_COMPFILE_DOESNOTEXIST);
    // The optional second library is registered first; if that fails, the component's own
    // registration isn't run.
    if (!psdll.empty()) {
        std::string ps = hostPath(psdll);
        if (!isFile(ps)) return fileError(psdll, COMADMIN_E_COMPFILE_DOESNOTEXIST);
        bool loaded = false;
        HRESULT hr = registerLibrary(ps, loaded);
        if (!loaded) return fileError(psdll, COMADMIN_E_COMPFILE_LOADDLLFAIL);
        if (FAILED(hr)) return fileError(psdll, COMADMIN_E_DLLREGISTERSERVER);
    }

    // The library registers itself (its classes and its type library), as it would for regsvr.
    bool loaded = false;
    HRESULT hr = registerLibrary(path, loaded);
    if (!loaded) return fileError(dll, COMADMIN_E_COMPFILE_LOADDLLFAIL);
    if (FAILED(hr)) {
        description = u"DllRegisterServer of the component failed";
        return fileError(dll, COMADMIN_E_DLLREGISTERSERVER);
    }
    // Without a separate type library, the one embedded in the DLL is read.
    std::u16string tlbPath = toUtf16(tlb.empty() ? path : hostPath(tlb));
    ComPtr<ITypeLib> lib;
    // REGKIND_NONE only loads the type library; registering it is left to DllRegisterServer.
    if (FAILED(LoadTypeLibEx(tlbPath.c_str(), REGKIND_NONE, lib.put())))
        return fileError(tlb.empty() ? dll : tlb, COMADMIN_E_COMPFILE_BADTLB);
    std::vector<ClassInfo> classes = classesOf(lib.get());
    if (classes.empty()) return fileError(dll, COMADMIN_E_COMPFILE_NOTINSTALLABLE);

    std::u16string dllText = toUtf16(path), appKey = guidToString16(target.id);
    return inTransaction([&](Connection& c) -> HRESULT {
        // The row was found on an earlier connection, and the application may have been deleted
        // while the libraries were registering.
        if (!c.exists(target.row)) return COMADMIN_E_OBJECT_DOES_NOT_EXIST;
        // All classes are checked before the first insert, so the caller gets every conflict at
        // once: with three classes of which two are installed, two errors are returned and no row
        // is written. A class in any application counts, not just in this one.
        for (const ClassInfo& k : classes)
            if (c.findComponentAnywhere(guidToString16(k.clsid)))
                errors.push_back({k.progId.empty() ? guidToString16(k.clsid) : k.progId, COMADMIN_E_ALREADYINSTALLED,
                                  guidToString16(k.clsid), {}});
        if (!errors.empty()) return COMADMIN_E_OBJECTERRORS;
        for (const ClassInfo& k : classes) {
            std::u16string clsid = guidToString16(k.clsid);
            int64_t row = c.insert("Components", target.row, clsid);
            c.setValue(row, "CLSID", Value::ofText(clsid));
            c.setValue(row, "ProgID", Value::ofText(k.progId));
            c.setValue(row, "DLL", Value::ofText(dllText));
            c.setValue(row, "ThreadingModel", Value::ofText(k.threadingModel));
            c.setValue(row, "ApplicationID", Value::ofText(appKey));
            c.setValue(row, "IsEventClass", Value::ofBool(eventClasses));
            if (!k.description.empty()) c.setValue(row, "Description", Value::ofText(k.description));
            for (const InterfaceInfo& i : k.interfaces) {
                std::u16string iid = guidToString16(i.iid);
                // A class may list the same interface twice; the first row is kept.
                if (c.find("InterfacesForComponent", row, iid)) continue;
                int64_t irow = c.insert("InterfacesForComponent", row, iid);
                c.setValue(irow, "IID", Value::ofText(iid));
                c.setValue(irow, "Name", Value::ofText(i.name));
                c.setValue(irow, "QueuingSupported", Value::ofBool(i.queueable));
            }
        }
        return S_OK;
    });
}

}  // namespace trellis::complus
