// A fault the engine found, in the words both companions report it with.
#pragma once

#include <string>

#include "engine/record_walk.h"

namespace tessarin::engine {

// "lead byte", "header", "data", "trailer", "leading length",
// "trailing length".
std::string part_name(Part part);

// What the fault is, as it follows "record R at offset O: ":
// "trailer value at offset F: expected X, found Y",
// "file ends inside the data at offset F: M bytes missing", ...
// Empty for no fault.
std::string fault_detail(const Fault& fault);

}  // namespace tessarin::engine
