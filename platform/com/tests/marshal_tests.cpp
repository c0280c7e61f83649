// Interface pointers between apartments: where calls run, identity, lifetime, re-entrancy, failures.
#include <atomic>

#include "apartment_thread.h"
#include "com/activation.h"
#include "com/channel.h"
#include "com/marshal.h"
#include "marshal_test_support.h"

using namespace trellis::testing;
using trellis::ComPtr;
namespace com = trellis::com;

namespace {

// The fixture registers IID_ISecondDispatch because an interface with no registered marshaler
// can't cross apartments. IID_IUnmarshalable is left out, and the failure tests depend on finding
// it unregistered.
class Marshaling : public MachineTest {
protected:
    void SetUp() override { registerInterface(IID_ISecondDispatch); }

    // Makes a TestObject on `owner` and hands back a stream holding it for another thread.
    IStream* exportFrom(ApartmentThread& owner, std::atomic<bool>* destroyed = nullptr, TestObject** raw = nullptr) {
        // The lambda fills `stream` and `raw` by reference, so run() has to finish before this
        // function returns.
        IStream* stream = nullptr;
        owner.run([&] {
            // This reference ends with the lambda, so afterwards the marshaled data in the stream
            // is the object's only holder. A pointer handed out through `raw` owns nothing and is
            // good only while the stream, a proxy or another reference keeps the object.
            auto object = ComPtr<TestObject>::adopt(trellis::makeObject<TestObject>(destroyed));
            if (raw) *raw = object.get();
            EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, object->identity(), &stream), S_OK);
        });
        return stream;
    }
};

// Consumes the stream, so each stream can be taken once. A mismatch is recorded with EXPECT,
// because ASSERT needs a function returning void; callers that would crash on an empty pointer
// check the result themselves.
ComPtr<IDispatch> take(IStream* stream, HRESULT expected = S_OK) {
    ComPtr<IDispatch> d;
    EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, d.putVoid()), expected);
    return d;
}

// The objects the apartment exports now.
size_t exportsOf(const ApartmentThread& t) {
    size_t n = 0;
    // Adds 1 for each export whose apartment id matches that of `t` and 0 for the others, so
    // exports of other apartments don't disturb the count.
    for (const auto& e : com::exportedObjects()) n += e.oxid == t.apartment()->id();
    return n;
}

// COM promises a stable pointer only for IID_IUnknown, so two interface pointers belong to the
// same object exactly when their results here are equal.
ComPtr<IUnknown> identityOf(IUnknown* p) {
    ComPtr<IUnknown> u;
    EXPECT_EQ(p->QueryInterface(IID_IUnknown, u.putVoid()), S_OK);
    return u;
}

}  // namespace

