// The registrar object (atliface.h) and the export through which COM finds it as a system class.
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "base/object.h"
#include "base/oleauto.h"
#include "base/text.h"
#include "kernel/module.h"
#include "templates/atliface.h"
#include "templates/registry_script.h"

namespace {

using trellis::templates::script::Replacements;

// Sets the thread's error information (source "Registrar") for a script that could not run.
void reportError(const std::string& description) {
    // Failures in here are swallowed, because the caller already has the HRESULT that matters and
    // this only adds a description to it.
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || !create) return;
    // The setters take non-const pointers, so both texts are held in local strings whose buffers
    // can be passed.
    std::u16string source = u"Registrar";
    std::u16string text = trellis::toUtf16(description);
    create->SetSource(source.data());
    create->SetDescription(text.data());
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
        // SetErrorInfo takes its own reference, so the local one is released straight after.
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
}

// Runs scripts from three sources. The public methods only choose a source and a direction;
// resource, fromFile and fromString fetch the text, and all end in runText. The replacements are
// the only state kept between calls, and mutex_ guards them.
class Registrar final : public trellis::Object<IRegistrar> {
public:
    // Both texts are stored as UTF-8, the form the scripts are read in. An empty item is accepted;
    // a key already present, in any case, gets the new item.
    HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item) override {
        if (!key || !item) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        replacements_.add(trellis::toUtf8(key), trellis::toUtf8(item));
        return S_OK;
    }
    // Replacements last across scripts until this is called; running a script does not use them
    // up.
    HRESULT ClearReplacements() override {
        std::lock_guard lock(mutex_);
        replacements_.clear();
        return S_OK;
    }
    HRESULT ResourceRegisterSz(LPCOLESTR file, LPCOLESTR id, LPCOLESTR type) override {
        return resource(file, id, type, true);
    }
    HRESULT ResourceUnregisterSz(LPCOLESTR file, LPCOLESTR id, LPCOLESTR type) override {
        return resource(file, id, type, false);
    }
    HRESULT FileRegister(LPCOLESTR file) override { return fromFile(file, true); }
    HRESULT FileUnregister(LPCOLESTR file) override { return fromFile(file, false); }
    HRESULT StringRegister(LPCOLESTR data) override { return fromString(data, true); }
    HRESULT StringUnregister(LPCOLESTR data) override { return fromString(data, false); }
    // MAKEINTRESOURCEA yields a narrow pointer, so this call goes to the LPCSTR overload of
    // resource and skips the "#number" parsing.
    HRESULT ResourceRegister(LPCOLESTR file, UINT id, LPCOLESTR type) override {
        return resource(file, MAKEINTRESOURCEA(id), type, true);
    }
    HRESULT ResourceUnregister(LPCOLESTR file, UINT id, LPCOLESTR type) override {
        return resource(file, MAKEINTRESOURCEA(id), type, false);
    }

