// Sheetlink: catches the spreadsheet's change event through a connection point. At load it takes the
// running spreadsheet application, its active sheet as a worksheet, and connects to the sheet's events;
// each Change appends the changed range's address and value to the log box. That sheet stays the watched
// one for the window's life. No handler catches errors: the run time reports them and the program ends.
#include "Sheetstand.h"
#include "forms/events.h"
#include "forms/forms.h"

using namespace trellis::forms;

namespace {

constexpr DISPID kChange = 0x609;   // DocEvents' Change(Target)
constexpr DISPID kAddress = 236;    // Range's Address
constexpr DISPID kDefault = 0;      // Range's default member: its value

const FormSpec kConnectionFrm = {
    .name = "ConnectionFrm",
    .caption = "Form1",
    .rect = {0, 0, 4740, 3540},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Label1", .kind = ControlKind::Label, .caption = "Excel Caption here...",
             .rect = {120, 120, 4455, 1335}},
            {.name = "Text1", .kind = ControlKind::TextBox, .rect = {120, 1680, 4455, 1575}, .multiLine = true,
             .locked = true, .scrollBars = ScrollBars::Vertical, .backColor = vbScrollBars},
        },
};

class ConnectionFrm : public Form {
public:
    ConnectionFrm() : Form(kConnectionFrm) {
        on(Event::Load, [this] { Form_Load(); });
        xlWorksheet_.on(kChange, [this](EventArguments& args) { xlWorksheet_Change(args.at(0)); });
    }

private:
    void Form_Load() {
        Variant xlApp = GetObject(std::nullopt, "excel.application");
        Variant sheet = Get(xlApp, "ActiveSheet");
        xlWorksheet_ = Set<_Worksheet>(sheet.object());
    }

    void xlWorksheet_Change(const Variant& target) {
        String address = Invoke(target, kAddress, CallType::Get).toString();
        Variant value = Invoke(target, kDefault, CallType::Get);
        Control& log = ctl("Text1");
        log.setText(log.text() + "New value for cell: " + address + " is: " + value.toString() + "\r\n");
    }

    WithEvents<_Worksheet> xlWorksheet_{DIID_DocEvents};
};

}  // namespace

int main(int argc, char** argv) { return runProgram<ConnectionFrm>(argc, argv); }
