// The qt desktop: every form as a real window of Qt 6 Widgets, its controls at their twips geometry
// (15 twips to the pixel), message boxes as modal QMessageBoxes. Loaded by the run time only when chosen.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "forms/app.h"
#include "forms/headless.h"
#include "forms/journal.h"
#include "forms/runtime.h"
#include "kernel/machine.h"

namespace trellis::forms {
namespace {

// All geometry in the run time is in twips; px is the one place where it becomes pixels.
constexpr int kTwipsPerPixel = 15;
// The frame a window of the system draws around its client area: 4 pixels on each side and a caption of
// 19 pixels. A form's size is its outer size; its controls sit in the client area.
constexpr int kFrameWidthTwips = 120;
// 405 twips are 27 pixels: the caption of 19 plus 4 above and 4 below.
constexpr int kFrameHeightTwips = 405;

// Rounds zero and positive lengths to the nearest pixel by adding half a pixel before the
// division: 22 twips give 29 / 15 = 1, 23 twips give 30 / 15 = 2.
int px(int32_t twips) { return int((twips + kTwipsPerPixel / 2) / kTwipsPerPixel); }

// The length is passed along, so a null character inside the text does not end it.
QString qs(const String& s) { return QString::fromUtf16(s.u16().data(), qsizetype(s.length())); }
String fromQs(const QString& s) { return String(std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()))); }

// With the top bit set, the low byte is the index of a system colour, and the fixed palette below
// answers for it. Otherwise the value holds red in its lowest byte, then green, then blue:
// 0x000000FF is pure red, 0x00FF0000 pure blue.
QColor color(uint32_t value) {
    if (value & 0x80000000u) {
        switch (value & 0xFF) {
            case 0x00: return QColor(0xD4, 0xD0, 0xC8);  // scroll bars
            case 0x05: return QColor(0xFF, 0xFF, 0xFF);  // window background
            case 0x08: return QColor(0x00, 0x00, 0x00);  // window text
            case 0x0F: return QColor(0xD4, 0xD0, 0xC8);  // button face
            // A system colour without an entry of its own falls back to the button face grey.
            default: return QColor(0xD4, 0xD0, 0xC8);
        }
    }
    return QColor(int(value & 0xFF), int((value >> 8) & 0xFF), int((value >> 16) & 0xFF));
}

// Names of the Courier family and MS Sans Serif are mapped to generic families with a style hint,
// so that a fixed pitch or plain face is found where those fonts are not installed. Any other name
// goes to Qt as it is.
QFont font(const Font& f) {
    QFont q;
    QString family = qs(f.name);
    if (family.compare("Courier New", Qt::CaseInsensitive) == 0 || family.contains("Courier", Qt::CaseInsensitive))
        q.setStyleHint(QFont::Monospace), q.setFamily("Monospace");
    else if (family.compare("MS Sans Serif", Qt::CaseInsensitive) == 0)
        q.setStyleHint(QFont::SansSerif), q.setFamily("Sans Serif");
    else
        q.setFamily(family);
    q.setPointSizeF(f.size);
    q.setBold(f.bold);
    q.setItalic(f.italic);
    q.setUnderline(f.underline);
    return q;
}

// Each case adds AlignTop, because a QLabel centres its text vertically when told nothing else.
Qt::Alignment alignment(Alignment a) {
    switch (a) {
        case Alignment::Right: return Qt::AlignRight | Qt::AlignTop;
        case Alignment::Center: return Qt::AlignHCenter | Qt::AlignTop;
        default: return Qt::AlignLeft | Qt::AlignTop;
    }
}

// A window: closing it unloads its form.
class FormWindow : public QWidget {
public:
    // The window keeps a reference to the form and does not own it, so the form has to outlive the
    // window.
    explicit FormWindow(Form& form) : form_(form) {}
    // Has to be called before the desktop closes the window itself; without it closeEvent would
    // refuse and ask the form to unload a second time.
    void allowClose() { closing_ = true; }

protected:
    // Runs in two situations. When the user closes the window, the event is refused and the form
    // is asked to unload; if the form agrees, the desktop comes back through formClosed, which
    // sets closing_ and closes for good. Only that second kind of close is accepted here.
    void closeEvent(QCloseEvent* e) override {
        if (closing_) {
            e->accept();
            return;
        }
        e->ignore();
        form_.unload();  // raises Unload; the desktop closes the window unless it was cancelled
    }

private:
    Form& form_;
    bool closing_ = false;
};

