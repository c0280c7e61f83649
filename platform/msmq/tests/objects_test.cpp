// The COM objects as a Basic-style program uses them: created by ProgID, called through their tables and
// late-bound through IDispatch, failing with the HRESULTs and descriptions a program's Err shows.
#include <algorithm>
#include <cstring>

#include "MSMQ.h"
#include "base/object.h"
#include "com/com.h"
#include "msmq_test_support.h"

using namespace trellis;
using namespace trellis::msmq;
using namespace trellis::msmq::testing;

namespace {

// An omitted optional argument, as Basic passes it.
VARIANT missing() {
    VARIANT v;
    VariantInit(&v);
    // Omission has its own mark: VT_ERROR with DISP_E_PARAMNOTFOUND. VT_EMPTY would be an argument
    // that was passed, with an empty value.
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}
// A VT_I4 variant owns no memory, so the tests never clear what this returns.
VARIANT longValue(int32_t n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

// Owns one BSTR and frees it at the end of its scope. get() lends the string for an input
// parameter, put() offers the slot for an output parameter, and the caller of either must not free
// what it sees.
class Bstr {
public:
    // The length is passed along because a string view need not end in a null.
    explicit Bstr(std::u16string_view s) : b_(SysAllocStringLen(s.data(), UINT(s.size()))) {}
    Bstr() = default;
    ~Bstr() { SysFreeString(b_); }
    BSTR get() const { return b_; }
    // Frees the old string before giving out the slot, since a COM method overwrites an output
    // parameter without looking at it. One object can therefore receive several strings in turn.
    BSTR* put() {
        SysFreeString(b_);
        b_ = nullptr;
        return &b_;
    }
    // A null BSTR counts as the empty string. The length comes from the BSTR's own prefix, so a
    // null character inside would not cut the text short.
    std::u16string str() const { return b_ ? std::u16string(b_, SysStringLen(b_)) : std::u16string(); }

private:
    BSTR b_ = nullptr;
};

// Runs each test inside a COM apartment of its own thread. Interface pointers held in a test body
// are released when the body returns, which is before TearDown ends the apartment; one kept in a
// fixture member would outlive it.
class ObjectsTest : public QueueTest {
protected:
    // SUCCEEDED also lets S_FALSE through, the answer when the thread was initialised already.
    // That answer needs its CoUninitialize as well, so TearDown stays balanced.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }

    // Goes the way of CreateObject: ProgID to CLSID, then an in-process instance asked for the
    // interface I. The checks are EXPECTs because a function returning a value cannot use ASSERT;
    // after a failure the pointer can be empty, so callers test it before use.
    template <class I>
    ComPtr<I> create(const char16_t* progId) {
        CLSID clsid;
        ComPtr<I> object;
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iidOf<I>(), object.putVoid()), S_OK);
        return object;
    }
    // Setting the path does not judge it or look for the queue. Even "no path" is accepted with
    // S_OK further down, and only Create reports it as illegal.
    ComPtr<IMSMQQueueInfo2> infoFor(std::u16string_view path) {
        auto info = create<IMSMQQueueInfo2>(u"MSMQ.MSMQQueueInfo");
        if (info) info->put_PathName(Bstr(path).get());
        return info;
    }
    // The description of the thread's error information, taken.
    static std::u16string errorDescription() {
        ComPtr<IErrorInfo> info;
        if (GetErrorInfo(0, info.put()) != S_OK || !info) return u"<none>";
        Bstr text;
        info->GetDescription(text.put());
        return text.str();
    }
};

