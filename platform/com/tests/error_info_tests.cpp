// Error information travels back with a failed call: from an object in another apartment and in another
// process the client's thread gets the object's description, source, GUID and help; a call that fails
// without it, or succeeds, leaves the client's error object as it was; the bytes between processes are
// bounded and a malformed section is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "apartment_thread.h"
#include "com/call_error.h"
#include "com/channel.h"
#include "com/com.h"
#include "com/objref.h"
#include "com_test_support.h"
#include "error_info_object.h"
#include "support/machine_fixture.h"

using namespace trellis;
using namespace trellis::testing;

// POSIX leaves the declaration of this variable to the program. Server hands it to posix_spawn, so
// the server program starts with the environment this process has at that moment.
extern char** environ;

namespace {

constexpr HRESULT kPermissionDenied = HRESULT(0x800A0046);  // run-time error 70

// What takeError found. When present is false, fields keeps its default values, so a test that
// expects no error information checks present and not the texts.
struct Taken {
    bool present = false;
    com::detail::CallError fields;
};

// The calling thread's error object (taken, as a client does).
Taken takeError() {
    Taken t;
    IErrorInfo* info = nullptr;
    // GetErrorInfo answers S_FALSE, a success code, when the thread has no error object, so the
    // test is against S_OK and not FAILED. A successful call moves the object out of the thread's
    // slot, and the reference it hands over is released below.
    if (GetErrorInfo(0, &info) != S_OK || !info) return t;
    t.present = true;
    t.fields = com::detail::describeError(info);
    info->Release();
    return t;
}

// Calls one Raiser member through IDispatch and returns the HRESULT of Invoke itself. hr and
// description are used only by the members that take them: kFailQuietly ignores description and
// kSucceedLeaving ignores hr.
HRESULT call(IDispatch* target, RaiserMember member, HRESULT hr, const std::u16string& description) {
    auto text = [&] {
        VARIANT v;
        v.vt = VT_BSTR;
        // The length is passed explicitly, so an empty description becomes a BSTR of length 0 and
        // not a null pointer.
        v.bstrVal = SysAllocStringLen(description.data(), UINT(description.size()));
        return v;
    };
    auto number = [&] {
        VARIANT v;
        v.vt = VT_I4;
        v.lVal = hr;
        return v;
    };
    // Arguments go last first.
    VARIANT args[2];
    UINT count = 1;
    switch (member) {
        // Raiser reads argument i from rgvarg[cArgs - 1 - i]. With count 2 its argument 0 is
        // args[1], the number, and its argument 1 is args[0], the text; swapping the two here
        // would make it read a string pointer as the HRESULT.
        case kRaise: args[0] = text(), args[1] = number(), count = 2; break;
        case kFailQuietly: args[0] = number(); break;
        case kSucceedLeaving: args[0] = text(); break;
    }
    DISPPARAMS params{args, nullptr, count, 0};
    HRESULT result = target->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    // Frees the BSTR that text() allocated, which stays the caller's after Invoke. The loop stops
    // at count because args[1] is not filled for the members with one argument.
    for (UINT i = 0; i < count; ++i) VariantClear(&args[i]);
    return result;
}

// A server program holding one Raiser; killed at the end.
class Server {
public:
    explicit Server(const std::string& dir) : file_(dir + "/raiser.objref") {
        std::string program = ERROR_INFO_SERVER;
        char* argv[] = {program.data(), file_.data(), nullptr};
        // posix_spawn does not search PATH, so ERROR_INFO_SERVER has to be a path to the program.
        // A failed spawn leaves pid_ at -1, which the destructor takes as nothing to end.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Server() {
        // The guard matters: kill with pid -1 would signal every process this user may signal. The
        // server has no exit of its own to wait for, so it is killed, and waitpid then reaps it so
        // that no zombie remains.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The object's proxy, once the server has put its OBJREF in place (bounded).
    ComPtr<IDispatch> connect() {
        ComPtr<IDispatch> d;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(file_)) {
            int status = 0;
            // WNOHANG makes this a poll: it returns 0 while the server runs and its pid once it
            // has ended. By then the child is reaped and its pid may be reused, so pid_ is cleared
            // to keep the destructor from killing an unrelated process.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ADD_FAILURE() << "the server ended";
                return d;
            }
            std::this_thread::yield();
        }
        // After a timeout the file does not open, hex stays empty and the unmarshal below is given
        // no bytes, so the EXPECT reports it.
        std::ifstream in(file_);
        std::string hex;
        in >> hex;
        std::vector<uint8_t> bytes;
        // Two digits make one byte: "4d45" becomes 0x4D, 0x45. The condition i + 1 < size ignores
        // an odd last digit.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        EXPECT_EQ(com::unmarshalInterface(bytes, IID_IDispatch, d.putVoid()), S_OK);
        return d;
    }

private:
    std::string file_;
    pid_t pid_ = -1;
};