// The Line control: a line from corner to corner of its box.
class LineWidget : public QWidget {
public:
    // Mouse events pass through to whatever lies under the line, since the widget covers the whole
    // box and not just the stroke. down is true for a line from top left to bottom right, false
    // for one from bottom left to top right.
    LineWidget(QWidget* parent, bool down) : QWidget(parent), down_(down) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        // widgetOf never makes the box thinner than one pixel, so a size of 1 stands for a
        // vertical or horizontal line, and the direction flag has no meaning for it.
        if (width() <= 1) p.drawLine(0, 0, 0, height());
        else if (height() <= 1) p.drawLine(0, 0, width(), 0);
        else if (down_) p.drawLine(0, 0, width() - 1, height() - 1);
        else p.drawLine(0, height() - 1, width() - 1, 0);
    }

private:
    bool down_;
};

// One shown form. The map is a lookup from control to widget and owns nothing: each widget is a Qt
// child of the window or of a container's widget, and is destroyed with it.
struct Window {
    FormWindow* window = nullptr;
    std::map<Control*, QWidget*> widgets;
};

// Changes come in two directions. The run time calls formShown, controlChanged and the like, which
// go through onGui to the thread of the QApplication and alter the widgets; the user's actions
// arrive as Qt signals, connected in create, which call the control's user methods. The flag
// updating_ keeps the first direction from being taken for the second.
class QtDesktop : public ScriptedDesktop {
public:
    explicit QtDesktop(const std::string& script) : ScriptedDesktop(script) {}
    const char* name() const override { return "qt"; }

    void formShown(Form& form) override {
        onGui([&] { show(form); });
    }
    void formClosed(Form& form) override {
        onGui([&] {
            auto it = windows_.find(&form);
            if (it == windows_.end()) return;
            // The permission comes first, so that the close below is accepted instead of starting
            // another unload.
            it->second.window->allowClose();
            it->second.window->close();
            // Deletion is put off because this can run inside the window's own closeEvent, by way
            // of the form's unload; the object has to last until control is back in the event
            // loop.
            it->second.window->deleteLater();
            windows_.erase(it);
            std::erase(forms_, &form);
            // Closing the last form ends the event loop. Before run has started there is no loop
            // to end, and run itself returns at once when it finds no forms.
            if (forms_.empty() && running_) QCoreApplication::exit(exitCode_);
        });
    }
    void formChanged(Form& form) override {
        onGui([&] {
            auto it = windows_.find(&form);
            // The title is the one thing carried over; a form without a window is ignored, as show
            // reads the caption when it builds one.
            if (it != windows_.end()) it->second.window->setWindowTitle(qs(form.caption()));
        });
    }
    void controlChanged(Control& control, Property p) override {
        onGui([&] { update(control, p); });
    }

    int32_t messageBox(const BoxRequest& box, std::string& answeredBy) override {
        // With a script no box appears: the answer comes from the script, and an answer of 0 means
        // it had none, so the default button's answer is taken and reported as such.
        if (hasScript()) {
            int32_t answer = scriptedAnswer(answeredBy);
            if (!answer) answer = defaultBoxAnswer(box.style), answeredBy = "default";
            return answer;
        }
        int32_t answer = vbOK;
        // Blocks the caller until the user has answered, whichever thread it is on, which is why
        // answer and box can be captured by reference.
        onGui([&] { answer = showBox(box); });
        answeredBy = "user";
        return answer;
    }

    int run() override {
        if (forms_.empty()) return exitCode_;
        running_ = true;
        if (hasScript()) {
            // A zero timer fires once the event loop below is running, so the script works on live
            // windows and not before exec.
            QTimer::singleShot(0, [this] {
                runScript();
                // Unloads the forms from the last shown to the first. The loop advances because a
                // successful unload leads to formClosed, which takes the form out of forms_. A
                // form that refuses stops the loop, and the program still exits below.
                while (!quitting_ && !forms_.empty()) {
                    Form* f = forms_.back();
                    if (!f->unload()) break;
                }
                if (!quitting_) QCoreApplication::exit(exitCode_);
            });
        }
        // The window thread's own message queue (calls into its apartment, its timers) is served between
        // Qt's events, as DoEvents serves it.
        QTimer queue;
        QObject::connect(&queue, &QTimer::timeout, [] { runDoEventsHooks(); });
        queue.start(10);
        int code = QApplication::exec();
        queue.stop();
        running_ = false;
        // After quit its exit code wins, whatever value the event loop was ended with.
        return quitting_ ? exitCode_ : code;
    }

