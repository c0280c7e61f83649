// The queues of one process: create, find and delete by path name; access, sharing and transaction
// rules; order, peeking and time-outs; bodies of every kind through the store; waits that end.
#include <sys/stat.h>

#include <future>
#include <set>
#include <thread>

#include "msmq/testing.h"
#include "msmq_test_support.h"

using namespace trellis;
using namespace trellis::msmq;
using namespace trellis::msmq::testing;

namespace {

// Most tests create this queue for themselves and leave it behind, so they rely on the fixture
// starting each one with an empty store. The path is a private one because the fixture starts in
// workgroup mode, where public paths are refused.
constexpr std::u16string_view kOrders = u".\\private$\\orders";

// Follows one queue from creation to deletion and back. The steps depend on each other: each
// expectation describes the state that the calls before it have left.
TEST_F(QueueTest, CreateFindDelete) {
    auto made = createQueue(kOrders, {.transactional = true, .worldReadable = false, .label = u"Orders"});
    ASSERT_TRUE(made) << std::hex << made.hr();
    // Looked up in capitals, created in lower case: the name must match regardless of case, yet
    // the stored spelling must come back unchanged.
    auto found = findQueue(u".\\PRIVATE$\\ORDERS");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, made->id);
    EXPECT_EQ(found->guid, made->guid);
    EXPECT_EQ(found->path.text(), u".\\private$\\orders");  // spelled as created
    EXPECT_EQ(found->label, u"Orders");
    EXPECT_TRUE(found->transactional);
    EXPECT_FALSE(found->worldReadable);
    EXPECT_GT(found->created, 0);
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // "begins with PRIVATE=".
    EXPECT_EQ(found->formatName().rfind(u"PRIVATE=", 0), 0u);

    // Differs from the existing path in one capital only. Creating must fail here and not hand
    // back the queue that is already there.
    EXPECT_EQ(createQueue(u".\\private$\\Orders").hr(), MQ_ERROR_QUEUE_EXISTS);
    EXPECT_EQ(setQueueLabel(kOrders, u"Renamed"), S_OK);
    EXPECT_EQ(findQueue(kOrders)->label, u"Renamed");

    EXPECT_EQ(deleteQueue(kOrders), S_OK);
    EXPECT_EQ(findQueue(kOrders).hr(), MQ_ERROR_QUEUE_NOT_FOUND);
    // A second delete reports the missing queue instead of succeeding quietly.
    EXPECT_EQ(deleteQueue(kOrders), MQ_ERROR_QUEUE_NOT_FOUND);
    EXPECT_EQ(Queue::open(kOrders, kReceiveAccess).hr(), MQ_ERROR_QUEUE_NOT_FOUND);
    // A queue made again under the name is a new queue.
    auto again = createQueue(kOrders);
    ASSERT_TRUE(again);
    // `made` still describes the deleted queue. If its id were given out again, code that kept the
    // old id would reach the new queue.
    EXPECT_NE(again->id, made->id);
    // Created without options this time, so this also shows that the default is not transactional
    // and that nothing is inherited from the deleted queue.
    EXPECT_FALSE(again->transactional);
}

// The mode changes halfway through, so the refusals have to be checked before setDomainMode.
TEST_F(QueueTest, PublicQueuesOnlyOutsideWorkgroupMode) {
    const std::u16string_view pub = u".\\PostmereApp (Quarren Dale Ch 10)";
    EXPECT_TRUE(workgroupMode());
    EXPECT_EQ(createQueue(pub).hr(), MQ_ERROR_UNSUPPORTED_OPERATION);
    EXPECT_EQ(Queue::open(pub, kSendAccess).hr(), MQ_ERROR_UNSUPPORTED_OPERATION);
    EXPECT_EQ(deleteQueue(pub), MQ_ERROR_UNSUPPORTED_OPERATION);
    // The same name is accepted as a private path, which shows that the refusals above are about
    // the public form and not about the spaces or parentheses. This queue also stays for the
    // comparison at the end.
    EXPECT_TRUE(createQueue(u".\\private$\\PostmereApp (Quarren Dale Ch 10)"));

    setDomainMode();
    EXPECT_FALSE(workgroupMode());
    auto made = createQueue(pub);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->path.isPrivate);
    EXPECT_EQ(made->formatName().rfind(u"PUBLIC=", 0), 0u);
    // A public and a private queue of one name are two queues.
    EXPECT_NE(findQueue(pub)->id, findQueue(u".\\private$\\PostmereApp (Quarren Dale Ch 10)")->id);
}

