// Loading type libraries: from files and module resources, shared per process by path; by LIBID and
// version through the registry.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "automation/typelib_impl.h"
#include "base/text.h"
#include "kernel/module.h"
#include "registry/registry.h"

namespace trellis::automation {

namespace fs = std::filesystem;
namespace tl = trellis::typelib;

namespace {

// Turns a path, or a LIBID and version, into a shared type library object. The registry route
// picks a registered version and locale, gets a path and hands it to the same path loader. That
// loader canonicalises the path, looks in a per-process cache, and on a miss reads and decodes the
// bytes outside the lock, then checks the cache again before publishing. The cache holds no
// references, so every lookup must win one with tryAddRef, and forgetLibrary removes an entry. The
// standard OLE library bypasses both registry and cache.
std::mutex& cacheLock() {
    static std::mutex m;
    return m;
}
// Use only with cacheLock() held. The pointers are not counted, so an entry does not keep its
// library alive. The map is never deleted and so outlasts static destruction.
std::map<std::string, TypeLibImpl*>& cache() {
    static auto* m = new std::map<std::string, TypeLibImpl*>();
    return *m;
}

// "x.dll\2" names resource 2 of x.dll; a path without the suffix is itself the file.
void splitResource(const std::string& path, std::string& file, uint32_t& resource) {
    file = path;
    resource = 1;
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos || slash + 1 == path.size()) return;
    std::string digits = path.substr(slash + 1);
    // Five digits at most, so stoul cannot overflow.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return;
    std::error_code ec;
    // A backslash is an ordinary filename character here, so a file literally named "x.dll\2" wins
    // over resource 2 of x.dll.
    if (fs::exists(path, ec)) return;
    file = path.substr(0, slash);
    resource = uint32_t(std::stoul(digits));
}

// Tries the file as a bare type library first, then as a module. fromModule tells loadTypeLib
// which it was, because that decides the path the library reports.
HRESULT readBytes(const std::string& file, uint32_t resource, std::vector<uint8_t>& bytes, bool& fromModule) {
    fromModule = false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return TYPE_E_CANTLOADLIBRARY;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    bytes.assign(s.begin(), s.end());
    // A bare library file has just one library, so any other resource number goes on to the module
    // route even when the magic matches.
    if (tl::hasMagic(bytes) && resource == 1) return S_OK;
    // A module: its TYPELIB resource.
    fromModule = true;
    bytes.clear();
    HMODULE module = LoadLibraryA(file.c_str());
    if (!module) return TYPE_E_CANTLOADLIBRARY;
    std::span<const uint8_t> res = kernel::findResource(module, "TYPELIB", resource);
    // Copied before FreeLibrary, since the span points into the module's memory.
    bytes.assign(res.begin(), res.end());
    FreeLibrary(module);
    return res.empty() ? TYPE_E_CANTLOADLIBRARY : S_OK;
}

// Compares only the file name, ignoring case, so any directory matches and the file need not
// exist.
bool isStdOle(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return name == "stdole2.tlb" || name == "stdole32.tlb";
}

// The registry key of the registered version of a library that LoadRegTypeLib would take.
HRESULT findRegistered(REFGUID libid, WORD major, WORD minor, LCID lcid, std::string& path) {
    std::string base = "HKCR\\TypeLib\\" + guidToString(libid);
    std::vector<std::string> versions;
    HRESULT hr = registry::querySubkeys(base, versions);
    if (FAILED(hr)) return hr == REGDB_E_READREGDB ? TYPE_E_REGISTRYACCESS : TYPE_E_LIBNOTREGISTERED;
    if (hr != S_OK) return TYPE_E_LIBNOTREGISTERED;
    int best = -1;
    std::string bestKey;
    for (auto& v : versions) {
        size_t dot = v.find('.');
        if (dot == std::string::npos) continue;
        char* end = nullptr;
        unsigned long ma = std::strtoul(v.c_str(), &end, 16);
        if (end != v.c_str() + dot) continue;
        unsigned long mi = std::strtoul(v.c_str() + dot + 1, &end, 16);
        // Refuses trailing text, as in "2.5.1", and an empty minor, as in "2.".
        if (*end || dot + 1 == v.size()) continue;
        if (ma != major || mi < minor || mi > 0xFFFF) continue;
        // best starts at -1 so that minor 0 can win. The key is kept as spelled in the registry
        // for the lookups below.
        if (int(mi) > best) best = int(mi), bestKey = v;
    }
    if (best < 0) return TYPE_E_LIBNOTREGISTERED;
    std::string key = base + "\\" + bestKey;
    // Order of preference: the exact locale, its primary language, neutral, English, then whatever
    // else is registered. For 0x409 the mask gives 0x9.
    std::vector<std::string> lcids{hexText(lcid), hexText(lcid & 0x3FF), "0", "9"};
    std::vector<std::string> present;
    registry::querySubkeys(key, present);
    for (auto& p : present) lcids.push_back(p);
    for (auto& l : lcids) {
        // The native key comes first, then the Windows ones. A missing or empty value moves on to
        // the next candidate.
        for (const char* sys : {kSysKindKey, "win64", "win32"}) {
            std::string value;
            if (registry::queryValue(key + "\\" + l + "\\" + sys, "", value) == S_OK && !value.empty()) {
                path = value;
                return S_OK;
            }
        }
    }
    return TYPE_E_LIBNOTREGISTERED;
}

}  // namespace

