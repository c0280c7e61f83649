// The alarm stand-in and Dawnet's relay, loaded into the test process on a fresh machine. The alarm runs
// on the kernel's clock, which the test replaces with a manual one and moves.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Alarm.h"
#include "Dawnet.h"
#include "com/com.h"
#include "kernel/clock.h"
#include "kernel/message.h"
// After the COM headers: fcntl.h defines LOCK_WRITE, a name of IStream's lock types.
#include "child_process.h"
#include "machine_fixture.h"

using trellis::testing::binPath;
using trellis::testing::runChild;
using trellis::testing::stagePath;

namespace {

// An IWakeup that records its calls in a shared log and answers with a chosen result.
class Sink final : public IWakeup {
public:
    Sink(std::vector<std::string>& log, std::string name, HRESULT answer = S_OK)
        : log_(log), name_(std::move(name)), answer_(answer) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWakeup) || IsEqualGUID(riid, IID_IDispatch)) {
            *ppv = static_cast<IWakeup*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // lives on the test's stack
    HRESULT GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        log_.push_back(name_ + " by Invoke");
        return S_OK;
    }
    HRESULT WakeupProcedure() override {
        log_.push_back(name_);
        return answer_;
    }
    ULONG refs = 1;

private:
    std::vector<std::string>& log_;
    std::string name_;
    HRESULT answer_;
};

class ComponentsTest : public trellis::testing::MachineTest {
protected:
    void SetUp() override {
        for (const char* s : {"Outside/Alarm/Alarm.dll", "Chapter5/Dawnet/Dawnet.dll"})
            ASSERT_EQ(runChild({binPath("regsvr"), stagePath(s)}, machine_.dir(), "regsvr").exitCode, 0) << s;
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        trellis::kernel::setClock(&clock_);
    }
    void TearDown() override {
        trellis::kernel::setClock(nullptr);
        CoUninitialize();
    }
    // Lets the thread dispatch what is due.
    void pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    trellis::kernel::ManualClock clock_;
};

TEST_F(ComponentsTest, AlarmCallsEachCallbackOnceInTheOrderOfItsTime) {
    IAlarm* alarm = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Alarm, nullptr, CLSCTX_INPROC_SERVER, IID_IAlarm, reinterpret_cast<void**>(&alarm)), S_OK);
    std::vector<std::string> log;
    Sink ten(log, "10"), two(log, "2"), now(log, "0");
    EXPECT_EQ(alarm->RequestWakeup(&ten, 10), S_OK);
    EXPECT_EQ(alarm->RequestWakeup(&two, 2), S_OK);
    EXPECT_EQ(alarm->RequestWakeup(&now, 0), S_OK);
    EXPECT_EQ(alarm->RequestWakeup(nullptr, 1), E_POINTER);
    EXPECT_TRUE(log.empty()) << "a callback came before its request returned";
    EXPECT_EQ(ten.refs, 2u);  // held until called

    // Timers have the system's 10 ms grain: a callback may come that much after its time.
    clock_.advance(10);
    pump();
    EXPECT_EQ(log, (std::vector<std::string>{"0"}));
    clock_.advance(1980);
    pump();
    EXPECT_EQ(log, (std::vector<std::string>{"0"}));
    clock_.advance(30);
    pump();
    EXPECT_EQ(log, (std::vector<std::string>{"0", "2"}));
    EXPECT_EQ(two.refs, 1u);
    clock_.advance(8000);
    pump();
    clock_.advance(60000);
    pump();
    EXPECT_EQ(log, (std::vector<std::string>{"0", "2", "10"}));
    EXPECT_EQ(ten.refs, 1u);
    EXPECT_EQ(now.refs, 1u);
    alarm->Release();
}

TEST_F(ComponentsTest, RelayForwardsToTheObjectItWasGiven) {
    _WakeupClass* relay = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WakeupClass, nullptr, CLSCTX_INPROC_SERVER, IID__WakeupClass,
                               reinterpret_cast<void**>(&relay)), S_OK);
    IWakeup* asWakeup = nullptr;
    ASSERT_EQ(relay->QueryInterface(IID_IWakeup, reinterpret_cast<void**>(&asWakeup)), S_OK);

    // Before SetAppWakeUp: run-time error 91, nothing called.
    EXPECT_EQ(asWakeup->WakeupProcedure(), HRESULT(0x800A005B));

    std::vector<std::string> log;
    Sink app(log, "app"), failing(log, "failing", E_FAIL);
    EXPECT_EQ(relay->SetAppWakeUp(&app), S_OK);
    EXPECT_EQ(app.refs, 2u);
    EXPECT_EQ(asWakeup->WakeupProcedure(), S_OK);
    EXPECT_EQ(relay->SetAppWakeUp(&failing), S_OK);
    EXPECT_EQ(app.refs, 1u) << "the earlier object was not given back";
    EXPECT_TRUE(FAILED(asWakeup->WakeupProcedure()));
    EXPECT_EQ(relay->SetAppWakeUp(nullptr), S_OK);
    EXPECT_EQ(failing.refs, 1u);
    EXPECT_EQ(asWakeup->WakeupProcedure(), HRESULT(0x800A005B));
    EXPECT_EQ(log, (std::vector<std::string>{"app", "failing"}));
    asWakeup->Release();
    relay->Release();
}

}  // namespace

// The relay's default interface has eleven slots with SetAppWakeUp in the last: the header, the type
// library and a late-bound call must all reach the same procedure there.
TEST_F(ComponentsTest, SetAppWakeUpSitsInSlotTenForTheTableAndForInvoke) {
    static_assert(sizeof(void*) == 8);
    IDispatch* relay = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WakeupClass, nullptr, CLSCTX_INPROC_SERVER, IID__WakeupClass,
                               reinterpret_cast<void**>(&relay)), S_OK);
    IWakeup* asWakeup = nullptr;
    ASSERT_EQ(relay->QueryInterface(IID_IWakeup, reinterpret_cast<void**>(&asWakeup)), S_OK);

    std::vector<std::string> log;
    Sink app(log, "app");
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_UNKNOWN;
    arg.punkVal = &app;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    EXPECT_EQ(relay->Invoke(0x60030000, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(asWakeup->WakeupProcedure(), S_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"app"}));
    asWakeup->Release();
    relay->Release();
}
