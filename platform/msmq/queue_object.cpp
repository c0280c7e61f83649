// MSMQQueue: one opened queue (made only by MSMQQueueInfo's Open). Receive and Peek wait without holding
// the object's lock, so Close from another thread ends a wait.
#include "msmq/com_support.h"

namespace trellis::msmq::com {

namespace {

// mutex_ guards only info_. Calls on queue_ are made without it, because a Receive holding it
// through its time-out would block get_QueueInfo for that long.
class QueueObject final : public Dual<IMSMQQueue2, IQueueAccess> {
public:
    explicit QueueObject(Queue queue) : queue_(std::move(queue)) {}

    HRESULT get_Access(int32_t* out) override {
        if (!out) return E_POINTER;
        *out = queue_.access();
        return S_OK;
    }
    HRESULT get_ShareMode(int32_t* out) override {
        if (!out) return E_POINTER;
        *out = queue_.share();
        return S_OK;
    }
    HRESULT get_QueueInfo(IMSMQQueueInfo2** out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        // Made on the first request and then kept, so each caller gets the same object and sees a
        // label or path another one has set on it.
        if (!info_) {
            HRESULT hr = makeQueueInfo(queue_.info(), info_.put());
            if (FAILED(hr)) return fail(hr);
        }
        return info_.copyTo(out);
    }
    HRESULT get_Handle(int32_t* out) override {
        // The handle is the queue's number in the store, so two objects open on one queue report
        // the same value. A closed queue reports 0.
        if (!out) return E_POINTER;
        *out = queue_.isOpen() ? int32_t(queue_.info().id) : 0;
        return S_OK;
    }
    HRESULT get_IsOpen(VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        *out = queue_.isOpen() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Close() override {
        queue_.close();
        return S_OK;
    }
    HRESULT Receive(VARIANT transaction, VARIANT wantDestinationQueue, VARIANT wantBody, VARIANT receiveTimeout,
                    IMSMQMessage2** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        auto tx = transactionArg(&transaction);
        if (!tx) return fail(tx.hr());
        return take(true, *tx, &wantDestinationQueue, &wantBody, &receiveTimeout, out);
    }
    HRESULT Peek(VARIANT wantDestinationQueue, VARIANT wantBody, VARIANT receiveTimeout, IMSMQMessage2** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        return take(false, Transaction::None, &wantDestinationQueue, &wantBody, &receiveTimeout, out);
    }

    // The pointer leads into this object, so the caller must keep the object alive while using it.
    Queue* openQueue() override { return queue_.isOpen() ? &queue_ : nullptr; }

private:
    const char16_t* source() const override { return u"MSMQQueue"; }

    // Shared by Receive and Peek, which have already set *out to null. All the options are
    // converted before the queue is touched, so an argument of the wrong type cannot cost the
    // queue a message. tx matters only when remove is true.
    HRESULT take(bool remove, Transaction tx, const VARIANT* wantDestinationQueue, const VARIANT* wantBody,
                 const VARIANT* timeout, IMSMQMessage2** out) {
        auto destination = optionalBool(wantDestinationQueue, false);
        if (!destination) return fail(destination.hr());
        auto body = optionalBool(wantBody, true);
        if (!body) return fail(body.hr());
        auto ms = optionalTimeout(timeout);
        if (!ms) return fail(ms.hr());
        auto got = remove ? queue_.receive(*ms, tx, *body) : queue_.peek(*ms, *body);
        if (!got) return fail(got.hr());
        // The Result was tested above for failure; this tests the optional inside it, which is
        // empty after a time-out. That is success with *out left null.
        if (!*got) return S_OK;  // none within the time: Nothing
        ComPtr<IMSMQQueueInfo2> info;
        if (*destination) {
            HRESULT hr = get_QueueInfo(info.put());
            // get_QueueInfo has already passed its error through fail, so it is returned as it is.
            if (FAILED(hr)) return hr;
        }
        HRESULT hr = makeMessage(std::move(**got), info.get(), out);
        return FAILED(hr) ? fail(hr) : hr;
    }

    Queue queue_;
    // Empty until get_QueueInfo is first called, either by a client or by take when the
    // destination queue is wanted.
    ComPtr<IMSMQQueueInfo2> info_;
};

}  // namespace

HRESULT makeQueue(Queue queue, IMSMQQueue2** out) {
    *out = makeObject<QueueObject>(std::move(queue));
    return S_OK;
}

}  // namespace trellis::msmq::com
