// The document's class object, the library's export that COM calls for it, and the library's own type
// library (its TYPELIB resource 1).
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>

#include "base/text.h"
#include "xml/dom.h"
#include "xml/objects.h"

namespace trellis::xml {
namespace {

// Supplies COM with a factory for XML documents and gives the document code type information read
// from this library's own file. The type library is loaded on first request under the mutex and
// then shared, while a factory is made anew for each request.
ITypeLib* loadedLibrary = nullptr;  // kept for the life of the process
std::mutex libraryMutex;

HRESULT typeLibrary(ITypeLib** out) {
    std::lock_guard guard(libraryMutex);
    if (!loadedLibrary) {
        Dl_info info{};
        // The address of a function in this library leads to the file it was loaded from, wherever
        // that is installed.
        if (!dladdr(reinterpret_cast<void*>(&typeLibrary), &info) || !info.dli_fname) return TYPE_E_CANTLOADLIBRARY;
        char resolved[PATH_MAX];
        std::string file = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
        std::u16string path = toUtf16(file);
        // REGKIND_NONE loads the type library without registering it.
        HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &loadedLibrary);
        if (FAILED(hr)) {
            loadedLibrary = nullptr;
            return hr;
        }
    }
    *out = loadedLibrary;
    // The caller borrows this pointer and must not release it, as no reference is added. After a
    // failure the pointer stays null and the next call tries again.
    return S_OK;
}

class DocumentClass final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return createDocument(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

HRESULT typeInfoOf(REFIID iid, ITypeInfo** out) {
    *out = nullptr;
    ITypeLib* lib = nullptr;
    HRESULT hr = typeLibrary(&lib);
    if (FAILED(hr)) return hr;
    return lib->GetTypeInfoOfGuid(iid, out);
}

HRESULT createDocument(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    try {
        // The smart pointer holds the creation reference and QueryInterface adds the caller's. If
        // the interface is refused, leaving the scope destroys the document.
        ComPtr<IXMLDOMDocument> document = ComPtr<IXMLDOMDocument>::adopt(makeObject<Document>());
        return document->QueryInterface(riid, ppv);
    } catch (const std::bad_alloc&) {
        // Turned into a result code because an exception must not cross a COM call.
        return E_OUTOFMEMORY;
    }
}

}  // namespace trellis::xml

// DllGetClassObject's signature, under the name COM's system-class table gives for this library.
extern "C" TRELLIS_EXPORT HRESULT TrellisGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

extern "C" TRELLIS_EXPORT HRESULT TrellisGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_DOMDocument)) return CLASS_E_CLASSNOTAVAILABLE;
    trellis::ComPtr<IClassFactory> factory =
        trellis::ComPtr<IClassFactory>::adopt(trellis::makeObject<trellis::xml::DocumentClass>());
    // As with a document, the caller's reference comes from this query, and a refused interface
    // frees the factory.
    return factory->QueryInterface(riid, ppv);
}
