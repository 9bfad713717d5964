// One run of the program, from start-up to the end of the process.
#pragma once

#include "platform/platform.h"

namespace tessarin {

// Makes platform the one every layer uses and starts the state of a run
// afresh: no console line owed, no file named, return code 0.
void start_run(Platform& platform);

// Prepares the process, forms the command-line text, gathers the two names
// and converts. Never returns: the process ends through the ending layer.
[[noreturn]] void run_program(Platform& platform);

}  // namespace tessarin