enum class Where { OtherApartment, OtherProcess };
// Found by GoogleTest through argument-dependent lookup; it prints the parameter in words when a
// test fails, instead of the bytes of the enum.
void PrintTo(Where w, std::ostream* os) { *os << (w == Where::OtherApartment ? "another apartment" : "another process"); }

// Runs each test body against a Raiser that is reached through target_, whatever lies behind it:
// an ApartmentThread in this process or a Server program. Just one of owner_ and server_ is set,
// according to the parameter.
class ErrorInfoAcross : public MachineTest, public ::testing::WithParamInterface<Where> {
protected:
    void SetUp() override {
        ASSERT_EQ(com_.hr(), S_OK);
        if (GetParam() == Where::OtherProcess) {
            server_ = std::make_unique<Server>(machine_.dir());
            target_ = server_->connect();
        } else {
            owner_ = std::make_unique<ApartmentThread>();
            IStream* stream = nullptr;
            // The object is created and marshaled on the owner's thread, which makes that
            // apartment its home. The local reference ends with the lambda; the marshaled stream
            // keeps the object alive until the client unmarshals it. An ASSERT in here leaves only
            // the lambda, not SetUp.
            owner_->run([&] {
                auto object = ComPtr<IDispatch>::adopt(makeObject<Raiser>());
                ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, object.get(), &stream), S_OK);
            });
            ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, target_.putVoid()), S_OK);
        }
        // connect() reports its problems with non-fatal failures and can return null, so this
        // stops the test before it calls through a null pointer.
        ASSERT_TRUE(target_);
    }
    void TearDown() override {
        // The error object belongs to the thread, and the tests of this program share one thread,
        // so a leftover would show up in the next test. The proxy then goes before the apartment
        // or process that serves it, while com_ still keeps COM initialised here.
        SetErrorInfo(0, nullptr);
        target_.reset();
        owner_.reset();
        server_.reset();
    }

    ComScope com_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<ApartmentThread> owner_;
    ComPtr<IDispatch> target_;
};

TEST_P(ErrorInfoAcross, FailedCallBringsTheObjectsErrorInformation) {
    ASSERT_EQ(call(target_.get(), kRaise, kPermissionDenied, u"Permission denied"), kPermissionDenied);
    // The client's trust rule: the object (through its proxy) supports error information for the
    // interface, and asking does not take the thread's error object away.
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(target_->QueryInterface(IID_ISupportErrorInfo, support.putVoid()), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
    Taken t = takeError();
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.fields.description, u"Permission denied");
    EXPECT_EQ(t.fields.source, u"Raiser");
    EXPECT_EQ(t.fields.helpFile, u"raiser.hlp");
    EXPECT_EQ(t.fields.helpContext, kRaiserHelpContext);
    EXPECT_TRUE(IsEqualGUID(t.fields.guid, IID_IDispatch));
    EXPECT_FALSE(takeError().present) << "GetErrorInfo hands the object over once";
}

TEST_P(ErrorInfoAcross, FailureWithoutErrorInformationLeavesTheClientWithNone) {
    // A raise before it must not describe the later failure: the serving side took it with its call.
    ASSERT_EQ(call(target_.get(), kRaise, E_FAIL, u"first"), E_FAIL);
    // Empties the client's slot after the first failure. Error information found after the second
    // call could then only be the "first" text left over on the serving side.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(call(target_.get(), kFailQuietly, E_INVALIDARG, u""), E_INVALIDARG);
    EXPECT_FALSE(takeError().present);
}

TEST_P(ErrorInfoAcross, SuccessfulCallLeavesTheClientsOwnErrorObject) {
    raise(E_FAIL, u"the client's own");
    EXPECT_EQ(call(target_.get(), kSucceedLeaving, S_OK, u"left by a successful call"), S_OK);
    // Taking the object also empties the slot, so the quiet failure that follows starts with none
    // and would reveal the text left by kSucceedLeaving.
    Taken t = takeError();
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.fields.description, u"the client's own");
    // What the successful call left does not turn up with a later failure either.
    EXPECT_EQ(call(target_.get(), kFailQuietly, E_FAIL, u""), E_FAIL);
    EXPECT_FALSE(takeError().present);
}

