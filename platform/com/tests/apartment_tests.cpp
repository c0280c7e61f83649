// Per-thread COM state and apartments: what CoInitialize(Ex) and CoUninitialize answer, call by call.
#include <atomic>
#include <barrier>
#include <set>
#include <vector>

#include "com/apartment.h"
#include "com_test_support.h"

using namespace trellis::testing;
using trellis::com::currentApartment;

namespace {

// Only the apartment-threaded bit decides the name. COINIT_MULTITHREADED is zero, so there is no
// bit to test for it, and other flags such as COINIT_DISABLE_OLE1DDE leave the answer unchanged.
const char* modeName(DWORD flags) { return (flags & COINIT_APARTMENTTHREADED) ? "STA" : "MTA"; }

// Answers for the calling thread only, so the tests call it inside the thread they are checking.
// Both out pointers are valid, which keeps a bad-argument result from passing for "not
// initialised".
bool initialised() {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    return CoGetApartmentType(&type, &qualifier) == S_OK;
}

struct InitRow {
    DWORD first, second;
    HRESULT firstResult, secondResult;
    // Both S_OK and S_FALSE have to be paid back by a CoUninitialize; RPC_E_CHANGED_MODE does not.
    // STA then STA therefore needs 2, while STA then MTA needs 1.
    int uninitsToLeave;  // CoUninitialize calls after which the thread is out of COM
};

const InitRow initRows[] = {
    {COINIT_APARTMENTTHREADED, COINIT_APARTMENTTHREADED, S_OK, S_FALSE, 2},
    {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED, S_OK, RPC_E_CHANGED_MODE, 1},
    {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED, S_OK, RPC_E_CHANGED_MODE, 1},
    {COINIT_MULTITHREADED, COINIT_MULTITHREADED, S_OK, S_FALSE, 2},
    {COINIT_APARTMENTTHREADED, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, S_OK, S_FALSE, 2},
    {COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE, COINIT_APARTMENTTHREADED, S_OK, RPC_E_CHANGED_MODE, 1},
};

// Every STA makes its apartment window in the machine's window table: a fresh machine per test.
class Apartments : public MachineTest {};

}  // namespace

TEST_F(Apartments, InitialiseTwiceTable) {
    for (const auto& row : initRows) {
        SCOPED_TRACE(std::string(modeName(row.first)) + " then " + modeName(row.second) +
                     ((row.first | row.second) & COINIT_DISABLE_OLE1DDE ? " (with DISABLE_OLE1DDE)" : ""));
        // Each row gets its own thread, because the state under test belongs to the thread and
        // would otherwise carry over into the next row.
        onFreshThread([&] {
            EXPECT_EQ(CoInitializeEx(nullptr, row.first), row.firstResult);
            EXPECT_EQ(CoInitializeEx(nullptr, row.second), row.secondResult);
            // The apartment is the first call's whatever the second asked.
            APTTYPE type;
            APTTYPEQUALIFIER qualifier;
            ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
            if (row.first & COINIT_APARTMENTTHREADED)
                EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA);
            else
                EXPECT_EQ(type, APTTYPE_MTA);
            // Starts at 1 to stop one call short of leaving: a row with 2 makes one pass and must
            // still be in COM after it, a row with 1 makes none. The call after the loop is the
            // one that takes the thread out.
            for (int i = 1; i < row.uninitsToLeave; ++i) {
                CoUninitialize();
                EXPECT_TRUE(initialised()) << "left after " << i << " CoUninitialize";
            }
            CoUninitialize();
            EXPECT_FALSE(initialised());
            CoUninitialize();  // one too many: nothing happens
            EXPECT_FALSE(initialised());
        });
    }
}

TEST_F(Apartments, CoInitializeIsApartmentThreaded) {
    onFreshThread([] {
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        // S_FALSE shows that the refused switch to multithreaded left the thread in its STA. Two
        // of the three calls succeeded, hence the two CoUninitialize calls below.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
        EXPECT_FALSE(initialised());
    });
}

