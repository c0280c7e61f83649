// trellis-rc's compiler: a resource script in, the module's resources out (see docs/modules.md for the
// script subset and the encodings).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace trellis::rc {

// Where a token starts: file as it was named, line and column from 1.
struct Location {
    std::string file;
    int line = 0;
    int column = 0;
};

// A compilation error; what() is "file:line:column: message".
class CompileError : public std::runtime_error {
public:
    CompileError(const Location& at, const std::string& message)
        : std::runtime_error(at.file + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " + message) {}
};

struct Resource {
    std::string typeName;  // upper case; empty for a numbered type
    uint32_t typeId = 0;
    std::string name;      // upper case; empty for a numbered resource
    uint32_t id = 0;
    uint16_t language = 0;
    std::vector<uint8_t> data;
};

struct Compiled {
    std::vector<Resource> resources;
    std::vector<std::string> inputs;  // every file read, the script first
};

inline constexpr uint16_t kDefaultLanguage = 1033;  // MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)

// Data files and quoted includes are looked up in `searchDirs`, then beside the script naming them.
// Throws CompileError.
Compiled compile(const std::string& script, const std::vector<std::string>& searchDirs);

// The C++ source that defines the module's hidden table `trellis_module_resources`.
std::string generateSource(const Compiled& compiled, const std::string& script);
// The make-style dependency file: "<target>: <every input>".
std::string generateDepfile(const std::string& target, const Compiled& compiled);

}  // namespace trellis::rc