// Texts are cut to kMaxErrorText UTF-16 units, and a cut does not split a surrogate pair. In the
// last case kMaxErrorText - 1 units of 'z' and a two-unit emoji make one unit too many; cutting at
// the bound would keep half the pair, so the whole pair goes and kMaxErrorText - 1 units arrive.
TEST_P(ErrorInfoAcross, LongAndOddDescriptionsArriveBounded) {
    const std::u16string emoji = u"\U0001F600";  // a surrogate pair
    struct Case {
        const char* name;
        std::u16string sent;
        std::u16string expected;
    } cases[] = {
        {"empty", u"", u""},
        {"line breaks, quotes and accents", u"Line 1\r\n\u00C4 \"quoted\"\t", u"Line 1\r\n\u00C4 \"quoted\"\t"},
        {"at the bound", std::u16string(com::detail::kMaxErrorText, u'x'),
         std::u16string(com::detail::kMaxErrorText, u'x')},
        {"over the bound", std::u16string(3 * com::detail::kMaxErrorText, u'y'),
         std::u16string(com::detail::kMaxErrorText, u'y')},
        {"pair across the bound", std::u16string(com::detail::kMaxErrorText - 1, u'z') + emoji,
         std::u16string(com::detail::kMaxErrorText - 1, u'z')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(target_.get(), kRaise, E_FAIL, c.sent), E_FAIL) << c.name;
        Taken t = takeError();
        ASSERT_TRUE(t.present) << c.name;
        EXPECT_EQ(t.fields.description, c.expected) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(, ErrorInfoAcross, ::testing::Values(Where::OtherApartment, Where::OtherProcess),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the spaced wording of PrintTo cannot serve here.
                             return info.param == Where::OtherApartment ? "OtherApartment" : "OtherProcess";
                         });

class ErrorInfoInProcess : public MachineTest {
protected:
    ComScope com_;
};

TEST_F(ErrorInfoInProcess, ObjectThatDoesNotVouchForItsErrorInformationSendsNone) {
    ApartmentThread owner;
    IStream* stream = nullptr;
    owner.run([&] {
        // With false the object answers S_FALSE for IDispatch in InterfaceSupportsErrorInfo. It
        // still sets an error object when it raises, so the test shows that the answer decides
        // whether the information is sent, while the HRESULT arrives unchanged.
        auto object = ComPtr<IDispatch>::adopt(makeObject<Raiser>(false));
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, object.get(), &stream), S_OK);
    });
    ComPtr<IDispatch> target;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, target.putVoid()), S_OK);
    EXPECT_EQ(call(target.get(), kRaise, E_FAIL, u"not vouched for"), E_FAIL);
    EXPECT_FALSE(takeError().present);
}

TEST_F(ErrorInfoInProcess, ServingThreadKeepsItsOwnErrorObject) {
    ApartmentThread owner;
    IStream* stream = nullptr;
    owner.run([&] {
        auto object = ComPtr<IDispatch>::adopt(makeObject<Raiser>());
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, object.get(), &stream), S_OK);
        // Runs on the owner's thread and fills that thread's slot before a call is served there.
        // The serving code has to set this object aside for each call and put it back afterwards.
        raise(E_FAIL, u"the server thread's own");
    });
    ComPtr<IDispatch> target;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, target.putVoid()), S_OK);
    // Neither the failed call nor the quiet one sees or takes what the thread held.
    EXPECT_EQ(call(target.get(), kRaise, E_FAIL, u"the call's"), E_FAIL);
    EXPECT_EQ(takeError().fields.description, u"the call's");
    EXPECT_EQ(call(target.get(), kFailQuietly, E_FAIL, u""), E_FAIL);
    EXPECT_FALSE(takeError().present);
    Taken own;
    // Error objects are per thread, so the owner's can be read only by code that runs on its
    // thread.
    owner.run([&] { own = takeError(); });
    ASSERT_TRUE(own.present);
    EXPECT_EQ(own.fields.description, u"the server thread's own");
    target.reset();
}

// ---- The bytes between processes.

std::vector<uint8_t> section(const com::detail::CallError& e) {
    std::vector<uint8_t> out;
    com::detail::encodeCallError(e, out);
    return out;
}

