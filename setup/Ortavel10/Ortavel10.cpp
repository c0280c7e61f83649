// Ortavel10: configures the two queued topics in one click: the copier's message queue, four queue-enabled
// applications, their queued components and the queued interface of each.
#include "MSMQ.h"
#include "setup_frame.h"

using namespace trellis::forms;
using namespace catalogtools;
using namespace setup;

namespace {

// One component to install. Path feeds both the file check and the installer, ProgID finds the
// component in the catalog after the install, and InterfaceName is compared with the catalog's
// interface names. The table fills these fields by position, so their order matters.
struct SetupComponent {
    String Path, ProgID, InterfaceName;
};

// Name is what the application is found or added under. Components are installed in the order in
// which they are listed.
struct SetupApplication {
    String Name;
    std::vector<SetupComponent> Components;  // empty: a row whose loop visits nothing
};

const String kQuote = u"\"";
// The public and private forms of one queue on the local computer. The queue has the same name as
// the last application in the table, so a rename has to be made in all three places.
const String kPublicQueue = u".\\PostmereApp (Quarren Dale Ch 10)";
const String kPrivateQueue = u".\\private$\\PostmereApp (Quarren Dale Ch 10)";

// An optional argument left out, as an early-bound caller passes it.
VARIANT omitted() {
    VARIANT v;
    VariantInit(&v);
    // This pair is Automation's mark for a missing argument. The VT_EMPTY that VariantInit leaves
    // would be passed as a real, empty value instead. The result owns no memory, so callers need
    // not clear it.
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

class SetupForm : public SetupFrame {
public:
    SetupForm()
        : SetupFrame(setupFormSpec(
              "Quarrendon, Setup for Chapter 10",
              "Click the button below to configure the components used in the Chapter 10. New COM+ Applications "
              "will be added to the Catalog with relevant components. ",
              "Setup CH 10 Application && Components",
              {.window = {0, 0, 7845, 5475},
               .label = {120, 120, 7455, 495},
               .button = {2280, 720, 3375, 735},
               .log = {120, 1560, 7575, 3735}})) {
        on(Event::Load, [this] { Form_Load(); });
        on("CmdAdd", Event::Click, [this] { CmdAdd_Click(); });
    }

private:
    void Form_Load() {
        // The table's paths start with "..", so the file they reach depends on the current
        // directory. It is therefore set before a click can check or install anything.
        enterProgramDirectory();
        LoadSetupTable();
    }

    // Fills the table that drives the click. Each interface name is an underscore plus the part of
    // the ProgID after the dot: "Server.ServerCallback" gives "_ServerCallback". PostmereApp has
    // no components, so for that row just the application itself is configured.
    void LoadSetupTable() {
        table_ = {
            {"Postwellform (Quarren Dale Ch 10)",
             {{"..\\Postwell\\PostwellComponent\\Postwell.dll", "Postwell.FirstQueue", "_FirstQueue"},
              {"..\\Persistence\\Tarryholde\\Tarryhold.dll", "Tarryhal.Tarryholde", "_Tarryholde"}}},
            {"ServerApp (Quarren Dale Ch 10)",
             {{"..\\Callbacks\\Server\\server.dll", "Server.ServerCallback", "_ServerCallback"}}},
            {"Echoform(QuarrendaleCh10)",
             {{"..\\Callbacks\\Callback\\callback.dll", "CallBack.CallBackObj", "_CallBackObj"}}},
            {"PostmereApp (Quarren Dale Ch 10)", {}},
        };
    }

    // Checks all files first, then makes the queue, then handles the table row by row. The helpers
    // called after the check report their own catalog and queue errors, so one failing application
    // or component does not stop the others.
    void CmdAdd_Click() {
        ctl("CmdAdd").setEnabled(false);
        // Gathers the paths of all rows, 2 + 1 + 1 + 0 = 4, so that a missing file is found before
        // the queue or the catalog has been changed.
        std::vector<String> paths;
        for (const SetupApplication& row : table_)
            for (const SetupComponent& c : row.Components) paths.push_back(c.Path);
        // A missing file ends the click with the button left disabled.
        if (!checkFiles(paths)) return;

        CreateAppQueue();
        for (const SetupApplication& row : table_) {
            String key = AddQueuedApplication(row.Name);
            // An empty key means that the application could not be configured. Its components have
            // nowhere to go, so the loop moves on to the next row.
            if (key.empty()) continue;
            for (const SetupComponent& c : row.Components) {
                // The interface can be looked up only once its component is in the catalog, so a
                // failed install skips the marking.
                if (AddComponent(key, c, "")) MarkInterfaceQueued(key, c.ProgID, c.InterfaceName);
            }
        }
        ctl("CmdAdd").setEnabled(true);
        MsgBox("Setup for Chapter 10 complete.");
    }

    // Makes the queue of the path name now in the queue information object; raises its failure.
    void createQueue(const String& pathName) {
        // The object is made at first use and kept. When the public queue is refused, the second
        // call puts the private path name into the same object.
        if (!qinfo_) qinfo_ = New<IMSMQQueueInfo2>(CLSID_MSMQQueueInfo);
        check(qinfo_->put_PathName(BstrArg(pathName)), qinfo_.get(), IID_IMSMQQueueInfo2);
        // With both optional arguments left out, Message Queuing uses its defaults, which give the
        // non-transactional queue that the log messages announce.
        check(qinfo_->Create(omitted(), omitted()), qinfo_.get(), IID_IMSMQQueueInfo2);
    }

    // Tries the public queue and falls back to the private one only when the error says that the
    // operation is unsupported, as on a computer in workgroup mode. Other errors, such as a queue
    // that already exists, are logged and end the attempt. No RuntimeError leaves this method, so
    // the applications are configured either way.
    void CreateAppQueue() {
        try {
            createQueue(kPublicQueue);
            AppendLog("Sucessfully created the non-transactional queue: " + kPublicQueue);
        } catch (const RuntimeError& e) {
            if (e.number() != int32_t(MQ_ERROR_UNSUPPORTED_OPERATION)) {
                AppendLog("Could not create " + kPublicQueue + " queue: " + Hex(e.number()) + ": " + e.description());
                return;
            }
            AppendLog("Computer is in Workgroup mode.  Trying to create private queue.");
            try {
                createQueue(kPrivateQueue);
                AppendLog("Sucessfully created the non-transactional queue: " + kPrivateQueue);
            } catch (const RuntimeError& e2) {
                AppendLog("Could not create " + kPrivateQueue + " queue: " + Hex(e2.number()) + ": " +
                          e2.description());
            }
        }
    }

    // Finds or adds the application, applies the queue settings and returns its key, or an empty
    // string on failure. The callback does not look at "added", so an application that already
    // exists gets the same settings as a new one.
    String AddQueuedApplication(const String& name) {
        try {
            bool added = false;
            String key = findOrAddApplication(name, [](ICatalogObject* app) {
                setValue(app, "ApplicationAccessChecksEnabled", false);
                setValue(app, "Authentication", int32_t(1));
                setValue(app, "QueuingEnabled", true);
                setValue(app, "QueueListenerEnabled", true);
            }, added);
            AppendLog(kQuote + name + kQuote + (added ? " added to the Catalog. " : " already exists in the Catalog. ") +
                      "Application has been made Queue Enabled.");
            return key;
        } catch (const RuntimeError& e) {
            MsgBox(Hex(e.number()) + ": " + e.description());
            AppendLog(kQuote + name + kQuote + " could NOT be added to the Catalog, " + vbCrLf +
                      "or could NOT be made Queue Enabled: Error: " + Hex(e.number()) + "- " + e.description());
            return "";
        }
    }

    bool AddComponent(const String& key, const SetupComponent& c, const String& proxyStub) {
        return installComponent(key, c.Path, proxyStub, false, " To the COM+ Catalog. ");
    }

    // Walks down the catalog from the application's components to the one with the ProgID, then to
    // its interfaces and the one with the given name. Each outcome is only logged, so the caller
    // cannot tell success from failure.
    void MarkInterfaceQueued(const String& key, const String& progId, const String& interfaceName) {
        try {
            comps_ = componentsOf(key);
            comp_ = firstWithProgId(comps_.get(), progId);
            if (!comp_) {
                AppendLog("Did not find a component with ProgID: " + progId);
                return;
            }
            // The interfaces hang below one component, so the collection is requested through its
            // parent with that component's key. Populating it reads the entries from the catalog;
            // before that there is nothing to search.
            itfs_ = getCollection(comps_.get(), "InterfacesForComponent", objectKey(comp_.get()));
            populate(itfs_.get());
            // itf_ is a member and still holds the interface of the previous call. Without this
            // reset, a failed search would pass the test below and change the wrong interface.
            itf_ = nullptr;
            for (const ComPtr<ICatalogObject>& itf : items(itfs_.get())) {
                if (objectName(itf.get()).toString() == interfaceName) {
                    itf_ = itf;
                    break;
                }
            }
            if (!itf_) {
                AppendLog("Did not find the " + interfaceName + " interface in the Component with ProgId " + progId);
                return;
            }
            // Whether an interface can be queued follows from its definition, so the catalog is
            // asked before queuing is switched on.
            if (value(itf_.get(), "QueuingSupported").toBoolean()) {
                setValue(itf_.get(), "QueuingEnabled", true);
                // The new value is only pending in the collection until this call writes it to the
                // catalog.
                saveChanges(itfs_.get());
                AppendLog("Interface: " + interfaceName + " on component: " + progId + " marked Queueable.");
            } else {
                AppendLog("Interface: " + interfaceName + " on component: " + progId + " is not Queueable.");
                saveChanges(itfs_.get());
            }
        } catch (const RuntimeError&) {
            AppendLog("Problem Marking Interface: " + interfaceName + " on component: " + progId + " as Queueable.");
        }
    }

    std::vector<SetupApplication> table_;
    // Made by the first createQueue call and reused by later ones.
    ComPtr<IMSMQQueueInfo2> qinfo_;
    // Working state of MarkInterfaceQueued, replaced as each component is handled.
    ComPtr<ICatalogCollection> comps_, itfs_;
    ComPtr<ICatalogObject> comp_, itf_;
};

}  // namespace

int main(int argc, char** argv) { return runProgram<SetupForm>(argc, argv); }