TEST_F(Apartments, UninitialiseWithoutInitialise) {
    onFreshThread([] {
        CoUninitialize();
        CoUninitialize();
        EXPECT_FALSE(initialised());
        // The stray calls left no debt: the next CoInitialize is the first.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        CoUninitialize();
        EXPECT_FALSE(initialised());
    });
}

TEST_F(Apartments, BadArguments) {
    onFreshThread([] {
        int reserved = 0;
        EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
        EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
        // The reserved pointer is null here, so the flags value alone causes the refusal.
        EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
        EXPECT_FALSE(initialised());
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        // This thread is in no apartment, yet the answer is E_INVALIDARG and not
        // CO_E_NOTINITIALIZED: the pointers are checked before the apartment is looked up.
        EXPECT_EQ(CoGetApartmentType(nullptr, &qualifier), E_INVALIDARG);
        EXPECT_EQ(CoGetApartmentType(&type, nullptr), E_INVALIDARG);
    });
}

TEST_F(Apartments, FreshThreadIsNotInitialisedEvenWithAnMtaInTheProcess) {
    ComScope mta(COINIT_MULTITHREADED);
    ASSERT_EQ(mta.hr(), S_OK);
    onFreshThread([] {
        // Preset to values the call must overwrite, so the checks below prove that both outputs
        // are written even when it fails.
        APTTYPE type = APTTYPE_MTA;
        APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_IMPLICIT_MTA;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
        EXPECT_EQ(type, APTTYPE_CURRENT);
        EXPECT_EQ(qualifier, APTTYPEQUALIFIER_NONE);
        EXPECT_EQ(currentApartment(), nullptr);
    });
}

TEST_F(Apartments, OneMtaPerProcessAliveWhileAThreadIsInIt) {
    std::atomic<uint64_t> first{0}, second{0};
    std::barrier both(2);
    auto worker = [&](std::atomic<uint64_t>& id) {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // The id is copied out as a number while the thread is still inside, since it is compared
        // after both threads have left and the MTA is gone.
        id = currentApartment()->id();
        both.arrive_and_wait();  // both are in before either leaves
        CoUninitialize();
    };
    // std::thread copies its arguments and an atomic cannot be copied, hence std::ref.
    std::thread a(worker, std::ref(first)), b(worker, std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(first.load(), second.load());
    EXPECT_EQ(trellis::com::multithreadedApartment(), nullptr);

    // With every thread gone the MTA went too; the next one is new.
    onFreshThread([&] {
        ComScope mta(COINIT_MULTITHREADED);
        EXPECT_NE(currentApartment()->id(), first.load());
        EXPECT_EQ(trellis::com::multithreadedApartment(), currentApartment());
    });
}

TEST_F(Apartments, OneStaPerThreadAndTheFirstIsMain) {
    // The test's own thread must enter first to get the main STA, and it stays in while the second
    // thread makes its own.
    ComScope main(COINIT_APARTMENTTHREADED);
    ASSERT_EQ(main.hr(), S_OK);
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_MAINSTA);
    const uint64_t mainId = currentApartment()->id();
    onFreshThread([&] {
        ComScope scope(COINIT_APARTMENTTHREADED);
        APTTYPE t;
        APTTYPEQUALIFIER q;
        ASSERT_EQ(CoGetApartmentType(&t, &q), S_OK);
        EXPECT_EQ(t, APTTYPE_STA);
        EXPECT_EQ(q, APTTYPEQUALIFIER_NONE);
        EXPECT_NE(currentApartment()->id(), mainId);
        auto* sta = dynamic_cast<trellis::com::SingleThreadedApartment*>(currentApartment().get());
        ASSERT_NE(sta, nullptr);
        EXPECT_EQ(sta->thread(), std::this_thread::get_id());
    });
}

