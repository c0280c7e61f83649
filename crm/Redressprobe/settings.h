// Redressprobe's three settings: the account file, and the class and interface identifiers of the wrapper
// it creates. They are read from "Redressprobe.ini" in the program's directory, one `name = value` per
// line (names in any letter case; blank lines and lines starting with ';' or '#' are skipped):
//
//     AccountFile = e:\code\Visual Basic\CRM\account.xml
//     WrapperCLSID = {02C91CEE-010E-46BB-8DF0-7C797E81964F}
//     WrapperIID = {710CA10C-D8CE-4A8A-B858-73A9E1D80F64}
//
// A setting the file leaves out, or a missing file, keeps its default (the values above). A relative
// account file path is taken from the program's directory, since the wrapper runs in another process
// with a directory of its own. An identifier that does not read as one is error 13.
#pragma once

#include "base/guid.h"
#include "forms/string.h"

namespace redressprobe {

struct Settings {
    trellis::forms::String accountFile;
    CLSID wrapperClsid;
    IID wrapperIid;
};

Settings defaultSettings();
// Reads the settings file of the program directory.
Settings readSettings(const trellis::forms::String& programDirectory);
// Reads settings from a text in the file's form.
Settings parseSettings(const std::string& text, const trellis::forms::String& programDirectory);

}  // namespace redressprobe
