// Heraldixcall: the publisher of the automation event class VBHeraldine. It fires StockPriceChanged on a
// new event object, plainly or through the automation publisher filter attached at run time, and tells
// the user what the event system answered.
#include "EventSystem.h"
#include "Heraldix.h"
#include "forms/forms.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

// The automation publisher filter, known to this program only by identifier.
constexpr CLSID CLSID_VBFilter = {0x669FAFF7, 0x0A2C, 0x4CDF, {0xBF, 0xA7, 0xC1, 0xD7, 0x4B, 0x1D, 0xEA, 0x53}};

// The top bit is clear here and in kNoSubscribers, so both are success codes: they pass check and
// come back as the result of fire. kAllSubscribersFailed has the bit set and arrives as a
// RuntimeError instead.
constexpr HRESULT kSomeSubscribersFailed = 0x00040200;
constexpr HRESULT kAllSubscribersFailed = HRESULT(0x80040201);
constexpr HRESULT kNoSubscribers = 0x00040202;

// The texts given here for StockSymbol and StockPrice are only placeholders, since Form_Load
// replaces both when the form loads.
const FormSpec kHeraldixcall = {
    .name = "Heraldixcall",
    .caption = "Quarrendon, Chapter 11 -- VB Event Class Client",
    .rect = {0, 0, 5655, 5250},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Label3", .kind = ControlKind::Label,
             .caption = "This Application allows you to execute the VB Event class, which will fire any subscribers "
                        "to that event (Run the Ortavel11 program to create such a subscription).  In addition, this "
                        "application allows you to associate the VB Event class with a publisher filter at run time. "
                        "UNLIKE the C++ Event class application however, this application does NOT allow you to make "
                        "a permanent filter association using the COM Admin objects.  Consult Chapter 11 for the "
                        "reason. ",
             .rect = {120, 120, 5535, 1695}, .font = Font{.bold = true}, .foreColor = vbWindowText,
             .backColor = vbScrollBars},
            {.name = "Frame3", .kind = ControlKind::Frame, .rect = {0, 1920, 5535, 1695}},
            {.name = "JustRun", .kind = ControlKind::CommandButton, .caption = "1.)", .rect = {240, 360, 495, 495},
             .parent = "Frame3"},
            {.name = "Label5", .kind = ControlKind::Label,
             .caption = "Run the StockPriceChanged  method of the VB Event Class", .rect = {840, 480, 4335, 255},
             .parent = "Frame3"},
            {.name = "AssociateIE", .kind = ControlKind::CommandButton, .caption = "2.)",
             .rect = {240, 960, 495, 495}, .parent = "Frame3"},
            {.name = "Label4", .kind = ControlKind::Label,
             .caption = "Associate the VB Event Class with VBFilter using IEventControl and run the StockPriceChanged "
                        "method of the Event Class.",
             .rect = {840, 1065, 4575, 480}, .parent = "Frame3"},
            {.name = "Frame4", .kind = ControlKind::Frame, .rect = {0, 3600, 5535, 1455}},
            {.name = "Label1", .kind = ControlKind::Label, .caption = "Stock Symbol:", .rect = {120, 360, 1335, 255},
             .parent = "Frame4"},
            {.name = "StockSymbol", .kind = ControlKind::TextBox, .text = " ", .rect = {1200, 360, 2295, 405},
             .parent = "Frame4"},
            {.name = "Label2", .kind = ControlKind::Label, .caption = "Stock Price", .rect = {120, 840, 1215, 255},
             .parent = "Frame4"},
            {.name = "StockPrice", .kind = ControlKind::TextBox, .rect = {1200, 840, 2295, 405}, .parent = "Frame4"},
            {.name = "Option1", .kind = ControlKind::OptionButton, .caption = "StockPriceChanged",
             .rect = {3600, 360, 1815, 495}, .parent = "Frame4"},
            {.name = "Option2", .kind = ControlKind::OptionButton, .caption = "BondPriceChanged",
             .rect = {3600, 840, 1815, 375}, .parent = "Frame4"},
        },
};

