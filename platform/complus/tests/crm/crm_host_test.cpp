// The CRM in an application's host: a worker of a server application with the CRM on writes through the
// clerk inside its transaction; the host runs the compensator's phases when the transaction ends, and a
// host that starts after one died in the middle of a transaction recovers it. The fixture library's
// compensator journals every call to <machine>/crm-fixture.journal.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../catalog_support.h"
#include "CrmFixture.h"
#include "complus/application_host.h"
#include "complus/crm.h"

namespace {

using namespace catalog_test;
using trellis::toUtf16;
using trellis::toUtf8;
namespace complus = trellis::complus;
using Lines = std::vector<std::string>;

// Tests how CRM log records are handled when a transaction commits, aborts or loses its host
// process. SetUp puts the fixture library into a CRM-enabled application, and the tests create its
// worker, which runs in a host process of its own. A vote passed to the worker decides how its
// unit of work ends. The tests see the other process only through the journal file and the clerk
// table in crm.db, so nearly every check polls. The recovery tests first kill one host, then
// create a second worker to start the next.
class CrmHost : public CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        auto apps = top(u"Applications");
        auto app = add(apps.get());
        ASSERT_EQ(set(app.get(), u"Name", Var::text(u"CRM host fixture")), S_OK);
        ASSERT_EQ(set(app.get(), u"Activation", Var::i4(1)), S_OK);
        ASSERT_EQ(set(app.get(), u"CRMEnabled", Var::boolean(true)), S_OK);
        // The application is saved before InstallComponent and the Components collection refer to
        // it by key.
        save(apps.get());
        appKey_ = key(app.get());
        Bstr k(appKey_), dll(toUtf16(CRM_FIXTURE)), none(u"");
        ASSERT_EQ(catalog_->InstallComponent(k, dll, none, none), S_OK) << toUtf8(errorDescription());
        auto components = child(apps.get(), u"Components", appKey_);
        for (int32_t i = 0; i < count(components.get()); ++i) {
            auto c = item(components.get(), i);
            // Only the worker gets Transaction 3 and just-in-time activation; every other class in
            // the library gets Transaction 1 and none.
            const bool worker = key(c.get()) == trellis::guidToString16(CLSID_Worker);
            EXPECT_EQ(set(c.get(), u"Transaction", Var::i4(worker ? 3 : 1)), S_OK);
            EXPECT_EQ(set(c.get(), u"Synchronization", Var::i4(3)), S_OK);
            EXPECT_EQ(set(c.get(), u"JustInTimeActivation", Var::boolean(worker)), S_OK);
        }
        save(components.get());
    }
    void TearDown() override {
        // Removed here too, because a test that stops at a failed assertion can leave the hold
        // file behind.
        std::filesystem::remove(machine_.dir() + "/crm-fixture.hold");
        for (const auto& app : complus::runningApplications()) {
            kill(app.processId, SIGKILL);
            // Waits for the killed host to be gone before the base class tears down; for a process
            // that is not a child, waitpid returns at once.
            waitpid(app.processId, nullptr, 0);
        }
        CatalogTest::TearDown();
    }

    static ComPtr<ICrmFixtureWorker> worker() {
        ComPtr<ICrmFixtureWorker> w;
        EXPECT_EQ(CoCreateInstance(CLSID_Worker, nullptr, CLSCTX_ALL, IID_ICrmFixtureWorker, w.putVoid()), S_OK);
        return w;
    }
    // The registration's result of one unit of work.
    static HRESULT work(ICrmFixtureWorker* w, const char16_t* text, int32_t vote) {
        int32_t registration = 0;
        // Work itself must succeed even when the registration is refused; the refusal comes back
        // only through the out parameter.
        EXPECT_EQ(w->Work(Bstr(text), vote, &registration), S_OK);
        return HRESULT(registration);
    }

    // A missing file gives an empty list, the same as a journal without calls.
    Lines journal() {
        Lines out;
        std::ifstream in(machine_.dir() + "/crm-fixture.journal");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void clearJournal() { std::filesystem::remove(machine_.dir() + "/crm-fixture.journal"); }
    // Waits (bounded) for a condition that another process makes hold.
    static bool eventually(const std::function<bool()>& holds) {
        // The condition is tested before the deadline, so it runs at least once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!holds()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Matches a whole line and is satisfied by one already there, so a repeated scenario must
    // clear the journal first.
    bool journalHas(const std::string& line) {
        return eventually([&] {
            Lines l = journal();
            return std::find(l.begin(), l.end(), line) != l.end();
        });
    }
    int64_t loggedClerks() {
        sqlite3* db = nullptr;
        // Stays -1 when the open or the query fails, so an unreadable log is not mistaken for an
        // empty one; a missing file counts as 0.
        int64_t n = -1;
        std::string file = machine_.dir() + "/crm.db";
        if (!std::filesystem::exists(file)) return 0;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM clerks", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                n = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return n;
    }
    // Makes the worker's process die after its record is forced; the next worker comes from a new host.
    void dieInTheMiddle(const char16_t* text) {
        auto w = worker();
        ASSERT_TRUE(w);
        // The process id must be fetched now, since the next call ends the process that could
        // answer.
        int32_t pid = 0;
        ASSERT_EQ(w->Process(&pid), S_OK);
        int32_t registration = 0;
        EXPECT_NE(w->Work(Bstr(text), 3, &registration), S_OK) << "the host should have died";
        // Signal 0 still reaches a zombie, so this holds only once the dead host has also been
        // reaped.
        ASSERT_TRUE(eventually([&] { return kill(pid, 0) != 0; }));
        EXPECT_EQ(loggedClerks(), 1) << "the forced record outlives its host";
    }

    std::u16string appKey_;
};

TEST_F(CrmHost, TheTransactionsEndRunsTheCompensatorsPhasesInTheHost) {
    struct Case {
        int32_t vote;
        Lines calls;
    };
    // Vote 1 commits: prepare runs first, then commit. Vote 2 aborts with no prepare calls.
    // "False" means the phase is not part of a recovery.
    const Case cases[] = {
        {1,
         {"SetLogControlVariants", "BeginPrepareVariants", "PrepareRecordVariants work", "EndPrepareVariants",
          "BeginCommitVariants False", "CommitRecordVariants work", "EndCommitVariants"}},
        {2, {"SetLogControlVariants", "BeginAbortVariants False", "AbortRecordVariants work", "EndAbortVariants"}},
    };
    auto w = worker();
    ASSERT_TRUE(w);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vote);
        clearJournal();
        EXPECT_EQ(work(w.get(), u"work", c.vote), S_OK);
        // Waiting for the last expected call lets the next line compare the whole journal, which
        // also catches extra or misordered calls.
        EXPECT_TRUE(journalHas(c.calls.back()));
        EXPECT_EQ(journal(), c.calls);
        // Polled separately, because the clerk's row may go only after the last compensator call.
        EXPECT_TRUE(eventually([&] { return loggedClerks() == 0; })) << "the finished clerk leaves the log";
    }
}