TEST_F(Marshaling, ACallFromAnotherStaRunsOnTheObjectsThread) {
    ApartmentThread owner, caller;
    TestObject* raw = nullptr;
    IStream* stream = exportFrom(owner, nullptr, &raw);
    caller.run([&] {
        auto d = take(stream);
        ASSERT_TRUE(d);
        // The inner cast to IDispatch comes first because that base may sit at another address
        // than the TestObject itself; comparing the raw addresses could report a difference even
        // for a direct pointer.
        EXPECT_NE(static_cast<void*>(d.get()), static_cast<void*>(static_cast<IDispatch*>(raw))) << "not a proxy";
        EXPECT_EQ(callI4(d.get(), kAdd, {i4(2), i4(3)}), 5);
        // callI4 yields a signed number, so it is cast back to DWORD before it is compared with a
        // thread id.
        EXPECT_EQ(DWORD(callI4(d.get(), kThreadId)), owner.id());
        EXPECT_EQ(raw->lastThread.load(), owner.id());
        // Were the two ids equal, the thread checks above would prove nothing.
        EXPECT_NE(owner.id(), caller.id());

        // [in, out] arguments come back changed.
        LONG n = 21;
        BSTR s = SysAllocString(u"ab");
        // DISPPARAMS holds its arguments in reverse: args[1] is the first parameter, the number,
        // and args[0] the second, the string.
        VARIANT args[2];
        args[1].vt = VT_BYREF | VT_I4;
        args[1].plVal = &n;
        args[0].vt = VT_BYREF | VT_BSTR;
        // Passing the address of `s` lets the call replace the string. Whatever `s` holds
        // afterwards belongs to this test, which frees it once: 21 becomes 42 and "ab" becomes
        // "abab".
        args[0].pbstrVal = &s;
        DISPPARAMS params{args, nullptr, 2, 0};
        EXPECT_EQ(d->Invoke(kTwice, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(n, 42);
        EXPECT_EQ(std::u16string(s), u"abab");
        SysFreeString(s);

        // The exception's details cross too.
        EXCEPINFO excep{};
        VARIANT r;
        EXPECT_EQ(call(d.get(), kFail, {}, &r, &excep), DISP_E_EXCEPTION);
        EXPECT_EQ(std::u16string(excep.bstrSource), u"Tester");
        EXPECT_EQ(std::u16string(excep.bstrDescription), u"It failed");
        EXPECT_EQ(excep.scode, E_FAIL);
        // The strings of a filled EXCEPINFO belong to the caller, so they are freed here.
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);

        // Names are asked of the object.
        LPOLESTR names[] = {const_cast<LPOLESTR>(u"ThreadId"), const_cast<LPOLESTR>(u"Nope")};
        DISPID ids[2] = {0, 0};
        // One known and one unknown name: the call fails as a whole, yet the ids must still come
        // back, so the proxy has to deliver the output array along with a failing result.
        EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
        EXPECT_EQ(ids[0], kThreadId);
        EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    });
}

TEST_F(Marshaling, ValuesOfEveryKindCrossAndComeBack) {
    ApartmentThread owner, caller;
    IStream* stream = exportFrom(owner);
    caller.run([&] {
        auto d = take(stream);
        ASSERT_TRUE(d);
        struct Row {
            const char* name;
            VARIANT v;
        };
        // Sets the type tag first and then lets `set` fill the matching union member. The result
        // owns whatever the setter put in it, and the loop below clears it.
        auto make = [](VARTYPE vt, auto set) {
            VARIANT v;
            VariantInit(&v);
            v.vt = vt;
            set(v);
            return v;
        };
        // A lower bound of 1 shows that the bounds cross as well as the elements: indexes 1, 2 and
        // 3 hold 10, 20 and 30.
        SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 1, 3);
        for (LONG i = 1; i <= 3; ++i) {
            LONG value = i * 10;
            SafeArrayPutElement(numbers, &i, &value);
        }
        SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 2);
        for (LONG i = 0; i < 2; ++i) {
            BSTR t = SysAllocString(i ? u"two" : u"one");
            SafeArrayPutElement(texts, &i, t);
            // SafeArrayPutElement stored its own copy of the string, so the original is freed
            // here.
            SysFreeString(t);
        }
        // The two array rows take over `numbers` and `texts`; they are destroyed by VariantClear
        // on the row and must not be destroyed separately.
        Row rows[] = {
            {"I2", make(VT_I2, [](VARIANT& v) { v.iVal = -7; })},
            {"I4", make(VT_I4, [](VARIANT& v) { v.lVal = -70000; })},
            {"R4", make(VT_R4, [](VARIANT& v) { v.fltVal = 1.5f; })},
            {"R8", make(VT_R8, [](VARIANT& v) { v.dblVal = 2.25; })},
            {"CY", make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 123456789; })},
            {"DATE", make(VT_DATE, [](VARIANT& v) { v.date = 36526.5; })},
            {"BOOL", make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; })},
            {"UI1", make(VT_UI1, [](VARIANT& v) { v.bVal = 200; })},
            {"ERROR", make(VT_ERROR, [](VARIANT& v) { v.scode = DISP_E_PARAMNOTFOUND; })},
            {"BSTR", make(VT_BSTR, [](VARIANT& v) { v.bstrVal = SysAllocString(u"text \u00e9"); })},
            {"empty BSTR", make(VT_BSTR, [](VARIANT& v) { v.bstrVal = nullptr; })},
            {"EMPTY", make(VT_EMPTY, [](VARIANT&) {})},
            {"NULL", make(VT_NULL, [](VARIANT&) {})},
            {"array of I4", make(VT_ARRAY | VT_I4, [&](VARIANT& v) { v.parray = numbers; })},
            {"array of BSTR", make(VT_ARRAY | VT_BSTR, [&](VARIANT& v) { v.parray = texts; })},
        };
        for (auto& row : rows) {
            SCOPED_TRACE(row.name);
            VARIANT back;
            ASSERT_EQ(call(d.get(), kEcho, {row.v}, &back), S_OK);
            EXPECT_EQ(back.vt, row.v.vt);
            if (row.v.vt == VT_BSTR) {
                // SysStringLen gives 0 for a null BSTR, so the empty row passes whether null comes
                // back as null or as a string of length zero.
                EXPECT_EQ(SysStringLen(back.bstrVal), SysStringLen(row.v.bstrVal));
                // A std::u16string can't be built from a null pointer, so the contents are
                // compared only when there are some.
                if (row.v.bstrVal) {
                    EXPECT_EQ(std::u16string(back.bstrVal), std::u16string(row.v.bstrVal));
                }
            } else if (row.v.vt & VT_ARRAY) {
                LONG lower = 0, upper = 0;
                SafeArrayGetLBound(back.parray, 1, &lower);
                SafeArrayGetUBound(back.parray, 1, &upper);
                LONG l0 = 0, u0 = 0;
                SafeArrayGetLBound(row.v.parray, 1, &l0);
                SafeArrayGetUBound(row.v.parray, 1, &u0);
                EXPECT_EQ(lower, l0);
                EXPECT_EQ(upper, u0);
                // VT_TYPEMASK strips the VT_ARRAY bit and leaves the element type, which tells the
                // two array rows apart.
                if ((row.v.vt & VT_TYPEMASK) == VT_I4) {
                    // Index 2 is the second element of the array that starts at 1, hence 2 * 10 =
                    // 20.
                    LONG index = 2, value = 0;
                    SafeArrayGetElement(back.parray, &index, &value);
                    EXPECT_EQ(value, 20);
                } else {
                    // This array starts at 0, so index 1 is the last of its two strings.
                    LONG index = 1;
                    BSTR value = nullptr;
                    SafeArrayGetElement(back.parray, &index, &value);
                    EXPECT_EQ(std::u16string(value), u"two");
                    // SafeArrayGetElement hands out a copy of a BSTR, which the caller frees.
                    SysFreeString(value);
                }
            } else {
                EXPECT_EQ(back.llVal & 0xFFFFFFFFFFFF, row.v.llVal & 0xFFFFFFFFFFFF) << "the value changed";
            }
            // The echoed value is a separate copy with its own string or array, so both sides are
            // cleared.
            VariantClear(&back);
            VariantClear(&row.v);
        }
    });
}

