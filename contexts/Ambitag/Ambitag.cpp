// Ambitag: the module, its object map, the entry point and the four exports.
#include "CVBGUID.h"

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_VBGUID, CVBGUID)
END_OBJECT_MAP()

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID /*lpReserved*/) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        _Module.Init(ObjectMap, hInstance, &LIBID_AMBITAGLib);
        DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        _Module.Term();
    }
    return TRUE;
}

// Used to determine whether the library can be unloaded by COM.
STDAPI DllCanUnloadNow() { return (_Module.GetLockCount() == 0) ? S_OK : S_FALSE; }

// Returns a class factory to create an object of the requested type.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return _Module.GetClassObject(rclsid, riid, ppv); }

// Adds entries to the system registry: the class's script and the type library.
STDAPI DllRegisterServer() { return _Module.RegisterServer(TRUE); }

// Removes entries from the system registry.
STDAPI DllUnregisterServer() { return _Module.UnregisterServer(TRUE); }
