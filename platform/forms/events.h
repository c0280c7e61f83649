// Events from objects, as a WithEvents object variable receives them. Setting the holder to an object
// finds the object's IConnectionPointContainer, the connection point of the event interface, and
// Advises a sink of the run time's: an IDispatch for that dispinterface whose Invoke runs the program's
// handler for the DISPID. Replacing the object or setting Nothing (or the holder going) Unadvises.
//
//     WithEvents<_Worksheet> xlWorksheet{DIID_DocEvents};
//     xlWorksheet.on(0x609, [this](EventArguments& args) { ... args[0] ... });
//     xlWorksheet = Set<_Worksheet>(sheet);      // connects
//
// Handlers run on the thread that receives the event (the window thread, for an object of another
// apartment or process), one at a time. An error a handler raises and does not catch is reported by the
// run time's own box and ends the program, as for a form's events. An object that has no connection
// point for the event interface is error 459; a failing Advise raises the error of its HRESULT.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/object.h"
#include "forms/errors.h"
#include "forms/variant.h"

struct IConnectionPoint;

namespace trellis::forms {

// An event's arguments in the order the event declares them. A handler may change one that the source
// passed by reference; the change goes back to the source.
using EventArguments = std::vector<Variant>;
using EventHandler = std::function<void(EventArguments&)>;

class EventSink;

// The connection of one holder: the object, its connection point and the sink advised there.
class TRELLIS_EXPORT EventConnection {
public:
    explicit EventConnection(REFIID events);
    ~EventConnection();
    EventConnection(const EventConnection&) = delete;
    EventConnection& operator=(const EventConnection&) = delete;

    void on(DISPID id, EventHandler handler);
    // Disconnects from the object held (if any), then connects to `object` (null: Nothing).
    void connect(IUnknown* object);
    void disconnect();
    bool connected() const { return point_ != nullptr; }
    const IID& events() const { return events_; }

private:
    IID events_;
    std::shared_ptr<std::map<DISPID, EventHandler>> handlers_;
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
    ComPtr<EventSink> sink_;
};

// A WithEvents variable of interface I.
template <class I>
class WithEvents {
public:
    explicit WithEvents(REFIID events) : connection_(events) {}
    ~WithEvents() { reset(); }

    void on(DISPID id, EventHandler handler) { connection_.on(id, std::move(handler)); }

    // Set x = object: connects the new object before it is held (error 459 leaves x as it was).
    WithEvents& operator=(ComPtr<I> object) {
        if (object.get() == object_.get()) return *this;
        connection_.connect(object.get());
        object_ = std::move(object);
        return *this;
    }
    // Set x = Nothing.
    WithEvents& operator=(std::nullptr_t) {
        reset();
        return *this;
    }
    void reset() {
        connection_.disconnect();
        object_ = nullptr;
    }

    I* get() const { return object_.get(); }
    // The object; error 91 when Nothing.
    I* operator->() const {
        if (!object_) throw RuntimeError(vbErrObjectNotSet);
        return object_.get();
    }
    explicit operator bool() const { return bool(object_); }
    bool connected() const { return connection_.connected(); }

private:
    EventConnection connection_;
    ComPtr<I> object_;
};

}  // namespace trellis::forms