TEST_F(Marshaling, UnmarshalingInTheObjectsOwnApartmentGivesTheObjectItself) {
    ApartmentThread owner;
    owner.run([&] {
        auto object = ComPtr<TestObject>::adopt(trellis::makeObject<TestObject>());
        IStream* stream = nullptr;
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, object->identity(), &stream), S_OK);
        // While the stream is waiting to be read, its reference keeps one export alive for this
        // apartment.
        EXPECT_EQ(exportsOf(owner), 1u);
        auto d = take(stream);
        EXPECT_EQ(static_cast<void*>(d.get()), static_cast<void*>(static_cast<IDispatch*>(object.get())));
        // The OBJREF's reference was the only hold on the export: it is gone again.
        EXPECT_EQ(exportsOf(owner), 0u);
    });
}

TEST_F(Marshaling, OneIdentityPerObjectAndQueryInterfaceThroughTheProxy) {
    ApartmentThread owner, caller;
    IStream* first = nullptr;
    IStream* second = nullptr;
    // Both streams refer to the same object under different interfaces. The local reference ends
    // with this lambda, so only the streams carry the object to the caller.
    owner.run([&] {
        auto object = ComPtr<TestObject>::adopt(trellis::makeObject<TestObject>());
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, object->identity(), &first), S_OK);
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, object->identity(), &second), S_OK);
    });
    caller.run([&] {
        auto d = take(first);
        ComPtr<IUnknown> u;
        ASSERT_EQ(CoGetInterfaceAndReleaseStream(second, IID_IUnknown, u.putVoid()), S_OK);
        // Identity has to hold although the two pointers came from separate streams and were asked
        // for under different interfaces.
        EXPECT_EQ(identityOf(d.get()).get(), u.get()) << "two unmarshals, two identities";
        // Two interfaces were unmarshaled, but the count is by object.
        EXPECT_EQ(com::importedObjectCount(), 1u);

        // Another interface of the object: asked of the exporter, a proxy of its own, the same identity.
        ComPtr<IDispatch> other;
        // Works only because the fixture registered this interface; compare the unregistered one
        // at the end of the test.
        ASSERT_EQ(u->QueryInterface(IID_ISecondDispatch, other.putVoid()), S_OK);
        EXPECT_NE(static_cast<void*>(other.get()), static_cast<void*>(d.get()));
        EXPECT_EQ(identityOf(other.get()).get(), u.get());
        EXPECT_EQ(DWORD(callI4(other.get(), kThreadId)), owner.id());
        ComPtr<IDispatch> again;
        ASSERT_EQ(other->QueryInterface(IID_IDispatch, again.putVoid()), S_OK);
        // Going back to IDispatch through the second proxy must find the proxy `d` still holds and
        // not make a new one.
        EXPECT_EQ(again.get(), d.get());

        ComPtr<IUnknown> none;
        // The refusal comes from the object here, while the next one comes from the lack of a
        // marshaler, so the two codes must stay distinct.
        EXPECT_EQ(d->QueryInterface(IID_IClassFactory, none.putVoid()), E_NOINTERFACE);
        EXPECT_EQ(none.get(), nullptr);
        // The object has it, but nothing can carry it here.
        EXPECT_EQ(d->QueryInterface(IID_IUnmarshalable, none.putVoid()), REGDB_E_IIDNOTREG);
    });
}

TEST_F(Marshaling, ReleasingTheLastProxyReleasesTheObject) {
    ApartmentThread owner, caller;
    std::atomic<bool> destroyed{false};
    IStream* stream = exportFrom(owner, &destroyed);  // the owner kept no reference of its own
    EXPECT_FALSE(destroyed.load()) << "the OBJREF holds the object";
    caller.run([&] {
        auto d = take(stream);
        ComPtr<IDispatch> other;
        ASSERT_EQ(d->QueryInterface(IID_ISecondDispatch, other.putVoid()), S_OK);
        // Gives up one interface while another is still held: the object must live until the last
        // of them goes, and the remaining proxy must still work.
        d.reset();
        EXPECT_EQ(callI4(other.get(), kAdd, {i4(1), i4(1)}), 2);
        EXPECT_FALSE(destroyed.load());
        other.reset();
        EXPECT_EQ(com::importedObjectCount(), 0u);
    });
    // The last release has to take effect in the owner's apartment, so the test polls for it and
    // doesn't count on it being done when reset() returns.
    EXPECT_TRUE(waitUntil([&] { return destroyed.load(); })) << "the object outlived its last proxy";
    EXPECT_EQ(exportsOf(owner), 0u);
}

TEST_F(Marshaling, InTheMultithreadedApartment) {
    ApartmentThread mta1(COINIT_MULTITHREADED), mta2(COINIT_MULTITHREADED), sta;
    TestObject* raw = nullptr;
    IStream* forMta = exportFrom(mta1, nullptr, &raw);
    IStream* forSta = nullptr;
    // Marshals a second time through the bare pointer. That is valid because `forMta` hasn't been
    // read yet and still holds the object, so this must come before mta2 takes it.
    mta1.run([&] { ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, raw->identity(), &forSta), S_OK); });
    mta2.run([&] {
        // Another thread of the same apartment: the object itself, called on the caller's thread.
        auto d = take(forMta);
        EXPECT_EQ(static_cast<void*>(d.get()), static_cast<void*>(static_cast<IDispatch*>(raw)));
        // A direct call never changes threads, so the object reports mta2 even though mta1 created
        // it.
        EXPECT_EQ(DWORD(callI4(d.get(), kThreadId)), mta2.id());
    });
    sta.run([&] {
        // From an STA: a proxy; the call runs on a thread of the MTA.
        auto d = take(forSta);
        ASSERT_TRUE(d);
        EXPECT_NE(static_cast<void*>(d.get()), static_cast<void*>(static_cast<IDispatch*>(raw)));
        // Only the STA's own thread is ruled out, since a call into the multithreaded apartment
        // may be served by any of its threads. The apartment type is checked next.
        EXPECT_NE(DWORD(callI4(d.get(), kThreadId)), sta.id());
        EXPECT_EQ(callI4(d.get(), kApartmentType), APTTYPE_MTA);
    });
}

