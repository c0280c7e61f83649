// Rousel: implements IWakeup itself and asks the alarm for callbacks after 3, 2 and 1 seconds, pumping
// its messages for 6 seconds so that they arrive; each prints the program time of its arrival.
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "kernel/clock.h"
#include "kernel/message.h"
#include "kernel/sync.h"
#include "support/comdef.h"

#include "Alarm.h"

namespace {

// The program time in seconds as a single-precision number, in the shortest form of at most 6
// significant digits.
std::string programTime() {
    float seconds = float(trellis::kernel::processTicks()) / 1000.0f;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", double(seconds));
    return buf;
}

class CWakeup final : public IWakeup {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWakeup)) {
            *ppv = static_cast<IWakeup*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return ULONG(n);
    }
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (ppTInfo) *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return S_OK; }
    HRESULT WakeupProcedure() override {
        std::cout << "WakeupProcedure called at program time: " << programTime() << std::endl;
        return S_OK;
    }

private:
    LONG refs_ = 1;
};

}  // namespace

int main() {
    CWakeup* sink = new CWakeup;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    IAlarmPtr alarm;
    HRESULT hr = CoCreateInstance(CLSID_Alarm, nullptr, CLSCTX_INPROC_SERVER, IID_IAlarm, reinterpret_cast<void**>(&alarm));
    if (hr != S_OK) {
        std::cout << "Could not obtain the Alarm component " << std::endl;
        sink->Release();
        return 1;
    }

    uint64_t start = trellis::kernel::processTicks();
    try {
        alarm->RequestWakeup(sink, 3);
        alarm->RequestWakeup(sink, 2);
        alarm->RequestWakeup(sink, 1);
    } catch (const _com_error& e) {
        std::cerr << "Rousel: RequestWakeup failed with 0x" << std::hex << std::uppercase
                  << static_cast<uint32_t>(e.Error()) << std::dec << std::endl;
    }

    // Waits for input or the end of the 6 seconds rather than spinning; the loop is the same.
    MSG msg;
    for (uint64_t now = start; now - start < 6000; now = trellis::kernel::processTicks()) {
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            continue;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(6000 - (now - start)), QS_ALLINPUT);
    }

    alarm.Release();
    std::cout << "Exiting program...." << std::endl;
    sink->Release();
    return 0;
}
