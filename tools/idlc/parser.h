// idlc's parser and checker: IDL text to a Model. Every error is a CompileError (file:line:column).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model.h"

namespace idlc {

struct Options {
    std::vector<std::string> includeDirs;  // -I: where importlib and import look, after the file's own folder
};

std::unique_ptr<Model> parseText(const std::string& file, const std::string& text, const Options& options);
std::unique_ptr<Model> parseFile(const std::string& path, const Options& options);

}  // namespace idlc
