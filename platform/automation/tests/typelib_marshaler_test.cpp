// The type-library marshaler: proxies built from type information carry calls of a dual interface and
// of an oleautomation one between apartments, with every kind of argument; failures are clean.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "MarshalTest.h"
#include "apartment_thread.h"
#include "automation/dispatch.h"
#include "automation/typelib.h"
#include "base/object.h"
#include "base/text.h"
#include "com/channel.h"
#include "com/wire.h"
#include "com_test_support.h"
#include "kernel/thread.h"

using namespace trellis::testing;
using trellis::ComPtr;
namespace com = trellis::com;

namespace {

// Makes an object in one apartment, calls it from another through proxies built from a type
// library, and checks arguments, identity, lifetime and errors. The usual path is that exportFrom
// marshals a new Subject into a stream on the owner's thread, and take turns that stream into a
// pointer on the thread that will use it. Several methods answer with the id of the thread they
// ran on, which shows whether a call crossed apartments. The library must be registered before any
// of this, so the fixture does it for each test. The last two tests need no second apartment: one
// marshals without a registered library, the other feeds bytes straight to a stub.
LONG threadId() { return LONG(GetCurrentThreadId()); }

// Keeps the value it was given and reports its thread, so the caller can tell both that the
// callback arrived and where it ran.
class Callback final : public trellis::Object<ICallback> {
public:
    std::atomic<LONG> last{0};
    HRESULT Notify(int32_t value, int32_t* thread) override {
        last = value;
        *thread = threadId();
        return S_OK;
    }
};

// IMarshalTest (its IDispatch by type information) and IPlain.
class Subject final : public trellis::Object<IMarshalTest, IPlain> {
public:
    explicit Subject(std::atomic<bool>* destroyed = nullptr) : destroyed_(destroyed) {
        // The lookup goes by LIBID through the registry, so a Subject has to be made after SetUp
        // has registered the library; GetIDsOfNames and Invoke depend on the type information
        // found here.
        trellis::automation::typeInfoOfInterface(LIBID_MARSHALTESTLib, 1, 0, IID_IMarshalTest, info_.put());
    }
    ~Subject() override {
        // The flag belongs to the test and is optional; when given, it must outlive the object,
        // which writes to it last of all.
        if (destroyed_) destroyed_->store(true);
    }

    HRESULT GetTypeInfoCount(UINT* n) override { return *n = 1, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override { return info_.copyTo(pp); }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT n, LCID, DISPID* ids) override {
        return DispGetIDsOfNames(info_.get(), names, n, ids);
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* r, EXCEPINFO* e, UINT* a) override {
        // DispInvoke calls through the vtable that info_ describes, so it needs the IMarshalTest
        // pointer and not just any base of this object.
        return DispInvoke(static_cast<IMarshalTest*>(this), info_.get(), id, flags, p, r, e, a);
    }

    HRESULT Add(int32_t x, int32_t y, int32_t* r) override { return *r = x + y, S_OK; }
    HRESULT ThreadId(int32_t* id) override { return *id = threadId(), S_OK; }
    // Each output is altered in its own way, so a value merely echoed back is noticed: -300
    // returns as 300, 200 as 201, and false as VARIANT_TRUE.
    HRESULT Small(int16_t s, uint8_t b, VARIANT_BOOL f, int16_t* s2, uint8_t* b2, VARIANT_BOOL* f2) override {
        *s2 = int16_t(-s), *b2 = uint8_t(b + 1), *f2 = f ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }
    HRESULT Numbers(float r4, double r8, CY c, DATE d, float* r4b, double* r8b, CY* cb, DATE* db) override {
        *r4b = r4 * 2, *r8b = r8 * 2, cb->int64 = c.int64 * 2, *db = d + 1;
        return S_OK;
    }
    HRESULT Texts(BSTR a, BSTR* b, BSTR* c) override {
        // Both inputs are copied into joined before the old *b is freed. For an [in, out] BSTR the
        // callee frees the incoming string and the caller owns the replacement.
        std::u16string joined = std::u16string(a ? a : u"") + u"+" + (*b ? *b : u"");
        SysFreeString(*b);
        *b = SysAllocString(u"changed");
        *c = SysAllocStringLen(joined.data(), UINT(joined.size()));
        return S_OK;
    }
    HRESULT Variants(VARIANT v, VARIANT* w, VARIANT* r) override {
        // VariantCopy clears its destination first, so r must already be an initialised variant. w
        // is cleared as well before its type is overwritten, or a string it held would leak.
        VariantCopy(r, &v);
        VariantClear(w);
        w->vt = VT_I4;
        w->lVal = 77;
        return S_OK;
    }
    HRESULT Counter(int32_t* n) override { return ++*n, S_OK; }
    HRESULT CallBack(ICallback* cb, int32_t value, int32_t* thread) override {
        return cb ? cb->Notify(value, thread) : E_POINTER;
    }
    HRESULT Self(IMarshalTest** me) override {
        *me = this;
        // The pointer handed out carries a reference of its own, which the receiver releases.
        AddRef();
        return S_OK;
    }
    HRESULT Sum(SAFEARRAY* values, int32_t* r) override {
        *r = 0;
        // Until the bounds are read the range is empty, so an array whose bounds cannot be had
        // sums to 0.
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(values, 1, &lower);
        SafeArrayGetUBound(values, 1, &upper);
        for (LONG i = lower; i <= upper; ++i) {
            LONG v = 0;
            SafeArrayGetElement(values, &i, &v);
            *r += v;
        }
        return S_OK;
    }
    HRESULT Fails(int32_t code) override { return HRESULT(code); }
    HRESULT Dispatch(IDispatch* d, IUnknown** u) override {
        if (!d) return E_POINTER;
        // QueryInterface for IUnknown yields the identity pointer and already adds the reference,
        // so unlike Self there is no AddRef here.
        return d->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(u));
    }
    HRESULT Ping(int32_t* r) override { return *r = threadId(), S_OK; }

private:
    std::atomic<bool>* destroyed_;
    ComPtr<ITypeInfo> info_;
};

