// In-process activation against the fixture servers, registered by writing their keys.
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <fstream>
#include <thread>

#include "com/activation.h"
#include "com_test_support.h"

using namespace trellis::testing;
using trellis::ComPtr;
namespace com = trellis::com;

namespace {

// Exercises in-process activation from the registry key to the unloading of the server library.
// Tests write class keys for a fixture library, create objects or class objects through the Co
// calls, and check the HRESULT, the out pointer, the library's own lock count and whether it is
// still loaded. The fixture keeps an STA open on the test thread, and its teardown fails a test
// that leaves the fixture server loaded, so references must be released before a test ends. System
// classes, activators and interceptors belong to the process, not to one test, so the tests that
// add them also take them out again.
const std::string server = FIXTURE_SERVER;
const std::string noExport = FIXTURE_NOEXPORT;

// {6D1A3C40-2B7E-4F0A-9C11-5E0F7A1B2C20}: a class served only by code in the test program.
constexpr CLSID CLSID_InProgram{0x6D1A3C40, 0x2B7E, 0x4F0A, {0x9C, 0x11, 0x5E, 0x0F, 0x7A, 0x1B, 0x2C, 0x20}};
// {44EC053A-400F-11D0-9DCD-00A0C90391D3}: the platform's registrar.
constexpr CLSID CLSID_Registrar{0x44EC053A, 0x400F, 0x11D0, {0x9D, 0xCD, 0x00, 0xA0, 0xC9, 0x03, 0x91, 0xD3}};

// A non-null value that must not be dereferenced. Out pointers are preset to it so that a null
// after a failed call proves the call cleared the pointer itself.
void* const garbage = reinterpret_cast<void*>(0x1);

// The apartment is a member, so it is entered before SetUp and left after TearDown. TearDown's
// CoFreeUnusedLibraries therefore still runs on an initialised thread.
class Activation : public MachineTest {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test body runs without
    // its apartment.
    void SetUp() override { ASSERT_EQ(com_.hr(), S_OK); }
    // In an STA the free takes effect at once for a library that reports no use. One still loaded
    // afterwards points to an object, class object or server lock that was not given back.
    void TearDown() override {
        CoFreeUnusedLibraries();
        EXPECT_FALSE(isLoaded(server)) << "a test left the fixture server in use";
    }
    ComScope com_{COINIT_APARTMENTTHREADED};
};

// Gives 42 for a working fixture object and -1 when either the interface query or the call fails,
// so one comparison covers both. The pointer must not be null, and the caller keeps its own
// reference.
LONG answerOf(IUnknown* unknown) {
    ComPtr<IFixture> fixture;
    if (FAILED(unknown->QueryInterface(IID_IFixture, fixture.putVoid()))) return -1;
    LONG value = 0;
    return SUCCEEDED(fixture->Answer(&value)) ? value : -1;
}

}  // namespace

// The lock count is read from inside the library. With one object alive it must be 1: a class
// object still held by CoCreateInstance would raise it, and the drop to 0 after the reset shows
// the object was the last user.
TEST_F(Activation, CreatesTheRegisteredClassAndReleasesItsClassObject) {
    registerInproc(CLSID_FixtureObject, server);
    void* p = garbage;
    ASSERT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IFixture, &p), S_OK);
    // Takes over the reference CoCreateInstance returned without adding one; otherwise the reset
    // below would not bring the count to 0.
    auto object = ComPtr<IFixture>::adopt(static_cast<IFixture*>(p));
    LONG value = 0;
    EXPECT_EQ(object->Answer(&value), S_OK);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(fixtureCount(server, "FixtureLocks"), 1) << "the class object was not released (or the object leaked)";
    object.reset();
    EXPECT_EQ(fixtureCount(server, "FixtureLocks"), 0);
}

// Shows which context bits reach a class that has just an InprocServer32 key. One matching bit
// among several is enough. A context naming other server kinds finds no class, while one naming no
// server kind at all, such as 0 or a lone option flag, is an invalid argument.
TEST_F(Activation, ClassContextTable) {
    registerInproc(CLSID_FixtureObject, server);
    struct Row {
        DWORD context;
        HRESULT expected;
    } rows[] = {
        {CLSCTX_INPROC_SERVER, S_OK},
        {CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER, S_OK},  // Tallyrun's 7
        {CLSCTX_ALL, S_OK},
        {CLSCTX_SERVER, S_OK},
        {CLSCTX_INPROC, S_OK},
        {CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},  // no local server today
        {CLSCTX_REMOTE_SERVER, REGDB_E_CLASSNOTREG},
        {CLSCTX_INPROC_HANDLER, REGDB_E_CLASSNOTREG},  // InprocServer32 is not a handler
        {0, E_INVALIDARG},
        {CLSCTX_NO_CODE_DOWNLOAD, E_INVALIDARG},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("context " + std::to_string(row.context));
        // Preset again for each row, so a pointer left by the row before cannot pass for this
        // row's result.
        void* p = garbage;
        EXPECT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, row.context, IID_IUnknown, &p), row.expected);
        if (SUCCEEDED(row.expected)) {
            ASSERT_NE(p, nullptr);
            // Calling through the pointer proves a live object came back, not just a success code.
            // The Release that follows gives back the creation's reference.
            EXPECT_EQ(answerOf(static_cast<IUnknown*>(p)), 42);
            static_cast<IUnknown*>(p)->Release();
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
}