// Covers a path without a machine part, a path on a machine that is not this one, and a label one
// character over the limit.
TEST_F(QueueTest, PathAndPropertyErrors) {
    EXPECT_EQ(createQueue(u"orders").hr(), MQ_ERROR_ILLEGAL_QUEUE_PATHNAME);
    EXPECT_EQ(createQueue(u"far\\private$\\orders").hr(), MQ_ERROR_MACHINE_NOT_FOUND);
    EXPECT_EQ(
        createQueue(kOrders,
                    {.transactional = false, .worldReadable = false, .label = std::u16string(kMaxQueueLabel + 1, u'x')})
            .hr(),
        MQ_ERROR_ILLEGAL_PROPERTY_VALUE);
    // The last create had a good path and failed on its label alone; it must not leave a half-made
    // queue behind.
    EXPECT_EQ(findQueue(kOrders).hr(), MQ_ERROR_QUEUE_NOT_FOUND);
}

TEST_F(QueueTest, StoreFilesArePrivate) {
    ASSERT_TRUE(createQueue(kOrders));
    // The open handle supplies the queue's id, which is the name of its own file under queues/.
    Queue receiver = openOrFail(kOrders, kReceiveAccess);
    struct stat st;
    ASSERT_EQ(::stat((dir() + "/queues.db").c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps just the nine permission bits. 0600 lets
    // the owner read and write and gives group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir() + "/queues").c_str(), &st), 0);
    // A directory needs the execute bit to be entered, hence 0700 where the files have 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir() + "/queues/" + std::to_string(receiver.info().id)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QueueTest, ReceiveTakesHighestPriorityThenOldest) {
    ASSERT_TRUE(createQueue(kOrders));
    Queue sender = openOrFail(kOrders, kSendAccess);
    Queue receiver = openOrFail(kOrders, kReceiveAccess);
    // Sent as a(3), b(3), urgent(7), c(3), later(0). The three of equal priority are split by the
    // urgent one, so neither plain arrival order nor an unstable sort by priority would give the
    // expected list.
    for (auto [text, priority] : {std::pair{u"a", 3}, {u"b", 3}, {u"urgent", 7}, {u"c", 3}, {u"later", 0}}) {
        Message m = textMessage(text, priority);
        ASSERT_EQ(sender.send(m), S_OK);
        // Sending fills in the sequence and the time on the caller's own message, which is why it
        // is passed as a variable.
        EXPECT_GT(m.sequence, 0);
        EXPECT_GT(m.sentTime, 0);
    }
    auto peeked = receiver.peek(0);
    // Two questions in one: the outer value says whether the call succeeded, the inner one whether
    // there was a message. The same pattern is used throughout these tests.
    ASSERT_TRUE(peeked && *peeked);
    EXPECT_EQ(textOf(**peeked), "urgent");
    std::vector<std::string> got;
    for (;;) {
        auto m = receiver.receive(0);
        ASSERT_TRUE(m);
        // An empty queue is a success without a message, so it ends the loop; a real error has
        // already stopped the test on the line above.
        if (!*m) break;
        got.push_back(textOf(**m));
    }
    // "urgent" is here although it was peeked before the loop, so peeking did not remove it.
    EXPECT_EQ(got, (std::vector<std::string>{"urgent", "a", "b", "c", "later"}));
    // Empty: a short wait ends with no message.
    auto none = receiver.receive(20);
    ASSERT_TRUE(none);
    // Running out of time is not an error: the call succeeds and holds no message. A time-out
    // above zero makes the call wait, which the zero used above does not.
    EXPECT_FALSE(*none);
    auto nonePeeked = receiver.peek(20);
    ASSERT_TRUE(nonePeeked);
    EXPECT_FALSE(*nonePeeked);
}

TEST_F(QueueTest, MessagePropertiesRoundTrip) {
    ASSERT_TRUE(createQueue(kOrders));
    Queue sender = openOrFail(kOrders, kSendAccess);
    Message m = textMessage(u"body");
    // A letter outside ASCII, so that a lossy conversion of the label on its way to the store
    // would show.
    m.label = u"L\u00E4bel";
    m.appSpecific = -42;
    // The leading zero and the 255 show that the extension is handled as counted bytes and not as
    // text that ends at a zero.
    m.extension = {0, 1, 2, 255};
    ASSERT_EQ(sender.send(m), S_OK);
    Queue receiver = openOrFail(kOrders, kReceiveAccess);
    auto got = receiver.receive(0);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->label, m.label);
    EXPECT_EQ((*got)->appSpecific, -42);
    EXPECT_EQ((*got)->extension, m.extension);
    // `m` holds the time and id that sending wrote into it, so these lines compare the sender's
    // view with the stored copy.
    EXPECT_EQ((*got)->sentTime, m.sentTime);
    EXPECT_EQ((*got)->id(), m.id());
    EXPECT_EQ(textOf(**got), "body");

    // The first copy has been received already, so this second send is the message that the next
    // receive finds.
    ASSERT_EQ(sender.send(m), S_OK);
    auto bare = receiver.receive(0, Transaction::None, /*wantBody=*/false);
    ASSERT_TRUE(bare && *bare);
    // Without the body the type reads as VT_EMPTY, although a string was sent, while the other
    // properties are still filled in.
    EXPECT_EQ((*bare)->body.type, VT_EMPTY);
    EXPECT_EQ((*bare)->label, m.label);
}

TEST_F(QueueTest, SendRefusesBadProperties) {
    ASSERT_TRUE(createQueue(kOrders));
    Queue sender = openOrFail(kOrders, kSendAccess);
    struct Case {
        const char* what;
        void (*change)(Message&);
        HRESULT hr;
    };
    // Each case spoils one property of a message that is otherwise good, so the code returned can
    // only come from that property. The oversized body grows by two bytes, a whole UTF-16 unit,
    // instead of by one.
    const Case cases[] = {
        {"label too long", [](Message& m) { m.label.assign(kMaxMessageLabel + 1, u'x'); }, MQ_ERROR_LABEL_TOO_LONG},
        {"priority above 7", [](Message& m) { m.priority = 8; }, MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
        {"negative priority", [](Message& m) { m.priority = -1; }, MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
        {"body too large", [](Message& m) { m.body.bytes.assign(kMaxBodyBytes + 2, 0); },
         MQ_ERROR_INSUFFICIENT_RESOURCES},
        {"body bytes that fit no type",
         [](Message& m) {
             // A VT_I4 needs four bytes and gets two. The mismatch is caught when sending, before
             // a receiver could meet it.
             m.body = {VT_I4, {1, 2}};
         },
         DISP_E_TYPEMISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message m = textMessage(u"x");
        c.change(m);
        EXPECT_EQ(sender.send(m), c.hr);
    }
    Queue receiver = openOrFail(kOrders, kReceiveAccess);
    // One receive is enough to check all the cases: had any refused message been stored, it would
    // be found here.
    auto none = receiver.receive(0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << "a refused message was stored";
}

TEST_F(QueueTest, AccessAndShareModes) {
    ASSERT_TRUE(createQueue(kOrders));
    {
        Queue sender = openOrFail(kOrders, kSendAccess);
        Message m = textMessage(u"x");
        ASSERT_EQ(sender.send(m), S_OK);
        EXPECT_EQ(sender.receive(0).hr(), MQ_ERROR_ACCESS_DENIED);
        EXPECT_EQ(sender.peek(0).hr(), MQ_ERROR_ACCESS_DENIED);
        Queue peeker = openOrFail(kOrders, kPeekAccess);
        // `m` is still in the queue from the send above, since the sender's receive was refused.
        // The peeker may look at it but neither add nor take.
        EXPECT_EQ(peeker.send(m), MQ_ERROR_ACCESS_DENIED);
        EXPECT_EQ(peeker.receive(0).hr(), MQ_ERROR_ACCESS_DENIED);
        // Checks only that the call is allowed, not that a message was found.
        EXPECT_TRUE(peeker.peek(0));
        Queue receiver = openOrFail(kOrders, kReceiveAccess);
        EXPECT_EQ(receiver.send(m), MQ_ERROR_ACCESS_DENIED);
        receiver.close();
        EXPECT_FALSE(receiver.isOpen());
        // Receiving was allowed on this handle until it was closed, so the code must name the
        // closed handle and not the access mode.
        EXPECT_EQ(receiver.receive(0).hr(), MQ_ERROR_INVALID_HANDLE);
        sender.close();
        EXPECT_EQ(sender.send(m), MQ_ERROR_INVALID_HANDLE);
    }
    struct Case {
        int32_t access, share;
        HRESULT hr;
    };
    // Access 0 and 3 are no modes, and 2 is no share value. Denying other receivers is refused on
    // a send handle but accepted on a peek handle.
    const Case cases[] = {
        {0, kDenyNone, MQ_ERROR_UNSUPPORTED_ACCESS_MODE}, {3, kDenyNone, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
        {kReceiveAccess, 2, MQ_ERROR_INVALID_PARAMETER},  {kSendAccess, kDenyReceiveShare, MQ_ERROR_INVALID_PARAMETER},
        {kPeekAccess, kDenyReceiveShare, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.access) + "/" + std::to_string(c.share));
        EXPECT_EQ(Queue::open(kOrders, c.access, c.share).hr(), c.hr);
    }

    // An exclusive receiver keeps other receivers out (and is kept out by one), not senders or peekers.
    Queue shared = openOrFail(kOrders, kReceiveAccess);
    // An ordinary receiver is enough to block the exclusive request, so `shared` has to close
    // before the exclusive open below can succeed.
    EXPECT_EQ(Queue::open(kOrders, kReceiveAccess, kDenyReceiveShare).hr(), MQ_ERROR_SHARING_VIOLATION);
    shared.close();
    Queue exclusive = openOrFail(kOrders, kReceiveAccess, kDenyReceiveShare);
    EXPECT_EQ(Queue::open(kOrders, kReceiveAccess).hr(), MQ_ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(Queue::open(kOrders, kSendAccess));
    EXPECT_TRUE(Queue::open(kOrders, kPeekAccess));
    exclusive.close();
    // Closing the exclusive handle must lift the restriction at once.
    EXPECT_TRUE(Queue::open(kOrders, kReceiveAccess));
}

TEST_F(QueueTest, TransactionUsage) {
    ASSERT_TRUE(createQueue(u".\\private$\\tx", {.transactional = true, .worldReadable = false, .label = {}}));
    ASSERT_TRUE(createQueue(u".\\private$\\plain"));
    struct Case {
        std::u16string_view queue;
        bool receive;
        Transaction transaction;
        HRESULT hr;
    };
    // A send has to match its queue both ways: a transaction on a transactional queue, none on a
    // plain one. Receiving is looser, as a transactional queue may also be read without a
    // transaction. A plain queue refuses a transaction in both directions.
    const Case cases[] = {
        {u".\\private$\\tx", false, Transaction::None, MQ_ERROR_TRANSACTION_USAGE},
        {u".\\private$\\tx", false, Transaction::SingleMessage, S_OK},
        {u".\\private$\\plain", false, Transaction::SingleMessage, MQ_ERROR_TRANSACTION_USAGE},
        {u".\\private$\\plain", false, Transaction::None, S_OK},
        {u".\\private$\\tx", true, Transaction::None, S_OK},
        {u".\\private$\\tx", true, Transaction::SingleMessage, S_OK},
        {u".\\private$\\plain", true, Transaction::SingleMessage, MQ_ERROR_TRANSACTION_USAGE},
    };
    // The rows share two queues and run in order. The one successful send to "tx" leaves one
    // message; the first receive there takes it, and the second finds the queue empty, which still
    // counts as S_OK.
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.queue) + (c.receive ? " receive" : " send"));
        if (c.receive) {
            Queue q = openOrFail(c.queue, kReceiveAccess);
            EXPECT_EQ(q.receive(0, c.transaction).hr(), c.hr);
        } else {
            Queue q = openOrFail(c.queue, kSendAccess);
            Message m = textMessage(u"x");
            EXPECT_EQ(q.send(m, c.transaction), c.hr);
        }
    }
}

// Every kind of body a message carries comes back through the store as it went in.
TEST_F(QueueTest, BodiesOfEveryKindRoundTrip) {
    ASSERT_TRUE(createQueue(kOrders));
    Queue sender = openOrFail(kOrders, kSendAccess);
    Queue receiver = openOrFail(kOrders, kReceiveAccess);
    // Sets the type first, so each `set` has only the value to fill in. Strings and arrays are not
    // copied on return: the VARIANT in the list becomes their one owner and is cleared in the loop
    // below.
    auto make = [](VARTYPE vt, auto set) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        set(v);
        return v;
    };
    // Many values sit where a wrong width or sign would show: 200, 54321, 4000000000 and
    // 18000000000000000000 are all too big for the signed type of their size. The string has a
    // surrogate pair, and the empty string and empty array must stay distinct from VT_EMPTY.
    std::vector<std::pair<const char*, VARIANT>> cases = {
        {"Empty", make(VT_EMPTY, [](VARIANT&) {})},
        {"Null", make(VT_NULL, [](VARIANT&) {})},
        {"I1", make(VT_I1, [](VARIANT& v) { v.cVal = -5; })},
        {"UI1", make(VT_UI1, [](VARIANT& v) { v.bVal = 200; })},
        {"I2", make(VT_I2, [](VARIANT& v) { v.iVal = -12345; })},
        {"UI2", make(VT_UI2, [](VARIANT& v) { v.uiVal = 54321; })},
        {"I4", make(VT_I4, [](VARIANT& v) { v.lVal = -123456789; })},
        {"UI4", make(VT_UI4, [](VARIANT& v) { v.ulVal = 4000000000u; })},
        {"INT", make(VT_INT, [](VARIANT& v) { v.intVal = 7; })},
        {"UINT", make(VT_UINT, [](VARIANT& v) { v.uintVal = 8; })},
        {"I8", make(VT_I8, [](VARIANT& v) { v.llVal = -1234567890123LL; })},
        {"UI8", make(VT_UI8, [](VARIANT& v) { v.ullVal = 18000000000000000000ull; })},
        {"R4", make(VT_R4, [](VARIANT& v) { v.fltVal = 3.25f; })},
        {"R8", make(VT_R8, [](VARIANT& v) { v.dblVal = -1.0 / 3.0; })},
        {"CY", make(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 123456789; })},
        {"DATE", make(VT_DATE, [](VARIANT& v) { v.date = 45000.75; })},
        {"BOOL", make(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; })},
        {"ERROR", make(VT_ERROR, [](VARIANT& v) { v.scode = E_FAIL; })},
        {"BSTR", make(VT_BSTR, [](VARIANT& v) { v.bstrVal = SysAllocString(u"h\u00E9llo \xD83D\xDE00"); })},
        {"empty BSTR", make(VT_BSTR, [](VARIANT& v) { v.bstrVal = SysAllocString(u""); })},
        {"bytes", make(VT_ARRAY | VT_UI1,
                       [](VARIANT& v) {
                           v.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
                           uint8_t* p;
                           SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&p));
                           p[0] = 0, p[1] = 0x80, p[2] = 0xFF;
                           // Pairs with the access call above. An array left locked could not be
                           // destroyed by VariantClear.
                           SafeArrayUnaccessData(v.parray);
                       })},
        {"no bytes", make(VT_ARRAY | VT_UI1, [](VARIANT& v) { v.parray = SafeArrayCreateVector(VT_UI1, 0, 0); })},
    };
    // Taken by reference, so that VariantClear at the end of the round clears the element in the
    // list and not a copy of it.
    for (auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        auto body = Body::fromVariant(value);
        ASSERT_TRUE(body) << std::hex << body.hr();
        Message m;
        m.body = *body;
        ASSERT_EQ(sender.send(m), S_OK);
        auto got = receiver.receive(0);
        ASSERT_TRUE(got && *got);
        VARIANT back;
        ASSERT_EQ((*got)->body.toVariant(&back), S_OK);
        EXPECT_EQ(back.vt, value.vt);
        if (value.vt == VT_BSTR) {
            // The strings are built from their stored lengths and not up to the first zero, so a
            // changed length would be noticed too.
            EXPECT_EQ(std::u16string(back.bstrVal, SysStringLen(back.bstrVal)),
                      std::u16string(value.bstrVal, SysStringLen(value.bstrVal)));
        } else if (value.vt == (VT_ARRAY | VT_UI1)) {
            // The count is compared before the bytes because the comparison below reads as many
            // bytes as the original has.
            EXPECT_EQ(back.parray->rgsabound[0].cElements, value.parray->rgsabound[0].cElements);
            EXPECT_EQ(std::memcmp(back.parray->pvData, value.parray->pvData, value.parray->rgsabound[0].cElements), 0);
        } else {
            // Compares the full eight bytes whatever the type, so the bytes a narrow value does
            // not use must agree too. Floating-point values are compared bit by bit this way, so
            // -1/3 must come back without any rounding.
            EXPECT_EQ(back.llVal, value.llVal);
        }
        // `back` has its own string or array, separate from the original, so both are cleared.
        VariantClear(&back);
        VariantClear(&value);
    }
}

