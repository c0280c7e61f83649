// Object contexts: what a configured object's context says (ids, activity, transaction, security), where
// the objects it creates live, votes and just-in-time activation, transactions with a resource enlisted
// through the platform's seam, the call policies, and the interceptor between processes. The probe
// classes of contexts_fixture/ are installed through the administration objects.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>
#include <fstream>
#include <thread>

#include "ContextsFixture.h"
#include "automation/typelib.h"
#include "catalog_support.h"
#include "complus/application_host.h"
#include "complus/contexts.h"

namespace {

using namespace catalog_test;
using trellis::guidToString16;
using trellis::toUtf16;
using trellis::toUtf8;
namespace complus = trellis::complus;

// Exercises object contexts from the client side, through probes installed in a fresh catalog. A
// test calls install, which stores appKey_, then configure, which finds the component under that
// key, and then creates objects, so the saved settings are in place at creation. What happened
// inside the objects comes back by two ways: ids and serials returned by calls, and the log file
// that the fixture appends to from whichever process it runs in. Some tests skip the probes and
// open a TransactionScope directly on the test's thread.
std::u16string text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// Empty activity or transaction text means that the object has none.
struct Ids {
    std::u16string context, activity, transaction;
};

// A component's settings that decide its context.
struct Config {
    // The values run 1 not supported, 2 supported, 3 required, 4 requires new; synchronization
    // uses the same scale.
    int32_t transaction = 1;
    int32_t synchronization = 1;
    bool jit = false;
    // Statistics alone give an object a context of its own, so a row that expects a shared context
    // must turn this off on both sides.
    bool tracking = true;
};

class Contexts : public CatalogTest {
protected:
    void TearDown() override {
        // Hosts started for server applications are separate processes and would outlive the test,
        // so they are ended while the fixture still stands.
        for (const auto& app : complus::runningApplications()) {
            kill(app.processId, SIGKILL);
            // Collects a host that is a child of this process. SIGKILL cannot be caught, so the
            // wait ends; for a process that is not a child, waitpid fails at once.
            waitpid(app.processId, nullptr, 0);
        }
        CatalogTest::TearDown();
    }

    // A new application (library by default) holding the fixture's classes; its key.
    std::u16string install(int32_t activation = 0) {
        auto apps = top(u"Applications");
        auto app = add(apps.get());
        EXPECT_EQ(set(app.get(), u"Name", Var::text(u"Contexts")), S_OK);
        // 0 runs the application's objects in the client's process, 1 in a host process of their
        // own.
        EXPECT_EQ(set(app.get(), u"Activation", Var::i4(activation)), S_OK);
        // Saved before InstallComponent, which looks the application up in the catalog by its key.
        save(apps.get());
        appKey_ = key(app.get());
        Bstr k(appKey_), dll(toUtf16(CONTEXTS_FIXTURE)), none(u"");
        EXPECT_EQ(catalog_->InstallComponent(k, dll, none, none), S_OK) << toUtf8(errorDescription());
        return appKey_;
    }

    // Needs install first, for appKey_. When no application has that key, nothing is changed and
    // no failure is recorded here, unlike configure.
    void setApplication(const char16_t* property, const Var& v) {
        auto apps = top(u"Applications");
        for (int32_t i = 0; i < count(apps.get()); ++i) {
            auto app = item(apps.get(), i);
            if (key(app.get()) != appKey_) continue;
            EXPECT_EQ(set(app.get(), property, v), S_OK);
        }
        save(apps.get());
    }

    // Writes all four settings each time, so nothing is left over from an earlier row: passing {}
    // brings back the defaults of Config. Call it before create.
    void configure(REFCLSID clsid, const Config& c) {
        auto apps = top(u"Applications");
        auto components = child(apps.get(), u"Components", appKey_);
        bool found = false;
        for (int32_t i = 0; i < count(components.get()); ++i) {
            auto component = item(components.get(), i);
            // A component's key is its CLSID as text, so both sides must have the form that
            // guidToString16 gives.
            if (key(component.get()) != guidToString16(clsid)) continue;
            found = true;
            EXPECT_EQ(set(component.get(), u"Transaction", Var::i4(c.transaction)), S_OK);
            EXPECT_EQ(set(component.get(), u"Synchronization", Var::i4(c.synchronization)), S_OK);
            EXPECT_EQ(set(component.get(), u"JustInTimeActivation", Var::boolean(c.jit)), S_OK);
            EXPECT_EQ(set(component.get(), u"EventTrackingEnabled", Var::boolean(c.tracking)), S_OK);
        }
        // Without this check a class missing from the application would leave the test running on
        // old settings. The assertion returns from this helper only; the calling test goes on.
        ASSERT_TRUE(found);
        save(components.get());
    }