    void quit(int exitCode) override {
        // The flag also stops pumpFor and the unloading loop in run, neither of which would notice
        // the end of the event loop by itself.
        quitting_ = true;
        exitCode_ = exitCode;
        onGui([exitCode] { QCoreApplication::exit(exitCode); });
    }

    void doEvents() override {
        // Qt's events are pumped just when the caller is on the application's own thread, as
        // processEvents serves the calling thread. Posted tasks and hooks run in the caller either
        // way.
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) QCoreApplication::processEvents();
        runPostedTasks();
        runDoEventsHooks();
    }

    void wake() override {
        // Queued, not run on the spot: postTask calls this while it holds the desktop mutex, and a
        // task that asks for desktop() would then wait for a lock its own thread holds. It also
        // returns without waiting for the tasks.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { runPostedTasks(); }, Qt::QueuedConnection);
    }

protected:
    // Keeps the windows alive while time passes, in rounds of events and a 5 ms sleep. It returns
    // early once the program is quitting, and can overrun ms by the length of the last round.
    void pumpFor(int ms) override {
        QElapsedTimer t;
        t.start();
        while (!quitting_ && t.elapsed() < ms) {
            doEvents();
            QThread::msleep(5);
        }
    }

    bool quitting() const override { return quitting_; }

    // Saves a picture of the window and journals where each control landed. The result tells only
    // whether the PNG was written; the journal entries are made in either case. A form without a
    // window gives false and no entries.
    bool grab(Form& form, const std::string& path) override {
        auto it = windows_.find(&form);
        if (it == windows_.end()) return false;
        QWidget* w = it->second.window;
        // Lets pending events, such as repaints and resizes, take effect before the picture is
        // taken.
        QCoreApplication::processEvents();
        QPixmap pixmap = w->grab();
        bool saved = pixmap.save(QString::fromStdString(path), "PNG");
        for (const auto& [control, widget] : it->second.widgets) {
            // Positions are given relative to the window, so a control inside a frame is reported
            // at its place in the picture and not at its offset in the frame.
            QPoint topLeft = widget->mapTo(w, QPoint(0, 0));
            journal::write("grab", {{"window", form.name()},
                                    {"control", control->qualifiedName()},
                                    {"left", int32_t(topLeft.x())},
                                    {"top", int32_t(topLeft.y())},
                                    {"width", int32_t(widget->width())},
                                    {"height", int32_t(widget->height())},
                                    {"file", path}});
        }
        journal::write("grab", {{"window", form.name()},
                                {"control", form.name()},
                                {"width", int32_t(w->width())},
                                {"height", int32_t(w->height())},
                                {"file", path}});
        return saved;
    }

