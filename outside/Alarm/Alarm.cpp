// The alarm: RequestWakeup keeps the callback and returns at once; the callback's WakeupProcedure is
// called later, on the requesting thread, from a thread timer that fires while that thread dispatches its
// messages. Each thread keeps its open requests ordered by due time (ties: the order of the requests) and
// one timer set for the earliest, so callbacks come in the order of their times, each exactly once.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernel/clock.h"
#include "kernel/message.h"
#include "templates/atlbase.h"
#include "templates/atlcom.h"

#include "Alarm.h"
#include "resource.h"

extern CComModule _Module;

namespace {

struct Request {
    uint64_t due;  // kernel ticks
    uint64_t order;
    IWakeup* callback;  // one reference, given back after the call
};

// The open requests of one thread and its timer.
struct ThreadAlarms {
    std::vector<Request> open;  // sorted by (due, order)
    UINT_PTR timer = 0;
    uint64_t next = 0;
};

thread_local ThreadAlarms t_alarms;

void CALLBACK onTimer(HWND, UINT, UINT_PTR, DWORD);

// Sets the thread's timer for its earliest request (or stops it when none is open).
void rearm() {
    ThreadAlarms& a = t_alarms;
    if (a.open.empty()) {
        if (a.timer) KillTimer(nullptr, a.timer);
        a.timer = 0;
        return;
    }
    uint64_t now = GetTickCount64();
    uint64_t wait = a.open.front().due > now ? a.open.front().due - now : 0;
    UINT elapse = UINT(std::clamp<uint64_t>(wait, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
    a.timer = SetTimer(nullptr, a.timer, elapse, onTimer);
}

void CALLBACK onTimer(HWND, UINT, UINT_PTR, DWORD) {
    ThreadAlarms& a = t_alarms;
    // One due request per turn: a callback may pump messages itself, and the rest wait for the next.
    uint64_t now = GetTickCount64();
    if (!a.open.empty() && a.open.front().due <= now) {
        Request r = a.open.front();
        a.open.erase(a.open.begin());
        rearm();
        r.callback->WakeupProcedure();
        r.callback->Release();
        _Module.Unlock();
        if (!a.open.empty() && a.open.front().due <= GetTickCount64()) rearm();
        return;
    }
    rearm();
}

}  // namespace

class ATL_NO_VTABLE CAlarm : public IDispatchImpl<IAlarm, &IID_IAlarm, &LIBID_ALARMLib>,
                             public CComObjectRootEx<CComSingleThreadModel>,
                             public CComCoClass<CAlarm, &CLSID_Alarm> {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_ALARM)

    BEGIN_COM_MAP(CAlarm)
    COM_INTERFACE_ENTRY(IAlarm)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    // Requests of 0 or fewer seconds are due at once: they fire at the thread's next dispatch.
    STDMETHOD(RequestWakeup)(IWakeup* callback, int32_t seconds) {
        if (!callback) return E_POINTER;
        static thread_local uint64_t order = 0;
        uint64_t due = GetTickCount64() + uint64_t(std::max<int32_t>(seconds, 0)) * 1000;
        Request r{due, order++, callback};
        ThreadAlarms& a = t_alarms;
        auto at = std::upper_bound(a.open.begin(), a.open.end(), r, [](const Request& x, const Request& y) {
            return x.due != y.due ? x.due < y.due : x.order < y.order;
        });
        callback->AddRef();
        // The module stays loaded while a timer may still call into it.
        _Module.Lock();
        a.open.insert(at, r);
        rearm();
        if (!a.timer) {
            a.open.erase(std::find_if(a.open.begin(), a.open.end(), [&](const Request& x) { return x.order == r.order; }));
            callback->Release();
            _Module.Unlock();
            return E_FAIL;
        }
        return S_OK;
    }
};

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Alarm, CAlarm)
END_OBJECT_MAP()

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID /*lpReserved*/) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        _Module.Init(ObjectMap, hInstance, &LIBID_ALARMLib);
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
