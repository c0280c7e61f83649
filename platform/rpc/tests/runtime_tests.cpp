// The run time over a library's tables (an interface like the name-record one, defined here): the factory,
// a proxy made from the format strings and the standard stub, joined by a loopback channel that can
// tamper with the bytes between them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "base/object.h"
#include "rpc/ndr.h"
#include "rpc/rpcproxy.h"

using trellis::ComPtr;
using namespace trellis::rpc;

// Outside the anonymous namespace: checked builds match the proxy's type to the caller's by name.
constexpr IID IID_IFill{0x3D1A3C55, 0x0B7E, 0x4B4C, {0x8E, 0x2F, 0x61, 0x9C, 0x14, 0xA0, 0x77, 0x02}};

// Only chars, so there is no padding: sizeof is 110 and an array of these has the same layout as
// the records on the wire.
struct Rec {
    char bytes[110];
};

// HRESULT Fill([in] long n, [in, out, size_is(n)] Rec* a)
struct IFill : IUnknown {
    // The first slot after the three of IUnknown, which makes it method 3. The tables and the
    // hand-made messages below rely on that number.
    virtual HRESULT Fill(int32_t n, Rec* a) = 0;
};

namespace {

// The leading short gives the struct 2-byte alignment and puts f at offset 2, so 16-bit values at
// even indexes of f are aligned.
const struct {
    short pad;
    unsigned char f[36];
} kProc = {0,
           {0x33, 0x6c, 0, 0, 0, 0, 3, 0, 16, 0, 8, 0, 8, 0, 0x07, 3, 0x48, 0x00, 4, 0, 0x08, 0, 0x1b, 0x01, 8, 0, 36, 0,
            0x70, 0x00, 12, 0, 0x08, 0, 0, 0}};
const struct {
    short pad;
    unsigned char f[52];
} kTypes = {0,
            {0,    0,    0x11, 0x00, 32,   0,    0x1d, 0x00, 25,   0,    0x02, 0x5b, 0x1d, 0x00, 60,   0,    0x02, 0x5b,
             0x15, 0x00, 110,  0,    0x4c, 0x00, 0xee, 0xff, 0x4c, 0x00, 0xea, 0xff, 0x4c, 0x00, 0xec, 0xff, 0x5c, 0x5b,
             0x1b, 0x00, 110,  0,    0x28, 0x00, 4,    0,    0x4c, 0x00, 0xe4, 0xff, 0x5c, 0x5b, 0,    0}};
// The same method with a short (0x06) for n: a code the engine does not know.
const struct {
    short pad;
    unsigned char f[36];
} kBadProc = {0,
              {0x33, 0x6c, 0, 0, 0, 0, 3, 0, 16, 0, 8, 0, 8, 0, 0x07, 3, 0x48, 0x00, 4, 0, 0x06, 0, 0x1b, 0x01, 8, 0, 36,
               0, 0x70, 0x00, 12, 0, 0x08, 0, 0, 0}};

// The initializers are positional. The type strings reach both the proxy and the stub through this
// one descriptor, so both sides work from the same types.
const MIDL_STUB_DESC kDesc = {nullptr, NdrOleAllocate, NdrOleFree, nullptr, nullptr, nullptr, nullptr,
                              nullptr, kTypes.f, 1, 0x20000, nullptr, 0x5030118, nullptr,
                              nullptr, nullptr, 1, nullptr, nullptr, nullptr};
// A single entry, because the interface adds one method to IUnknown; its description starts at the
// beginning of the procedure string.
const unsigned short kOffsets[] = {0};

// The members point at one another once makeTables has run, so a filled Tables must not be copied
// or moved. The two-element arrays hold one entry and a closing null.
struct Tables {
    MIDL_STUBLESS_PROXY_INFO proxyInfo;
    MIDL_SERVER_INFO serverInfo;
    CINTERFACE_PROXY_VTABLE(4) proxy;
    CInterfaceStubVtbl stub;
    const CInterfaceProxyVtbl* proxies[2];
    const CInterfaceStubVtbl* stubs[2];
    const char* names[2];
    ProxyFileInfo file;
    const ProxyFileInfo* list[2];
    CStdPSFactoryBuffer factory;
};

// A stub's Release slot receives nothing but the stub, so stubRelease finds the factory through
// this pointer. It must be set before a stub is released, and it serves one fixture at a time.
Tables* current = nullptr;
ULONG stubRelease(IRpcStubBuffer* This) {
    return NdrCStdStubBuffer_Release(This, reinterpret_cast<IPSFactoryBuffer*>(&current->factory));
}

// The procedure string is a parameter so that a test can swap in the bad one while everything else
// stays the same.
void makeTables(Tables& t, PFORMAT_STRING proc) {
    t.proxyInfo = {&kDesc, proc, kOffsets, nullptr, 0, nullptr};
    t.serverInfo = {&kDesc, nullptr, proc, kOffsets, nullptr, nullptr, 0, nullptr};
    // The IUnknown slots hold the forwarding functions. The -1 in slot 3 marks Fill as a method
    // run from its format string instead of a function of its own.
    t.proxy = {{&t.proxyInfo, &IID_IFill},
               {reinterpret_cast<const void*>(IUnknown_QueryInterface_Proxy),
                reinterpret_cast<const void*>(IUnknown_AddRef_Proxy),
                reinterpret_cast<const void*>(IUnknown_Release_Proxy), reinterpret_cast<const void*>(intptr_t(-1))}};
    // The 4 counts the three methods of IUnknown as well as Fill, so valid numbers end at 3.
    // Release is the one entry that is not a stock function, because it has to supply the factory.
    t.stub = {{&IID_IFill, &t.serverInfo, 4, nullptr},
              {CStdStubBuffer_QueryInterface, CStdStubBuffer_AddRef, stubRelease, CStdStubBuffer_Connect,
               CStdStubBuffer_Disconnect, CStdStubBuffer_Invoke, CStdStubBuffer_IsIIDSupported, CStdStubBuffer_CountRefs,
               CStdStubBuffer_DebugServerQueryInterface, CStdStubBuffer_DebugServerRelease}};
    t.proxies[0] = reinterpret_cast<const CInterfaceProxyVtbl*>(&t.proxy);
    t.proxies[1] = nullptr;
    t.stubs[0] = &t.stub;
    t.stubs[1] = nullptr;
    t.names[0] = "IFill";
    t.names[1] = nullptr;
    t.file = {t.proxies, t.stubs, t.names, nullptr, nullptr, 1, 2, nullptr, 0, 0, 0};
    t.list[0] = &t.file;
    t.list[1] = nullptr;
    // Clears whatever an earlier use left in the factory, so references to that factory must be
    // gone before the tables are made again.
    t.factory = {};
}

// The object: fills each record with 'F' and counts its calls.
class Filler final : public IFill {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IFill)) {
            ++refs;
            *ppv = static_cast<IFill*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Never deletes: the object is a member of the fixture and starts at 0. The count exists so
    // that TearDown can see whether the stub gave its reference back.
    ULONG Release() override { return --refs; }
    HRESULT Fill(int32_t n, Rec* a) override {
        ++calls;
        for (int32_t i = 0; i < n; ++i) std::memset(a[i].bytes, 'F', sizeof a[i].bytes);
        // An unusual success code, so the test can tell that the value really came from here.
        return HRESULT(0x00000007);
    }
    int calls = 0;
    ULONG refs = 0;
};