private:
    template <class F>
    void onGui(F&& f) {
        // Widgets may be touched only on the application's thread. A caller already there runs f
        // directly, since a blocking call to one's own thread would never return. Any other caller
        // waits until f is done, so f may use the caller's locals; this needs an event loop
        // running on the application's thread.
        QCoreApplication* app = QCoreApplication::instance();
        if (QThread::currentThread() == app->thread()) f();
        else QMetaObject::invokeMethod(app, [&] { f(); }, Qt::BlockingQueuedConnection);
    }

    // Builds the window with all its controls and then shows it. The state is read from the form
    // at this moment, so changes made before there was a window need no replay.
    void show(Form& form) {
        Window& win = windows_[&form];
        const FormSpec& spec = form.spec();
        win.window = new FormWindow(form);
        win.window->setWindowTitle(qs(form.caption()));
        // Controls without a font of their own inherit this one through Qt's parent chain.
        win.window->setFont(font(spec.font));
        // The size given to Qt is that of the client area, so the frame is taken off first. A form
        // of 4800 by 3600 twips gets 4680 / 15 = 312 by 3195 / 15 = 213 pixels.
        win.window->setFixedSize(px(spec.rect.width - kFrameWidthTwips), px(spec.rect.height - kFrameHeightTwips));
        // Any other start position is left to the window system.
        if (spec.startUpPosition == StartUpPosition::Manual) win.window->move(px(spec.rect.left), px(spec.rect.top));
        for (const auto& c : form.controls()) widgetOf(win, *c);
        // Kept in the order of showing; run unloads from the back.
        forms_.push_back(&form);
        win.window->show();
    }

    // Returns the control's widget and creates it on first demand. A container is made before its
    // contents, by recursion, because a Qt widget needs its parent at creation; the lookup at the
    // top keeps show's loop from making such a container twice.
    QWidget* widgetOf(Window& win, Control& c) {
        auto found = win.widgets.find(&c);
        if (found != win.widgets.end()) return found->second;
        QWidget* parent = win.window;
        if (Control* container = c.container()) parent = widgetOf(win, *container);
        if (auto* box = qobject_cast<QGroupBox*>(parent); box && parent != win.window) parent = box;
        QWidget* w = create(c, parent);
        // Registered before the rest is set, so later lookups and updates find it.
        win.widgets[&c] = w;
        const ControlSpec& spec = c.spec();
        Rect r = c.rect();
        if (spec.kind == ControlKind::Line) {
            // The size of a line may be negative, so both end points are converted and then
            // sorted. Left 300 with width -150 gives x1 = 20 and x2 = 10, hence a box from 10, 10
            // pixels wide. A size of 0 becomes 1 pixel, as an empty widget would paint nothing.
            int x1 = px(r.left), y1 = px(r.top), x2 = px(r.left + r.width), y2 = px(r.top + r.height);
            w->setGeometry(std::min(x1, x2), std::min(y1, y2), std::max(1, std::abs(x2 - x1)), std::max(1, std::abs(y2 - y1)));
        } else {
            w->setGeometry(px(r.left), px(r.top), px(r.width), px(r.height));
        }
        if (spec.font) w->setFont(font(*spec.font));
        // Starts from the widget's present palette, so the roles not set below keep their colours.
        QPalette pal = w->palette();
        if (spec.foreColor) {
            // The same colour goes into three roles, as labels, text fields and buttons each draw
            // their text with a different one.
            pal.setColor(QPalette::WindowText, color(*spec.foreColor));
            pal.setColor(QPalette::Text, color(*spec.foreColor));
            pal.setColor(QPalette::ButtonText, color(*spec.foreColor));
        }
        if (spec.backColor) {
            // Base is the background of text fields and lists, Window that of the other widgets. A
            // child widget does not fill its Window background unless told to, hence the flag.
            pal.setColor(QPalette::Base, color(*spec.backColor));
            pal.setColor(QPalette::Window, color(*spec.backColor));
            w->setAutoFillBackground(true);
        }
        w->setPalette(pal);
        w->setEnabled(c.enabled());
        // Hiding a child explicitly makes it stay hidden when the window is shown; a visible one
        // appears together with the window.
        w->setVisible(c.visible());
        return w;
    }

    // Makes the widget for the control's kind, fills it from the control, and then connects its
    // signals, in this order so that filling does not look like input. The handlers hold the
    // control by reference, so it has to outlive the widget. Where Qt offers a signal for user
    // actions alone, such as textEdited or activated, that one is used; textChanged and
    // valueChanged also fire for changes by the program and have to test updating_.
    QWidget* create(Control& c, QWidget* parent) {
        const ControlSpec& spec = c.spec();
        switch (spec.kind) {
            case ControlKind::CommandButton: {
                auto* b = new QPushButton(qs(c.caption()), parent);
                QObject::connect(b, &QPushButton::clicked, [&c] { c.userClick(); });
                return b;
            }
            case ControlKind::Label: {
                auto* l = new QLabel(qs(c.caption()), parent);
                // QLabel keeps its text on one line unless word wrap is switched on.
                l->setWordWrap(true);
                l->setAlignment(alignment(spec.alignment));
                return l;
            }
            case ControlKind::Frame: {
                return new QGroupBox(qs(c.caption()), parent);
            }
            case ControlKind::OptionButton: {
                auto* r = new QRadioButton(qs(c.caption()), parent);
                r->setAutoExclusive(false);  // the run time keeps the groups
                r->setChecked(c.checked());
                QObject::connect(r, &QRadioButton::clicked, [this, &c, r] {
                    // Qt has already toggled the button when clicked arrives. It is first put back
                    // to what the control says, and then userChoose decides; a resulting change
                    // comes back through update.
                    guard([&] { r->setChecked(c.checked()); });
                    c.userChoose();
                });
                return r;
            }
            case ControlKind::CheckBox: {
                auto* b = new QCheckBox(qs(c.caption()), parent);
                b->setTristate(false);
                // The value 2 is shown as a partly checked box, 1 as checked, anything else as
                // unchecked. A click reports only 1 or 0.
                b->setCheckState(c.value().toLong() == 2 ? Qt::PartiallyChecked
                                 : c.value().toLong() == 1 ? Qt::Checked
                                                           : Qt::Unchecked);
                QObject::connect(b, &QCheckBox::clicked, [&c, b](bool on) { c.userCheck(on ? 1 : 0); });
                return b;
            }
            case ControlKind::TextBox: {
                // Text of several lines needs another Qt class than a single line, so update has
                // to try both for Text and Locked.
                if (spec.multiLine) {
                    auto* t = new QPlainTextEdit(parent);
                    t->setPlainText(qs(c.text()));
                    t->setReadOnly(c.locked());
                    // The bars are fixed on or off by the form's design and do not come and go
                    // with the length of the text.
                    t->setHorizontalScrollBarPolicy(spec.scrollBars == ScrollBars::Horizontal || spec.scrollBars == ScrollBars::Both
                                                        ? Qt::ScrollBarAlwaysOn
                                                        : Qt::ScrollBarAlwaysOff);
                    t->setVerticalScrollBarPolicy(spec.scrollBars == ScrollBars::Vertical || spec.scrollBars == ScrollBars::Both
                                                      ? Qt::ScrollBarAlwaysOn
                                                      : Qt::ScrollBarAlwaysOff);
                    // A horizontal bar means that long lines run on; without one Qt's default
                    // wrapping at the widget's width stays.
                    if (spec.scrollBars == ScrollBars::Horizontal || spec.scrollBars == ScrollBars::Both)
                        t->setLineWrapMode(QPlainTextEdit::NoWrap);
                    if (spec.alignment == Alignment::Center) t->document()->setDefaultTextOption(QTextOption(Qt::AlignHCenter));
                    QObject::connect(t, &QPlainTextEdit::textChanged, [this, &c, t] {
                        // textChanged also fires when update sets the text, so the flag is tested
                        // to keep the program's own change from returning as typing.
                        if (!updating_) c.userSetText(fromQs(t->toPlainText()).u16());
                    });
                    return t;
                }
                auto* e = new QLineEdit(qs(c.text()), parent);
                e->setReadOnly(c.locked());
                // Any password character switches masking on; the mark shown is the one of Qt's
                // style, not that character.
                if (!spec.passwordChar.empty()) e->setEchoMode(QLineEdit::Password);
                e->setAlignment(spec.alignment == Alignment::Center ? Qt::AlignHCenter
                                : spec.alignment == Alignment::Right ? Qt::AlignRight
                                                                     : Qt::AlignLeft);
                QObject::connect(e, &QLineEdit::textEdited, [&c](const QString& s) { c.userSetText(fromQs(s)); });
                return e;
            }
            case ControlKind::ComboBox: {
                auto* b = new QComboBox(parent);
                b->setEditable(spec.comboStyle != ComboStyle::DropDownList);
                for (int32_t i = 0; i < c.listCount(); ++i) b->addItem(qs(c.list(i)));
                // Has to follow the filling, because Qt selects the first item added to an empty
                // box by itself. An index of -1 leaves nothing selected.
                b->setCurrentIndex(c.listIndex());
                // Comes after the index, since selecting an item overwrites the text of an
                // editable box.
                if (b->isEditable()) b->setEditText(qs(c.text()));
                QObject::connect(b, &QComboBox::activated, [&c](int i) { c.userSelect(i); });
                if (b->isEditable())
                    QObject::connect(b->lineEdit(), &QLineEdit::textEdited, [&c](const QString& s) { c.userSetText(fromQs(s)); });
                return b;
            }
            case ControlKind::ListBox: {
                auto* l = new QListWidget(parent);
                for (int32_t i = 0; i < c.listCount(); ++i) l->addItem(qs(c.list(i)));
                // A list index of -1 leaves no row current.
                l->setCurrentRow(c.listIndex());
                QObject::connect(l, &QListWidget::itemClicked, [&c, l](QListWidgetItem* item) { c.userSelect(l->row(item)); });
                return l;
            }
            case ControlKind::HScrollBar:
            case ControlKind::VScrollBar: {
                auto* s = new QScrollBar(spec.kind == ControlKind::HScrollBar ? Qt::Horizontal : Qt::Vertical, parent);
                // Qt wants the smaller bound first, while the control may have them reversed: min
                // 100 and max 0 give the range 0 to 100.
                s->setRange(std::min(spec.min, spec.max), std::max(spec.min, spec.max));
                s->setSingleStep(spec.smallChange);
                s->setPageStep(spec.largeChange);
                // Set after the range, as Qt clamps the value to the range in force, at first 0 to
                // 99.
                s->setValue(c.value().toLong());
                // A drag is reported apart from other movement: userDrag at each move of the thumb
                // and userRelease at its end. During the drag valueChanged fires too, so its
                // handler leaves out the time the slider is held down and handles arrows, page
                // clicks and keys.
                QObject::connect(s, &QScrollBar::sliderMoved, [&c](int v) { c.userDrag(v); });
                QObject::connect(s, &QScrollBar::sliderReleased, [&c] { c.userRelease(); });
                QObject::connect(s, &QScrollBar::valueChanged, [this, &c, s](int v) {
                    if (!updating_ && !s->isSliderDown()) c.userStep(v);
                });
                return s;
            }
            case ControlKind::Line: {
                const Rect& r = spec.rect;
                // Equal signs of width and height mean the line falls from left to right. Width
                // 300 with height -150 compares true with false, so down is false and the line
                // rises.
                bool down = (r.width >= 0) == (r.height >= 0);
                return new LineWidget(parent, down);
            }
            case ControlKind::FileView: {
                auto* v = new QTextBrowser(parent);
                showFile(v, c.location());
                return v;
            }
            case ControlKind::Form: break;
        }
        // A kind without a case of its own gets a plain, empty widget, so widgetOf has a real
        // pointer to place and register.
        return new QWidget(parent);
    }

    static void showFile(QTextBrowser* v, const String& path) {
        // No location shows an empty page, not an error.
        if (path.empty()) return v->clear();
        // The path may be written with a drive letter and backslashes; toLinuxPath turns it into
        // one that QFile can open.
        QFile f(QString::fromStdString(toLinuxPath(path)));
        // The failure is told inside the view, and the program runs on.
        if (!f.open(QIODevice::ReadOnly)) return v->setPlainText("The page cannot be displayed: " + qs(path));
        QString text = QString::fromUtf8(f.readAll());
        if (path.utf8().ends_with(".htm") || path.utf8().ends_with(".html")) v->setHtml(text);
        else v->setPlainText(text);
    }

    template <class F>
    void guard(F&& f) {
        // The former value is put back instead of false, so a guard inside another one does not
        // lift the outer one early.
        bool old = updating_;
        updating_ = true;
        f();
        updating_ = old;
    }

    // Carries one changed property from the control to its widget. A control whose form has no
    // window yet is passed over without loss, as widgetOf and create read the current state later.
    // The whole switch runs under guard, so the signals it sets off are not taken for input.
    void update(Control& c, Property p) {
        Form& form = c.form();
        auto it = windows_.find(&form);
        if (it == windows_.end()) return;
        auto wit = it->second.widgets.find(&c);
        if (wit == it->second.widgets.end()) return;
        QWidget* w = wit->second;
        guard([&] {
            switch (p) {
                case Property::Caption:
                    // QAbstractButton covers push buttons, option buttons and check boxes at once.
                    if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(qs(c.caption()));
                    else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(qs(c.caption()));
                    else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(qs(c.caption()));
                    break;
                case Property::Text:
                    if (auto* e = qobject_cast<QLineEdit*>(w)) {
                        // Equal text is left alone, because setting it would move the cursor to
                        // the end; that would disturb the user when the change being reported is
                        // the one just typed.
                        if (e->text() != qs(c.text())) e->setText(qs(c.text()));
                    } else if (auto* t = qobject_cast<QPlainTextEdit*>(w)) {
                        // Here too an equal text is skipped, as setPlainText resets the cursor and
                        // the undo history.
                        if (t->toPlainText() != qs(c.text())) t->setPlainText(qs(c.text()));
                    } else if (auto* b = qobject_cast<QComboBox*>(w)) {
                        if (b->isEditable()) b->setEditText(qs(c.text()));
                    }
                    break;
                case Property::Value:
                    if (auto* r = qobject_cast<QRadioButton*>(w)) r->setChecked(c.checked());
                    else if (auto* b = qobject_cast<QCheckBox*>(w))
                        b->setCheckState(c.value().toLong() == 2 ? Qt::PartiallyChecked
                                         : c.value().toLong() == 1 ? Qt::Checked
                                                                   : Qt::Unchecked);
                    else if (auto* s = qobject_cast<QScrollBar*>(w)) s->setValue(c.value().toLong());
                    break;
                case Property::Enabled: w->setEnabled(c.enabled()); break;
                case Property::Visible: w->setVisible(c.visible()); break;
                case Property::Locked:
                    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setReadOnly(c.locked());
                    else if (auto* t = qobject_cast<QPlainTextEdit*>(w)) t->setReadOnly(c.locked());
                    break;
                case Property::ListIndex:
                    if (auto* b = qobject_cast<QComboBox*>(w)) b->setCurrentIndex(c.listIndex());
                    else if (auto* l = qobject_cast<QListWidget*>(w)) l->setCurrentRow(c.listIndex());
                    break;
                case Property::List:
                    if (auto* b = qobject_cast<QComboBox*>(w)) {
                        QString text = b->currentText();
                        b->clear();
                        for (int32_t i = 0; i < c.listCount(); ++i) b->addItem(qs(c.list(i)));
                        // Clearing and refilling has changed both the selection and the edit text,
                        // so they are taken from the control again.
                        if (b->isEditable()) b->setEditText(qs(c.text()));
                        else b->setCurrentIndex(c.listIndex());
                    } else if (auto* l = qobject_cast<QListWidget*>(w)) {
                        l->clear();
                        for (int32_t i = 0; i < c.listCount(); ++i) l->addItem(qs(c.list(i)));
                        // The clear dropped the current row, so it is set again once the items are
                        // back.
                        l->setCurrentRow(c.listIndex());
                    }
                    break;
                // For a file view the location is the path, and the file is read again, even if
                // the path is the same. For any other widget it means the position and size.
                case Property::Location:
                    if (auto* v = qobject_cast<QTextBrowser*>(w)) showFile(v, c.location());
                    else {
                        Rect r = c.rect();
                        w->setGeometry(px(r.left), px(r.top), px(r.width), px(r.height));
                    }
                    break;
                case Property::Focus: w->setFocus(); break;
                case Property::FirstLine:
                    // The vertical bar of a QPlainTextEdit counts in lines and not in pixels, so
                    // the line number can serve as its value.
                    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) e->verticalScrollBar()->setValue(c.firstVisibleLine());
                    break;
            }
        });
    }

    // Unpacks the style number: bits 0 to 2 choose the buttons, bits 4 to 6 the icon, bits 8 and 9
    // the default button. The style 0x124 gives 4 for Yes and No, 2 for the question icon and 1
    // for the second button, No.
    int32_t showBox(const BoxRequest& box) {
        QMessageBox m;
        m.setWindowTitle(qs(box.title));
        m.setText(qs(box.text).replace("\r\n", "\n"));
        switch ((box.style >> 4) & 7) {
            case 1: m.setIcon(QMessageBox::Critical); break;
            case 2: m.setIcon(QMessageBox::Question); break;
            case 3: m.setIcon(QMessageBox::Warning); break;
            case 4: m.setIcon(QMessageBox::Information); break;
            default: m.setIcon(QMessageBox::NoIcon);
        }
        // Pairs each Qt button with the answer it stands for, in the order by which the default
        // button is counted.
        struct B {
            QMessageBox::StandardButton button;
            int32_t answer;
        };
        std::vector<B> buttons;
        switch (box.style & 7) {
            case vbOKCancel: buttons = {{QMessageBox::Ok, vbOK}, {QMessageBox::Cancel, vbCancel}}; break;
            case vbAbortRetryIgnore:
                buttons = {{QMessageBox::Abort, vbAbort}, {QMessageBox::Retry, vbRetry}, {QMessageBox::Ignore, vbIgnore}};
                break;
            case vbYesNoCancel:
                buttons = {{QMessageBox::Yes, vbYes}, {QMessageBox::No, vbNo}, {QMessageBox::Cancel, vbCancel}};
                break;
            case vbYesNo: buttons = {{QMessageBox::Yes, vbYes}, {QMessageBox::No, vbNo}}; break;
            case vbRetryCancel: buttons = {{QMessageBox::Retry, vbRetry}, {QMessageBox::Cancel, vbCancel}}; break;
            // An unknown set of buttons is treated as a lone OK, so the list is never empty and
            // the subtraction below cannot wrap.
            default: buttons = {{QMessageBox::Ok, vbOK}};
        }
        QMessageBox::StandardButtons all;
        for (const B& b : buttons) all |= b.button;
        m.setStandardButtons(all);
        // A default beyond the last button is drawn back to it: index 3 in a box with two buttons
        // becomes 1.
        size_t def = std::min<size_t>(size_t((box.style >> 8) & 3), buttons.size() - 1);
        m.setDefaultButton(buttons[def].button);
        // Runs an event loop of its own until the box closes, so other windows still repaint and
        // timers still fire meanwhile.
        int result = m.exec();
        for (const B& b : buttons)
            if (result == b.button) return b.answer;
        // Closed without a button: Cancel where there is one, else the default answer.
        for (const B& b : buttons)
            if (b.answer == vbCancel) return vbCancel;
        return buttons.size() == 1 ? buttons[0].answer : defaultBoxAnswer(box.style);
    }

    std::map<Form*, Window> windows_;
    // True while the program itself changes a widget; read by the handlers of textChanged and
    // valueChanged.
    bool updating_ = false;
    bool running_ = false;
    // Atomic because quit may be called on another thread than the one whose loops test it.
    std::atomic<bool> quitting_{false};
    int exitCode_ = 0;
};

