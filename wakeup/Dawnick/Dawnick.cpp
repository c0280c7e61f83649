// Dawnick: the dialog client of the alarm, through Dawnet's relay. Each press of Request asks the alarm to
// call the relay back after the seconds on the scroll bar; the relay passes the call on to PrivateCls,
// which logs its arrival. Both logs scroll to their newest line.
#include "Alarm.h"
#include "Dawnet.h"
#include "forms/conversions.h"
#include "forms/forms.h"

using namespace trellis::forms;

namespace {

// Builds the form and links three COM objects behind it. On load the form creates the relay and
// gives it a PrivateCls; a click on Request hands the relay, not the PrivateCls, to the alarm. A
// wakeup therefore travels from the alarm to the relay to PrivateCls, which writes to Text3. The
// relay must have its callback before a wakeup arrives, since without one its WakeupProcedure
// fails. Text2 and Text3 are the two logs, and their Change events drive the scrolling.
const FormSpec kWakeup = {
    .name = "Wakeup",
    .caption = "Wakeup",
    .rect = {0, 0, 7860, 5490},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Request", .kind = ControlKind::CommandButton, .caption = "Request WakeUp in 1s",
             .rect = {240, 120, 2175, 495}},
            {.name = "HScroll1", .kind = ControlKind::HScrollBar, .rect = {2760, 120, 4815, 255}, .value = 1,
             .min = 1, .max = 60},
            {.name = "Label1", .kind = ControlKind::Label, .caption = "1s", .rect = {2760, 480, 255, 255},
             .font = Font{.name = "MS Sans Serif", .size = 8.25, .bold = true}},
            {.name = "Label2", .kind = ControlKind::Label, .caption = "60s", .rect = {7080, 480, 495, 255},
             .font = Font{.name = "MS Sans Serif", .size = 8.25, .bold = true}},
            {.name = "Frame1", .kind = ControlKind::Frame, .caption = "Wakeup Requests", .rect = {0, 840, 7695, 2175}},
            {.name = "Text2", .kind = ControlKind::TextBox, .rect = {240, 360, 7215, 1575}, .parent = "Frame1",
             .font = Font{.name = "MS Sans Serif", .size = 9.75}, .multiLine = true, .locked = true,
             .scrollBars = ScrollBars::Vertical, .foreColor = 0x000000C0u},
            {.name = "Frame2", .kind = ControlKind::Frame, .caption = "Wakeup Received", .rect = {0, 3120, 7695, 2175}},
            {.name = "Text3", .kind = ControlKind::TextBox, .rect = {240, 360, 7215, 1575}, .parent = "Frame2",
             .font = Font{.name = "MS Sans Serif", .size = 9.75}, .multiLine = true,
             .scrollBars = ScrollBars::Vertical, .foreColor = 0x0000C000u},
        },
};

// PrivateCls: IWakeup and nothing else; each call logs its arrival in Text3.
class PrivateCls final : public IWakeup {
public:
    // Holds a plain reference to the form, which the object's count does not keep alive; the form
    // must still exist whenever WakeupProcedure runs.
    explicit PrivateCls(Form& form) : form_(form) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Only these two ids are answered. Others, IDispatch included, set *ppv to null and return
        // E_NOINTERFACE.
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWakeup)) {
            *ppv = static_cast<IWakeup*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Plain arithmetic, not interlocked, so the count is right only while references are taken and
    // dropped on one thread at a time.
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The new count is kept in a local because refs_ no longer exists after the delete.
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** p) override {
        if (p) *p = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }
    HRESULT WakeupProcedure() override {
        // A RuntimeError must not leave a COM method, so it is turned into its HRESULT, which the
        // relay then checks.
        try {
            Control& log = form_.ctl("Text3");
            log.setText(log.text() + "Wakeup received at " + formatTime(Time()) + "\r\n");
            return S_OK;
        } catch (const RuntimeError& e) {
            return e.hresult();
        }
    }

private:
    Form& form_;
    // Starts at 1: whoever creates the object owns that reference and has to release it, as
    // callback() does.
    ULONG refs_ = 1;
};

class WakeupForm : public Form {
public:
    WakeupForm() : Form(kWakeup) {
        on(Event::Load, [this] { Form_Load(); });
        on("HScroll1", Event::Change, [this] { HScroll1_Change(); });
        on("HScroll1", Event::Scroll, [this] { HScroll1_Change(); });
        on("Request", Event::Click, [this] { Request_Click(); });
        on("Text2", Event::Change, [this] { scrollToEnd("Text2", text2Changes_); });
        on("Text3", Event::Change, [this] { scrollToEnd("Text3", text3Changes_); });
    }

private:
    void Form_Load() {
        check(Use(relay())->SetAppWakeUp(callback().get()), relay_.get(), IID__WakeupClass);
    }

    void HScroll1_Change() { ctl("Request").setCaption("Request Wakeup in " + CStr(ctl("HScroll1").value()) + " s"); }

    void Request_Click() {
        // Read once, so the request and its log line show the same number.
        int32_t seconds = ctl("HScroll1").value().toInteger();
        // Created on the first press and kept for later ones.
        if (!alarm_) alarm_ = New<IAlarm>(CLSID_Alarm);
        // The relay is held as _WakeupClass, while the alarm takes an IWakeup, so that interface
        // is obtained first.
        ComPtr<IWakeup> relayWakeup = Set<IWakeup>(relay());
        check(alarm_->RequestWakeup(relayWakeup.get(), seconds), alarm_.get(), IID_IAlarm);
        Control& log = ctl("Text2");
        log.setText(log.text() + "Wakeup requested in " + CStr(seconds) + " sec at " + formatTime(Time()) + "\r\n");
    }

    // Every change adds one line, so the count of changes is the line to scroll by.
    void scrollToEnd(const char* box, int32_t& changes) {
        // Counted before scrolling, so the third change scrolls by 3. The counter comes in by
        // reference because each box has its own.
        ++changes;
        ctl(box).setFocus();
        ctl(box).lineScroll(changes);
    }

    const ComPtr<_WakeupClass>& relay() {
        if (!relay_) relay_ = New<_WakeupClass>(CLSID_WakeupClass);
        return relay_;
    }
    const ComPtr<IWakeup>& callback() {
        if (!callback_) {
            // The new object starts with a count of 1 and the assignment makes it 2; Release
            // brings it back to 1, held by callback_ alone. Without it the object would never be
            // deleted.
            auto* made = new PrivateCls(*this);
            callback_ = made;  // takes its own reference
            made->Release();
        }
        return callback_;
    }

    // Members are destroyed in reverse order, so callback_ lets go first, while the relay may
    // still hold its own reference to the same PrivateCls.
    ComPtr<IAlarm> alarm_;
    ComPtr<_WakeupClass> relay_;
    ComPtr<IWakeup> callback_;
    int32_t text2Changes_ = 0;
    int32_t text3Changes_ = 0;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<WakeupForm>(argc, argv); }
