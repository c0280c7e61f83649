// Queued components end to end: a queue moniker binds a recorder; its calls travel through the
// application's queue to the listener in the application's host, which plays them on a new object. The
// fixture's objects send one reply per call they get to a queue of the test's own.
#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "QueuedEchoLib.h"
#include "QueuedTallyLib.h"
#include "QueuedTargetLib.h"
#include "catalog_support.h"
#include "com/moniker.h"
#include "complus/application_host.h"
#include "complus/queued/queued.h"
#include "forms/objects.h"
#include "kernel/machine.h"
#include "msmq/queue.h"

using namespace catalog_test;
using trellis::toUtf16;
using trellis::toUtf8;
namespace complus = trellis::complus;
namespace msmq = trellis::msmq;
namespace queued = trellis::complus::queued;

namespace {

constexpr char16_t kReplies[] = u".\\private$\\queued fixture replies";
constexpr uint32_t kWaitMs = 60000;  // generous: a host may have to start first

std::string fixture(const char* name) { return std::string(QUEUED_FIXTURE_DIR) + "/" + name; }

struct Reply {
    std::string text;
    int32_t pid = 0;
};

class QueuedComponents : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        ASSERT_TRUE(msmq::createQueue(kReplies));
        auto replies = msmq::Queue::open(kReplies, msmq::kReceiveAccess);
        ASSERT_TRUE(replies);
        replies_.emplace(std::move(*replies));
        targets_ = queuedApplication(u"Queued Targets", "queued_fixture_target.dll", CLSID_QueuedTarget);
        echoes_ = queuedApplication(u"Queued Echoes", "queued_fixture_echo.dll", CLSID_QueuedEcho);
        // The tally is only registered, as a class passed by value needs to be on both sides.
        void* tally = dlopen(fixture("queued_fixture_tally.dll").c_str(), RTLD_NOW);
        ASSERT_TRUE(tally) << dlerror();
        auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(tally, "DllRegisterServer"));
        ASSERT_TRUE(reg);
        ASSERT_EQ(reg(), S_OK);
    }
    void TearDown() override {
        for (const auto& app : complus::runningApplications()) EXPECT_EQ(complus::shutdownApplication(app.appId), S_OK);
        // Whatever a host was given, it did not crash or misbehave under the sanitizers.
        for (const std::u16string& app : {targets_, echoes_}) {
            if (app.empty()) continue;
            std::ifstream log(trellis::machine::path("applications/" + trellis::guidToString(appId(app)) + ".log"));
            std::stringstream text;
            text << log.rdbuf();
            EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
            EXPECT_EQ(text.str().find("runtime error"), std::string::npos) << text.str();
        }
        replies_.reset();
        CatalogTest::TearDown();
    }

    // A server application with queuing and its listener on, holding the library, whose class's default
    // interface is marked queued. Its key.
    std::u16string queuedApplication(const std::u16string& appName, const char* library, REFCLSID clsid) {
        auto apps = top(u"Applications");
        auto app = add(apps.get());
        EXPECT_EQ(set(app.get(), u"Name", Var::text(appName)), S_OK);
        EXPECT_EQ(set(app.get(), u"Activation", Var::i4(1)), S_OK);
        EXPECT_EQ(set(app.get(), u"QueuingEnabled", Var::boolean(true)), S_OK);
        EXPECT_EQ(set(app.get(), u"QueueListenerEnabled", Var::boolean(true)), S_OK);
        save(apps.get());
        std::u16string appKey = key(app.get());
        Bstr k(appKey), dll(toUtf16(fixture(library))), none(u"");
        EXPECT_EQ(catalog_->InstallComponent(k, dll, none, none), S_OK) << toUtf8(errorDescription());
        markQueued(appKey, clsid, IID_IQueuedTarget, true);
        return appKey;
    }

    void markQueued(const std::u16string& appKey, REFCLSID clsid, REFIID iid, bool on) {
        auto comps = child(top(u"Applications").get(), u"Components", appKey);
        auto itfs = child(comps.get(), u"InterfacesForComponent", trellis::guidToString16(clsid));
        for (int32_t i = 0; i < count(itfs.get()); ++i) {
            auto itf = item(itfs.get(), i);
            if (key(itf.get()) == trellis::guidToString16(iid)) {
                EXPECT_EQ(set(itf.get(), u"QueuingEnabled", Var::boolean(on)), S_OK);
            }
        }
        save(itfs.get());
    }

    void setApplication(const std::u16string& appKey, const char16_t* property, bool value) {
        auto apps = top(u"Applications");
        for (int32_t i = 0; i < count(apps.get()); ++i) {
            auto app = item(apps.get(), i);
            if (key(app.get()) == appKey) {
                EXPECT_EQ(set(app.get(), property, Var::boolean(value)), S_OK);
            }
        }
        save(apps.get());
    }

    template <class I = IQueuedTarget>
    ComPtr<I> bind(const char16_t* name, HRESULT expected = S_OK) {
        ComPtr<I> out;
        EXPECT_EQ(CoGetObject(name, nullptr, trellis::iidOf<I>(), out.putVoid()), expected) << toUtf8(name);
        return out;
    }

    // The next reply of a fixture object, however long its host takes to start.
    Reply next() {
        auto m = replies_->receive(kWaitMs);
        EXPECT_TRUE(m && *m) << "no reply";
        if (!m || !*m) return {};
        return {toUtf8((*m)->label), (*m)->appSpecific};
    }
    std::vector<std::string> next(size_t n) {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) out.push_back(next().text);
        return out;
    }

    static GUID appId(const std::u16string& appKey) { return *trellis::parseGuid(appKey); }

    std::u16string queueOf(const char16_t* appName) {
        auto path = queued::applicationQueue(appName);
        EXPECT_TRUE(path);
        return path ? *path : u"";
    }
    void sendRaw(const std::u16string& queue, msmq::Body body) {
        auto q = msmq::Queue::open(queue, msmq::kSendAccess);
        ASSERT_TRUE(q);
        msmq::Message m;
        m.body = std::move(body);
        ASSERT_EQ(q->send(m), S_OK);
    }

    std::optional<msmq::Queue> replies_;
    std::u16string targets_, echoes_;
};

