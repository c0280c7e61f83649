// Swapwell: finds a configured component by ProgID or CLSID, searching every COM+ application in catalog
// order, and writes its just-in-time activation, object pooling, synchronization and transaction settings.
#include "common/admin_calls.h"
#include "forms/forms.h"

using namespace trellis::forms;
using namespace catalogtools;

namespace {

// The position of a name is the value written to the catalog, so the order must not change:
// "Ignored " is 0 and "Requires New " is 4. Both level boxes show these same strings, trailing
// space included, and writeLevel looks the chosen text up here again.
const std::vector<String> kLevels = {"Ignored ", "None ", "Supported ", "Required ", "Requires New "};

// The texts of the four boxes are fixed starting choices, not the component's present settings.
// Pressing the button without touching them writes On for activation, Off for pooling and Required
// (3) for both synchronization and transactions.
const FormSpec kChangeFrm = {
    .name = "ChangeFrm",
    .caption = "Quarrendon, Change Component",
    .rect = {60, 345, 6675, 5760},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Frame1", .kind = ControlKind::Frame, .rect = {120, 0, 6315, 5235}},
            {.name = "IDCaption", .kind = ControlKind::Label,
             .caption = "Specify the ProgID of the Component whose settings you wish to modify. (ie: Tallyvex.Calc)",
             .rect = {240, 240, 5835, 495}, .parent = "Frame1"},
            {.name = "IDTxt", .kind = ControlKind::TextBox, .rect = {240, 780, 3735, 315}, .parent = "Frame1"},
            {.name = "ProgIDOption", .kind = ControlKind::OptionButton, .caption = "Use ProgID",
             .rect = {4200, 720, 1695, 255}, .parent = "Frame1", .value = 1},
            {.name = "CLSIDOption", .kind = ControlKind::OptionButton, .caption = "Use ClSID",
             .rect = {4200, 1020, 1695, 255}, .parent = "Frame1", .value = 0},
            {.name = "Frame2", .kind = ControlKind::Frame, .caption = "Component Settings",
             .rect = {240, 1440, 5835, 2775}, .parent = "Frame1"},
            {.name = "Label3", .kind = ControlKind::Label, .caption = "JustInTimeActivation:",
             .rect = {240, 360, 2055, 255}, .parent = "Frame2"},
            {.name = "CmbJIT", .kind = ControlKind::ComboBox, .text = "On", .rect = {2400, 315, 2175, 315},
             .parent = "Frame2", .items = {"On", "Off"}},
            {.name = "Label4", .kind = ControlKind::Label, .caption = "Object Pooling:", .rect = {240, 960, 2055, 255},
             .parent = "Frame2"},
            {.name = "CmbObject", .kind = ControlKind::ComboBox, .text = "Off", .rect = {2400, 915, 2175, 315},
             .parent = "Frame2", .items = {"On", "Off"}},
            {.name = "Label5", .kind = ControlKind::Label, .caption = "Synchronization:", .rect = {240, 1560, 2055, 255},
             .parent = "Frame2"},
            {.name = "CmbSync", .kind = ControlKind::ComboBox, .text = "Required ", .rect = {2400, 1515, 2175, 315},
             .parent = "Frame2", .items = kLevels},
            {.name = "Label7", .kind = ControlKind::Label, .caption = "Transactions:", .rect = {240, 2160, 2055, 255},
             .parent = "Frame2"},
            {.name = "CmbTrans", .kind = ControlKind::ComboBox, .text = "Required ", .rect = {2400, 2115, 2175, 315},
             .parent = "Frame2", .items = kLevels},
            {.name = "Command1", .kind = ControlKind::CommandButton, .caption = "Change Component Settings",
             .rect = {1800, 4440, 2655, 495}, .parent = "Frame1"},
        },
};

const String kProgIdPrompt =
    "Specify the ProgID of the Component whose settings you wish to modify. (ie: Tallyvex.Calc)";
const String kClsidPrompt =
    "Specify the CLSID of the Component whose settings you wish to modify. (ie: "
    "{11F36922-9521-4A1F-B1A0-4BEE7F4B1B95} )";

// Only the catalog object is reused from one click to the next. The collections and the component
// found are replaced at every click, so each change starts from a fresh search.
class ChangeForm : public Form {
public:
    ChangeForm() : Form(kChangeFrm) {
        on(Event::Load, [this] { Form_Load(); });
        on("ProgIDOption", Event::Click, [this] { ctl("IDCaption").setCaption(kProgIdPrompt); });
        on("CLSIDOption", Event::Click, [this] { ctl("IDCaption").setCaption(kClsidPrompt); });
        on("Command1", Event::Click, [this] { Command1_Click(); });
    }

private:
    void Form_Load() {
        ctl("IDCaption").setCaption(kProgIdPrompt);
        ctl("IDTxt").setText("Tallyvex.Calc");
    }