// The counterpart of the handler row in the context table: a server registered under
// InprocHandler32 alone is invisible to CLSCTX_INPROC_SERVER and found for CLSCTX_INPROC_HANDLER.
TEST_F(Activation, InprocHandlerKeyServesTheHandlerContext) {
    registerInproc(CLSID_FixtureObject, server, "Both", nullptr, "InprocHandler32");
    void* p = garbage;
    EXPECT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_HANDLER, IID_IUnknown, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
}

TEST_F(Activation, FollowsRegistryChangesOfAnotherProcess) {
    // Activation remembers what the registry said; a commit by any process must still be seen at once.
    registerInproc(CLSID_FixtureObject, server);
    // Drops the object straight away and reports just the HRESULT. The library may stay loaded
    // between calls, so the changing answers below must come from the registry and not from what
    // is in memory.
    auto create = [] {
        void* p = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
        if (p) static_cast<IUnknown*>(p)->Release();
        return hr;
    };
    // Runs the change in a forked child, so the commit comes from another process and this one is
    // not told of it directly. Gives 0 when the change succeeded, 1 when it reported failure and
    // -1 when the child did not exit normally.
    auto inChild = [](const std::function<bool()>& change) {
        // Empties the stdio buffers first, so the child does not start with a copy of pending
        // output.
        std::fflush(nullptr);
        pid_t child = ::fork();
        // _exit ends the child here without exit handlers or static destructors, and keeps it from
        // running on into the rest of the test.
        if (child == 0) ::_exit(change() ? 0 : 1);
        // The start value -1 does not read as a normal exit, so a waitpid that fails and leaves it
        // untouched also yields -1.
        int status = -1;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The server path is this key's default value, which is why the writes below use an empty
    // value name.
    const std::string key = "HKCR\\CLSID\\" + trellis::guidToString(CLSID_FixtureObject) + "\\InprocServer32";
    const std::string missing = machine_.dir() + "/missing.dll";
    EXPECT_EQ(create(), S_OK);
    ASSERT_EQ(inChild([&] { return trellis::registry::setValue(key, "", missing) == S_OK; }), 0);
    EXPECT_EQ(create(), CO_E_DLLNOTFOUND) << "the new path";
    ASSERT_EQ(inChild([&] { return trellis::registry::deleteTree(key) == S_OK; }), 0);
    EXPECT_EQ(create(), REGDB_E_CLASSNOTREG) << "the key is gone";
    ASSERT_EQ(inChild([&] { return trellis::registry::setValue(key, "", server) == S_OK; }), 0);
    EXPECT_EQ(create(), S_OK) << "registered again";
}

// Pairs each broken registration with its own error, so that a missing key, a missing file, a bad
// file, a missing export and a refusing server can be told apart. The same rows are run through
// CoCreateInstance and CoGetClassObject.
TEST_F(Activation, FailureTable) {
    const std::string notALibrary = machine_.dir() + "/not-a-library.dll";
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // row tries to load the file.
    std::ofstream(notALibrary) << "this is text, not a shared library\n";
    struct Row {
        const char* what;
        // Run inside the loop, after the old keys are deleted; building the table registers
        // nothing.
        std::function<void()> setUp;
        CLSID clsid;
        // A reference member, so a row must name an IID that outlives the table, as the IID
        // constants do.
        REFIID iid;
        HRESULT expected;
    } rows[] = {
        {"class not registered", [] {}, CLSID_FixtureObject, IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"CLSID key without InprocServer32", [] { trellis::registry::setValue("HKCR\\CLSID\\" + trellis::guidToString(CLSID_FixtureObject), "", "x"); },
         CLSID_FixtureObject, IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"path that does not exist", [&] { registerInproc(CLSID_FixtureObject, machine_.dir() + "/missing.dll"); },
         CLSID_FixtureObject, IID_IUnknown, CO_E_DLLNOTFOUND},
        {"empty path", [&] { registerInproc(CLSID_FixtureObject, ""); }, CLSID_FixtureObject, IID_IUnknown,
         CO_E_DLLNOTFOUND},
        {"file that is not a library", [&] { registerInproc(CLSID_FixtureObject, notALibrary); },
         CLSID_FixtureObject, IID_IUnknown, HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
        {"library without DllGetClassObject", [&] { registerInproc(CLSID_FixtureObject, noExport); },
         CLSID_FixtureObject, IID_IUnknown, CO_E_ERRORINDLL},
        {"server that lacks the class", [&] { registerInproc(CLSID_FixtureMissing, server); }, CLSID_FixtureMissing,
         IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
        {"object that lacks the interface", [&] { registerInproc(CLSID_FixtureObject, server); }, CLSID_FixtureObject,
         IID_IClassFactory, E_NOINTERFACE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Clears what the row before registered. Without this, the row that writes a CLSID key
        // with no InprocServer32 could find a server left over from another row.
        trellis::registry::deleteTree("HKCR\\CLSID");
        row.setUp();
        void* p = garbage;
        EXPECT_EQ(CoCreateInstance(row.clsid, nullptr, CLSCTX_ALL, row.iid, &p), row.expected);
        EXPECT_EQ(p, nullptr);
        p = garbage;
        // Asks for the class object alone. In the last row this succeeds, because the class exists
        // and just the created object lacks the interface; hence the two branches. In the other
        // rows the failure must match the one from CoCreateInstance.
        HRESULT classObject = CoGetClassObject(row.clsid, CLSCTX_ALL, nullptr, IID_IClassFactory, &p);
        if (SUCCEEDED(classObject)) {
            static_cast<IUnknown*>(p)->Release();
        } else {
            EXPECT_EQ(classObject, row.expected);
            EXPECT_EQ(p, nullptr);
        }
        // A library that loads but lacks the entry point must be let go during the failing call
        // itself, since no CoFreeUnusedLibraries comes before this check.
        EXPECT_FALSE(isLoaded(noExport)) << "a library without DllGetClassObject stays loaded";
    }
}

// Overwrites the registry file with 8192 bytes of text. Both the class lookup and the ProgID
// lookup must report a read error, so a damaged registry is not mistaken for a class that is not
// registered.
TEST_F(Activation, AnUnreadableRegistryIsReported) {
    std::ofstream(machine_.dir() + "/registry.db") << std::string(8192, 'x');
    void* p = garbage;
    EXPECT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_READREGDB);
    EXPECT_EQ(p, nullptr);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"FIXTURE.OBJ", &clsid), REGDB_E_READREGDB);
}

// The class is properly registered, so the null out pointer is the one thing wrong with these
// calls.
TEST_F(Activation, NullOutPointer) {
    registerInproc(CLSID_FixtureObject, server);
    EXPECT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(CoGetClassObject(CLSID_FixtureObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, nullptr),
              E_POINTER);
}

namespace {
// The smallest possible controlling object. The test needs a non-null outer IUnknown and nothing
// more.
class Outer final : public trellis::Object<IUnknown> {};
}  // namespace

// The request asks for IID_IUnknown because COM demands that interface when aggregating. The
// refusal can then come from the class and not from the choice of interface.
TEST_F(Activation, AggregationRequestReachesTheServer) {
    registerInproc(CLSID_FixtureObject, server);
    auto outer = ComPtr<IUnknown>::adopt(trellis::makeObject<Outer>());
    void* p = garbage;
    // The fixture is not aggregatable; its answer comes back as it is.
    EXPECT_EQ(CoCreateInstance(CLSID_FixtureObject, outer.get(), CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
}

// The test thread is already in an apartment, so the calls are made on a new thread. They must
// fail and still clear their out pointers, even though the class is registered.
TEST_F(Activation, NotInitialisedOnAFreshThread) {
    registerInproc(CLSID_FixtureObject, server);
    onFreshThread([] {
        void* p = garbage;
        EXPECT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
        EXPECT_EQ(p, nullptr);
        p = garbage;
        EXPECT_EQ(CoGetClassObject(CLSID_FixtureObject, CLSCTX_ALL, nullptr, IID_IClassFactory, &p),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(p, nullptr);
        // Starts with a non-null pointer and S_OK, the opposite of what is expected, so both
        // fields must have been written by the failing call.
        MULTI_QI qi{&IID_IUnknown, reinterpret_cast<IUnknown*>(garbage), S_OK};
        EXPECT_EQ(CoCreateInstanceEx(CLSID_FixtureObject, nullptr, CLSCTX_ALL, nullptr, 1, &qi), CO_E_NOTINITIALIZED);
        EXPECT_EQ(qi.pItf, nullptr);
        EXPECT_EQ(qi.hr, CO_E_NOTINITIALIZED);
        // After initialising and leaving again, the thread is back where it started.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // Balances the successful CoInitializeEx; the creation after it must be refused just as
        // the first one was.
        CoUninitialize();
        EXPECT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
    });
}

// Checks how the registry's text becomes a threading model. Case does not matter, as "both" shows,
// and a missing value and "Single" both give None. Each row also has to yield a class object that
// lives in the calling apartment.
TEST_F(Activation, ThreadingModelIsRecorded) {
    struct Row {
        const char* value;  // null: no ThreadingModel value
        com::ThreadingModel model;
        DWORD caller;  // an apartment whose objects of this model live in the caller's own
    } rows[] = {
        {"Apartment", com::ThreadingModel::Apartment, COINIT_APARTMENTTHREADED},
        {"both", com::ThreadingModel::Both, COINIT_APARTMENTTHREADED},
        {"Free", com::ThreadingModel::Free, COINIT_MULTITHREADED},
        {"Neutral", com::ThreadingModel::Neutral, COINIT_MULTITHREADED},
        {nullptr, com::ThreadingModel::None, COINIT_APARTMENTTHREADED},  // the main STA: this thread's
        {"Single", com::ThreadingModel::None, COINIT_APARTMENTTHREADED},
    };
    // Classes with model None live in the main STA. Unless this thread's apartment is that one,
    // the two None rows would fail the apartment check at the end.
    ASSERT_EQ(com::mainApartment(), com::currentApartment());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(none)");
        // Removes the old ThreadingModel too. The row with no value follows "Neutral" and would
        // otherwise be at risk of reading that leftover.
        trellis::registry::deleteTree("HKCR\\CLSID");
        registerInproc(CLSID_FixtureObject, server, row.value);
        // Kept as a lambda so the same checks can run on this thread or on a new one. A fatal
        // assertion inside it leaves just the lambda, and the loop goes on with the next row.
        auto check = [&] {
            com::ActivationRequest request;
            request.clsid = CLSID_FixtureObject;
            request.context = CLSCTX_INPROC_SERVER;
            request.iid = IID_IClassFactory;
            request.apartment = com::currentApartment();
            com::ClassObject result;
            ASSERT_EQ(com::getClassObject(request, result), S_OK);
            EXPECT_EQ(result.model, row.model);
            EXPECT_EQ(result.servedContext, DWORD(CLSCTX_INPROC_SERVER));
            EXPECT_EQ(result.server, server);
            EXPECT_EQ(result.activator, "in-process");
            EXPECT_EQ(result.apartment, com::currentApartment());
        };
        if (row.caller == COINIT_APARTMENTTHREADED)
            check();
        else
            onFreshThread([&] {
                // Must be in scope around the check: the request names the current apartment, and
                // the class object has to be released before the apartment is left.
                ComScope mta(COINIT_MULTITHREADED);
                check();
            });
    }
}

// Shows that two things keep a library loaded independently: a server lock and a reference to the
// class object. Each is tested with the other absent, and the library goes once both are given up.
TEST_F(Activation, ClassObjectAndLockServer) {
    registerInproc(CLSID_FixtureObject, server);
    void* p = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_FixtureObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &p), S_OK);
    auto factory = ComPtr<IClassFactory>::adopt(static_cast<IClassFactory*>(p));
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory.reset();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(isLoaded(server)) << "freed while LockServer(TRUE) holds it";
    // The lock is held by the library and not by one factory pointer, so a class object fetched
    // anew can undo the lock taken through the released one.
    ASSERT_EQ(CoGetClassObject(CLSID_FixtureObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &p), S_OK);
    factory = ComPtr<IClassFactory>::adopt(static_cast<IClassFactory*>(p));
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(isLoaded(server)) << "freed while its class object is held";
    factory.reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(isLoaded(server));
}

TEST_F(Activation, FreeUnusedLibrariesFreesOnlyWhatAnswersSOk) {
    registerInproc(CLSID_FixtureObject, server);
    // The load count runs on across tests in the same process, so the test compares with a
    // starting value and not with zero.
    const unsigned loadsBefore = com::serverLoadCount(server);
    void* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
    auto object = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(p));
    // Fatal on purpose, because the next line indexes the first entry.
    ASSERT_EQ(com::loadedServers().size(), 1u);
    EXPECT_EQ(com::loadedServers()[0].path, server);

    CoFreeUnusedLibraries();  // DllCanUnloadNow says S_FALSE: an object is alive
    EXPECT_TRUE(isLoaded(server));
    EXPECT_EQ(answerOf(object.get()), 42) << "the object's code went away under it";
    EXPECT_EQ(com::loadedServers().size(), 1u);

    object.reset();
    EXPECT_EQ(fixtureCount(server, "FixtureLocks"), 0);
    CoFreeUnusedLibraries();  // now S_OK
    EXPECT_FALSE(isLoaded(server));
    EXPECT_TRUE(com::loadedServers().empty());

    // The next creation loads it afresh.
    ASSERT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    // Two loads: one for the first creation and one after the library was freed. A library that
    // had quietly stayed loaded would give just one.
    EXPECT_EQ(com::serverLoadCount(server), loadsBefore + 2);
}

