// The listener and the player: in the host of an application with queuing and its listener enabled, a
// thread waits for messages on the application's queue; each one is taken out and played on the host's
// main thread (the one that can show message boxes) on a new object of the class. A message that cannot
// be played goes to the application's dead-letter queue, a failed call to the host's log as well.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "com/apartment.h"
#include "com/com.h"
#include "complus/application_host.h"
#include "complus/catalog.h"
#include "complus/queued/internal.h"
#include "msmq/queue.h"

namespace trellis::complus::queued {

namespace {

using automation::runtime::Method;
using automation::runtime::Param;

void note(const GUID& appId, const char* what, HRESULT hr) {
    std::fprintf(stderr, "queued %s: %s (%08X)\n", guidToString(appId).c_str(), what, unsigned(hr));
    std::fflush(stderr);
}

// Keeps the message, as it came, where someone can look at it: the reason in AppSpecific.
void setAside(const GUID& appId, const std::u16string& appName, const msmq::Message& message, const char16_t* label,
              HRESULT reason) {
    auto path = deadLetterQueue(appName);
    HRESULT hr = path.hr();
    if (path) {
        auto queue = msmq::Queue::open(*path, msmq::kSendAccess);
        hr = queue.hr();
        if (queue) {
            msmq::Message copy;
            copy.body = message.body;
            copy.label = label;
            copy.appSpecific = int32_t(reason);
            hr = queue->send(copy);
        }
    }
    if (FAILED(hr)) note(appId, "a message could not be set aside and is lost", hr);
}

// Every call must name a queued interface of the class, a slot that takes only [in] values, and values
// of the parameters' kinds; nothing is played otherwise.
HRESULT checkCalls(const QueuedClass& cls, const QueuedMessage& m) {
    for (const RecordedCall& call : m.calls) {
        const QueuedInterface* itf = cls.find(call.iid);
        if (!itf) return COMQC_E_BAD_MESSAGE;
        const Method* method = itf->method(call.slot);
        if (!method || method->params.size() != call.arguments.size()) return COMQC_E_BAD_MESSAGE;
        for (size_t i = 0; i < call.arguments.size(); ++i)
            TRELLIS_TRY(checkArgument(method->params[i], call.arguments[i]));
    }
    return S_OK;
}

// One call on the object through its vtable; the arguments are made anew for it and freed after it.
HRESULT playCall(IUnknown* object, const QueuedInterface& itf, const RecordedCall& call) {
    const Method& m = *itf.method(call.slot);
    void* face = nullptr;
    TRELLIS_TRY(object->QueryInterface(call.iid, &face));
    auto hold = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(face));
    const size_t n = m.params.size();
    std::vector<VARIANT> cells(n);
    std::vector<void*> pointers(n), argv(n + 1);
    size_t made = 0;
    HRESULT hr = S_OK;
    for (; made < n; ++made) {
        const Param& p = m.params[made];
        if (FAILED(hr = rebuildArgument(p, call.arguments[made], cells[made]))) break;
        pointers[made] = cellOf(p, cells[made]);
        argv[made + 1] = p.byPointer ? static_cast<void*>(&pointers[made]) : pointers[made];
    }
    if (SUCCEEDED(hr)) {
        argv[0] = &face;
        void* fn = (*static_cast<void***>(face))[m.slot];
        uint64_t result = 0;
        ffi_call(const_cast<ffi_cif*>(&m.cif), FFI_FN(fn), &result, argv.data());
        hr = m.returns == VT_HRESULT ? HRESULT(int32_t(uint32_t(result))) : S_OK;
    }
    for (size_t i = 0; i < made; ++i) automation::runtime::clearValue(m.params[i], cellOf(m.params[i], cells[i]));
    return hr;
}

void play(const GUID& appId, const std::u16string& appName, const msmq::Message& message) {
    auto reject = [&](HRESULT why) {
        note(appId, "a message that cannot be played was set aside", why);
        setAside(appId, appName, message, u"bad message", why);
    };
    if (message.body.type != VARTYPE(VT_ARRAY | VT_UI1)) return reject(COMQC_E_BAD_MESSAGE);
    auto decoded = decodeMessage(message.body.bytes);
    if (!decoded) return reject(decoded.hr());
    // The class must be one of this application's: another's calls are not played here.
    auto configured = findConfiguredClass(decoded->clsid);
    if (!configured || parseGuid(configured->application.key) != std::optional<GUID>(appId))
        return reject(COMQC_E_BAD_MESSAGE);
    std::shared_ptr<const QueuedClass> cls;
    if (HRESULT hr = queuedClassOf(decoded->clsid, cls); FAILED(hr)) return reject(hr);
    if (HRESULT hr = checkCalls(*cls, *decoded); FAILED(hr)) return reject(hr);

    ComPtr<IUnknown> object;
    HRESULT hr = CoCreateInstance(decoded->clsid, nullptr, CLSCTX_SERVER, IID_IUnknown, object.putVoid());
    for (size_t i = 0; SUCCEEDED(hr) && i < decoded->calls.size(); ++i) {
        const RecordedCall& call = decoded->calls[i];
        hr = playCall(object.get(), *cls->find(call.iid), call);
        if (FAILED(hr)) {
            std::fprintf(stderr, "queued %s: call %zu of %zu on %s (slot %u) failed (%08X); the rest are not made\n",
                         guidToString(appId).c_str(), i + 1, decoded->calls.size(),
                         guidToString(decoded->clsid).c_str(), unsigned(call.slot), unsigned(hr));
            std::fflush(stderr);
        }
    }
    if (!object) note(appId, "the object of a queued message could not be made", hr);
    object.reset();
    // A failed message is not tried again: it is kept beside the ones that could not be read.
    if (FAILED(hr)) setAside(appId, appName, message, u"failed call", hr);
}

// What the listener thread and the host's main thread share.
struct Listening {
    GUID appId;
    std::u16string appName;
    std::optional<msmq::Queue> queue;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool playing = false;
};

void listen(const std::shared_ptr<Listening>& state, const std::shared_ptr<com::Apartment>& host) {
    int failures = 0;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->stopping) return;
        }
        // Waits for a message without taking it: the main thread takes it when it can play it, so that a
        // host that ends first leaves it in the queue.
        auto waiting = state->queue->peek(msmq::kInfinite, false);
        if (!waiting) {
            const HRESULT hr = waiting.hr();
            if (hr == MQ_ERROR_INVALID_HANDLE || hr == MQ_ERROR_QUEUE_DELETED) return;
            // A damaged message is set aside by the store itself; the next look goes on with the next one.
            if (hr != MQ_ERROR_MESSAGE_STORAGE_FAILED || ++failures > 1000) {
                note(state->appId, "the listener stops", hr);
                return;
            }
            continue;
        }
        failures = 0;
        if (!*waiting) continue;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopping) return;
            state->playing = true;
        }
        const bool posted = host->post([state] {
            bool stop;
            {
                std::lock_guard lock(state->mutex);
                stop = state->stopping;
            }
            if (!stop) {
                auto message = state->queue->receive(0);
                if (message && *message) play(state->appId, state->appName, **message);
            }
            std::lock_guard lock(state->mutex);
            state->playing = false;
            state->changed.notify_all();
        });
        std::unique_lock lock(state->mutex);
        if (!posted) return;
        state->changed.wait(lock, [&] { return !state->playing || state->stopping; });
    }
}