// The proxy manager's part: the proxy's IUnknown goes here.
class Outer final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) return *ppv = this, ++refs, S_OK;
        // The proxy's interface is handed out as it was received, but the reference is counted on
        // this object.
        if (IsEqualIID(riid, IID_IFill) && face) return *ppv = face, ++refs, S_OK;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    // Null until the fixture has created the proxy; until then a query for IFill fails with
    // E_NOINTERFACE.
    void* face = nullptr;
    ULONG refs = 0;
};

// The proxy fills request_ and calls SendReceive, which runs the stub on the same thread. The stub
// writes its answer to reply_ through this same channel, and the proxy then reads it from there.
class Loopback final : public trellis::Object<IRpcChannelBuffer> {
public:
    explicit Loopback(IRpcStubBuffer* stub) : stub_(stub) {}
    std::function<void(std::vector<uint8_t>&)> tamperRequest = [](auto&) {}, tamperReply = [](auto&) {};

    HRESULT GetBuffer(RPCOLEMESSAGE* m, REFIID) override {
        // Both sides ask for their buffers here. Only serving_ tells the stub's reply from the
        // proxy's request.
        auto& b = serving_ ? reply_ : request_;
        // May move the storage, so a pointer from an earlier call for the same direction is no
        // longer valid.
        b.assign(m->cbBuffer, 0);
        m->Buffer = b.data();
        return S_OK;
    }
    HRESULT SendReceive(RPCOLEMESSAGE* m, ULONG* status) override {
        // The stub works on a copy, so tampering can lengthen or shorten the request without
        // touching the proxy's buffer.
        std::vector<uint8_t> request(request_.begin(), request_.end());
        tamperRequest(request);
        RPCOLEMESSAGE server{};
        server.Buffer = request.data();
        server.cbBuffer = ULONG(request.size());
        server.iMethod = m->iMethod;
        // Set before Invoke, because the stub asks for its reply buffer during that call, and
        // cleared straight after, or the next request would be written over the reply.
        serving_ = true;
        HRESULT hr = stub_->Invoke(&server, this);
        serving_ = false;
        *status = 0;
        // On failure reply_ may still hold the bytes of an earlier call, so the message is not
        // pointed at it.
        if (FAILED(hr)) return hr;
        // Tampering can resize and so move the vector; pointer and size are therefore taken
        // afterwards.
        tamperReply(reply_);
        m->Buffer = reply_.data();
        m->cbBuffer = ULONG(reply_.size());
        return S_OK;
    }
    HRESULT FreeBuffer(RPCOLEMESSAGE* m) override {
        // The bytes belong to the channel's vectors, so there is nothing to free.
        m->Buffer = nullptr;
        return S_OK;
    }
    HRESULT GetDestCtx(DWORD* ctx, void** pv) override {
        *ctx = MSHCTX_INPROC;
        if (pv) *pv = nullptr;
        return S_OK;
    }
    HRESULT IsConnected() override { return S_OK; }

private:
    // Not counted, so the fixture has to keep the stub for as long as calls are made.
    IRpcStubBuffer* stub_;
    bool serving_ = false;
    std::vector<uint8_t> request_, reply_;
};

