// Events from objects (WithEvents) against a source in the test's apartment, and GetObject of a running
// object.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/object.h"
#include "com/com.h"
#include "forms/events.h"
#include "forms/objects.h"
#include "machine_fixture.h"
#include "registry/registry.h"

using namespace trellis;
using namespace trellis::forms;

namespace {

constexpr IID kEvents{0x3E1F7A21, 0x6C0B, 0x4D2E, {0x9A, 0x10, 0x55, 0x66, 0x77, 0x88, 0x99, 0x01}};
// Differs from kEvents in the last byte only. A source built with it has a connection point, but
// not the one the holder asks for.
constexpr IID kOtherEvents{0x3E1F7A21, 0x6C0B, 0x4D2E, {0x9A, 0x10, 0x55, 0x66, 0x77, 0x88, 0x99, 0x02}};
constexpr CLSID kRunning{0x3E1F7A21, 0x6C0B, 0x4D2E, {0x9A, 0x10, 0x55, 0x66, 0x77, 0x88, 0x99, 0x03}};

// A source with one connection point for `events` (or none). It calls its sinks when told to.
class Source final : public Object<IDispatch, IConnectionPointContainer, IConnectionPoint> {
public:
    // The defaults make a source that connects. Passing false for container hides the container
    // interface, and a failing adviseResult makes Advise refuse, which gives the two other ways a
    // connection can fail.
    explicit Source(IID events, bool container = true, HRESULT adviseResult = S_OK)
        : events_(events), container_(container), adviseResult_(adviseResult) {}

    size_t connections() const { return sinks_.size(); }
    // Calls member id of every sink with the arguments given first to last.
    void fire(DISPID id, std::vector<VARIANT> args) {
        // DISPPARAMS holds its arguments last to first, so {5, "x"} is passed as {"x", 5} and the
        // handler sees 5 at index 0 again.
        std::reverse(args.begin(), args.end());
        DISPPARAMS params{args.data(), nullptr, UINT(args.size()), 0};
        // Walks a copy of the map, so a sink that disconnects during its call cannot invalidate
        // the iteration, and the copied pointers keep the sinks alive until the loop ends.
        for (auto& [cookie, sink] : std::map<DWORD, ComPtr<IDispatch>>(sinks_))
            sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    }

    HRESULT GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override {
        *pp = nullptr;
        // The output pointer is already null here, as COM asks of a failing call. On success the
        // caller gets a reference of its own, hence the AddRef.
        if (!IsEqualIID(riid, events_)) return CONNECT_E_NOCONNECTION;
        *pp = this;
        AddRef();
        return S_OK;
    }
    HRESULT GetConnectionInterface(IID* iid) override { return *iid = events_, S_OK; }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** pp) override {
        *pp = this;
        AddRef();
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        *cookie = 0;
        if (FAILED(adviseResult_)) return adviseResult_;
        ComPtr<IDispatch> events;
        // Asks the sink for the event interface itself and not just for IDispatch, so a sink made
        // for other events is turned away.
        if (FAILED(sink->QueryInterface(events_, events.putVoid()))) return CONNECT_E_CANNOTCONNECT;
        *cookie = next_++;
        sinks_[*cookie] = events;
        return S_OK;
    }
    // erase returns how many entries it removed, so a cookie that is unknown or already used up
    // gives CONNECT_E_NOCONNECTION. Removing the entry also releases the sink.
    HRESULT Unadvise(DWORD cookie) override { return sinks_.erase(cookie) ? S_OK : CONNECT_E_NOCONNECTION; }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // The class derives from the container interface in any case, so leaving it out has to be
        // done here, where callers ask for it.
        if (!container_ && IsEqualIID(riid, IID_IConnectionPointContainer)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return Object::QueryInterface(riid, ppv);
    }

private:
    IID events_;
    bool container_;
    HRESULT adviseResult_;
    // Starts at 1 so that no connection gets cookie 0, the value Advise returns when it fails.
    DWORD next_ = 1;
    std::map<DWORD, ComPtr<IDispatch>> sinks_;
};

VARIANT i4(int32_t v) {
    VARIANT x;
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}

class EventsTest : public ::testing::Test {
protected:
    // As a member, the machine is made before SetUp and goes after TearDown, so it is there for
    // the whole time COM is initialized.
    trellis::testing::ScopedMachine machine_;
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    // Objects local to a test body are released when the body ends, which is before this call; a
    // COM pointer kept as a fixture member would outlive it.
    void TearDown() override { CoUninitialize(); }
    static ComPtr<Source> source(IID events = kEvents, bool container = true, HRESULT advise = S_OK) {
        return ComPtr<Source>::adopt(makeObject<Source>(events, container, advise));
    }
};