    // Records a failure but returns null, which is why callers assert the pointer before using it.
    // The default allows only in-process objects; a server application needs a wider context.
    static ComPtr<IContextProbe> create(REFCLSID clsid, DWORD context = CLSCTX_INPROC_SERVER) {
        ComPtr<IContextProbe> p;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, context, IID_IContextProbe, p.putVoid()), S_OK);
        return p;
    }

    // The creation runs inside the creator, so the new object can join its context, activity or
    // transaction. Creating from the test's own thread would offer nothing to join.
    static ComPtr<IContextProbe> createFrom(IContextProbe* creator, REFCLSID clsid) {
        ComPtr<IContextProbe> p;
        Bstr id(guidToString16(clsid));
        EXPECT_EQ(creator->Create(id, p.put()), S_OK);
        return p;
    }

    // This is a real call on the object: when a just-in-time object has been deactivated, asking
    // for its ids activates a new one and, for a transactional root, starts a new transaction.
    static Ids ids(IContextProbe* p) {
        BSTR c = nullptr, a = nullptr, t = nullptr;
        EXPECT_EQ(p->Ids(&c, &a, &t), S_OK);
        Ids out{text(c), text(a), text(t)};
        // The out strings belong to the caller, and their text has been copied. SysFreeString
        // accepts null, so a failed call is covered too.
        SysFreeString(c), SysFreeString(a), SysFreeString(t);
        return out;
    }

    // Two equal results mean the same instance answered; different ones mean that it was replaced
    // between the calls. Like ids, the call itself activates a deactivated object.
    static int32_t serial(IContextProbe* p) {
        int32_t process = 0, n = 0;
        EXPECT_EQ(p->Instance(&process, &n), S_OK);
        return n;
    }

    // What the fixture's resources and ObjectControl wrote, in order; with or without the activations.
    std::vector<std::string> log(bool activations = false) const {
        // When nothing has been logged yet the file does not exist, the stream fails to open, and
        // the result is an empty list.
        std::ifstream in(machine_.dir() + "/contexts-fixture.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (activations || (line.rfind("activate ", 0) != 0 && line.rfind("deactivate ", 0) != 0))
                out.push_back(line);
        return out;
    }
    // Opening with trunc empties the file, and the temporary stream closes it at once, so the next
    // append starts at the beginning.
    void clearLog() const { std::ofstream(machine_.dir() + "/contexts-fixture.log", std::ios::trunc); }

    std::u16string appKey_;
};

TEST_F(Contexts, NoContextOutsideComPlus) {
    install();
    // Starts as a non-null junk value, so the null check below proves that the failing call
    // cleared the pointer.
    IObjectContext* context = reinterpret_cast<IObjectContext*>(1);
    EXPECT_EQ(GetObjectContext(&context), CONTEXT_E_NOCONTEXT);
    EXPECT_EQ(context, nullptr);
    void* info = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoGetObjectContext(IID_IObjectContextInfo, &info), CONTEXT_E_NOCONTEXT);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(complus::currentContext(), nullptr);
    EXPECT_EQ(complus::currentTransaction(), nullptr);
    // The helper class is registered but not installed: made by a plain client it has no context.
    ComPtr<IContextHelper> helper;
    ASSERT_EQ(CoCreateInstance(CLSID_Helper, nullptr, CLSCTX_INPROC_SERVER, IID_IContextHelper, helper.putVoid()), S_OK);
    BSTR id = nullptr;
    EXPECT_EQ(helper->ContextId(&id), CONTEXT_E_NOCONTEXT);
    EXPECT_EQ(id, nullptr);
}

// A resource manager's view: resources enlisted in a transaction of a scope, and how its end calls them.
TEST_F(Contexts, ResourcesSeeTheTransactionsEnd) {
    // Does in this process what the fixture's Resource does through the log file. It keeps a
    // reference to the list, so the list must outlive the transaction that holds the recorder.
    struct Recorder final : complus::TransactionResource {
        Recorder(std::string n, std::vector<std::string>& l) : name(std::move(n)), log(l) {}
        HRESULT prepare() override {
            log.push_back(name + " prepare");
            return name.rfind("refuse", 0) == 0 ? E_FAIL : S_OK;
        }
        void commit() override { log.push_back(name + " commit"); }
        void abort() override { log.push_back(name + " abort"); }
        std::string name;
        std::vector<std::string>& log;
    };
    using State = complus::Transaction::State;
    // One way of ending a transaction and the calls its resources must see. With a refused
    // prepare, "refuse-a" answers first, so "b" is never asked to prepare, yet both are told to
    // abort. A doomed transaction skips prepare altogether, even when commit is requested.
    struct Row {
        const char* what;
        std::vector<std::string> resources;
        bool doom, commit;
        State outcome;
        std::vector<std::string> log;
    } rows[] = {
        {"commit", {"a", "b"}, false, true, State::Committed, {"a prepare", "b prepare", "a commit", "b commit"}},
        {"abort", {"a", "b"}, false, false, State::Aborted, {"a abort", "b abort"}},
        {"commit of a doomed transaction", {"a", "b"}, true, true, State::Aborted, {"a abort", "b abort"}},
        {"a refused prepare", {"refuse-a", "b"}, false, true, State::Aborted,
         {"refuse-a prepare", "refuse-a abort", "b abort"}},
    };
    const GUID app = trellis::newGuid();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Declared outside the inner block so that it is still there when the scope is destroyed.
        std::vector<std::string> seen;
        {
            // Makes a new transaction and a context for it current on this thread; no component
            // has to be installed.
            complus::TransactionScope scope(app);
            auto t = complus::currentTransaction();
            ASSERT_EQ(t, scope.transaction());
            ASSERT_TRUE(complus::currentContext());
            EXPECT_TRUE(IsEqualGUID(complus::currentContext()->applicationId(), app));
            for (const std::string& name : r.resources) EXPECT_EQ(t->enlist(std::make_shared<Recorder>(name, seen)), S_OK);
            if (r.doom) {
                t->doom();
                EXPECT_TRUE(t->isDoomed());
                // The refused resource is not kept: "late" appears in no expected log, not even
                // with an abort.
                EXPECT_EQ(t->enlist(std::make_shared<Recorder>("late", seen)), CONTEXT_E_ABORTING);
            }
            EXPECT_EQ(r.commit ? scope.commit() : scope.abort(), r.outcome);
            EXPECT_EQ(t->state(), r.outcome);
            // The code differs from the one for a doomed transaction: here the transaction is
            // over, there it was only bound to abort.
            EXPECT_EQ(t->enlist(std::make_shared<Recorder>("after", seen)), XACT_E_NOTRANSACTION);
            EXPECT_EQ(scope.commit(), r.outcome) << "a second end changes nothing";
        }
        // Compared after the scope has gone, so a further call made by its destructor would show
        // up as well.
        EXPECT_EQ(seen, r.log);
        EXPECT_EQ(complus::currentContext(), nullptr);
    }
}

