// How Tessarin-batch tells a fault the engine found in a file.
#pragma once

#include <string>

#include "engine/record_walk.h"

namespace tessarin::batch {

// "record R at offset O: DETAIL; sound prefix ends at offset P", DETAIL
// being engine::fault_detail.
std::string fault_line(const engine::Fault& fault);

// 0xFD -> "0xFD".
std::string hex_byte(unsigned value);

}  // namespace tessarin::batch
