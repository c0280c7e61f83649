// Pairwellrelay: its registration and exports, and Pairwell's MakeName2 through its proxy and stub
// between two apartments of one process and between two processes.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "apartment_thread.h"
#include "com/channel.h"
#include "com/com.h"
#include "com/marshal.h"
#include "kernel/module.h"
#include "machine_fixture.h"
// After the COM headers: fcntl.h defines names that they use.
#include "child_process.h"
#include "names.h"
#include "relay_host.h"
#include "registry/registry.h"
#include "rpc/ndr.h"
#include "rpc/rpcproxy.h"
#include "Pairwell.h"

namespace registry = trellis::registry;
using namespace proxystub_tests;
using trellis::testing::ApartmentThread;
using trellis::testing::binPath;
using trellis::testing::ChildResult;
using trellis::testing::runChild;
using trellis::testing::stagePath;

namespace {

// Checks Pairwellrelay from the outside in: first its registry keys and exports, then real
// MakeName2 calls that need its proxy and stub. Between apartments, an object is created in the
// test's multithreaded apartment, marshaled into a stream and unmarshaled on another thread;
// between processes, COM starts relay_host and hands back a proxy. The same expectations run on
// both roads, so a proxied call must give the results of a direct one. Pairwell and Pairwellrelay
// must both be registered before an interface can cross.
const std::string kInterfaceKey = "HKCR\\Interface\\{EBDC285C-DC9B-42C5-A798-59BFB493A3F7}";
// The proxy/stub class uses the interface's own IID as its CLSID, so the same GUID appears under
// both Interface and CLSID.
const std::string kClassKey = "HKCR\\CLSID\\{EBDC285C-DC9B-42C5-A798-59BFB493A3F7}";
std::string relay() { return stagePath("Chapter7/Pairwellrelay/Pairwellrelay.dll"); }
std::string pairwell() { return stagePath("Chapter7/Pairwell/Pairwell.dll"); }

// Every case answered through p as on the object itself.
void expectCases(INonOle2* p) {
    for (const Case& c : cases()) {
        std::vector<Record> array;
        for (auto& [first, last] : c.names) array.push_back(record(first, last));
        const std::vector<Record> before = array;
        EXPECT_EQ(p->MakeName2(c.sizein, reinterpret_cast<_Name*>(array.data())), S_OK) << c.name;
        for (size_t i = 0; i < array.size(); ++i) {
            // firstThenLast has one entry for each record sized in, so its length is the border
            // between joined records and those that must come back byte for byte.
            if (i < c.firstThenLast.size())
                EXPECT_EQ(fullName(array[i]), c.firstThenLast[i]) << c.name << ", record " << i;
            else
                EXPECT_EQ(std::memcmp(&array[i], &before[i], sizeof(Record)), 0) << c.name << ": record " << i;
        }
    }
}

// Refused by the proxy before anything is sent: a negative count, no array.
void expectRefusedBeforeSending(INonOle2* p) {
    Record r = record("Ann", "Lee");
    const Record before = r;
    // The object itself answers S_OK to -1, so this result shows that the proxy checked the count
    // and did not pass the call on.
    EXPECT_EQ(p->MakeName2(-1, reinterpret_cast<_Name*>(&r)), trellis::rpc::kInvalidBound);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    EXPECT_EQ(p->MakeName2(1, nullptr), trellis::rpc::kNullRefPointer);
}

class RelayTest : public trellis::testing::MachineTest {
protected:
    // Puts the test's thread in the multithreaded apartment, where exportNonOle2 creates its
    // objects. TearDown leaves it again, so a test must release its interfaces before it returns.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
    ChildResult regsvr(std::vector<std::string> args) {
        // Callers pass only regsvr's arguments, such as "/u" and a library; the program's path
        // goes in front here.
        args.insert(args.begin(), binPath("regsvr"));
        return runChild(args, machine_.dir(), "reg" + std::to_string(n_++));
    }
    // A NonOle2 of this (multithreaded) apartment, marshaled for another; null when it cannot be.
    HRESULT exportNonOle2(IStream** stream) {
        INonOle2* p = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_NonOle2, nullptr, CLSCTX_INPROC_SERVER, IID_INonOle2, reinterpret_cast<void**>(&p));
        if (FAILED(hr)) return hr;
        hr = CoMarshalInterThreadInterfaceInStream(IID_INonOle2, p, stream);
        // After a successful marshal the stream holds its own reference, so the object outlives
        // this Release until the stream is unmarshaled. After a failure this was the last
        // reference held here.
        p->Release();
        return hr;
    }
    int n_ = 0;
};

