// ProgIDs (HKCR\<ProgID>\CLSID, HKCR\CLSID\{...}\ProgID) and CoTaskMemAlloc'd identifier texts.
#include <cstring>
#include <string>

#include "base/text.h"
#include "com/com.h"
#include "com/system_classes.h"
#include "registry/registry.h"

namespace {

// Returns the text as a CoTaskMemAlloc'd zero-terminated string in *out.
HRESULT taskString(std::u16string_view text, LPOLESTR* out) {
    auto* p = static_cast<OLECHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (!p) return E_OUTOFMEMORY;
    std::memcpy(p, text.data(), text.size() * sizeof(OLECHAR));
    p[text.size()] = 0;
    *out = p;
    return S_OK;
}

// A ProgID names one key directly under HKCR: not empty, no separator (which would reach other keys).
bool plausibleProgID(std::string_view id) {
    return !id.empty() && id.find('\\') == std::string_view::npos;
}

}  // namespace

extern "C" {

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    *lpclsid = CLSID_NULL;
    const std::u16string_view text(lpszProgID, trellis::length16(lpszProgID));
    if (!text.empty() && text.front() == u'{') {
        if (auto g = trellis::parseGuid(text)) {
            *lpclsid = *g;
            return S_OK;
        }
        return CO_E_CLASSSTRING;
    }
    const std::string id = trellis::toUtf8(text);
    if (!plausibleProgID(id)) return CO_E_CLASSSTRING;
    // The registry compares key names without regard to case, so "fixture.obj" finds "FIXTURE.OBJ".
    std::string clsid;
    HRESULT hr = trellis::registry::queryValue("HKCR\\" + id + "\\CLSID", "", clsid);
    if (hr == S_FALSE) {
        // A version-independent ProgID without a CLSID of its own names its current version.
        std::string current;
        hr = trellis::registry::queryValue("HKCR\\" + id + "\\CurVer", "", current);
        if (hr == S_OK && plausibleProgID(current))
            hr = trellis::registry::queryValue("HKCR\\" + current + "\\CLSID", "", clsid);
        else if (hr == S_OK)
            hr = S_FALSE;
    }
    if (hr == S_FALSE) {
        // The platform's own classes answer to their ProgIDs on every machine.
        if (auto builtIn = trellis::com::systemClassOfProgID(id)) {
            *lpclsid = *builtIn;
            return S_OK;
        }
    }
    if (hr == S_FALSE || hr == E_INVALIDARG) return CO_E_CLASSSTRING;
    if (FAILED(hr)) return hr;
    auto g = trellis::parseGuid(clsid);
    if (!g) return CO_E_CLASSSTRING;
    *lpclsid = *g;
    return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
    if (!lplpszProgID) return E_INVALIDARG;
    *lplpszProgID = nullptr;
    std::string progid;
    HRESULT hr = trellis::registry::queryValue("HKCR\\CLSID\\" + trellis::guidToString(clsid) + "\\ProgID", "", progid);
    if (hr == S_FALSE || (hr == S_OK && progid.empty())) {
        const char* builtIn = trellis::com::systemProgIDOf(clsid);
        if (!builtIn) return REGDB_E_CLASSNOTREG;
        progid = builtIn;
        hr = S_OK;
    }
    if (FAILED(hr)) return hr;
    return taskString(trellis::toUtf16(progid), lplpszProgID);
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (!lplpsz) return E_INVALIDARG;
    *lplpsz = nullptr;
    return taskString(trellis::guidToString16(rclsid), lplpsz);
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return StringFromCLSID(rclsid, lplpsz); }

}  // extern "C"