TEST_F(QueuedComponents, MonikerNamesAClassByProgIdInAnyCaseOrByClsid) {
    struct Row {
        std::u16string name;
        HRESULT expected;
    } rows[] = {
        {u"queue:/new:QueuedFixture.Target", S_OK},
        {u"QUEUE:/NEW:queuedfixture.TARGET", S_OK},
        {u"queue:/new:" + trellis::guidToString16(CLSID_QueuedTarget), S_OK},
        {u"queue:", MK_E_SYNTAX},
        {u"queue:/new:", MK_E_SYNTAX},
        {u"queue:/old:QueuedFixture.Target", MK_E_SYNTAX},
        {u"queue:ComputerName=elsewhere/new:QueuedFixture.Target", MK_E_SYNTAX},
        {u"queue:/new:No.Such.Class", MK_E_SYNTAX},
        {u"queue:/new:{not an identifier", MK_E_SYNTAX},
        // Registered, but in no application.
        {u"queue:/new:QueuedFixture.Tally", COMQC_E_APPLICATION_NOT_QUEUED},
    };
    for (const Row& row : rows) {
        auto recorder = bind(row.name.c_str(), row.expected);
        EXPECT_EQ(bool(recorder), row.expected == S_OK) << toUtf8(row.name);
    }

    // A text no provider knows is not a syntax error of any one of them: nothing of it was understood.
    ComPtr<IBindCtx> context;
    ASSERT_EQ(CreateBindCtx(0, context.put()), S_OK);
    struct Parse {
        const char16_t* name;
        HRESULT expected;
        ULONG eaten;
    } parses[] = {
        {u"elsewhere:/new:QueuedFixture.Target", MK_E_SYNTAX, 0},
        {u"queue:/new:No.Such.Class", MK_E_SYNTAX, 11},
        {u"queue:/new:QueuedFixture.Target", S_OK, 31},
    };
    for (const Parse& p : parses) {
        ULONG eaten = 99;
        ComPtr<IMoniker> moniker;
        EXPECT_EQ(MkParseDisplayName(context.get(), p.name, &eaten, moniker.put()), p.expected) << toUtf8(p.name);
        EXPECT_EQ(eaten, p.eaten) << toUtf8(p.name);
        if (p.expected != S_OK) continue;
        LPOLESTR display = nullptr;
        ASSERT_EQ(moniker->GetDisplayName(context.get(), nullptr, &display), S_OK);
        EXPECT_EQ(std::u16string(display), u"queue:/new:" + trellis::guidToString16(CLSID_QueuedTarget));
        CoTaskMemFree(display);
    }
}

TEST_F(QueuedComponents, TheRecorderAnswersOnlyTheQueuedInterfaces) {
    auto recorder = bind<IUnknown>(u"queue:/new:QueuedFixture.Target");
    ASSERT_TRUE(recorder);
    struct Row {
        const IID& iid;
        HRESULT expected;
    } rows[] = {{IID_IQueuedTarget, S_OK}, {IID_IDispatch, S_OK}, {IID_IAnswers, E_NOINTERFACE},
                {IID_ITally, E_NOINTERFACE}};
    for (const Row& row : rows) {
        ComPtr<IUnknown> face;
        EXPECT_EQ(recorder->QueryInterface(row.iid, face.putVoid()), row.expected) << trellis::guidToString(row.iid);
    }
}

