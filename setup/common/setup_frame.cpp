/*
 * Builds the one-button window of the set-up programs and carries out their work on the COM+
 * catalog. The usual path is a file check, then an application found or created by name, then
 * libraries installed into it by key, then its components looked up by ProgID. The catalog
 * connection, the applications collection and the current application are members shared by these
 * steps, so a component lookup needs an application step before it. Install failures end up as
 * text in the log, while errors in the application and lookup steps pass to the caller.
 */
#include "setup_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace trellis::forms;
using namespace catalogtools;

namespace setup {

// The control names are a contract: AppendLog finds the log as "Text1", and a program hooks its
// click to "CmdAdd". Renaming one here means renaming it there.
FormSpec setupFormSpec(const String& caption, const String& description, const String& buttonCaption,
                       const SetupLayout& layout) {
    return FormSpec{
        .name = "SetupFrm",
        .caption = caption,
        .rect = layout.window,
        .startUpPosition = StartUpPosition::WindowsDefault,
        .controls =
            {
                {.name = "Label1", .kind = ControlKind::Label, .caption = description, .rect = layout.label},
                {.name = "CmdAdd", .kind = ControlKind::CommandButton, .caption = buttonCaption,
                 .rect = layout.button},
                {.name = "Text1", .kind = ControlKind::TextBox, .rect = layout.log, .multiLine = true,
                 .locked = true, .scrollBars = ScrollBars::Vertical},
            },
    };
}

bool FileExists(const String& path) {
    try {
        std::string p = resolveFilePath(path);
        // Read and write access, as the check asks of a component file; never created.
        int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        // The test is made on the open descriptor, so it describes the very file that was opened.
        // Devices and other special files fail S_ISREG, and a zero length fails the size test.
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
        ::close(fd);
        return ok;
    } catch (const RuntimeError&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

void SetupFrame::enterProgramDirectory() {
    // ChDir alone doesn't switch the current drive, so the drive is set first.
    ChDrive(App.Path());
    ChDir(App.Path());
}

void SetupFrame::AppendLog(const String& text) {
    Control& log = ctl("Text1");
    log.setText(log.text() + text + vbCrLf);
}

bool SetupFrame::checkFiles(const std::vector<String>& paths) {
    for (const String& path : paths) {
        if (FileExists(path)) continue;
        MsgBox(path + " does not exist. " + vbCrLf + "Please specify a valid path name");
        return false;
    }
    return true;
}

ICOMAdminCatalog* SetupFrame::catalog() {
    // If newCatalog throws, catalog_ stays null and the next call tries again.
    if (!catalog_) catalog_ = newCatalog();
    return catalog_.get();
}

String SetupFrame::findOrAddApplication(const String& name,
                                        const std::function<void(ICatalogObject*)>& writeProperties, bool& added) {
    apps_ = getCollection(catalog(), "Applications");
    populate(apps_.get());
    app_ = nullptr;
    for (const ComPtr<ICatalogObject>& app : items(apps_.get())) {
        if (objectName(app.get()).toString() == name) {
            app_ = app;
            break;
        }
    }
    // This must be read before app_ is filled below, because a null app_ is the sole sign that the
    // search found nothing.
    added = !app_;
    if (added) {
        app_ = add(apps_.get());
        setValue(app_.get(), "Name", name);
    }
    // The callback runs after the name is set and before the save, so one save stores both.
    writeProperties(app_.get());
    saveChanges(apps_.get());
    return objectKey(app_.get()).toString();
}

bool SetupFrame::installComponent(const String& key, const String& path, const String& proxyStub, bool asEventClass,
                                  const String& successTail) {
    if (!installComponentLoggingFailure(key, path, proxyStub, asEventClass)) return false;
    AppendLog("Added component: " + path + successTail);
    return true;
}

bool SetupFrame::installComponentLoggingFailure(const String& key, const String& path, const String& proxyStub,
                                                bool asEventClass) {
    try {
        // The catalog is obtained inside the try, so a run-time error in creating it is logged
        // like a failed install.
        ICOMAdminCatalog* c = catalog();
        HRESULT hr = asEventClass ? c->InstallHeraldine(BstrArg(key), BstrArg(path), BstrArg(""), BstrArg(proxyStub))
                                  : c->InstallComponent(BstrArg(key), BstrArg(path), BstrArg(""), BstrArg(proxyStub));
        check(hr, c, IID_ICOMAdminCatalog);
        return true;
    } catch (const RuntimeError& e) {
        // This code says just that some object in the request failed, with no cause, so the log
        // lists the likely ones; other codes are shown in hex with their description.
        if (e.number() == int32_t(COMADMIN_E_OBJECTERRORS)) {
            AppendLog("Error Adding component: " + path + vbCrLf +
                      "The specified component might already be configured in the COM+ Catalog. " + vbCrLf +
                      "Or the specified file is not a COM component.");
        } else {
            AppendLog("Error Adding Component: " + Hex(e.number()) + ", " + e.description());
        }
        return false;
    }
}

ComPtr<ICatalogCollection> SetupFrame::componentsOf(const String& key) {
    // The collection is reached through apps_, which must already be set by an application step.
    ComPtr<ICatalogCollection> comps = getCollection(apps_.get(), "Components", key);
    populate(comps.get());
    return comps;
}

ComPtr<ICatalogObject> SetupFrame::firstWithProgId(ICatalogCollection* components, const String& progId) {
    for (const ComPtr<ICatalogObject>& comp : items(components)) {
        Variant id = value(comp.get(), "ProgID");
        if (id.toString() == progId) return comp;
    }
    return nullptr;
}

}  // namespace setup