    // Searches first and writes afterwards, so an empty identifier or a component that is not
    // found leaves the catalog untouched. Errors raised during the search or by the property
    // writes pass out of this method; only the save has a handler.
    void Command1_Click() {
        String id = ctl("IDTxt").text();
        if (id.empty()) {
            MsgBox("Please specify a ProgID or CLSID");
            return;
        }
        // Read once, so that the property compared in the search and the wording of the not-found
        // message agree.
        bool byProgId = ctl("ProgIDOption").checked();

        if (!catalog_) catalog_ = newCatalog();
        // Fetched anew at each click, so applications added or removed since the last one are
        // taken into account. A catalog collection holds no objects until it is populated, which
        // is why populate comes before each enumeration.
        apps_ = getCollection(catalog_.get(), "Applications");
        populate(apps_.get());
        // Forget the previous click's result. Otherwise a search that finds nothing would pass the
        // test after the loop and change the component found before.
        components_ = nullptr;
        component_ = nullptr;
        for (const ComPtr<ICatalogObject>& app : items(apps_.get())) {
            // Components are reached through their application: the key of the current application
            // selects which related collection the parent returns.
            ComPtr<ICatalogCollection> components = getCollection(apps_.get(), "Components", objectKey(app.get()));
            populate(components.get());
            for (const ComPtr<ICatalogObject>& c : items(components.get())) {
                // The text is compared as typed, without trimming. The catalog gives a CLSID in
                // braces, so it has to be entered in the form the prompt shows.
                if (value(c.get(), byProgId ? "ProgID" : "CLSID").toString() == id) {
                    // Keep the collection together with its object: values set on the object stay
                    // pending until SaveChanges is called on the collection it came from.
                    components_ = components;
                    component_ = c;
                    break;
                }
            }
            // The inner break leaves only one application's components; this one ends the whole
            // search, so the first match in catalog order is the one changed.
            if (component_) break;
        }
        if (!component_) {
            MsgBox((byProgId ? "A configured component with ProgID: " : "A configured component with CLSID: ") + id +
                   " was not found.");
            return;
        }

        // These four calls only alter the object in memory. Nothing reaches the catalog before the
        // save below, which submits them together.
        writeSwitch("JustInTimeActivation", ctl("CmbJIT").text());
        writeSwitch("ObjectPoolingEnabled", ctl("CmbObject").text());
        writeLevel("Synchronization", ctl("CmbSync").text());
        writeLevel("Transaction", ctl("CmbTrans").text());

        try {
            // The returned count of changes is not used; reaching the next line means that no
            // error was raised.
            saveChanges(components_.get());
            MsgBox("Changes successfully made to the component.");
        } catch (const RuntimeError& e) {
            // This code says that individual objects were refused, not that the save as a whole
            // broke down, hence the hint about incompatible settings. Other errors are shown with
            // their number and description.
            if (e.number() == int32_t(COMADMIN_E_OBJECTERRORS)) {
                MsgBox("There was an error making the changes to the component. " + vbCrLf +
                       "One of the settings may be incompatible with the component." + vbCrLf +
                       "Remember that VB objects (as of this writing) do NOT support object pooling.");
            } else {
                MsgBox("Error making changes to component: " + Hex(e.number()) + ":" + e.description());
            }
        }
    }

    // "On" and "Off", and nothing else, after trimming; any other text leaves the setting as it is.
    void writeSwitch(const String& property, const String& text) {
        String t = Trim(text);
        if (t == "On") setValue(component_.get(), property, true);
        else if (t == "Off") setValue(component_.get(), property, false);
    }

    // The five levels by their trimmed names, as 0 to 4.
    void writeLevel(const String& property, const String& text) {
        // Both sides are trimmed, so the spaces at the end of the list's entries do not matter:
        // "Supported " matches at index 2, and 2 is written. Text that matches no entry writes
        // nothing.
        String t = Trim(text);
        for (size_t i = 0; i < kLevels.size(); ++i) {
            if (t == Trim(kLevels[i])) {
                setValue(component_.get(), property, int32_t(i));
                return;
            }
        }
    }

    ComPtr<ICOMAdminCatalog> catalog_;
    ComPtr<ICatalogCollection> apps_;
    // Set together with component_ or left null with it; the save relies on the two belonging
    // together.
    ComPtr<ICatalogCollection> components_;
    ComPtr<ICatalogObject> component_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<ChangeForm>(argc, argv); }