TEST_F(Activation, FreeUnusedLibrariesExWaitsForTheDelay) {
    registerInproc(CLSID_FixtureObject, server);
    void* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    using namespace std::chrono;
    constexpr DWORD delay = 400;
    // Taken before the first call, so the time measured from here is at least as long as the
    // library has been waiting.
    const auto start = steady_clock::now();
    CoFreeUnusedLibrariesEx(delay, 0);  // the first S_OK: the delay starts
    EXPECT_TRUE(isLoaded(server));
    CoFreeUnusedLibrariesEx(delay, 0);
    // Guards against a slow machine. If under 400 ms have passed since the start, the delay cannot
    // be over and the library must still be loaded; if more have passed, either state is accepted.
    const bool early = steady_clock::now() - start < milliseconds(delay);
    EXPECT_TRUE(isLoaded(server) || !early) << "freed before the delay";
    // Wakes 450 ms after the start. The extra 50 ms allow for the delay having begun inside the
    // first call, slightly later than the start.
    std::this_thread::sleep_until(start + milliseconds(delay + 50));
    CoFreeUnusedLibrariesEx(delay, 0);
    EXPECT_FALSE(isLoaded(server));
}

// The test thread makes no object here, so the other thread's apartment is the library's one user.
// Nothing calls CoFreeUnusedLibraries before the last check; leaving the apartment must do the
// freeing.
TEST_F(Activation, LastUninitialiseFreesUnusedLibraries) {
    registerInproc(CLSID_FixtureObject, server);
    onFreshThread([] {
        ComScope sta(COINIT_APARTMENTTHREADED);
        void* p = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
        static_cast<IUnknown*>(p)->Release();
        EXPECT_TRUE(isLoaded(server));
    });
    EXPECT_FALSE(isLoaded(server));
}