namespace {

// Turns the dispatch of WM_USER into an event that another thread can wait on. A window procedure
// runs on the thread that created the window, so the event is set only if that thread dispatches
// messages while its own call is outstanding.
LRESULT CALLBACK pokedProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_USER) {
        SetEvent(pokedEvent());
        return 0;
    }
    return DefWindowProcW(hwnd, msg, w, l);
}

}  // namespace

TEST_F(Marshaling, AWaitingStaServesCallsIntoItsApartmentAndItsWindowMessages) {
    ApartmentThread owner, caller;
    IStream* stream = exportFrom(owner);
    caller.run([&] {
        auto d = take(stream);
        ASSERT_TRUE(d);
        // The caller's own object, handed to the owner's object, which calls it back during the call.
        auto callback = ComPtr<TestObject>::adopt(trellis::makeObject<TestObject>());
        VARIANT cb;
        // The variant borrows the pointer without a reference of its own. `callback` keeps the
        // object alive, and `cb` must therefore not be cleared.
        cb.vt = VT_DISPATCH;
        cb.pdispVal = callback.get();
        // The caller's only thread is blocked in this call when the callback arrives, so it has to
        // serve incoming calls while waiting or both sides would hang. The 5 comes back as 105.
        EXPECT_EQ(callI4(d.get(), kCallBack, {cb, i4(5)}), 105);
        EXPECT_EQ(callback->lastThread.load(), caller.id()) << "the callback ran elsewhere";

        // A message posted to the caller's window while it waits is dispatched during the wait.
        WNDCLASSW wc{};
        wc.lpfnWndProc = pokedProc;
        wc.lpszClassName = u"MarshalingTestPoked";
        RegisterClassW(&wc);
        // A message-only window is enough, and it must be created inside this lambda so that it
        // belongs to the caller's thread.
        HWND window = CreateWindowExW(0, wc.lpszClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        // Clears any signal left from before, so that only a message dispatched during the call
        // below can end the wait.
        ResetEvent(pokedEvent());
        VARIANT target;
        target.vt = VT_I8;
        // The window handle travels as a plain 64-bit integer, so nothing tries to marshal it as
        // an interface.
        target.llVal = reinterpret_cast<LONGLONG>(window);
        VARIANT r;
        EXPECT_EQ(call(d.get(), kPokeAndWait, {target}, &r), S_OK);
        DestroyWindow(window);
    });
}

TEST_F(Marshaling, ANestedCallbackReachesAThirdApartment) {
    // The caller hands the owner a proxy of an object of a third apartment: the owner's call back goes
    // straight there, and the proxy marshaled back home is the object itself.
    ApartmentThread owner, caller, third;
    IStream* ownerStream = exportFrom(owner);
    TestObject* thirdRaw = nullptr;
    IStream* thirdStream = exportFrom(third, nullptr, &thirdRaw);
    caller.run([&] {
        auto d = take(ownerStream);
        auto t = take(thirdStream);
        ASSERT_TRUE(d && t);
        VARIANT cb;
        cb.vt = VT_DISPATCH;
        cb.pdispVal = t.get();
        // The 1 comes back as 101, and the next check shows that the object's code ran on the
        // third apartment's thread, neither the owner's nor the caller's.
        EXPECT_EQ(callI4(d.get(), kCallBack, {cb, i4(1)}), 101);
        EXPECT_EQ(thirdRaw->lastThread.load(), third.id());
        IStream* back = nullptr;
        // What is marshaled here is a proxy, not the object. The new stream must still lead to the
        // object itself and not to the caller's apartment.
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, t.get(), &back), S_OK);
        // Nested in caller.run: the caller's thread waits here, still holding `t`, which keeps
        // `thirdRaw` valid for the comparison.
        third.run([&] {
            auto home = take(back);
            EXPECT_EQ(static_cast<void*>(home.get()), static_cast<void*>(static_cast<IDispatch*>(thirdRaw)));
        });
    });
}

// ---- Table marshaling and the release of marshal data.

TEST_F(Marshaling, TableStrongServesEveryUnmarshalUntilReleased) {
    ApartmentThread owner, caller;
    std::atomic<bool> destroyed{false};
    ComPtr<IStream> stream;
    // The test keeps this stream and reads it several times, so it can't use the inter-thread
    // helpers, whose reading side releases the stream. TRUE makes the stream free its memory on
    // its last release.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), S_OK);
    owner.run([&] {
        auto object = ComPtr<TestObject>::adopt(trellis::makeObject<TestObject>(&destroyed));
        // With the table-strong flag the export itself holds the object, which therefore outlives
        // the local reference that ends with this lambda.
        ASSERT_EQ(CoMarshalInterface(stream.get(), IID_IDispatch, object->identity(), MSHCTX_INPROC, nullptr,
                                     MSHLFLAGS_TABLESTRONG),
                  S_OK);
    });
    caller.run([&] {
        // Each round rewinds and unmarshals the same bytes, and its proxy is gone before the next
        // one starts. The second round thus shows that neither the reading nor the loss of all
        // proxies ends the export.
        for (int i = 0; i < 2; ++i) {
            LARGE_INTEGER zero{};
            stream->Seek(zero, STREAM_SEEK_SET, nullptr);
            ComPtr<IDispatch> d;
            ASSERT_EQ(CoUnmarshalInterface(stream.get(), IID_IDispatch, d.putVoid()), S_OK);
            EXPECT_EQ(DWORD(callI4(d.get(), kThreadId)), owner.id());
        }
    });
    // A zero timeout looks at the flag without waiting for a destruction that shouldn't come.
    EXPECT_FALSE(waitUntil([&] { return destroyed.load(); }, std::chrono::seconds(0)));
    owner.run([&] {
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        EXPECT_EQ(CoReleaseMarshalData(stream.get()), S_OK);
        // Checked without polling, because the release is made on the object's own thread and has
        // to be complete when the call returns.
        EXPECT_TRUE(destroyed.load()) << "the table entry was the last hold";
    });
}