// A ProgID works with or without its version suffix and in any case. The queue class has a CLSID
// but neither a ProgID nor a class object, so it can only be obtained from a queue info's Open.
TEST_F(ObjectsTest, ProgIdsNameTheClasses) {
    struct Case {
        const char16_t* progId;
        HRESULT hr;
        CLSID clsid;
    };
    const Case cases[] = {
        {u"MSMQ.MSMQQueueInfo", S_OK, CLSID_MSMQQueueInfo}, {u"MSMQ.MSMQQueueInfo.1", S_OK, CLSID_MSMQQueueInfo},
        {u"msmq.msmqmessage", S_OK, CLSID_MSMQMessage},     {u"MSMQ.MSMQMessage.1", S_OK, CLSID_MSMQMessage},
        {u"MSMQ.MSMQQueue", CO_E_CLASSSTRING, GUID_NULL},  // queues come from Open only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.progId));
        // Starts as GUID_NULL so that the refused row has a known value to compare with.
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), c.hr);
        EXPECT_EQ(clsid, c.clsid);
    }
    ComPtr<IUnknown> queue;
    EXPECT_EQ(CoCreateInstance(CLSID_MSMQQueue, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, queue.putVoid()),
              REGDB_E_CLASSNOTREG);
    auto message = create<IMSMQMessage2>(u"MSMQ.MSMQMessage");
    ASSERT_TRUE(message);
    EXPECT_TRUE(message.as<IDispatch>());
    // as<I>() asks the object for another interface and comes back empty when it has none, which
    // makes these checks of QueryInterface.
    EXPECT_FALSE(message.as<IMSMQQueueInfo2>());
    auto support = message.as<ISupportErrorInfo>();
    ASSERT_TRUE(support);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IMSMQMessage2), S_OK);
    // S_FALSE is a plain "no" here: rich error information is promised for the object's own
    // interface and not for IDispatch.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

// The set-up program's queue step and the copier's read and write, through the tables.
TEST_F(ObjectsTest, CreateSendReceiveEarlyBound) {
    auto info = infoFor(u".\\PostmereApp (Quarren Dale Ch 10)");
    ASSERT_TRUE(info);
    VARIANT none = missing();
    // The test has not called setDomainMode, so the machine is in workgroup mode, and a path
    // without private$ names a public queue. The same object succeeds below once its path is a
    // private one.
    EXPECT_EQ(info->Create(none, none), MQ_ERROR_UNSUPPORTED_OPERATION);
    EXPECT_EQ(errorDescription(), u"The operation is not supported for a workgroup installation computer.");
    ASSERT_EQ(info->put_PathName(Bstr(u".\\private$\\PostmereApp (Quarren Dale Ch 10)").get()), S_OK);
    ASSERT_EQ(info->Create(none, none), S_OK);
    // The object has just created this queue itself, and still the second Create fails instead of
    // quietly opening the existing one.
    EXPECT_EQ(info->Create(missing(), missing()), MQ_ERROR_QUEUE_EXISTS);
    EXPECT_EQ(errorDescription(), u"A queue with the same path name already exists.");
    VARIANT_BOOL flag = VARIANT_TRUE;
    EXPECT_EQ(info->get_IsTransactional(&flag), S_OK);
    EXPECT_EQ(flag, VARIANT_FALSE);
    EXPECT_EQ(info->get_IsWorldReadable(&flag), S_OK);
    EXPECT_EQ(flag, VARIANT_FALSE);

    ComPtr<IMSMQQueue2> sendQueue;
    ASSERT_EQ(info->Open(MQ_SEND_ACCESS, MQ_DENY_NONE, sendQueue.put()), S_OK);
    auto message = create<IMSMQMessage2>(u"MSMQ.MSMQMessage");
    VARIANT bytes;
    const uint8_t data[] = {1, 2, 3, 250};
    // The variant stays the test's own through both puts and all sends; it is cleared once, at the
    // end of the test. The byte 250 is there because it would turn negative if the elements were
    // treated as signed.
    ASSERT_EQ(byteArrayVariant(data, &bytes), S_OK);
    ASSERT_EQ(message->put_Body(bytes), S_OK);
    ASSERT_EQ(message->put_Extension(bytes), S_OK);
    ASSERT_EQ(message->put_Label(Bstr(u"recorded call").get()), S_OK);
    // One message object can be sent repeatedly, and each Send queues a separate message. The loop
    // below must therefore receive exactly five.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(message->Send(sendQueue.get(), missing()), S_OK);
    VARIANT sent;
    // Send writes the time back into the sender's message object, so it can be read without
    // receiving anything.
    ASSERT_EQ(message->get_SentTime(&sent), S_OK);
    EXPECT_EQ(sent.vt, VT_DATE);
    ASSERT_EQ(sendQueue->Close(), S_OK);
    // The COM object outlives its Close, so a late Send gets an error code for the closed handle.
    EXPECT_EQ(message->Send(sendQueue.get(), missing()), MQ_ERROR_INVALID_HANDLE);

    ComPtr<IMSMQQueue2> receiveQueue;
    ASSERT_EQ(info->Open(MQ_RECEIVE_ACCESS, MQ_DENY_NONE, receiveQueue.put()), S_OK);
    // Basic's True is -1. It goes into Receive's second argument, which asks for the destination
    // queue; get_DestinationQueueInfo below relies on it. The body argument is left out, and the
    // body still arrives.
    VARIANT timeout = longValue(1000), yes = longValue(-1);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ComPtr<IMSMQMessage2> got;
        ASSERT_EQ(receiveQueue->Receive(none, yes, none, timeout, got.put()), S_OK);
        ASSERT_TRUE(got);
        VARIANT body, extension;
        ASSERT_EQ(got->get_Body(&body), S_OK);
        ASSERT_EQ(got->get_Extension(&extension), S_OK);
        // Body and extension are two arrays, each owned by the caller, so each is checked and
        // cleared. Type and element count come first because memcmp reads four bytes from pvData.
        for (VARIANT* v : {&body, &extension}) {
            ASSERT_EQ(v->vt, VT_ARRAY | VT_UI1);
            ASSERT_EQ(v->parray->rgsabound[0].cElements, sizeof data);
            EXPECT_EQ(std::memcmp(v->parray->pvData, data, sizeof data), 0);
            VariantClear(v);
        }
        Bstr label;
        got->get_Label(label.put());
        EXPECT_EQ(label.str(), u"recorded call");
        ComPtr<IMSMQQueueInfo2> destination;
        ASSERT_EQ(got->get_DestinationQueueInfo(destination.put()), S_OK);
        ASSERT_TRUE(destination);
        Bstr path;
        destination->get_PathName(path.put());
        EXPECT_EQ(path.str(), u".\\private$\\PostmereApp (Quarren Dale Ch 10)");
    }
    // Nothing more: Nothing, after the time-out.
    ComPtr<IMSMQMessage2> nothing;
    VARIANT shortWait = longValue(10);
    // Running out of time is no failure: the call returns S_OK and leaves the pointer null. A
    // caller has to test the pointer, not the HRESULT.
    EXPECT_EQ(receiveQueue->Receive(none, none, none, shortWait, nothing.put()), S_OK);
    EXPECT_FALSE(nothing);
    VARIANT_BOOL open = VARIANT_FALSE;
    EXPECT_EQ(receiveQueue->get_IsOpen(&open), S_OK);
    EXPECT_EQ(open, VARIANT_TRUE);
    EXPECT_EQ(receiveQueue->Close(), S_OK);
    // IsOpen can still be asked after Close, unlike operations that need the handle.
    EXPECT_EQ(receiveQueue->get_IsOpen(&open), S_OK);
    EXPECT_EQ(open, VARIANT_FALSE);
    VariantClear(&bytes);
}

