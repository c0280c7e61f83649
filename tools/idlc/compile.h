// idlc as a function: one IDL file to header text and type-library bytes (what main.cpp writes out).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parser.h"

namespace idlc {

struct Output {
    std::string header;
    std::vector<uint8_t> typelib;
    std::vector<std::string> dependencies;
};

// Throws CompileError.
Output compileText(const std::string& file, const std::string& text, const Options& options,
                   const std::string& headerName);
Output compileFile(const std::string& path, const Options& options, const std::string& headerName);

// The include guard for a header file name: "Tallyon.h" -> "TRELLIS_IDL_TALLYON_H".
std::string guardFor(const std::string& headerName);

}  // namespace idlc
