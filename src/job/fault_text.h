// How the job room tells a fault the engine found in a file: the text
// room's fault line.
#pragma once

#include "text/failure.h"

namespace tessarin::job {

using text::fault_line;

}  // namespace tessarin::job