// The object context's interfaces as a component sees them inside a transaction.
TEST_F(Contexts, ObjectContextInterfaces) {
    complus::TransactionScope scope(trellis::newGuid());
    ComPtr<IObjectContext> context;
    ASSERT_EQ(GetObjectContext(context.put()), S_OK);
    EXPECT_TRUE(context->IsInTransaction());
    EXPECT_FALSE(context->IsSecurityEnabled());
    ComPtr<IObjectContextInfo> info;
    ASSERT_EQ(context->QueryInterface(IID_IObjectContextInfo, info.putVoid()), S_OK);
    GUID id{};
    ASSERT_EQ(info->GetTransactionId(&id), S_OK);
    EXPECT_TRUE(IsEqualGUID(id, scope.transaction()->id()));
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(info->GetTransaction(unknown.put()), S_OK);
    ComPtr<ITransaction> transaction;
    ASSERT_EQ(unknown->QueryInterface(IID_ITransaction, transaction.putVoid()), S_OK);
    XACTTRANSINFO x{};
    ASSERT_EQ(transaction->GetTransactionInfo(&x), S_OK);
    // The unit of work holds the transaction id byte for byte, so a resource manager can use
    // either to recognise the transaction.
    EXPECT_EQ(std::memcmp(x.uow.rgb, &id, sizeof id), 0);
    EXPECT_EQ(x.isoLevel, ISOLATIONLEVEL_SERIALIZABLE);
    EXPECT_EQ(transaction->Commit(FALSE, 0, 0), XACT_E_NOTSUPPORTED) << "the root's deactivation commits";

    ComPtr<IGetContextProperties> properties;
    ASSERT_EQ(context->QueryInterface(IID_IGetContextProperties, properties.putVoid()), S_OK);
    int32_t n = -1;
    EXPECT_EQ(properties->Count(&n), S_OK);
    EXPECT_EQ(n, 0);
    Var v;
    EXPECT_TRUE(FAILED(properties->GetProperty(Bstr(u"Response"), &v.v)));
    EXPECT_EQ(v.v.vt, VT_EMPTY);
    ComPtr<IEnumNames> names;
    ASSERT_EQ(properties->EnumNames(names.put()), S_OK);
    BSTR name = nullptr;
    // Starts at 7, so reading 0 afterwards proves that the call wrote the number even though it
    // delivered no name.
    ULONG fetched = 7;
    // S_FALSE means that fewer names came back than were asked for: one was requested and there
    // are none.
    EXPECT_EQ(names->Next(1, &name, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    ComPtr<IContextState> state;
    ASSERT_EQ(context->QueryInterface(IID_IContextState, state.putVoid()), S_OK);
    // The context of a plain scope has no just-in-time activation, so a request to deactivate has
    // nothing to act on.
    EXPECT_EQ(state->SetDeactivateOnReturn(VARIANT_TRUE), CONTEXT_E_NOJIT);
    // Starts as the opposite of the expected answer, so the check shows that a fresh context votes
    // to commit.
    TransactionVote vote = TxAbort;
    EXPECT_EQ(state->GetMyTransactionVote(&vote), S_OK);
    EXPECT_EQ(vote, TxCommit);
    // Neither TxCommit nor TxAbort, so the value is refused.
    EXPECT_EQ(state->SetMyTransactionVote(TransactionVote(5)), E_INVALIDARG);

    // The app object answers the same context.
    ComPtr<IAppServer> app;
    ASSERT_EQ(CoCreateInstance(CLSID_AppServer, nullptr, CLSCTX_INPROC_SERVER, IID_IAppServer, app.putVoid()), S_OK);
    ComPtr<IObjectContext> again;
    ASSERT_EQ(app->GetObjectContext(again.put()), S_OK);
    EXPECT_TRUE(again->IsInTransaction());
    EXPECT_EQ(scope.abort(), complus::Transaction::State::Aborted);
    // The pointer outlives the transaction and stays usable; it now answers that there is none.
    EXPECT_FALSE(context->IsInTransaction());
}

TEST_F(Contexts, ConfiguredObjectRunsInItsOwnContext) {
    install();
    auto a = create(CLSID_ProbeA);
    ASSERT_TRUE(a);
    Ids first = ids(a.get());
    // A GUID without braces is 32 hexadecimal digits and 4 hyphens, 36 characters.
    EXPECT_EQ(first.context.size(), 36u);
    EXPECT_EQ(first.context.find(u'{'), std::u16string::npos);
    // The default synchronization of 1 gives no activity, and the default transaction of 1 gives
    // no transaction.
    EXPECT_EQ(first.activity, u"");
    EXPECT_EQ(first.transaction, u"");
    EXPECT_EQ(ids(a.get()).context, first.context) << "the same object keeps its context";
    // What its constructor made (two unconfigured helpers) lives in its context, as did the constructor.
    BSTR made = nullptr, one = nullptr, two = nullptr;
    ASSERT_EQ(a->Made(&made, &one, &two), S_OK);
    EXPECT_EQ(text(made), first.context);
    EXPECT_EQ(text(one), first.context);
    EXPECT_EQ(text(two), first.context);
    SysFreeString(made), SysFreeString(one), SysFreeString(two);
    // Another object of the class gets another context; the client's thread is outside again.
    EXPECT_NE(ids(create(CLSID_ProbeA).get()).context, first.context);
    EXPECT_EQ(complus::currentContext(), nullptr);
}

// Where an object that a configured object creates lives, by the settings of both.
TEST_F(Contexts, CreatedObjectsShareOrGetContextsBySettings) {
    // What is expected of the created object's id: none at all, the creator's, or a new one.
    enum Expect { None, Same, Other };
    // The settings read transaction, synchronization, just-in-time activation, tracking, and
    // left-out ones keep their defaults. For {3, 3, true} creating {4, 3, true}, the new object
    // joins the activity, as 3 accepts an existing one, but gets another transaction, as 4 always
    // starts its own. Tracking stays on in that row, which by itself rules out a shared context.
    struct Row {
        const char* what;
        Config a, b;
        bool sameContext;
        Expect activity, transaction;
    } rows[] = {
        {"default settings (statistics on)", {}, {}, false, None, None},
        {"statistics off on both", {1, 1, false, false}, {1, 1, false, false}, true, None, None},
        {"synchronization required joins the activity", {1, 3, false, false}, {1, 3, false, false}, true, Same, None},
        {"synchronization supported without an activity", {1, 1, false, false}, {1, 2, false, false}, true, None, None},
        {"synchronization requires new", {1, 3, false, false}, {1, 4, false, false}, false, Other, None},
        {"synchronization not supported", {1, 3, false, false}, {1, 1, false, false}, false, None, None},
        {"transaction required joins", {3, 3, true}, {3, 3, true}, false, Same, Same},
        {"transaction supported joins", {3, 3, true}, {2, 3, true}, false, Same, Same},
        {"transaction requires new", {3, 3, true}, {4, 3, true}, false, Same, Other},
        {"transaction not supported", {3, 3, true}, {1, 3, false}, false, Same, None},
        {"transaction supported without one", {1, 3, false}, {2, 3, true}, false, Same, None},
    };
    install();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        configure(CLSID_ProbeA, r.a);
        configure(CLSID_ProbeB, r.b);
        auto a = create(CLSID_ProbeA);
        ASSERT_TRUE(a);
        auto b = createFrom(a.get(), CLSID_ProbeB);
        ASSERT_TRUE(b);
        Ids ia = ids(a.get()), ib = ids(b.get());
        // The creator is made by a client without an activity, so it has one only when its own
        // setting starts one: 3 or 4 does, 1 or 2 does not.
        EXPECT_EQ(ia.activity.empty(), r.a.synchronization < 3);
        EXPECT_EQ(ia.transaction.empty(), r.a.transaction < 3);
        EXPECT_EQ(ia.context == ib.context, r.sameContext);
        // The creator may well have an id where None is expected; only the created object's text
        // is tested there.
        auto check = [](Expect e, const std::u16string& mine, const std::u16string& creators) {
            switch (e) {
                case None: EXPECT_EQ(mine, u""); break;
                case Same:
                    EXPECT_EQ(mine, creators);
                    // Two empty texts would also be equal, so the id must exist besides matching.
                    EXPECT_NE(mine, u"");
                    break;
                case Other:
                    EXPECT_NE(mine, creators);
                    EXPECT_NE(mine, u"");
                    break;
            }
        };
        check(r.activity, ib.activity, ia.activity);
        check(r.transaction, ib.transaction, ia.transaction);
        // The created object's own helpers follow it.
        BSTR made = nullptr, one = nullptr, two = nullptr;
        // Read from the created object, not the creator: its constructor and its helpers must
        // report its context even where that differs from the creator's.
        ASSERT_EQ(b->Made(&made, &one, &two), S_OK);
        EXPECT_EQ(text(made), ib.context);
        EXPECT_EQ(text(one), ib.context);
        SysFreeString(made), SysFreeString(one), SysFreeString(two);
    }
}

// IsSecurityEnabled is the application's access checks; IsCallerInRole asks the role check that the
// call-security service sets (here the test's own), with the object's context.
TEST_F(Contexts, SecurityFollowsTheApplicationsAccessChecks) {
    install();
    std::u16string askedFor;
    GUID askedApp{};
    bool askedSecurity = false;
    // Captures the locals by reference and records what it is asked, so each call below can be
    // checked from both ends.
    complus::setRoleCheck([&](const complus::ObjectContext& c, BSTR role, BOOL* in) {
        askedFor = text(role);
        askedApp = c.applicationId();
        askedSecurity = c.securityEnabled();
        *in = askedFor == u"Traders";
        return S_OK;
    });
    for (bool checks : {false, true}) {
        SCOPED_TRACE(checks);
        setApplication(u"ApplicationAccessChecksEnabled", Var::boolean(checks));
        // Created after the setting has been saved, once in each round, so each object is made
        // under the value being tested.
        auto a = create(CLSID_ProbeA);
        ASSERT_TRUE(a);
        VARIANT_BOOL inRole = VARIANT_FALSE, enabled = VARIANT_FALSE;
        EXPECT_EQ(a->Security(Bstr(u"Traders"), &inRole, &enabled), S_OK);
        EXPECT_EQ(enabled != VARIANT_FALSE, checks);
        // The answer is yes in both rounds, so the role check is reached even while the
        // application's access checks are off.
        EXPECT_NE(inRole, VARIANT_FALSE);
        EXPECT_EQ(askedFor, u"Traders");
        EXPECT_EQ(guidToString16(askedApp), appKey_);
        EXPECT_EQ(askedSecurity, checks);
        // A second role with the opposite answer shows that the result really comes from the
        // check.
        EXPECT_EQ(a->Security(Bstr(u"Clerks"), &inRole, &enabled), S_OK);
        EXPECT_EQ(inRole, VARIANT_FALSE);
    }
    // Removed here because the function refers to locals of this test.
    complus::setRoleCheck(nullptr);
}

// A root object (transaction requires new) and a worker in its transaction, each enlisting a resource: the
// root's deactivation commits or aborts, by the votes and the resources' prepare.
TEST_F(Contexts, TransactionEndsByTheVotes) {
    // The values are the codes that Probe's Vote takes: 1 SetComplete, 2 SetAbort, 4
    // DisableCommit.
    enum SubVote { Complete = 1, Abort = 2, DisableAndGo = 4 };
    // 0 is not a vote: for RootReleased the test drops its pointer and sends no code.
    enum RootEnd { RootComplete = 1, RootAbort = 2, RootReleased = 0 };
    // rootResult is what the client gets from the root's last call, in which the transaction ends.
    // If the worker aborted, the root's SetComplete comes back as CONTEXT_E_ABORTED; a root that
    // asks for the abort itself gets S_OK.
    struct Row {
        const char* what;
        SubVote sub;
        const char* workerResource;
        RootEnd root;
        HRESULT rootResult;
        std::vector<std::string> log;
    } rows[] = {
        {"every object votes to commit", Complete, "w", RootComplete, S_OK,
         {"r prepare", "w prepare", "r commit", "w commit"}},
        {"the worker aborts", Abort, "w", RootComplete, CONTEXT_E_ABORTED, {"r abort", "w abort"}},
        {"the root aborts", Complete, "w", RootAbort, S_OK, {"r abort", "w abort"}},
        {"a resource refuses to prepare", Complete, "refuse-w", RootComplete, CONTEXT_E_ABORTED,
         {"r prepare", "refuse-w prepare", "r abort", "refuse-w abort"}},
        {"the worker disables commit and is released", DisableAndGo, "w", RootComplete, CONTEXT_E_ABORTED,
         {"r abort", "w abort"}},
        {"the root is released without a vote", Complete, "w", RootReleased, S_OK,
         {"r prepare", "w prepare", "r commit", "w commit"}},
    };
    install();
    // The root requires a new transaction and so always owns the one it runs in; the worker's
    // setting of 3 joins it.
    configure(CLSID_ProbeA, {4, 3, true});
    configure(CLSID_ProbeB, {3, 3, true});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // All rows share one machine directory, so the lines of the previous row must go first.
        clearLog();
        auto root = create(CLSID_ProbeA);
        ASSERT_TRUE(root);
        auto worker = createFrom(root.get(), CLSID_ProbeB);
        ASSERT_TRUE(worker);
        // The root enlists first, which fixes the order in the expected logs: "r" is called before
        // the worker's resource in each phase.
        EXPECT_EQ(root->Enlist(Bstr(u"r")), S_OK);
        EXPECT_EQ(worker->Enlist(Bstr(toUtf16(r.workerResource))), S_OK);
        EXPECT_EQ(worker->Vote(r.sub), S_OK);
        // Released while its commit is still disabled, the worker leaves a vote that dooms the
        // transaction; had it enabled commit again, the root could commit.
        if (r.sub == DisableAndGo) worker.reset();
        if (r.sub == Abort) {
            // Doomed: the worker is refused without being reached, a new resource is not taken, and the
            // root still runs.
            BSTR c = nullptr, a = nullptr, t = nullptr;
            EXPECT_EQ(worker->Ids(&c, &a, &t), CONTEXT_E_ABORTING);
            EXPECT_EQ(root->Enlist(Bstr(u"late")), CONTEXT_E_ABORTING);
            EXPECT_NE(ids(root.get()).transaction, u"");
        }
        // Dropping the last pointer deactivates the root. It never voted, and the default vote is
        // to commit, so this row ends in a commit.
        if (r.root == RootReleased)
            root.reset();
        else
            EXPECT_EQ(root->Vote(r.root), r.rootResult);
        // Read straight after the vote or release: the transaction has ended by the time that call
        // returns, so no waiting is needed.
        EXPECT_EQ(log(), r.log);
        // The worker is gone where it disabled commit, and the root is gone in the released row,
        // so neither can be called there.
        if (worker && r.root != RootReleased) {
            // The transaction has ended: its worker is refused, the root starts a new one.
            BSTR c = nullptr, a = nullptr, t = nullptr;
            // The last log line shows how the transaction ended: "w commit" means that the worker
            // finds no transaction, "w abort" that it is told of the abort.
            EXPECT_EQ(worker->Ids(&c, &a, &t), r.log.back().ends_with("commit") ? XACT_E_NOTRANSACTION : CONTEXT_E_ABORTED);
            EXPECT_NE(ids(root.get()).transaction, u"");
        }
    }
}

