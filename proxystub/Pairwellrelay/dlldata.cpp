// Pairwellrelay's exports and entry point: they hand the proxy file list, the proxy/stub class and the
// factory record to the run time.
#include "Pairwellrelay.h"

namespace {

const ProxyFileInfo* const aProxyFileList[] = {
    &Pairwell_ProxyFileInfo,
    nullptr,
};

// The proxy/stub class is the IID of the first interface of the first proxy file.
const CLSID* const pclsidProxyStub = &IID_INonOle2;

HINSTANCE hProxyDll = nullptr;

}  // namespace

CStdPSFactoryBuffer gPFactory = {};

ULONG CStdStubBuffer_Release(IRpcStubBuffer* This) {
    return NdrCStdStubBuffer_Release(This, reinterpret_cast<IPSFactoryBuffer*>(&gPFactory));
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID /*lpvReserved*/) {
    if (fdwReason == DLL_PROCESS_ATTACH) {
        hProxyDll = hinstDLL;
        DisableThreadLibraryCalls(hinstDLL);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return NdrDllGetClassObject(rclsid, riid, ppv, aProxyFileList, pclsidProxyStub, &gPFactory);
}

STDAPI DllCanUnloadNow() { return NdrDllCanUnloadNow(&gPFactory); }

extern "C" TRELLIS_EXPORT void GetProxyDllInfo(const ProxyFileInfo* const** pInfo, const CLSID** pId) {
    *pInfo = aProxyFileList;
    *pId = pclsidProxyStub;
}

STDAPI DllRegisterServer() { return NdrDllRegisterProxy(hProxyDll, aProxyFileList, pclsidProxyStub); }

STDAPI DllUnregisterServer() { return NdrDllUnregisterProxy(hProxyDll, aProxyFileList, pclsidProxyStub); }