TEST_F(QueueTest, BodiesThatCannotBeCarried) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_I4;
    // An array is carried only if its elements are bytes; this one holds two longs.
    v.parray = SafeArrayCreateVector(VT_I4, 0, 2);
    EXPECT_EQ(Body::fromVariant(v).hr(), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(extensionFromVariant(v).hr(), DISP_E_TYPEMISMATCH);
    VariantClear(&v);
    // Two dimensions of two elements each, both starting at 0. The element type is now right, so
    // it is the shape that gets refused.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreate(VT_UI1, 2, bounds);
    EXPECT_EQ(Body::fromVariant(v).hr(), DISP_E_TYPEMISMATCH);
    VariantClear(&v);
    v.vt = VT_UNKNOWN;
    // Even a null object pointer is refused: the type decides, not the value.
    v.punkVal = nullptr;
    EXPECT_EQ(Body::fromVariant(v).hr(), DISP_E_TYPEMISMATCH);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"text");
    // A string is a good body but not a good extension, so the two conversions have different
    // rules.
    EXPECT_EQ(extensionFromVariant(v).hr(), DISP_E_TYPEMISMATCH);
    VariantClear(&v);
    v.vt = VT_EMPTY;
    // An empty VARIANT means "no extension" and succeeds with zero bytes.
    auto none = extensionFromVariant(v);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A Basic variable passed by reference is its value.
    VARIANT inner;
    inner.vt = VT_I2;
    inner.iVal = 9;
    // `v` only points at `inner` and owns nothing, so it needs no clearing afterwards.
    v.vt = VT_BYREF | VT_VARIANT;
    v.pvarVal = &inner;
    auto byRef = Body::fromVariant(v);
    ASSERT_TRUE(byRef);
    // The body takes the type of the value pointed at, without the by-reference flag, so no
    // pointer of this process ends up in the store.
    EXPECT_EQ(byRef->type, VT_I2);
}