TEST_F(Contexts, JustInTimeActivationMakesANewObjectAfterTheVote) {
    install();
    configure(CLSID_ProbeA, {4, 3, true});
    auto a = create(CLSID_ProbeA);
    ASSERT_TRUE(a);
    const Ids before = ids(a.get());
    const int32_t first = serial(a.get());
    EXPECT_EQ(serial(a.get()), first) << "no vote, no deactivation";
    // SetComplete marks the object as done, and it is deactivated as the call returns. The
    // client's pointer stays valid, and its next call gets a new instance.
    EXPECT_EQ(a->Vote(1), S_OK);
    const int32_t second = serial(a.get());
    EXPECT_NE(second, first);
    const Ids after = ids(a.get());
    // Context and activity belong to what the client holds and survive the change of instance;
    // only the transaction belongs to a single activation.
    EXPECT_EQ(after.context, before.context);
    EXPECT_EQ(after.activity, before.activity);
    EXPECT_NE(after.transaction, before.transaction) << "each activation of a root is a transaction";
    EXPECT_NE(after.transaction, u"");
    // SetDeactivateOnReturn: True deactivates, False (the later vote of the same activation) keeps it.
    EXPECT_EQ(a->Vote(5), S_OK);
    const int32_t third = serial(a.get());
    EXPECT_NE(third, second);
    // Withdraws the request to deactivate, so the next call meets the same instance.
    EXPECT_EQ(a->Vote(6), S_OK);
    EXPECT_EQ(serial(a.get()), third);
    auto f = [](int32_t n) { return std::to_string(n); };
    // Three instances served all the calls. The third is still active, so its deactivation is not
    // in the list yet. The serials are put in at run time, because the counter depends on how many
    // probes this process has made before.
    EXPECT_EQ(log(true), (std::vector<std::string>{"activate " + f(first), "deactivate " + f(first),
                                                   "activate " + f(second), "deactivate " + f(second),
                                                   "activate " + f(third)}));
    // Dropping the only pointer to the object is what triggers the final deactivation.
    a.reset();
    EXPECT_EQ(log(true).back(), "deactivate " + f(third)) << "the last release deactivates";
}

