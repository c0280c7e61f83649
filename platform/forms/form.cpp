/*
 * Keeps the state of a form and its controls, runs the program's event handlers and passes changes
 * on to the journal and the desktop. The property setters hand a small function to
 * Control::change, which moves to the form's window thread, applies it under the control's mutex
 * and, if something changed, calls notify and then Form::raise. The methods for user input first
 * check that the control accepts it, then use the setters or raise the event directly. Changes are
 * journaled only while the form is loaded and reach the desktop only while it is shown, so load
 * comes before show. Events are raised with the control's mutex released, so a handler can read
 * and set controls.
 */
#include "forms/form.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "forms/app.h"
#include "forms/desktop.h"
#include "forms/journal.h"
#include "forms/runtime.h"
#include "forms/text_functions.h"

namespace trellis::forms {
namespace {

// Lookups of controls and handlers compare these lower-case keys, so "cmdOk" and "CMDOK" name the
// same control.
std::u16string key(const String& name) { return LCase(name).u16(); }

// Counts the raise calls now nested on this thread. A Click handler that sets a text box's text
// makes it 2 while the Change handler runs; raise uses it to find the outermost handler when the
// program ends.
thread_local int t_raiseDepth = 0;

}  // namespace

// Without a default case a compiler can warn when a kind is added but not named here; the last
// line answers a value outside the list.
const char* kindName(ControlKind kind) {
    switch (kind) {
        case ControlKind::Form: return "Form";
        case ControlKind::CommandButton: return "CommandButton";
        case ControlKind::Label: return "Label";
        case ControlKind::TextBox: return "TextBox";
        case ControlKind::Frame: return "Frame";
        case ControlKind::OptionButton: return "OptionButton";
        case ControlKind::CheckBox: return "CheckBox";
        case ControlKind::ComboBox: return "ComboBox";
        case ControlKind::ListBox: return "ListBox";
        case ControlKind::HScrollBar: return "HScrollBar";
        case ControlKind::VScrollBar: return "VScrollBar";
        case ControlKind::Line: return "Line";
        case ControlKind::FileView: return "FileView";
    }
    return "?";
}

const char* eventName(Event event) {
    switch (event) {
        case Event::Load: return "Load";
        case Event::Unload: return "Unload";
        case Event::Click: return "Click";
        case Event::Change: return "Change";
        case Event::Scroll: return "Scroll";
    }
    return "?";
}

// These strings are written to the journal by notify, so changing one changes what readers of the
// journal see.
const char* propertyName(Property p) {
    switch (p) {
        case Property::Caption: return "Caption";
        case Property::Text: return "Text";
        case Property::Value: return "Value";
        case Property::Enabled: return "Enabled";
        case Property::Visible: return "Visible";
        case Property::Locked: return "Locked";
        case Property::ListIndex: return "ListIndex";
        case Property::List: return "List";
        case Property::Location: return "Location";
        case Property::Focus: return "Focus";
        case Property::FirstLine: return "FirstLine";
    }
    return "?";
}

// ---- Control.

Control::Control(Form& form, const ControlSpec& spec) : form_(form), spec_(spec) {
    // The state is filled directly and not through the setters, so building a control raises no
    // event and writes nothing to the journal.
    state_.caption = spec.caption;
    state_.text = spec.text;
    state_.value = spec.value;
    state_.enabled = spec.enabled;
    state_.visible = spec.visible;
    state_.locked = spec.locked;
    state_.items = spec.items;
    state_.rect = spec.rect;
    if (spec.kind == ControlKind::HScrollBar || spec.kind == ControlKind::VScrollBar) {
        // A scroll bar's min may be greater than its max, but std::clamp needs its bounds in
        // order. With min 100, max 0 and value 150 the bar starts at 100.
        int32_t lo = std::min(spec.min, spec.max), hi = std::max(spec.min, spec.max);
        state_.value = std::clamp(spec.value, lo, hi);
    }
    // A list box whose description names its text starts with that item selected; a combo box's text is
    // its own (ListIndex -1) until an item is picked.
    if (spec.kind == ControlKind::ListBox) {
        for (size_t i = 0; i < spec.items.size(); ++i)
            if (spec.items[i] == spec.text) state_.listIndex = int32_t(i);
    }
}

// A negative index marks a control that is not part of a control array. Element 2 of an array
// named optSize is written optSize(2).
String Control::qualifiedName() const {
    if (spec_.index < 0) return spec_.name;
    return spec_.name + "(" + String(std::to_string(spec_.index)) + ")";
}

Control* Control::container() const { return spec_.parent.empty() ? nullptr : form_.find(spec_.parent); }

String Control::caption() const {
    std::lock_guard lock(mutex_);
    return state_.caption;
}

void Control::setCaption(const String& caption) {
    // std::exchange stores the new value and returns the old one, so the function reports whether
    // anything changed; setting an equal value has no further effect. The caption is captured by
    // value because the function may run later on the window thread, after the caller's string is
    // gone. The setters below work the same way.
    change([caption](State& s) { return std::exchange(s.caption, caption) != caption; }, Property::Caption,
           std::nullopt);
}

String Control::text() const {
    std::lock_guard lock(mutex_);
    switch (spec_.kind) {
        case ControlKind::Label:
        case ControlKind::CommandButton:
        case ControlKind::Frame:
        case ControlKind::OptionButton:
        case ControlKind::CheckBox: return state_.caption;
        case ControlKind::HScrollBar:
        case ControlKind::VScrollBar: return String(std::to_string(state_.value));
        case ControlKind::ListBox:
            // Listindex -1, meaning no selection, gives an empty string.
            return state_.listIndex >= 0 && size_t(state_.listIndex) < state_.items.size()
                       ? state_.items[size_t(state_.listIndex)]
                       : String();
        default: return state_.text;
    }
}

void Control::setText(const String& text) {
    switch (spec_.kind) {
        case ControlKind::TextBox:
        case ControlKind::ComboBox:
            change(
                [text](State& s) {
                    // A new text is shown from its first line, so the scroll position does not
                    // carry over from the old text.
                    s.firstLine = 0;
                    return std::exchange(s.text, text) != text;
                },
                Property::Text, Event::Change);
            break;
        case ControlKind::HScrollBar:
        // Going through setValue gives the text the same conversion and range check as a number.
        case ControlKind::VScrollBar: setValue(Variant(text)); break;
        case ControlKind::ListBox: {
            std::vector<String> items;
            {
                std::lock_guard lock(mutex_);
                // The items are copied so that the mutex is free again when setListIndex locks it
                // below.
                items = state_.items;
            }
            for (size_t i = 0; i < items.size(); ++i)
                if (items[i] == text) return setListIndex(int32_t(i));
            // A list box has no text of its own to set: the text must be that of an item, and the
            // first one that matches is selected.
            throw RuntimeError(383);
        }
        default: setCaption(text);
    }
}

Variant Control::value() const {
    std::lock_guard lock(mutex_);
    switch (spec_.kind) {
        case ControlKind::OptionButton: return Variant(state_.value != 0);
        case ControlKind::CheckBox:
        case ControlKind::HScrollBar:
        case ControlKind::VScrollBar: return Variant(int16_t(state_.value));
        case ControlKind::ComboBox: return Variant(state_.text);
        case ControlKind::ListBox:
            return state_.listIndex >= 0 && size_t(state_.listIndex) < state_.items.size()
                       ? Variant(state_.items[size_t(state_.listIndex)])
                       : Variant(String());
        case ControlKind::TextBox: return Variant(state_.text);
        default: return Variant(state_.caption);
    }
}

void Control::setValue(const Variant& value) {
    switch (spec_.kind) {
        case ControlKind::OptionButton: {
            bool on = value.toBoolean();
            if (!on) {
                // Switching an option off raises no event. The loop below relies on this when it
                // clears the rest of the group: only the option being chosen raises Click.
                change([](State& s) { return std::exchange(s.value, 0) != 0; }, Property::Value, std::nullopt);
                return;
            }
            // Choosing one option clears the others of its group, then raises Click.
            if (!form_.onWindowThread()) {
                // The whole choice is posted as one task, so the clearing of the others and the
                // setting of this one run together on the window thread. The task holds a bare
                // pointer, so the control must still exist when it runs.
                form_.post([this] { setValue(Variant(true)); });
                return;
            }
            // Options without a named group are grouped by their container, so two frames on one
            // form hold independent choices.
            String group = spec_.group.empty() ? spec_.parent : spec_.group;
            for (const auto& other : form_.controls_) {
                if (other.get() == this || other->kind() != ControlKind::OptionButton) continue;
                String otherGroup = other->spec_.group.empty() ? other->spec_.parent : other->spec_.group;
                if (LCase(otherGroup) == LCase(group)) other->setValue(Variant(false));
            }
            // The others are already off at this point, so a Click handler finds one option of the
            // group chosen. Choosing the option that is already on changes nothing and raises no
            // Click.
            change([](State& s) { return std::exchange(s.value, 1) != 1; }, Property::Value, Event::Click);
            return;
        }
        case ControlKind::CheckBox: {
            int32_t v = value.toLong();
            // Checked here and not inside change, so the error reaches the caller even when the
            // change itself is posted to another thread.
            if (v < 0 || v > 2) throw RuntimeError(380);
            change([v](State& s) { return std::exchange(s.value, v) != v; }, Property::Value, Event::Click);
            return;
        }
        case ControlKind::HScrollBar:
        case ControlKind::VScrollBar: {
            int32_t v = value.toInteger();
            int32_t lo = std::min(spec_.min, spec_.max), hi = std::max(spec_.min, spec_.max);
            if (v < lo || v > hi) throw RuntimeError(380);
            change([v](State& s) { return std::exchange(s.value, v) != v; }, Property::Value, Event::Change);
            return;
        }
        // This cannot go round in circles: setText calls setValue only for scroll bars, and those
        // are handled above.
        default: setText(value.toString());
    }
}

bool Control::enabled() const {
    std::lock_guard lock(mutex_);
    return state_.enabled;
}
void Control::setEnabled(bool enabled) {
    change([enabled](State& s) { return std::exchange(s.enabled, enabled) != enabled; }, Property::Enabled,
           std::nullopt);
}
bool Control::visible() const {
    std::lock_guard lock(mutex_);
    return state_.visible;
}
void Control::setVisible(bool visible) {
    change([visible](State& s) { return std::exchange(s.visible, visible) != visible; }, Property::Visible,
           std::nullopt);
}
bool Control::locked() const {
    std::lock_guard lock(mutex_);
    return state_.locked;
}
void Control::setLocked(bool locked) {
    change([locked](State& s) { return std::exchange(s.locked, locked) != locked; }, Property::Locked,
           std::nullopt);
}
Rect Control::rect() const {
    std::lock_guard lock(mutex_);
    return state_.rect;
}
void Control::move(const Rect& rect) {
    change([rect](State& s) { return std::exchange(s.rect, rect) != rect; }, Property::Location, std::nullopt);
}

int32_t Control::listIndex() const {
    std::lock_guard lock(mutex_);
    return state_.listIndex;
}

void Control::setListIndex(int32_t index) {
    int32_t count = listCount();
    // -1 is allowed and clears the selection. With three items the valid range is -1 to 2; in an
    // empty list only -1 is accepted.
    if (index < -1 || index >= count) throw RuntimeError(380);
    change([index](State& s) {
        if (s.listIndex == index) return false;
        s.listIndex = index;
        // The text follows the selection, which is how a combo box shows the picked item. Picking
        // raises Click alone, not Change.
        s.text = index >= 0 ? s.items[size_t(index)] : String();
        return true;
    }, Property::ListIndex, Event::Click);
}

int32_t Control::listCount() const {
    std::lock_guard lock(mutex_);
    return int32_t(state_.items.size());
}

String Control::list(int32_t index) const {
    std::lock_guard lock(mutex_);
    if (index < 0 || size_t(index) >= state_.items.size()) return {};
    return state_.items[size_t(index)];
}

void Control::addItem(const String& item) {
    change([item](State& s) {
        s.items.push_back(item);
        return true;
    }, Property::List, std::nullopt);
}

void Control::removeItem(int32_t index) {
    if (index < 0 || index >= listCount()) throw RuntimeError(vbErrInvalidCall);
    change([index](State& s) {
        s.items.erase(s.items.begin() + index);
        // Keeps the same item selected after the ones behind the removed item move down: with item
        // 3 selected, removing item 1 makes the index 2, while removing item 3 itself gives -1. No
        // Click is raised for either.
        if (s.listIndex == index) s.listIndex = -1;
        else if (s.listIndex > index) --s.listIndex;
        return true;
    }, Property::List, std::nullopt);
}

void Control::clearItems() {
    change([](State& s) {
        if (s.items.empty()) return false;
        s.items.clear();
        s.listIndex = -1;
        return true;
    }, Property::List, std::nullopt);
}

void Control::navigate(const String& path) {
    change([path](State& s) {
        s.location = path;
        // Reports a change even for the path already shown, so navigating there again still
        // reaches the journal and the desktop.
        return true;
    }, Property::Location, std::nullopt);
}

String Control::location() const {
    std::lock_guard lock(mutex_);
    return state_.location;
}

int32_t Control::firstVisibleLine() const {
    std::lock_guard lock(mutex_);
    return state_.firstLine;
}

void Control::lineScroll(int32_t lines) {
    if (spec_.kind != ControlKind::TextBox) return;
    change(
        [lines](State& s) {
            // Lines end at CR LF, CR or LF; a text box shows at least one line.
            int64_t count = 1;
            const std::u16string& t = s.text.u16();
            for (size_t i = 0; i < t.size(); ++i) {
                // Steps over the CR of a CR LF pair so that the pair counts once. The text "a", CR
                // LF, "b", LF, "c" gives a count of 3, so the first line can be 0 to 2 and
                // scrolling by 10 from the top stops at 2.
                if (t[i] == u'\r' && i + 1 < t.size() && t[i + 1] == u'\n') ++i;
                if (t[i] == u'\r' || t[i] == u'\n') ++count;
            }
            // The sum is made in 64 bits because the first line plus a very large step could
            // overflow 32.
            int64_t target = std::clamp<int64_t>(int64_t(s.firstLine) + lines, 0, count - 1);
            if (target == s.firstLine) return false;
            s.firstLine = int32_t(target);
            return true;
        },
        Property::FirstLine, std::nullopt);
}

void Control::setFocus() {
    if (!form_.onWindowThread()) {
        form_.post([this] { setFocus(); });
        return;
    }
    // Focus is not part of the control's state, so it bypasses change and the journal; before the
    // form is shown the request is dropped.
    if (form_.shown_) desktop().controlChanged(*this, Property::Focus);
}

// The common path of the setters. The order matters: the state is changed first, then notify
// reports it, and the event comes last, so a handler sees the new state and the journal shows a
// change before what its handler does.
void Control::change(std::function<bool(State&)> apply, Property p, std::optional<Event> raised) {
    if (!form_.onWindowThread()) {
        // Another thread's change is handed to the window thread, as the window system does.
        form_.post([this, apply = std::move(apply), p, raised]() mutable { change(std::move(apply), p, raised); });
        return;
    }
    bool changed;
    {
        // The lock ends with this block because notify takes the same mutex and a handler may call
        // back into this control.
        std::lock_guard lock(mutex_);
        changed = apply(state_);
    }
    if (!changed) return;
    notify(p);
    // Before load a changed value stays silent. The index lets one handler serve a whole control
    // array and tell its elements apart.
    if (raised && form_.loaded_) {
        EventArgs args;
        args.index = spec_.index;
        form_.raise(spec_.name, *raised, args);
    }
}

void Control::notify(Property p) {
    if (!form_.loaded_) return;  // the initial state is the form's description
    String value;
    {
        std::lock_guard lock(mutex_);
        switch (p) {
            case Property::Caption: value = state_.caption; break;
            case Property::Text: value = state_.text; break;
            case Property::Value:
                value = spec_.kind == ControlKind::OptionButton ? String(state_.value ? "True" : "False")
                                                                : String(std::to_string(state_.value));
                break;
            case Property::Enabled: value = state_.enabled ? "True" : "False"; break;
            case Property::Visible: value = state_.visible ? "True" : "False"; break;
            case Property::Locked: value = state_.locked ? "True" : "False"; break;
            case Property::ListIndex: value = String(std::to_string(state_.listIndex)); break;
            // The journal gets the whole list after a change, one item to a line, and not just the
            // item added or removed.
            case Property::List: value = Join(state_.items, "\n"); break;
            case Property::Location:
                // Two setters share this property: navigate for the path and move for the
                // rectangle. A file view reports its path; another control reports, for example,
                // "10,20 100x50" for left 10, top 20, width 100 and height 50.
                value = spec_.kind == ControlKind::FileView
                            ? state_.location
                            : String(std::to_string(state_.rect.left) + "," + std::to_string(state_.rect.top) + " " +
                                     std::to_string(state_.rect.width) + "x" + std::to_string(state_.rect.height));
                break;
            case Property::Focus: break;
            case Property::FirstLine: value = String(std::to_string(state_.firstLine)); break;
        }
    }
    // A password box's text reaches the journal as the box shows it: one password character per character.
    if (p == Property::Text && !spec_.passwordChar.u16().empty())
        value = String(std::u16string(value.u16().size(), spec_.passwordChar.u16()[0]));
    // Changes made between load and show are journaled too, though the desktop is not told of
    // them.
    journal::write("control-set", {{"window", form_.name()},
                                   {"control", qualifiedName()},
                                   {"property", propertyName(p)},
                                   {"value", value}});
    if (form_.shown_) desktop().controlChanged(*this, p);
}

// Option buttons and check boxes go through setValue, so their Click comes from the change of
// value and clicking an option already chosen does nothing. Other kinds have no value to change,
// and their Click is raised directly.
void Control::userClick() {
    if (!enabled() || !visible()) return;
    switch (spec_.kind) {
        case ControlKind::OptionButton: userChoose(); return;
        // A checked box (1) becomes 0; both 0 and 2 become 1.
        case ControlKind::CheckBox: userCheck(value().toLong() == 1 ? 0 : 1); return;
        default: {
            EventArgs args;
            args.index = spec_.index;
            form_.raise(spec_.name, Event::Click, args);
        }
    }
}

void Control::userSetText(const String& text) {
    if (!enabled()) return;
    // Enabled and Locked hold back only the user: the program's own setText changes the text
    // regardless. Locked is looked at for text boxes alone.
    if (spec_.kind == ControlKind::TextBox && locked()) return;
    setText(text);
}

void Control::userChoose() {
    if (!enabled()) return;
    if (spec_.kind != ControlKind::OptionButton) throw RuntimeError(vbErrInvalidCall);
    setValue(Variant(true));
}

void Control::userCheck(int32_t v) {
    if (!enabled()) return;
    setValue(Variant(v));
}

// Sets the value itself because change would raise Change at each step. Dragging from 10 to 15 and
// then 30 raises Scroll twice, and userRelease then raises Change once. Unlike change, it does not
// move to the window thread, so it should be called there.
void Control::userDrag(int32_t v) {
    if (!enabled()) return;
    int32_t lo = std::min(spec_.min, spec_.max), hi = std::max(spec_.min, spec_.max);
    v = std::clamp(v, lo, hi);
    bool changed;
    {
        std::lock_guard lock(mutex_);
        // Only the first step of a drag records the starting value; later steps must leave it
        // alone for userRelease to compare with.
        if (!dragStart_) dragStart_ = state_.value;
        changed = std::exchange(state_.value, v) != v;
    }
    if (!changed) return;
    notify(Property::Value);
    EventArgs args;
    args.index = spec_.index;
    form_.raise(spec_.name, Event::Scroll, args);
}

void Control::userRelease() {
    bool changed;
    {
        std::lock_guard lock(mutex_);
        // A drag that ends where it began raises no Change, even if it raised Scroll on the way. A
        // release without a drag does nothing.
        changed = dragStart_ && *dragStart_ != state_.value;
        dragStart_.reset();
    }
    if (!changed) return;
    EventArgs args;
    args.index = spec_.index;
    form_.raise(spec_.name, Event::Change, args);
}

void Control::userStep(int32_t v) {
    if (!enabled()) return;
    int32_t lo = std::min(spec_.min, spec_.max), hi = std::max(spec_.min, spec_.max);
    // Stepping beyond an end stops there and is not an error: with a range of 0 to 100, 110
    // becomes 100. Clamping first keeps setValue from raising error 380.
    setValue(Variant(int16_t(std::clamp(v, lo, hi))));
}

void Control::userSelect(int32_t index) {
    if (!enabled()) return;
    setListIndex(index);
}

// ---- Form.

Form::Form(const FormSpec& spec) : spec_(spec), caption_(spec.caption), windowThread_(std::this_thread::get_id()) {
    // Each control keeps a reference to this form, and the separate allocations keep the pointers
    // that find returns valid when the vector grows.
    for (const ControlSpec& c : spec_.controls) controls_.push_back(std::make_unique<Control>(*this, c));
}

Form::~Form() = default;

String Form::caption() const { return caption_; }

void Form::setCaption(const String& caption) {
    // Form captions have no mutex, so a change is made on the window thread. The task takes its
    // own copy of the string.
    if (!onWindowThread()) {
        post([this, caption] { setCaption(caption); });
        return;
    }
    if (caption_ == caption) return;
    caption_ = caption;
    if (loaded_)
        journal::write("control-set",
                       {{"window", name()}, {"control", name()}, {"property", "Caption"}, {"value", caption}});
    if (shown_) desktop().formChanged(*this);
}

// Both name and index must match, because the elements of a control array share one name. Returns
// null when there is none; ctl raises error 730 instead.
Control* Form::find(const String& name, int index) {
    std::u16string k = key(name);
    for (const auto& c : controls_)
        if (key(c->name()) == k && c->index() == index) return c.get();
    return nullptr;
}

Control& Form::ctl(const String& name, int index) {
    if (Control* c = find(name, index)) return *c;
    throw RuntimeError(730, "Control '" + name + "' not found");
}

void Form::on(const String& control, Event event, std::function<void()> handler) {
    on(control, event, std::function<void(EventArgs&)>([h = std::move(handler)](EventArgs&) { h(); }));
}

// Mistakes in wiring up a form are reported here as logic errors, at registration, and not later
// when the event fails to arrive. The key has no index, so a control array has one handler for
// each event. The form's own name is accepted for events such as Load.
void Form::on(const String& control, Event event, std::function<void(EventArgs&)> handler) {
    auto k = std::make_pair(key(control), event);
    if (handlers_.count(k))
        throw std::logic_error("two handlers for " + control.utf8() + " " + eventName(event));
    if (key(control) != key(spec_.name)) {
        bool known = false;
        for (const auto& c : controls_) known |= key(c->name()) == k.first;
        if (!known) throw std::logic_error("handler for unknown control " + control.utf8());
    }
    handlers_[k] = std::move(handler);
}

// Returns false only when the program is ending; an event without a handler counts as handled. The
// arguments are passed by reference so that the caller can read what the handler set, as unload
// does with cancel.
bool Form::raise(const String& control, Event event, EventArgs& args) {
    if (programEnding()) return false;
    auto it = handlers_.find(std::make_pair(key(control), event));
    if (it == handlers_.end()) return true;
    ++t_raiseDepth;
    try {
        // The inner try lies inside the outer one so that an EndProgram thrown while an error is
        // being reported is caught below as well.
        try {
            it->second(args);
        } catch (const RuntimeError& e) {
            reportUnhandledError(e);
        }
    } catch (const EndProgram& end) {
        // If a Click handler sets a text and the Change handler ends the program, the depth goes
        // from 2 to 1 and the exception travels on through the Click handler; there it reaches 0
        // and endProgram is called once.
        if (--t_raiseDepth > 0) throw;  // the handlers below this one end too
        endProgram(end.exitCode, end.reason);
        return false;
    }
    --t_raiseDepth;
    // A handler may have started the end of the program without an exception, so the state is
    // asked again.
    return !programEnding();
}

void Form::load() {
    // The thread that loads the form becomes its window thread, even if another one built it.
    windowThread_ = std::this_thread::get_id();
    // Set before the Load event, so that what the Load handler changes is journaled and raises its
    // own events.
    loaded_ = true;
    raise(spec_.name, Event::Load);
}

void Form::show() {
    // A second call, or one before load, does nothing.
    if (shown_ || !loaded_ || programEnding()) return;
    shown_ = true;
    journal::write("window-open", {{"window", name()},
                                   {"caption", caption_},
                                   {"left", spec_.rect.left},
                                   {"top", spec_.rect.top},
                                   {"width", spec_.rect.width},
                                   {"height", spec_.rect.height}});
    desktop().formShown(*this);
}

// Returns true when the form is no longer loaded, including when it never was, and false when the
// Unload handler cancelled. After a cancel the form stays loaded and shown.
bool Form::unload() {
    if (!loaded_) return true;
    EventArgs args;
    if (!raise(spec_.name, Event::Unload, args)) {
        // The program is ending (End or an error inside Unload): the window goes with it.
    } else if (args.cancel) {
        return false;
    }
    // Cleared before the desktop closes the window, so later changes to the controls are neither
    // journaled nor raised as events. A form that was loaded but not shown leaves no window-close
    // entry.
    loaded_ = false;
    if (shown_) {
        shown_ = false;
        journal::write("window-close", {{"window", name()}});
        desktop().formClosed(*this);
    }
    return true;
}

void Form::post(std::function<void()> task) {
    // On the window thread the task runs at once and is finished when post returns; from other
    // threads it is queued. Callers that post themselves again rely on the task then running on
    // the window thread.
    if (onWindowThread()) {
        task();
        return;
    }
    postTask(std::move(task));
}

}  // namespace trellis::forms
