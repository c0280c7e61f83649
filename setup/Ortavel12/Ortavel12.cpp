// Ortavel12: configures the security topic in one click: three applications with role checks off and
// packet authentication, two of them under the accounts that the user types in; the components of each;
// and the roles of the first with "Everyone" in "Everyone Role".
#include "setup_frame.h"

using namespace trellis::forms;
using namespace catalogtools;
using namespace setup;

namespace {

struct SetupComponent {
    String Path, ProgID;
};

// AddRoles asks for the three roles. Identity and Password start empty in the table and are filled
// from the form at each click. An empty Identity means that the application's account is left
// alone.
struct SetupApplication {
    String Name;
    std::vector<SetupComponent> Components;
    bool AddRoles = false;
    String Identity, Password;
};

const String kQuote = u"\"";

// Takes the common setup form and adds a frame with the account fields. The frame ends at 1560 +
// 2175 = 3735, just above the log at 3960, so moving or enlarging one of them affects the other.
FormSpec ortavel12Spec() {
    FormSpec spec = setupFormSpec(
        "Quarrendon, Setup for Chapter 12",
        "Click the button below to configure the components used in the Chapter 12. New COM+ Applications will be "
        "added to the Catalog with relevant components. For association of Publisher Filters using the COM Admin "
        "objects, please see the Event Class Client Applications.",
        "Setup CH 12 Application && Components",
        {.window = {0, 0, 7815, 6840},
         .label = {120, 120, 7455, 735},
         .button = {2400, 960, 3375, 615},
         .log = {120, 3960, 7575, 2655}});
    // Frame1 comes before the controls that name it as parent, and their positions count from the
    // frame's corner, not from the window's. CmdAdd_Click reads the four text boxes by name, so a
    // renamed box must be renamed there too.
    std::vector<ControlSpec> accounts = {
        {.name = "Frame1", .kind = ControlKind::Frame, .rect = {120, 1560, 7695, 2175}},
        {.name = "Label2", .kind = ControlKind::Label, .caption = "UserID #1:", .rect = {240, 360, 855, 255},
         .parent = "Frame1"},
        {.name = "UserID1", .kind = ControlKind::TextBox, .text = "DOMAIN\\UserID1", .rect = {1080, 340, 2535, 285},
         .parent = "Frame1"},
        {.name = "Label4", .kind = ControlKind::Label, .caption = "User #1 Password:", .rect = {3840, 360, 1455, 255},
         .parent = "Frame1"},
        {.name = "UserPassword1", .kind = ControlKind::TextBox, .rect = {5280, 340, 2055, 285}, .parent = "Frame1",
         .passwordChar = "*"},
        {.name = "Label3", .kind = ControlKind::Label, .caption = "UserID #2:", .rect = {240, 720, 855, 255},
         .parent = "Frame1"},
        {.name = "UserID2", .kind = ControlKind::TextBox, .text = "DOMAIN\\UserID2", .rect = {1080, 720, 2535, 285},
         .parent = "Frame1"},
        {.name = "Label5", .kind = ControlKind::Label, .caption = "User #2 Password:", .rect = {3840, 720, 1455, 255},
         .parent = "Frame1"},
        {.name = "UserPassword2", .kind = ControlKind::TextBox, .rect = {5280, 720, 2055, 285}, .parent = "Frame1",
         .passwordChar = "*"},
        {.name = "Label6", .kind = ControlKind::Label,
         .caption = "Some of the Chapter 12 examples (ie: Cloaking) require that some of the components run under "
                    "different User Identities then the current logged on user.  Please provide two such identities "
                    "above.   The program will install two COM+ Applications that run under these identities. ",
         .rect = {360, 1320, 7095, 735}, .parent = "Frame1"},
    };
    spec.controls.insert(spec.controls.end(), accounts.begin(), accounts.end());
    return spec;
}

class SetupForm : public SetupFrame {
public:
    SetupForm() : SetupFrame(ortavel12Spec()) {
        on(Event::Load, [this] { Form_Load(); });
        on("CmdAdd", Event::Click, [this] { CmdAdd_Click(); });
    }

private:
    void Form_Load() {
        enterProgramDirectory();
        LoadSetupTable();
    }

