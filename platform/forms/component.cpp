/*
 * Makes a module of Basic classes usable as a COM server. A Project hands out class factories for
 * its creatable classes, counts locks to say whether the module may unload, and finds type
 * information for its interfaces. It also writes and removes the registry entries of its classes
 * and type library. Errors thrown by class code are turned into HRESULTs with error information at
 * this boundary. The checked arithmetic at the end raises Basic's overflow error where C++ would
 * wrap or be undefined.
 */
#include "forms/component.h"

#include <limits>

#include "base/text.h"
#include "registry/registry.h"

namespace trellis::forms {
namespace {

#ifndef SELFREG_E_CLASS
#define SELFREG_E_CLASS TRELLIS_HR(0x80040201)
#endif

// The "Automation Objects" component category that the run time's classes are registered in.
constexpr const char* kAutomationCategory = "{40FC6ED5-2438-11CF-A3DB-080036F12502}";

class ClassFactory final : public Object<IClassFactory> {
public:
    // The factory keeps the project locked as long as it lives, so canUnloadNow answers S_FALSE
    // while a client holds one. It stores references only, so the project and its class list must
    // outlive it.
    ClassFactory(const Project& project, const ClassInfo& info) : project_(project), info_(info) { project_.lock(); }
    ~ClassFactory() override { project_.unlock(); }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        IUnknown* object = nullptr;
        try {
            object = info_.create(project_, info_);
        } catch (const RuntimeError& e) {
            // An error in Class_Initialize fails the creation with that error.
            return detail::raisedInProcedure(e, &project_, &info_, info_.defaultInterface);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        HRESULT hr = object->QueryInterface(riid, ppv);
        // Drops the reference that came with creation. If the QueryInterface succeeded, the
        // caller's reference keeps the object alive; if it failed, nothing else here holds the
        // object and the error is returned.
        object->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) project_.lock();
        else project_.unlock();
        return S_OK;
    }

private:
    const Project& project_;
    const ClassInfo& info_;
};

std::string guidText(REFGUID g) { return guidToString(g); }

}  // namespace

namespace detail {
std::string moduleFilePath(const void* anchor);

// Fills in the class's ProgID as the source when the error names none. A source that is already
// set is kept, so an error passed on from elsewhere still tells where it arose.
HRESULT raisedInProcedure(const RuntimeError& error, const Project* project, const ClassInfo* info, REFIID iid) {
    if (error.source().empty() && project && info) {
        RuntimeError withSource(error.number(), error.description(), project->progId(*info));
        return setErrorInfoFor(withSource, iid);
    }
    return setErrorInfoFor(error, iid);
}
}  // namespace detail

Project::Project(String name, const GUID& libid, WORD major, WORD minor, std::vector<ClassInfo> classes,
                 const void* anchor)
    : name_(std::move(name)), libid_(libid), major_(major), minor_(minor), classes_(std::move(classes)), anchor_(anchor) {}

Project::~Project() {
    for (auto& [iid, ti] : typeInfos_)
        if (ti) ti->Release();
    if (typeLib_) typeLib_->Release();
}

std::string Project::moduleFile() const { return detail::moduleFilePath(anchor_); }

HRESULT Project::canUnloadNow() const { return locks_ == 0 ? S_OK : S_FALSE; }

