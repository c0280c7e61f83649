// Helpers of the COM tests: an initialised scope, registration of the fixture server by writing its keys,
// and a look at whether a library is loaded.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "com/apartment.h"
#include "com/channel.h"
#include "com/com.h"
#include "fixture.h"
#include "machine_fixture.h"
#include "registry/registry.h"

namespace trellis::testing {

// CoInitializeEx for the scope; CoUninitialize at its end when it succeeded.
class ComScope {
public:
    explicit ComScope(DWORD flags = COINIT_APARTMENTTHREADED) : hr_(CoInitializeEx(nullptr, flags)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    HRESULT hr() const { return hr_; }

private:
    HRESULT hr_;
};

// Writes HKCR\CLSID\{clsid}\InprocServer32 (default: path; ThreadingModel unless model is null) and, with
// a ProgID, HKCR\<progid>\CLSID and HKCR\CLSID\{clsid}\ProgID.
inline void registerInproc(REFCLSID clsid, const std::string& path, const char* model = "Both",
                           const char* progid = nullptr, const char* key = "InprocServer32") {
    const std::string clsidText = guidToString(clsid);
    const std::string classKey = "HKCR\\CLSID\\" + clsidText;
    registry::Transaction t;
    ASSERT_EQ(t.setValue(classKey, "", "Fixture Object"), S_OK);
    ASSERT_EQ(t.setValue(classKey + "\\" + key, "", path), S_OK);
    if (model) {
        ASSERT_EQ(t.setValue(classKey + "\\" + key, "ThreadingModel", model), S_OK);
    }
    if (progid) {
        ASSERT_EQ(t.setValue(classKey + "\\ProgID", "", progid), S_OK);
        ASSERT_EQ(t.setValue(std::string("HKCR\\") + progid + "\\CLSID", "", clsidText), S_OK);
    }
    ASSERT_EQ(t.commit(), S_OK);
}

// Is the library at path loaded in this process now (without loading it)?
inline bool isLoaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// A count exported by the loaded fixture server ("FixtureLocks", "FixtureAttaches"); -1 when not loaded.
inline LONG fixtureCount(const std::string& path, const char* name) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return -1;
    auto f = reinterpret_cast<FixtureCountFunction>(dlsym(h, name));
    LONG value = f ? f() : -1;
    dlclose(h);
    return value;
}

// Runs f on a new thread (which starts with no COM state) and waits for it.
inline void onFreshThread(const std::function<void()>& f) { std::thread(f).join(); }

// Waits (generously bounded) until pred holds; false when it never did.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Once nothing of it is exported any more, frees what the apartment holds of server libraries (an
// apartment of COM's own, such as the MTA's host or the host STA, is never torn down).
inline void freeUnusedLibrariesIn(const std::shared_ptr<trellis::com::Apartment>& apartment) {
    ASSERT_TRUE(apartment);
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& e : trellis::com::exportedObjects())
            if (e.oxid == apartment->id()) return false;
        return true;
    })) << "the apartment still exports objects";
    ASSERT_EQ(apartment->execute([] { CoFreeUnusedLibrariesEx(0, 0); }), S_OK);
}

}  // namespace trellis::testing