std::function<void()> startListener(const GUID& appId) {
    std::vector<CatalogEntry> apps;
    if (FAILED(readCollection("Applications", {}, apps))) return {};
    const CatalogEntry* app = nullptr;
    for (const CatalogEntry& a : apps)
        if (parseGuid(a.key) == std::optional<GUID>(appId)) app = &a;
    if (!app) return {};
    auto flag = [&](const char* name) {
        const Value* v = app->find(name);
        return v && v->isTrue();
    };
    if (!flag("QueuingEnabled") || !flag("QueueListenerEnabled")) return {};
    const Value* name = app->find("Name");
    const std::u16string appName = name && name->vt == VT_BSTR ? name->text : std::u16string();
    auto path = applicationQueue(appName);
    if (!path) {
        note(appId, "the application's queue cannot be had; no listener", path.hr());
        return {};
    }
    auto queue = msmq::Queue::open(*path, msmq::kReceiveAccess);
    if (!queue) {
        note(appId, "the application's queue cannot be opened; no listener", queue.hr());
        return {};
    }
    auto host = com::currentApartment();
    if (!host) return {};
    auto state = std::make_shared<Listening>();
    state->appId = appId;
    state->appName = appName;
    state->queue.emplace(std::move(*queue));
    auto thread = std::make_shared<std::thread>([state, host] { listen(state, host); });
    return [state, thread] {
        {
            std::lock_guard lock(state->mutex);
            state->stopping = true;
        }
        state->changed.notify_all();
        state->queue->close();  // ends a wait for the next message
        thread->join();
    };
}

[[maybe_unused]] const bool registered = [] {
    addHostService(startListener);
    registerQueueMoniker();
    return true;
}();

}  // namespace

}  // namespace trellis::complus::queued
