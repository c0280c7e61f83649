// Grovane: lists the COM+ applications running now, through the platform's MtsGrp object ("Mts.MtsGrp.1"):
// how many there are, then each one's position and name.
//
// A failed get_Count, Item or get_PackageName is reported on standard error and its result is not used:
// a failed count ends the program with exit code 1; a failed item or name skips that item.
#include <cstdio>
#include <iostream>

#include "COMAdmin.h"
#include "base/text.h"
#include "com/com.h"

namespace {

void diagnose(const char* what, HRESULT hr) {
    std::cerr << "Grovane: " << what << " failed with 0x" << std::hex << std::uppercase << uint32_t(hr) << std::dec
              << std::endl;
}

}  // namespace

int main() {
    CoInitialize(nullptr);
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(u"Mts.MtsGrp.1", &clsid))) {
        std::cout << "Could not obtain the MTSGrp CLSID. " << std::endl;
        CoUninitialize();
        return 1;
    }
    IMtsGrp* group = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                                IID_IMtsGrp, reinterpret_cast<void**>(&group))) ||
        !group) {
        std::cout << "Could not obtain an IMTSGrp pointer. " << std::endl;
        CoUninitialize();
        return 1;
    }
    int32_t count = 0;
    if (HRESULT hr = group->get_Count(&count); FAILED(hr)) {
        diagnose("get_Count", hr);
        group->Release();
        CoUninitialize();
        return 1;
    }
    std::cout << "Number of applications running is: " << count << std::endl;
    for (int32_t i = 0; i < count; ++i) {
        IUnknown* item = nullptr;
        if (HRESULT hr = group->Item(i, &item); FAILED(hr) || !item) {
            diagnose("Item", FAILED(hr) ? hr : E_POINTER);
            continue;
        }
        IMtsEvents* events = nullptr;
        if (FAILED(item->QueryInterface(IID_IMtsEvents, reinterpret_cast<void**>(&events))) || !events) {
            std::cout << "Did not support IMtsEvents." << std::endl;
        } else {
            BSTR name = nullptr;
            if (HRESULT hr = events->get_PackageName(&name); FAILED(hr)) {
                diagnose("get_PackageName", hr);
            } else {
                // The platform's multibyte code page is UTF-8.
                std::cout << "Application: " << i + 1 << " is named " << trellis::toUtf8(name) << std::endl;
                SysFreeString(name);
            }
            events->Release();
        }
        item->Release();
    }
    group->Release();
    CoUninitialize();
    return 0;
}
