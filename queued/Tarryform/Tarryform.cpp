// Tarryform: fills a new accumulator (Numerelle's NumberClass or Retentia's VBPersistantClass) with 1 to N
// and hands it to a queued call of Tarryhold's Tarryholde, which shows its average and sum on the
// receiving side.
#include "Numerelle.h"
#include "Retentia.h"
#include "Tarryhold.h"
#include "complus/comadmin_errors.h"
#include "forms/forms.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

// Label2 starts at "500" to match NumAmt's starting value, since nothing writes the label before
// the first scroll. The control names are the keys that the handlers and ctl() use, so a rename
// has to be made in both places.
const FormSpec kQPerisistenceFrm = {
    .name = "QPerisistenceFrm",
    .caption = "Quarrendon, Queued Persistent App",
    .rect = {0, 0, 4410, 4395},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "VBSend", .kind = ControlKind::CommandButton,
             .caption = "Send VB persistent object to Queued Component", .rect = {240, 240, 3855, 735}},
            {.name = "CppSend", .kind = ControlKind::CommandButton,
             .caption = "Send C++ persistent object to Queued Component", .rect = {240, 1200, 3855, 735}},
            {.name = "NumAmt", .kind = ControlKind::HScrollBar, .rect = {240, 2280, 3855, 255}, .value = 500,
             .min = 5, .max = 10000},
            {.name = "Label1", .kind = ControlKind::Label, .caption = "Number of Numbers in Persistent Object:",
             .rect = {240, 2760, 2895, 255}},
            {.name = "Label2", .kind = ControlKind::Label, .caption = "500", .rect = {3240, 2760, 855, 255},
             .alignment = Alignment::Right},
        },
};

// Holds one recorder for its whole life but makes a new accumulator for each send, so a click
// never sends numbers left by an earlier one.
class TarryForm : public Form {
public:
    TarryForm() : Form(kQPerisistenceFrm) {
        on(Event::Load, [this] { Form_Load(); });
        on("CppSend", Event::Click, [this] { CppSend_Click(); });
        on("VBSend", Event::Click, [this] { VBSend_Click(); });
        on("NumAmt", Event::Scroll, [this] { NumAmt_Scroll(); });
    }

private:
    // Creates all three objects up front, so that a missing class or an unqueued application is
    // reported before a button can be clicked.
    void Form_Load() {
        try {
            cpp_ = New<INumberClass>(CLSID_NumberClass);
            vb_ = New<_VBPersistantClass>(CLSID_VBPersistantClass);
            // The queue: moniker yields a recorder in place of a live Tarryholde: calls made on it
            // are stored and replayed later, so their result tells only how the recording went.
            recorder_ = Set<_Tarryholde>(GetObject(String("queue:/new:Tarryhal.Tarryholde"), "").object());
        } catch (const RuntimeError& e) {
            // The cast turns the HRESULT constant into a signed 32-bit number, to be compared with
            // the error's number.
            if (e.number() == int32_t(COMQC_E_APPLICATION_NOT_QUEUED)) {
                MsgBox("Either The Taryholde component has not been configured as a queued component, or" + vbCrLf +
                       "the COM+ Application is resides in has not been Queue Enabled. " + vbCrLf +
                       "Either mark manually rectify this, or run the Ortavel10 program.");
            } else {
                MsgBox(Hex(Variant(e.number())) + ": " + e.description());
            }
            // recorder_ is set last, so it is still empty after any failure above and neither
            // button could send; the program ends after either message.
            End();
        }
    }

    // The scroll bar's value, as the clicks read it (never the label).
    int32_t amount() { return ctl("NumAmt").value().toLong(); }

    // Adds the numbers one call at a time, then passes the whole object in a single call. With n =
    // 5 it holds 1, 2, 3, 4, 5, for which the receiver shows average 3 and sum 15.
    void CppSend_Click() {
        cpp_ = New<INumberClass>(CLSID_NumberClass);
        int32_t n = amount();
        for (i_ = 1; i_ <= n; ++i_) check(cpp_->AddNumber(double(i_)), cpp_.get(), IID_INumberClass);
        check(Use(recorder_)->GetInfoCplus(cpp_.get()), recorder_.get(), IID__Tarryholde);
        cpp_ = nullptr;
    }

    // Takes the same path as CppSend_Click with the other class and GetInfoVB. At the starting
    // value of 500 the average is 250.5 and the sum 125250.
    void VBSend_Click() {
        vb_ = New<_VBPersistantClass>(CLSID_VBPersistantClass);
        int32_t n = amount();
        for (i_ = 1; i_ <= n; ++i_) check(vb_->AddNumber(double(i_)), vb_.get(), IID__VBPersistantClass);
        check(Use(recorder_)->GetInfoVB(vb_.get()), recorder_.get(), IID__Tarryholde);
        vb_ = nullptr;
    }

    void NumAmt_Scroll() { ctl("Label2").setCaption(CStr(ctl("NumAmt").value())); }

    ComPtr<INumberClass> cpp_;
    ComPtr<_VBPersistantClass> vb_;
    ComPtr<_Tarryholde> recorder_;
    int16_t i_ = 0;  // the loop counter: N is at most 10000
};

}  // namespace

int main(int argc, char** argv) { return runProgram<TarryForm>(argc, argv); }