TEST_F(Activation, CreationFromTwoThreadsLoadsTheLibraryOnce) {
    registerInproc(CLSID_FixtureObject, server);
    CoFreeUnusedLibraries();
    ASSERT_FALSE(isLoaded(server));
    const unsigned loadsBefore = com::serverLoadCount(server);
    constexpr int threads = 2;
    // The first barrier lets the two workers create at the same moment. The other two count the
    // main thread as well, 2 + 1 = 3, and hold both objects alive while it reads the counters.
    std::barrier start(threads), created(threads + 1), done(threads + 1);
    // Each worker writes its own slot. The main thread reads them after the barrier "created",
    // which orders the writes before the reads.
    HRESULT results[threads];
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            // Worker 0 enters an STA and worker 1 the MTA, so the single load is shown across
            // apartment kinds. The scope is declared first and so ends after the object's release.
            ComScope mta(i % 2 ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
            start.arrive_and_wait();
            void* p = nullptr;
            results[i] = CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
            created.arrive_and_wait();  // both objects exist
            done.arrive_and_wait();     // the main thread has looked
            if (p) static_cast<IUnknown*>(p)->Release();
        });
    }
    created.arrive_and_wait();
    for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(com::serverLoadCount(server), loadsBefore + 1);
    EXPECT_EQ(fixtureCount(server, "FixtureAttaches"), 1);
    // Two objects are alive, so the count is 2. It also shows that neither creation kept its class
    // object.
    EXPECT_EQ(fixtureCount(server, "FixtureLocks"), threads);
    EXPECT_EQ(com::loadedServers().size(), 1u);
    done.arrive_and_wait();
    for (auto& w : workers) w.join();
}

