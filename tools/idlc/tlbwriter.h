// idlc's type-library builder: the library block of a model as the format's data.
#pragma once

#include "automation/typelib_format.h"
#include "model.h"

namespace idlc {

// The type library of the model's library block (which must be present).
trellis::typelib::Library buildTypeLibrary(const Model& model);

}  // namespace idlc