TEST_F(QueuedComponents, BindingNeedsAQueuedApplicationAndInterface) {
    struct Row {
        const char* what;
        bool queuing;
        bool interfaceQueued;
        HRESULT expected;
    } rows[] = {
        {"application not queue-enabled", false, true, COMQC_E_APPLICATION_NOT_QUEUED},
        {"no interface marked queued", true, false, COMQC_E_NO_QUEUEABLE_INTERFACE},
        {"both", true, true, S_OK},
    };
    for (const Row& row : rows) {
        setApplication(targets_, u"QueuingEnabled", row.queuing);
        markQueued(targets_, CLSID_QueuedTarget, IID_IQueuedTarget, row.interfaceQueued);
        ComPtr<IQueuedTarget> recorder;
        EXPECT_EQ(CoGetObject(u"queue:/new:QueuedFixture.Target", nullptr, IID_IQueuedTarget, recorder.putVoid()),
                  row.expected)
            << row.what;
    }
}

TEST_F(QueuedComponents, CallsArePlayedOnceInOrderInTheApplicationsHost) {
    auto recorder = bind(u"queue:/new:QueuedFixture.Target");
    ASSERT_TRUE(recorder);
    // Nothing travels before the recorder goes: the calls return at once.
    EXPECT_EQ(recorder->Note(Bstr(u"hello"), 42), S_OK);
    EXPECT_EQ(recorder->NoteSmall(-3, 2.5, VARIANT_TRUE), S_OK);
    struct VariantRow {
        Var value;
        const char* played;
    };
    VariantRow variants[] = {{Var::i4(-7), "target NoteVariant i4 -7"},
                             {Var::text(u"words"), "target NoteVariant bstr words"},
                             {Var(), "target NoteVariant empty"},
                             {Var::boolean(true), "target NoteVariant bool true"}};
    for (VariantRow& row : variants) EXPECT_EQ(recorder->NoteVariant(row.value.v), S_OK) << row.played;
    // By reference, as a late-bound caller may pass it.
    Var held = Var::i2(12);
    VARIANT byRef;
    byRef.vt = VT_BYREF | VT_I2;
    byRef.piVal = &held.v.iVal;
    EXPECT_EQ(recorder->NoteVariant(byRef), S_OK);
    // What cannot travel is refused at the call and leaves the other calls as they are.
    Var array;
    array.v.vt = VT_ARRAY | VT_UI1;
    array.v.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
    EXPECT_EQ(recorder->NoteVariant(array.v), DISP_E_BADVARTYPE);
    // Late-bound, through the recorder's IDispatch.
    ComPtr<IDispatch> late;
    ASSERT_EQ(recorder->QueryInterface(IID_IDispatch, late.putVoid()), S_OK);
    VARIANT args[2];
    args[1].vt = VT_BSTR, args[1].bstrVal = SysAllocString(u"late");
    args[0].vt = VT_I4, args[0].lVal = 9;
    DISPPARAMS params{args, nullptr, 2, 0};
    EXPECT_EQ(late->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    SysFreeString(args[1].bstrVal);
    late.reset();
    recorder.reset();

    Reply first = next();
    EXPECT_EQ(first.text, "target Note hello 42");
    EXPECT_NE(first.pid, int32_t(getpid())) << "played in the client's process";
    std::vector<std::string> expected{"target NoteSmall -3 2.5 true"};
    for (const VariantRow& row : variants) expected.push_back(row.played);
    expected.push_back("target NoteVariant i2 12");
    expected.push_back("target Note late 9");
    EXPECT_EQ(next(expected.size()), expected);

    // Played once: the next recorder's call is the next reply.
    auto again = bind(u"queue:/new:QueuedFixture.Target");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Note(Bstr(u"second"), 2), S_OK);
    again.reset();
    Reply second = next();
    EXPECT_EQ(second.text, "target Note second 2");
    EXPECT_EQ(second.pid, first.pid) << "one host per application";
}

