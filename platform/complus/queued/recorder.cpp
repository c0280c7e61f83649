// The recorder: what binding "queue:/new:<class>" gives. It presents the class's queued interfaces with
// vtables built from their type information, keeps every call with its [in] arguments, and at its last
// Release sends them all as one message to the application's queue, then makes sure the application's host
// runs to play them.
#include <cstdio>
#include <mutex>

#include "automation/dispatch.h"
#include "base/text.h"
#include "com/com.h"
#include "com/moniker.h"
#include "complus/application_host.h"
#include "complus/queued/internal.h"
#include "complus/queued/recorder_identity.h"
#include "msmq/queue.h"

#ifndef MK_S_REDUCED_TO_SELF
// The top bit is clear, so this is a success code and FAILED does not hold for what Reduce
// returns.
#define MK_S_REDUCED_TO_SELF TRELLIS_HR(0x000401E2)
#endif
#ifndef MK_E_NOINVERSE
#define MK_E_NOINVERSE TRELLIS_HR(0x800401EC)
#endif
#ifndef MK_E_NOPREFIX
#define MK_E_NOPREFIX TRELLIS_HR(0x800401EE)
#endif

namespace trellis::complus::queued {

using automation::runtime::Method;

namespace {

// Bytes of the header before the calls (queued.h).
constexpr size_t kHeaderBytes = 4 + 2 + 2 + 16 + 16 + 4;

// Encodes a message of just this call and takes off the 44 header bytes, so the size follows the
// real format without a second set of rules. A call with one VT_I4 takes 26 + 2 + 4 = 32.
size_t encodedSize(const RecordedCall& call) {
    QueuedMessage one;
    one.calls.push_back(call);
    return encodeMessage(one).size() - kHeaderBytes;
}

// One object stands behind all the faces a client sees. Calls reach record through recordHandler
// and gather in calls_; the destructor sends them. Its reference count therefore decides when the
// message leaves.
class Recorder final : public Object<IQueuedRecorderIdentity> {
public:
    // A queued interface as the client holds it: the first word is the vtable.
    struct Face {
        // Must stay the first member: a COM caller takes the first word behind an interface
        // pointer for the vtable.
        void** vtable;
        // Not counted: a face is part of its recorder and cannot outlive it.
        Recorder* self;
        const QueuedInterface* itf;
    };

    Recorder(std::shared_ptr<const QueuedClass> cls, std::u16string queue)
        : cls_(std::move(cls)), queue_(std::move(queue)), faces_(cls_->interfaces.size()) {
        // Each face points into cls_->interfaces, which stays put because the class is shared as
        // const and cls_ holds it.
        for (size_t i = 0; i < faces_.size(); ++i)
            faces_[i] = Face{cls_->interfaces[i].layout->vtable(), this, &cls_->interfaces[i]};
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // IDispatch is not the id of a particular queued interface, so queryExtra would not match
        // it; the first face whose layout has dispatch answers for the object.
        if (ppv && IsEqualIID(riid, IID_IDispatch))
            for (Face& f : faces_)
                if (f.itf->layout->dispatch) {
                    // This path returns without the base class, so it takes the client's reference
                    // itself.
                    AddRef();
                    *ppv = &f;
                    return S_OK;
                }
        return Object::QueryInterface(riid, ppv);
    }

    HRESULT GetQueuedClass(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = cls_->clsid;
        return S_OK;
    }

    // Turns one call into a RecordedCall and keeps it. Every failure returns before calls_ and
    // bytes_ change, so a refused call leaves the message as it was.
    HRESULT record(const Face& face, const Method& m, void** args) {
        RecordedCall call;
        call.iid = face.itf->iid;
        call.slot = m.slot;
        call.dispid = m.memid;
        if (!face.itf->method(m.slot)) return E_INVALIDARG;  // [out] parameters: nothing could carry them back
        call.arguments.resize(m.params.size());
        // args[0] is the interface pointer, so parameter i is found at args[i + 1].
        for (size_t i = 0; i < m.params.size(); ++i)
            TRELLIS_TRY(recordArgument(m.params[i], args[i + 1], call.arguments[i]));
        // Encoded before the lock is taken, so other threads do not wait for it.
        const size_t size = encodedSize(call);
        std::lock_guard lock(mutex_);
        // Both limits are tested before the call is added, so the client gets the error on the
        // call that does not fit, while it can still react.
        if (bytes_ + size > msmq::kMaxBodyBytes || calls_.size() >= kMaxCalls) return MQ_ERROR_INSUFFICIENT_RESOURCES;
        // Grows together with calls_ under the lock, so it equals the encoded size of the whole
        // message: 44 when empty, 76 after one call of 32 bytes.
        bytes_ += size;
        calls_.push_back(std::move(call));
        return S_OK;
    }

protected:
    // Sending happens in the destructor's body, while the members it reads still exist. Nothing
    // can be returned to the client from here.
    ~Recorder() override { send(); }
    void* queryExtra(REFIID riid) override {
        for (Face& f : faces_)
            if (IsEqualIID(riid, f.itf->iid)) return &f;
        return nullptr;
    }

private:
    void send() {
        // A recorder that was bound but not called, or whose first QueryInterface failed, sends
        // nothing.
        if (calls_.empty()) return;
        QueuedMessage message{cls_->application, cls_->clsid, std::move(calls_)};
        msmq::Message m;
        m.body = msmq::Body::fromBytes(encodeMessage(message));
        m.label = u"queued call";
        HRESULT hr = S_OK;
        auto queue = msmq::Queue::open(queue_, msmq::kSendAccess);
        hr = queue ? queue->send(m) : queue.hr();
        // The client has already let go, so the error output is the one place to report this; the
        // calls are lost, and the host is not started for a message that never arrived.
        if (FAILED(hr)) {
            std::fprintf(stderr, "queued: the calls of %s could not be sent to %s (%08X)\n",
                         guidToString(cls_->clsid).c_str(), toUtf8(queue_).c_str(), unsigned(hr));
            return;
        }
        // The platform's stand-in for the queuing service: the listener lives in the application's host.
        if (cls_->listenerEnabled) startApplication(cls_->application);
    }