TEST_F(Marshaling, TableWeakDoesNotOutliveTheProxies) {
    ApartmentThread owner, caller;
    std::atomic<bool> destroyed{false};
    ComPtr<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), S_OK);
    owner.run([&] {
        auto object = ComPtr<TestObject>::adopt(trellis::makeObject<TestObject>(&destroyed));
        // The table-weak flag still has to let the first unmarshal below succeed after the local
        // reference is gone; it is the end of the proxies that ends the object.
        ASSERT_EQ(CoMarshalInterface(stream.get(), IID_IDispatch, object->identity(), MSHCTX_INPROC, nullptr,
                                     MSHLFLAGS_TABLEWEAK),
                  S_OK);
    });
    caller.run([&] {
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ComPtr<IDispatch> d;
        ASSERT_EQ(CoUnmarshalInterface(stream.get(), IID_IDispatch, d.putVoid()), S_OK);
        EXPECT_EQ(callI4(d.get(), kAdd, {i4(1), i4(2)}), 3);
    });
    // The caller's proxy was dropped when its lambda ended, and with it the last hold on the
    // object.
    EXPECT_TRUE(waitUntil([&] { return destroyed.load(); })) << "the weak entry kept the object";
    caller.run([&] {
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ComPtr<IDispatch> d;
        // The bytes are unchanged and well formed, but the export they name is gone, so the error
        // is "not connected" and not "invalid OBJREF".
        EXPECT_EQ(CoUnmarshalInterface(stream.get(), IID_IDispatch, d.putVoid()), CO_E_OBJNOTCONNECTED);
    });
}

TEST_F(Marshaling, ReleasingNormalMarshalDataReleasesTheObject) {
    ApartmentThread owner;
    std::atomic<bool> destroyed{false};
    IStream* stream = exportFrom(owner, &destroyed);
    owner.run([&] {
        EXPECT_FALSE(destroyed.load());
        // No rewind is needed, since CoMarshalInterThreadInterfaceInStream returns the stream
        // positioned at its start.
        EXPECT_EQ(CoReleaseMarshalData(stream), S_OK);
        EXPECT_TRUE(destroyed.load());
        // CoReleaseMarshalData gives back what the data held but not the stream, which still needs
        // its own release.
        stream->Release();
    });
}

// ---- Failures.

TEST_F(Marshaling, AnInterfaceWithoutMarshalerFailsAndWritesNothing) {
    ApartmentThread owner;
    owner.run([&] {
        auto object = ComPtr<TestObject>::adopt(trellis::makeObject<TestObject>());
        struct Row {
            const char* name;
            std::function<void()> setUp;
            IID iid;
            HRESULT expected;
        } rows[] = {
            {"no Interface key", [] {}, IID_IUnmarshalable, REGDB_E_IIDNOTREG},
            {"a proxy/stub class that is not registered",
             [] { registerInterface(IID_IUnmarshalable, "{7A3C21E0-5D4B-4F6E-8A19-2C7B9E0D4F99}"); }, IID_IUnmarshalable,
             REGDB_E_IIDNOTREG},
            {"an interface the object lacks", [] {}, IID_IClassFactory, E_NOINTERFACE},
        };
        // The order of the rows matters: the second registers a key for the interface that the
        // first needs to find without one.
        for (auto& row : rows) {
            SCOPED_TRACE(row.name);
            row.setUp();
            ComPtr<IStream> stream;
            // A new stream for each row, so that a size of zero afterwards can only mean that this
            // attempt wrote nothing.
            ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), S_OK);
            EXPECT_EQ(CoMarshalInterface(stream.get(), row.iid, object->identity(), MSHCTX_INPROC, nullptr,
                                         MSHLFLAGS_NORMAL),
                      row.expected);
            STATSTG stat{};
            ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
            EXPECT_EQ(stat.cbSize.QuadPart, 0u) << "half an OBJREF was written";
            // Starts from a non-null value, so the check below can tell that the failing call
            // really set the output to null.
            IStream* made = reinterpret_cast<IStream*>(0x1);
            EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(row.iid, object->identity(), &made), row.expected);
            EXPECT_EQ(made, nullptr);
            EXPECT_EQ(exportsOf(owner), 0u) << "a failed export left a stub manager";
        }
    });
}

TEST_F(Marshaling, UnmarshalingOnAThreadWithoutComFails) {
    ApartmentThread owner;
    std::atomic<bool> destroyed{false};
    IStream* stream = exportFrom(owner, &destroyed);
    // This thread never enters an apartment. The stream must be consumed all the same, because its
    // marshal data is the last hold on the object.
    onFreshThread([&] {
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, &p), CO_E_NOTINITIALIZED);
        EXPECT_EQ(p, nullptr);
    });
    // The stream was its only copy: what it held is given back, and the object goes.
    EXPECT_TRUE(waitUntil([&] { return destroyed.load(); }));
}