// Walks through the refusals of queue info, queue and message in one go. The steps build on each
// other: info is pointed at a new path twice, and the last Receive needs the one message that an
// earlier Send got through.
TEST_F(ObjectsTest, FailuresCarryTheirDescription) {
    auto info = infoFor(u".\\private$\\absent");
    ComPtr<IMSMQQueue2> queue;
    EXPECT_EQ(info->Open(MQ_RECEIVE_ACCESS, MQ_DENY_NONE, queue.put()), MQ_ERROR_QUEUE_NOT_FOUND);
    EXPECT_EQ(errorDescription(), u"The queue does not exist.");
    EXPECT_EQ(info->Delete(), MQ_ERROR_QUEUE_NOT_FOUND);
    EXPECT_EQ(info->Refresh(), MQ_ERROR_QUEUE_NOT_FOUND);
    VARIANT_BOOL flag;
    // Being transactional is a property of the stored queue, so reading it for a queue that does
    // not exist fails instead of giving a default.
    EXPECT_EQ(info->get_IsTransactional(&flag), MQ_ERROR_QUEUE_NOT_FOUND);
    ASSERT_EQ(info->put_PathName(Bstr(u"no path").get()), S_OK);
    EXPECT_EQ(info->Create(missing(), missing()), MQ_ERROR_ILLEGAL_QUEUE_PATHNAME);
    EXPECT_EQ(errorDescription(), u"The queue path name specified is invalid.");
    // The path is still the malformed one, yet the error is about the access mode: Open checks the
    // mode before the path.
    EXPECT_EQ(info->Open(3, MQ_DENY_NONE, queue.put()), MQ_ERROR_UNSUPPORTED_ACCESS_MODE);

    // A transactional queue takes no message outside a transaction.
    ASSERT_EQ(info->put_PathName(Bstr(u".\\private$\\tx").get()), S_OK);
    // Any nonzero number will do as true: 1 here, while Basic itself passes -1.
    VARIANT yes = longValue(1);
    ASSERT_EQ(info->Create(yes, missing()), S_OK);
    ASSERT_EQ(info->get_IsTransactional(&flag), S_OK);
    EXPECT_EQ(flag, VARIANT_TRUE);
    ASSERT_EQ(info->Open(MQ_SEND_ACCESS, MQ_DENY_NONE, queue.put()), S_OK);
    auto message = create<IMSMQMessage2>(u"MSMQ.MSMQMessage");
    EXPECT_EQ(message->Send(queue.get(), missing()), MQ_ERROR_TRANSACTION_USAGE);
    EXPECT_EQ(errorDescription(), u"The transaction usage is invalid.");
    // The transaction argument takes these constants as plain numbers. MQ_SINGLE_MESSAGE wraps the
    // one send in a transaction of its own, which a transactional queue accepts; 9 is none of the
    // constants and is refused as a parameter, not as a wrong usage.
    VARIANT noTransaction = longValue(MQ_NO_TRANSACTION), single = longValue(MQ_SINGLE_MESSAGE), bad = longValue(9);
    EXPECT_EQ(message->Send(queue.get(), noTransaction), MQ_ERROR_TRANSACTION_USAGE);
    EXPECT_EQ(message->Send(queue.get(), bad), MQ_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(message->Send(queue.get(), single), S_OK);
    // An object in the transaction argument is taken for a transaction to join, and a message is
    // not one. The variant only borrows the pointer without a reference of its own, so it must not
    // be cleared.
    VARIANT object;
    object.vt = VT_DISPATCH;
    object.pdispVal = message.as<IDispatch>().get();
    EXPECT_EQ(message->Send(queue.get(), object), MQ_ERROR_TRANSACTION_IMPORT);
    EXPECT_EQ(message->Send(nullptr, missing()), MQ_ERROR_INVALID_PARAMETER);
    // A live object that is not a queue gets the same answer as a null destination.
    EXPECT_EQ(message->Send(message.as<IDispatch>().get(), missing()), MQ_ERROR_INVALID_PARAMETER);

    EXPECT_EQ(message->put_Body(object), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(errorDescription(), u"Type mismatch.");
    // Priorities run from 0 to 7, so 8 is the first value above the range.
    EXPECT_EQ(message->put_Priority(8), MQ_ERROR_ILLEGAL_PROPERTY_VALUE);
    ComPtr<IMSMQMessage2> got;
    // The queue was opened for sending. Access is fixed at Open, so receiving needs the second
    // handle opened below.
    EXPECT_EQ(queue->Receive(missing(), missing(), missing(), missing(), got.put()), MQ_ERROR_ACCESS_DENIED);
    VARIANT negative = longValue(-5);
    ComPtr<IMSMQQueue2> receiver;
    ASSERT_EQ(info->Open(MQ_RECEIVE_ACCESS, MQ_DENY_NONE, receiver.put()), S_OK);
    EXPECT_EQ(receiver->Receive(missing(), missing(), missing(), negative, got.put()), MQ_ERROR_INVALID_PARAMETER);
    // Takes the message sent with MQ_SINGLE_MESSAGE, the only Send of this test that succeeded.
    EXPECT_EQ(receiver->Receive(single, missing(), missing(), missing(), got.put()), S_OK);
    EXPECT_TRUE(got);
}

TEST_F(ObjectsTest, QueueInfoProperties) {
    auto info = infoFor(u".\\private$\\props");
    ASSERT_EQ(info->put_Label(Bstr(u"First").get()), S_OK);
    ASSERT_EQ(info->Create(missing(), missing()), S_OK);
    Bstr guid, format;
    ASSERT_EQ(info->get_QueueGuid(guid.put()), S_OK);
    EXPECT_TRUE(parseGuid(guid.str()).has_value()) << toUtf8(guid.str());
    ASSERT_EQ(info->get_FormatName(format.put()), S_OK);
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(format.str().rfind(u"PRIVATE=", 0), 0u);
    VARIANT created;
    ASSERT_EQ(info->get_CreateTime(&created), S_OK);
    EXPECT_EQ(created.vt, VT_DATE);
    // A DATE counts days from 30 December 1899. A creation time left at zero would fail here.
    EXPECT_GT(created.date, 36526.0);  // after 2000-01-01

    // Another object for the same queue reads what Update wrote.
    ASSERT_EQ(info->put_Label(Bstr(u"Second").get()), S_OK);
    ASSERT_EQ(info->Update(), S_OK);
    // The other case is deliberate: both spellings must lead to the same queue, while the path
    // read back below keeps the spelling used at creation.
    auto other = infoFor(u".\\PRIVATE$\\PROPS");
    ASSERT_EQ(other->Refresh(), S_OK);
    Bstr label;
    ASSERT_EQ(other->get_Label(label.put()), S_OK);
    EXPECT_EQ(label.str(), u"Second");
    ComPtr<IMSMQQueue2> queue;
    ASSERT_EQ(other->Open(MQ_PEEK_ACCESS, MQ_DENY_NONE, queue.put()), S_OK);
    int32_t access = 0;
    EXPECT_EQ(queue->get_Access(&access), S_OK);
    EXPECT_EQ(access, MQ_PEEK_ACCESS);
    ComPtr<IMSMQQueueInfo2> back;
    ASSERT_EQ(queue->get_QueueInfo(back.put()), S_OK);
    Bstr path;
    back->get_PathName(path.put());
    EXPECT_EQ(path.str(), u".\\private$\\props");  // as the queue was created
    // The queue is still open for peeking at this point, and that does not hold up the deletion.
    // The first object learns of it at its next Refresh.
    ASSERT_EQ(other->Delete(), S_OK);
    EXPECT_EQ(info->Refresh(), MQ_ERROR_QUEUE_NOT_FOUND);
}

// Late binding: names, then Invoke, as the Basic run time calls an object held in a Variant.
class LateBound {
public:
    // Keeps the pointer without adding a reference, so the owner of the object must outlive the
    // wrapper.
    explicit LateBound(IDispatch* d) : d_(d) {}
    // Looks up the names and then invokes. Arguments are given in source order, a named one last,
    // so that the reversal puts it first, where DISPPARAMS expects it. A result passed in belongs
    // to the caller, who clears it.
    HRESULT call(const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result = nullptr,
                 std::vector<const char16_t*> named = {}, EXCEPINFO* excep = nullptr) {
        // One lookup resolves the member and its parameters together: the first name is the
        // member, the others are parameters of that member. So ids[0] is what to call and the rest
        // are argument ids.
        std::vector<LPOLESTR> names{const_cast<LPOLESTR>(name)};
        for (auto n : named) names.push_back(const_cast<LPOLESTR>(n));
        std::vector<DISPID> ids(names.size());
        HRESULT hr = d_->GetIDsOfNames(IID_NULL, names.data(), UINT(names.size()), 0, ids.data());
        if (FAILED(hr)) return hr;
        std::reverse(args.begin(), args.end());  // Invoke takes them last first
        std::vector<DISPID> namedIds(ids.begin() + 1, ids.end());
        // Automation requires the new value of a property put to be a named argument with this
        // reserved id.
        if (flags & DISPATCH_PROPERTYPUT) namedIds = {DISPID_PROPERTYPUT};
        DISPPARAMS params{args.data(), namedIds.data(), UINT(args.size()), UINT(namedIds.size())};
        // Takes a result the caller did not ask for, so that an object or string in it is still
        // released.
        VARIANT ignored;
        VariantInit(&ignored);
        UINT argErr = 0;
        hr = d_->Invoke(ids[0], IID_NULL, 0, flags, &params, result ? result : &ignored, excep, &argErr);
        VariantClear(&ignored);
        return hr;
    }

private:
    IDispatch* d_;
};

// Allocates a copy of the text, which the caller has to free with VariantClear.
VARIANT text(const char16_t* s) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}

TEST_F(ObjectsTest, LateBoundThroughIDispatch) {
    auto info = create<IDispatch>(u"MSMQ.MSMQQueueInfo");
    ASSERT_TRUE(info);
    LateBound qi(info.get());
    VARIANT path = text(u".\\private$\\late");
    ASSERT_EQ(qi.call(u"PathName", DISPATCH_PROPERTYPUT, {path}), S_OK);
    ASSERT_EQ(qi.call(u"create", DISPATCH_METHOD, {}), S_OK);  // names without regard to case

    VARIANT sendQueue;
    ASSERT_EQ(qi.call(u"Open", DISPATCH_METHOD, {longValue(MQ_SEND_ACCESS), longValue(MQ_DENY_NONE)}, &sendQueue),
              S_OK);
    ASSERT_EQ(sendQueue.vt, VT_DISPATCH);
    auto message = create<IDispatch>(u"MSMQ.MSMQMessage");
    LateBound msg(message.get());
    VARIANT body = text(u"hello, queue");
    ASSERT_EQ(msg.call(u"Body", DISPATCH_PROPERTYPUT, {body}), S_OK);
    ASSERT_EQ(msg.call(u"AppSpecific", DISPATCH_PROPERTYPUT, {longValue(77)}), S_OK);
    // Only the destination is passed. The transaction is absent from the argument list altogether,
    // which must work like the omitted marker of the early-bound calls.
    ASSERT_EQ(msg.call(u"Send", DISPATCH_METHOD, {sendQueue}), S_OK);

    VARIANT receiveQueue;
    ASSERT_EQ(qi.call(u"Open", DISPATCH_METHOD, {longValue(MQ_RECEIVE_ACCESS), longValue(MQ_DENY_NONE)}, &receiveQueue),
              S_OK);
    LateBound rq(receiveQueue.pdispVal);
    VARIANT got;
    // The name carries the 1000 past the parameters before it. Passed by position, it would be
    // read as the transaction.
    ASSERT_EQ(rq.call(u"Receive", DISPATCH_METHOD, {longValue(1000)}, &got, {u"ReceiveTimeout"}), S_OK);
    ASSERT_EQ(got.vt, VT_DISPATCH);
    ASSERT_NE(got.pdispVal, nullptr);
    LateBound received(got.pdispVal);
    VARIANT value;
    ASSERT_EQ(received.call(u"Body", DISPATCH_PROPERTYGET, {}, &value), S_OK);
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(value.bstrVal), u"hello, queue");
    VariantClear(&value);
    ASSERT_EQ(received.call(u"AppSpecific", DISPATCH_PROPERTYGET, {}, &value), S_OK);
    EXPECT_EQ(value.lVal, 77);

    // Nothing left: the result is Nothing.
    VARIANT nothing;
    ASSERT_EQ(rq.call(u"Receive", DISPATCH_METHOD, {longValue(10)}, &nothing, {u"ReceiveTimeout"}), S_OK);
    // Nothing is an object variant holding a null pointer. VT_EMPTY would be a different value to
    // a Basic program testing with Is Nothing.
    EXPECT_TRUE(nothing.vt == VT_DISPATCH && nothing.pdispVal == nullptr) << nothing.vt;

    // A failure reaches the late-bound caller as an exception with its code and description.
    VARIANT absent = text(u".\\private$\\absent");
    ASSERT_EQ(qi.call(u"PathName", DISPATCH_PROPERTYPUT, {absent}), S_OK);
    EXCEPINFO excep{};
    VARIANT failed;
    // Invoke itself only says that an exception occurred; the queue's own error code is in scode.
    // The strings in EXCEPINFO pass to the caller, hence the frees below.
    EXPECT_EQ(
        qi.call(u"Open", DISPATCH_METHOD, {longValue(MQ_RECEIVE_ACCESS), longValue(MQ_DENY_NONE)}, &failed, {}, &excep),
        DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, MQ_ERROR_QUEUE_NOT_FOUND);
    EXPECT_EQ(std::u16string(excep.bstrDescription ? excep.bstrDescription : u""), u"The queue does not exist.");
    EXPECT_EQ(std::u16string(excep.bstrSource ? excep.bstrSource : u""), u"MSMQQueueInfo");
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrHelpFile);

    // Invoke leaves its arguments to the caller, so the strings passed in are cleared here along
    // with the objects that came back.
    for (VARIANT* v : {&path, &sendQueue, &body, &receiveQueue, &got, &nothing, &absent}) VariantClear(v);
}

}  // namespace