TEST_F(RelayTest, RegistrationWritesTheInterfaceAndItsClass) {
    ASSERT_EQ(regsvr({relay()}).exitCode, 0);
    EXPECT_EQ(registry::getValue(kInterfaceKey), "INonOle2");
    // Four methods: the three of IUnknown and MakeName2.
    EXPECT_EQ(registry::getValue(kInterfaceKey + "\\NumMethods"), "4");
    EXPECT_EQ(registry::getValue(kInterfaceKey + "\\ProxyStubClsid32"), "{EBDC285C-DC9B-42C5-A798-59BFB493A3F7}");
    EXPECT_EQ(registry::getValue(kClassKey + "\\InprocServer32"), relay());
    // Asks COM itself which class marshals the interface, the lookup that marshaling depends on,
    // instead of only reading the key back.
    CLSID ps{};
    EXPECT_EQ(CoGetPSClsid(IID_INonOle2, &ps), S_OK);
    EXPECT_TRUE(IsEqualGUID(ps, IID_INonOle2));

    ASSERT_EQ(regsvr({"/u", relay()}).exitCode, 0);
    EXPECT_FALSE(registry::keyExists(kInterfaceKey));
    EXPECT_FALSE(registry::keyExists(kClassKey));
}

TEST_F(RelayTest, ExportsAsTheSystemsProxyStubLibrariesHaveThem) {
    // Loaded by path with nothing registered, since this test calls the exports directly and needs
    // no registry entry.
    HMODULE module = LoadLibraryA(relay().c_str());
    ASSERT_NE(module, nullptr);
    using GetInfo = void (*)(const ProxyFileInfo* const**, const CLSID**);
    using GetClass = HRESULT (*)(REFCLSID, REFIID, void**);
    using CanUnload = HRESULT (*)();
    auto info = reinterpret_cast<GetInfo>(GetProcAddress(module, "GetProxyDllInfo"));
    auto getClass = reinterpret_cast<GetClass>(GetProcAddress(module, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<CanUnload>(GetProcAddress(module, "DllCanUnloadNow"));
    ASSERT_TRUE(info && getClass && canUnload);

    const ProxyFileInfo* const* files = nullptr;
    const CLSID* clsid = nullptr;
    info(&files, &clsid);
    // The file list ends with a null pointer, so a null second entry means that the library
    // describes exactly one proxy file.
    ASSERT_TRUE(files && files[0] && !files[1] && clsid);
    EXPECT_TRUE(IsEqualGUID(*clsid, IID_INonOle2));
    EXPECT_STREQ(files[0]->pNamesArray[0], "INonOle2");
    int index = -1;
    // The lookup returns 1 and sets the index when it knows the IID, and returns 0 when it does
    // not; IUnknown is not in the list.
    EXPECT_EQ(files[0]->pIIDLookupRtn(&IID_INonOle2, &index), 1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(files[0]->pIIDLookupRtn(&IID_IUnknown, &index), 0);

    void* p = nullptr;
    // CLSID_NonOle2 is Pairwell's class, not this library's. The refusal must also null the out
    // pointer and leave no reference behind, which the S_OK from canUnload confirms.
    EXPECT_EQ(getClass(CLSID_NonOle2, IID_IPSFactoryBuffer, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(canUnload(), S_OK);
    ASSERT_EQ(getClass(IID_INonOle2, IID_IPSFactoryBuffer, &p), S_OK);
    auto* factory = static_cast<IPSFactoryBuffer*>(p);
    EXPECT_EQ(canUnload(), S_FALSE);
    IRpcStubBuffer* stub = nullptr;
    // An interface the factory does not know is refused even without a server object; for INonOle2
    // a null server is accepted and gives a stub that is not connected yet.
    EXPECT_EQ(factory->CreateStub(IID_IUnknown, nullptr, &stub), E_NOINTERFACE);
    ASSERT_EQ(factory->CreateStub(IID_INonOle2, nullptr, &stub), S_OK);
    // With the factory gone the stub is the only thing left alive, so the next S_FALSE can come
    // only from it.
    factory->Release();
    EXPECT_EQ(canUnload(), S_FALSE) << "a live stub keeps the library";
    stub->Release();
    EXPECT_EQ(canUnload(), S_OK);
    // Comes after the last Release, because the factory's and stub's code lies in this library.
    FreeLibrary(module);
}

TEST_F(RelayTest, MakeName2BetweenApartments) {
    ASSERT_EQ(regsvr({pairwell()}).exitCode, 0);
    IStream* stream = nullptr;
    // Pairwell alone is registered at this point: the object can be created, but marshaling finds
    // no proxy/stub class for its interface. Registering Pairwellrelay first would make this check
    // fail.
    EXPECT_EQ(exportNonOle2(&stream), REGDB_E_IIDNOTREG) << "no marshaler before Pairwellrelay is registered";
    ASSERT_EQ(regsvr({relay()}).exitCode, 0);
    ASSERT_EQ(exportNonOle2(&stream), S_OK);

    ApartmentThread caller;  // single-threaded
    caller.run([&] {
        INonOle2* p = nullptr;
        // This call also releases the stream, whatever its result, so the test never releases it
        // itself.
        ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_INonOle2, reinterpret_cast<void**>(&p)), S_OK);
        expectCases(p);
        expectRefusedBeforeSending(p);
        // The proxy's IUnknown is the object's identity on this side.
        IUnknown* unknown = nullptr;
        ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
        INonOle2* again = nullptr;
        ASSERT_EQ(unknown->QueryInterface(IID_INonOle2, reinterpret_cast<void**>(&again)), S_OK);
        // Going to IUnknown and back must give the same interface pointer, not a second proxy for
        // the same object.
        EXPECT_EQ(again, p);
        again->Release();
        unknown->Release();
        p->Release();
    });
}

TEST_F(RelayTest, CallersInSeveralApartmentsAtOnce) {
    ASSERT_EQ(regsvr({pairwell()}).exitCode, 0);
    ASSERT_EQ(regsvr({relay()}).exitCode, 0);
    constexpr int kCallers = 4, kCalls = 50;
    std::vector<std::unique_ptr<ApartmentThread>> callers;
    std::vector<IStream*> streams(kCallers);
    for (int i = 0; i < kCallers; ++i) {
        // Each caller gets an object and a stream of its own, exported here on the multithreaded
        // side; a stream marshaled this way can be unmarshaled only once.
        ASSERT_EQ(exportNonOle2(&streams[i]), S_OK);
        callers.push_back(std::make_unique<ApartmentThread>());
    }
    std::vector<std::thread> drivers;
    std::atomic<int> wrong{0};
    for (int i = 0; i < kCallers; ++i) {
        // One driver thread for each caller lets the run calls overlap. The index is captured by
        // value because the loop changes it while the threads are running.
        drivers.emplace_back([&, i] {
            callers[i]->run([&, i] {
                INonOle2* p = nullptr;
                if (FAILED(CoGetInterfaceAndReleaseStream(streams[i], IID_INonOle2, reinterpret_cast<void**>(&p)))) {
                    ++wrong;
                    return;
                }
                for (int n = 0; n < kCalls; ++n) {
                    std::string first = "F" + std::to_string(i), last = "L" + std::to_string(n);
                    // The names carry the caller and the call, and the second record swaps them:
                    // caller 1 in call 7 expects "F1, L7" and "L7, F1". A reply that went to
                    // another caller would show a different F number.
                    std::vector<Record> a = {record(first, last), record(last, first)};
                    if (p->MakeName2(2, reinterpret_cast<_Name*>(a.data())) != S_OK ||
                        fullName(a[0]) != first + ", " + last || fullName(a[1]) != last + ", " + first)
                        ++wrong;
                }
                p->Release();
            });
        });
    }
    // The joins must come before the count is read and before the streams and callers that the
    // threads use by reference go away.
    for (auto& d : drivers) d.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Pairwell served by relay_host, a local server of its own that COM starts: the calls go through
// Pairwellrelay's proxy here and its stub there, over the channel between processes.
class RelayProcessTest : public RelayTest {
protected:
    void SetUp() override {
        // COM must be initialised before anything else here; the registrations that follow serve
        // both this process and the host.
        RelayTest::SetUp();
        ASSERT_EQ(regsvr({pairwell()}).exitCode, 0);
        ASSERT_EQ(regsvr({relay()}).exitCode, 0);
        // The quotes keep the host's path one word of the command line even if it contains blanks.
        ASSERT_EQ(registry::setValue(std::string("HKCR\\CLSID\\") + kRelayHostClsidText + "\\LocalServer32", "",
                                     std::string("\"") + RELAY_HOST + "\""),
                  S_OK);
    }
    static HRESULT create(INonOle2** p) {
        // Asking for a local server only rules out an object in this process, so the pointer has
        // to be a proxy.
        return CoCreateInstance(CLSID_RelayHost, nullptr, CLSCTX_LOCAL_SERVER, IID_INonOle2, reinterpret_cast<void**>(p));
    }
    pid_t hostPid() const {
        std::ifstream in(machine_.dir() + "/" + kRelayHostPidFile);
        long pid = 0;
        in >> pid;
        // Gives 0 when the file is absent or holds no number, which callers can tell from a real
        // process id.
        return pid_t(pid);
    }
    // Waits (30 s at most) for the process to end: its pidfd becomes readable.
    static bool ended(pid_t pid) {
        int fd = int(syscall(SYS_pidfd_open, pid, 0));
        // ESRCH means that the process is already gone, which counts as ended; any other failure
        // to open it does not.
        if (fd < 0) return errno == ESRCH;
        pollfd p{fd, POLLIN, 0};
        int r;
        while ((r = poll(&p, 1, 30000)) < 0 && errno == EINTR) {
        }
        close(fd);
        // poll gives 1 when the pidfd is readable, that is, when the process has ended, and 0 when
        // the wait ran out.
        return r == 1;
    }
    bool endedCleanly() const { return std::filesystem::exists(machine_.dir() + "/" + kRelayHostEndedFile); }
};

TEST_F(RelayProcessTest, MakeName2BetweenProcesses) {
    INonOle2* p = nullptr;
    ASSERT_EQ(create(&p), S_OK);
    // Read while the proxy still holds the host alive, so the id is known before the Release that
    // lets it end.
    const pid_t host = hostPid();
    ASSERT_GT(host, 0);
    EXPECT_NE(host, getpid());
    EXPECT_EQ(trellis::com::importedObjectCount(), 1u) << "a proxy of the host's object";
    expectCases(p);
    expectRefusedBeforeSending(p);
    // The host still serves after the refusals: nothing reached it.
    Record r = record("Ann", "Lee");
    EXPECT_EQ(p->MakeName2(1, reinterpret_cast<_Name*>(&r)), S_OK);
    EXPECT_EQ(fullName(r), "Ann, Lee");

    // Its last object gone, the host ends by itself.
    p->Release();
    ASSERT_TRUE(ended(host));
    // Looked at only after the process has ended, so the host has had its chance to write the
    // file.
    EXPECT_TRUE(endedCleanly());
}

// One proxy shared by the threads of this multithreaded apartment, and one of a single-threaded apartment
// that waits for its replies while dispatching: every reply reaches its own caller.
TEST_F(RelayProcessTest, CallsFromTwoThreadsAtOnce) {
    INonOle2* shared = nullptr;
    ASSERT_EQ(create(&shared), S_OK);
    IStream* stream = nullptr;
    // What is marshaled here is already a proxy of the host's object, so the other apartment gets
    // its own pointer to that object.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_INonOle2, shared, &stream), S_OK);
    constexpr int kCalls = 200;
    std::atomic<int> wrong{0};
    auto calls = [&](INonOle2* p, const std::string& tag) {
        for (int n = 0; n < kCalls; ++n) {
            std::string first = tag + std::to_string(n), last = "L" + std::to_string(n);
            // Only two of the three records are sized in, so each call also checks that the third
            // comes back untouched. The tag separates the threads: in call 5 one expects "M5, L5"
            // and the other "S5, L5".
            std::vector<Record> a = {record(first, last), record(last, first), record("x", "y")};
            const Record third = a[2];
            if (p->MakeName2(2, reinterpret_cast<_Name*>(a.data())) != S_OK || fullName(a[0]) != first + ", " + last ||
                fullName(a[1]) != last + ", " + first || std::memcmp(&a[2], &third, sizeof third) != 0)
                ++wrong;
        }
    };
    std::thread multi([&] {
        // Joining the multithreaded apartment lets this thread use the shared pointer directly,
        // without marshaling it.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        calls(shared, "M");
        CoUninitialize();
    });
    ApartmentThread single;
    single.run([&] {
        INonOle2* p = nullptr;
        ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_INonOle2, reinterpret_cast<void**>(&p)), S_OK);
        calls(p, "S");
        p->Release();
    });
    // The other thread must finish with the shared proxy before it is released below. The
    // single-threaded apartment has already released its own, so that Release is the last and the
    // host can end.
    multi.join();
    EXPECT_EQ(wrong.load(), 0);
    const pid_t host = hostPid();
    shared->Release();
    EXPECT_TRUE(ended(host));
}

TEST_F(RelayProcessTest, CallAfterTheHostIsKilledFailsFast) {
    INonOle2* p = nullptr;
    ASSERT_EQ(create(&p), S_OK);
    Record r = record("Ann", "Lee");
    // A first successful call shows that the connection worked, so the later failure comes from
    // the host's death.
    ASSERT_EQ(p->MakeName2(1, reinterpret_cast<_Name*>(&r)), S_OK);
    const pid_t host = hostPid();
    ASSERT_EQ(kill(host, SIGKILL), 0);
    // Waits until the process is really gone; a call made right after the signal might still find
    // it alive.
    ASSERT_TRUE(ended(host));
    Record after = record("Bo", "Wu");
    const Record before = after;
    const HRESULT hr = p->MakeName2(1, reinterpret_cast<_Name*>(&after));
    // Either code is accepted, since the loss may be noticed during the call or before it.
    EXPECT_TRUE(hr == RPC_E_SERVER_DIED_DNE || hr == RPC_E_DISCONNECTED) << std::hex << hr;
    EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0) << "the caller's records are left as they were";
    // A killed process gets no chance to write its end file, which shows that the file does tell a
    // normal end from a forced one.
    EXPECT_FALSE(endedCleanly());
    p->Release();  // gives nothing back to a dead host, and does not wait for it
}

}  // namespace