TEST_F(QueuedComponents, AStreamPersistentObjectArrivesWithItsState) {
    ComPtr<ITally> tally;
    ASSERT_EQ(CoCreateInstance(CLSID_Tally, nullptr, CLSCTX_INPROC_SERVER, IID_ITally, tally.putVoid()), S_OK);
    ASSERT_EQ(tally->Add(5), S_OK);
    ASSERT_EQ(tally->Add(7), S_OK);
    auto recorder = bind(u"queue:/new:QueuedFixture.Target");
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->TakeTally(tally.get()), S_OK);
    // What is recorded is the state at the call, not a reference to the caller's object.
    ASSERT_EQ(tally->Add(100), S_OK);
    Var inVariant;
    inVariant.v.vt = VT_UNKNOWN;
    inVariant.v.punkVal = tally.get();
    tally->AddRef();
    EXPECT_EQ(recorder->NoteVariant(inVariant.v), S_OK);
    EXPECT_EQ(recorder->TakeTally(nullptr), S_OK);

    // An object that cannot save itself cannot travel: that one call is refused.
    class Plain final : public trellis::Object<ITally> {
    public:
        HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
        HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
        HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
        HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
            return E_NOTIMPL;
        }
        HRESULT Add(int32_t) override { return S_OK; }
        HRESULT Total(int32_t* t) override {
            *t = 1;
            return S_OK;
        }
    };
    auto plain = ComPtr<ITally>::adopt(trellis::makeObject<Plain>());
    EXPECT_EQ(recorder->TakeTally(plain.get()), COMQC_E_NO_IPERSISTSTREAM);
    recorder.reset();
    EXPECT_EQ(next(3), (std::vector<std::string>{"target TakeTally 12", "target NoteVariant object tally 112",
                                                 "target TakeTally none"}));
}

TEST_F(QueuedComponents, ARecorderPassedAlongIsCalledBackThroughItsOwnQueue) {
    auto echo = bind(u"queue:/new:queuedfixture.echo");
    auto target = bind(u"queue:/new:QueuedFixture.Target");
    ASSERT_TRUE(echo && target);
    EXPECT_EQ(target->Relay(echo.get(), Bstr(u"ping")), S_OK);
    target.reset();
    echo.reset();  // had no calls of its own: sends nothing
    Reply relayed = next();
    EXPECT_EQ(relayed.text, "target Relay 00000000");
    Reply back = next();
    EXPECT_EQ(back.text, "echo Note ping 2");
    EXPECT_NE(back.pid, relayed.pid) << "the callback runs in its own application's host";
    EXPECT_NE(back.pid, int32_t(getpid()));
}

TEST_F(QueuedComponents, MessagesThatCannotBePlayedAreSetAsideAndTheNextOnePlays) {
    const std::u16string queue = queueOf(u"Queued Targets");
    auto note = [](const char16_t* text, int32_t n) {
        queued::RecordedValue t, v;
        t.vt = VT_BSTR, t.text = text;
        v.vt = VT_I4, v.bits = uint32_t(n);
        return queued::RecordedCall{IID_IQueuedTarget, 7, 1, {t, v}};
    };
    auto message = [&](REFCLSID clsid, queued::RecordedCall call) {
        return msmq::Body::fromBytes(queued::encodeMessage({appId(targets_), clsid, {std::move(call)}}));
    };
    auto wrongSlot = note(u"x", 1);
    wrongSlot.slot = 40;
    auto wrongValue = note(u"x", 1);
    wrongValue.arguments[1].vt = VT_R8;
    auto notQueued = note(u"x", 1);
    notQueued.iid = IID_IAnswers;
    notQueued.arguments.clear();
    // A recorder travels by its display name; only a queue moniker's may be bound again.
    queued::RecordedValue elsewhere, text;
    elsewhere.vt = VT_DISPATCH;
    elsewhere.object.form = queued::ObjectValue::Recorder;
    elsewhere.object.displayName = u"elsewhere:/new:QueuedFixture.Echo";
    text.vt = VT_BSTR;
    queued::RecordedCall otherMoniker{IID_IQueuedTarget, 10, 4, {elsewhere, text}};
    struct Row {
        const char* what;
        msmq::Body body;
    } rows[] = {
        {"not a message", msmq::Body::fromBytes(std::vector<uint8_t>{1, 2, 3})},
        {"a text body", msmq::Body::fromString(u"TRQC")},
        {"a class of another application", message(CLSID_QueuedEcho, note(u"x", 1))},
        {"a slot the interface does not have", message(CLSID_QueuedTarget, wrongSlot)},
        {"a value of the wrong kind", message(CLSID_QueuedTarget, wrongValue)},
        {"an interface that is not queued", message(CLSID_QueuedTarget, notQueued)},
        {"a recorder named by another kind of moniker", message(CLSID_QueuedTarget, otherMoniker)},
    };
    // Sent while no host runs; the recorder's message after them starts one.
    for (Row& row : rows) sendRaw(queue, row.body);
    auto recorder = bind(u"queue:/new:QueuedFixture.Target");
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->Note(Bstr(u"after"), 1), S_OK);
    recorder.reset();
    EXPECT_EQ(next().text, "target Note after 1");

    auto deadPath = queued::deadLetterQueue(u"Queued Targets");
    ASSERT_TRUE(deadPath);
    EXPECT_EQ(*deadPath, u".\\private$\\Queued Targets_deadqueue");
    auto dead = msmq::Queue::open(*deadPath, msmq::kReceiveAccess);
    ASSERT_TRUE(dead);
    for (const Row& row : rows) {
        auto m = dead->receive(kWaitMs);
        ASSERT_TRUE(m && *m) << row.what;
        EXPECT_EQ((*m)->label, u"bad message") << row.what;
        EXPECT_EQ((*m)->body.type, row.body.type) << row.what;
        EXPECT_EQ((*m)->body.bytes, row.body.bytes) << row.what;
        EXPECT_LT((*m)->appSpecific, 0) << row.what;
    }
}