HRESULT Project::getClassObject(REFCLSID clsid, REFIID iid, void** ppv) const {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (const ClassInfo& c : classes_) {
        // A class that is not creatable is treated as if it were absent: asking for its factory
        // ends in CLASS_E_CLASSNOTAVAILABLE.
        if (c.clsid != clsid || !c.creatable) continue;
        ClassFactory* factory = makeObject<ClassFactory>(*this, c);
        HRESULT hr = factory->QueryInterface(iid, ppv);
        factory->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Searches the module's own type library, then the interfaces its class implements, then the
// registry. The result is cached by iid, null included, so a failed search is not repeated. The
// cache owns the reference and the returned pointer gets none of its own: callers must not release
// it, and it is valid only while the project lives.
ITypeInfo* Project::typeInfo(const ClassInfo& c, REFIID iid) const {
    std::lock_guard lock(mutex_);
    auto found = typeInfos_.find(iid);
    if (found != typeInfos_.end()) return found->second;
    ITypeInfo* result = nullptr;
    if (!typeLib_) {
        std::u16string path = toUtf16(moduleFile());
        // The library is loaded once and kept. After a failed load the pointer stays null, and the
        // next iid not yet cached tries again.
        if (FAILED(LoadTypeLib(path.c_str(), &typeLib_))) typeLib_ = nullptr;
    }
    if (typeLib_ && FAILED(typeLib_->GetTypeInfoOfGuid(iid, &result))) {
        result = nullptr;
        // An interface from an imported library: through the class's list of implemented interfaces.
        ITypeInfo* coclass = nullptr;
        if (SUCCEEDED(typeLib_->GetTypeInfoOfGuid(c.clsid, &coclass)) && coclass) {
            TYPEATTR* attr = nullptr;
            if (SUCCEEDED(coclass->GetTypeAttr(&attr)) && attr) {
                for (UINT i = 0; i < attr->cImplTypes && !result; ++i) {
                    HREFTYPE ref = 0;
                    ITypeInfo* implemented = nullptr;
                    if (FAILED(coclass->GetRefTypeOfImplType(i, &ref)) ||
                        FAILED(coclass->GetRefTypeInfo(ref, &implemented)) || !implemented)
                        continue;
                    TYPEATTR* ia = nullptr;
                    if (SUCCEEDED(implemented->GetTypeAttr(&ia)) && ia) {
                        bool match = ia->guid == iid;
                        implemented->ReleaseTypeAttr(ia);
                        if (match) {
                            result = implemented;
                            // Skips the Release below, because this reference passes to the cache.
                            // The loop then ends, since result is set.
                            continue;
                        }
                    }
                    implemented->Release();
                }
                coclass->ReleaseTypeAttr(attr);
            }
            coclass->Release();
        }
    }
    if (!result) {
        // Last: the registered library that the interface's key names.
        std::string key = "HKCR\\Interface\\" + guidText(iid) + "\\TypeLib";
        auto lib = registry::getValue(key);
        auto version = registry::getValue(key, "Version");
        auto libid = lib ? parseGuid(*lib) : std::nullopt;
        if (libid) {
            unsigned maj = 1, min = 0;
            // Both parts are read as hexadecimal: "a.1" means major 10, minor 1. Without a version
            // value, 1.0 is assumed.
            if (version) std::sscanf(version->c_str(), "%x.%x", &maj, &min);
            if (FAILED(automation::typeInfoOfInterface(*libid, WORD(maj), WORD(min), iid, &result))) result = nullptr;
        }
    }
    typeInfos_[iid] = result;
    return result;
}

// Registers the type library first, then writes the keys of the creatable classes in one
// transaction. The commit is reached only if every step succeeded; the type library's registration
// is outside it and is not undone when a later step fails.
HRESULT Project::registerServer() const {
    std::string path = moduleFile();
    if (path.empty()) return E_UNEXPECTED;
    std::u16string path16 = toUtf16(path);
    ITypeLib* tl = nullptr;
    HRESULT hr = LoadTypeLib(path16.c_str(), &tl);
    if (FAILED(hr)) return hr;
    // The directory is the path up to its last slash, "/opt/app" for "/opt/app/x.so";
    // RegisterTypeLib takes it as the help directory.
    std::u16string dir = path16.substr(0, path16.rfind(u'/'));
    hr = RegisterTypeLib(tl, path16.c_str(), dir.c_str());
    tl->Release();
    if (FAILED(hr)) return hr;
    registry::Transaction tx;
    char version[16];
    // The longest text, "65535.65535", needs 12 bytes with its terminator, so it fits.
    std::snprintf(version, sizeof version, "%u.%u", unsigned(major_), unsigned(minor_));
    for (const ClassInfo& c : classes_) {
        if (!c.creatable) continue;
        std::string progId = this->progId(c).utf8();
        std::string clsid = guidText(c.clsid);
        std::string clsKey = "HKCR\\CLSID\\" + clsid;
        // Written anew: stale entries of an earlier registration go first.
        tx.deleteTree("HKCR\\" + progId);
        tx.deleteTree(clsKey);
        // The entries run in the order written, and all of them run before the first result is
        // looked at.
        HRESULT steps[] = {
            tx.setValue("HKCR\\" + progId, "", progId),
            tx.setValue("HKCR\\" + progId + "\\Clsid", "", clsid),
            tx.setValue(clsKey, "", progId),
            tx.setValue(clsKey + "\\InprocServer32", "", path),
            tx.setValue(clsKey + "\\InprocServer32", "ThreadingModel", "Apartment"),
            tx.setValue(clsKey + "\\ProgID", "", progId),
            tx.setValue(clsKey + "\\VERSION", "", version),
            tx.setValue(clsKey + "\\TypeLib", "", guidText(libid_)),
            tx.createKey(clsKey + "\\Programmable"),
            tx.createKey(clsKey + "\\Implemented Categories\\" + kAutomationCategory),
        };
        for (HRESULT s : steps)
            if (FAILED(s)) return SELFREG_E_CLASS;
    }
    return FAILED(tx.commit()) ? SELFREG_E_CLASS : S_OK;
}

// Removes the class keys in a transaction of their own, committed before the type library is
// touched. If that commit fails, the type library stays registered.
HRESULT Project::unregisterServer() const {
    {
        registry::Transaction tx;
        for (const ClassInfo& c : classes_) {
            if (!c.creatable) continue;
            tx.deleteTree("HKCR\\" + progId(c).utf8());
            tx.deleteTree("HKCR\\CLSID\\" + guidText(c.clsid));
        }
        if (FAILED(tx.commit())) return SELFREG_E_CLASS;
    }
    // The library says under which locale and system kind it was registered.
    LCID lcid = 0;
    // These defaults stand when the module's library cannot be loaded, so unregistering is still
    // attempted.
    SYSKIND syskind = SYS_WIN64;
    ITypeLib* tl = nullptr;
    std::u16string path16 = toUtf16(moduleFile());
    if (SUCCEEDED(LoadTypeLib(path16.c_str(), &tl)) && tl) {
        TLIBATTR* attr = nullptr;
        if (SUCCEEDED(tl->GetLibAttr(&attr)) && attr) {
            lcid = attr->lcid;
            syskind = attr->syskind;
            tl->ReleaseTLibAttr(attr);
        }
        tl->Release();
    }
    HRESULT hr = UnRegisterTypeLib(libid_, major_, minor_, lcid, syskind);
    if (hr == TYPE_E_LIBNOTREGISTERED || hr == TYPE_E_REGISTRYACCESS) hr = S_OK;  // nothing to remove
    return SUCCEEDED(hr) ? S_OK : hr;
}

// The builtin reports whether the exact sum fits the type of r: 2147483647 + 1 does not, so it
// throws rather than wrapping to a negative number.
int32_t addLong(int32_t a, int32_t b) {
    int32_t r;
    if (__builtin_add_overflow(a, b, &r)) throw RuntimeError(vbErrOverflow);
    return r;
}

int32_t subtractLong(int32_t a, int32_t b) {
    int32_t r;
    if (__builtin_sub_overflow(a, b, &r)) throw RuntimeError(vbErrOverflow);
    return r;
}

// 65536 * 32768 is 2147483648, one more than a Long holds, and throws.
int32_t multiplyLong(int32_t a, int32_t b) {
    int32_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw RuntimeError(vbErrOverflow);
    return r;
}

// The range is that of the 16-bit result, not of the int that C++ would add in: 32767 + 1 throws,
// although an int could hold 32768.
int16_t addInteger(int16_t a, int16_t b) {
    int16_t r;
    if (__builtin_add_overflow(a, b, &r)) throw RuntimeError(vbErrOverflow);
    return r;
}

}  // namespace trellis::forms