// Overwrites four bytes in the machine's byte order; the sections spelled out by hand in these
// tests have their low byte first. The caller makes sure that at + 4 lies within b. Offset 1 is
// the section's size field, just after the version byte.
void setU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST(ErrorInfoBytes, SectionRoundTripsAndLaterVersionsAreSkipped) {
    // decodeCallError has two layers: the outer result says whether the bytes are well formed, the
    // inner optional whether they held information this version reads. Hence the double
    // dereference below.
    com::detail::CallError e{IID_IDispatch, u"src", u"desc", u"help.hlp", 9};
    auto decoded = com::detail::decodeCallError(section(e));
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->has_value());
    EXPECT_EQ(**decoded, e);

    // Version 2, size 3 and three bytes of content. The size counts what follows the five bytes of
    // version and size, which lets a reader step over content it does not know; the result is
    // valid but empty.
    std::vector<uint8_t> later{2, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC};
    auto skipped = com::detail::decodeCallError(later);
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped->has_value());
}

TEST(ErrorInfoBytes, MalformedSectionsAreRefused) {
    // This section has 51 bytes: 25 before the texts, then a 4-byte length and two bytes per unit
    // for "src" (10), "desc" (12) and the empty help file (4). Its size field is 51 - 5 = 46. The
    // damage below is relative to that: b.size() claims 5 bytes too many, b.size() - 6 one too
    // few.
    const auto good = section({IID_IDispatch, u"src", u"desc", u"", 1});
    constexpr size_t kTexts = 1 + 4 + 16 + 4;  // where the source's length is
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"empty", [](auto& b) { b.clear(); }},
        {"version only", [](auto& b) { b.resize(1); }},
        {"version 0", [](auto& b) { b[0] = 0; }},
        {"size beyond the bytes", [](auto& b) { setU32(b, 1, uint32_t(b.size())); }},
        {"size short of the bytes", [](auto& b) { setU32(b, 1, uint32_t(b.size() - 6)); }},
        {"cut in the GUID", [](auto& b) { b.resize(10), setU32(b, 1, 5); }},
        {"text longer than the rest", [&](auto& b) { setU32(b, kTexts, 1000); }},
        {"text over the bound",
         [&](auto& b) {
             // Builds a section whose only fault is the length of its first text: n zero units,
             // then 8 zero bytes as the lengths of two empty texts, and a size field that matches.
             // Without that care another check could refuse it and the bound would go untested.
             b.resize(kTexts);
             const uint32_t n = uint32_t(com::detail::kMaxErrorText + 1);
             b.resize(kTexts + 4 + 2 * n + 8, 0);
             setU32(b, kTexts, n);
             setU32(b, 1, uint32_t(b.size() - 5));
         }},
        {"huge text length", [&](auto& b) { setU32(b, kTexts, 0xFFFFFFFF); }},
        {"trailing bytes", [](auto& b) { b.push_back(0), setU32(b, 1, uint32_t(b.size() - 5)); }},
    };
    for (const auto& c : cases) {
        // Each case damages its own copy, so the changes do not add up.
        auto bytes = good;
        c.damage(bytes);
        auto decoded = com::detail::decodeCallError(bytes);
        EXPECT_FALSE(decoded) << c.name;
        if (!decoded) {
            EXPECT_EQ(decoded.hr(), RPC_E_INVALID_DATA) << c.name;
        }
    }
}

