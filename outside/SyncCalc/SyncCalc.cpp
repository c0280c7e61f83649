// SyncCalc: a stateless power calculator, registered "both" so that any apartment may create it, and
// marshaled between apartments by its type library.
//
// Built a second time with SYNCCALC_TRACE for the tests: every Power call then appends
// "<pid> <tid> <base> <exponent>" to synccalc.trace in the machine directory, so that a test can see on
// which thread each call ran.
#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "SyncCalc.h"
#include "resource.h"

#ifdef SYNCCALC_TRACE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel/thread.h"
#endif

class ATL_NO_VTABLE CSyncCalc : public IDispatchImpl<ISyncCalc, &IID_ISyncCalc, &LIBID_SYNCCALCLib>,
                                public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CSyncCalc, &CLSID_SyncCalc> {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_SYNCCALC)

    BEGIN_COM_MAP(CSyncCalc)
    COM_INTERFACE_ENTRY(ISyncCalc)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    // Integer power by repeated multiplication; wraps as 32-bit arithmetic does. Negative exponents
    // give 0 (no integer result), except for the bases 1 and -1.
    STDMETHOD(Power)(int32_t base, int32_t exponent, int32_t* result) {
        if (!result) return E_POINTER;
#ifdef SYNCCALC_TRACE
        trace(base, exponent);
#endif
        uint32_t r = 1;
        if (exponent < 0) {
            r = base == 1 ? 1u : base == -1 ? ((exponent & 1) ? uint32_t(-1) : 1u) : 0u;
        } else {
            for (int32_t i = 0; i < exponent; ++i) r *= static_cast<uint32_t>(base);
        }
        *result = static_cast<int32_t>(r);
        return S_OK;
    }

private:
#ifdef SYNCCALC_TRACE
    static void trace(int32_t base, int32_t exponent) {
        const char* machine = std::getenv("TRELLIS_MACHINE");
        if (!machine) return;
        std::string file = std::string(machine) + "/synccalc.trace";
        char line[96];
        int n = std::snprintf(line, sizeof line, "%u %u %d %d\n", unsigned(GetCurrentProcessId()),
                              unsigned(GetCurrentThreadId()), base, exponent);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0) return;
        ssize_t written = ::write(fd, line, size_t(n));
        (void)written;
        ::close(fd);
    }
#endif
};

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_SyncCalc, CSyncCalc)
END_OBJECT_MAP()

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID /*lpReserved*/) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        _Module.Init(ObjectMap, hInstance, &LIBID_SYNCCALCLib);
        DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        _Module.Term();
    }
    return TRUE;
}

STDAPI DllCanUnloadNow() { return (_Module.GetLockCount() == 0) ? S_OK : S_FALSE; }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return _Module.GetClassObject(rclsid, riid, ppv); }
STDAPI DllRegisterServer() { return _Module.RegisterServer(TRUE); }
STDAPI DllUnregisterServer() { return _Module.UnregisterServer(TRUE); }
