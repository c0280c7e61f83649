// Redressprobe: drives a transaction wrapper of the shape of _XMLWrapper over one account file and shows
// the file in a view. The user picks an operation, applies it, and commits or aborts; after an abort the
// view is refreshed a little over two seconds later, when the compensators have undone the changes.
//
// Its three settings come from Redressprobe.ini beside the program (see README.md).
#include "Redressmantle.h"
#include "base/guid.h"
#include "com/com.h"
#include "forms/forms.h"
#include "kernel/clock.h"
#include "kernel/sync.h"
#include "settings.h"

using namespace trellis::forms;

namespace {

const FormSpec kSpec{
    .name = "CRMTestApp",
    .caption = "Form1",
    .rect = {0, 0, 10155, 7785},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Frame2", .kind = ControlKind::Frame, .rect = {120, 120, 2655, 1815}},
            {.name = "Add", .kind = ControlKind::OptionButton, .caption = "Add Account",
             .rect = {240, 240, 2295, 315}, .parent = "Frame2", .value = 1},
            {.name = "Remove", .kind = ControlKind::OptionButton, .caption = "Remove  Account",
             .rect = {240, 615, 2295, 315}, .parent = "Frame2"},
            {.name = "Credit", .kind = ControlKind::OptionButton, .caption = "Credit Account",
             .rect = {240, 990, 2295, 315}, .parent = "Frame2"},
            {.name = "Debit", .kind = ControlKind::OptionButton, .caption = "Debit Account",
             .rect = {240, 1365, 2295, 315}, .parent = "Frame2"},
            {.name = "AccountLabel", .kind = ControlKind::Label, .caption = "Account Number",
             .rect = {3000, 240, 1815, 255}},
            {.name = "AccountText", .kind = ControlKind::TextBox, .rect = {4920, 180, 2055, 315}},
            {.name = "BalanceLabel", .kind = ControlKind::Label, .caption = "Starting Balance",
             .rect = {3000, 720, 1815, 255}},
            {.name = "BalanceText", .kind = ControlKind::TextBox, .rect = {4920, 660, 2055, 315}},
            {.name = "CreditLabel", .kind = ControlKind::Label, .caption = "Credit/Debit Amount",
             .rect = {3000, 1200, 1815, 255}, .enabled = false},
            {.name = "CreditText", .kind = ControlKind::TextBox, .rect = {4920, 1140, 2055, 315}, .enabled = false},
            {.name = "MakeChanges", .kind = ControlKind::CommandButton, .caption = "MakeChanges",
             .rect = {7680, 120, 2175, 495}},
            {.name = "Abort", .kind = ControlKind::CommandButton, .caption = "Abort", .rect = {7680, 720, 2175, 495}},
            {.name = "Commit", .kind = ControlKind::CommandButton, .caption = "Commit",
             .rect = {7680, 1320, 2175, 495}},
            {.name = "Frame1", .kind = ControlKind::Frame, .rect = {120, 2040, 9735, 5055}},
            {.name = "MyWeb", .kind = ControlKind::FileView, .rect = {120, 240, 9495, 4695}, .parent = "Frame1"},
        },
};

class CRMTestApp : public Form {
public:
    CRMTestApp() : Form(kSpec) {
        on(Event::Load, [this] { Form_Load(); });
        on("Add", Event::Click, [this] { showInputs(true, false); });
        on("Remove", Event::Click, [this] { showInputs(false, false); });
        on("Credit", Event::Click, [this] { showInputs(false, true); });
        on("Debit", Event::Click, [this] { showInputs(false, true); });
        on("MakeChanges", Event::Click, [this] { MakeChanges_Click(); });
        on("Abort", Event::Click, [this] { Abort_Click(); });
        on("Commit", Event::Click, [this] { Commit_Click(); });
    }

private:
    void Form_Load() {
        settings_ = redressprobe::readSettings(App.Path());
        ctl("MyWeb").navigate(settings_.accountFile);
    }

    void showInputs(bool balance, bool amount) {
        ctl("BalanceLabel").setEnabled(balance);
        ctl("BalanceText").setEnabled(balance);
        ctl("CreditLabel").setEnabled(amount);
        ctl("CreditText").setEnabled(amount);
    }

    // The account number as Basic reads the text into a Long: the leading number, rounded, error 6
    // outside the Long range.
    int32_t accountNumber() { return CLng(Variant(Val(ctl("AccountText").text()))); }

    _XMLWrapper* wrapper() {
        if (!wrapper_) {
            void* p = nullptr;
            HRESULT hr = CoCreateInstance(settings_.wrapperClsid, nullptr, CLSCTX_ALL, settings_.wrapperIid, &p);
            if (FAILED(hr)) throw creationError(hr);
            wrapper_ = ComPtr<_XMLWrapper>::adopt(static_cast<_XMLWrapper*>(p));
        }
        return wrapper_.get();
    }

    void call(HRESULT hr) { check(hr, wrapper_.get(), settings_.wrapperIid); }

    void MakeChanges_Click() {
        BSTR path = SysAllocStringLen(settings_.accountFile.u16().data(), UINT(settings_.accountFile.u16().size()));
        // Freed as it stands after the call: a callee may replace an [in, out] text.
        struct Free {
            BSTR* b;
            ~Free() { SysFreeString(*b); }
        } freePath{&path};
        if (ctl("Add").checked()) {
            int32_t account = accountNumber();
            double balance = Val(ctl("BalanceText").text());
            call(wrapper()->AddAccount(&account, &balance, &path));
        } else if (ctl("Remove").checked()) {
            int32_t account = accountNumber();
            call(wrapper()->RemoveAccount(&account, &path));
        } else if (ctl("Credit").checked()) {
            int32_t account = accountNumber();
            double amount = Val(ctl("CreditText").text());
            call(wrapper()->CreditAccount(&account, &amount, &path));
        } else if (ctl("Debit").checked()) {
            int32_t account = accountNumber();
            double amount = Val(ctl("CreditText").text());
            call(wrapper()->DebitAccount(&account, &amount, &path));
        }
        ctl("MyWeb").navigate(settings_.accountFile);
    }

    void Abort_Click() {
        call(wrapper()->Abort());
        // Elapsed time, not the time of day: the wait ends a little over two seconds after the call.
        ULONGLONG start = GetTickCount64();
        while (GetTickCount64() - start <= 2000) {
            DoEvents();
            if (programEnding()) return;
            Sleep(10);
        }
        ctl("MyWeb").navigate(settings_.accountFile);
    }

    void Commit_Click() { call(wrapper()->Commit()); }

    redressprobe::Settings settings_;
    trellis::ComPtr<_XMLWrapper> wrapper_;  // made by the first click that needs it
};

}  // namespace

int main(int argc, char** argv) { return runProgram<CRMTestApp>(argc, argv); }