private:
    // The common end of all sources. The text must be UTF-8 and stay alive for the call, as only a
    // view of it is passed.
    HRESULT runText(std::string_view text, bool doRegister) {
        Replacements replacements;
        {
            // The set is copied so that the lock is not held while the registry is written. A
            // replacement added meanwhile counts from the next script on.
            std::lock_guard lock(mutex_);
            replacements = replacements_;
        }
        std::string message;
        HRESULT hr = trellis::templates::script::run(text, replacements, doRegister, &message);
        if (FAILED(hr)) reportError(message);
        return hr;
    }

    HRESULT fromString(LPCOLESTR data, bool doRegister) {
        if (!data) return E_INVALIDARG;
        // The converted string is a temporary that lives until runText returns, which is long
        // enough for the view.
        return runText(trellis::toUtf8(data), doRegister);
    }

    HRESULT fromFile(LPCOLESTR file, bool doRegister) {
        if (!file) return E_INVALIDARG;
        // Binary mode hands the bytes over unchanged, so the line and column numbers in error
        // messages match the file.
        std::ifstream in(trellis::toUtf8(file), std::ios::binary);
        // Whatever keeps the file from opening is reported as "not found".
        if (!in) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        // The extra parentheses around the first argument keep this from being read as a function
        // declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return runText(text, doRegister);
    }

    // Turns the textual forms into a resource identifier: "#102" becomes the integer 102, while
    // "#" alone or "#10a" stays a name.
    HRESULT resource(LPCOLESTR file, LPCOLESTR id, LPCOLESTR type, bool doRegister) {
        if (!id) return E_INVALIDARG;
        std::string name = trellis::toUtf8(id);
        if (name.size() > 1 && name[0] == '#' && name.find_first_not_of("0123456789", 1) == std::string::npos)
            return resource(file, MAKEINTRESOURCEA(std::stoul(name.substr(1))), type, doRegister);
        return resource(file, name.c_str(), type, doRegister);
    }

    HRESULT resource(LPCOLESTR file, LPCSTR id, LPCOLESTR type, bool doRegister) {
        // The id may be an integer carried in a pointer, so it is tested but not read as text
        // here. Integer 0 looks like null and is refused too.
        if (!file || !type || !id) return E_INVALIDARG;
        std::string path = trellis::toUtf8(file);
        std::string typeName = trellis::toUtf8(type);
        // A module already in the process (the caller's own library or program) is read where it is.
        HMODULE module = GetModuleHandleA(path.c_str());
        // GetModuleHandleA adds no reference, so only a module loaded below may be freed at the
        // end.
        bool loaded = false;
        if (!module) {
            // Clearing the error first keeps an older one from being reported; if the failing call
            // sets none, a fixed code stands in.
            SetLastError(0);
            module = LoadLibraryA(path.c_str());
            if (!module) {
                DWORD error = GetLastError();
                return error ? HRESULT_FROM_WIN32(error) : HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
            }
            loaded = true;
        }
        HRESULT hr = S_OK;
        std::string text;
        SetLastError(0);
        HRSRC res = FindResourceA(module, id, typeName.c_str());
        if (!res) {
            DWORD error = GetLastError();
            hr = HRESULT_FROM_WIN32(error ? error : ERROR_RESOURCE_NAME_NOT_FOUND);
        } else {
            HGLOBAL data = LoadResource(module, res);
            const void* bytes = data ? LockResource(data) : nullptr;
            DWORD size = SizeofResource(module, res);
            // A missing pointer is a failure only if the resource has a size.
            if (!bytes && size) hr = HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
            else text.assign(static_cast<const char*>(bytes), size);
        }
        // The text has been copied by now. The resource bytes lie inside the module and may vanish
        // once it is freed.
        if (loaded) FreeLibrary(module);
        if (FAILED(hr)) return hr;
        return runText(text, doRegister);
    }

    std::mutex mutex_;
    Replacements replacements_;
};

// The registrar's class object: one per process, never destroyed.
class RegistrarFactory final : public IClassFactory {
public:
    // Hands out the pointer without counting, because the object is static and its lifetime does
    // not depend on references.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // Fixed nonzero values, so a caller that looks at the count does not take the object for
    // destroyed.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // The smart pointer holds the creation reference and QueryInterface adds the caller's. If
        // riid is not supported, the new registrar goes away when the pointer does.
        trellis::ComPtr<IRegistrar> registrar = trellis::ComPtr<IRegistrar>::adopt(trellis::makeObject<Registrar>());
        return registrar->QueryInterface(riid, ppv);
    }
    // Keeps no count, as the factory exists whether or not it is locked.
    HRESULT LockServer(BOOL) override { return S_OK; }
};

RegistrarFactory registrarFactory;

}  // namespace

// The class objects of the platform's own classes in this library (the registrar), in the shape of
// DllGetClassObject; COM's table of system classes names this export.
extern "C" TRELLIS_EXPORT HRESULT TrellisGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_Registrar)) return CLASS_E_CLASSNOTAVAILABLE;
    // For an interface the factory lacks, this returns its E_NOINTERFACE, so an unknown class and
    // an unknown interface stay distinguishable.
    return registrarFactory.QueryInterface(riid, ppv);
}
