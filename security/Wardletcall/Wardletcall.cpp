// Wardletcall: runs the two operations of a security-context class named by its settings: the list of the
// security call context's items (shown by the component) and a trade that the component checks by role.
//
// Settings: Wardletcall.ini beside the program, lines `ClassID = {...}` and `InterfaceID = {...}` (blank
// lines and lines starting with ';' or '#' are skipped); a missing file or key keeps the default.
#include <fstream>
#include <optional>
#include <string>

#include "base/guid.h"
#include "forms/forms.h"

using namespace trellis::forms;
using trellis::ComPtr;

namespace {

// The operations the class answers, in the slots of its interface after IDispatch's seven. The program
// knows the interface only by the identifier of its setting, so it calls the slots through the table itself
// (the first word of the interface pointer), each with the interface pointer first.
constexpr size_t kSecurityInfoSlot = 7;
constexpr size_t kEnterTradeSlot = 8;

template <class Fn>
Fn slot(IUnknown* itf, size_t index) {
    void** table = *reinterpret_cast<void***>(itf);
    return reinterpret_cast<Fn>(table[index]);
}

HRESULT securityinfo(IUnknown* itf) {
    return slot<HRESULT (*)(IUnknown*)>(itf, kSecurityInfoSlot)(itf);
}
HRESULT EnterTrade(IUnknown* itf, BSTR* cusip, int32_t* qty, double* price) {
    return slot<HRESULT (*)(IUnknown*, BSTR*, int32_t*, double*)>(itf, kEnterTradeSlot)(itf, cusip, qty, price);
}

constexpr CLSID kDefaultClass = {0xC93119CE, 0xA895, 0x4FE0, {0xA9, 0x47, 0x7B, 0x93, 0x9F, 0xE9, 0xD1, 0xB2}};
constexpr IID kDefaultInterface = {0xF115A6FF, 0x03DE, 0x4099, {0x82, 0xF6, 0x26, 0xE8, 0xF2, 0x4A, 0xB9, 0x10}};

struct Settings {
    CLSID classId = kDefaultClass;
    IID interfaceId = kDefaultInterface;
};

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// A value that is no identifier is error 13 (type mismatch), reported by the run time at Load.
Settings readSettings(const std::string& file) {
    Settings settings;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trimmed(line.substr(0, eq));
        std::string value = trimmed(line.substr(eq + 1));
        GUID* target = key == "ClassID" ? &settings.classId : key == "InterfaceID" ? &settings.interfaceId : nullptr;
        if (!target) continue;
        std::optional<GUID> g = trellis::parseGuid(value);
        if (!g) throw RuntimeError(vbErrTypeMismatch);
        *target = *g;
    }
    return settings;
}

const String kHelp = vbCrLf + "Make sure the SecurityContext component is properly configured in the COM+ Catalog. " +
                     vbCrLf + "Either configure it manually or run the Ortavel12 program.";

const FormSpec kVBSecurityClientFrm = {
    .name = "VBSecurityClientFrm",
    .caption = "Quarrendon, Chapter 12 -- Wardletcall",
    .rect = {0, 0, 5145, 3210},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Label1", .kind = ControlKind::Label,
             .caption = "This application demonstrates the SecurityContext component that displays role based "
                        "security information using the SecurityContext interface.  It also demonstrates "
                        "programmatic role based security using the SecurityContext interface. ",
             .rect = {120, 120, 4815, 1095}, .font = Font{.bold = true}},
            {.name = "Frame1", .kind = ControlKind::Frame, .rect = {0, 1320, 5055, 1695}},
            {.name = "Command1", .kind = ControlKind::CommandButton, .caption = "1.)", .rect = {120, 240, 615, 495},
             .parent = "Frame1"},
            {.name = "Label2", .kind = ControlKind::Label, .caption = "Run the SecurityInfo() method",
             .rect = {960, 360, 3135, 375}, .parent = "Frame1"},
            {.name = "Command2", .kind = ControlKind::CommandButton, .caption = "2.)", .rect = {120, 960, 615, 495},
             .parent = "Frame1"},
            {.name = "Label3", .kind = ControlKind::Label,
             .caption = "Run the EnterTrade() method which uses programmtic role based security. ",
             .rect = {960, 960, 3975, 495}, .parent = "Frame1"},
        },
};

class VBSecurityClientFrm : public Form {
public:
    VBSecurityClientFrm() : Form(kVBSecurityClientFrm) {
        on(Event::Load, [this] { Form_Load(); });
        on("Command1", Event::Click, [this] { Command1_Click(); });
        on("Command2", Event::Click, [this] { Command2_Click(); });
    }

private:
    void Form_Load() {
        settings_ = readSettings(toLinuxPath(App.Path() + "\\Wardletcall.ini"));
        object_ = New(settings_.classId, settings_.interfaceId);
    }

    // The number shown is the failed call's HRESULT (a refused trade is 800A0046), else the error's own.
    static String errorNumber(const RuntimeError& e, HRESULT hr) {
        return FAILED(hr) ? Hex(Variant(int32_t(hr))) : Hex(e.number());
    }

    void Command1_Click() {
        HRESULT hr = S_OK;
        try {
            hr = securityinfo(object_.get());
            check(hr, object_.get(), settings_.interfaceId);
        } catch (const RuntimeError& e) {
            MsgBox("Error executing SecurityInfo(): " + errorNumber(e, hr) + ":" + e.description() + kHelp);
        }
    }

    void Command2_Click() {
        HRESULT hr = S_OK;
        try {
            BSTR cusip = String("Somecusip").toBstr();
            int32_t qty = 500;
            double price = 1.5;
            hr = EnterTrade(object_.get(), &cusip, &qty, &price);
            SysFreeString(cusip);
            check(hr, object_.get(), settings_.interfaceId);
        } catch (const RuntimeError& e) {
            MsgBox("Error executing EnterTrade(): " + errorNumber(e, hr) + ":" + e.description() + kHelp);
        }
    }

    Settings settings_;
    ComPtr<IUnknown> object_;  // the interface of the interface setting
};

}  // namespace

int main(int argc, char** argv) { return runProgram<VBSecurityClientFrm>(argc, argv); }