class TypeLibMarshaler : public MachineTest {
protected:
    void SetUp() override {
        ComPtr<ITypeLib> lib;
        const std::u16string path = trellis::toUtf16(MARSHALTEST_TLB);
        // REGKIND_REGISTER writes the interface keys from which COM finds the marshaler and the
        // type library; without them neither proxy nor stub could be made.
        ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, lib.put()), S_OK);
    }

    // A Subject made on owner, in a stream for another apartment.
    IStream* exportFrom(ApartmentThread& owner, std::atomic<bool>* destroyed = nullptr) {
        IStream* stream = nullptr;
        owner.run([&] {
            // The local reference ends with this lambda, after which the marshaled data in the
            // stream keeps the object alive. The stream has to be unmarshaled once, normally by
            // take, to hand that reference on.
            auto s = ComPtr<Subject>::adopt(trellis::makeObject<Subject>(destroyed));
            EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IMarshalTest, s->identity(), &stream), S_OK);
        });
        return stream;
    }
};

// Must run on the thread that will use the pointer, since the proxy belongs to the apartment that
// unmarshals it. The stream is used up here and must not be touched again; on failure the result
// is null.
ComPtr<IMarshalTest> take(IStream* stream) {
    ComPtr<IMarshalTest> p;
    EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IMarshalTest, p.putVoid()), S_OK);
    return p;
}

}  // namespace