TEST_F(Contexts, WithoutJustInTimeActivationVotesDoNotDeactivate) {
    install();
    auto a = create(CLSID_ProbeA);
    ASSERT_TRUE(a);
    const int32_t first = serial(a.get());
    // Code 5 asks for deactivation on return, which needs just-in-time activation; the default
    // settings have it off.
    EXPECT_EQ(a->Vote(5), CONTEXT_E_NOJIT);
    // SetComplete is accepted all the same, but the object stays, as the equal serial shows.
    EXPECT_EQ(a->Vote(1), S_OK);
    EXPECT_EQ(serial(a.get()), first);
    // Code 7 sets a transaction vote, and this object has no transaction to vote in.
    EXPECT_EQ(a->Vote(7), CONTEXT_E_NOTRANSACTION);
}

TEST_F(Contexts, TransactionInformation) {
    install();
    // The client has no transaction to offer, so 3 makes the object the root of a new one.
    configure(CLSID_ProbeA, {3, 3, true});
    auto a = create(CLSID_ProbeA);
    ASSERT_TRUE(a);
    BSTR uow = nullptr;
    int32_t iso = 0, flags = 0;
    ASSERT_EQ(a->TransactionInfo(&uow, &iso, &flags), S_OK);
    EXPECT_EQ(text(uow), ids(a.get()).transaction);
    SysFreeString(uow);
    EXPECT_EQ(iso, ISOLATIONLEVEL_SERIALIZABLE);
    // Masked first, so further capability bits do not matter: both synchronous phases must be
    // offered, and the asynchronous first phase must not.
    EXPECT_EQ(flags & (XACTTC_SYNC_PHASEONE | XACTTC_SYNC_PHASETWO), XACTTC_SYNC_PHASEONE | XACTTC_SYNC_PHASETWO);
    EXPECT_EQ(flags & XACTTC_ASYNC_PHASEONE, 0);

    // The same class goes back to the defaults, and a newly created object has no transaction to
    // describe.
    configure(CLSID_ProbeA, {});
    auto plain = create(CLSID_ProbeA);
    uow = nullptr;
    EXPECT_EQ(plain->TransactionInfo(&uow, &iso, &flags), CONTEXT_E_NOTRANSACTION);
    EXPECT_EQ(uow, nullptr);
}

