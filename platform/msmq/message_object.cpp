// MSMQMessage: a message being built for Send, or one received or peeked.
#include "msmq/com_support.h"

namespace trellis::msmq::com {

namespace {

// Holds one Message and guards it with mutex_, since calls may come from several threads. Setters
// that can refuse a value do so before they take the lock and assign, so a refused value leaves
// the old one in place.
class MessageObject final : public Dual<IMSMQMessage2> {
public:
    MessageObject() = default;
    MessageObject(Message message, IMSMQQueueInfo2* destination)
        : message_(std::move(message)), destination_(destination) {}

    HRESULT get_Priority(int32_t* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        *out = message_.priority;
        return S_OK;
    }
    HRESULT put_Priority(int32_t priority) override {
        if (priority < 0 || priority > kMaxPriority) return fail(MQ_ERROR_ILLEGAL_PROPERTY_VALUE);
        std::lock_guard lock(mutex_);
        message_.priority = priority;
        return S_OK;
    }
    HRESULT get_Id(VARIANT* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        return byteArrayVariant(message_.id(), out);
    }
    HRESULT get_Label(BSTR* out) override {
        std::lock_guard lock(mutex_);
        return bstrOut(message_.label, out);
    }
    HRESULT put_Label(BSTR label) override {
        std::lock_guard lock(mutex_);
        // A null BSTR is an empty string. The length comes from the BSTR, so embedded nulls are
        // kept; a label that is too long is refused only by Queue::send.
        message_.label.assign(label ? label : u"", label ? SysStringLen(label) : 0);
        return S_OK;
    }
    HRESULT get_AppSpecific(int32_t* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        *out = message_.appSpecific;
        return S_OK;
    }
    HRESULT put_AppSpecific(int32_t value) override {
        std::lock_guard lock(mutex_);
        message_.appSpecific = value;
        return S_OK;
    }
    HRESULT get_Body(VARIANT* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        HRESULT hr = message_.body.toVariant(out);
        return FAILED(hr) ? fail(hr) : hr;
    }
    HRESULT put_Body(VARIANT value) override {
        // Conversion runs outside the lock, and only a body that converted replaces the old one.
        auto body = Body::fromVariant(value);
        if (!body) return fail(body.hr());
        std::lock_guard lock(mutex_);
        message_.body = std::move(*body);
        return S_OK;
    }
    // Counts the stored bytes, not characters.
    HRESULT get_BodyLength(int32_t* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        *out = int32_t(message_.body.bytes.size());
        return S_OK;
    }
    HRESULT get_Extension(VARIANT* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        HRESULT hr = byteArrayVariant(message_.extension, out);
        return FAILED(hr) ? fail(hr) : hr;
    }
    HRESULT put_Extension(VARIANT value) override {
        auto bytes = extensionFromVariant(value);
        if (!bytes) return fail(bytes.hr());
        std::lock_guard lock(mutex_);
        message_.extension = std::move(*bytes);
        return S_OK;
    }
    HRESULT get_SentTime(VARIANT* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        dateVariant(message_.sentTime, out);
        return S_OK;
    }
    HRESULT get_ArrivedTime(VARIANT* out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        dateVariant(message_.arrivedTime, out);
        return S_OK;
    }
    HRESULT get_DestinationQueueInfo(IMSMQQueueInfo2** out) override {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        return destination_.copyTo(out);
    }
    HRESULT Send(IDispatch* destinationQueue, VARIANT transaction) override {
        if (!destinationQueue) return fail(MQ_ERROR_INVALID_PARAMETER);
        // An omitted transaction reads as none, which Queue::send accepts only for a
        // non-transactional queue; MQ_SINGLE_MESSAGE is accepted only for a transactional one.
        auto tx = transactionArg(&transaction);
        if (!tx) return fail(tx.hr());
        // Held to the end of the send: the queue works on message_ itself, by reference, and not
        // on a copy.
        std::lock_guard lock(mutex_);
        // Our own queue object: its queue. Anything else that presents the queue interface (a proxy of
        // one in another apartment) is opened here by its path name for the one send.
        ComPtr<IQueueAccess> own;
        if (SUCCEEDED(destinationQueue->QueryInterface(IID_IQueueAccess, own.putVoid())) && own) {
            // The pointer is valid while the queue object lives, and own keeps that alive until
            // the send is over. Access is checked by Queue::send.
            Queue* queue = own->openQueue();
            if (!queue) return fail(MQ_ERROR_INVALID_HANDLE);
            HRESULT hr = queue->send(message_, *tx);
            return FAILED(hr) ? fail(hr) : hr;
        }
        ComPtr<IMSMQQueue2> other;
        if (FAILED(destinationQueue->QueryInterface(IID_IMSMQQueue2, other.putVoid())) || !other)
            return fail(MQ_ERROR_INVALID_PARAMETER);
        VARIANT_BOOL isOpen = VARIANT_FALSE;
        int32_t access = 0;
        ComPtr<IMSMQQueueInfo2> info;
        BSTR path = nullptr;
        // Each step runs only if those before it succeeded, so hr ends as the first failure.
        HRESULT hr = other->get_IsOpen(&isOpen);
        if (SUCCEEDED(hr) && isOpen == VARIANT_FALSE) hr = MQ_ERROR_INVALID_HANDLE;
        if (SUCCEEDED(hr)) hr = other->get_Access(&access);
        // The queue opened below asks for send access itself, so without this test a caller could
        // send through a queue object opened for receiving or peeking.
        if (SUCCEEDED(hr) && access != kSendAccess) hr = MQ_ERROR_ACCESS_DENIED;
        if (SUCCEEDED(hr)) hr = other->get_QueueInfo(info.put());
        if (SUCCEEDED(hr)) hr = info->get_PathName(&path);
        if (FAILED(hr)) return fail(hr);
        // Copied so that the BSTR can be freed before the next return. get_PathName is the last
        // step of the chain, so a failure above leaves no string to free.
        std::u16string pathName(path ? path : u"", path ? SysStringLen(path) : 0);
        SysFreeString(path);
        // This queue is local and closes when Send returns; the caller's object stays as it was.
        auto queue = Queue::open(pathName, kSendAccess);
        if (!queue) return fail(queue.hr());
        hr = queue->send(message_, *tx);
        return FAILED(hr) ? fail(hr) : hr;
    }

private:
    const char16_t* source() const override { return u"MSMQMessage"; }

    Message message_;
    ComPtr<IMSMQQueueInfo2> destination_;
};

class MessageFactory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // adopt takes over the first reference. QueryInterface adds the caller's, and if it fails
        // the object goes away with this pointer.
        auto object = ComPtr<MessageObject>::adopt(makeObject<MessageObject>());
        return object->QueryInterface(riid, out);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

// The new object's first reference goes straight to the caller. out must not be null; it is not
// checked.
HRESULT makeMessage(Message message, IMSMQQueueInfo2* destination, IMSMQMessage2** out) {
    *out = makeObject<MessageObject>(std::move(message), destination);
    return S_OK;
}

// Makes a new factory for each call; after the return only the reference in out keeps it alive.
HRESULT messageClassObject(REFIID riid, void** out) {
    auto factory = ComPtr<MessageFactory>::adopt(makeObject<MessageFactory>());
    return factory->QueryInterface(riid, out);
}

}  // namespace trellis::msmq::com
