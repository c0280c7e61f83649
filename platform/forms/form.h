// Forms: a form is data (FormSpec: name, caption, geometry in twips, start-up position and its controls)
// plus one handler per control and event, bound by name:
//
//     class TallyonForm : public Form {
//     public:
//         TallyonForm() : Form(kTallyonSpec) {
//             on(Event::Load, [this] { ... });
//             on("ICalcBtn", Event::Click, [this] { MsgBox(...); });
//         }
//     };
//
// Controls are reached by name (ctl("Text1"), ctl("Text1", 2) for an element of a control array) and
// their properties read and set through methods. Every change goes to the desktop and the desktop journal;
// a change made on another thread is handed to the window thread. Events run on the window thread, one
// at a time; an error that a handler raises and does not catch is reported by the run time's own box and
// ends the program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "forms/string.h"
#include "forms/variant.h"

namespace trellis::forms {

class Desktop;
class Form;

enum class ControlKind {
    Form,
    CommandButton,
    Label,
    TextBox,
    Frame,
    OptionButton,
    CheckBox,
    ComboBox,
    ListBox,
    HScrollBar,
    VScrollBar,
    Line,
    FileView,  // a view that shows a file (the role of the web-browser control): Navigate(path)
};
const char* kindName(ControlKind kind);

enum class Event { Load, Unload, Click, Change, Scroll };
const char* eventName(Event event);

enum class Alignment { Left = 0, Right = 1, Center = 2 };
enum class ScrollBars { None = 0, Horizontal = 1, Vertical = 2, Both = 3 };
enum class StartUpPosition { Manual = 0, CenterOwner = 1, CenterScreen = 2, WindowsDefault = 3 };
enum class ComboStyle { DropDownCombo = 0, Simple = 1, DropDownList = 2 };

// Positions and sizes in twips (1/1440 inch; 15 twips are one pixel at 96 dots per inch). For a Line:
// left, top = X1, Y1 and width, height = X2 - X1, Y2 - Y1.
struct Rect {
    int32_t left = 0, top = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Font {
    String name = "MS Sans Serif";
    double size = 8.25;  // points
    bool bold = false;
    bool italic = false;
    bool underline = false;
};

// The system's colours as a control property holds them: &H00BBGGRR&, or a system colour
// (&H800000nn&, e.g. vbScrollBars = &H80000000&).
inline constexpr uint32_t vbScrollBars = 0x80000000u;
inline constexpr uint32_t vbButtonFace = 0x8000000Fu;
inline constexpr uint32_t vbWindowBackground = 0x80000005u;
inline constexpr uint32_t vbWindowText = 0x80000008u;

// One control of a form, as the form's description gives it. Fields follow the order in which a
// description lists them, so that designated initializers read like the table:
//     {.name = "ICalcBtn", .kind = ControlKind::CommandButton, .caption = "Call ICalc",
//      .rect = {240, 360, 2175, 495}, .parent = "Frame1"}
struct ControlSpec {
    String name{};
    ControlKind kind = ControlKind::Label;
    String caption{};   // command button, label, frame, option button, check box
    String text{};      // text box, combo box
    Rect rect{};
    String parent{};    // the frame that holds it; empty: the form
    int index = -1;   // element of the control array `name`, or -1
    std::optional<Font> font{};  // none: the form's font
    Alignment alignment = Alignment::Left;
    bool multiLine = false;
    bool locked = false;
    ScrollBars scrollBars = ScrollBars::None;
    String passwordChar{};
    bool enabled = true;
    bool visible = true;
    // Option button: 0 False, 1 True. Check box: 0 unchecked, 1 checked, 2 grayed. Scroll bar: its value.
    int32_t value = 0;
    int32_t min = 0;
    int32_t max = 32767;
    int32_t smallChange = 1;
    int32_t largeChange = 1;
    std::vector<String> items{};  // combo box and list box
    ComboStyle comboStyle = ComboStyle::DropDownCombo;
    String group{};  // option group; empty: the option buttons of the same container form one group
    std::optional<uint32_t> foreColor{};
    std::optional<uint32_t> backColor{};
};

struct FormSpec {
    String name{};
    String caption{};
    Rect rect{};  // outer position and size of the window
    StartUpPosition startUpPosition = StartUpPosition::WindowsDefault;
    std::vector<ControlSpec> controls{};
    Font font{};
};

// What a handler may be told or tell back.
struct EventArgs {
    int index = -1;       // the element of a control array that raised the event
    bool cancel = false;  // Unload: set to keep the form loaded
};

// The properties whose changes the desktops show and the journal records.
enum class Property { Caption, Text, Value, Enabled, Visible, Locked, ListIndex, List, Location, Focus, FirstLine };
const char* propertyName(Property p);

class TRELLIS_EXPORT Control {
public:
    Control(Form& form, const ControlSpec& spec);
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    Form& form() const { return form_; }
    const ControlSpec& spec() const { return spec_; }
    const String& name() const { return spec_.name; }
    int index() const { return spec_.index; }
    ControlKind kind() const { return spec_.kind; }
    // "Text1" or "Text1(2)": the name the journal and the script use.
    String qualifiedName() const;
    // The container: the frame that holds this control, or null for the form.
    Control* container() const;