namespace {

// Counts its releases; stands for what an apartment holds (a registered class object, a stub's object).
class Counted final : public trellis::Object<IUnknown> {
public:
    // Keeps a reference to the counter, so the counter must outlive every object made with it.
    explicit Counted(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
    // Runs when the last reference goes, so the count is of objects destroyed, not of Release
    // calls.
    ~Counted() override { ++destroyed_; }

private:
    std::atomic<int>& destroyed_;
};

}  // namespace

TEST_F(Apartments, LastUninitialiseReleasesWhatTheStaOwns) {
    std::atomic<int> destroyed{0};
    std::vector<int> order;
    onFreshThread([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ASSERT_EQ(CoInitialize(nullptr), S_FALSE);
        // Holding the pointer keeps the apartment object available for questions after the thread
        // has left it.
        auto apartment = currentApartment();
        auto object = trellis::ComPtr<IUnknown>::adopt(trellis::makeObject<Counted>(destroyed));
        EXPECT_TRUE(apartment->own(object));
        // Drops the test's reference so that the apartment's is the last one; otherwise destroyed
        // would still be 0 after teardown.
        object.reset();
        EXPECT_TRUE(apartment->atTeardown([&] { order.push_back(1); }));
        EXPECT_TRUE(apartment->atTeardown([&] { order.push_back(2); }));
        CoUninitialize();
        EXPECT_EQ(destroyed.load(), 0) << "released before the last CoUninitialize";
        EXPECT_TRUE(apartment->alive());
        CoUninitialize();
        EXPECT_EQ(destroyed.load(), 1);
        EXPECT_FALSE(apartment->alive());
        // Teardown callbacks run last in, first out: 1 was registered before 2, so 2 runs first.
        EXPECT_EQ(order, (std::vector<int>{2, 1}));
        // A torn-down apartment takes nothing more.
        auto late = trellis::ComPtr<IUnknown>::adopt(trellis::makeObject<Counted>(destroyed));
        EXPECT_FALSE(apartment->own(late));
    });
    EXPECT_EQ(destroyed.load(), 2);  // the late one went with its last reference
}

TEST_F(Apartments, MtaReleasesWhatItOwnsWhenTheLastThreadLeaves) {
    std::atomic<int> destroyed{0};
    std::barrier step(2);
    std::thread owner([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        currentApartment()->own(trellis::ComPtr<IUnknown>::adopt(trellis::makeObject<Counted>(destroyed)));
        step.arrive_and_wait();  // 1: the other thread is in too
        CoUninitialize();        // not the last one out
        // Tells the other thread that this one is out. Without this step the other could leave
        // first, and the owner would become the last one out.
        step.arrive_and_wait();  // 2
    });
    std::thread other([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        step.arrive_and_wait();  // 1
        step.arrive_and_wait();  // 2: the owner has left
        EXPECT_EQ(destroyed.load(), 0);
        CoUninitialize();
        EXPECT_EQ(destroyed.load(), 1);
    });
    owner.join();
    other.join();
}

TEST_F(Apartments, AThreadThatEndsWithoutUninitialiseLeavesItsApartment) {
    std::atomic<int> destroyed{0};
    onFreshThread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // The lambda ends without CoUninitialize on purpose: the thread's exit has to leave the
        // MTA and release the object.
        currentApartment()->own(trellis::ComPtr<IUnknown>::adopt(trellis::makeObject<Counted>(destroyed)));
    });
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(trellis::com::multithreadedApartment(), nullptr);
}

TEST_F(Apartments, CurrentProcessNumberIsPerThreadAndNeverReused) {
    const DWORD mine = CoGetCurrentProcess();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(CoGetCurrentProcess(), mine);
    // Seeded with this thread's number so that a clash with it is caught as well as one among the
    // new threads.
    std::set<DWORD> seen{mine};
    for (int i = 0; i < 8; ++i) {
        DWORD other = 0;
        // The threads run one after another, so a number freed by an ended thread would be free
        // for the next to pick up; insert reports such a repeat as false.
        onFreshThread([&] { other = CoGetCurrentProcess(); });
        EXPECT_TRUE(seen.insert(other).second) << other << " seen before";
    }
}