class Runtime : public ::testing::Test {
protected:
    void SetUp() override { make(kProc.f); }
    // Sets current before anything can create a stub. May be called again with another procedure
    // string once factory_ has been dropped.
    void make(PFORMAT_STRING proc) {
        current = &tables_;
        makeTables(tables_, proc);
        void* p = nullptr;
        ASSERT_EQ(NdrDllGetClassObject(IID_IFill, IID_IPSFactoryBuffer, &p, tables_.list, &IID_IFill, &tables_.factory),
                  S_OK);
        factory_ = ComPtr<IPSFactoryBuffer>::adopt(static_cast<IPSFactoryBuffer*>(p));
    }
    // Stub over the filler, proxy over the loopback; fill is the proxy's interface.
    void connect() {
        ASSERT_EQ(factory_->CreateStub(IID_IFill, &filler_, stub_.put()), S_OK);
        channel_ = ComPtr<Loopback>::adopt(trellis::makeObject<Loopback>(stub_.get()));
        void* face = nullptr;
        ASSERT_EQ(factory_->CreateProxy(&outer_, IID_IFill, proxy_.put(), &face), S_OK);
        // Without this the outer object would answer a query for IFill with E_NOINTERFACE.
        outer_.face = face;
        fill_ = static_cast<IFill*>(face);
        ASSERT_EQ(proxy_->Connect(channel_.get()), S_OK);
    }
    void TearDown() override {
        // A test that never got a proxy has no fill_ to release either.
        if (proxy_) {
            proxy_->Disconnect();
            // Gives back the interface reference from CreateProxy while proxy_ still keeps the
            // proxy alive.
            fill_->Release();
        }
        proxy_ = nullptr;
        stub_ = nullptr;
        channel_ = nullptr;
        factory_ = nullptr;
        // Checked last: every proxy, stub and factory reference of the fixture must be gone before
        // the factory can report that it is unused.
        EXPECT_EQ(NdrDllCanUnloadNow(&tables_.factory), S_OK) << "a proxy, stub or factory reference leaked";
        EXPECT_EQ(filler_.refs, 0u);
    }

    // Declared first and so destroyed last, after the pointers whose objects use these tables.
    Tables tables_;
    ComPtr<IPSFactoryBuffer> factory_;
    Filler filler_;
    Outer outer_;
    ComPtr<IRpcStubBuffer> stub_;
    ComPtr<IRpcProxyBuffer> proxy_;
    ComPtr<Loopback> channel_;
    IFill* fill_ = nullptr;
};

TEST_F(Runtime, ACallGoesThroughAndComesBack) {
    connect();
    // Three records but a count of 2, so the third shows whether anything beyond the count is
    // written.
    std::vector<Rec> a(3);
    std::memset(a.data(), 'x', a.size() * sizeof(Rec));
    EXPECT_EQ(fill_->Fill(2, a.data()), HRESULT(7));
    EXPECT_EQ(filler_.calls, 1);
    EXPECT_EQ(std::string(a[1].bytes, 110), std::string(110, 'F'));
    EXPECT_EQ(std::string(a[2].bytes, 110), std::string(110, 'x'));
    // The proxy's IUnknown is the outer object's.
    IUnknown* unknown = nullptr;
    // The query takes a reference on outer_, which the Release below returns.
    ASSERT_EQ(fill_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(&outer_));
    unknown->Release();
}

