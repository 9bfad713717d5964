// How Tessarin-batch tells a fault the engine found in a file.
#pragma once

#include <string>

#include "engine/record_walk.h"

namespace tessarin::batch {

// What the fault is: "trailer value at offset F: expected X, found Y",
// "file ends inside the data at offset F: M bytes missing", ...
std::string fault_detail(const engine::Fault& fault);

// "record R at offset O: DETAIL; sound prefix ends at offset P".
std::string fault_line(const engine::Fault& fault);

// 0xFD -> "0xFD".
std::string hex_byte(unsigned value);

}  // namespace tessarin::batch
