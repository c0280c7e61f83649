// A separate process that writes the catalog through the administration objects, for the tests of
// several writers and of a writer that dies inside SaveChanges.
//   catalog_tool add <prefix> <count>   adds applications <prefix>1 .. <prefix><count>, one save each
//   catalog_tool die-in-save <name>     adds an application and dies inside its SaveChanges
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "COMAdmin.h"
#include "base/object.h"
#include "base/text.h"
#include "com/com.h"
#include "complus/testing.h"

using trellis::ComPtr;

namespace {

ComPtr<ICatalogCollection> applications(ICOMAdminCatalog* catalog) {
    ComPtr<IDispatch> d;
    BSTR name = SysAllocString(u"Applications");
    catalog->GetCollection(name, d.put());
    SysFreeString(name);
    ComPtr<ICatalogCollection> apps;
    if (d) d->QueryInterface(IID_ICatalogCollection, apps.putVoid());
    return apps;
}

HRESULT addApplication(ICatalogCollection* apps, const std::string& appName) {
    ComPtr<IDispatch> d;
    HRESULT hr = apps->Add(d.put());
    if (FAILED(hr)) return hr;
    ComPtr<ICatalogObject> app;
    d->QueryInterface(IID_ICatalogObject, app.putVoid());
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(trellis::toUtf16(appName).c_str());
    BSTR prop = SysAllocString(u"Name");
    hr = app->put_Value(prop, v);
    SysFreeString(prop);
    VariantClear(&v);
    if (FAILED(hr)) return hr;
    int32_t n = 0;
    return apps->SaveChanges(&n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string command = argv[1];
    if (FAILED(CoInitialize(nullptr))) return 2;
    ComPtr<ICOMAdminCatalog> catalog;
    if (FAILED(CoCreateInstance(CLSID_COMAdminCatalog, nullptr, CLSCTX_INPROC_SERVER, IID_ICOMAdminCatalog,
                                catalog.putVoid())))
        return 2;
    auto apps = applications(catalog.get());
    if (!apps || FAILED(apps->Populate())) return 2;
    if (command == "add" && argc == 4) {
        int count = std::atoi(argv[3]);
        for (int i = 1; i <= count; ++i) {
            HRESULT hr = addApplication(apps.get(), argv[2] + std::to_string(i));
            if (FAILED(hr)) {
                std::printf("save %d failed: 0x%08X\n", i, unsigned(hr));
                return 1;
            }
        }
        return 0;
    }
    if (command == "die-in-save") {
        trellis::complus::testing::setBeforeCommitHook([] { _exit(3); });
        addApplication(apps.get(), argv[2]);
        return 1;  // not reached: the hook ends the process inside the transaction
    }
    return 2;
}