TEST_F(QueuedComponents, AFailedCallIsLoggedSetAsideAndNotTriedAgain) {
    auto recorder = bind(u"queue:/new:QueuedFixture.Target");
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->Fail(int32_t(0x80004005)), S_OK);
    EXPECT_EQ(recorder->Note(Bstr(u"never"), 0), S_OK);
    recorder.reset();
    auto after = bind(u"queue:/new:QueuedFixture.Target");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Note(Bstr(u"next"), 3), S_OK);
    after.reset();
    // The failed call's message stops there; the next message plays.
    EXPECT_EQ(next(2), (std::vector<std::string>{"target Fail", "target Note next 3"}));

    auto dead = msmq::Queue::open(*queued::deadLetterQueue(u"Queued Targets"), msmq::kReceiveAccess);
    ASSERT_TRUE(dead);
    auto m = dead->receive(kWaitMs);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->label, u"failed call");
    EXPECT_EQ((*m)->appSpecific, int32_t(0x80004005));
    auto decoded = queued::decodeMessage((*m)->body.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->calls.size(), 2u);

    std::ifstream log(trellis::machine::path("applications/" + trellis::guidToString(appId(targets_)) + ".log"));
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("call 1 of 2"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("80004005"), std::string::npos) << text.str();
}

TEST_F(QueuedComponents, MessagesSentWhileNoHostRunsArePlayedWhenOneStarts) {
    setApplication(targets_, u"QueueListenerEnabled", false);  // the recorder starts no host now
    auto recorder = bind(u"queue:/new:QueuedFixture.Target");
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->Note(Bstr(u"waiting"), 1), S_OK);
    recorder.reset();
    EXPECT_TRUE(complus::runningApplications().empty());
    // A host without its listener leaves the message where it is.
    ASSERT_EQ(complus::startApplication(appId(targets_)), S_OK);
    auto peeker = msmq::Queue::open(queueOf(u"Queued Targets"), msmq::kPeekAccess);
    ASSERT_TRUE(peeker);
    auto waiting = peeker->peek(0);
    ASSERT_TRUE(waiting && *waiting) << "the message left the queue";
    ASSERT_EQ(complus::shutdownApplication(appId(targets_)), S_OK);

    setApplication(targets_, u"QueueListenerEnabled", true);
    ASSERT_EQ(complus::startApplication(appId(targets_)), S_OK);
    EXPECT_EQ(next().text, "target Note waiting 1");
}

TEST_F(QueuedComponents, GetObjectOfTheFormsRunTimeBindsTheMoniker) {
    using trellis::forms::GetObject;
    using trellis::forms::RuntimeError;
    using trellis::forms::String;
    auto bound = GetObject(String(u"queue:/new:QueuedFixture.Target"), String());
    ASSERT_TRUE(bound.isObject());
    ComPtr<IQueuedTarget> recorder;
    ASSERT_EQ(bound.object()->QueryInterface(IID_IQueuedTarget, recorder.putVoid()), S_OK);
    struct Row {
        const char16_t* path;
        int32_t number;
    } rows[] = {
        {u"queue:/new:QueuedFixture.Tally", int32_t(0x80110600)},
        {u"queue:/new:No.Such.Class", int32_t(0x800401E4)},
        {u"C:\\Documents\\Book1.xls", 432},
    };
    for (const Row& row : rows) {
        try {
            GetObject(String(row.path), String());
            ADD_FAILURE() << toUtf8(row.path) << " bound";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.number(), row.number) << toUtf8(row.path);
        }
    }
}

}  // namespace
