/*
 * Builds the probe's settings by laying the recognised lines of an ini text over the defaults.
 * readSettings loads the file and hands its text to parseSettings, which starts from
 * defaultSettings and overwrites one field per matching line. Unknown names and lines without '='
 * are passed over, and a repeated name takes its last value.
 */
#include "settings.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "forms/app.h"
#include "forms/errors.h"

using trellis::forms::RuntimeError;
using trellis::forms::String;

namespace redressprobe {

namespace {

const char* const kFileName = "Redressprobe.ini";

// '\r' counts as blank because the file is opened in binary mode, where CRLF line ends leave one
// on each line.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

GUID identifier(const std::string& text) {
    std::optional<GUID> g = trellis::parseGuid(text);
    if (!g) throw RuntimeError(trellis::forms::vbErrTypeMismatch);
    return *g;
}

// Windows and Unix roots both count as absolute: "e:\a.xml", "\a.xml" and "/a.xml" are kept,
// "data/a.xml" is relative. An empty path is not relative, so an empty value stays empty instead
// of becoming the program's directory.
bool isRelative(const std::string& path) {
    if (path.empty()) return false;
    if (path[0] == '/' || path[0] == '\\') return false;
    if (path.size() >= 2 && std::isalpha((unsigned char)path[0]) && path[1] == ':') return false;
    return true;
}

}  // namespace

Settings defaultSettings() {
    return Settings{
        .accountFile = "e:\\code\\Visual Basic\\CRM\\account.xml",
        .wrapperClsid = identifier("{02C91CEE-010E-46BB-8DF0-7C797E81964F}"),
        .wrapperIid = identifier("{710CA10C-D8CE-4A8A-B858-73A9E1D80F64}"),
    };
}

Settings parseSettings(const std::string& text, const String& programDirectory) {
    Settings s = defaultSettings();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // Splits at the first '=', so a value may hold more of them: "AccountFile = a=b.xml" gives
        // "a=b.xml".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = lower(trim(line.substr(0, eq)));
        std::string value = trim(line.substr(eq + 1));
        if (name == "accountfile") {
            s.accountFile = isRelative(value) ? programDirectory + "/" + String(value) : String(value);
        } else if (name == "wrapperclsid") {
            s.wrapperClsid = identifier(value);
        } else if (name == "wrapperiid") {
            s.wrapperIid = identifier(value);
        }
    }
    return s;
}

Settings readSettings(const String& programDirectory) {
    std::ifstream file(trellis::forms::toLinuxPath(programDirectory) + "/" + kFileName, std::ios::binary);
    if (!file) return defaultSettings();
    std::ostringstream text;
    text << file.rdbuf();
    return parseSettings(text.str(), programDirectory);
}

}  // namespace redressprobe
