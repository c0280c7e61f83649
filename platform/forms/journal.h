// The desktop journal: desktop.journal in the machine directory, one JSON object per line, appended by
// every process of the machine with O_APPEND in a single write so that lines never mix. Each line has
// "t" (seconds since 1970 with milliseconds), "pid", "program" and "kind", then the fields of its kind:
//   window-open   window, caption, left, top, width, height (twips)
//   window-close  window
//   control-set   window, control ("Text1" or "Text1(2)"), property ("Text", "Caption", "Value", ...), value
//   box           title, text, buttons ("OK", "OKCancel", "YesNo", ...), icon ("", "Critical", ...)
//   box-answer    title, answer ("OK", "Yes", ...), by ("user", "script", "machine", "default")
//   script        step (a headless script's step as it runs), note (why it was ignored, if it was)
//   end           code (the program's exit code), reason ("closed", "End", "error")
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forms/string.h"

namespace trellis::forms::journal {

struct Value {
    Value(const String& s) : text(s.utf8()) {}           // NOLINT
    Value(const char* s) : text(s) {}                      // NOLINT
    Value(const std::string& s) : text(s) {}               // NOLINT
    Value(int64_t n) : text(std::to_string(n)), number(true) {}  // NOLINT
    Value(int32_t n) : Value(int64_t(n)) {}                // NOLINT
    std::string text;
    bool number = false;
};

// Appends one line of `kind` with the fields in order.
void write(const char* kind, std::initializer_list<std::pair<const char*, Value>> fields);

// The journal's path in the current machine directory.
std::string path();
// The program name the journal gives this process (the program file's name).
const std::string& programName();

struct Record {
    std::map<std::string, std::string> fields;
    std::string get(const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
    std::string kind() const { return get("kind"); }
};
// Parses one line (the JSON this module writes); nullopt for anything else.
std::optional<Record> parse(std::string_view line);
// Every record of the journal file at `file` (default: the current machine's), from line `from` on.
std::vector<Record> read(const std::string& file = {}, size_t from = 0);
// One human-readable line for a record (what journal-print prints).
std::string describe(const Record& record);

}  // namespace trellis::forms::journal
