// The frame that the set-up programs share: the window SetupFrm (a label, the one button CmdAdd and the
// log Text1), the file check, the log, and the application and component steps over the catalog objects
// that the window keeps for its whole life.
#pragma once

#include <functional>
#include <vector>

#include "common/admin_calls.h"
#include "forms/forms.h"

namespace setup {

using trellis::ComPtr;
using trellis::forms::Form;
using trellis::forms::FormSpec;
using trellis::forms::Rect;
using trellis::forms::RuntimeError;
using trellis::forms::String;
using trellis::forms::Variant;

// Positions and sizes in twips; the window's left and top are the system's choice.
struct SetupLayout {
    Rect window, label, button, log;
};

// The window of a set-up program with its texts.
FormSpec setupFormSpec(const String& caption, const String& description, const String& buttonCaption,
                       const SetupLayout& layout);

// True when the path names a file with something in it that can be read and written. The check only
// looks: it creates no file and removes none, so an empty file counts as missing and stays as it was.
bool FileExists(const String& path);

class SetupFrame : public Form {
protected:
    explicit SetupFrame(const FormSpec& spec) : Form(spec) {}

    // The load step's common part: the program's own directory becomes the current one, drive included,
    // so that the relative component paths are taken from there wherever the program was started.
    void enterProgramDirectory();

    void AppendLog(const String& text);

    // The click's file check over the paths in table order: at the first missing one the "does not
    // exist" box, and false.
    bool checkFiles(const std::vector<String>& paths);

    // The application step up to its key: the first application of that name (letter case counts) or a
    // new one, the program's properties written to it either way, the collection saved. Raises the
    // run-time error of a failed call; `added` tells a new application from a found one.
    String findOrAddApplication(const String& name, const std::function<void(ICatalogObject*)>& writeProperties,
                                bool& added);

    // The component step: installs the file (as event classes when asked) into the application of the
    // key; logs the success text (path, then `successTail`) or the failure, and tells which.
    bool installComponent(const String& key, const String& path, const String& proxyStub, bool asEventClass,
                          const String& successTail);
    // The same step for programs that log a success themselves: only a failure is logged here.
    bool installComponentLoggingFailure(const String& key, const String& path, const String& proxyStub,
                                        bool asEventClass);

    // The "Components" collection of the application of the key, from the "Applications" collection of
    // the latest application step, populated; and the first of its components with that ProgID (exact).
    ComPtr<ICatalogCollection> componentsOf(const String& key);
    static ComPtr<ICatalogObject> firstWithProgId(ICatalogCollection* components, const String& progId);

    ICOMAdminCatalog* catalog();

    ComPtr<ICOMAdminCatalog> catalog_;  // made at its first use
    ComPtr<ICatalogCollection> apps_;   // of the latest application step
    ComPtr<ICatalogObject> app_;        // found or added by it
};

}  // namespace setup