TEST_F(TypeLibMarshaler, ACallFromAnotherStaRunsOnTheObjectsThreadWithEveryKindOfArgument) {
    ApartmentThread owner, caller;
    IStream* stream = exportFrom(owner);
    caller.run([&] {
        auto p = take(stream);
        // A fatal assertion inside the lambda leaves only the lambda, so it protects the calls
        // below but does not end the test function.
        ASSERT_TRUE(p);
        int32_t r = 0;
        EXPECT_EQ(p->Add(40, 2, &r), S_OK);
        EXPECT_EQ(r, 42);
        EXPECT_EQ(p->ThreadId(&r), S_OK);
        // The owner's id proves that the call was carried to the object's apartment and did not
        // run on the caller's thread.
        EXPECT_EQ(r, LONG(owner.id()));

        int16_t s2 = 0;
        uint8_t b2 = 0;
        VARIANT_BOOL f2 = VARIANT_FALSE;
        // -300 needs 16 bits and a sign, and 200 lies above the signed byte range, so a wrong
        // width or sign extension would change the results.
        EXPECT_EQ(p->Small(-300, 200, VARIANT_FALSE, &s2, &b2, &f2), S_OK);
        EXPECT_EQ(s2, 300);
        EXPECT_EQ(b2, 201);
        EXPECT_EQ(f2, VARIANT_TRUE);

        float r4 = 0;
        double r8 = 0;
        CY c{}, cIn{};
        cIn.int64 = 12345;
        DATE d = 0;
        // The floating-point inputs and their doubles are exact in binary, so plain equality
        // works. The CY doubles as an integer, 12345 to 24690, and the date moves on by one day.
        EXPECT_EQ(p->Numbers(1.25f, 2.5, cIn, 36526.0, &r4, &r8, &c, &d), S_OK);
        EXPECT_EQ(r4, 2.5f);
        EXPECT_EQ(r8, 5.0);
        EXPECT_EQ(c.int64, 24690);
        EXPECT_EQ(d, 36527.0);

        BSTR a = SysAllocString(u"left");
        BSTR b = SysAllocString(u"right");
        BSTR out = nullptr;
        // b goes in as "right" and comes out as a different string, so the free below releases the
        // replacement. a is [in] only and stays the caller's throughout.
        EXPECT_EQ(p->Texts(a, &b, &out), S_OK);
        EXPECT_EQ(std::u16string(b), u"changed");
        EXPECT_EQ(std::u16string(out), u"left+right");
        SysFreeString(a);
        SysFreeString(b);
        SysFreeString(out);

        VARIANT v, w, back;
        VariantInit(&back);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(u"in a variant");
        w.vt = VT_R8;
        w.dblVal = 1.0;
        // w changes type on the way, from VT_R8 to VT_I4, so the reply must carry the type along
        // with the value. It ends up holding a plain number, which is why only v and back are
        // cleared.
        EXPECT_EQ(p->Variants(v, &w, &back), S_OK);
        EXPECT_EQ(back.vt, VT_BSTR);
        EXPECT_EQ(std::u16string(back.bstrVal), u"in a variant");
        EXPECT_EQ(w.vt, VT_I4);
        EXPECT_EQ(w.lVal, 77);
        VariantClear(&v);
        VariantClear(&back);

        int32_t n = 9;
        EXPECT_EQ(p->Counter(&n), S_OK);
        EXPECT_EQ(n, 10);

        // The elements are 1, 2, 3 and 4, which makes 10. The caller keeps the array and destroys
        // it after the call.
        SAFEARRAY* values = SafeArrayCreateVector(VT_I4, 0, 4);
        for (LONG i = 0; i < 4; ++i) {
            LONG value = i + 1;
            SafeArrayPutElement(values, &i, &value);
        }
        EXPECT_EQ(p->Sum(values, &r), S_OK);
        EXPECT_EQ(r, 10);
        SafeArrayDestroy(values);

        EXPECT_EQ(p->Fails(E_ACCESSDENIED), E_ACCESSDENIED) << "the method's own failure comes back as it is";
    });
}