// Races creation against unloading: 8 threads make 50 objects each, 400 in all, and try to free
// the library after each one. A library unloaded between lookup and use would show up as a failure
// or a crash.
TEST_F(Activation, ManyThreadsCreatingAndFreeingAtOnce) {
    registerInproc(CLSID_FixtureObject, server);
    constexpr int threads = 8, rounds = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            // Mostly STAs, whose CoFreeUnusedLibraries frees at once; two in the MTA, whose waits.
            ComScope scope(i < 2 ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
            for (int r = 0; r < rounds; ++r) {
                void* p = nullptr;
                // The order of the conditions matters: answerOf runs after a successful creation,
                // so it is not given the null pointer of a failed one.
                if (CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p) != S_OK ||
                    answerOf(static_cast<IUnknown*>(p)) != 42)
                    ++failures;
                if (p) static_cast<IUnknown*>(p)->Release();
                CoFreeUnusedLibraries();
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(isLoaded(server)) << "every apartment is gone, and so is every object";
}

// Holds on a library are counted per apartment. This thread and the other one both use the server,
// and freeing in one must not unload it under the other. The numbered barrier steps fix the order
// of the two frees.
TEST_F(Activation, ALibraryGoesWhenNoApartmentHoldsIt) {
    registerInproc(CLSID_FixtureObject, server);
    void* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    std::barrier step(2);
    std::thread other([&] {
        ComScope sta(COINIT_APARTMENTTHREADED);
        void* q = nullptr;
        // A non-fatal check, since a fatal one would return from the thread and leave the main
        // thread waiting at the barrier.
        EXPECT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &q), S_OK);
        static_cast<IUnknown*>(q)->Release();
        step.arrive_and_wait();  // 1: both apartments hold the library
        step.arrive_and_wait();  // 2: the main thread has freed its hold
        EXPECT_TRUE(isLoaded(server)) << "freed while this apartment holds it";
        CoFreeUnusedLibraries();
        EXPECT_FALSE(isLoaded(server));
        step.arrive_and_wait();  // 3
    });
    step.arrive_and_wait();  // 1
    CoFreeUnusedLibraries();
    step.arrive_and_wait();  // 2
    step.arrive_and_wait();  // 3
    other.join();
}

TEST_F(Activation, TheMultithreadedApartmentWaitsTheDefaultDelay) {
    registerInproc(CLSID_FixtureObject, server);
    onFreshThread([] {
        ComScope mta(COINIT_MULTITHREADED);
        void* p = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
        static_cast<IUnknown*>(p)->Release();
        CoFreeUnusedLibraries();  // INFINITE: ten minutes in the MTA
        // The first call just starts the waiting time. The second is the one that would unload the
        // library if the default delay were missing.
        CoFreeUnusedLibraries();
        EXPECT_TRUE(isLoaded(server));
        CoFreeUnusedLibrariesEx(0, 0);  // no delay: at once
        EXPECT_FALSE(isLoaded(server));
    });
}

// The thread leaves its STA while the object is still referenced. The library then has no
// apartment of its own, yet it must stay until the object is released and the delay has passed or
// been waived.
TEST_F(Activation, AnApartmentLeavingWithLiveObjectsLeavesTheLibraryLoaded) {
    registerInproc(CLSID_FixtureObject, server);
    void* p = nullptr;
    onFreshThread([&] {
        ComScope sta(COINIT_APARTMENTTHREADED);
        // An object that outlives its apartment (a fault of the program, but it must not crash).
        ASSERT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
    });
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(isLoaded(server));
    EXPECT_EQ(answerOf(static_cast<IUnknown*>(p)), 42);
    static_cast<IUnknown*>(p)->Release();
    CoFreeUnusedLibraries();  // the gone apartment's library waits the default delay
    EXPECT_TRUE(isLoaded(server));
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(isLoaded(server));
}

