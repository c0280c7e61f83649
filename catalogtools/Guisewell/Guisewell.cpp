// Guisewell: makes a COM+ application run under the account typed in, then asks COM+ to start it,
// repeating the request while the remote call fails (start_retries.h). The password goes into the
// catalog and nowhere else: no box shows it.
#include "Guisewell/start_retries.h"
#include "common/admin_calls.h"
#include "forms/forms.h"

using namespace trellis::forms;
using namespace catalogtools;

namespace {

const FormSpec kIdentityFrm = {
    .name = "IdentityFrm",
    .caption = "Quarrendon, Application Identity Change",
    .rect = {60, 345, 6195, 4290},
    .startUpPosition = StartUpPosition::WindowsDefault,
    .controls =
        {
            {.name = "Frame1", .kind = ControlKind::Frame, .rect = {120, 0, 5835, 3765}},
            {.name = "Label2", .kind = ControlKind::Label, .caption = "Application to Change",
             .rect = {240, 360, 2175, 255}, .parent = "Frame1"},
            {.name = "ApplicationTxt", .kind = ControlKind::TextBox, .rect = {2520, 300, 3015, 315}, .parent = "Frame1"},
            {.name = "Label3", .kind = ControlKind::Label, .caption = "New Account Identity",
             .rect = {240, 840, 2175, 255}, .parent = "Frame1"},
            {.name = "AccountTxt", .kind = ControlKind::TextBox, .rect = {2520, 780, 3015, 315}, .parent = "Frame1"},
            {.name = "Label4", .kind = ControlKind::Label, .caption = "Account Password",
             .rect = {240, 1320, 2175, 255}, .parent = "Frame1"},
            {.name = "PasswordTxt", .kind = ControlKind::TextBox, .rect = {2520, 1260, 3015, 315}, .parent = "Frame1",
             .passwordChar = "*"},
            {.name = "Command1", .kind = ControlKind::CommandButton, .caption = "Change Application Identity",
             .rect = {1560, 1860, 2655, 495}, .parent = "Frame1"},
            {.name = "Label1", .kind = ControlKind::Label,
             .caption = "A program that shuts down the specified Application (if it is running), configures it such "
                        "that it runs under the specified account, and restarts it. ",
             .rect = {240, 2580, 5355, 855}, .parent = "Frame1", .alignment = Alignment::Center},
        },
};

// A click works in two phases: the catalog change, whose errors are shown and end the click, and
// then the start request, which is made only once the new identity has been saved.
class IdentityForm : public Form {
public:
    IdentityForm() : Form(kIdentityFrm) {
        on(Event::Load, [this] { ctl("ApplicationTxt").setText("Quarendale Chapter6"); });
        on("Command1", Event::Click, [this] { Command1_Click(); });
    }

private:
    void Command1_Click() {
        String application = ctl("ApplicationTxt").text();
        if (application.empty() || ctl("AccountTxt").text().empty() || ctl("PasswordTxt").text().empty()) {
            MsgBox("Please specify a valid COM+ Application, Account and Password");
            return;
        }

        try {
            // The catalog object is kept for later clicks, while the collection is fetched and
            // filled anew each time, so applications added since the last click are found.
            if (!catalog_) catalog_ = newCatalog();
            apps_ = getCollection(catalog_.get(), "Applications");
            populate(apps_.get());
            // Without this reset, a match left from an earlier click would pass the test below
            // even when the name typed now is not in the catalog.
            app_ = nullptr;
            for (const ComPtr<ICatalogObject>& app : items(apps_.get())) {
                // The search stops at the first match, so where several applications share the
                // name only the first one listed is changed.
                if (value(app.get(), "Name").toString() == application) {
                    app_ = app;
                    break;
                }
            }
            if (!app_) {
                MsgBox("The Specified Application could not be Found.");
                End();
            }
            setValue(app_.get(), "Identity", ctl("AccountTxt").text());
            setValue(app_.get(), "Password", ctl("PasswordTxt").text());
            // The two values set above are only pending in the collection; this call writes them
            // to the catalog together. It must come before the start request, or the application
            // would start under its old identity.
            saveChanges(apps_.get());
        } catch (const RuntimeError& e) {
            if (e.number() == int32_t(COMADMIN_E_USERPASSWDNOTVALID))
                MsgBox("The User Account and Password given are invalid.");
            else
                MsgBox(Hex(e.number()) + ": " + e.description());
            // Leaves before the start phase, so the retry text about a changed identity cannot
            // appear after a failed change.
            return;
        }

        // The lambda turns a failed HRESULT into the RuntimeError that startWithRetries inspects.
        // Two unavailable-server failures followed by a success give "Tried 3 time(s)"; after ten
        // such failures the counter reaches 11 and the text says the restart failed. It runs
        // outside the try above because startWithRetries handles these errors itself.
        MsgBox(guisewell::startWithRetries(application, attempts_, [&] {
            check(catalog_->StartApplication(BstrArg(application)), catalog_.get(), IID_ICOMAdminCatalog);
        }));
    }

    ComPtr<ICOMAdminCatalog> catalog_;
    ComPtr<ICatalogCollection> apps_;
    ComPtr<ICatalogObject> app_;
    // Passed by reference and set back to 1 at the start of every run, so counts do not add up
    // across clicks.
    int16_t attempts_ = 0;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<IdentityForm>(argc, argv); }
