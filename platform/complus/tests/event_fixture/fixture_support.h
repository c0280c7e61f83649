// What the event fixture libraries share: the log every object of theirs writes (one line per call, in
// the machine directory, so that a test sees calls made in any process), a class object, and
// self-registration of their classes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "EventFixture.h"
#include "base/object.h"
#include "fixture_class_object.h"
#include "base/text.h"
#include "kernel/module.h"
#include "registry/registry.h"

namespace event_fixture {

inline std::string text(BSTR b) { return b ? trellis::toUtf8(std::u16string(b, SysStringLen(b))) : std::string(); }

inline std::string number(double d) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", d);
    return buffer;
}

// One line, written whole with O_APPEND.
inline void log(const std::string& line) {
    const char* machine = std::getenv("TRELLIS_MACHINE");
    if (!machine) return;
    std::string file = std::string(machine) + "/event-fixture.log", out = line + "\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    ssize_t written = ::write(fd, out.data(), out.size());
    (void)written;
    ::close(fd);
}

// The symbol argument chooses who fails: "fail <who>" or "fail all".
inline bool failing(const std::string& who, BSTR symbol) {
    std::string s = text(symbol);
    return s == "fail " + who || s == "fail all";
}

// InprocServer32 (this library, ThreadingModel Both) of each class.
inline HRESULT registerClasses(void* anyAddressOfTheLibrary, std::initializer_list<CLSID> classes) {
    namespace registry = trellis::registry;
    std::string self = trellis::kernel::moduleFileName(trellis::kernel::moduleFromAddress(anyAddressOfTheLibrary));
    for (const CLSID& clsid : classes) {
        std::string key = "HKCR\\CLSID\\" + trellis::guidToString(clsid) + "\\InprocServer32";
        if (HRESULT hr = registry::setValue(key, "", self); FAILED(hr)) return hr;
        if (HRESULT hr = registry::setValue(key, "ThreadingModel", "Both"); FAILED(hr)) return hr;
    }
    return S_OK;
}

// IDispatch of the fixture's dual interfaces: the tests call through the vtables.
#define EVENT_FIXTURE_NO_DISPATCH                                                                      \
    HRESULT GetTypeInfoCount(UINT* n) override {                                                       \
        if (n) *n = 0;                                                                                 \
        return S_OK;                                                                                   \
    }                                                                                                  \
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }                        \
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }       \
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {    \
        return E_NOTIMPL;                                                                              \
    }

}  // namespace event_fixture