// QApplication keeps referring to argc and argv for as long as it lives, so they are globals and
// not locals of the entry function.
int g_argc = 1;
char g_arg0[] = "trellis";
char* g_argv[] = {g_arg0, nullptr};

// Asked before a QApplication is made, because Qt ends the whole process when it cannot reach a
// display. It looks at the variables alone and does not try to connect.
bool haveDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform) return true;  // offscreen, minimal, vnc...: chosen on purpose
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (display && *display) || (wayland && *wayland);
}

}  // namespace
}  // namespace trellis::forms

// The run time's entry into this library. ownThread: the process has no window thread of its own (a
// component showing a box in a process that runs no dialog program): Qt gets a thread of its own.
extern "C" TRELLIS_EXPORT trellis::forms::Desktop* trellis_forms_qt_create(int ownThread, const char* script) {
    using namespace trellis::forms;
    // Null tells the loader that there is no Qt desktop to be had, and it falls back to the
    // headless one.
    if (!haveDisplay()) return nullptr;
    // Qt wants a private runtime directory; without one of the session's, the machine's serves.
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        try {
            std::string dir = trellis::machine::path("qt-runtime");
            // Mode 0700, as Qt expects a runtime directory open to its owner alone. The result is
            // not looked at, so a directory left from an earlier run serves as well.
            mkdir(dir.c_str(), 0700);
            setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
        } catch (...) {
        }
    }
    if (!ownThread) {
        // The thread that makes the QApplication becomes the window thread, so this has to be
        // called on the thread that later calls run.
        if (!QCoreApplication::instance()) new QApplication(g_argc, g_argv);
        return new QtDesktop(script ? script : "");
    }
    // Static because the detached thread uses them and is not tied to the life of this call.
    static std::mutex m;
    static std::condition_variable cv;
    static bool ready = false;
    std::thread([] {
        // Made inside the new thread, since the thread that creates the application also has to
        // run its event loop.
        new QApplication(g_argc, g_argv);
        // Otherwise closing the first box would end the event loop, and the next call through
        // onGui would wait for ever.
        QApplication::setQuitOnLastWindowClosed(false);
        {
            std::lock_guard lock(m);
            ready = true;
        }
        cv.notify_all();
        QApplication::exec();
    }).detach();
    std::unique_lock lock(m);
    // Waits until the application exists, because onGui asks for its thread. The condition covers
    // the case that the thread was ready before the wait began.
    cv.wait(lock, [] { return ready; });
    return new QtDesktop("");
}
