// The queued callbacks on a fresh machine. callback and server registered with regsvr and called
// in-process (early- and late-bound), and Echoform headless: after the chapter-10 set-up each click shows
// the server's box in the server application's host and then the callback's box in the callback
// application's host; without queuing Echoform sends the user to Ortavel10.
#include "base/object.h"
#include "callback.h"
#include "com/com.h"
#include "forms/errors.h"
#include "server.h"

#include <regex>

#include "queued_apps.h"

using namespace trellis;
using namespace trellis::testing;

namespace {

// Compared whole with the box Echoform shows, so the wording, the space before the second line
// break and the \r\n pairs all count.
const std::string kNotQueued =
    "Either the CallBack or Server components have not been configured as a queued components, or\r\n"
    "the COM+ Application they reside in have not been Queue Enabled. \r\n"
    "Either mark manually rectify this, or run the Ortavel10 program.";
// A server box is this text, the message and kSending joined together. The Echoform test cuts the
// message back out by the lengths of the two constants.
const std::string kServerSays = "Server recieved the following message: ";
const std::string kSending = "\r\nSending message to Callback object.";
const std::string kCallbackSays = "Recieved Callback from server: ";

// The returned VARIANT owns its BSTR, so the caller frees it with VariantClear once the calls that
// use it are over.
VARIANT text(const char16_t* s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}

// A callback object whose operation fails with the given result and no error information.
class FailingCallback final : public Object<_CallBackObj> {
public:
    explicit FailingCallback(HRESULT hr) : hr_(hr) {}
    // The four IDispatch methods refuse, so the result and the count come from a direct
    // CallBackMethod call. A late-bound call would get E_NOTIMPL and leave calls_ at 0.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    HRESULT CallBackMethod(VARIANT) override {
        // Counted before the failure is returned, so a test can tell that the object was really
        // reached and how often.
        ++calls_;
        return hr_;
    }
    HRESULT hr_;
    int calls_ = 0;
};

// Calls both components inside the test process. Their boxes go to the journal, so a test notes
// journalSize() before a call and passes it to shownSince() afterwards to get the boxes of that
// call alone.
class CallbackComponentsTest : public QueuedAppsTest {
protected:
    void SetUp() override {
        QueuedAppsTest::SetUp();
        // The classes must be registered before create() can find them by CLSID. COM is then
        // initialized on the test's own thread, where the objects are made.
        registerStaged({kCallbackDll, kServerDll});
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override {
        // Undoes SetUp in reverse. The ComPtr locals of a test body are released by then, because
        // the body has returned before TearDown runs.
        CoUninitialize();
        QueuedAppsTest::TearDown();
    }
    template <class I>
    static ComPtr<I> create(REFCLSID clsid) {
        ComPtr<I> p;
        // A failure here is recorded without ending the test, and the pointer stays empty. Callers
        // therefore assert on the pointer before they use it.
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iidOf<I>(), p.putVoid()), S_OK);
        return p;
    }
    // The boxes shown from line `from` on, as "title|text".
    std::vector<std::string> shownSince(size_t from) const {
        std::vector<std::string> out;
        for (const ShownBox& b : boxesSince(from)) out.push_back(b.title + "|" + b.text);
        return out;
    }
};

TEST_F(CallbackComponentsTest, TheCallbackShowsTheMessageAsText) {
    auto callback = create<_CallBackObj>(CLSID_CallBackObj);
    ASSERT_TRUE(callback);
    struct Row {
        const char* name;
        VARIANT message;
        std::string shown;
    };
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_R4;
    // The nearest single-precision value is 45296.53125. The expected text is 45296.53, so the
    // number must be shown with seven significant digits and not with its full stored value.
    number.fltVal = 45296.53f;
    VARIANT empty;
    // Left as VT_EMPTY. The component must take it as an empty text and show its prefix with
    // nothing after it, not fail the call.
    VariantInit(&empty);
    Row rows[] = {
        {"a text", text(u"hello"), kCallbackSays + "hello"},
        {"a single-precision number", number, kCallbackSays + "45296.53"},
        {"nothing", empty, kCallbackSays},
    };
    for (Row& row : rows) {
        size_t from = journalSize();
        EXPECT_EQ(callback->CallBackMethod(row.message), S_OK) << row.name;
        EXPECT_EQ(shownSince(from), std::vector<std::string>{"callback|" + row.shown}) << row.name;
        // Frees the BSTR of the text row. For the number and the empty value it just resets the
        // VARIANT.
        VariantClear(&row.message);
    }
}