    // Declared before faces_, because members are initialized in this order and the constructor
    // sizes faces_ from it.
    const std::shared_ptr<const QueuedClass> cls_;
    const std::u16string queue_;
    std::vector<Face> faces_;  // never resized: clients hold their addresses
    std::mutex mutex_;
    std::vector<RecordedCall> calls_;
    // Starts at the header's size, so the limit in record covers the whole body and not the calls
    // alone.
    size_t bytes_ = kHeaderBytes;
};

// Valid only for a pointer to a Face, which is what a client's interface pointer to a queued
// interface is.
Recorder::Face* faceOf(void* self) { return static_cast<Recorder::Face*>(self); }

// Every face names the recorder as its owner, which keeps one identity and one reference count for
// all of them.
IUnknown* faceOwner(Recorder::Face* f) { return f->self; }
ITypeInfo* faceTypeInfo(Recorder::Face* f) { return f->itf->info.get(); }
using Slots = automation::runtime::FaceSlots<Recorder::Face, &faceOwner, &faceTypeInfo>;

// The queue moniker: names a class; binding it makes a recorder.
class QueueMoniker final : public Object<IMoniker> {
public:
    explicit QueueMoniker(CLSID clsid) : clsid_(clsid) {}

    HRESULT GetClassID(CLSID* out) override {
        if (!out) return E_POINTER;
        *out = CLSID_QueueMoniker;
        return S_OK;
    }
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT Load(IStream*) override { return E_NOTIMPL; }
    HRESULT Save(IStream*, BOOL) override { return E_NOTIMPL; }
    HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

    HRESULT BindToObject(IBindCtx*, IMoniker* left, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // The moniker names its class in full, so a moniker to its left has nothing to add and is
        // refused.
        if (left) return E_INVALIDARG;
        std::shared_ptr<const QueuedClass> cls;
        // The catalog is read again here although parsing checked the class: the configuration may
        // have changed since, and the moniker keeps only the class id.
        TRELLIS_TRY(queuedClassOf(clsid_, cls));
        // May create the application's private queue, so a queue problem shows up at binding
        // rather than when the calls are sent.
        auto queue = applicationQueue(cls->applicationName);
        if (!queue) return queue.hr();
        return makeRecorder(std::move(cls), std::move(*queue), riid, ppv);
    }
    HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOTIMPL;
    }
    HRESULT Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker** reduced) override {
        if (!reduced) return E_POINTER;
        // The returned pointer is a new reference that the caller releases.
        AddRef();
        *reduced = this;
        return MK_S_REDUCED_TO_SELF;
    }
    HRESULT ComposeWith(IMoniker*, BOOL, IMoniker** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT Enum(BOOL, IEnumMoniker** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Success with a null enumerator tells the caller that this moniker has no parts to list.
        return S_OK;
    }
    HRESULT IsEqual(IMoniker* other) override {
        if (!other) return E_INVALIDARG;
        CLSID kind{};
        // The class id has to match before the cast below, which reads clsid_ as a QueueMoniker's.
        if (FAILED(other->GetClassID(&kind)) || !IsEqualCLSID(kind, CLSID_QueueMoniker)) return S_FALSE;
        return IsEqualCLSID(static_cast<QueueMoniker*>(other)->clsid_, clsid_) ? S_OK : S_FALSE;
    }
    HRESULT Hash(DWORD* out) override {
        // Equal monikers must hash alike; IsEqual compares the whole class id, so its first 32
        // bits will do.
        if (!out) return E_POINTER;
        *out = clsid_.Data1;
        return S_OK;
    }
    HRESULT IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return S_FALSE; }
    HRESULT GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return MK_E_UNAVAILABLE; }
    HRESULT Inverse(IMoniker** out) override {
        if (out) *out = nullptr;
        return MK_E_NOINVERSE;
    }
    HRESULT CommonPrefixWith(IMoniker*, IMoniker** out) override {
        if (out) *out = nullptr;
        return MK_E_NOPREFIX;
    }
    HRESULT RelativePathTo(IMoniker*, IMoniker** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* out) override {
        if (!out) return E_POINTER;
        // Built from the class id, so a moniker made from a ProgID shows the id instead.
        const std::u16string name = displayNameOf(clsid_);
        *out = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(char16_t)));
        if (!*out) return E_OUTOFMEMORY;
        std::char_traits<char16_t>::copy(*out, name.c_str(), name.size() + 1);
        return S_OK;
    }
    HRESULT ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG* eaten, IMoniker** out) override {
        if (eaten) *eaten = 0;
        if (out) *out = nullptr;
        return MK_E_SYNTAX;
    }
    HRESULT IsSystemMoniker(DWORD* out) override {
        if (!out) return E_POINTER;
        *out = 0;  // MKSYS_NONE
        return S_FALSE;
    }