TEST_F(TypeLibMarshaler, TheDualInterfacesDispatchPartCrossesToo) {
    ApartmentThread owner, caller;
    IStream* stream = exportFrom(owner);
    caller.run([&] {
        auto p = take(stream);
        ASSERT_TRUE(p);
        LPOLESTR names[] = {const_cast<LPOLESTR>(u"ThreadId")};
        DISPID id = 0;
        ASSERT_EQ(p->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
        EXPECT_EQ(id, 2);
        VARIANT result;
        VariantInit(&result);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        // ThreadId takes no input, so its output parameter arrives as the result of Invoke. The
        // owner's id in it shows that late-bound calls cross the apartments too.
        ASSERT_EQ(p->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
        EXPECT_EQ(result.vt, VT_I4);
        EXPECT_EQ(result.lVal, LONG(owner.id()));
        UINT count = 0;
        EXPECT_EQ(p->GetTypeInfoCount(&count), S_OK);
        EXPECT_EQ(count, 1u);
    });
}

TEST_F(TypeLibMarshaler, InterfacePointersGoBothWaysAndKeepTheirIdentity) {
    ApartmentThread owner, caller;
    IStream* stream = exportFrom(owner);
    caller.run([&] {
        auto p = take(stream);
        ASSERT_TRUE(p);
        // [out] interface: the object itself, so the proxy it comes back as is the same identity.
        ComPtr<IMarshalTest> self;
        ASSERT_EQ(p->Self(self.put()), S_OK);
        EXPECT_TRUE(trellis::sameObject(self.get(), p.get()));
        // Stricter than the identity check above: asking for an interface the proxy already has
        // must return the very same pointer, not a second proxy.
        EXPECT_EQ(self.get(), p.get());

        // A pointer of the caller's own, there and back again: the caller's object itself.
        ComPtr<IUnknown> back;
        auto asDispatch = ComPtr<Subject>::adopt(trellis::makeObject<Subject>());
        // The caller's object travels to the owner, which sees a proxy for it and sends that back.
        // Unmarshaling at home must recognise the object and return its own IUnknown, not a proxy
        // to a proxy.
        ASSERT_EQ(p->Dispatch(static_cast<IMarshalTest*>(asDispatch.get()), back.put()), S_OK);
        EXPECT_EQ(back.get(), asDispatch->identity());

        // QueryInterface through the proxy: an interface marshaled by the same library, the same identity.
        ComPtr<IPlain> plain;
        // Asks for an interface that was not in the stream, so the proxy has to query the object
        // in the owner's apartment and add a proxy for IPlain.
        ASSERT_EQ(p->QueryInterface(IID_IPlain, plain.putVoid()), S_OK);
        int32_t ranOn = 0;
        EXPECT_EQ(plain->Ping(&ranOn), S_OK);
        EXPECT_EQ(ranOn, LONG(owner.id()));
        EXPECT_TRUE(trellis::sameObject(plain.get(), p.get()));
    });
}

TEST_F(TypeLibMarshaler, TheObjectCallsBackIntoTheWaitingCaller) {
    ApartmentThread owner, caller;
    IStream* stream = exportFrom(owner);
    caller.run([&] {
        auto p = take(stream);
        ASSERT_TRUE(p);
        auto cb = ComPtr<Callback>::adopt(trellis::makeObject<Callback>());
        int32_t ranOn = 0;
        // The caller's thread is blocked in this call when the owner calls Notify on it. It has to
        // serve incoming calls while it waits, or both threads would wait for each other forever.
        ASSERT_EQ(p->CallBack(cb.get(), 17, &ranOn), S_OK);
        EXPECT_EQ(cb->last.load(), 17);
        EXPECT_EQ(ranOn, LONG(caller.id())) << "the callback runs in the caller's apartment, while it waits";
    });
}

TEST_F(TypeLibMarshaler, InTheMultithreadedApartmentABothObjectIsCalledDirectly) {
    ApartmentThread maker(COINIT_MULTITHREADED), user(COINIT_MULTITHREADED), sta;
    IStream* forMta = exportFrom(maker);
    IStream* forSta = nullptr;
    // Each stream serves one unmarshal only, so the maker consumes the first and writes two new
    // ones, one per consumer. forMta is reused for the second.
    maker.run([&] {
        ComPtr<IMarshalTest> p;
        ASSERT_EQ(CoGetInterfaceAndReleaseStream(forMta, IID_IMarshalTest, p.putVoid()), S_OK);
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IMarshalTest, p.get(), &forSta), S_OK);
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IMarshalTest, p.get(), &forMta), S_OK);
    });
    user.run([&] {
        auto p = take(forMta);
        int32_t id = 0;
        EXPECT_EQ(p->ThreadId(&id), S_OK);
        // Threads of the multithreaded apartment share their pointers, so no proxy stands between
        // them and the method runs on the calling thread.
        EXPECT_EQ(id, LONG(user.id())) << "another thread of the MTA calls it on its own thread";
    });
    sta.run([&] {
        auto p = take(forSta);
        int32_t id = 0;
        EXPECT_EQ(p->ThreadId(&id), S_OK);
        // From the STA the call has to cross, but which MTA thread serves it is not fixed, so the
        // test can only say which thread it is not.
        EXPECT_NE(id, LONG(sta.id()));
    });
}

TEST_F(TypeLibMarshaler, ReleasingTheLastProxyReleasesTheObject) {
    ApartmentThread owner, caller;
    std::atomic<bool> destroyed{false};
    IStream* stream = exportFrom(owner, &destroyed);
    caller.run([&] {
        auto p = take(stream);
        ComPtr<IPlain> plain;
        ASSERT_EQ(p->QueryInterface(IID_IPlain, plain.putVoid()), S_OK);
        // With the first pointer gone, plain alone must keep the remote object alive, as the Ping
        // after it shows.
        p.reset();
        int32_t r = 0;
        EXPECT_EQ(plain->Ping(&r), S_OK);
        plain.reset();
    });
    // The object is released in the owner's apartment, so the test waits for the flag and does not
    // assume it is set at once.
    EXPECT_TRUE(waitUntil([&] { return destroyed.load(); }));
}

TEST_F(TypeLibMarshaler, TheSourceApartmentGone) {
    // Held by pointer so that the test can end this apartment while a proxy to its object still
    // exists.
    auto owner = std::make_unique<ApartmentThread>();
    ApartmentThread caller;
    IStream* stream = exportFrom(*owner);
    ComPtr<IMarshalTest> p;
    caller.run([&] { p = take(stream); });
    owner.reset();
    caller.run([&] {
        int32_t r = 0;
        HRESULT hr = p->Add(1, 2, &r);
        EXPECT_TRUE(hr == RPC_E_DISCONNECTED || hr == CO_E_OBJNOTCONNECTED) << std::hex << hr;
        // p outlives both lambdas, yet it has to be released in the apartment it was unmarshaled
        // in; left to the end of the test, it would be released on the test's own thread.
        p.reset();
    });
}