TEST_F(QueueTest, WaitingReceiveWakesOnSendFromAnotherThread) {
    ASSERT_TRUE(createQueue(kOrders));
    Queue receiver = openOrFail(kOrders, kReceiveAccess);
    std::promise<void> waiting;
    // The hook may run more than once, and setting a promise twice throws. The exchange lets only
    // the first call through.
    std::atomic<bool> signalled{false};
    setWaitHook([&] {
        if (!signalled.exchange(true)) waiting.set_value();
    });
    // The launch policy is needed: without it the call might be put off until get() and never
    // reach its wait.
    auto got = std::async(std::launch::async, [&] { return receiver.receive(kInfinite); });
    // Sending starts only once the receive is at its wait. Otherwise it might find the message
    // already there and the wake-up would go untested. The limit turns a hang into a failure.
    ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    setWaitHook({});
    Queue sender = openOrFail(kOrders, kSendAccess);
    Message m = textMessage(u"wake");
    ASSERT_EQ(sender.send(m), S_OK);
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Ends the wait before leaving. The future from std::async blocks in its destructor until
        // its thread is done, so returning with the receive still waiting would hang the test.
        receiver.close();
        FAIL() << "the waiting receive did not wake";
    }
    auto result = got.get();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(textOf(**result), "wake");
}