TEST_F(Activation, CreateInstanceExAnswersEachInterface) {
    registerInproc(CLSID_FixtureObject, server);
    // Each result starts as E_FAIL, so an S_OK found afterwards was written by the call. Every
    // interface returned carries its own reference and needs its own Release.
    MULTI_QI all[] = {{&IID_IFixture, nullptr, E_FAIL}, {&IID_IUnknown, nullptr, E_FAIL}};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, nullptr, 2, all), S_OK);
    for (auto& qi : all) {
        EXPECT_EQ(qi.hr, S_OK);
        ASSERT_NE(qi.pItf, nullptr);
        qi.pItf->Release();
    }
    // One interface exists and one does not. The overall code is then a success code, so a caller
    // has to look at the single results and release what it did get.
    MULTI_QI some[] = {{&IID_IFixture, nullptr, E_FAIL}, {&IID_IClassFactory, nullptr, E_FAIL}};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, nullptr, 2, some),
              CO_S_NOTALLINTERFACES);
    EXPECT_EQ(some[0].hr, S_OK);
    EXPECT_EQ(some[1].hr, E_NOINTERFACE);
    EXPECT_EQ(some[1].pItf, nullptr);
    some[0].pItf->Release();
    MULTI_QI none[] = {{&IID_IClassFactory, nullptr, E_FAIL}};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, nullptr, 1, none), E_NOINTERFACE);
    // The array is valid, but a count of 0 asks for nothing and is refused as a bad argument.
    EXPECT_EQ(CoCreateInstanceEx(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, nullptr, 0, none), E_INVALIDARG);
    MULTI_QI missing[] = {{&IID_IUnknown, nullptr, E_FAIL}};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_FixtureMissing, nullptr, CLSCTX_INPROC_SERVER, nullptr, 1, missing),
              REGDB_E_CLASSNOTREG);
    // When activation itself fails, its error is also copied into the entry, not just returned.
    EXPECT_EQ(missing[0].hr, REGDB_E_CLASSNOTREG);
}

// ---- System classes.

namespace {

std::atomic<int> inProgramCalls{0};

// Makes a nested activation from inside an outer one, so it also shows that the getter may call
// back into activation. The clsid passed in is not used.
HRESULT inProgramGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    ++inProgramCalls;
    // Serves CLSID_InProgram with the fixture server's factory, reached through the registry's class.
    return CoGetClassObject(CLSID_FixtureObject, CLSCTX_INPROC_SERVER, nullptr, riid, ppv);
}

}  // namespace