TEST_F(Marshaling, TheSourceApartmentGone) {
    // Held by pointer so that the apartment can be ended in the middle of the test, before
    // `caller` goes.
    auto owner = std::make_unique<ApartmentThread>();
    ApartmentThread caller;
    std::atomic<bool> destroyed{false};
    TestObject* raw = nullptr;
    IStream* kept = exportFrom(*owner, &destroyed, &raw);
    IStream* late = nullptr;
    // Two independent streams: `kept` becomes a live proxy before the apartment ends, and `late`
    // is read only afterwards. `raw` is still valid because `kept` hasn't been taken.
    owner->run([&] { ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, raw->identity(), &late), S_OK); });
    ComPtr<IDispatch> proxy;
    caller.run([&] {
        proxy = take(kept);
        EXPECT_EQ(callI4(proxy.get(), kAdd, {i4(1), i4(1)}), 2);
    });
    owner.reset();  // CoUninitialize, and the thread ends
    EXPECT_TRUE(destroyed.load()) << "the apartment's teardown releases what it exported";
    caller.run([&] {
        // When the call fails, callI4 hands back the failure code in place of a number, so the
        // result is read as an HRESULT.
        HRESULT hr = HRESULT(callI4(proxy.get(), kAdd, {i4(1), i4(1)}));
        EXPECT_TRUE(hr == RPC_E_DISCONNECTED || hr == CO_E_OBJNOTCONNECTED) << std::hex << hr;
        ComPtr<IDispatch> d;
        EXPECT_EQ(CoGetInterfaceAndReleaseStream(late, IID_IDispatch, d.putVoid()), CO_E_OBJNOTCONNECTED);
        // The proxy belongs to the caller's apartment, so it is released on that thread and not by
        // the test thread at the end of the function.
        proxy.reset();
    });
}

TEST_F(Marshaling, DisconnectingTheObjectCutsItsProxiesOff) {
    ApartmentThread owner, caller;
    std::atomic<bool> destroyed{false};
    TestObject* raw = nullptr;
    ComPtr<TestObject> keep;
    IStream* stream = exportFrom(owner, &destroyed, &raw);
    // Takes a real reference while the stream still holds the object. From here `raw` stays usable
    // even after the disconnect drops the references held for the proxies.
    owner.run([&] { keep = raw; });
    ComPtr<IDispatch> proxy;
    caller.run([&] { proxy = take(stream); });
    owner.run([&] { EXPECT_EQ(CoDisconnectObject(raw->identity(), 0), S_OK); });
    caller.run([&] {
        EXPECT_EQ(HRESULT(callI4(proxy.get(), kAdd, {i4(1), i4(1)})), CO_E_OBJNOTCONNECTED);
        proxy.reset();
    });
    EXPECT_FALSE(destroyed.load()) << "the owner's own reference still holds it";
    // The last reference is dropped on the owner's thread, so the object is destroyed in its own
    // apartment and the flag can be read straight after.
    owner.run([&] { keep.reset(); });
    EXPECT_TRUE(destroyed.load());
}

TEST_F(Marshaling, CorruptObjRefsFailCleanly) {
    ApartmentThread owner, caller;
    IStream* stream = exportFrom(owner);
    std::vector<uint8_t> bytes;
    {
        HGLOBAL block = nullptr;
        ASSERT_EQ(GetHGlobalFromStream(stream, &block), S_OK);
        auto* p = static_cast<uint8_t*>(GlobalLock(block));
        STATSTG stat{};
        stream->Stat(&stat, STATFLAG_NONAME);
        // Copies the bytes straight from the memory block, which the stream goes on owning. Its
        // read position doesn't move, so the original can still be unmarshaled at the end.
        bytes.assign(p, p + stat.cbSize.QuadPart);
        GlobalUnlock(block);
    }
    caller.run([&] {
        // Every truncation.
        for (size_t n = 0; n < bytes.size(); ++n) {
            ComPtr<IStream> s;
            ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
            s->Write(bytes.data(), ULONG(n), nullptr);
            LARGE_INTEGER zero{};
            s->Seek(zero, STREAM_SEEK_SET, nullptr);
            void* p = nullptr;
            EXPECT_EQ(CoUnmarshalInterface(s.get(), IID_IDispatch, &p), RPC_E_INVALID_OBJREF) << n << " bytes";
            EXPECT_EQ(p, nullptr);
        }
        // Fields that no OBJREF of this process has.
        struct Row {
            const char* name;
            size_t offset;
            uint8_t value;
            HRESULT expected;
        } rows[] = {
            {"signature", 0, 'X', RPC_E_INVALID_OBJREF},
            {"form", 4, 8, RPC_E_INVALID_OBJREF},
            {"both table flags", 24, 3, RPC_E_INVALID_OBJREF},
            {"string count beyond the end", 64, 0xFF, RPC_E_INVALID_OBJREF},
            {"security offset beyond the strings", 66, 0xFF, RPC_E_INVALID_OBJREF},
            {"unknown interface identifier (IPID)", 60, 0x5A, CO_E_OBJNOTCONNECTED},
            {"another process", 70, 'Q', CO_E_OBJNOTCONNECTED},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            auto bad = bytes;
            // XOR with a non-zero value changes the byte whatever it held, where a plain
            // assignment might happen to write the same value. Each row damages its own copy.
            bad[row.offset] ^= row.value;
            void* p = nullptr;
            EXPECT_EQ(com::unmarshalInterface(bad, IID_IDispatch, &p), row.expected);
            EXPECT_EQ(p, nullptr);
        }
        // The genuine bytes still unmarshal.
        ComPtr<IDispatch> d;
        // Also shows that none of the failed attempts above used up the reference held by the
        // genuine data.
        EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, d.putVoid()), S_OK);
    });
}