private:
    const CLSID clsid_;
};

constexpr std::u16string_view kPrefix = u"queue:";
constexpr std::u16string_view kNew = u"/new:";

// "queue:" then "/new:" (no parameters: the platform has no remote computers or message options) then a
// ProgID (any case) or a CLSID in braces. Whether the class is queued is checked here, so that a client
// learns it when it binds.
HRESULT parseQueueMoniker(IBindCtx*, std::u16string_view name, ULONG* eaten, IMoniker** out) {
    *eaten = ULONG(kPrefix.size());
    // Relies on the name starting with the prefix, whose letters are not compared again. eaten
    // moves on as parts are accepted: 6 after "queue:", 11 after "/new:", the full length on
    // success.
    std::u16string_view rest = name.substr(kPrefix.size());
    if (rest.size() < kNew.size() || !equalsNoCase(rest.substr(0, kNew.size()), kNew)) return MK_E_SYNTAX;
    *eaten += ULONG(kNew.size());
    // A copy, because CLSIDFromProgID needs a terminated string and a view does not promise one.
    const std::u16string target(rest.substr(kNew.size()));
    if (target.empty()) return MK_E_SYNTAX;
    CLSID clsid{};
    // The brace tells the two forms apart: a target that starts with one is read as a CLSID and is
    // not tried as a ProgID.
    if (target.front() == u'{') {
        auto parsed = parseGuid(target);
        if (!parsed) return MK_E_SYNTAX;
        clsid = *parsed;
    } else if (FAILED(CLSIDFromProgID(target.c_str(), &clsid))) {
        return MK_E_SYNTAX;
    }
    // Used for the check alone; BindToObject fetches the class anew.
    std::shared_ptr<const QueuedClass> cls;
    TRELLIS_TRY(queuedClassOf(clsid, cls));
    *eaten = ULONG(name.size());
    *out = makeObject<QueueMoniker>(clsid);
    return S_OK;
}

}  // namespace

const std::array<void*, 7>& recorderSlots() { return Slots::table(); }

// The closure behind every recorded slot: user is the Method the closure was built for, and each
// entry of args points to an argument's storage, hence the extra dereference to reach the face.
void recordHandler(ffi_cif*, void* ret, void** args, void* user) {
    const Method& m = *static_cast<const Method*>(user);
    Recorder::Face* face = faceOf(*static_cast<void**>(args[0]));
    HRESULT hr = face->self->record(*face, m, args);
    // An HRESULT method returns what record gave; any other return type gets 0, since the real
    // call has yet to run. The inner cast to 32 bits keeps a negative HRESULT from being
    // sign-extended.
    automation::runtime::storeReturn(m, ret, m.returns == VT_HRESULT ? uint64_t(uint32_t(hr)) : 0);
}

// Gives the client the only reference that remains, so the client's last Release is what sends the
// calls.
HRESULT makeRecorder(std::shared_ptr<const QueuedClass> cls, std::u16string queuePath, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* recorder = makeObject<Recorder>(std::move(cls), std::move(queuePath));
    HRESULT hr = recorder->QueryInterface(riid, ppv);
    // Drops the reference held since creation. If QueryInterface failed, this destroys the
    // recorder, which has no calls and so sends nothing.
    recorder->Release();
    return hr;
}

// Has to run before a "queue:" name can be parsed through parseQueueMoniker.
void registerQueueMoniker() { com::registerMonikerPrefix(std::u16string(kPrefix), parseQueueMoniker); }

}  // namespace trellis::complus::queued