TEST_F(Contexts, CallPoliciesRunAroundEveryInterceptedCall) {
    install();
    configure(CLSID_ProbeA, {1, 3, true});
    std::vector<std::string> seen;
    std::u16string contextInCall;
    bool refuseCreation = false;
    // The three functions run before a call, after it with its result, and when an object is
    // created. The returned number is the handle for removing the policy.
    const int recorder = complus::addCallPolicy({
        [&](const complus::InterceptedCall& c) {
            seen.push_back("enter " + toUtf8(c.method));
            // Reads the context from inside the hook, to prove that the object's context is
            // already current before its method runs.
            auto current = complus::currentContext();
            contextInCall = current ? guidToString16(current->contextId()) : u"";
            EXPECT_TRUE(IsEqualIID(c.iid, IID_IContextProbe));
            return S_OK;
        },
        [&](const complus::InterceptedCall& c, HRESULT hr) {
            seen.push_back("leave " + toUtf8(c.method) + " " + std::to_string(uint32_t(hr)));
        },
        [&](const complus::ObjectContext&) { return refuseCreation ? E_ACCESSDENIED : S_OK; },
    });
    // Needs only the first function; the other two may be null. It is added second, so the
    // recorder has already seen the call when this policy refuses it.
    const int refuser = complus::addCallPolicy({
        [](const complus::InterceptedCall& c) { return c.method == u"Vote" ? E_ACCESSDENIED : S_OK; },
        nullptr,
        nullptr,
    });
    auto a = create(CLSID_ProbeA);
    ASSERT_TRUE(a);
    const int32_t first = serial(a.get());
    EXPECT_EQ(a->Vote(1), E_ACCESSDENIED);
    EXPECT_EQ(serial(a.get()), first) << "a refused call does not reach the object";
    // Three calls give six lines. The refused Vote still gets its leave line, carrying the refusal
    // as an unsigned decimal: 0x80070005 reads 2147942405. The creation itself adds no line.
    EXPECT_EQ(seen, (std::vector<std::string>{"enter Instance", "leave Instance 0", "enter Vote",
                                              "leave Vote " + std::to_string(uint32_t(E_ACCESSDENIED)),
                                              "enter Instance", "leave Instance 0"}));
    // The hooks saw the object's context current (the id is the object's, with braces).
    std::u16string braced = u"{" + ids(a.get()).context + u"}";
    // Case is evened out because the two texts come from different GUID formatters.
    for (auto& ch : braced) ch = char16_t(std::towupper(ch));
    EXPECT_EQ(contextInCall, braced);
    EXPECT_EQ(complus::currentContext(), nullptr);

    // The policy reads this variable by reference, so the change takes effect without registering
    // it again.
    refuseCreation = true;
    ComPtr<IContextProbe> refused;
    EXPECT_EQ(CoCreateInstance(CLSID_ProbeA, nullptr, CLSCTX_INPROC_SERVER, IID_IContextProbe, refused.putVoid()),
              E_ACCESSDENIED);
    EXPECT_FALSE(refused);
    // Both go before the test ends, because the recorder refers to local variables.
    complus::removeCallPolicy(refuser);
    complus::removeCallPolicy(recorder);
    seen.clear();
    // The object made under the policies is still in use. Its Vote now succeeds and leaves no
    // record, so both policies are gone for existing objects too.
    EXPECT_EQ(a->Vote(6), S_OK);
    EXPECT_TRUE(seen.empty());
}

