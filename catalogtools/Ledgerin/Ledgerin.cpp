// Ledgerin: creates a COM+ application of the given name, or reuses one of that name when the user says
// so, and installs one component library into it.
#include <filesystem>
#include <fstream>

#include "common/admin_calls.h"
#include "forms/forms.h"

using namespace trellis::forms;
using namespace catalogtools;

namespace {

const FormSpec kAddApplication = {
    .name = "AddApplication",
    .caption = "Quarrendon, Add Application/Component",
    .rect = {60, 345, 6195, 3915},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Frame1", .kind = ControlKind::Frame, .rect = {120, 60, 5835, 1575}},
            {.name = "Label2", .kind = ControlKind::Label, .caption = "Application to Add:",
             .rect = {240, 360, 1815, 255}, .parent = "Frame1"},
            {.name = "ApplicationTxt", .kind = ControlKind::TextBox, .rect = {2160, 300, 3495, 315}, .parent = "Frame1"},
            {.name = "Label3", .kind = ControlKind::Label, .caption = "Component to Add:",
             .rect = {240, 960, 1815, 255}, .parent = "Frame1"},
            {.name = "ComponentTxt", .kind = ControlKind::TextBox, .rect = {2160, 900, 3495, 315}, .parent = "Frame1"},
            {.name = "CmdAdd", .kind = ControlKind::CommandButton, .caption = "Add Application/Component",
             .rect = {1560, 1800, 3015, 495}},
            {.name = "Label1", .kind = ControlKind::Label,
             .caption = "A program that adds an Application and Component to the Com+ Catalog.",
             .rect = {240, 2520, 5595, 615}, .alignment = Alignment::Center},
        },
};

const String kQuote = u"\"";

// True when the path names a file with something in it that can be read. The check looks and leaves
// everything as it found it: it creates no file and removes none, not even an empty one.
bool FileExists(const String& path) {
    // Each failure, including a path that cannot be resolved, comes back as false, so the caller
    // needs just one message for an unusable file.
    try {
        std::filesystem::path p = resolveFilePath(path);
        std::error_code ec;
        // The error_code overloads report failure through ec instead of throwing. A directory is
        // not a regular file and is refused here.
        if (!std::filesystem::is_regular_file(p, ec)) return false;
        auto size = std::filesystem::file_size(p, ec);
        // ec has to be tested as well as the size: on failure file_size returns the largest
        // possible value, which would pass for a file with content.
        if (ec || size == 0) return false;
        // Opening the file for reading shows that access is allowed, which its size alone does
        // not. The temporary stream closes it again at once.
        return std::ifstream(p, std::ios::binary).is_open();
    } catch (const RuntimeError&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// CmdAdd_Click picks or creates the application, and AddComponent installs into it by key. The key
// matters because this form itself can create several applications with one name.
class AddApplicationForm : public Form {
public:
    AddApplicationForm() : Form(kAddApplication) {
        on(Event::Load, [this] { Form_Load(); });
        on("CmdAdd", Event::Click, [this] { CmdAdd_Click(); });
    }

private:
    void Form_Load() {
        ctl("ApplicationTxt").setText("Quarendale Chapter 6");
        ctl("ComponentTxt").setText("..\\..\\Chapter1\\Tallyon\\VB\\Tallyvex.dll");
        // A relative component path is taken from the program's own directory, wherever it was started.
        ChDrive(App.Path());
        // ChDir does not switch the current drive, so ChDrive goes with it: started from C: with
        // the program on D:, ChDir alone would leave relative paths resolving on C:.
        ChDir(App.Path());
    }

    void CmdAdd_Click() {
        String application = ctl("ApplicationTxt").text();
        String component = ctl("ComponentTxt").text();
        if (component.empty() || application.empty()) {
            MsgBox("Please specify an Application name, component location and component ProgID");
            return;
        }
        if (!FileExists(component)) {
            MsgBox("The specified component: " + component + " does not exist. " +
                   "Please specify a valid component to add.");
            return;
        }

        if (!catalog_) catalog_ = newCatalog();
        apps_ = getCollection(catalog_.get(), "Applications");
        populate(apps_.get());

        // Every application with the name is offered in turn. With two of them, answering No twice
        // shows two boxes and then falls through to creating a third.
        for (const ComPtr<ICatalogObject>& app : items(apps_.get())) {
            if (objectName(app.get()).toString() != application) continue;
            app_ = app;
            int32_t answer = MsgBox(
                "An Application of the same name already exists, add the specified component to the already "
                "existing Application",
                vbYesNo);
            if (answer == vbYes) {
                // AddComponent has already shown its own box on failure, so only success is
                // reported here. The return applies either way: a failed install into the chosen
                // application must not go on to create a new one.
                if (AddComponent(objectKey(app_.get()).toString(), component))
                    MsgBox("Component successfully added to the existing " + kQuote + application + kQuote);
                return;
            }
        }

        // No application of that name, or the user wants none of them: a further one of that name.
        app_ = add(apps_.get());
        setValue(app_.get(), "Name", application);
        // This is the idle time in minutes before the server process is shut down, so 0 asks for
        // no delay.
        setValue(app_.get(), "ShutdownAfter", int16_t(0));
        setValue(app_.get(), "3GigSupportEnabled", true);
        // The new application exists only in the collection until this save. It has to be in the
        // catalog before AddComponent can install into it. If that install fails, the application
        // stays in the catalog without the component.
        saveChanges(apps_.get());
        String appKey = objectKey(app_.get()).toString();
        if (AddComponent(appKey, component)) MsgBox("Component successfully added to " + kQuote + application + kQuote);
    }

    // Returns true on success; a run-time error is shown here and becomes false, so callers add
    // only their own success text.
    bool AddComponent(const String& appKey, const String& path) {
        try {
            if (!catalog_) catalog_ = newCatalog();
            // The application is given by key, then the component file; the last two arguments are
            // the places for a separate type library and proxy/stub library.
            check(catalog_->InstallComponent(BstrArg(appKey), BstrArg(path), BstrArg(""), BstrArg("")), catalog_.get(),
                  IID_ICOMAdminCatalog);
            return true;
        } catch (const RuntimeError& e) {
            // COM+ uses this code for errors on individual objects in general and does not say
            // which occurred, so the box names two likely causes.
            if (e.number() == int32_t(COMADMIN_E_OBJECTERRORS)) {
                MsgBox("Error Adding component. " + vbCrLf +
                       "The specified component might already be configured in the COM+ Catalog. " + vbCrLf +
                       "Or the specified file is not a COM component.");
            } else {
                MsgBox("Error Adding Component: " + Hex(e.number()) + ", " + e.description());
            }
            return false;
        }
    }

    ComPtr<ICOMAdminCatalog> catalog_;
    ComPtr<ICatalogCollection> apps_;
    ComPtr<ICatalogObject> app_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<AddApplicationForm>(argc, argv); }
