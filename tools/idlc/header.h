// idlc's C++ header writer.
#pragma once

#include <string>

#include "model.h"

namespace idlc {

// The header for a model; `guard` is the include-guard macro.
std::string writeHeader(const Model& model, const std::string& sourceName, const std::string& guard);

}  // namespace idlc