TEST_F(Marshaling, MarshalSizeMaxCoversTheOBJREF) {
    ApartmentThread owner;
    owner.run([&] {
        auto object = ComPtr<TestObject>::adopt(trellis::makeObject<TestObject>());
        ULONG size = 0;
        ASSERT_EQ(CoGetMarshalSizeMax(&size, IID_IDispatch, object->identity(), MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL),
                  S_OK);
        IStream* stream = nullptr;
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, object->identity(), &stream), S_OK);
        STATSTG stat{};
        stream->Stat(&stat, STATFLAG_NONAME);
        // The announced size is an upper limit, so it may exceed what was written but must not
        // fall short of it.
        EXPECT_GE(size, stat.cbSize.QuadPart);
        // Nobody unmarshals this stream, so its hold on the object has to be given back
        // explicitly.
        EXPECT_EQ(CoReleaseMarshalData(stream), S_OK);
        stream->Release();
    });
}

// ---- Objects placed by their threading model.

namespace {

// {7A3C21E0-5D4B-4F6E-8A19-2C7B9E0D4F10} + model: classes served by code in this test.
constexpr CLSID classFor(int model) {
    // Only the last byte varies: classFor(9) ends in 0x10 + 9 = 0x19.
    return CLSID{0x7A3C21E0, 0x5D4B, 0x4F6E, {0x8A, 0x19, 0x2C, 0x7B, 0x9E, 0x0D, 0x4F, uint8_t(0x10 + model)}};
}

// Creates the object on whichever thread calls CreateInstance, which lets a test see from the
// object's thread id where the class was placed.
class TestFactory final : public trellis::Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto o = ComPtr<TestObject>::adopt(trellis::makeObject<TestObject>());
        // QueryInterface takes the caller's reference and `o` then drops its own, so an
        // unsupported interface leaves no object behind.
        return o->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

HRESULT testClassObject(REFCLSID, REFIID riid, void** ppv) {
    auto f = ComPtr<TestFactory>::adopt(trellis::makeObject<TestFactory>());
    return f->QueryInterface(riid, ppv);
}

}  // namespace

TEST_F(Marshaling, ObjectsArePlacedByTheirThreadingModel) {
    using TM = com::ThreadingModel;
    // Placement relative to the caller: its own apartment, a different STA that hosts the object,
    // or the multithreaded apartment.
    enum Where { Here, HostSta, Mta };
    struct Row {
        const char* name;
        TM model;
        DWORD callerKind;
        Where where;
    } rows[] = {
        {"Both from an STA", TM::Both, COINIT_APARTMENTTHREADED, Here},
        {"Both from the MTA", TM::Both, COINIT_MULTITHREADED, Here},
        {"Apartment from an STA", TM::Apartment, COINIT_APARTMENTTHREADED, Here},
        {"Apartment from the MTA", TM::Apartment, COINIT_MULTITHREADED, HostSta},
        {"Free from the MTA", TM::Free, COINIT_MULTITHREADED, Here},
        {"Free from an STA", TM::Free, COINIT_APARTMENTTHREADED, Mta},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CLSID clsid = classFor(int(row.model));
        com::registerSystemClass(clsid, testClassObject, row.model);
        // A new thread for each row, because the kind of apartment is chosen when the thread
        // enters COM.
        ApartmentThread caller(row.callerKind);
        caller.run([&] {
            ComPtr<IDispatch> d;
            ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, d.putVoid()), S_OK);
            const DWORD ranOn = DWORD(callI4(d.get(), kThreadId));
            const LONG type = callI4(d.get(), kApartmentType);
            switch (row.where) {
                // The same thread already means the same apartment, so the type is compared only
                // when the object was placed elsewhere.
                case Here: EXPECT_EQ(ranOn, caller.id()); break;
                case HostSta:
                    EXPECT_NE(ranOn, caller.id());
                    EXPECT_EQ(type, APTTYPE_STA);
                    break;
                case Mta:
                    EXPECT_NE(ranOn, caller.id());
                    EXPECT_EQ(type, APTTYPE_MTA);
                    break;
            }
        });
        // The two "Both" rows, like the other pairs, share a class id, so it is unregistered
        // before the next row. A failed ASSERT above leaves only the lambda, and this line still
        // runs.
        com::unregisterSystemClass(clsid);
    }
}

TEST_F(Marshaling, ABothObjectHandedToAnotherStaIsReachedThroughAProxy) {
    // Objects registered "both" live in their creator's apartment; handed to another STA through
    // inter-thread marshaling they are called there through a proxy, on the creator's thread.
    const CLSID clsid = classFor(9);
    com::registerSystemClass(clsid, testClassObject, com::ThreadingModel::Both);
    ApartmentThread owner, caller;
    IStream* stream = nullptr;
    owner.run([&] {
        ComPtr<IDispatch> d;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, d.putVoid()), S_OK);
        // `d` is the creator's direct pointer, and its reference ends with this lambda; the stream
        // carries the object on to the other STA.
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, d.get(), &stream), S_OK);
    });
    caller.run([&] {
        auto d = take(stream);
        EXPECT_EQ(DWORD(callI4(d.get(), kThreadId)), owner.id());
    });
    com::unregisterSystemClass(clsid);
}

// ---- Custom marshaling: an object with an IMarshal of its own.

