// Registry scripts: the text of a REGISTRY resource, parsed into a tree and run against the
// registry in register or unregister mode. The registrar object (registrar.cpp) is a thin COM face on this.
//
// Grammar (tokens are separated by blanks, tabs and line ends; CRLF or LF):
//   script := { root '{' body '}' }                root: HKCR | HKEY_CLASSES_ROOT | HKLM | ... | HKCU | ...
//   body   := { 'val' name '=' type data            a named value of the enclosing key (not at root level)
//            | [flag] name [ '=' type data ] [ '{' body '}' ] }   a key, its default value, its subkeys
//   flag   := NoRemove | ForceRemove | Delete       (any case)
//   type   := s                                     (strings only: the registry holds strings)
// A name or data is a bare word or a text in single quotes ('' stands for one quote). "%NAME%" in either
// is replaced by the replacement NAME (names match without regard to case); "%%" is one percent sign.
// A flag and its key name stand on one line; any other word before a key name on its line is an unknown flag.
//
// Registration: Delete keys are deleted (with everything below) and not written; ForceRemove keys are
// deleted and written anew; other keys are created; default and named values are written.
// Unregistration: NoRemove keys stay (their listed subkeys and values go); ForceRemove keys go whole;
// plain keys go once their listed subkeys are gone and they have no others; Delete keys are left alone;
// named values go. Keys that are not there are skipped, so unregistering twice succeeds.
//
// A script is parsed whole before anything is written and runs in one registry transaction: a malformed
// script or a failing write changes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hresult.h"

namespace trellis::templates::script {

// What a malformed script returns (the system's registrar returns the same for a parse error).
inline constexpr HRESULT kParseError = DISP_E_EXCEPTION;

enum class Flag { None, NoRemove, ForceRemove, Delete };

struct Node {
    enum class Kind { Key, Value } kind = Kind::Key;
    Flag flag = Flag::None;            // keys only
    std::string name;                  // key name, or value name
    std::optional<std::string> data;   // a key's default value; a value's data (always set)
    std::vector<Node> children;        // keys only
    int line = 0, column = 0;
};

struct Root {
    std::string path;  // "HKCR", "HKLM" or "HKCU"
    std::vector<Node> children;
    int line = 0, column = 0;
};

struct Script {
    std::vector<Root> roots;
};

struct ParseError {
    int line = 0, column = 0;  // 1-based position of the offending token (or of the end of the text)
    std::string message;
    std::string text() const;  // "line L, column C: message"
};

// Replacements, in the order they were added; names compare without regard to case.
class Replacements {
public:
    // Replaces the value of an existing name.
    void add(std::string_view name, std::string_view value);
    void clear() { items_.clear(); }
    const std::string* find(std::string_view name) const;
    bool empty() const { return items_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Parses the whole text; on failure fills error and returns nothing.
std::optional<Script> parse(std::string_view text, const Replacements& replacements, ParseError& error);

// The registry operations a script needs, on paths such as "HKCR\\CLSID\\{...}".
class Target {
public:
    virtual ~Target() = default;
    virtual bool keyExists(const std::string& path) = 0;
    virtual HRESULT createKey(const std::string& path) = 0;
    virtual HRESULT setValue(const std::string& path, const std::string& name, const std::string& data) = 0;
    virtual HRESULT deleteValue(const std::string& path, const std::string& name) = 0;  // S_FALSE if absent
    virtual HRESULT deleteTree(const std::string& path) = 0;                             // S_FALSE if absent
    virtual HRESULT deleteKeyIfEmpty(const std::string& path) = 0;  // S_FALSE if it has subkeys or is absent
};

// Applies a parsed script to a target; stops at the first failing operation and returns it (S_OK otherwise).
HRESULT apply(const Script& script, bool doRegister, Target& target);

// Parses and runs a script in one registry transaction of the machine's registry. On a parse error returns
// kParseError and, if message is given, the error's text; on a registry failure returns it (nothing lands).
HRESULT run(std::string_view text, const Replacements& replacements, bool doRegister, std::string* message = nullptr);

}  // namespace trellis::templates::script