// A class with no registry key is unknown until a getter is registered for it, and then works like
// any other in-process class.
TEST_F(Activation, SystemClassFromCodeInTheProcess) {
    registerInproc(CLSID_FixtureObject, server);
    void* p = garbage;
    EXPECT_EQ(CoCreateInstance(CLSID_InProgram, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    com::registerSystemClass(CLSID_InProgram, &inProgramGetClassObject, com::ThreadingModel::Both);
    inProgramCalls = 0;
    ASSERT_EQ(CoCreateInstance(CLSID_InProgram, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
    EXPECT_EQ(answerOf(static_cast<IUnknown*>(p)), 42);
    static_cast<IUnknown*>(p)->Release();
    // One creation asks the getter once; the nested request is for another class and does not come
    // back here.
    EXPECT_EQ(inProgramCalls.load(), 1);
    // Only in-process: a local-server request does not reach it.
    EXPECT_EQ(CoCreateInstance(CLSID_InProgram, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);

    com::ActivationRequest request{CLSID_InProgram, CLSCTX_ALL, nullptr, IID_IClassFactory, com::currentApartment()};
    com::ClassObject result;
    ASSERT_EQ(com::getClassObject(request, result), S_OK);
    EXPECT_EQ(result.model, com::ThreadingModel::Both);
    // A getter inside the process has no library path, so the server name stays empty.
    EXPECT_EQ(result.server, "");
    // Drops the class object, which belongs to the fixture library and would keep it loaded past
    // the end of the test.
    result = {};

    // The registry's entry, when there is one, comes first.
    registerInproc(CLSID_InProgram, noExport);
    // The key points to a library without the entry point, so this error proves the registry was
    // asked first. It also shows that its failure is final: the working getter is not used as a
    // fallback.
    EXPECT_EQ(CoCreateInstance(CLSID_InProgram, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_ERRORINDLL);
    com::unregisterSystemClass(CLSID_InProgram);
}

TEST_F(Activation, SystemClassFromAPlatformLibraryFile) {
    // The fixture sits in the build's library directory, beside libtrellis_com.so.
    ASSERT_EQ(com::platformLibraryDirectory() + "/" + FIXTURE_SYSTEM_NAME, std::string(FIXTURE_SYSTEM));
    void* p = garbage;
    EXPECT_EQ(CoCreateInstance(CLSID_FixtureSystem, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    com::registerSystemClassFile(CLSID_FixtureSystem, FIXTURE_SYSTEM_NAME, "TrellisGetClassObject",
                                 com::ThreadingModel::Apartment);
    com::ActivationRequest request{CLSID_FixtureSystem, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   com::currentApartment()};
    com::ClassObject result;
    ASSERT_EQ(com::getClassObject(request, result), S_OK);
    EXPECT_EQ(result.model, com::ThreadingModel::Apartment);
    EXPECT_EQ(result.server, FIXTURE_SYSTEM);
    // The cast is valid because the request asked for IID_IClassFactory, so the stored IUnknown
    // pointer is in fact that interface.
    ASSERT_EQ(static_cast<IClassFactory*>(result.object.get())->CreateInstance(nullptr, IID_IFixture, &p), S_OK);
    EXPECT_EQ(answerOf(static_cast<IUnknown*>(p)), 42);
    static_cast<IUnknown*>(p)->Release();
    result = {};
    ASSERT_EQ(CoCreateInstance(CLSID_FixtureSystem, nullptr, CLSCTX_INPROC_SERVER, IID_IFixture, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    // Platform libraries are not server libraries: they stay loaded.
    CoFreeUnusedLibraries();
    // The library table keeps the module handle for good, so releasing the objects and freeing
    // unused libraries have no effect on it.
    EXPECT_TRUE(isLoaded(FIXTURE_SYSTEM));

    // Fresh CLSIDs cannot clash with a class that is already known, so the two failures below
    // belong to the file and the export alone.
    const CLSID missingFile = trellis::newGuid(), missingExport = trellis::newGuid();
    com::registerSystemClassFile(missingFile, "libtrellis_no_such_library.so", "TrellisGetClassObject");
    p = garbage;
    EXPECT_EQ(CoCreateInstance(missingFile, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_DLLNOTFOUND);
    EXPECT_EQ(p, nullptr);
    // The library is already loaded and found in the table, so what fails is the lookup of the
    // export name.
    com::registerSystemClassFile(missingExport, FIXTURE_SYSTEM_NAME, "NoSuchExport");
    EXPECT_EQ(CoCreateInstance(missingExport, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_ERRORINDLL);
    EXPECT_EQ(p, nullptr);

    // Takes the entries out of the process-wide table. The library stays loaded, yet its class is
    // unknown again, as the next check shows.
    for (const CLSID& c : {CLSID_FixtureSystem, missingFile, missingExport}) com::unregisterSystemClass(c);
    EXPECT_EQ(CoCreateInstance(CLSID_FixtureSystem, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
}

// Nothing is registered here: the class comes from the platform's built-in table. The test is
// skipped when the library file cannot be opened.
TEST_F(Activation, TheRegistrarIsInstalledWithThePlatform) {
    const std::string templates = com::platformLibraryDirectory() + "/libtrellis_templates.so";
    if (!std::ifstream(templates)) GTEST_SKIP() << templates << " is not built";
    void* p = garbage;
    ASSERT_EQ(CoCreateInstance(CLSID_Registrar, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
}

// ---- The chain: an activator of a later piece and an interceptor.

namespace {

// Declines with REGDB_E_CLASSNOTREG when the local-server bit is absent, which lets the walk go
// on. Otherwise it fetches the fixture's class object by a nested in-process activation and
// reports it as served by a local server. Declined requests are counted too.
class LocalServerStandIn final : public com::Activator {
public:
    std::string_view name() const override { return "local-server stand-in"; }
    HRESULT getClassObject(const com::ActivationRequest& request, com::ClassObject& result) override {
        ++calls;
        if (!(request.context & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
        // Stands in for a class object received from a server process.
        void* p = nullptr;
        // Asks for the in-process context alone, so the nested request is met by the in-process
        // activator and does not come back to this one.
        HRESULT hr = CoGetClassObject(CLSID_FixtureObject, CLSCTX_INPROC_SERVER, nullptr, request.iid, &p);
        if (FAILED(hr)) return hr;
        result.object = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(p));
        result.servedContext = CLSCTX_LOCAL_SERVER;
        return S_OK;
    }
    std::atomic<int> calls{0};
};

// Notes which activator produced the result and answers with the code the test has set. It leaves
// the class object as it is.
class Wrapper final : public com::ActivationInterceptor {
public:
    HRESULT classObject(const com::ActivationRequest& request, com::ClassObject& result) override {
        seen.push_back(result.activator);
        return fail;
    }
    std::vector<std::string> seen;
    HRESULT fail = S_OK;
};

}  // namespace

// Checks three rules of the chain: the first activator with an answer ends the walk, "not
// registered" passes the request on, and interceptors see the result before the caller and can
// veto it. The local pointers stay in hand to read the counters and to name what to remove.
TEST_F(Activation, ChainGoesOnToALaterActivatorAndInterceptorsSeeTheResult) {
    registerInproc(CLSID_FixtureObject, server);
    auto local = std::make_shared<LocalServerStandIn>();
    auto wrapper = std::make_shared<Wrapper>();
    com::addActivator(com::order::LocalServer, local);
    com::addInterceptor(wrapper);

    void* p = nullptr;
    // In-process first when both are asked for.
    ASSERT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_ALL, IID_IUnknown, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    // Zero calls although CLSCTX_ALL includes the local-server bit: the walk ended at the
    // in-process activator.
    EXPECT_EQ(local->calls.load(), 0);
    // A class with no in-process server goes on down the chain.
    ASSERT_EQ(CoCreateInstance(CLSID_FixtureMissing, nullptr, CLSCTX_ALL, IID_IFixture, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    EXPECT_EQ(local->calls.load(), 1);
    // The interceptor saw both results (plus the nested in-process activation of the stand-in).
    ASSERT_GE(wrapper->seen.size(), 2u);
    EXPECT_EQ(wrapper->seen.front(), "in-process");
    EXPECT_EQ(wrapper->seen.back(), "local-server stand-in");
    // An interceptor's failure ends the activation.
    wrapper->fail = E_ACCESSDENIED;
    p = garbage;
    EXPECT_EQ(CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_ALL, IID_IUnknown, &p), E_ACCESSDENIED);
    EXPECT_EQ(p, nullptr);

    com::removeInterceptor(wrapper.get());
    com::removeActivator(local.get());
    EXPECT_EQ(CoCreateInstance(CLSID_FixtureMissing, nullptr, CLSCTX_ALL, IID_IFixture, &p), REGDB_E_CLASSNOTREG);
}

namespace {

// Ends every activation with its failure, from ahead of the in-process activator.
class Refusing final : public com::Activator {
public:
    std::string_view name() const override { return "refusing"; }
    // An error other than REGDB_E_CLASSNOTREG, so the walk stops here and the activators behind
    // are not asked.
    HRESULT getClassObject(const com::ActivationRequest&, com::ClassObject&) override { return E_ACCESSDENIED; }
};

// Takes itself out of the chain while it runs and activates from there, then lets the walk go on.
class LeavingWhileRunning final : public com::Activator {
public:
    std::string_view name() const override { return "leaving"; }
    HRESULT getClassObject(const com::ActivationRequest& request, com::ClassObject&) override {
        ++calls;
        // Must come before the nested creation, which would otherwise reach this activator again
        // and recurse without end.
        com::removeActivator(this);
        void* p = nullptr;
        nested = CoCreateInstance(request.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
        if (p) static_cast<IUnknown*>(p)->Release();
        return REGDB_E_CLASSNOTREG;
    }
    int calls = 0;
    HRESULT nested = E_FAIL;
};

// What an interceptor is shown of each activation.
class Recording final : public com::ActivationInterceptor {
public:
    HRESULT classObject(const com::ActivationRequest& request, com::ClassObject& result) override {
        // Copies the strings, since the result does not outlast the activation. The apartments are
        // compared here because the test later wants just the outcome.
        seen.push_back({result.server, result.activator, result.apartment == request.apartment});
        return S_OK;
    }
    struct Seen {
        std::string server, activator;
        bool inCallersApartment;
    };
    std::vector<Seen> seen;
};

// One creation and release, reduced to its HRESULT, so a test can repeat it and watch how changes
// to the chain alter the answer.
HRESULT createFixture() {
    void* p = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FixtureObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
    if (p) static_cast<IUnknown*>(p)->Release();
    return hr;
}

}  // namespace

// A warm activation (the same class again, on the same thread) still follows the chain as it is now.
TEST_F(Activation, WarmActivationFollowsTheChainAndShowsInterceptorsTheWholeRecord) {
    registerInproc(CLSID_FixtureObject, server);
    // Repeated so that later calls can use whatever activation remembers for this class on this
    // thread. The changes to the chain come after that.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(createFixture(), S_OK);

    auto refusing = std::make_shared<Refusing>();
    com::addActivator(com::order::ApplicationHost, refusing);
    EXPECT_EQ(createFixture(), E_ACCESSDENIED) << "an activator added ahead was not asked";
    com::removeActivator(refusing.get());
    EXPECT_EQ(createFixture(), S_OK) << "a removed activator was still asked";

    auto recording = std::make_shared<Recording>();
    com::addInterceptor(recording);
    constexpr size_t times = 3;
    for (size_t i = 0; i < times; ++i) ASSERT_EQ(createFixture(), S_OK);
    com::removeInterceptor(recording.get());
    // Three creations must give three records, which rules out a remembered result that bypasses
    // the interceptor.
    ASSERT_EQ(recording->seen.size(), times) << "the interceptor runs at every activation";
    for (const auto& seen : recording->seen) {
        EXPECT_EQ(seen.server, server);
        EXPECT_EQ(seen.activator, "in-process");
        EXPECT_TRUE(seen.inCallersApartment);
    }
}

TEST_F(Activation, AnActivatorMayChangeTheChainWhileItRuns) {
    registerInproc(CLSID_FixtureObject, server);
    ASSERT_EQ(createFixture(), S_OK);
    // This pointer keeps the activator alive after it removes itself while its own method is still
    // running.
    auto leaving = std::make_shared<LeavingWhileRunning>();
    com::addActivator(com::order::ApplicationHost, leaving);
    // The nested activation sees the chain without it; the outer one goes on along the chain it started on.
    EXPECT_EQ(createFixture(), S_OK);
    EXPECT_EQ(leaving->nested, S_OK);
    EXPECT_EQ(createFixture(), S_OK);
    // Two outer creations and one nested one, yet a single call: the activator was out of the
    // chain before the nested creation began.
    EXPECT_EQ(leaving->calls, 1);
}

// Needs neither an apartment nor a registry, so it does not use the fixture. None is left out of
// the loop and tested through the empty string; the upper-case name shows that parsing ignores
// case.
TEST(ThreadingModelNames, RoundTrip) {
    for (auto m : {com::ThreadingModel::Apartment, com::ThreadingModel::Free, com::ThreadingModel::Both,
                   com::ThreadingModel::Neutral})
        EXPECT_EQ(com::parseThreadingModel(com::threadingModelName(m)), m);
    EXPECT_EQ(com::parseThreadingModel("APARTMENT"), com::ThreadingModel::Apartment);
    EXPECT_EQ(com::parseThreadingModel(""), com::ThreadingModel::None);
}