TEST_F(CrmHost, AHostThatDiesAfterForceLogIsRecoveredByTheNextOne) {
    dieInTheMiddle(u"lost");
    // The host died before any phase began, so every later line comes from the recovery.
    EXPECT_EQ(journal(), Lines{});
    auto w = worker();  // starts the next host
    ASSERT_TRUE(w);
    EXPECT_TRUE(journalHas("EndAbortVariants"));
    // The transaction never committed, so its forced record is aborted, with "True" marking
    // recovery.
    EXPECT_EQ(journal(), (Lines{"SetLogControlVariants", "BeginAbortVariants True", "AbortRecordVariants lost",
                                "EndAbortVariants"}));
    EXPECT_TRUE(eventually([&] { return loggedClerks() == 0; }));
}

TEST_F(CrmHost, RegistrationDuringRecoveryAnswersRecoveryInProgress) {
    dieInTheMiddle(u"held");
    // Must exist before the next worker starts a host, or recovery could finish before the test
    // registers. The temporary stream closes the file within this statement.
    std::ofstream(machine_.dir() + "/crm-fixture.hold") << "\n";
    auto w = worker();
    ASSERT_TRUE(w);
    // Shows that recovery has begun and is being held, so the refusal below does not depend on
    // timing.
    ASSERT_TRUE(journalHas("BeginAbortVariants True"));
    EXPECT_EQ(work(w.get(), u"during", 1), XACT_E_RECOVERYINPROGRESS);

    std::filesystem::remove(machine_.dir() + "/crm-fixture.hold");
    ASSERT_TRUE(journalHas("EndAbortVariants"));
    // Retried because EndAbortVariants can reach the journal before registration opens again; each
    // try is a new unit of work.
    EXPECT_TRUE(eventually([&] { return work(w.get(), u"after", 1) == S_OK; }));
    EXPECT_TRUE(journalHas("CommitRecordVariants after"));
}

}  // namespace