// One identity per object; interfaces without type information are not handed out; IDispatch goes through
// the context like the vtable does.
TEST_F(Contexts, InterceptorKeepsOneIdentity) {
    install();
    configure(CLSID_ProbeA, {1, 3, true});
    auto a = create(CLSID_ProbeA);
    ASSERT_TRUE(a);
    ComPtr<IUnknown> one, two;
    ComPtr<IContextProbe> again;
    ASSERT_EQ(a->QueryInterface(IID_IUnknown, one.putVoid()), S_OK);
    ASSERT_EQ(a->QueryInterface(IID_IContextProbe, again.putVoid()), S_OK);
    // Asking for the interface already held gives the very same pointer, not a second wrapper.
    EXPECT_EQ(again.get(), a.get());
    ASSERT_EQ(again->QueryInterface(IID_IUnknown, two.putVoid()), S_OK);
    EXPECT_EQ(one.get(), two.get());
    const IID marshal{0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    // Probe does implement ObjectControl, yet a client is refused it. Handing out the raw pointer
    // would let calls enter the object without its context.
    for (const IID& iid : {marshal, IID_ObjectControl, IID_IContextHelper}) {
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(a->QueryInterface(iid, &p), E_NOINTERFACE) << toUtf8(guidToString16(iid));
        EXPECT_EQ(p, nullptr);
    }

    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(a->QueryInterface(IID_IDispatch, dispatch.putVoid()), S_OK);
    ComPtr<IUnknown> three;
    ASSERT_EQ(dispatch->QueryInterface(IID_IUnknown, three.putVoid()), S_OK);
    // COM compares IUnknown pointers to decide whether two interfaces belong to one object, so the
    // way through IDispatch must lead to the same one.
    EXPECT_EQ(three.get(), one.get());
    const int32_t first = serial(a.get());
    LPOLESTR name = const_cast<LPOLESTR>(u"Vote");
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    // Code 5, SetDeactivateOnReturn with True, so the effect can be seen in the serial afterwards.
    arg.lVal = 5;
    // One positional argument and no named ones.
    DISPPARAMS params{&arg, nullptr, 1, 0};
    EXPECT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_NE(serial(a.get()), first) << "a late-bound vote deactivates too";
}

// An apartment-threaded class created from the multithreaded apartment lives in an apartment of its own
// kind; it is made there with its context current, and the caller's calls reach it there in its context.
TEST_F(Contexts, ApartmentClassMadeInItsApartmentWithItsContext) {
    install();
    // The fixture has put the test's own thread into a single-threaded apartment, so the
    // multithreaded client has to be another thread.
    std::thread mta([&] {
        // An assertion that fails inside the lambda ends the thread's function, not the test.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            // The inner block releases the object before CoUninitialize ends COM on this thread.
            auto c = create(CLSID_ProbeC);
            ASSERT_TRUE(c);
            const Ids i = ids(c.get());
            EXPECT_EQ(i.context.size(), 36u);
            BSTR made = nullptr, one = nullptr, two = nullptr;
            ASSERT_EQ(c->Made(&made, &one, &two), S_OK);
            // The constructor ran in the object's apartment, not on this thread, and already had
            // the object's context.
            EXPECT_EQ(text(made), i.context);
            EXPECT_EQ(text(one), i.context);
            SysFreeString(made), SysFreeString(one), SysFreeString(two);
        }
        CoUninitialize();
    });
    // Joined before the test returns, since the lambda captures by reference.
    mta.join();
}