// A peer that answers every call with the same reply frame: what a client makes of a server's reply.
class ScriptedServer {
public:
    // path: a socket of its own (a client keeps its connection to a path it reached).
    ScriptedServer(std::string path, std::vector<uint8_t> replyBody)
        : path_(std::move(path)), replyBody_(std::move(replyBody)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and at most one byte less than the field is copied, so the name stays
        // terminated. The path has to fit, or the socket would be bound under a shortened name.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The socket listens before the constructor returns, so a client can connect at once; the
        // kernel queues the connection until serve() accepts it.
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
        // Destroying a std::thread that is still joinable ends the program. The descriptors are
        // closed only after the join, so serve() cannot use a number that has been closed and
        // given to another file.
        thread_.join();
        if (peer_ >= 0) ::close(peer_);
        ::close(listener_);
    }
    // An OBJREF of an IDispatch object that this peer pretends to export.
    std::vector<uint8_t> objref() const {
        // Random ids keep the object of one peer from being taken for that of another, as the
        // cases run in one process and each starts a peer of its own.
        std::mt19937_64 random{std::random_device{}()};
        com::ObjRef o;
        o.iid = IID_IDispatch;
        o.std.publicRefs = 1;
        o.std.oxid = random();
        o.std.oid = random();
        o.std.ipid = newGuid();
        // The path is widened byte by byte, which is right for ASCII paths only.
        o.resolver.strings.push_back({com::TOWER_LOCAL, std::u16string(path_.begin(), path_.end())});
        return com::encodeObjRef(o);
    }

private:
    // A stream socket may deliver fewer bytes than asked for, so this reads on until n have
    // arrived. It returns false when the client closes the connection (0) or on an error
    // (negative), and serve() then ends.
    bool readAll(void* p, size_t n) {
        auto* b = static_cast<uint8_t*>(p);
        while (n) {
            ssize_t r = ::recv(peer_, b, n, 0);
            if (r <= 0) return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
    void serve() {
        peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer_ < 0) return;
        for (;;) {
            uint32_t n = 0;
            // A frame is a 4-byte length, then a type byte and an 8-byte request id, so 9 is the
            // least that the copy of the id below can read from. The upper limit of 1 MiB keeps a
            // bad length from causing a huge allocation.
            if (!readAll(&n, 4) || n < 9 || n > (1u << 20)) return;
            std::vector<uint8_t> frame(n);
            if (!readAll(frame.data(), n)) return;
            // A call gets the scripted reply; references taken S_OK; an interface asked for E_NOINTERFACE;
            // references given or adopted nothing.
            std::vector<uint8_t> answer;
            if (frame[0] == 6) {
                answer = replyBody_;
            } else if (frame[0] == 3) {
                answer.resize(4, 0);
            } else if (frame[0] == 2) {
                const uint32_t hr = uint32_t(E_NOINTERFACE);
                answer.resize(20, 0);
                std::memcpy(answer.data(), &hr, 4);
            } else {
                continue;
            }
            // The first four bytes are reserved for the length, which is filled in last and does
            // not count itself. A 16-byte answer gives 4 + 1 + 8 + 16 = 29 bytes and a length of
            // 25.
            std::vector<uint8_t> out(4);
            out.push_back(0x80);  // a reply
            out.insert(out.end(), frame.begin() + 1, frame.begin() + 9);  // to this request
            out.insert(out.end(), answer.begin(), answer.end());
            const uint32_t size = uint32_t(out.size() - 4);
            std::memcpy(out.data(), &size, 4);
            if (::send(peer_, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return;
        }
    }

    std::string path_;
    std::vector<uint8_t> replyBody_;
    int listener_ = -1;
    int peer_ = -1;
    std::thread thread_;
};

void putU32(std::vector<uint8_t>& b, uint32_t v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
}

class ErrorInfoReply : public MachineTest {
protected:
    ComScope com_;
};

TEST_F(ErrorInfoReply, ClientReadsTheSectionAfterTheReplyAndRefusesAMalformedOne) {
    ASSERT_EQ(com_.hr(), S_OK);
    const auto valid = section({IID_IDispatch, u"Peer", u"from the peer", u"", 3});
    auto cut = valid;
    // The size field still states the full length, so it now claims three bytes more than there
    // are.
    cut.resize(cut.size() - 3);
    auto lying = valid;
    setU32(lying, 1, 0x7FFFFFFF);
    const std::vector<uint8_t> later{7, 2, 0, 0, 0, 1, 2};
    struct Case {
        const char* name;
        std::vector<uint8_t> section;
        HRESULT result;            // what the client's Invoke returns
        const char16_t* described;  // the client's error object afterwards (null: none)
    } cases[] = {
        {"no section, as an older server replies", {}, E_FAIL, nullptr},
        {"a section", valid, E_FAIL, u"from the peer"},
        {"a later version", later, E_FAIL, nullptr},
        {"cut short", cut, RPC_E_INVALID_DATA, nullptr},
        {"size beyond the frame", lying, RPC_E_INVALID_DATA, nullptr},
        {"one stray byte", {1}, RPC_E_INVALID_DATA, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The call ran (S_OK, status 0) and its reply is the IDispatch result E_FAIL, then the section.
        std::vector<uint8_t> body;
        putU32(body, S_OK);
        putU32(body, 0);
        // The length of the call's result, here the four bytes of E_FAIL. What follows those bytes
        // in the frame is the section.
        putU32(body, 4);
        putU32(body, uint32_t(E_FAIL));
        body.insert(body.end(), c.section.begin(), c.section.end());
        ScriptedServer peer(machine_.dir() + "/scripted" + std::to_string(++n) + ".sock", body);
        ComPtr<IDispatch> target;
        ASSERT_EQ(com::unmarshalInterface(peer.objref(), IID_IDispatch, target.putVoid()), S_OK) << c.name;
        // Clears what the case before may have left, so that error information found after the
        // call comes from this reply.
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(call(target.get(), kFailQuietly, E_FAIL, u""), c.result) << c.name;
        Taken t = takeError();
        EXPECT_EQ(t.present, c.described != nullptr) << c.name;
        if (c.described && t.present) {
            EXPECT_EQ(t.fields.description, c.described) << c.name;
        }
        target.reset();
    }
}

}  // namespace