    // The order of the rows is part of the contract: the click writes the two accounts into rows 1
    // and 2 by index. A row inserted before them would shift the accounts to the wrong
    // applications.
    void LoadSetupTable() {
        table_ = {
            {"Quarendale Chapter 12 (Security)",
             {{"..\\Visual Basic\\SecurityContext\\VBSecurityContext\\Wardlet.dll", ""}},
             true,
             "",
             ""},
            {"SecurityApp1 (Quarendale Chapter 12)",
             {{"..\\Visual Basic\\SecurityBoundary\\SecurityA\\Bastion.dll", ""},
              {"..\\Visual Basic\\Impersonate\\ImpersonateComponent\\Mimicorvex.dll", ""},
              {"..\\c++\\Cloaking\\Mimicor1\\Debug\\Mimicor1.dll", ""}},
             false,
             "",
             ""},
            {"SecurityApp2 (Quarendale Chapter 12)",
             {{"..\\Visual Basic\\SecurityBoundary\\SecurityB\\Rampell.dll", ""},
              {"..\\c++\\Cloaking\\Mimicor2\\Debug\\Mimicor2.dll", ""}},
             false,
             "",
             ""},
        };
    }

    // No error handling here: an error of AddUserToRole ends the program through the run time's report.
    void CmdAdd_Click() {
        ctl("CmdAdd").setEnabled(false);
        // Surrounding spaces are cut off, so an entry of blanks counts as missing. Only emptiness
        // is tested here; a wrong account or password shows up later, when the catalog refuses it
        // in CreateApplication.
        String user1 = Trim(ctl("UserID1").text());
        String password1 = Trim(ctl("UserPassword1").text());
        String user2 = Trim(ctl("UserID2").text());
        String password2 = Trim(ctl("UserPassword2").text());
        if (user1.empty() || password1.empty() || user2.empty() || password2.empty()) {
            MsgBox("You must provide two User Accounts and their passwords for the Chapter 12 setup.");
            ctl("CmdAdd").setEnabled(true);
            return;
        }
        // Row 0 gets no account and keeps an empty Identity. The values are replaced at each
        // click, so corrected entries take effect on the next try.
        table_[1].Identity = user1;
        table_[1].Password = password1;
        table_[2].Identity = user2;
        table_[2].Password = password2;

        // Gathers 1 + 3 + 2 = 6 paths, so that one missing file stops the click before any
        // application is added.
        std::vector<String> paths;
        for (const SetupApplication& row : table_)
            for (const SetupComponent& c : row.Components) paths.push_back(c.Path);
        if (!checkFiles(paths)) {
            // The accounts stay in the form, and the user can click again once the file is in
            // place.
            ctl("CmdAdd").setEnabled(true);
            return;
        }

        for (const SetupApplication& row : table_) {
            String key = CreateApplication(row);
            // A failed application loses its components and roles, but the rows after it are still
            // handled.
            if (key.empty()) continue;
            // The result is not used: roles belong to the application, so they are created even
            // when a component could not be installed.
            for (const SetupComponent& c : row.Components) AddComponent(key, c, "");
            // Set for the first row only. Traders and HeadTraders are created without members; the
            // key of the third role is kept because a user is added to it.
            if (row.AddRoles) {
                CreateRole(key, "Traders");
                CreateRole(key, "HeadTraders");
                String roleKey = CreateRole(key, "Everyone Role");
                // An empty key means that the role could not be created. Both keys are plain
                // strings, so the compiler would not notice if they were swapped: the role's key
                // comes first, the application's second.
                if (!roleKey.empty()) AddUserToRole(roleKey, key, "Everyone");
            }
        }
        ctl("CmdAdd").setEnabled(true);
        MsgBox("Setup for Chapter 12 complete.");
    }