    String caption() const;
    void setCaption(const String& caption);
    // Text box and combo box: the text. Label: the caption. Scroll bar: the value as text.
    String text() const;
    void setText(const String& text);
    // Option button: Boolean. Check box: Integer 0, 1 or 2. Scroll bar: Integer. List box and combo box:
    // the text.
    Variant value() const;
    void setValue(const Variant& value);
    // Option button chosen, check box checked.
    bool checked() const { return value().toBoolean(); }
    bool enabled() const;
    void setEnabled(bool enabled);
    bool visible() const;
    void setVisible(bool visible);
    bool locked() const;
    void setLocked(bool locked);
    Rect rect() const;
    void move(const Rect& rect);
    int32_t min() const { return spec_.min; }
    int32_t max() const { return spec_.max; }

    // Combo box and list box.
    int32_t listIndex() const;
    void setListIndex(int32_t index);  // -1: none
    int32_t listCount() const;
    String list(int32_t index) const;
    void addItem(const String& item);
    void removeItem(int32_t index);
    void clearItems();

    // File view: shows the file at the path (Navigate).
    void navigate(const String& path);
    String location() const;

    void setFocus();

    // Text box: the first line it shows (EM_GETFIRSTVISIBLELINE) and scrolling it by lines
    // (EM_LINESCROLL), kept within the text's lines (0 .. line count - 1). Setting the text shows it from
    // its first line again.
    int32_t firstVisibleLine() const;
    void lineScroll(int32_t lines);

    // ---- What a user does; the desktops and the headless script call these on the window thread. Each
    // changes the control as the user's action would and raises the events that the action raises.
    void userClick();                          // a button press; on an option button: choose; check box: toggle
    void userSetText(const String& text);      // typing: Change
    void userChoose();                         // option button: Value True, the others of the group False; Click
    void userCheck(int32_t value);             // check box: Value; Click
    // Scroll bar: dragging the thumb moves the value and raises Scroll; letting it go raises Change when
    // the value differs from where the drag began; the arrows and the track move it and raise Change.
    void userDrag(int32_t value);
    void userRelease();
    void userStep(int32_t value);
    void userSelect(int32_t index);            // combo and list box: ListIndex and text; Click

private:
    friend class Form;
    struct State {
        String caption, text, location;
        int32_t value = 0;
        bool enabled = true, visible = true, locked = false;
        int32_t listIndex = -1;
        int32_t firstLine = 0;
        std::vector<String> items;
        Rect rect;
    };
    // Applies a change on the window thread (or posts it there), notifies the desktop and the journal,
    // and raises the event the change raises.
    void change(std::function<bool(State&)> apply, Property p, std::optional<Event> raised);
    void notify(Property p);

    Form& form_;
    ControlSpec spec_;
    mutable std::mutex mutex_;
    State state_;
    std::optional<int32_t> dragStart_;
};

class TRELLIS_EXPORT Form {
public:
    explicit Form(const FormSpec& spec);
    virtual ~Form();
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    const FormSpec& spec() const { return spec_; }
    const String& name() const { return spec_.name; }
    String caption() const;
    void setCaption(const String& caption);

    // Control by name (and index for an element of a control array); error 730 when there is none.
    Control& ctl(const String& name, int index = -1);
    Control* find(const String& name, int index = -1);
    const std::vector<std::unique_ptr<Control>>& controls() const { return controls_; }

    // Binds the handler of an event: one per control (or control array) and event. A handler with
    // EventArgs learns the array index and may cancel an Unload.
    void on(const String& control, Event event, std::function<void()> handler);
    void on(const String& control, Event event, std::function<void(EventArgs&)> handler);
    // The form's own events (Load, Unload, Click).
    void on(Event event, std::function<void()> handler) { on(spec_.name, event, std::move(handler)); }
    void on(Event event, std::function<void(EventArgs&)> handler) { on(spec_.name, event, std::move(handler)); }

    // Raises an event: runs its handler, if any, on the calling (window) thread. An unhandled run-time
    // error shows the run time's box and ends the program; End ends it too. Returns false when the program
    // is ending and the caller should stop.
    bool raise(const String& control, Event event, EventArgs& args);
    bool raise(const String& control, Event event) {
        EventArgs args;
        return raise(control, event, args);
    }

    // Load (raises Load; the window appears afterwards) and Unload (raises Unload; the window goes).
    // Unload Me from a handler closes the form after the handler.
    void load();
    bool loaded() const { return loaded_; }
    bool shown() const { return shown_; }
    void show();
    // Returns false when an Unload handler cancelled.
    bool unload();

    // Runs `task` on the window thread: now when called there, else at its next turn.
    void post(std::function<void()> task);
    bool onWindowThread() const { return std::this_thread::get_id() == windowThread_; }

    // Desktop-private: the desktop's per-form data.
    void* desktopData = nullptr;

private:
    friend class Control;
    FormSpec spec_;
    std::vector<std::unique_ptr<Control>> controls_;
    std::map<std::pair<std::u16string, Event>, std::function<void(EventArgs&)>> handlers_;
    String caption_;
    bool loaded_ = false;
    bool shown_ = false;
    std::thread::id windowThread_;
};

}  // namespace trellis::forms
