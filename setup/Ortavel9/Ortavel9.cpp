// Ortavel9: configures the compensating resource manager topic in one click: the application with the CRM
// switched on, the two component libraries, and the transaction, synchronization and just-in-time
// activation of their three classes.
#include "setup_frame.h"

using namespace trellis::forms;
using namespace catalogtools;
using namespace setup;

namespace {

const String kQuote = u"\"";
// This text is both searched for and written as the name of a new application, so a second run
// finds what the first one added. The comparison is of whole strings, case included.
const String kApplication = "Quarendale Chapter 9 (CRM)";
// Both paths are relative to the current directory, so they lead to the right files once the load
// handler has moved to the program's own directory.
const String kComponentFile1 = "..\\CRMComponent\\Redressa.dll";
const String kComponentFile2 = "..\\CRMWrapper\\Redressmantle.dll";

class SetupForm : public SetupFrame {
public:
    SetupForm()
        : SetupFrame(setupFormSpec(
              "Quarrendon, Setup for Chapter 9",
              "Click the button below to configure the components used in the Chapter 9 (the  CRM).  A new COM+ "
              "application called \"Quarrendale Ch 9\" will be added to the Catalog with relevant components. ",
              "Setup CH 9 Application && Components",
              {.window = {0, 0, 5850, 4635},
               .label = {120, 120, 5655, 615},
               .button = {1200, 960, 3375, 735},
               .log = {120, 1920, 5655, 2655}})) {
        on(Event::Load, [this] { enterProgramDirectory(); });
        on("CmdAdd", Event::Click, [this] { CmdAdd_Click(); });
    }

private:
    // Runs in fixed order: files checked, application found or added, libraries installed, then
    // three classes configured. The later steps read the inherited apps_ and app_, so neither
    // AddComponent nor ConfigureComponent can come before the search.
    void CmdAdd_Click() {
        ctl("Text1").setText("");
        ctl("CmdAdd").setEnabled(false);
        // One file at a time; a missing one ends the click with the button left disabled.
        for (const String& path : {kComponentFile1, kComponentFile2}) {
            if (!FileExists(path)) {
                MsgBox("Could not find: " + path);
                return;
            }
        }

        // Not caught: a failing catalog call here ends the program through the run time's box.
        apps_ = getCollection(catalog(), "Applications");
        // A catalog collection holds no objects until it is populated; without this the search
        // would miss an existing application and add a second one.
        populate(apps_.get());
        // The member outlives a click, so a find from an earlier click is dropped before the
        // search; otherwise it would pass for a match.
        app_ = nullptr;
        for (const ComPtr<ICatalogObject>& app : items(apps_.get())) {
            if (objectName(app.get()).toString() == kApplication) {
                app_ = app;
                break;
            }
        }
        if (app_) {
            // An application that already exists gets this one property; its ShutdownAfter stays
            // as found.
            setValue(app_.get(), "CRMEnabled", true);
            saveChanges(apps_.get());
            AppendLog("The " + kQuote + kApplication + kQuote +
                      " Application already exists in the Catalog. Attempting to add components to it.");
            // A library that fails to install doesn't stop the loop, and the second is still
            // tried.
            for (const String& path : {kComponentFile1, kComponentFile2}) {
                String key = objectKey(app_.get()).toString();
                if (AddComponent(key, path))
                    AppendLog(path + " successfully added to the existing " + kQuote + kApplication + kQuote +
                              " Application.");
            }
        } else {
            app_ = add(apps_.get());
            setValue(app_.get(), "Name", kApplication);
            setValue(app_.get(), "ShutdownAfter", int16_t(1));
            setValue(app_.get(), "CRMEnabled", true);
            // The new application must be saved before the loop below, since the install call
            // finds its target in the catalog by key.
            saveChanges(apps_.get());
            AppendLog(kQuote + kApplication + kQuote + "Added to the COM+ Catalog ");
            for (const String& path : {kComponentFile1, kComponentFile2}) {
                String key = objectKey(app_.get()).toString();
                if (AddComponent(key, path))
                    AppendLog(path + " successfully added to the " + kQuote + kApplication + kQuote + " Application.");
            }
        }

        // These run whatever AddComponent returned, so classes installed by an earlier run still
        // get their settings.
        ConfigureComponent("Redressa.XMLCompensatorVB", 1);
        ConfigureComponent("Redressa.XMLWorkerVB", 2);
        ConfigureComponent("Redressmantle.XMLWrapper", 3);

        ctl("CmdAdd").setEnabled(true);
        MsgBox("Setup for Chapter 9 complete.");
    }

    // The frame's component step, which logs its failures; a success is logged by the click.
    bool AddComponent(const String& key, const String& path) {
        return installComponentLoggingFailure(key, path, "", false);
    }

    void ConfigureComponent(const String& progId, int16_t kind) {
        // The collection is fetched anew on each call, so it includes classes that the install
        // step has just added.
        comps_ = componentsOf(objectKey(app_.get()).toString());
        comp_ = firstWithProgId(comps_.get(), progId);
        if (!comp_) {
            AppendLog("Component: " + progId + " not found.");
            return;
        }
        // Kind 1 differs from the others in Transaction and in having just-in-time activation off;
        // kinds 2 and 3 share one set of values.
        switch (kind) {
            case 1:
                setValue(comp_.get(), "Transaction", int32_t(1));
                setValue(comp_.get(), "Synchronization", int32_t(3));
                setValue(comp_.get(), "JustInTimeActivation", false);
                break;
            case 2:
            case 3:
                setValue(comp_.get(), "Transaction", int32_t(3));
                setValue(comp_.get(), "Synchronization", int32_t(3));
                setValue(comp_.get(), "JustInTimeActivation", true);
                break;
            default: break;
        }
        // A save that fails is logged and the next class still has its turn. The property writes
        // above stand outside the try, so their errors leave the click.
        try {
            saveChanges(comps_.get());
            AppendLog(progId + " component successfully configured.");
        } catch (const RuntimeError&) {
            AppendLog("Problem configuring " + progId + " component.");
        }
    }

    ComPtr<ICatalogCollection> comps_;
    ComPtr<ICatalogObject> comp_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<SetupForm>(argc, argv); }