void forgetLibrary(TypeLibImpl* lib) {
    std::lock_guard<std::mutex> lock(cacheLock());
    auto it = cache().find(lib->key());
    // The pointer is compared because loadTypeLib may already have put a newer library under this
    // key, and that entry must stay.
    if (it != cache().end() && it->second == lib) cache().erase(it);
}

HRESULT loadTypeLib(const std::string& path, ITypeLib** out) {
    *out = nullptr;
    if (isStdOle(path)) {
        stdOle2()->AddRef();
        *out = stdOle2();
        return S_OK;
    }
    std::string file;
    uint32_t resource = 1;
    splitResource(path, file, resource);
    std::error_code ec;
    // Resolves links and relative parts so that different spellings of one file share a cache
    // entry.
    fs::path full = fs::weakly_canonical(fs::absolute(file, ec), ec);
    if (ec || !fs::is_regular_file(full, ec)) return TYPE_E_CANTLOADLIBRARY;
    // The resource number is always part of the key, so two libraries in one module stay apart.
    std::string key = full.string() + "\\" + std::to_string(resource);
    {
        std::lock_guard<std::mutex> lock(cacheLock());
        auto it = cache().find(key);
        // An entry that refuses tryAddRef counts as a miss, and the insertion below replaces it.
        if (it != cache().end() && it->second->tryAddRef()) {
            *out = it->second;
            return S_OK;
        }
    }
    // No lock is held while reading and decoding, so two threads can decode the same file. The
    // second lookup settles which object is kept.
    std::vector<uint8_t> bytes;
    bool fromModule = false;
    TRELLIS_TRY(readBytes(full.string(), resource, bytes, fromModule));
    auto decoded = tl::decode(bytes);
    if (!decoded) return decoded.hr();
    // The suffix stays for resources other than 1, so that loading the reported path again, for
    // instance from the registry, reaches the same resource.
    std::string shown = fromModule && resource != 1 ? full.string() + "\\" + std::to_string(resource) : full.string();
    // The new object's first reference passes to the caller, which is why there is no AddRef on
    // the way out.
    auto* lib = new TypeLibImpl(std::move(*decoded), key, shown);
    TypeLibImpl* existing = nullptr;
    {
        std::lock_guard<std::mutex> lock(cacheLock());
        auto it = cache().find(key);
        if (it != cache().end() && it->second->tryAddRef()) existing = it->second;
        else cache()[key] = lib;
    }
    if (existing) {
        // Another thread loaded it meanwhile: use that one (this one is released outside the lock, which
        // its last Release takes to leave the cache).
        lib->Release();
        lib = existing;
    }
    *out = lib;
    return S_OK;
}

HRESULT typeInfoOfInterface(REFGUID libid, WORD major, WORD minor, REFIID iid, ITypeInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<ITypeLib> lib;
    TRELLIS_TRY(LoadRegTypeLib(libid, major, minor, LOCALE_NEUTRAL, lib.put()));
    return lib->GetTypeInfoOfGuid(iid, out);
}

}  // namespace trellis::automation

using namespace trellis;
using namespace trellis::automation;

extern "C" HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    if (!szFile) return E_INVALIDARG;
    std::string path = toUtf8(szFile);
    TRELLIS_TRY(loadTypeLib(path, pptlib));
    bool full = !path.empty() && path[0] == '/';
    // By default only a path that does not start with a slash is registered: "libs/x.tlb" is,
    // "/libs/x.tlb" is not.
    if (regkind == REGKIND_REGISTER || (regkind == REGKIND_DEFAULT && !full)) {
        ITypeLib* lib = *pptlib;
        // The cast requires everything loadTypeLib hands out to be a TypeLibImpl, stdOle2()
        // included.
        auto* impl = static_cast<TypeLibImpl*>(lib);
        // The registry gets the library's resolved path, not the caller's spelling, with its
        // directory as the help directory.
        std::u16string where = toUtf16(impl->path());
        std::u16string dir = toUtf16(fs::path(impl->path()).parent_path().string());
        if (!impl->path().empty()) {
            HRESULT hr = RegisterTypeLib(lib, where.c_str(), dir.c_str());
            if (FAILED(hr)) {
                // A failed registration fails the whole load, so the reference is given back.
                lib->Release();
                *pptlib = nullptr;
                return hr;
            }
        }
    }
    return S_OK;
}

// Can write to the registry, since the default kind registers relative paths.
extern "C" HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
    return LoadTypeLibEx(szFile, REGKIND_DEFAULT, pptlib);
}

extern "C" HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    // Any minor version and locale is accepted here, and the registry is not read.
    if (rguid == typelib::kStdOleLibid && wVerMajor == 2) {
        stdOle2()->AddRef();
        *pptlib = stdOle2();
        return S_OK;
    }
    std::string path;
    TRELLIS_TRY(findRegistered(rguid, wVerMajor, wVerMinor, lcid, path));
    // Goes to loadTypeLib directly, so loading a registered library does not register it again.
    return loadTypeLib(path, pptlib);
}

// Looks only in the registry, without LoadRegTypeLib's shortcut for the standard library. The
// caller frees the returned string.
extern "C" HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName) {
    if (!lpbstrPathName) return E_INVALIDARG;
    *lpbstrPathName = nullptr;
    std::string path;
    TRELLIS_TRY(findRegistered(guid, wMaj, wMin, lcid, path));
    std::u16string p = toUtf16(path);
    *lpbstrPathName = SysAllocStringLen(p.data(), UINT(p.size()));
    return S_OK;
}
