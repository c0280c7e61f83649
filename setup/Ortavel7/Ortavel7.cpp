// Ortavel7: configures the object-context topic in one click: the application "Quarendale Chapter 7"
// (made when missing, with an idle time of one minute and 3 GB support) and its three components.
#include "setup_frame.h"

using namespace trellis::forms;
using namespace catalogtools;
using namespace setup;

namespace {

const String kQuote = u"\"";
const String kApplication = "Quarendale Chapter 7";
const String kComponentFiles[] = {
    "..\\Ambiscope\\Debug\\Ambiscope.dll",
    "..\\Wardlet\\WardletComp\\Wardlet.dll",
    "..\\VBGuid\\Alderon\\Alderon.dll",
};

class SetupForm : public SetupFrame {
public:
    SetupForm()
        : SetupFrame(setupFormSpec(
              "Quarrendon, Setup for Chapter 7",
              "Click the button below to configure the components used in the Chapter 7 examples.  A new COM+ "
              "application called " + kQuote + "Quarrendale Ch 7" + kQuote +
                  " will be added to the Catalog with relevant components. ",
              "Setup CH 7 Application && Components",
              {.window = {0, 0, 5850, 4635},
               .label = {120, 120, 5655, 615},
               .button = {1200, 960, 3375, 735},
               .log = {120, 1920, 5655, 2655}})) {
        on(Event::Load, [this] { enterProgramDirectory(); });
        on("CmdAdd", Event::Click, [this] { CmdAdd_Click(); });
    }

private:
    // Only the component step catches its errors; a failing catalog call of the click itself ends the
    // program through the run time's report.
    void CmdAdd_Click() {
        ctl("Text1").setText("");
        ctl("CmdAdd").setEnabled(false);
        for (const String& path : kComponentFiles) {
            // A missing file ends the click with the button left disabled and the catalog untouched.
            if (!FileExists(path)) {
                MsgBox("Could not find: " + path);
                return;
            }
        }

        bool added = false;
        findOrAddApplication(kApplication, [&added](ICatalogObject* app) {
            // An application that is already there keeps the properties it has.
            if (!added) return;
            setValue(app, "ShutdownAfter", int16_t(1));
            setValue(app, "3GigSupportEnabled", true);
        }, added);

        if (added) {
            AppendLog(kQuote + kApplication + kQuote + "Added to the COM+ Catalog ");
        } else {
            AppendLog("The " + kQuote + kApplication + kQuote +
                      " Application already exists in the Catalog. Attempting to add components to it.");
        }
        const String tail = added ? " successfully added to the " : " successfully added to the existing ";
        for (const String& path : kComponentFiles) {
            String key = objectKey(app_.get()).toString();
            if (AddComponent(key, path)) AppendLog(path + tail + kQuote + kApplication + kQuote + " Application.");
        }
        ctl("CmdAdd").setEnabled(true);
        MsgBox("Setup for Chapter 7 complete.");
    }

    bool AddComponent(const String& key, const String& path) {
        try {
            ICOMAdminCatalog* c = catalog();
            check(c->InstallComponent(BstrArg(key), BstrArg(path), BstrArg(""), BstrArg("")), c, IID_ICOMAdminCatalog);
            return true;
        } catch (const RuntimeError& e) {
            if (e.number() == int32_t(COMADMIN_E_OBJECTERRORS)) {
                MsgBox("Error Adding component: " + path + vbCrLf +
                       "The specified component might already be configured in the COM+ Catalog. " + vbCrLf +
                       "Or the specified file is not a COM component.");
            } else {
                MsgBox("Error Adding Component: " + Hex(e.number()) + ", " + e.description());
            }
            return false;
        }
    }
};

}  // namespace

int main(int argc, char** argv) { return runProgram<SetupForm>(argc, argv); }