    // Finds or adds the application and returns its key, or an empty string on failure. It takes
    // the whole row because the callback also needs the account. Existing applications get the
    // settings as well, so running the setup again with another account replaces the old one.
    String CreateApplication(const SetupApplication& row) {
        try {
            bool added = false;
            String key = findOrAddApplication(row.Name, [&row](ICatalogObject* app) {
                setValue(app, "ApplicationAccessChecksEnabled", false);
                setValue(app, "Authentication", int32_t(4));
                // Without this test, the first application would have its identity overwritten
                // with an empty string. Account and password are set together, since COM+ needs
                // both to start the application under that user.
                if (!row.Identity.empty()) {
                    setValue(app, "Identity", row.Identity);
                    setValue(app, "Password", row.Password);
                }
            }, added);
            AppendLog(kQuote + row.Name + kQuote +
                      (added ? " added to the Catalog. " : " already exists in the Catalog. "));
            return key;
        } catch (const RuntimeError&) {
            AppendLog(kQuote + row.Name + kQuote + " could NOT be added to the Catalog, " + vbCrLf +
                      "Ensure the provided UserIDs and Passwords are correct");
            return "";
        }
    }

    bool AddComponent(const String& key, const SetupComponent& c, const String& proxyStub) {
        return installComponent(key, c.Path, proxyStub, false, " To the COM+ Catalog. ");
    }

    // Returns the key of the role with this name and adds the role only when the search finds
    // none. A repeated setup therefore keeps the existing role and writes no log line for it. An
    // empty string reports a failure that has already been logged.
    String CreateRole(const String& appKey, const String& roleName) {
        try {
            apps_ = getCollection(catalog(), "Applications");
            populate(apps_.get());
            // Roles exist per application, so appKey selects the collection. The same role name in
            // another application is a different role and is not found here.
            roles_ = getCollection(apps_.get(), "Roles", appKey);
            populate(roles_.get());
            for (const ComPtr<ICatalogObject>& role : items(roles_.get())) {
                if (value(role.get(), "Name").toString() == roleName) {
                    role_ = role;
                    return objectKey(role.get()).toString();
                }
            }
            role_ = add(roles_.get());
            setValue(role_.get(), "Name", roleName);
            // Until this save the new role exists only in the collection in memory. Its key is
            // read after the saves, when AddUserToRole can find the role in a newly fetched
            // collection.
            saveChanges(roles_.get());
            saveChanges(apps_.get());
            AppendLog("Added: " + kQuote + roleName + kQuote + " role to COM+ Application.");
            return objectKey(role_.get()).toString();
        } catch (const RuntimeError& e) {
            AppendLog("Could not add " + roleName + " to COM+ Application: " + Hex(e.number()) + ": " +
                      e.description());
            return "";
        }
    }

    // Goes down three levels, each chosen by a key from the level above: the applications, the
    // roles of appKey, the users of roleKey. All collections are fetched again, so a role that
    // CreateRole has just saved is included.
    void AddUserToRole(const String& roleKey, const String& appKey, const String& userName) {
        apps_ = getCollection(catalog(), "Applications");
        populate(apps_.get());
        roles_ = getCollection(apps_.get(), "Roles", appKey);
        populate(roles_.get());
        users_ = getCollection(roles_.get(), "UsersInRole", roleKey);
        populate(users_.get());
        // A user who is already in the role ends the method with nothing changed, so a second run
        // does not add the same entry twice.
        for (const ComPtr<ICatalogObject>& entry : items(users_.get()))
            if (value(entry.get(), "User").toString() == userName) return;
        user_ = add(users_.get());
        // The account name is the whole entry. "Everyone" is the Windows group, so adding it
        // covers its members without listing them.
        setValue(user_.get(), "User", userName);
        saveChanges(users_.get());
        AppendLog("Added User: " + kQuote + userName + kQuote + " to Role.");
    }

    // Filled on load and completed with the accounts at each click, so the typed passwords stay in
    // memory while the form exists.
    std::vector<SetupApplication> table_;
    // Shared working state of CreateRole and AddUserToRole. Both fetch the collections afresh at
    // the start, so neither relies on what the other left here.
    ComPtr<ICatalogCollection> roles_, users_;
    ComPtr<ICatalogObject> role_, user_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<SetupForm>(argc, argv); }