TEST_F(QueueTest, WaitsEndWhenTheQueueIsDeletedOrClosed) {
    ASSERT_TRUE(createQueue(kOrders));
    Queue deletedUnder = openOrFail(kOrders, kReceiveAccess);
    Queue sender = openOrFail(kOrders, kSendAccess);
    Queue closedUnder = openOrFail(kOrders, kPeekAccess);
    std::atomic<int> waiting{0};
    std::promise<void> both;
    setWaitHook([&] {
        // The counter passes 2 only once, so the promise is set once however often the hook runs.
        if (++waiting == 2) both.set_value();
    });
    auto received = std::async(std::launch::async, [&] { return deletedUnder.receive(kInfinite).hr(); });
    auto peeked = std::async(std::launch::async, [&] { return closedUnder.peek(kInfinite).hr(); });
    ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    setWaitHook({});
    // The close comes before the deletion, which could otherwise end the peek as well and with the
    // other code. The receive on its own handle has to keep waiting.
    closedUnder.close();
    ASSERT_EQ(peeked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(peeked.get(), MQ_ERROR_INVALID_HANDLE);
    ASSERT_EQ(deleteQueue(kOrders), S_OK);
    if (received.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        deletedUnder.close();
        FAIL() << "the receive did not end when its queue was deleted";
    }
    EXPECT_EQ(received.get(), MQ_ERROR_QUEUE_DELETED);
    Message late = textMessage(u"late");
    // The sender was opened before the deletion and hears that its queue was deleted. Opening by
    // path afterwards gives "not found" instead.
    EXPECT_EQ(sender.send(late), MQ_ERROR_QUEUE_DELETED);
}

TEST_F(QueueTest, ConcurrentReceiversGetDistinctMessages) {
    ASSERT_TRUE(createQueue(kOrders));
    constexpr int kMessages = 300, kReceivers = 4;
    std::vector<std::future<std::vector<std::string>>> receivers;
    // The receivers start before anything is sent, so they can be waiting when messages arrive and
    // compete for each one. Each has its own handle.
    for (int r = 0; r < kReceivers; ++r)
        receivers.push_back(std::async(std::launch::async, [] {
            Queue q = openOrFail(kOrders, kReceiveAccess);
            std::vector<std::string> got;
            for (;;) {
                // With no time limit, a receiver leaves only on "stop" or on an error.
                auto m = q.receive(kInfinite);
                if (!m || !*m) return got;
                std::string text = textOf(**m);
                if (text == "stop") return got;
                got.push_back(text);
            }
        }));
    Queue sender = openOrFail(kOrders, kSendAccess);
    for (int i = 0; i < kMessages; ++i) {
        Message m = textMessage(toUtf16(std::to_string(i)));
        ASSERT_EQ(sender.send(m), S_OK);
    }
    for (int r = 0; r < kReceivers; ++r) {
        // One "stop" for each receiver, since a receiver takes one and leaves.
        Message stop = textMessage(u"stop", 0);  // after every other message
        ASSERT_EQ(sender.send(stop), S_OK);
    }
    std::multiset<std::string> all;
    for (auto& r : receivers) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        for (auto& text : r.get()) all.insert(text);
    }
    // The multiset keeps duplicates, so both sizes are needed. If one message were lost and
    // another came twice, this would still be 300 and only the set below, at 299, would tell.
    EXPECT_EQ(all.size(), size_t(kMessages));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), size_t(kMessages)) << "a message came twice";
}

}  // namespace