TEST_F(TypeLibMarshaler, AnInterfaceWithoutTypeInformationHasNoMarshaler) {
    ApartmentThread owner;
    owner.run([&] {
        auto s = ComPtr<Subject>::adopt(trellis::makeObject<Subject>());
        // Named as the type-library marshaler's, but its library is not registered.
        ASSERT_EQ(trellis::registry::deleteTree("HKCR\\Interface\\" + trellis::guidToString(IID_IPlain) + "\\TypeLib"),
                  S_OK);
        ComPtr<IStream> stream;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), S_OK);
        // The subject is alive and implements IPlain, so the missing registration is the sole
        // reason for the failure.
        EXPECT_EQ(CoMarshalInterface(stream.get(), IID_IPlain, s->identity(), MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL),
                  REGDB_E_IIDNOTREG);
        STATSTG stat{};
        stream->Stat(&stat, STATFLAG_NONAME);
        // The failed call must leave the stream empty; a partly written reference would mislead
        // whoever read it next.
        EXPECT_EQ(stat.cbSize.QuadPart, 0u);
    });
}

TEST_F(TypeLibMarshaler, TheStubRefusesMalformedRequests) {
    ApartmentThread owner;
    owner.run([&] {
        auto s = ComPtr<Subject>::adopt(trellis::makeObject<Subject>());
        ComPtr<IPSFactoryBuffer> factory;
        ASSERT_EQ(com::getMarshaler(IID_IMarshalTest, factory), S_OK);
        ComPtr<IRpcStubBuffer> stub;
        // The stub is made directly from the factory, without a proxy, so the test decides every
        // byte of the request.
        ASSERT_EQ(factory->CreateStub(IID_IMarshalTest, s->identity(), stub.put()), S_OK);

        // A genuine request of Texts (slot 11): a BSTR and an [in, out] BSTR.
        com::WireWriter w;
        BSTR a = SysAllocString(u"abc");
        // Slots count from the start of the vtable: IUnknown has 0 to 2 and IDispatch 3 to 6, so
        // Add is 7 and Texts, the fifth method, is 11. The same string serves for both arguments.
        w.bstr(a).bstr(a);
        SysFreeString(a);
        const auto request = w.bytes();

        // The least a stub needs to answer: GetBuffer supplies memory for the reply, which stays
        // valid until the next request. The channel lives on the stack, so its reference counts
        // are constant and nothing deletes it.
        struct Channel final : IRpcChannelBuffer {
            std::vector<uint8_t> reply;
            HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
            ULONG AddRef() override { return 1; }
            ULONG Release() override { return 1; }
            HRESULT GetBuffer(RPCOLEMESSAGE* m, REFIID) override {
                reply.assign(m->cbBuffer, 0);
                m->Buffer = reply.data();
                return S_OK;
            }
            HRESULT SendReceive(RPCOLEMESSAGE*, ULONG*) override { return E_NOTIMPL; }
            HRESULT FreeBuffer(RPCOLEMESSAGE*) override { return S_OK; }
            HRESULT GetDestCtx(DWORD* c, void** p) override {
                *c = MSHCTX_INPROC;
                if (p) *p = nullptr;
                return S_OK;
            }
            HRESULT IsConnected() override { return S_OK; }
        } channel;
        // body is taken by value, so each call gets its own copy that the stub may write to, and
        // request stays intact for the next one.
        auto invoke = [&](ULONG method, std::vector<uint8_t> body) {
            RPCOLEMESSAGE m{};
            m.iMethod = method;
            m.Buffer = body.data();
            m.cbBuffer = ULONG(body.size());
            return stub->Invoke(&m, &channel);
        };
        // The untouched request has to succeed first, or the refusals below could come from a bad
        // setup.
        EXPECT_EQ(invoke(11, request), S_OK);
        // Cuts the request at every length from empty to one byte short, so the end falls inside
        // each length field and each text, and also between the two strings.
        for (size_t n = 0; n < request.size(); ++n)
            EXPECT_EQ(invoke(11, std::vector<uint8_t>(request.begin(), request.begin() + ptrdiff_t(n))),
                      RPC_E_INVALID_DATA)
                << n << " bytes";
        auto longer = request;
        longer.push_back(0);
        EXPECT_EQ(invoke(11, longer), RPC_E_INVALID_DATA) << "bytes left over";
        EXPECT_EQ(invoke(99, request), RPC_E_INVALID_DATA) << "a slot the interface does not have";
        EXPECT_EQ(invoke(1, request), RPC_E_INVALID_DATA) << "IUnknown's slots are not called through a stub";
    });
}
