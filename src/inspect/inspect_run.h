// The Tessarin-inspect command: reads its arguments, inspects each file
// named and writes the report on standard output; usage errors and files
// that cannot be read are told on standard error.
#pragma once

#include "platform/platform.h"

namespace tessarin::inspect {

enum InspectStatus : int {
  kInspectSound = 0,    // every file is sound
  kInspectFaulty = 1,   // a file has a fault or is in neither layout
  kInspectTrouble = 2,  // usage error, unreadable file, unwritable report
};

// Runs the command over platform and gives back its exit status; the
// highest status that any file earns.
int run_inspect(Platform& platform);

}  // namespace tessarin::inspect