TEST_F(CallbackComponentsTest, TheServerShowsTheMessageThenCallsTheCallback) {
    auto server = create<_ServerCallback>(CLSID_ServerCallback);
    auto callback = create<_CallBackObj>(CLSID_CallBackObj);
    ASSERT_TRUE(server && callback);
    VARIANT m = text(u"This is a message for the server, Time: 45296.53");
    size_t from = journalSize();
    EXPECT_EQ(server->ServerMethod(callback.get(), m), S_OK);
    EXPECT_EQ(shownSince(from),
              (std::vector<std::string>{
                  "server|" + kServerSays + "This is a message for the server, Time: 45296.53" + kSending,
                  "callback|" + kCallbackSays + "This is a message for the server, Time: 45296.53"}));

    // Late-bound, as a queued call's player makes it: the callback's interface comes from the imported
    // type library.
    LPOLESTR name = const_cast<LPOLESTR>(u"ServerMethod");
    DISPID id = 0;
    ASSERT_EQ(server->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 0x60030000);
    VARIANT args[2];  // last argument first
    // A plain copy that shares the BSTR with m. Only m is cleared at the end, as clearing args[0]
    // too would free the string twice.
    args[0] = m;
    VariantInit(&args[1]);
    args[1].vt = VT_DISPATCH;
    // Borrowed without AddRef; callback keeps the object alive through the call. For that reason
    // args[1] must not be cleared either.
    args[1].pdispVal = callback.get();
    // Two positional arguments and no named ones.
    DISPPARAMS params{args, nullptr, 2, 0};
    from = journalSize();
    EXPECT_EQ(server->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    // The texts were checked by the direct call above. The count is enough to show that the
    // late-bound call reached both the server and the callback.
    EXPECT_EQ(shownSince(from).size(), 2u);
    VariantClear(&m);
}

// A callback that cannot be called: the failure is shown as its description, " - " and its number, and the
// server's call still succeeds.
TEST_F(CallbackComponentsTest, AFailingCallbackIsShownNotReturned) {
    auto server = create<_ServerCallback>(CLSID_ServerCallback);
    ASSERT_TRUE(server);
    // 0x800A0006 carries run-time error 6 in its low word, so the box shows "Overflow - 6".
    // E_UNEXPECTED has no such number inside and is shown as the whole result, 8000FFFF.
    auto overflow = ComPtr<FailingCallback>::adopt(makeObject<FailingCallback>(HRESULT(0x800A0006)));
    auto unexpected = ComPtr<FailingCallback>::adopt(makeObject<FailingCallback>(E_UNEXPECTED));
    // The numbers in the boxes are hexadecimal: a null callback is run-time error 91, shown as 5B.
    // The text for E_UNEXPECTED is taken from the forms library, so the row follows its wording.
    struct Row {
        const char* name;
        _CallBackObj* callback;
        std::string shown;
    } rows[] = {
        {"Nothing", nullptr, "Object variable or With block variable not set - 5B"},
        {"a run-time error", overflow.get(), "Overflow - 6"},
        {"another failure", unexpected.get(),
         forms::errorFromHResult(E_UNEXPECTED).description().utf8() + " - 8000FFFF"},
    };
    for (const Row& row : rows) {
        VARIANT m = text(u"hi");
        size_t from = journalSize();
        EXPECT_EQ(server->ServerMethod(row.callback, m), S_OK) << row.name;
        EXPECT_EQ(shownSince(from), (std::vector<std::string>{"server|" + kServerSays + "hi" + kSending,
                                                              "server|" + row.shown}))
            << row.name;
        VariantClear(&m);
    }
    // Exactly one call per object: the server does not try a failed callback again.
    EXPECT_EQ(overflow->calls_, 1);
    EXPECT_EQ(unexpected->calls_, 1);
}

// ---- Echoform ---------------------------------------------------------------------------------------------

class EchoformTest : public QueuedAppsTest {};

TEST_F(EchoformTest, EachClickShowsTheServersBoxThenTheCallbacksFromTheirOwnHosts) {
    runSetup();
    const std::regex message("This is a message for the server, Time: [0-9]+(\\.[0-9]+)?");
    size_t from = journalSize();
    // Two clicks make two server boxes and two callback boxes, the four waited for below.
    DialogRun run = runDialog(kEchoform, "click Callback\nclick Callback\n");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
    EXPECT_TRUE(run.windowOpened());
    EXPECT_TRUE(run.ownBoxes().empty());
    // The boxes come from other processes and may appear after Echoform has ended, so the test
    // waits for them instead of reading the journal at once.
    std::vector<ShownBox> shown = waitForHostBoxes(from, 4);
    ASSERT_EQ(shown.size(), 4u);

    // Each callback's message is one that the server was sent, and follows the server's box.
    std::vector<std::string> sent, calledBack;
    // The process ids are gathered by kind of box, so that the hosting application can be checked
    // after the loop.
    std::vector<int> serverPids, callbackPids;
    for (const ShownBox& b : shown) {
        if (b.text.rfind(kServerSays, 0) == 0) {
            ASSERT_EQ(b.text.substr(b.text.size() - kSending.size()), kSending) << b.text;
            sent.push_back(b.text.substr(kServerSays.size(), b.text.size() - kServerSays.size() - kSending.size()));
            EXPECT_TRUE(std::regex_match(sent.back(), message)) << b.text;
            EXPECT_EQ(b.title, "server");
            serverPids.push_back(b.pid);
        } else {
            ASSERT_EQ(b.text.rfind(kCallbackSays, 0), 0u) << b.text;
            // The two clicks may overlap. Server, server, callback, callback passes as well as
            // strict alternation, but a callback box that comes first fails, since 0 is not less
            // than 0.
            ASSERT_LT(calledBack.size(), sent.size()) << "a callback before its server call: " << b.text;
            calledBack.push_back(b.text.substr(kCallbackSays.size()));
            // Callbacks must come in the order of the server calls: the second callback carries
            // the second message sent.
            EXPECT_EQ(calledBack.back(), sent[calledBack.size() - 1]);
            EXPECT_EQ(b.title, "callback");
            callbackPids.push_back(b.pid);
        }
    }
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(calledBack.size(), 2u);
    for (int pid : serverPids) EXPECT_EQ(applicationOf(pid), kServerApp);
    for (int pid : callbackPids) EXPECT_EQ(applicationOf(pid), kCallbackApp);
    // The boxes must not come from Echoform's own process, which would mean that the components
    // had been created there and not in a host.
    EXPECT_NE(serverPids[0], run.pid());
    EXPECT_NE(callbackPids[0], run.pid());
}

// Either application without queuing stops Echoform at load with the three lines naming Ortavel10.
TEST_F(EchoformTest, WithoutQueuingItNamesTheSetUp) {
    // The rows share one machine and build on each other. The first needs a machine where the
    // set-up has not run, and the third relies on the set-up made by the second.
    struct Row {
        const char* name;
        std::function<void()> prepare;
    } rows[] = {
        {"registered only, the set-up never ran", [&] { registerStaged({kCallbackDll, kServerDll}); }},
        {"the server's application not queue-enabled",
         [&] {
             runSetup();
             setOnApplication(kServerApp, "QueuingEnabled", forms::Variant(false));
         }},
        {"the callback's application not queue-enabled",
         [&] {
             // Turns the server's application back on after the row before, so that the callback's
             // application is the one left without queuing.
             setOnApplication(kServerApp, "QueuingEnabled", forms::Variant(true));
             setOnApplication(kCallbackApp, "QueuingEnabled", forms::Variant(false));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        DialogRun run = runDialog(kEchoform, "click Callback\n");
        EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
        // The notice is the sole box and the exit code is 0, so this is an orderly end. No window
        // opens, and the scripted click has nothing to act on.
        EXPECT_EQ(run.ownBoxes(), std::vector<std::string>{kNotQueued});
        EXPECT_FALSE(run.windowOpened());
        // Looks from the start of the journal, so it covers the rows before this one too: no host
        // has shown a box at any point in the test.
        EXPECT_TRUE(waitForHostBoxes(0, 0).empty());
    }
}

}  // namespace