TEST_F(EventsTest, HandlersGetTheArgumentsOfTheirEvent) {
    auto s = source();
    std::vector<std::string> calls;
    WithEvents<IDispatch> holder(kEvents);
    holder.on(1, [&](EventArguments& a) { calls.push_back("one " + a.at(0).toString().utf8() + " " + a.at(1).toString().utf8()); });
    holder.on(2, [&](EventArguments& a) {
        calls.push_back("two " + a.at(0).toString().utf8());
        a.at(0) = Variant(int32_t(99));  // goes back through a reference argument
    });
    // Assigning the object makes the connection; the handlers were set before it and are already
    // in place when the first event comes.
    holder = ComPtr<IDispatch>(static_cast<IDispatch*>(s.get()));
    ASSERT_TRUE(holder.connected());
    EXPECT_EQ(s->connections(), 1u);

    VARIANT text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"x");
    s->fire(1, {i4(5), text});
    // fire() got a plain copy of the VARIANT that shares the same string, so the string is freed
    // once, here, after the call.
    VariantClear(&text);
    // The argument is a reference to target. The handler first reads 7, which gives "two 7", and
    // then assigns 99, which must arrive in target itself.
    VARIANT ref, target = i4(7);
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &target;
    s->fire(2, {ref});
    EXPECT_EQ(target.vt, VT_I4);
    EXPECT_EQ(target.lVal, 99);
    s->fire(3, {});  // no handler: nothing happens
    EXPECT_EQ(calls, (std::vector<std::string>{"one 5 x", "two 7"}));
}

TEST_F(EventsTest, ReplacingOrReleasingTheObjectDisconnects) {
    auto first = source(), second = source();
    int heard = 0;
    {
        WithEvents<IDispatch> holder(kEvents);
        holder.on(1, [&](EventArguments&) { ++heard; });
        holder = ComPtr<IDispatch>(static_cast<IDispatch*>(first.get()));
        holder = ComPtr<IDispatch>(static_cast<IDispatch*>(second.get()));
        EXPECT_EQ(first->connections(), 0u);
        EXPECT_EQ(second->connections(), 1u);
        // The first source has no sink any more, so only the event of the second one counts and
        // heard ends at 1.
        first->fire(1, {});
        second->fire(1, {});
        EXPECT_EQ(heard, 1);
        holder = nullptr;
        EXPECT_FALSE(holder);
        EXPECT_EQ(second->connections(), 0u);
        // A holder that was emptied can take an object again. This connection is left open so that
        // the end of the scope has something to disconnect.
        holder = ComPtr<IDispatch>(static_cast<IDispatch*>(first.get()));
        EXPECT_EQ(first->connections(), 1u);
    }
    EXPECT_EQ(first->connections(), 0u);  // the holder went
}

TEST_F(EventsTest, ObjectsThatCannotBeConnected) {
    // An object without a matching connection point gives error 459, whether it lacks the
    // container or only the interface. A refusal by Advise keeps its own HRESULT as the number.
    const struct {
        const char* name;
        ComPtr<Source> object;
        int32_t number;
    } cases[] = {
        {"no connection points", source(kEvents, false), 459},
        {"no point for the events", source(kOtherEvents), 459},
        {"Advise refused", source(kEvents, true, CONNECT_E_ADVISELIMIT), int32_t(CONNECT_E_ADVISELIMIT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connected source for each case, so that a holder already in use is what the
        // failing assignment meets.
        auto connected = source();
        WithEvents<IDispatch> holder(kEvents);
        holder = ComPtr<IDispatch>(static_cast<IDispatch*>(connected.get()));
        try {
            holder = ComPtr<IDispatch>(static_cast<IDispatch*>(c.object.get()));
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.number(), c.number);
        }
        // The holder keeps the object it had, still connected.
        EXPECT_EQ(holder.get(), static_cast<IDispatch*>(connected.get()));
        EXPECT_EQ(connected->connections(), 1u);
        // The rejected object must not be left with a sink.
        EXPECT_EQ(c.object->connections(), 0u);
    }
}

TEST_F(EventsTest, GetObjectFindsTheRunningObjectOfTheClass) {
    ASSERT_EQ(registry::setValue("HKCR\\Fixture.Running\\CLSID", "", guidToString(kRunning)), S_OK);
    auto s = source();
    // The path is optional because a missing one and an empty one mean different things to
    // GetObject, as the calls below show.
    auto expectError = [](const std::optional<String>& path, const String& cls, int32_t number) {
        try {
            GetObject(path, cls);
            ADD_FAILURE() << cls.utf8() << ": no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.number(), number) << cls.utf8();
        }
    };
    expectError(std::nullopt, "No.Such.Class", 429);
    expectError(std::nullopt, "fixture.running", 429);  // known, not running
    // With a file path the number is 432 and not 429, although the class is the same.
    expectError(String("C:\\book.xls"), "fixture.running", 432);
    DWORD cookie = 0;
    // A strong registration holds its own reference to the object until it is revoked, and the
    // cookie is needed for that.
    ASSERT_EQ(RegisterActiveObject(static_cast<IDispatch*>(s.get()), kRunning, ACTIVEOBJECT_STRONG, &cookie), S_OK);
    // An empty path asks for a new object, not the running one (and the class has no server).
    expectError(String(""), "fixture.running", 429);
    Variant found = GetObject(std::nullopt, "FIXTURE.RUNNING");
    EXPECT_TRUE(sameObject(found.object(), static_cast<IDispatch*>(s.get())));
    found = Variant();
    ASSERT_EQ(RevokeActiveObject(cookie, nullptr), S_OK);
    // The same call that succeeded fails again once the registration is gone, so the object did
    // come from the table of running objects.
    expectError(std::nullopt, "fixture.running", 429);
}

}  // namespace