class BstrArg {
public:
    explicit BstrArg(const String& s) : b_(s.toBstr()) {}
    // SysFreeString ignores a null pointer, so an argument without a string needs no test.
    ~BstrArg() { SysFreeString(b_); }
    // Each object is the sole owner of its BSTR; a copy would lead to a second free.
    BstrArg(const BstrArg&) = delete;
    BstrArg& operator=(const BstrArg&) = delete;
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

// Both buttons create a new event object and fire through the same helper, but report differently:
// JustRun_Click tells partial failure and missing subscribers apart, while AssociateIE_Click shows
// only errors that are thrown.
class HeraldixcallForm : public Form {
public:
    HeraldixcallForm() : Form(kHeraldixcall) {
        on(Event::Load, [this] { Form_Load(); });
        on("JustRun", Event::Click, [this] { JustRun_Click(); });
        on("AssociateIE", Event::Click, [this] { AssociateIE_Click(); });
    }

private:
    void Form_Load() {
        ctl("StockSymbol").setText("DQE");
        ctl("StockPrice").setText("1.00");
    }

    // StockPriceChanged with the boxes' inputs; its result code, success codes included.
    HRESULT fire(_VBHeraldine* event) {
        // The conversion happens inside fire, which both callers run within a try block, so a
        // RuntimeError raised here is shown in the same way as one from the event call.
        double price = CDbl(Variant(ctl("StockPrice").text()));
        return check(event->StockPriceChanged(BstrArg(ctl("StockSymbol").text()), price), event, IID__VBHeraldine);
    }

    void JustRun_Click() {
        // Created before the try block, so a failure to create the object does not reach the
        // messages below, which concern the firing alone.
        ComPtr<_VBHeraldine> event = New<_VBHeraldine>(CLSID_VBHeraldine);
        HRESULT result = S_OK;
        try {
            result = fire(event.get());
        } catch (const RuntimeError& e) {
            // The error number carries the failing HRESULT; converting it back allows the
            // comparison with kAllSubscribersFailed.
            result = HRESULT(e.number());
            // Releases the event object before the message box opens, so it is not held while the
            // user reads.
            event.reset();
            if (result == kAllSubscribersFailed) {
                MsgBox("Error executing event class. All of the subscribers failed.");
            } else {
                MsgBox("Error executing event class. " + Hex(Variant(e.number())) + ": " + e.description());
            }
            return;
        }
        event.reset();
        // Reached only when fire did not throw. Success codes other than these two, S_OK among
        // them, show nothing.
        if (result == kSomeSubscribersFailed) {
            MsgBox("Error executing event class. Some of the subscribers failed.");
        } else if (result == kNoSubscribers) {
            MsgBox("Error executing event class.  There are not subscribers.");
        }
    }

    void AssociateIE_Click() {
        ComPtr<_VBHeraldine> event;
        // The filter keeps the event object it was initialised with; the event object lets go of the filter
        // when the click is done, so that the two do not keep each other alive.
        bool attached = false;
        auto detach = [&] {
            // The flag guards control_, which may still be null or belong to an earlier click when
            // an early step fails. The result is not checked, so that cleaning up inside the catch
            // block raises no new error.
            if (attached) control_->SetPublisherFilter(BstrArg(""), nullptr);
            attached = false;
        };
        try {
            event = New<_VBHeraldine>(CLSID_VBHeraldine);
            // Made on the first click and reused afterwards; Initialize below ties it to the event
            // object of the present click.
            if (!filter_) filter_ = Set<IPublisherFilter>(New(CLSID_VBFilter, IID_IPublisherFilter));
            // As a member, control_ keeps its reference to this click's event object even after
            // event.reset(), until a later click assigns a new one.
            control_ = Set<IEventControl>(event);
            check(control_->SetPublisherFilter(BstrArg(""), filter_.get()), control_.get(), IID_IEventControl);
            // Set only once the filter is really attached, and before Initialize, so that a
            // failure in Initialize or in the firing still detaches it.
            attached = true;
            check(filter_->Initialize(BstrArg(""), event.get()), filter_.get(), IID_IPublisherFilter);
            // The returned success code is dropped; only a thrown failure leads to a message here.
            fire(event.get());
            detach();
            event.reset();
        } catch (const RuntimeError& e) {
            // Detaching comes before the message box, so the filter and the event object are
            // already separated while the box is open.
            detach();
            event.reset();
            MsgBox(Hex(Variant(e.number())) + " - " + e.description());
        }
    }

    ComPtr<IPublisherFilter> filter_;
    ComPtr<IEventControl> control_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<HeraldixcallForm>(argc, argv); }
