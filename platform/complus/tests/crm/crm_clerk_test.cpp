// The CRM clerk in one process: registration, records, the phases a transaction's end hands to the
// compensator, the durable log, and recovery of what a dead process left in it. The transaction is one
// the test ends by hand; the compensator is a class of this program that journals its calls.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../catalog_support.h"
#include "child_process.h"
#include "crm_support.h"

namespace {

using namespace catalog_test;
using namespace crm_test;
namespace crm = trellis::complus::crm;
using Lines = std::vector<std::string>;

// A typical test makes a hand-ended transaction current with begin, registers a clerk, writes
// records, ends the transaction and waits for deliveries. It then compares the journal file, where
// the compensator notes its calls, with the expected lines and counts the rows left in crm.db. The
// journal, the compensator's behaviour and the current work are shared state, so SetUp arranges
// them for each test and TearDown undoes the work source and the class registration.
class CrmClerkTest : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        journal_ = machine_.dir() + "/compensator.journal";
        installCompensator(journal_);
        // Tests change both settings through the shared behaviour, so each test starts again from
        // a yes vote and a recovery that is not held.
        behaviour().prepareVote = true;
        behaviour().holdRecovery = false;
        app_ = addApplication(u"CRM fixture", true);
        plain_ = addApplication(u"No CRM", false);
        useManualWork();
    }
    void TearDown() override {
        // Comes first because a test that stopped at a failed assertion may still be holding a
        // recovery. The class is unregistered only after the deliveries are over, since a delivery
        // still under way would need it to make its compensator.
        releaseRecovery();
        crm::testing::waitForDeliveries();
        setWork(std::nullopt);
        crm::testing::setWorkSource({});
        trellis::com::unregisterSystemClass(CLSID_RecordingCompensator);
        CatalogTest::TearDown();
    }

    // Uses EXPECT rather than ASSERT because an ASSERT can only return from a void function. The
    // key must parse as a GUID, as the parsed result is dereferenced unchecked.
    GUID addApplication(const std::u16string& name, bool crm) {
        auto apps = top(u"Applications");
        auto app = add(apps.get());
        EXPECT_EQ(set(app.get(), u"Name", Var::text(name)), S_OK);
        EXPECT_EQ(set(app.get(), u"CRMEnabled", Var::boolean(crm)), S_OK);
        save(apps.get());
        return *trellis::parseGuid(key(app.get()));
    }

    // Replaces whatever work was current. The current work keeps the transaction too, so callers
    // that never end it by hand may drop the result, as the registration tests do.
    std::shared_ptr<ManualTransaction> begin(const GUID& application) {
        auto t = std::make_shared<ManualTransaction>();
        setWork(crm::testing::Work{application, t});
        return t;
    }
    // A clerk of the current transaction with the recording compensator registered for every phase.
    ComPtr<ICrmLogControl> registered(LONG flags = CRMREGFLAG_ALLPHASES) {
        auto clerk = newClerk();
        EXPECT_TRUE(clerk);
        // A missing clerk is reported as a failure but not dereferenced here; the caller then gets
        // the null pointer back.
        if (clerk) {
            EXPECT_EQ(clerk->RegisterCompensator(kCompensator, u"recording", flags), S_OK);
        }
        return clerk;
    }
    // Takes the behaviour mutex, as waitForLine does. A journal file that does not exist reads as
    // no lines, so a test can compare with an empty Lines both after clearJournal and when no
    // compensator was ever made.
    Lines journal() {
        Lines out;
        std::lock_guard lock(behaviour().mutex);
        std::ifstream in(journal_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void clearJournal() { std::filesystem::remove(journal_); }
    // Waits (bounded) until the journal holds the line.
    bool waitForLine(const std::string& line) {
        std::unique_lock lock(behaviour().mutex);
        // The predicate is checked before the first wait, so a line already written is found at
        // once. Each check reopens the file and reads it from the start, which makes lines added
        // since the last wake-up visible. False means that 60 seconds passed without the line.
        return behaviour().noted.wait_for(lock, std::chrono::seconds(60), [&] {
            std::ifstream in(journal_);
            for (std::string l; std::getline(in, l);)
                if (l == line) return true;
            return false;
        });
    }
    // Rows of the log's table.
    int64_t logged(const char* table) {
        std::string file = machine_.dir() + "/crm.db";
        if (!std::filesystem::exists(file)) return 0;
        sqlite3* db = nullptr;
        int64_t n = -1;
        // Opened read-only, so that counting can neither create nor change the log under test.
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            // A table name cannot be bound as a parameter, so it is joined into the statement;
            // callers pass fixed names.
            std::string sql = std::string("SELECT count(*) FROM ") + table;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
                n = sqlite3_column_int64(s, 0);
            // Finalized before the close because SQLite refuses to close a connection that still
            // has statements. Both calls accept null, and the handle must be closed even after a
            // failed open.
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return n;
    }
    // Runs the writer program (a process that dies in the middle of a transaction) on this machine.
    void runWriter(const char* mode) {
        auto r = trellis::testing::runChild(
            {CRM_WRITER, trellis::guidToString(app_), journal_, mode}, machine_.dir(), mode);
        ASSERT_EQ(r.exitCode, -1) << "the writer should have died: " << r.out << r.err;
    }

    std::string journal_;
    GUID app_{}, plain_{};
};

// The call expected first whenever a compensator is made. A journal without it means that none was
// made.
const Lines kOpening = {"SetLogControlVariants"};

Lines concat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(CrmClerkTest, CommitRunsThePreparePhaseThenTheCommitPhaseWithTheRecordsInOrder) {
    auto t = begin(app_);
    auto clerk = registered();
    auto add = Record::account(1, 7, 100, u"a.xml");
    auto credit = Record::account(3, 7, 100, u"a.xml");
    ASSERT_EQ(clerk->WriteLogRecordVariants(add->get()), S_OK);
    // The second record goes in by reference, so one transaction covers both ways of passing the
    // array.
    VARIANT byRef = credit->byReference();
    ASSERT_EQ(clerk->WriteLogRecordVariants(&byRef), S_OK);
    ASSERT_EQ(clerk->ForceLog(), S_OK);
    // Counted through a separate connection while the transaction is still open, so the two rows
    // are there because of ForceLog and not because of the ending.
    EXPECT_EQ(logged("records"), 2);

    ASSERT_TRUE(t->end(true));
    // The journal and the log are read only after the deliveries are over; an earlier look could
    // catch the commit phase half done.
    crm::testing::waitForDeliveries();
    EXPECT_EQ(journal(), concat({kOpening,
                                 {"BeginPrepareVariants", "PrepareRecordVariants 1,7,100,a.xml",
                                  "PrepareRecordVariants 3,7,100,a.xml", "EndPrepareVariants",
                                  "BeginCommitVariants False", "CommitRecordVariants 1,7,100,a.xml",
                                  "CommitRecordVariants 3,7,100,a.xml", "EndCommitVariants"}}));
    EXPECT_EQ(logged("clerks"), 0) << "a finished transaction leaves the log";
    EXPECT_EQ(logged("records"), 0);
}

TEST_F(CrmClerkTest, AbortRunsTheAbortPhaseAlone) {
    auto t = begin(app_);
    auto clerk = registered();
    auto add = Record::account(1, 7, 100, u"a.xml");
    auto remove = Record::account(2, 8, 12.5, u"b.xml");
    ASSERT_EQ(clerk->WriteLogRecordVariants(add->get()), S_OK);
    ASSERT_EQ(clerk->ForceLog(), S_OK);
    ASSERT_EQ(clerk->WriteLogRecordVariants(remove->get()), S_OK);  // never forced: still in memory

    ASSERT_FALSE(t->end(false));
    crm::testing::waitForDeliveries();
    // Both records come back in the order written, although only the first was forced. An abort in
    // the living process thus covers the records still in memory, and no prepare call precedes it.
    EXPECT_EQ(journal(), concat({kOpening,
                                 {"BeginAbortVariants False", "AbortRecordVariants 1,7,100,a.xml",
                                  "AbortRecordVariants 2,8,12.5,b.xml", "EndAbortVariants"}}));
    EXPECT_EQ(logged("clerks"), 0);
}

TEST_F(CrmClerkTest, TheRegisteredPhasesDecideWhatTheCompensatorIsCalledFor) {
    struct Case {
        const char* name;
        LONG flags;
        bool commit;
        Lines calls;  // after SetLogControlVariants; empty: the compensator is not made at all
    };
    // The flags select phases and the outcome selects which of them applies. With prepare and
    // abort registered and commit false, only the abort calls appear; with prepare alone and
    // commit true, the journal stops after EndPrepareVariants.
    const Case cases[] = {
        {"commit without the prepare phase", CRMREGFLAG_COMMITPHASE | CRMREGFLAG_ABORTPHASE, true,
         {"BeginCommitVariants False", "CommitRecordVariants 4", "EndCommitVariants"}},
        {"prepare only", CRMREGFLAG_PREPAREPHASE, true,
         {"BeginPrepareVariants", "PrepareRecordVariants 4", "EndPrepareVariants"}},
        {"abort phase only, committed", CRMREGFLAG_ABORTPHASE, true, {}},
        {"commit phase only, aborted", CRMREGFLAG_COMMITPHASE, false, {}},
        {"prepare and abort, aborted", CRMREGFLAG_PREPAREPHASE | CRMREGFLAG_ABORTPHASE, false,
         {"BeginAbortVariants False", "AbortRecordVariants 4", "EndAbortVariants"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one journal file, so lines of the previous case would otherwise spoil
        // the comparison.
        clearJournal();
        auto t = begin(app_);
        auto clerk = registered(c.flags);
        VARIANT record;
        VariantInit(&record);
        record.vt = VT_ARRAY | VT_VARIANT;
        record.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
        // The array has a single element, the number 4, which the journal shows as
        // "PrepareRecordVariants 4" and the like.
        static_cast<VARIANT*>(record.parray->pvData)[0].vt = VT_I4;
        static_cast<VARIANT*>(record.parray->pvData)[0].lVal = 4;
        ASSERT_EQ(clerk->WriteLogRecordVariants(&record), S_OK);
        // The caller's array is freed before the transaction ends, yet the value 4 is still
        // expected in the journal. The clerk therefore has to keep its own copy of a record.
        VariantClear(&record);
        t->end(c.commit);
        crm::testing::waitForDeliveries();
        // An empty list expects an entirely empty journal, without even the opening line.
        EXPECT_EQ(journal(), c.calls.empty() ? Lines{} : concat({kOpening, c.calls}));
        EXPECT_EQ(logged("clerks"), 0);
    }
}

TEST_F(CrmClerkTest, ForgottenRecordsAreNotHandedOverAgain) {
    auto t = begin(app_);
    auto clerk = registered();
    auto keep = Record::text(u"keep");
    auto forget = Record::text(u"forget me");
    ASSERT_EQ(clerk->WriteLogRecordVariants(keep->get()), S_OK);
    ASSERT_EQ(clerk->WriteLogRecordVariants(forget->get()), S_OK);
    ASSERT_TRUE(t->end(true));
    crm::testing::waitForDeliveries();
    // Both records reach the prepare phase but only "keep" reaches the commit phase, so a record
    // dropped while preparing is not delivered a second time.
    EXPECT_EQ(journal(), concat({kOpening,
                                 {"BeginPrepareVariants", "PrepareRecordVariants keep",
                                  "PrepareRecordVariants forget me", "EndPrepareVariants",
                                  "BeginCommitVariants False", "CommitRecordVariants keep", "EndCommitVariants"}}));
}

TEST_F(CrmClerkTest, ForgetLogRecordDropsTheLastRecordWritten) {
    auto t = begin(app_);
    auto clerk = registered();
    auto first = Record::text(u"first");
    auto second = Record::text(u"second");
    ASSERT_EQ(clerk->WriteLogRecordVariants(first->get()), S_OK);
    ASSERT_EQ(clerk->WriteLogRecordVariants(second->get()), S_OK);
    ASSERT_EQ(clerk->ForceLog(), S_OK);
    // Two rows are in the log at this point. Forgetting takes away the later one, so one row
    // remains and the abort phase delivers "first" alone.
    ASSERT_EQ(clerk->ForgetLogRecord(), S_OK);
    EXPECT_EQ(logged("records"), 1) << "a forced record is forgotten in the log too";
    ASSERT_FALSE(t->end(false));
    crm::testing::waitForDeliveries();
    EXPECT_EQ(journal(), concat({kOpening, {"BeginAbortVariants False", "AbortRecordVariants first", "EndAbortVariants"}}));
}

TEST_F(CrmClerkTest, ANoFromThePreparePhaseAbortsTheTransaction) {
    behaviour().prepareVote = false;
    auto t = begin(app_);
    auto clerk = registered();
    auto r = Record::text(u"work");
    ASSERT_EQ(clerk->WriteLogRecordVariants(r->get()), S_OK);
    // A commit is asked for, but the no vote turns it into an abort and end reports false. The
    // same record is then delivered twice, first to prepare and then to abort.
    EXPECT_FALSE(t->end(true));
    crm::testing::waitForDeliveries();
    EXPECT_EQ(journal(), concat({kOpening,
                                 {"BeginPrepareVariants", "PrepareRecordVariants work", "EndPrepareVariants",
                                  "BeginAbortVariants False", "AbortRecordVariants work", "EndAbortVariants"}}));
}

TEST_F(CrmClerkTest, BlobRecordsArriveAsArraysOfBytes) {
    auto t = begin(app_);
    auto clerk = registered();
    uint8_t a[] = {0x01, 0xFE}, b[] = {0x7F};
    // An empty blob may have a null pointer, and it arrives as an empty "bytes:" element between
    // its neighbours. A null pointer with a length of 4 is refused with E_POINTER below.
    BLOB blobs[] = {{sizeof a, a}, {0, nullptr}, {sizeof b, b}};
    ASSERT_EQ(clerk->WriteLogRecord(blobs, 3), S_OK);
    EXPECT_EQ(clerk->WriteLogRecord(blobs, 0), E_INVALIDARG);
    BLOB missing[] = {{4, nullptr}};
    EXPECT_EQ(clerk->WriteLogRecord(missing, 1), E_POINTER);
    ASSERT_FALSE(t->end(false));
    crm::testing::waitForDeliveries();
    // Only the accepted call left a record; its three blobs are the three elements of one array.
    // The two refused calls add nothing.
    EXPECT_EQ(journal(), concat({kOpening, {"BeginAbortVariants False", "AbortRecordVariants bytes:01fe,bytes:,bytes:7f",
                                            "EndAbortVariants"}}));
}

TEST_F(CrmClerkTest, RegistrationNeedsATransactionOfAnApplicationWithItsCrmOn) {
    struct Case {
        const char* name;
        // Run in the loop just before its own registration, because each case needs a different
        // current work.
        std::function<void()> arrange;
        const char16_t* progId;
        LONG flags;
        HRESULT expected;
    };
    std::shared_ptr<ManualTransaction> doomed;
    // Each row but the last breaks one condition and leaves the others met, so its result can be
    // put down to that condition.
    const Case cases[] = {
        {"outside any context", [] { setWork(std::nullopt); }, kCompensator, CRMREGFLAG_ALLPHASES,
         XACT_E_NOTRANSACTION},
        {"in a context without a transaction", [&] { setWork(crm::testing::Work{app_, nullptr}); }, kCompensator,
         CRMREGFLAG_ALLPHASES, XACT_E_NOTRANSACTION},
        {"application without the CRM", [&] { begin(plain_); }, kCompensator, CRMREGFLAG_ALLPHASES, E_FAIL},
        {"application not in the catalog", [&] { begin(trellis::newGuid()); }, kCompensator, CRMREGFLAG_ALLPHASES,
         E_FAIL},
        {"doomed transaction", [&] { begin(app_)->doom(); }, kCompensator, CRMREGFLAG_ALLPHASES, CONTEXT_E_ABORTING},
        {"unknown ProgID", [&] { begin(app_); }, u"No.SuchCompensator", CRMREGFLAG_ALLPHASES, CO_E_CLASSSTRING},
        {"empty ProgID", [&] { begin(app_); }, u"", CRMREGFLAG_ALLPHASES, E_INVALIDARG},
        {"null ProgID", [&] { begin(app_); }, nullptr, CRMREGFLAG_ALLPHASES, E_INVALIDARG},
        {"no phase", [&] { begin(app_); }, kCompensator, 0, E_INVALIDARG},
        {"unknown flag", [&] { begin(app_); }, kCompensator, CRMREGFLAG_ALLPHASES | 0x100, E_INVALIDARG},
        {"in a transaction", [&] { begin(app_); }, kCompensator, CRMREGFLAG_ALLPHASES, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto clerk = newClerk();
        ASSERT_TRUE(clerk);
        EXPECT_EQ(clerk->RegisterCompensator(c.progId, u"recording", c.flags), c.expected);
        // A refused registration must leave the clerk without a compensator, so writing and
        // forcing fail as well. After a successful one, a second registration on the same clerk is
        // refused instead.
        if (FAILED(c.expected)) {
            auto r = Record::text(u"x");
            EXPECT_EQ(clerk->WriteLogRecordVariants(r->get()), E_UNEXPECTED) << "no records without a compensator";
            EXPECT_EQ(clerk->ForceLog(), E_UNEXPECTED);
        } else {
            EXPECT_EQ(clerk->RegisterCompensator(kCompensator, u"again", CRMREGFLAG_ALLPHASES), E_UNEXPECTED);
        }
    }
}

TEST_F(CrmClerkTest, RecordsThatAreNotArraysOfPlainValuesAreRefused) {
    auto t = begin(app_);
    auto clerk = registered();
    auto good = Record::text(u"good");
    // Borrowed from the good record, which stays its owner. The variable exists because the
    // by-reference case needs the address of an array pointer, and this array is not destroyed
    // with the others below.
    SAFEARRAY* psa = good->get()->parray;
    SAFEARRAYBOUND square[] = {{2, 0}, {2, 0}};
    SAFEARRAY* twoDims = SafeArrayCreate(VT_VARIANT, 2, square);
    SAFEARRAY* longs = SafeArrayCreateVector(VT_I4, 0, 4);
    SAFEARRAY* withObject = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    auto* catalogCell = static_cast<VARIANT*>(withObject->pvData);
    catalogCell->vt = VT_UNKNOWN;
    catalogCell->punkVal = catalog_.get();
    // Destroying the array releases the interface in its element, so the element needs a reference
    // of its own; without it the fixture's catalog would lose one.
    catalog_->AddRef();
    SAFEARRAY* nested = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    auto* nestedCell = static_cast<VARIANT*>(nested->pvData);
    nestedCell->vt = VT_ARRAY | VT_VARIANT;
    // The copy takes its own reference to the interface, so the nested array and withObject can be
    // destroyed independently.
    SafeArrayCopy(withObject, &nestedCell->parray);
    SAFEARRAY* nullPointer = nullptr;

    // Array pointers and references share storage in the VARIANT union, so setting byref serves
    // for every type used in the table.
    auto variant = [](VARTYPE vt, void* p) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        v.byref = p;
        return v;
    };
    // A shallow copy that points to the good record's array. It must not be cleared, or the array
    // would be freed twice.
    VARIANT plain = *good->get();
    struct Case {
        const char* name;
        VARIANT record;
        HRESULT expected;
    };
    VARIANT number;
    VariantInit(&number);
    number.vt = VT_I4;
    number.lVal = 5;
    const Case cases[] = {
        {"a number", number, E_INVALIDARG},
        {"a text", variant(VT_BSTR, nullptr), E_INVALIDARG},
        {"an array of longs", variant(VT_ARRAY | VT_I4, longs), E_INVALIDARG},
        {"two dimensions", variant(VT_ARRAY | VT_VARIANT, twoDims), E_INVALIDARG},
        {"an interface inside", variant(VT_ARRAY | VT_VARIANT, withObject), E_INVALIDARG},
        {"an interface in a nested array", variant(VT_ARRAY | VT_VARIANT, nested), E_INVALIDARG},
        {"a null array", variant(VT_ARRAY | VT_VARIANT, nullptr), E_INVALIDARG},
        {"a null reference", variant(VT_BYREF | VT_ARRAY | VT_VARIANT, nullptr), E_POINTER},
        {"a reference to a null array", variant(VT_BYREF | VT_ARRAY | VT_VARIANT, &nullPointer), E_INVALIDARG},
        {"a reference to a VARIANT that is a number", variant(VT_BYREF | VT_VARIANT, &number), E_INVALIDARG},
        {"the array", plain, S_OK},
        {"the array by reference", variant(VT_BYREF | VT_ARRAY | VT_VARIANT, &psa), S_OK},
        {"a reference to a VARIANT holding the array", variant(VT_BYREF | VT_VARIANT, &plain), S_OK},
    };
    for (const Case& c : cases) {
        // The table is const and the method takes a pointer to a modifiable VARIANT, so a copy is
        // passed. It is not cleared because its array belongs to someone else.
        VARIANT record = c.record;
        EXPECT_EQ(clerk->WriteLogRecordVariants(&record), c.expected) << c.name;
    }
    EXPECT_EQ(clerk->WriteLogRecordVariants(nullptr), E_POINTER);
    SafeArrayDestroy(twoDims);
    SafeArrayDestroy(longs);
    SafeArrayDestroy(withObject);
    SafeArrayDestroy(nested);

    ASSERT_FALSE(t->end(false));
    crm::testing::waitForDeliveries();
    // The three accepted forms of the same array give three equal records, and the refused ones
    // leave no trace between them.
    EXPECT_EQ(journal(), concat({kOpening,
                                 {"BeginAbortVariants False", "AbortRecordVariants good", "AbortRecordVariants good",
                                  "AbortRecordVariants good", "EndAbortVariants"}}));
}

TEST_F(CrmClerkTest, TheClerkAnswersForItsTransaction) {
    // Made before any transaction is begun, yet it registers in one later: the clerk takes its
    // transaction at registration, not when it is created.
    auto clerk = newClerk();
    BSTR uow = nullptr;
    EXPECT_EQ(clerk->get_TransactionUOW(&uow), XACT_E_NOTRANSACTION);
    EXPECT_EQ(clerk->ForceTransactionToAbort(), XACT_E_NOTRANSACTION);

    auto t = begin(app_);
    ASSERT_EQ(clerk->RegisterCompensator(kCompensator, u"recording", CRMREGFLAG_ALLPHASES), S_OK);
    ASSERT_EQ(clerk->get_TransactionUOW(&uow), S_OK);
    EXPECT_EQ(std::u16string(uow, SysStringLen(uow)), trellis::guidToString16(t->id()));
    // The caller owns the returned string and has to free it.
    SysFreeString(uow);
    EXPECT_EQ(clerk->ForgetLogRecord(), E_UNEXPECTED) << "nothing written yet";

    setWork(std::nullopt);  // the clerk keeps its transaction when called from elsewhere
    EXPECT_EQ(clerk->ForceTransactionToAbort(), S_OK);
    EXPECT_TRUE(t->isDoomed());
    // A commit of the doomed transaction reports false. The prepare phase is skipped, and with no
    // records written the abort phase is just its begin and end calls.
    EXPECT_FALSE(t->end(true));
    crm::testing::waitForDeliveries();
    EXPECT_EQ(journal(), concat({kOpening, {"BeginAbortVariants False", "EndAbortVariants"}}));
    auto late = Record::text(u"late");
    EXPECT_EQ(clerk->WriteLogRecordVariants(late->get()), E_UNEXPECTED) << "the transaction has ended";
}

TEST_F(CrmClerkTest, AForcedRecordSurvivesTheDeathOfItsProcessAndIsAbortedAtRecovery) {
    runWriter("force-then-die");
    EXPECT_EQ(logged("clerks"), 1);
    EXPECT_EQ(logged("records"), 1) << "only the forced record is durable";
    // The writer died before its transaction ended, so no phase had begun and the compensator was
    // never called.
    EXPECT_EQ(journal(), Lines{});

    // startRecovery returns a function that waits for the recovery it started to finish. Calling
    // it at once makes the journal ready to compare.
    crm::testing::startRecovery(app_)();
    // The argument is True here and False in the phases that follow an ending in the living
    // process, which lets a compensator tell recovery apart.
    EXPECT_EQ(journal(), concat({kOpening, {"BeginAbortVariants True", "AbortRecordVariants 1,7,100,a.xml",
                                            "EndAbortVariants"}}));
    EXPECT_EQ(logged("clerks"), 0);
    clearJournal();
    // The first recovery removed the clerk from the log, so a second one finds nothing to deliver.
    crm::testing::startRecovery(app_)();
    EXPECT_EQ(journal(), Lines{}) << "recovered once";
}

TEST_F(CrmClerkTest, ACommitCutShortByTheDeathOfItsProcessIsCommittedAtRecovery) {
    runWriter("commit-then-die");
    // The prepare phase was complete when the writer died. That decides the outcome: recovery goes
    // on to commit, whereas the writer that died before preparing has its record aborted.
    EXPECT_EQ(journal(), concat({kOpening, {"BeginPrepareVariants", "PrepareRecordVariants 1,7,100,a.xml",
                                            "EndPrepareVariants"}}));
    // Removes the dead process's prepare lines, so that what follows shows only the calls made by
    // recovery.
    clearJournal();
    crm::testing::startRecovery(plain_)();
    EXPECT_EQ(journal(), Lines{}) << "another application's recovery leaves the clerk alone";
    crm::testing::startRecovery(app_)();
    EXPECT_EQ(journal(), concat({kOpening, {"BeginCommitVariants True", "CommitRecordVariants 1,7,100,a.xml",
                                            "EndCommitVariants"}}));
    EXPECT_EQ(logged("clerks"), 0);
}

TEST_F(CrmClerkTest, RegistrationWaitsForRecoveryToFinish) {
    runWriter("force-then-die");
    behaviour().holdRecovery = true;
    auto end = crm::testing::startRecovery(app_);
    // Once this line is in the journal, the recovery is inside the compensator and held there.
    // Registering earlier could miss the recovery and give another answer.
    ASSERT_TRUE(waitForLine("BeginAbortVariants True"));

    begin(app_);
    EXPECT_EQ(newClerk()->RegisterCompensator(kCompensator, u"recording", CRMREGFLAG_ALLPHASES),
              XACT_E_RECOVERYINPROGRESS);
    begin(plain_);
    EXPECT_EQ(newClerk()->RegisterCompensator(kCompensator, u"recording", CRMREGFLAG_ALLPHASES), E_FAIL)
        << "the CRM's own answer comes first for an application without it";

    // Must come before end(), which waits for the recovery that is being held.
    releaseRecovery();
    end();
    // The application without the CRM is still current, so app_ needs a new transaction before the
    // last attempt.
    begin(app_);
    EXPECT_EQ(newClerk()->RegisterCompensator(kCompensator, u"recording", CRMREGFLAG_ALLPHASES), S_OK);
}

TEST_F(CrmClerkTest, RecoverySkipsLoggedRecordsItCannotRead) {
    // One record with a single VT_I4 value 5 in the log's encoding, and damaged forms of it.
    const std::vector<uint8_t> good = {0x0C, 0x20, 0x01, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x00, 0x00, 0x00};
    // Cuts n bytes off the end; good has 21, so without(1) leaves 20. The helper below changes one
    // byte of a copy, and neither touches good itself.
    auto without = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.end() - n); };
    auto with = [&](size_t at, uint8_t b) {
        auto v = good;
        v[at] = b;
        return v;
    };
    // A complete record with one byte too many, which must be refused as a whole rather than read
    // up to its end.
    auto longer = good;
    longer.push_back(0);
    const std::vector<std::vector<uint8_t>> damaged = {
        {},
        without(1),
        without(6),
        with(7, 0xFF),                          // a count far beyond the bytes
        with(5, 0x02),                          // two dimensions
        with(0, 0x03),                          // a number, not an array
        with(15, 0x0D),                         // an interface where the value is
        longer,
    };
    {
        sqlite3* db = nullptr;
        begin(app_);
        auto clerk = registered();
        // Puts the clerk's row in the log although it has no records. The insert below selects
        // from clerks, so without that row it would add nothing and still report success.
        ASSERT_EQ(clerk->ForceLog(), S_OK);
        ASSERT_EQ(sqlite3_open((machine_.dir() + "/crm.db").c_str(), &db), SQLITE_OK);
        // The clerk's owner is made a process that has ended.
        ASSERT_EQ(sqlite3_exec(db, "UPDATE clerks SET owner_pid = 0", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO records (clerk, sequence, data) SELECT id, ?1, ?2 FROM clerks",
                                     -1, &s, nullptr),
                  SQLITE_OK);
        // The eight damaged records take 100 to 107 and the good one 108. As it comes last, its
        // delivery shows that unreadable records are passed over and do not stop the recovery.
        int64_t sequence = 100;
        for (const auto& bytes : damaged) {
            sqlite3_bind_int64(s, 1, sequence++);
            // An empty vector may have a null data pointer, which SQLite would bind as NULL; this
            // binds a blob of length zero instead.
            if (bytes.empty())
                sqlite3_bind_zeroblob(s, 2, 0);
            else
                sqlite3_bind_blob(s, 2, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            sqlite3_reset(s);
        }
        sqlite3_bind_int64(s, 1, sequence++);
        sqlite3_bind_blob(s, 2, good.data(), int(good.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
        sqlite3_close(db);
        setWork(std::nullopt);
    }
    crm::testing::startRecovery(app_)();
    EXPECT_EQ(journal(), concat({kOpening, {"BeginAbortVariants True", "AbortRecordVariants 5", "EndAbortVariants"}}));
    // The unreadable records do not keep the clerk in the log; it is finished and removed like any
    // other.
    EXPECT_EQ(logged("clerks"), 0);
}

}  // namespace
