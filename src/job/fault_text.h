// How Tessarin-batch tells a fault the engine found in a file.
#pragma once

#include <string>

#include "engine/walk_types.h"

namespace tessarin::job {

// "record R at offset O: DETAIL; sound prefix ends at offset P": the
// engine's describe_fault and where the sound prefix ends.
std::string fault_line(const engine::Fault& fault);

}  // namespace tessarin::job
