// Tallyform: the dialog client of both calculators. Its form Tallyon creates Tallyon's Calc and Tallyvex's
// Calc when it loads; the option buttons choose one, and the two buttons call ICalc::Add(1, 2) and
// IFinancial::GetPrimeRate on it through the interfaces' tables, showing the answers in message boxes.
#include "Tallyon.h"
#include "forms/forms.h"

using namespace trellis::forms;

namespace {

// Tallyvex's class and its default interface _Calc, as Tallyvex's type library names them.
constexpr CLSID kTallyvexCalc{0x11F36922, 0x9521, 0x4A1F, {0xB1, 0xA0, 0x4B, 0xEE, 0x7F, 0x4B, 0x1B, 0x95}};
constexpr IID kTallyvexDefault{0x8238C86F, 0x545E, 0x4A45, {0xB0, 0x09, 0x29, 0xBA, 0x56, 0x9E, 0x96, 0x63}};

const FormSpec kTallyon = {
    .name = "Tallyon",
    .caption = "Quarrendon, Chapter 1 -- Tallyon Application",
    .rect = {60, 345, 5415, 2910},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Frame1", .kind = ControlKind::Frame, .rect = {0, 0, 5295, 2775}},
            {.name = "ICalcBtn", .kind = ControlKind::CommandButton, .caption = "Call ICalc",
             .rect = {240, 360, 2175, 495}, .parent = "Frame1"},
            {.name = "IFincBtn", .kind = ControlKind::CommandButton, .caption = "Call IFinancial",
             .rect = {240, 840, 2175, 495}, .parent = "Frame1"},
            {.name = "CppOption", .kind = ControlKind::OptionButton, .caption = "Use the C++ Tallyon",
             .rect = {2880, 480, 1935, 255}, .parent = "Frame1", .value = 1},
            {.name = "VBOption", .kind = ControlKind::OptionButton, .caption = "Use the VB Tallyon",
             .rect = {2880, 840, 1935, 255}, .parent = "Frame1", .value = 0},
            {.name = "Label1", .kind = ControlKind::Label,
             .caption = "A simple VB application that calls the Tallyon component.", .rect = {480, 1920, 4335, 375},
             .parent = "Frame1", .alignment = Alignment::Center},
        },
};

class TallyonForm : public Form {
public:
    TallyonForm() : Form(kTallyon) {
        on(Event::Load, [this] { Form_Load(); });
        on("ICalcBtn", Event::Click, [this] { ICalcBtn_Click(); });
        on("IFincBtn", Event::Click, [this] { IFincBtn_Click(); });
    }

private:
    void Form_Load() {
        try {
            cppCalc_ = New<ICalc>(CLSID_Calc);
            vbCalc_ = New(kTallyvexCalc, kTallyvexDefault);
        } catch (const RuntimeError&) {
            // The system's text names Tallyon whichever calculator failed.
            MsgBox("Could not obtain the Tallyon object, make sure it is registered on the system.");
            End();
        }
    }

    // The calculator the option buttons choose.
    IUnknown* chosen() {
        if (ctl("CppOption").checked()) return cppCalc_.get();
        return vbCalc_.get();
    }

    void ICalcBtn_Click() {
        icalc_ = Set<ICalc>(chosen());
        int32_t sum = 0;
        check(Use(icalc_)->Add(1, 2, &sum), icalc_.get(), IID_ICalc);
        MsgBox("ICalc Add says 1+2 = " + CStr(sum));
    }

    void IFincBtn_Click() {
        ifinc_ = Set<IFinancial>(chosen());
        float rate = 0;
        check(Use(ifinc_)->GetPrimeRate(&rate), ifinc_.get(), IID_IFinancial);
        MsgBox("IFinancial GetPrimeRate says the Prime rate is " + CStr(rate));
    }

    ComPtr<ICalc> cppCalc_;
    ComPtr<IUnknown> vbCalc_;
    ComPtr<ICalc> icalc_;
    ComPtr<IFinancial> ifinc_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<TallyonForm>(argc, argv); }
