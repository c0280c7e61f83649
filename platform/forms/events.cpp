#include "forms/events.h"

#include <new>

#include "base/oleauto.h"
#include "com/com.h"
#include "forms/runtime.h"

namespace trellis::forms {

namespace {
constexpr int32_t kErrNoEvents = 459;  // "Object or class does not support the set of events"
}

// The sink: IDispatch for the event interface. Once its holder disconnects it forgets the handlers, so a
// source that still calls (or still holds it) reaches nothing.
class EventSink final : public trellis::Object<IDispatch> {
public:
    EventSink(REFIID events, std::shared_ptr<std::map<DISPID, EventHandler>> handlers)
        : events_(events), handlers_(std::move(handlers)) {}

    void forget() { handlers_.reset(); }

    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }

    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT*) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (result) VariantInit(result);
        auto handlers = handlers_;
        if (!handlers) return S_OK;
        auto it = handlers->find(id);
        // An event the program has no handler for is not an error of the source's.
        if (it == handlers->end() || programEnding()) return S_OK;
        if (params && params->cArgs && !params->rgvarg) return E_INVALIDARG;
        const UINT count = params ? params->cArgs : 0;
        EventArguments args;
        args.reserve(count);
        for (UINT i = 0; i < count; ++i) {
            const VARIANT& v = params->rgvarg[count - 1 - i];  // the last argument comes first
            if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal)
                args.push_back(Variant::fromVARIANT(*v.pvarVal));
            else
                args.push_back(Variant::fromVARIANT(v));
        }
        EventHandler handler = it->second;  // the handler may replace the handlers while it runs
        // Nothing may unwind into the caller's channel: the handler's end is reported here.
        try {
            try {
                handler(args);
            } catch (const RuntimeError& e) {
                reportUnhandledError(e);
            } catch (const std::bad_alloc&) {
                reportUnhandledError(RuntimeError(vbErrOutOfMemory));
            }
        } catch (const EndProgram& end) {
            endProgram(end.exitCode, end.reason);
            return S_OK;
        } catch (...) {
            return E_UNEXPECTED;
        }
        // Arguments passed by reference take the handler's values back.
        for (UINT i = 0; i < count && i < args.size(); ++i) {
            VARIANT& v = params->rgvarg[count - 1 - i];
            if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) {
                VariantClear(v.pvarVal);
                args[i].toVARIANT(v.pvarVal);
            }
        }
        return S_OK;
    }

protected:
    void* queryExtra(REFIID riid) override {
        return IsEqualIID(riid, events_) ? static_cast<IDispatch*>(this) : nullptr;
    }

private:
    const IID events_;
    std::shared_ptr<std::map<DISPID, EventHandler>> handlers_;
};

EventConnection::EventConnection(REFIID events)
    : events_(events), handlers_(std::make_shared<std::map<DISPID, EventHandler>>()) {}

EventConnection::~EventConnection() { disconnect(); }

void EventConnection::on(DISPID id, EventHandler handler) { (*handlers_)[id] = std::move(handler); }

void EventConnection::connect(IUnknown* object) {
    if (!object) {
        disconnect();
        return;
    }
    ComPtr<IConnectionPointContainer> container;
    if (FAILED(object->QueryInterface(IID_IConnectionPointContainer, container.putVoid())) || !container)
        throw RuntimeError(kErrNoEvents);
    ComPtr<IConnectionPoint> point;
    if (FAILED(container->FindConnectionPoint(events_, point.put())) || !point) throw RuntimeError(kErrNoEvents);
    auto sink = ComPtr<EventSink>::adopt(makeObject<EventSink>(events_, handlers_));
    DWORD cookie = 0;
    HRESULT hr = point->Advise(static_cast<IDispatch*>(sink.get()), &cookie);
    if (FAILED(hr)) {
        sink->forget();
        throw errorFromHResult(hr);
    }
    disconnect();
    point_ = std::move(point);
    cookie_ = cookie;
    sink_ = std::move(sink);
}

void EventConnection::disconnect() {
    if (sink_) sink_->forget();
    if (point_) point_->Unadvise(cookie_);  // a source that is gone has nothing to undo
    point_ = nullptr;
    cookie_ = 0;
    sink_ = nullptr;
}

}  // namespace trellis::forms
