// MSMQQueueInfo: a path name and label held by the object, the queue's stored properties read from the
// store at Create, Refresh, or the first read of one of them.
#include "base/text.h"
#include "msmq/com_support.h"

namespace trellis::msmq::com {

namespace {

// The object has two layers. path_ and label_ are what the client set, and stored_ is a snapshot
// of the queue's row. put_Label changes only this object until Create or Update carries the label
// to the store. The snapshot is not renewed by itself, so a change made elsewhere shows only after
// Refresh, Update or Create.
class QueueInfoObject final : public Dual<IMSMQQueueInfo2> {
public:
    QueueInfoObject() = default;
    // For a queue already looked up: with stored_ filled, the first property read needs no trip to
    // the store.
    explicit QueueInfoObject(const QueueInfo& info) : path_(info.path.text()), label_(info.label), stored_(info) {}

    HRESULT get_QueueGuid(BSTR* out) override {
        return withStored(out, [&](const QueueInfo& q) { return bstrOut(guidToString16(q.guid), out); });
    }
    HRESULT get_Label(BSTR* out) override {
        std::lock_guard lock(mutex_);
        return bstrOut(label_, out);
    }
    HRESULT put_Label(BSTR label) override {
        std::lock_guard lock(mutex_);
        // A null BSTR counts as an empty label. The length comes from SysStringLen, so a label
        // with embedded null characters is kept whole.
        label_.assign(label ? label : u"", label ? SysStringLen(label) : 0);
        return S_OK;
    }
    HRESULT get_PathName(BSTR* out) override {
        std::lock_guard lock(mutex_);
        return bstrOut(path_, out);
    }
    HRESULT put_PathName(BSTR path) override {
        std::lock_guard lock(mutex_);
        path_.assign(path ? path : u"", path ? SysStringLen(path) : 0);
        stored_.reset();  // another queue: its properties are read afresh
        return S_OK;
    }
    HRESULT get_FormatName(BSTR* out) override {
        return withStored(out, [&](const QueueInfo& q) { return bstrOut(q.formatName(), out); });
    }
    HRESULT get_IsTransactional(VARIANT_BOOL* out) override {
        return withStored(out, [&](const QueueInfo& q) {
            *out = q.transactional ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }
    HRESULT get_IsWorldReadable(VARIANT_BOOL* out) override {
        return withStored(out, [&](const QueueInfo& q) {
            *out = q.worldReadable ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }
    HRESULT get_CreateTime(VARIANT* out) override {
        return withStored(out, [&](const QueueInfo& q) {
            dateVariant(q.created, out);
            return S_OK;
        });
    }
    HRESULT get_ModifyTime(VARIANT* out) override {
        return withStored(out, [&](const QueueInfo& q) {
            dateVariant(q.modified, out);
            return S_OK;
        });
    }

    // Both arguments may be left out and then count as false. The label comes from an earlier
    // put_Label, so it has to be set before this call to be stored with the new queue.
    HRESULT Create(VARIANT isTransactional, VARIANT isWorldReadable) override {
        std::lock_guard lock(mutex_);
        CreateOptions options;
        auto transactional = optionalBool(&isTransactional, false);
        if (!transactional) return fail(transactional.hr());
        auto worldReadable = optionalBool(&isWorldReadable, false);
        if (!worldReadable) return fail(worldReadable.hr());
        options.transactional = *transactional;
        options.worldReadable = *worldReadable;
        options.label = label_;
        auto made = createQueue(path_, options);
        if (!made) return fail(made.hr());
        stored_ = *made;
        return S_OK;
    }
    HRESULT Delete() override {
        std::lock_guard lock(mutex_);
        HRESULT hr = deleteQueue(path_);
        if (FAILED(hr)) return fail(hr);
        // With the snapshot gone, the next property read looks the path up again and reports that
        // the queue is missing. path_ and label_ stay, so Create can make the queue anew.
        stored_.reset();
        return S_OK;
    }
    HRESULT Open(int32_t access, int32_t shareMode, IMSMQQueue2** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        std::u16string path;
        {
            // Only the copy of the path needs the lock; opening the queue then runs without
            // blocking the other methods.
            std::lock_guard lock(mutex_);
            path = path_;
        }
        auto queue = Queue::open(path, access, shareMode);
        if (!queue) return fail(queue.hr());
        HRESULT hr = makeQueue(std::move(*queue), out);
        return FAILED(hr) ? fail(hr) : hr;
    }
    HRESULT Refresh() override {
        std::lock_guard lock(mutex_);
        auto found = findQueue(path_);
        if (!found) return fail(found.hr());
        stored_ = *found;
        // This replaces a label set by put_Label but not yet written with Update.
        label_ = found->label;
        return S_OK;
    }
    HRESULT Update() override {
        std::lock_guard lock(mutex_);
        HRESULT hr = setQueueLabel(path_, label_);
        if (FAILED(hr)) return fail(hr);
        // Read again because the store also changed the modified time. The label is already
        // written at this point, so a failed lookup does not fail Update; stored_ then keeps its
        // earlier values.
        if (auto found = findQueue(path_)) stored_ = *found;
        return S_OK;
    }

private:
    const char16_t* source() const override { return u"MSMQQueueInfo"; }

    // Runs fn on the stored properties, reading them first when this object has not yet.
    template <class Out, class F>
    HRESULT withStored(Out* out, F&& fn) {
        if (!out) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (!stored_) {
            auto found = findQueue(path_);
            if (!found) return fail(found.hr());
            // label_ is left alone here, unlike in Refresh, so reading a property does not discard
            // a label the client has set but not saved.
            stored_ = *found;
        }
        return fn(*stored_);
    }

    std::u16string path_;
    std::u16string label_;
    // Empty until the store has been read, and emptied again by put_PathName and Delete.
    std::optional<QueueInfo> stored_;
};

class QueueInfoFactory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // The ComPtr gives up its reference on return, so the object lives on only if
        // QueryInterface gave the caller one; an unsupported riid leaves nothing behind.
        auto object = ComPtr<QueueInfoObject>::adopt(makeObject<QueueInfoObject>());
        return object->QueryInterface(riid, out);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

// out must not be null; the callers check their own pointers first.
HRESULT makeQueueInfo(const QueueInfo& info, IMSMQQueueInfo2** out) {
    *out = makeObject<QueueInfoObject>(info);
    return S_OK;
}

HRESULT queueInfoClassObject(REFIID riid, void** out) {
    auto factory = ComPtr<QueueInfoFactory>::adopt(makeObject<QueueInfoFactory>());
    return factory->QueryInterface(riid, out);
}

}  // namespace trellis::msmq::com