TEST_F(Runtime, BadBytesNeverReachTheObjectOrTheCallersArray) {
    connect();
    struct Row {
        const char* name;
        // A request holds n in bytes 0 to 3 and the array's count from byte 4, while a reply
        // starts with the array's count. That is why the rows change b[4] in one and b[0] in the
        // other.
        std::function<void(std::vector<uint8_t>&)> request, reply;
    };
    auto none = [](std::vector<uint8_t>&) {};
    const Row rows[] = {
        {"request count differs from sizein", [](auto& b) { b[4] = 1; }, none},
        {"request cut short", [](auto& b) { b.resize(b.size() - 1); }, none},
        {"request with a byte more", [](auto& b) { b.push_back(0); }, none},
        {"reply count differs from the request's", none, [](auto& b) { b[0] = 1; }},
        {"reply cut short", none, [](auto& b) { b.resize(b.size() - 3); }},
    };
    for (const Row& row : rows) {
        // The channel is shared by all rows, so both hooks are replaced each time; otherwise the
        // previous row's change would remain active.
        channel_->tamperRequest = row.request;
        channel_->tamperReply = row.reply;
        int before = filler_.calls;
        std::vector<Rec> a(2);
        std::memset(a.data(), 'x', a.size() * sizeof(Rec));
        EXPECT_EQ(fill_->Fill(2, a.data()), kBadStubData) << row.name;
        EXPECT_EQ(std::string(a[0].bytes, 110), std::string(110, 'x')) << row.name;
        // Every lambda has a type of its own, so a reply hook of the type of none means that this
        // row tampers with the request.
        bool requestTampered = row.reply.target_type() == typeid(none);
        // A bad request must stop before the object, so calls stays the same. A bad reply is
        // noticed only after the object has run, which adds one call.
        EXPECT_EQ(filler_.calls, before + (requestTampered ? 0 : 1)) << row.name;
    }
}

TEST_F(Runtime, NegativeCountAndUnknownMethodsAreRefused) {
    connect();
    Rec r{};
    // Refused on the proxy's side, so the object sees no call.
    EXPECT_EQ(fill_->Fill(-5, &r), kInvalidBound);
    EXPECT_EQ(filler_.calls, 0);
    // A method number beyond the interface's, straight at the stub.
    RPCOLEMESSAGE m{};
    m.iMethod = 4;
    EXPECT_EQ(stub_->Invoke(&m, channel_.get()), kProcnumOutOfRange);
    // Method 1 is AddRef: numbers below 3 belong to IUnknown and are refused like those past the
    // end. The message has no body, so the number alone must decide.
    m.iMethod = 1;
    EXPECT_EQ(stub_->Invoke(&m, channel_.get()), kProcnumOutOfRange);
    // TearDown disconnects once more, so a second Disconnect has to be harmless.
    proxy_->Disconnect();
    EXPECT_EQ(fill_->Fill(1, &r), CO_E_OBJNOTCONNECTED);
}

TEST_F(Runtime, TablesWithAnUnknownCodeMakeNoProxyAndNoCall) {
    // The first factory's reference must go before make resets the factory it counts on.
    factory_ = nullptr;
    make(kBadProc.f);
    void* face = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(factory_->CreateProxy(&outer_, IID_IFill, proxy_.put(), &face), kUnsupportedFormat);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(face, nullptr);
    EXPECT_NE(said.find("IFill method 3 cannot be marshaled: unsupported base type 0x06"), std::string::npos) << said;
    // The stub is still created with the bad table; the refusal comes when a call arrives.
    ASSERT_EQ(factory_->CreateStub(IID_IFill, &filler_, stub_.put()), S_OK);
    channel_ = ComPtr<Loopback>::adopt(trellis::makeObject<Loopback>(stub_.get()));
    // n = 1, a count of 1 and, after the resize, one zeroed record: 118 bytes that would be valid
    // for the good table. Only the unknown code can cause the failure.
    std::vector<uint8_t> body = {1, 0, 0, 0, 1, 0, 0, 0};
    body.resize(8 + sizeof(Rec));
    RPCOLEMESSAGE m{};
    m.iMethod = 3;
    m.Buffer = body.data();
    m.cbBuffer = ULONG(body.size());
    // Keeps the stub's message out of the test output; its text is not checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(stub_->Invoke(&m, channel_.get()), kUnsupportedFormat);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(filler_.calls, 0);
}

}  // namespace
