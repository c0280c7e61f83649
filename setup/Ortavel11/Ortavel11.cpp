// Ortavel11: configures the events topic in one click: its application, the two event classes, the two
// subscribers and a persistent subscription for each.
#include "setup_frame.h"

using namespace trellis::forms;
using namespace catalogtools;
using namespace setup;

namespace {

// A row is one of two kinds. With InstallAsEvent set it is an event class and its last two fields
// stay empty. Otherwise it is a subscriber, SubscriptionName names its subscription and EventCLSID
// tells which event class it listens to.
struct SetupComponent {
    String Path, ProgID;
    bool InstallAsEvent = false;
    String SubscriptionName, EventCLSID;
};

struct SetupApplication {
    String Name;
    std::vector<SetupComponent> Components;
};

const String kQuote = u"\"";

class SetupForm : public SetupFrame {
public:
    SetupForm()
        : SetupFrame(setupFormSpec(
              "Quarrendon, Setup for Chapter 11",
              "Click the button below to configure the components used in the Chapter 11. New COM+ Applications "
              "will be added to the Catalog with relevant components. For association of Publisher Filters using "
              "the COM Admin objects, please see the Event Class Client Applications.",
              "Setup CH 11 Application && Components",
              {.window = {0, 0, 7845, 5475},
               .label = {120, 120, 7455, 735},
               .button = {2280, 840, 3375, 615},
               .log = {120, 1560, 7575, 3735}})) {
        on(Event::Load, [this] { Form_Load(); });
        on("CmdAdd", Event::Click, [this] { CmdAdd_Click(); });
    }

private:
    void Form_Load() {
        // Comes first because the table's paths are relative and the click resolves them against
        // the current directory.
        enterProgramDirectory();
        LoadSetupTable();
    }

    // Builds the single application row. Each subscriber comes after an event class, so with this
    // order both classes of a pair have been handled before the subscription is written. The outer
    // braces are the vector, the next pair its one row.
    void LoadSetupTable() {
        table_ = {{
            "Quarendale Chapter 11 (Events)",
            {
                {"..\\Heraldine\\c++\\Heraldine\\Debug\\Heraldine.dll", "Heraldine.TradeTicker.1", true, "", ""},
                {"..\\Heraldine\\c++\\Subscriber\\Listenvo.dll", "Listenvo.CppSubScribe", false,
                 "C++ Subscription Demo", "{858A98E7-EC63-4761-91DA-B848222B5836}"},
                {"..\\Heraldine\\Visual Basic\\Heraldine\\Heraldix.dll", "Heraldix.VBHeraldine", true, "", ""},
                {"..\\Heraldine\\Visual Basic\\Subscriber\\Listenby.dll", "Listenby.Listenbyr", false,
                 "Visual Basic Subscription Demo", "{59F91EA4-A5E9-4E17-86C8-A5B8C231D0A1}"},
            },
        }};
    }

    void CmdAdd_Click() {
        ctl("CmdAdd").setEnabled(false);
        // All four paths are collected and checked before the first catalog change, so a missing
        // file leaves the catalog as it was.
        std::vector<String> paths;
        for (const SetupApplication& row : table_)
            for (const SetupComponent& c : row.Components) paths.push_back(c.Path);
        // A missing file ends the click with the button left disabled.
        if (!checkFiles(paths)) return;

        for (const SetupApplication& row : table_) {
            String key = CreateApplication(row.Name);
            // CreateApplication has already reported the failure; without a key there is nothing
            // to install the components into.
            if (key.empty()) continue;
            for (const SetupComponent& c : row.Components) {
                // The result decides about the subscription, which needs the component to be in
                // the catalog. For the two event classes the work ends with the install.
                bool ok = AddComponent(key, c, "");
                // Not caught here: an error while the subscription is written ends the program.
                if (ok && !c.InstallAsEvent) CreateSubscription(key, c);
            }
        }
        ctl("CmdAdd").setEnabled(true);
        MsgBox("Setup for Chapter 11 complete.");
    }

    // Returns the application's key, or an empty string after a failure has been shown and logged.
    // Both settings are also written to an application that was already there, because the
    // callback does not test "added".
    String CreateApplication(const String& name) {
        try {
            bool added = false;
            String key = findOrAddApplication(name, [](ICatalogObject* app) {
                setValue(app, "ApplicationAccessChecksEnabled", false);
                setValue(app, "Authentication", int32_t(1));
            }, added);
            AppendLog(kQuote + name + kQuote +
                      (added ? " added to the Catalog. " : " already exists in the Catalog. "));
            return key;
        } catch (const RuntimeError& e) {
            MsgBox(Hex(e.number()) + ": " + e.description());
            AppendLog(kQuote + name + kQuote + " could NOT be added to the Catalog, " + vbCrLf + "Error: " +
                      Hex(e.number()) + "- " + e.description());
            return "";
        }
    }

    bool AddComponent(const String& key, const SetupComponent& c, const String& proxyStub) {
        // The fourth argument selects registration as an event class, and the text completes the
        // log message to match. Publishers create an event class, and COM+ passes its calls on to
        // the subscribers.
        if (c.InstallAsEvent)
            return installComponent(key, c.Path, proxyStub, true, " To the COM+ Catalog, as an EVENT Class. ");
        return installComponent(key, c.Path, proxyStub, false, " To the COM+ Catalog. ");
    }

    // Expects the component to be installed already and finds it again by ProgID. It then makes
    // two changes at two levels: access checks go off on the component, and a new subscription is
    // added below it. A component that is not found is logged and skipped, while catalog errors
    // pass to the caller.
    void CreateSubscription(const String& key, const SetupComponent& c) {
        comps_ = componentsOf(key);
        comp_ = firstWithProgId(comps_.get(), c.ProgID);
        if (!comp_) {
            AppendLog("Did not find a component with ProgID: " + c.ProgID);
            return;
        }
        // Pending in comps_ until that collection is saved at the end of the method.
        setValue(comp_.get(), "ComponentAccessChecksEnabled", false);
        // Subscriptions belong to one component, so its key selects the collection. The new entry
        // is added to this collection and not to comps_.
        subs_ = getCollection(comps_.get(), "SubscriptionsForComponent", objectKey(comp_.get()));
        populate(subs_.get());
        sub_ = add(subs_.get());
        setValue(sub_.get(), "Name", c.SubscriptionName);
        // Ties the subscription to its event class by class identifier. The subscriber's own
        // identity needs no property, since the entry sits below its component.
        setValue(sub_.get(), "EventCLSID", c.EventCLSID);
        // Each collection writes only its own pending changes: the first save stores the
        // subscription, the second the access-check setting of the component.
        saveChanges(subs_.get());
        saveChanges(comps_.get());
        AppendLog("Sucessfully created Subscription: " + kQuote + c.SubscriptionName + kQuote + " on component: " +
                  c.ProgID);
    }

    std::vector<SetupApplication> table_;
    // Working state of CreateSubscription, replaced for each subscriber.
    ComPtr<ICatalogCollection> comps_, subs_;
    ComPtr<ICatalogObject> comp_, sub_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<SetupForm>(argc, argv); }