// A component's type library that imports the platform's (ComSvcs.tlb, beside the platform's libraries and
// nowhere else) resolves its types, so an interceptor can describe such interfaces.
TEST_F(Contexts, PlatformTypeLibrariesResolveFromComponents) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLibEx(toUtf16(CONTEXTS_FIXTURE).c_str(), REGKIND_NONE, lib.put()), S_OK);
    ComPtr<ITypeInfo> voter, state;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_Voter, voter.put()), S_OK);
    HREFTYPE href = 0;
    // Index 0 is the first interface the class implements. It comes back as a handle, and turning
    // that into type information is the step that has to find the imported library.
    ASSERT_EQ(voter->GetRefTypeOfImplType(0, &href), S_OK);
    ASSERT_EQ(voter->GetRefTypeInfo(href, state.put()), S_OK);
    TYPEATTR* a = nullptr;
    ASSERT_EQ(state->GetTypeAttr(&a), S_OK);
    // An expectation, not an assertion, so the attributes are released on failure as well.
    EXPECT_TRUE(IsEqualIID(a->guid, IID_IContextState));
    state->ReleaseTypeAttr(a);
}

// A server application: the object lives in its host; the interceptor is marshaled to the client and the
// context, its transaction and just-in-time activation work across the processes.
TEST_F(Contexts, InterceptionAcrossProcesses) {
    install(1);
    configure(CLSID_ProbeA, {4, 3, true});
    configure(CLSID_ProbeB, {3, 3, true});
    // The default of in-process only would rule out an object that lives in a host, so all
    // contexts are allowed.
    auto a = create(CLSID_ProbeA, CLSCTX_ALL);
    ASSERT_TRUE(a);
    int32_t process = 0, first = 0;
    ASSERT_EQ(a->Instance(&process, &first), S_OK);
    // Proves that the object really is in another process; without this check the rest could pass
    // in-process.
    EXPECT_NE(process, int32_t(getpid()));
    const Ids before = ids(a.get());
    EXPECT_EQ(before.context.size(), 36u);
    EXPECT_NE(before.activity, u"");
    EXPECT_NE(before.transaction, u"");
    BSTR made = nullptr, one = nullptr, two = nullptr;
    ASSERT_EQ(a->Made(&made, &one, &two), S_OK);
    EXPECT_EQ(text(made), before.context);
    EXPECT_EQ(text(one), before.context);
    SysFreeString(made), SysFreeString(one), SysFreeString(two);

    // A worker made in the host joins the transaction; its interceptor comes back to this process.
    auto worker = createFrom(a.get(), CLSID_ProbeB);
    ASSERT_TRUE(worker);
    const Ids w = ids(worker.get());
    EXPECT_EQ(w.transaction, before.transaction);
    // Joining the transaction does not mean sharing the context: the worker keeps its own, as
    // in-process.
    EXPECT_NE(w.context, before.context);
    int32_t workerProcess = 0, workerSerial = 0;
    ASSERT_EQ(worker->Instance(&workerProcess, &workerSerial), S_OK);
    // Made by the root from inside the host, so it lives there too, though the client calls it
    // from here.
    EXPECT_EQ(workerProcess, process);
    EXPECT_EQ(worker->Enlist(Bstr(u"remote")), S_OK);
    // The worker's vote alone ends nothing; the commit follows from the root's vote on the next
    // line.
    EXPECT_EQ(worker->Vote(1), S_OK);
    EXPECT_EQ(a->Vote(1), S_OK);
    // The resource lives in the host and wrote these lines there; they are visible here because
    // both processes use the same file.
    EXPECT_EQ(log(), (std::vector<std::string>{"remote prepare", "remote commit"}));

    const int32_t second = serial(a.get());
    // The serials can be compared because both instances were made in the same host process.
    EXPECT_NE(second, first);
    const Ids after = ids(a.get());
    EXPECT_EQ(after.context, before.context);
    EXPECT_NE(after.transaction, before.transaction);
}

}  // namespace