namespace {

// {7A3C21E0-5D4B-4F6E-8A19-2C7B9E0D4F30}: the unmarshal class of SelfMarshaled.
constexpr CLSID CLSID_TestUnmarshaler{0x7A3C21E0, 0x5D4B, 0x4F6E, {0x8A, 0x19, 0x2C, 0x7B, 0x9E, 0x0D, 0x4F, 0x30}};

// Counts across instances, since the object asked to release marshal data is one made by the
// unmarshal class and not the one that was marshaled.
std::atomic<int> releasedData{0};

// Writes its number as its marshal data; fails to when the number is negative.
class SelfMarshaled final : public trellis::Object<IDispatch, IMarshal> {
public:
    explicit SelfMarshaled(LONG n) : n_(n) {}
    HRESULT GetTypeInfoCount(UINT* c) override { return *c = 0, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* r, EXCEPINFO*, UINT*) override {
        r->vt = VT_I4;
        r->lVal = n_;
        return S_OK;
    }
    HRESULT GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* c) override {
        *c = CLSID_TestUnmarshaler;
        return S_OK;
    }
    HRESULT GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD* size) override { return *size = 4, S_OK; }
    HRESULT MarshalInterface(IStream* s, REFIID, void*, DWORD, void*, DWORD) override {
        if (n_ < 0) {
            // Leaves two stray bytes behind before failing, so the test can check that they don't
            // get through to the caller's stream.
            s->Write("xx", 2, nullptr);  // half written, then a failure
            return E_FAIL;
        }
        return s->Write(&n_, 4, nullptr);
    }
    HRESULT UnmarshalInterface(IStream* s, REFIID riid, void** ppv) override {
        LONG n = 0;
        ULONG got = 0;
        s->Read(&n, 4, &got);
        // A short read is refused before any object is made, so a partly read number is never
        // used.
        if (got != 4) return RPC_E_INVALID_DATA;
        // Builds a new object and adds 1000, so a result that went through this method can be told
        // from the original: 7 turns into 1007.
        auto made = ComPtr<SelfMarshaled>::adopt(trellis::makeObject<SelfMarshaled>(n + 1000));
        return made->QueryInterface(riid, ppv);
    }
    HRESULT ReleaseMarshalData(IStream*) override { return ++releasedData, S_OK; }
    HRESULT DisconnectObject(DWORD) override { return S_OK; }

private:
    LONG n_;
};

HRESULT unmarshalerClassObject(REFCLSID, REFIID riid, void** ppv) {
    class Factory final : public trellis::Object<IClassFactory> {
    public:
        HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
            // The number 0 has no meaning here, because this instance serves only to read or
            // release marshal data.
            auto m = ComPtr<SelfMarshaled>::adopt(trellis::makeObject<SelfMarshaled>(0));
            return m->QueryInterface(riid, ppv);
        }
        HRESULT LockServer(BOOL) override { return S_OK; }
    };
    auto f = ComPtr<Factory>::adopt(trellis::makeObject<Factory>());
    return f->QueryInterface(riid, ppv);
}

}  // namespace

TEST_F(Marshaling, AnObjectWithItsOwnMarshalerWritesACustomObjRef) {
    // "Both" lets the unmarshal class be created directly in the apartment that is unmarshaling,
    // without a proxy in between.
    com::registerSystemClass(CLSID_TestUnmarshaler, unmarshalerClassObject, com::ThreadingModel::Both);
    ApartmentThread owner, caller;
    ComPtr<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), S_OK);
    owner.run([&] {
        auto failing = ComPtr<SelfMarshaled>::adopt(trellis::makeObject<SelfMarshaled>(-1));
        EXPECT_EQ(CoMarshalInterface(stream.get(), IID_IDispatch, failing->identity(), MSHCTX_INPROC, nullptr,
                                     MSHLFLAGS_NORMAL),
                  E_FAIL);
        STATSTG stat{};
        stream->Stat(&stat, STATFLAG_NONAME);
        // The same stream is used again below, so leftovers from the failed attempt would also
        // shift the good data.
        EXPECT_EQ(stat.cbSize.QuadPart, 0u) << "the class's half-written data reached the stream";

        auto object = ComPtr<SelfMarshaled>::adopt(trellis::makeObject<SelfMarshaled>(7));
        ASSERT_EQ(CoMarshalInterface(stream.get(), IID_IDispatch, object->identity(), MSHCTX_INPROC, nullptr,
                                     MSHLFLAGS_NORMAL),
                  S_OK);
    });
    // The header takes 24 bytes, the class id 16, two 4-byte fields 8, and the class's own data 4:
    // 52 in all. The size field is thus at 44 and the data at 48.
    std::vector<uint8_t> bytes(24 + 16 + 8 + 4);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    ASSERT_EQ(stream->Read(bytes.data(), ULONG(bytes.size()), &got), S_OK);
    ASSERT_EQ(got, bytes.size());
    EXPECT_EQ(bytes[4], com::OBJREF_CUSTOM);
    EXPECT_EQ(std::memcmp(bytes.data() + 24, &CLSID_TestUnmarshaler, 16), 0);
    EXPECT_EQ(bytes[44], 4) << "the class's data size";
    EXPECT_EQ(bytes[48], 7) << "the class's data";
    caller.run([&] {
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ComPtr<IDispatch> d;
        ASSERT_EQ(CoUnmarshalInterface(stream.get(), IID_IDispatch, d.putVoid()), S_OK);
        EXPECT_EQ(callI4(d.get(), 0), 1007) << "not what the unmarshal class made of the data";
        // Unmarshaling moved the read position past the data, so the stream is rewound before the
        // same bytes are released.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        // The counter is global and keeps its value between tests, so only the difference is
        // checked.
        const int before = releasedData.load();
        EXPECT_EQ(CoReleaseMarshalData(stream.get()), S_OK);
        EXPECT_EQ(releasedData.load(), before + 1);
    });
    com::unregisterSystemClass(CLSID_TestUnmarshaler);
}
